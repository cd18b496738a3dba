// The H5ARRAY and H5VLARRAY helpers over files the tests create.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstring>
#include <string>
#include <vector>

#include "array.h"
#include "vellix/h5handle.h"
#include "test_array_common.h"

using arrtest::extent_of;
using arrtest::filter_ids;
using arrtest::pipeline_of;
using arrtest::product;
using arrtest::ramp;
using arrtest::scratch_file;

namespace {

// Passed as the object version to every make call; the filter checks below expect the stored
// version parameter to read 24 for this text.
constexpr const char* kVersion = "2.4";

// Runs arrtest::register_all_filters once, before any test, so pipelines naming Blosc, Blosc2, LZO
// or bzip2 can be built and read back.
class ArrayEnv : public ::testing::Environment {
public:
    void SetUp() override { arrtest::register_all_filters(); }
};
// The variable exists only so the registration happens during static initialisation; gtest owns
// the environment object it is given.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ArrayEnv);

// ---------------------------------------------------------------- creation table

enum class Layout { contiguous, chunked, extendable };

// One row of the creation table. A level of 0 asks for no compressor, so the compressor name and
// shuffle then add no filter. Fletcher-32 still does.
struct MakeCase {
    int rank;
    Layout layout;
    const char* complib;
    int level;
    int shuffle;
    int fletcher32;
};

// Builds the test and scratch-file name from a row, e.g. {2, chunked, "blosc:lz4", 5, 1, 0} gives
// "r2_chunked_blosc_lz4_shuf". Level 0 names the library "none", which keeps the "zlib" and
// "nonsense" rows apart only through their shuffle and Fletcher-32 suffixes. Parameter names may
// hold only letters, digits and underscores, hence the colon replacement.
std::string case_name(const ::testing::TestParamInfo<MakeCase>& info) {
    const MakeCase& c = info.param;
    std::string s = "r" + std::to_string(c.rank) + "_";
    s += c.layout == Layout::contiguous ? "contig"
         : c.layout == Layout::chunked  ? "chunked"
                                        : "ext";
    std::string lib = c.level ? c.complib : "none";
    for (char& ch : lib)
        if (ch == ':') ch = '_';
    s += "_" + lib;
    if (c.shuffle) s += "_shuf";
    if (c.fletcher32) s += "_f32";
    return s;
}

// 91 rows in all: the scalar row, 19 for each of ranks 1, 3 and 4 (one contiguous, and per
// extendable or chunked layout two level-0 rows plus seven libraries), and 33 for rank 2, which
// adds a level-3 Fletcher-32 row per library.
std::vector<MakeCase> make_cases() {
    // The scalar row is contiguous, so its zlib, shuffle and Fletcher-32 settings must leave the
    // pipeline empty.
    std::vector<MakeCase> cases{{0, Layout::contiguous, "zlib", 5, 1, 1}};
    const char* libs[] = {"zlib", "blosc", "blosc:lz4", "blosc2", "blosc2:zstd", "lzo", "bzip2"};
    for (int rank = 1; rank <= 4; ++rank) {
        // Filter settings are ignored for contiguous arrays.
        cases.push_back({rank, Layout::contiguous, "blosc2", 5, 1, 1});
        for (Layout layout : {Layout::chunked, Layout::extendable}) {
            cases.push_back({rank, layout, "zlib", 0, 1, 0});  // level 0: no compressor, no shuffle
            // An unknown library name is accepted when the level is 0; only Fletcher-32 is then
            // expected.
            cases.push_back({rank, layout, "nonsense", 0, 0, 1});
            for (const char* lib : libs) {
                cases.push_back({rank, layout, lib, 5, 1, 0});
                if (rank == 2) cases.push_back({rank, layout, lib, 3, 0, 1});
            }
        }
    }
    return cases;
}

// Maps a table library to the filter id it should produce. "blosc2" is tested before "blosc"
// because it also starts with "blosc". Any other name falls to bzip2, which only happens for the
// listed libraries since "nonsense" only appears at level 0.
H5Z_filter_t compressor_id(const std::string& lib) {
    if (lib == "zlib") return H5Z_FILTER_DEFLATE;
    if (lib.rfind("blosc2", 0) == 0) return FILTER_BLOSC2;
    if (lib.rfind("blosc", 0) == 0) return FILTER_BLOSC;
    if (lib == "lzo") return FILTER_LZO;
    return FILTER_BZIP2;
}

class ArrayMake : public ::testing::TestWithParam<MakeCase> {};

TEST_P(ArrayMake, CreatesReadsBackAndDescribes) {
    const MakeCase c = GetParam();
    // Each rank takes the leading entries, e.g. rank 2 gives dims {7, 5} and chunk {3, 2}. Every
    // dimension is at least its chunk.
    const std::vector<hsize_t> all_dims{7, 5, 4, 3}, all_chunk{3, 2, 3, 2};
    const std::vector<hsize_t> dims(all_dims.begin(), all_dims.begin() + c.rank);
    const std::vector<hsize_t> chunk(all_chunk.begin(), all_chunk.begin() + c.rank);
    // The extendable dimension is 1 when there is more than one dimension, else 0, and -1 marks a
    // fixed-size array. E.g. rank 3 extendable gives extdim 1.
    const int extdim = c.layout == Layout::extendable ? (c.rank > 1 ? 1 : 0) : -1;
    const bool chunked = c.layout != Layout::contiguous;
    const std::vector<double> data = ramp(product(dims));
    const double fill = -1.5;
    const std::string path = scratch_file("make_" + case_name({c, 0}));
    {
        vx::Hid file = arrtest::create_file(path);
        ASSERT_TRUE(file);
        vx::Hid dset(H5ARRAYmake(file, "a", kVersion, c.rank, dims.data(), extdim,
                                 H5T_NATIVE_DOUBLE, chunked ? chunk.data() : nullptr, &fill,
                                 c.level, c.complib, c.shuffle, c.fletcher32, 1, data.data()));
        ASSERT_TRUE(dset) << "H5ARRAYmake failed";
    }
    vx::Hid file = arrtest::open_file(path);
    vx::Hid dset(H5Dopen2(file, "a", H5P_DEFAULT));
    ASSERT_TRUE(dset);

    int rank = -1;
    ASSERT_EQ(H5ARRAYget_ndims(dset, &rank), 0);
    EXPECT_EQ(rank, c.rank);

    // One extra slot keeps the buffers non-empty for the rank-0 row.
    std::vector<hsize_t> got_dims(c.rank + 1), got_max(c.rank + 1);
    H5T_class_t cls = H5T_NO_CLASS;
    // Twelve bytes, the room utils.h asks for a byte-order text.
    char order[12] = "";
    vx::Hid ftype(H5Dget_type(dset));
    ASSERT_EQ(H5ARRAYget_info(dset, ftype, got_dims.data(), got_max.data(), &cls, order), 0);
    EXPECT_EQ(cls, H5T_FLOAT);
    // The native double is expected to be little-endian, so the table assumes such a host.
    EXPECT_STREQ(order, "little");
    for (int i = 0; i < c.rank; ++i) {
        EXPECT_EQ(got_dims[i], dims[i]);
        hsize_t want_max = dims[i];
        // For chunked data only the extendable dimension is expected to be H5S_UNLIMITED. With
        // these dims and chunks the std::max always yields dims[i].
        if (chunked) want_max = i == extdim ? H5S_UNLIMITED : std::max(dims[i], chunk[i]);
        EXPECT_EQ(got_max[i], want_max) << "dimension " << i;
    }

    // The 777 sentinel shows whether the chunk-shape call wrote anything for a contiguous dataset.
    std::vector<hsize_t> got_chunk(c.rank + 1, 777);
    if (chunked) {
        ASSERT_EQ(H5ARRAYget_chunkshape(dset, c.rank, got_chunk.data()), 0);
        for (int i = 0; i < c.rank; ++i) EXPECT_EQ(got_chunk[i], chunk[i]);
        int state = -1;
        double got_fill = 0;
        ASSERT_EQ(H5ARRAYget_fill_value(dset, H5T_NATIVE_DOUBLE, &state, &got_fill), 0);
        // A fill pointer was given, so the stored fill value must be reported as user-defined and
        // equal to -1.5.
        EXPECT_EQ(state, H5D_FILL_VALUE_USER_DEFINED);
        EXPECT_EQ(got_fill, fill);
    } else {
        EXPECT_EQ(H5ARRAYget_chunkshape(dset, c.rank, got_chunk.data()), -1);
        EXPECT_EQ(got_chunk[0], 777u) << "output touched for a contiguous dataset";
    }

    // The pipeline: shuffle (not for Blosc), compressor, Fletcher-32, all optional.
    std::vector<H5Z_filter_t> want;
    const std::string lib = c.complib;
    if (chunked) {
        // Shuffle is expected as its own filter only with a compressor and outside the Blosc
        // family, whose shuffle flag is checked in values[5] instead.
        if (c.level && c.shuffle && lib.rfind("blosc", 0) != 0) want.push_back(H5Z_FILTER_SHUFFLE);
        if (c.level) want.push_back(compressor_id(lib));
        if (c.fletcher32) want.push_back(H5Z_FILTER_FLETCHER32);
    }
    const auto entries = pipeline_of(dset);
    EXPECT_EQ(filter_ids(dset), want);
    for (const auto& e : entries) {
        // Every filter is optional but HDF5's Fletcher-32, which HDF5 makes mandatory.
        const bool optional = e.id != H5Z_FILTER_FLETCHER32;
        EXPECT_EQ((e.flags & H5Z_FLAG_OPTIONAL) != 0, optional) << "filter " << e.id;
        const std::string base = lib.substr(0, lib.find(':'));
        if (e.id == FILTER_BLOSC || e.id == FILTER_BLOSC2) {
            const bool codec = lib.find(':') != std::string::npos;
            // Both Blosc filters carry at least six values: level in slot 4, shuffle in slot 5.
            ASSERT_GE(e.values.size(), 6u);
            EXPECT_EQ(e.values[4], static_cast<unsigned>(c.level));
            EXPECT_EQ(e.values[5], static_cast<unsigned>(c.shuffle));
            if (e.id == FILTER_BLOSC2) {
                EXPECT_EQ(e.values[1], 24u) << "H5ARRAYmake stores the version number";
                // Blosc2 stores 8 + rank values from rank 2 on, whatever the codec. Below that it
                // stores 6, or 7 with a codec. E.g. rank 3 "blosc2:zstd" gives 11, and rank 1
                // "blosc2:zstd" gives 7.
                const size_t want_n = c.rank >= 2 ? 8 + c.rank : (codec ? 7 : 6);
                EXPECT_EQ(e.values.size(), want_n);
                if (codec) {
                    EXPECT_EQ(e.values[6], 5u);  // zstd
                }
            } else {
                EXPECT_EQ(e.values.size(), codec ? 7u : 6u);
                if (codec) {
                    EXPECT_EQ(e.values[6], 1u);  // lz4
                }
            }
        } else if (e.id == FILTER_LZO || e.id == FILTER_BZIP2) {
            // LZO and bzip2 carry three values: the level, the version 24, and a third one
            // expected to be 4 for fixed-size arrays and 2 for extendable ones.
            ASSERT_EQ(e.values.size(), 3u);
            EXPECT_EQ(e.values[0], static_cast<unsigned>(c.level));
            EXPECT_EQ(e.values[1], 24u);
            EXPECT_EQ(e.values[2], extdim < 0 ? 4u : 2u);
        } else if (e.id == H5Z_FILTER_DEFLATE) {
            ASSERT_EQ(e.values.size(), 1u);
            EXPECT_EQ(e.values[0], static_cast<unsigned>(c.level));
        }
    }

    // Whole read along the main axis, and a strided read of it.
    const int axis = extdim > 0 ? extdim : 0;
    std::vector<double> back(data.size(), 0.0);
    ASSERT_EQ(
        H5ARRAYread(dset, H5T_NATIVE_DOUBLE, 0, c.rank ? dims[axis] : 0, 1, extdim, back.data()),
        0);
    EXPECT_EQ(back, data);
    if (c.rank > 0) {
        std::vector<hsize_t> start(c.rank, 0), stop(dims), step(c.rank, 1);
        start[axis] = 1;
        step[axis] = 2;
        // Elements from index 1 to the end with step 2, e.g. an axis of 7 gives (6 + 1) / 2 = 3
        // rows, at 1, 3 and 5. An axis of 5 gives 2 rows.
        const hsize_t rows = (dims[axis] - 1 + 1) / 2;
        // The expected bytes come from the in-memory data, cut with the same start, stop and step
        // along the axis and whole along the other dimensions.
        const auto want_bytes =
            arrtest::slice_of(data.data(), dims, sizeof(double), start, stop, step);
        std::vector<double> part(want_bytes.size() / sizeof(double));
        // Arguments: start 1, the row count, step 2, and the extendable dimension that picks the
        // axis.
        ASSERT_EQ(H5ARRAYread(dset, H5T_NATIVE_DOUBLE, 1, rows, 2, extdim, part.data()), 0);
        EXPECT_EQ(0, std::memcmp(part.data(), want_bytes.data(), want_bytes.size()));
    }
}

// One instance per table row, named by case_name.
INSTANTIATE_TEST_SUITE_P(Table, ArrayMake, ::testing::ValuesIn(make_cases()), case_name);

// ---------------------------------------------------------------- single behaviours

class ArrayHelpers : public ::testing::Test {
protected:
    // Each test gets its own file, named after the test, so the datasets of one test never meet
    // another's.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = scratch_file(std::string("helpers_") + info->name());
        file_ = arrtest::create_file(path_);
        ASSERT_TRUE(file_);
    }
    std::string path_;
    vx::Hid file_;
};

// A contiguous array with level 9, Blosc2, shuffle and Fletcher-32 must still have no filters,
// while the track-times flag is stored as given.
TEST_F(ArrayHelpers, ContiguousIgnoresFiltersButTracksTimesSetting) {
    const hsize_t dims[2] = {4, 5};
    for (hbool_t track : {hbool_t{0}, hbool_t{1}}) {
        const std::string name = track ? "tracked" : "untracked";
        vx::Hid dset(H5ARRAYmake(file_, name.c_str(), kVersion, 2, dims, -1, H5T_NATIVE_INT,
                                 nullptr, nullptr, 9, "blosc2", 1, 1, track, nullptr));
        ASSERT_TRUE(dset);
        vx::Hid dcpl(H5Dget_create_plist(dset));
        EXPECT_EQ(H5Pget_layout(dcpl), H5D_CONTIGUOUS);
        EXPECT_EQ(H5Pget_nfilters(dcpl), 0);
        // 2 is neither hbool_t value used, so an unwritten result would fail the check.
        hbool_t got = 2;
        ASSERT_GE(H5Pget_obj_track_times(dcpl, &got), 0);
        EXPECT_EQ(got, track);
    }
}

// An unknown name with a non-zero level must fail, print the message on stderr and leave no
// dataset. The same name at level 0 builds an empty pipeline.
TEST_F(ArrayHelpers, UnknownCompressorFailsOnlyWithALevel) {
    const hsize_t dims[1] = {10}, chunk[1] = {4};
    testing::internal::CaptureStderr();
    const hid_t bad = H5ARRAYmake(file_, "bad", kVersion, 1, dims, 0, H5T_NATIVE_INT, chunk,
                                  nullptr, 1, "snappy", 0, 0, 1, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_LT(bad, 0);
    EXPECT_NE(err.find("Compression library not supported\n"), std::string::npos);
    // H5Lexists gives 0 for an absent link and a negative value on error; both count as "no
    // dataset".
    EXPECT_LT(H5Lexists(file_, "bad", H5P_DEFAULT), 1);

    vx::Hid ok(H5ARRAYmake(file_, "ok", kVersion, 1, dims, 0, H5T_NATIVE_INT, chunk, nullptr, 0,
                           "snappy", 1, 0, 1, nullptr));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(filter_ids(ok).empty());
}

// Without a fill pointer the fill time is allocation and the fill state is the default one.
TEST_F(ArrayHelpers, NoFillValueMeansFillAtAllocation) {
    const hsize_t dims[1] = {10}, chunk[1] = {4};
    vx::Hid dset(H5ARRAYmake(file_, "a", kVersion, 1, dims, 0, H5T_NATIVE_INT, chunk, nullptr, 0,
                             "zlib", 0, 0, 1, nullptr));
    ASSERT_TRUE(dset);
    vx::Hid dcpl(H5Dget_create_plist(dset));
    H5D_fill_time_t when;
    ASSERT_GE(H5Pget_fill_time(dcpl, &when), 0);
    EXPECT_EQ(when, H5D_FILL_TIME_ALLOC);
    int state = -1, value = 1234;
    ASSERT_EQ(H5ARRAYget_fill_value(dset, H5T_NATIVE_INT, &state, &value), 0);
    EXPECT_EQ(state, H5D_FILL_VALUE_DEFAULT);
    // The default-state case leaves the caller's value buffer unread, so the 1234 sentinel
    // survives.
    EXPECT_EQ(value, 1234) << "a default fill value is not read";
}

// Grows a 2-D array three times by blocks two wide along either dimension. The append call
// advances the caller's dims, checked after each round against the file extent.
TEST_F(ArrayHelpers, AppendAlongEitherDimension) {
    for (int extdim : {0, 1}) {
        const std::string name = "e" + std::to_string(extdim);
        hsize_t dims[2] = {2, 3};
        dims[extdim] = 0;
        const hsize_t chunk[2] = {2, 2};
        vx::Hid dset(H5ARRAYmake(file_, name.c_str(), kVersion, 2, dims, extdim, H5T_NATIVE_INT,
                                 chunk, nullptr, 1, "zlib", 1, 0, 1, nullptr));
        ASSERT_TRUE(dset);
        hsize_t block[2] = {2, 3};
        block[extdim] = 2;
        std::vector<int> all;
        for (int round = 0; round < 3; ++round) {
            std::vector<int> piece(block[0] * block[1]);
            // Values encode round and position, e.g. round 2 of the extdim-1 case writes 200..203
            // into its 2x2 block.
            for (size_t k = 0; k < piece.size(); ++k) piece[k] = round * 100 + static_cast<int>(k);
            ASSERT_EQ(
                H5ARRAYappend_records(dset, H5T_NATIVE_INT, 2, dims, block, extdim, piece.data()),
                0);
            EXPECT_EQ(dims[extdim], 2u * (round + 1));
            EXPECT_EQ(extent_of(dset)[extdim], dims[extdim]);
            // Expected content, built in C order of the grown array.
            if (extdim == 0) {
                all.insert(all.end(), piece.begin(), piece.end());
            } else {
                std::vector<int> grown;
                // dims already holds the grown width, so the old width is two less. E.g. after
                // round 1 along columns, 4 - 2 = 2 old columns precede each row's new pair.
                const hsize_t old_cols = dims[1] - 2;
                for (hsize_t r = 0; r < 2; ++r) {
                    grown.insert(grown.end(), all.begin() + r * old_cols,
                                 all.begin() + (r + 1) * old_cols);
                    grown.insert(grown.end(), piece.begin() + r * 2, piece.begin() + (r + 1) * 2);
                }
                all = grown;
            }
        }
        std::vector<int> back(all.size());
        // One read of the whole extent along the grown dimension must match the C-order image
        // built above.
        ASSERT_EQ(H5ARRAYread(dset, H5T_NATIVE_INT, 0, dims[extdim], 1, extdim, back.data()), 0);
        EXPECT_EQ(back, all);
    }
}

// A failing append must roll back. Both the caller's dims and the file extent stay at 2 rows after
// the write is refused.
TEST_F(ArrayHelpers, FailedAppendLeavesExtentAsItWas) {
    hsize_t dims[2] = {0, 3};
    const hsize_t chunk[2] = {4, 3}, block[2] = {2, 3};
    vx::Hid dset(H5ARRAYmake(file_, "a", kVersion, 2, dims, 0, H5T_NATIVE_INT, chunk, nullptr, 0,
                             "zlib", 0, 0, 1, nullptr));
    ASSERT_TRUE(dset);
    const int good[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(H5ARRAYappend_records(dset, H5T_NATIVE_INT, 2, dims, block, 0, good), 0);
    ASSERT_EQ(dims[0], 2u);

    // A string memory type has no conversion to the integer dataset: the write fails.
    vx::Hid str(H5Tcopy(H5T_C_S1));
    H5Tset_size(str, 4);
    const char bad[6][4] = {};
    {
        vx::ErrorPrintingSuspended quiet;
        EXPECT_EQ(H5ARRAYappend_records(dset, str, 2, dims, block, 0, bad), -1);
    }
    EXPECT_EQ(dims[0], 2u) << "the caller's extent must not advance";
    EXPECT_EQ(extent_of(dset)[0], 2u) << "no phantom rows may remain in the file";

    // Bad dimension arguments are refused without touching anything.
    EXPECT_EQ(H5ARRAYappend_records(dset, H5T_NATIVE_INT, 2, dims, block, 2, good), -1);
    EXPECT_EQ(H5ARRAYappend_records(dset, H5T_NATIVE_INT, 2, dims, block, -1, good), -1);
    EXPECT_EQ(extent_of(dset)[0], 2u);
}

// Writes a strided 3x2 selection into a zeroed 6x4 array. Rows 1, 3 and 5 and columns 0 and 3 get
// the values, e.g. vals[5] lands at (5, 3), flat index 23.
TEST_F(ArrayHelpers, WriteRecordsAndItsStepCodes) {
    const hsize_t dims[2] = {6, 4};
    const std::vector<double> zeros(24, 0.0);
    vx::Hid dset(H5ARRAYmake(file_, "a", kVersion, 2, dims, -1, H5T_NATIVE_DOUBLE, nullptr, nullptr,
                             0, "", 0, 0, 1, zeros.data()));
    ASSERT_TRUE(dset);
    const hsize_t start[2] = {1, 0}, step[2] = {2, 3}, count[2] = {3, 2};
    const double vals[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(H5ARRAYwrite_records(dset, H5T_NATIVE_DOUBLE, 2, start, step, count, vals), 0);
    std::vector<double> back(24);
    ASSERT_EQ(H5ARRAYread(dset, H5T_NATIVE_DOUBLE, 0, 6, 1, -1, back.data()), 0);
    std::vector<double> want(24, 0.0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j) want[(1 + 2 * i) * 4 + 3 * j] = vals[i * 2 + j];
    EXPECT_EQ(back, want);

    // Each kind of bad input gets its own negative code: 0 step gives -5, a selection past the
    // extent gives -6, an invalid dataset gives -4 and rank 99 gives -3.
    vx::ErrorPrintingSuspended quiet;
    const hsize_t zero_step[2] = {0, 1};
    EXPECT_EQ(H5ARRAYwrite_records(dset, H5T_NATIVE_DOUBLE, 2, start, zero_step, count, vals), -5);
    const hsize_t far[2] = {5, 0};
    // Starting at row 5 with step 2 and count 3 would touch rows 5, 7 and 9 of a six-row array.
    EXPECT_EQ(H5ARRAYwrite_records(dset, H5T_NATIVE_DOUBLE, 2, far, step, count, vals), -6);
    EXPECT_EQ(H5ARRAYwrite_records(H5I_INVALID_HID, H5T_NATIVE_DOUBLE, 2, start, step, count, vals),
              -4);
    EXPECT_EQ(H5ARRAYwrite_records(dset, H5T_NATIVE_DOUBLE, 99, start, step, count, vals), -3);
}

// A rank-0 array is created, written and read with null start, step and count, and the scalar
// value replaces the one given at creation.
TEST_F(ArrayHelpers, ScalarArraysAreWrittenAndReadWhole) {
    const double v = 3.5;
    vx::Hid dset(H5ARRAYmake(file_, "s", kVersion, 0, nullptr, -1, H5T_NATIVE_DOUBLE, nullptr,
                             nullptr, 0, "zlib", 0, 0, 1, &v));
    ASSERT_TRUE(dset);
    int rank = -1;
    ASSERT_EQ(H5ARRAYget_ndims(dset, &rank), 0);
    EXPECT_EQ(rank, 0);
    const double w = -7.25;
    ASSERT_EQ(H5ARRAYwrite_records(dset, H5T_NATIVE_DOUBLE, 0, nullptr, nullptr, nullptr, &w), 0);
    double back = 0;
    // Start and count do not matter for a scalar.
    ASSERT_EQ(H5ARRAYread(dset, H5T_NATIVE_DOUBLE, 5, 9, 1, -1, &back), 0);
    EXPECT_EQ(back, w);
    back = 0;
    ASSERT_EQ(H5ARRAYreadSlice(dset, H5T_NATIVE_DOUBLE, nullptr, nullptr, nullptr, &back), 0);
    EXPECT_EQ(back, w);
}

// Rows 2..4 fit a five-row array. A count of 4 would reach row 5, so the read fails and prints its
// message on stdout, not stderr.
TEST_F(ArrayHelpers, ReadRangeEndingAtTheExtentOnly) {
    const hsize_t dims[1] = {5};
    const int data[5] = {1, 2, 3, 4, 5};
    vx::Hid dset(H5ARRAYmake(file_, "a", kVersion, 1, dims, -1, H5T_NATIVE_INT, nullptr, nullptr, 0,
                             "", 0, 0, 1, data));
    ASSERT_TRUE(dset);
    int back[5] = {};
    ASSERT_EQ(H5ARRAYread(dset, H5T_NATIVE_INT, 2, 3, 1, -1, back), 0);
    EXPECT_EQ(back[0], 3);
    EXPECT_EQ(back[2], 5);
    testing::internal::CaptureStdout();
    EXPECT_EQ(H5ARRAYread(dset, H5T_NATIVE_INT, 2, 4, 1, -1, back), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Asking for a range of rows exceeding the available ones!.\n");
}

// Values equal row * 6 + column. The slice rows 1 and 3, columns 1, 3 and 5 gives 7, 9, 11, 19,
// 21, 23.
TEST_F(ArrayHelpers, ReadSliceAndReadIndex) {
    const hsize_t dims[2] = {4, 6};
    std::vector<int> data(24);
    for (int k = 0; k < 24; ++k) data[k] = k;
    vx::Hid dset(H5ARRAYmake(file_, "a", kVersion, 2, dims, -1, H5T_NATIVE_INT, nullptr, nullptr, 0,
                             "", 0, 0, 1, data.data()));
    ASSERT_TRUE(dset);
    const hsize_t start[2] = {1, 1}, stop[2] = {4, 6}, step[2] = {2, 2};
    int out[6] = {};
    ASSERT_EQ(H5ARRAYreadSlice(dset, H5T_NATIVE_INT, start, stop, step, out), 0);
    EXPECT_EQ(std::vector<int>(out, out + 6), (std::vector<int>{7, 9, 11, 19, 21, 23}));

    // The complement within row 2 of columns [1, 4).
    const hsize_t rstart[2] = {2, 1}, rstop[2] = {3, 4}, rstep[2] = {1, 1};
    int in_row[3] = {}, rest[3] = {};
    // Mode 0 returns the selected range of row 2, columns 1..3. Mode 1 returns the rest of that
    // row, columns 0, 4 and 5.
    ASSERT_EQ(H5ARRAYreadIndex(dset, H5T_NATIVE_INT, 0, rstart, rstop, rstep, in_row), 0);
    EXPECT_EQ(std::vector<int>(in_row, in_row + 3), (std::vector<int>{13, 14, 15}));
    ASSERT_EQ(H5ARRAYreadIndex(dset, H5T_NATIVE_INT, 1, rstart, rstop, rstep, rest), 0);
    EXPECT_EQ(std::vector<int>(rest, rest + 3), (std::vector<int>{12, 16, 17}));

    // A stop of 7 exceeds the six columns, so the slice read fails and prints a message holding
    // "exceeding".
    const hsize_t over[2] = {4, 7};
    testing::internal::CaptureStdout();
    EXPECT_EQ(H5ARRAYreadSlice(dset, H5T_NATIVE_INT, start, over, step, out), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("exceeding"), std::string::npos);
}

// Class and byte order for several file types. Strings have no order, while an enum and an array
// answer with their big-endian base.
TEST_F(ArrayHelpers, InfoReportsClassAndByteOrder) {
    const hsize_t dims[1] = {3};
    struct Case {
        const char* name;
        hid_t type;
        H5T_class_t cls;
        const char* order;
    };
    vx::Hid str(H5Tcopy(H5T_C_S1));
    H5Tset_size(str, 8);
    vx::Hid en(H5Tenum_create(H5T_STD_I16BE));
    short v0 = 0, v1 = 1;
    H5Tenum_insert(en, "a", &v0);
    H5Tenum_insert(en, "b", &v1);
    const hsize_t adim[1] = {2};
    vx::Hid arr(H5Tarray_create2(H5T_STD_U32BE, 1, adim));
    const Case cases[] = {
        {"i4be", H5T_STD_I32BE, H5T_INTEGER, "big"},
        {"f8le", H5T_IEEE_F64LE, H5T_FLOAT, "little"},
        {"str", str, H5T_STRING, "irrelevant"},
        {"enum", en, H5T_ENUM, "big"},
        {"arr", arr, H5T_ARRAY, "big"},
    };
    for (const Case& c : cases) {
        vx::Hid dset(H5ARRAYmake(file_, c.name, kVersion, 1, dims, -1, c.type, nullptr, nullptr, 0,
                                 "", 0, 0, 1, nullptr));
        ASSERT_TRUE(dset) << c.name;
        hsize_t d[1], m[1];
        H5T_class_t cls = H5T_NO_CLASS;
        char order[12] = "";
        ASSERT_EQ(H5ARRAYget_info(dset, c.type, d, m, &cls, order), 0) << c.name;
        EXPECT_EQ(cls, c.cls) << c.name;
        EXPECT_STREQ(order, c.order) << c.name;
        EXPECT_EQ(d[0], 3u);
        EXPECT_EQ(m[0], 3u);
    }
    // The class is stored even when reading the extent fails.
    H5T_class_t cls = H5T_NO_CLASS;
    char order[12] = "";
    hsize_t d[1], m[1];
    vx::ErrorPrintingSuspended quiet;
    EXPECT_EQ(H5ARRAYget_info(H5I_INVALID_HID, H5T_NATIVE_INT, d, m, &cls, order), -1);
    EXPECT_EQ(cls, H5T_INTEGER);
    int rank = 0;
    EXPECT_EQ(H5ARRAYget_ndims(H5I_INVALID_HID, &rank), -1);
    int state = 0;
    EXPECT_EQ(H5ARRAYget_fill_value(H5I_INVALID_HID, H5T_NATIVE_INT, &state, &rank), -1);
}

// ---------------------------------------------------------------- variable-length arrays

struct VLCase {
    const char* name;
    int rank;  // 0: rows of plain elements; else an HDF5 array element of this rank
    const char* complib;
    int level;
    int shuffle;
    int fletcher32;
};

class VLArray : public ::testing::TestWithParam<VLCase> {};

// Builds a one-row VL array from `first`, appends six rows of 0, 1 or 2 elements, replaces one,
// and reads every row back. An array element is a 2x3 block, so each element counts as six
// doubles.
TEST_P(VLArray, AppendModifyAndInfo) {
    const VLCase c = GetParam();
    const std::string path = scratch_file(std::string("vl_") + c.name);
    vx::Hid file = arrtest::create_file(path);
    ASSERT_TRUE(file);
    const hsize_t adims[2] = {2, 3};
    const size_t per_elem = c.rank ? 6 : 1;
    const double first[6] = {9, 8, 7, 6, 5, 4};
    vx::Hid dset(H5VLARRAYmake(file, "vl", kVersion, c.rank, adims, H5T_NATIVE_DOUBLE, 4, nullptr,
                               c.level, c.complib, c.shuffle, c.fletcher32, 1, first));
    ASSERT_TRUE(dset);
    vx::Hid ftype(H5Dget_type(dset));
    hsize_t nrows = 0;
    char order[12] = "";
    ASSERT_EQ(H5VLARRAYget_info(dset, ftype, &nrows, order), 0);
    // Creation with data writes exactly one row of one element, so the extent starts at 1.
    EXPECT_EQ(nrows, 1u);
    EXPECT_STREQ(order, "little");
    EXPECT_EQ(extent_of(dset).size(), 1u);
    std::vector<hsize_t> maxd;
    extent_of(dset, &maxd);
    EXPECT_EQ(maxd[0], H5S_UNLIMITED);
    hsize_t chunk = 0;
    // The chunk-shape helper of plain arrays also reads the 1-D chunk of 4 rows.
    ASSERT_EQ(H5ARRAYget_chunkshape(dset, 1, &chunk), 0);
    EXPECT_EQ(chunk, 4u);

    // Memory type: variable-length sequence of the element.
    vx::Hid elem(c.rank ? H5Tarray_create2(H5T_NATIVE_DOUBLE, 2, adims)
                        : H5Tcopy(H5T_NATIVE_DOUBLE));
    vx::Hid mtype(H5Tvlen_create(elem));
    std::vector<std::vector<double>> rows{std::vector<double>(first, first + per_elem)};
    for (int r = 0; r < 6; ++r) {
        const int nobj = r % 3;  // 0, 1 or 2 elements, empty rows included
        std::vector<double> row(nobj * per_elem);
        for (size_t k = 0; k < row.size(); ++k) row[k] = r * 10.0 + static_cast<double>(k);
        // nrows names the new row's index; a successful append returns 1, not 0, and grows the
        // extent to nrows + 1.
        ASSERT_EQ(H5VLARRAYappend_records(dset, mtype, nobj, nrows, row.data()), 1);
        ++nrows;
        rows.push_back(row);
    }
    std::vector<double> repl(3 * per_elem, -2.5);
    // Row 2 was appended with one element; it is replaced by three, showing that a row can change
    // length in place.
    ASSERT_EQ(H5VLARRAYmodify_records(dset, mtype, 2, 3, repl.data()), 1);
    rows[2] = repl;
    // Negative element counts are refused before the extent changes, so the row count below stays
    // at seven.
    EXPECT_EQ(H5VLARRAYappend_records(dset, mtype, -1, nrows, repl.data()), -1);
    EXPECT_EQ(H5VLARRAYmodify_records(dset, mtype, 0, -5, repl.data()), -1);

    hsize_t count = 0;
    ASSERT_EQ(H5VLARRAYget_info(dset, ftype, &count, order), 0);
    EXPECT_EQ(count, rows.size());

    std::vector<hvl_t> back(rows.size());
    ASSERT_GE(H5Dread(dset, mtype, H5S_ALL, H5S_ALL, H5P_DEFAULT, back.data()), 0);
    for (size_t r = 0; r < rows.size(); ++r) {
        // hvl_t lengths count elements, so they are scaled by per_elem to compare with the stored
        // doubles.
        ASSERT_EQ(back[r].len * per_elem, rows[r].size()) << "row " << r;
        const double* p = static_cast<const double*>(back[r].p);
        EXPECT_EQ(std::vector<double>(p, p + rows[r].size()), rows[r]) << "row " << r;
    }
    vx::Hid space(H5Dget_space(dset));
    // Hands back the buffers HDF5 allocated for the rows it read.
    vx_H5Treclaim(mtype, space, H5P_DEFAULT, back.data());

    std::vector<H5Z_filter_t> want;
    const std::string lib = c.complib;
    if (c.level && c.shuffle && lib.rfind("blosc", 0) != 0) want.push_back(H5Z_FILTER_SHUFFLE);
    if (c.level) want.push_back(compressor_id(lib));
    if (c.fletcher32) want.push_back(H5Z_FILTER_FLETCHER32);
    EXPECT_EQ(filter_ids(dset), want);
    for (const auto& e : pipeline_of(dset)) {
        if (e.id == FILTER_LZO || e.id == FILTER_BZIP2) {
            // VL arrays get 3 in the third LZO or bzip2 value, where fixed-size arrays above get 4
            // or 2.
            EXPECT_EQ(e.values[2], 3u);
        }
    }
}

// Nine cases mixing plain and 2-D array elements with several compressors; "blosc:zstd" is paired
// with shuffle 2.
INSTANTIATE_TEST_SUITE_P(Table, VLArray,
                         ::testing::Values(VLCase{"plain", 0, "zlib", 0, 0, 0},
                                           VLCase{"plain_zlib", 0, "zlib", 5, 1, 0},
                                           VLCase{"plain_blosc", 0, "blosc", 5, 1, 0},
                                           VLCase{"plain_blosc_zstd", 0, "blosc:zstd", 5, 2, 0},
                                           VLCase{"plain_lzo", 0, "lzo", 1, 0, 0},
                                           VLCase{"plain_bzip2", 0, "bzip2", 9, 1, 0},
                                           VLCase{"array", 2, "zlib", 0, 0, 0},
                                           VLCase{"array_blosc", 2, "blosc", 5, 1, 0},
                                           VLCase{"array_bzip2", 2, "bzip2", 5, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Any Blosc2 library with a level is refused for VL arrays, printing only the message. At level 0
// the name adds nothing, so creation succeeds; without data the array starts with no rows, and
// track_times 0 is stored.
TEST_F(ArrayHelpers, VLArrayRefusesBlosc2AndStartsEmptyWithoutData) {
    const hsize_t none[1] = {0};
    for (const char* lib : {"blosc2", "blosc2:lz4"}) {
        testing::internal::CaptureStderr();
        EXPECT_LT(H5VLARRAYmake(file_, lib, kVersion, 0, none, H5T_NATIVE_INT, 8, nullptr, 5, lib,
                                0, 0, 1, nullptr),
                  0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Compression library not supported\n");
    }
    vx::Hid dset(H5VLARRAYmake(file_, "empty", kVersion, 0, none, H5T_NATIVE_INT, 8, nullptr, 0,
                               "blosc2", 0, 0, 0, nullptr));
    ASSERT_TRUE(dset);
    vx::Hid ftype(H5Dget_type(dset));
    hsize_t n = 99;
    char order[12] = "";
    ASSERT_EQ(H5VLARRAYget_info(dset, ftype, &n, order), 0);
    EXPECT_EQ(n, 0u);
    vx::Hid dcpl(H5Dget_create_plist(dset));
    // Preset to 1 so a failed property read cannot pass as the stored 0.
    hbool_t track = 1;
    H5Pget_obj_track_times(dcpl, &track);
    EXPECT_EQ(track, 0);
}

// H5VLARRAYget_info unwraps one array level to reach the base. Its switch gives an order only for
// integer, float, time, bitfield and compound bases, so enums and strings fall to "irrelevant".
TEST_F(ArrayHelpers, VLArrayByteOrderOfTheBase) {
    vx::Hid en(H5Tenum_create(H5T_STD_I32BE));
    int v0 = 0;
    H5Tenum_insert(en, "zero", &v0);
    const hsize_t adims[1] = {2};
    struct Case {
        const char* name;
        hid_t base;
        int rank;
        const char* order;
    } cases[] = {
        {"be", H5T_STD_I64BE, 0, "big"},
        {"be_arr", H5T_STD_I64BE, 1, "big"},
        {"enum", en, 0, "irrelevant"},  // unlike H5ARRAYget_info
        {"str", H5T_C_S1, 0, "irrelevant"},
    };
    for (const Case& c : cases) {
        vx::Hid dset(H5VLARRAYmake(file_, c.name, kVersion, c.rank, adims, c.base, 8, nullptr, 0,
                                   "", 0, 0, 1, nullptr));
        ASSERT_TRUE(dset) << c.name;
        vx::Hid ftype(H5Dget_type(dset));
        hsize_t n = 1;
        char order[12] = "";
        ASSERT_EQ(H5VLARRAYget_info(dset, ftype, &n, order), 0) << c.name;
        EXPECT_STREQ(order, c.order) << c.name;
    }
}

}  // namespace
