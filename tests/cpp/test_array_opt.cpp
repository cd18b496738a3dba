// H5ARRAYOmake, the slice reader with its direct Blosc2 path, and the index readers, over
// files the tests create.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "array.h"
#include "array_opt.h"
#include "array_reader.h"
#include "vellix/h5handle.h"
#include "test_array_common.h"

using arrtest::extent_of;
using arrtest::filter_ids;
using arrtest::pipeline_of;
using arrtest::product;
using arrtest::ScopedEnv;
using arrtest::scratch_file;
using arrtest::slice_of;

namespace {

// Passed as the version argument of every H5ARRAYOmake call in this file, so all datasets the
// tests create carry the same value.
constexpr const char* kVersion = "2.4";

// Counts the dataspace identifiers open anywhere in the HDF5 library. Tests compare it before and
// after failing calls, or against zero, to show that a call closed every dataspace it opened. If
// H5Inmembers fails, n stays 0.
hsize_t open_dataspaces() {
    hsize_t n = 0;
    H5Inmembers(H5I_DATASPACE, &n);
    return n;
}

// Registers the Blosc, Blosc2, bzip2 and LZO filters once, before any test runs, so that every
// test can create and read datasets through those HDF5 filters.
class OptEnv : public ::testing::Environment {
public:
    void SetUp() override { arrtest::register_all_filters(); }
};
// Kept only so that the registration runs during static initialization. Google Test takes
// ownership of the environment passed to AddGlobalTestEnvironment and calls its SetUp before the
// first test.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new OptEnv);

// ---------------------------------------------------------------- H5ARRAYOmake

class ArrayOMake : public ::testing::Test {
protected:
    // Names the scratch file after the running test, so each test gets its own truncated file.
    // ASSERT_TRUE stops the test here if the file could not be created.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = scratch_file(std::string("omake_") + info->name());
        file_ = arrtest::create_file(path_);
        ASSERT_TRUE(file_);
    }
    // Fixes the file, the version, a null fill value and the flag before the data, so each test
    // passes only the arguments it varies. Returns the raw identifier, which is -1 when creation
    // fails, so callers either wrap it or compare it with -1.
    hid_t make(const char* name, int rank, const hsize_t* dims, int extdim, const hsize_t* chunk,
               std::uint64_t blocksize, int level, const char* lib, int shuffle, int f32,
               const void* data = nullptr, hid_t type = H5T_NATIVE_DOUBLE) {
        return H5ARRAYOmake(file_, name, kVersion, rank, dims, extdim, type, chunk, blocksize,
                            nullptr, level, lib, shuffle, f32, 1, data);
    }
    std::string path_;
    vx::Hid file_;
};

// With zlib, the shuffle flag becomes an HDF5 shuffle filter placed before deflate. With the Blosc
// compressors it becomes a parameter of the Blosc filter, and the f32 flag appends Fletcher-32
// after Blosc2.
TEST_F(ArrayOMake, ShuffleGoesToHdf5OnlyForNonBloscCompressors) {
    const hsize_t dims[2] = {10, 10}, chunk[2] = {5, 5};
    vx::Hid z(make("z", 2, dims, -1, chunk, 0, 4, "zlib", 1, 0));
    ASSERT_TRUE(z);
    EXPECT_EQ(filter_ids(z), (std::vector<H5Z_filter_t>{H5Z_FILTER_SHUFFLE, H5Z_FILTER_DEFLATE}));
    vx::Hid b(make("b", 2, dims, -1, chunk, 0, 4, "blosc2", 1, 1));
    ASSERT_TRUE(b);
    EXPECT_EQ(filter_ids(b), (std::vector<H5Z_filter_t>{FILTER_BLOSC2, H5Z_FILTER_FLETCHER32}));
    // The shuffle flag 1 appears as value 5 of the Blosc2 parameters, and not as a separate filter
    // in the pipeline.
    EXPECT_EQ(pipeline_of(b)[0].values[5], 1u);
    // The codec named after the colon and shuffle mode 2 both end up among the seven Blosc
    // parameters. With f32 0 there is no Fletcher-32, so the pipeline has a single entry.
    vx::Hid b1(make("b1", 2, dims, 0, chunk, 0, 4, "blosc:zstd", 2, 0));
    ASSERT_TRUE(b1);
    const auto e = pipeline_of(b1);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].id, FILTER_BLOSC);
    ASSERT_EQ(e[0].values.size(), 7u);
    EXPECT_EQ(e[0].values[5], 2u);
    EXPECT_EQ(e[0].values[6], 5u);  // c-blosc's zstd
}

// A given block size keeps only its low 32 bits: (1<<32)+4096 is stored as 4096. A block size of 0
// is replaced by compute_blosc2_blocksize of the chunk bytes, 50*40*8 = 16000, with element size 8
// and the level.
TEST_F(ArrayOMake, Blosc2BlockSizeIsGivenOrComputed) {
    const hsize_t dims[2] = {100, 100}, chunk[2] = {50, 40};
    vx::Hid given(make("given", 2, dims, -1, chunk, (1ull << 32) + 4096, 5, "blosc2", 1, 0));
    ASSERT_TRUE(given);
    EXPECT_EQ(pipeline_of(given)[0].values[1], 4096u) << "the low 32 bits are stored";

    vx::Hid computed(make("computed", 2, dims, -1, chunk, 0, 5, "blosc2", 1, 0));
    ASSERT_TRUE(computed);
    const auto v = pipeline_of(computed)[0].values;
    // The last argument is -1 when the library string names no codec. In the codec case below it
    // is 5, the same value the filter stores in c[6] for "blosc2:zstd".
    EXPECT_EQ(v[1], static_cast<unsigned>(compute_blosc2_blocksize(50 * 40 * 8, 8, 5, -1)));
    EXPECT_GT(v[1], 0u);
    // As stored after the filter's set-local step.
    ASSERT_EQ(v.size(), 10u);
    // After set-local, the parameters hold the element size 8, the chunk byte count 16000, the
    // rank 2 and the two chunk lengths 50 and 40 at the indices checked here.
    EXPECT_EQ(v[2], 8u);
    EXPECT_EQ(v[3], 50u * 40u * 8u);
    EXPECT_EQ(v[7], 2u);
    EXPECT_EQ(v[8], 50u);
    EXPECT_EQ(v[9], 40u);

    vx::Hid codec(make("codec", 2, dims, 0, chunk, 0, 9, "blosc2:zstd", 0, 0));
    ASSERT_TRUE(codec);
    const auto c = pipeline_of(codec)[0].values;
    EXPECT_EQ(c[6], 5u);
    EXPECT_EQ(c[1], static_cast<unsigned>(compute_blosc2_blocksize(50 * 40 * 8, 8, 9, 5)));
}

// The chunk of 100x100 exceeds the fixed 10x10 extent. HDF5 only accepts a chunk no larger than
// the maximum of each fixed dimension, so the maximum dimensions become the chunk's, 100x100.
TEST_F(ArrayOMake, SmallExtentTakesTheChunkAsMaximum) {
    const hsize_t dims[2] = {10, 10}, chunk[2] = {100, 100};
    vx::Hid d(make("d", 2, dims, -1, chunk, 0, 0, "", 0, 0));
    ASSERT_TRUE(d);
    std::vector<hsize_t> maxd;
    extent_of(d, &maxd);
    EXPECT_EQ(maxd, (std::vector<hsize_t>{100, 100}));
}

// At level 0 no compressor is applied, so an unknown library name is ignored silently and the
// dataset has no filters. At level 1 the same name makes creation fail with one message on stderr.
TEST_F(ArrayOMake, UnknownCompressorOnlyMattersWithALevel) {
    const hsize_t dims[1] = {10}, chunk[1] = {5};
    testing::internal::CaptureStderr();
    vx::Hid quiet(make("quiet", 1, dims, 0, chunk, 0, 0, "whatever", 1, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(quiet);
    EXPECT_TRUE(filter_ids(quiet).empty());
    testing::internal::CaptureStderr();
    EXPECT_EQ(make("loud", 1, dims, 0, chunk, 0, 1, "whatever", 1, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Compression library not supported\n");
    // The failed call leaves no dataset link named "loud" behind in the file.
    EXPECT_EQ(H5Lexists(file_, "loud", H5P_DEFAULT), 0);
}

// The second "taken" fails because the name already exists. The open-object count of the file,
// taken after the first creation, must come back unchanged, which shows the failing call closed
// whatever it had opened.
TEST_F(ArrayOMake, FailureClosesEverythingAndPrintsNothing) {
    const hsize_t dims[1] = {10}, chunk[1] = {5};
    ASSERT_TRUE(vx::Hid(make("taken", 1, dims, 0, chunk, 0, 0, "", 0, 0)));
    const ssize_t open_before = H5Fget_obj_count(file_, H5F_OBJ_ALL);
    // Printing on: HDF5 prints the creation failure itself, but the cleanup stays silent.
    testing::internal::CaptureStderr();
    EXPECT_EQ(make("taken", 1, dims, 0, chunk, 0, 0, "", 0, 0), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    // HDF5's own report of the failed creation may appear in err. Only an error raised while
    // closing the dataspace during cleanup would name H5Sclose.
    EXPECT_EQ(err.find("H5Sclose"), std::string::npos) << err;
    EXPECT_EQ(H5Fget_obj_count(file_, H5F_OBJ_ALL), open_before);
    // A chunked rank-0 dataset is refused by HDF5.
    vx::ErrorPrintingSuspended quiet;
    // Rank 0 with a chunk shape makes HDF5 refuse the chunked layout, which exercises the failure
    // path once more, this time with error printing suspended.
    EXPECT_EQ(make("scalar", 0, nullptr, -1, chunk, 0, 0, "", 0, 0), -1);
    EXPECT_EQ(H5Fget_obj_count(file_, H5F_OBJ_ALL), open_before);
}

// ---------------------------------------------------------------- slice table

struct TestArray {
    // Used both as the dataset name in the table file and as the key that slice_cases and
    // array_named use to find the array.
    const char* name;
    // Both have one entry per dimension. d2's 37x53 over 8x10 chunks leaves partial last chunks of
    // 5 rows and 3 columns.
    std::vector<hsize_t> dims, chunk;
    size_t elsize;  // 8: float64; other: opaque bytes of that size
};

// Built once on first use. array_named returns references into this vector, and they stay valid
// until the program exits.
const std::vector<TestArray>& test_arrays() {
    static const std::vector<TestArray> s{
        {"d2", {37, 53}, {8, 10}, 8},          {"d3", {13, 11, 9}, {4, 5, 3}, 8},
        {"d4", {6, 5, 7, 4}, {3, 2, 4, 3}, 8}, {"s300", {9, 7}, {4, 3}, 300},
        {"big2", {300, 400}, {100, 128}, 8},   // several b2nd blocks per chunk
        {"rand2", {700, 500}, {300, 300}, 8},  // incompressible: large frames
    };
    return s;
}

// Makes the same bytes at every call, from fixed seeds or the ramp. The file written by
// write_table_file and the expected slices computed later therefore agree without any stored copy.
std::vector<unsigned char> source_bytes(const TestArray& a) {
    const hsize_t n = product(a.dims);
    std::vector<unsigned char> bytes(n * a.elsize);
    if (std::string(a.name) == "rand2") {
        std::mt19937_64 gen(7);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        std::vector<double> v(n);
        for (auto& x : v) x = u(gen);
        // rand2 has 8-byte elements, so bytes.size() is n*8, exactly the size of v.
        std::memcpy(bytes.data(), v.data(), bytes.size());
    } else if (a.elsize == 8) {
        const auto v = arrtest::ramp(n);
        std::memcpy(bytes.data(), v.data(), bytes.size());
    } else {
        std::mt19937 gen(42);
        // Every byte is a letter from 'A' to 'Z', so no byte is zero inside the null-padded string
        // elements.
        for (auto& b : bytes) b = static_cast<unsigned char>('A' + gen() % 26);
    }
    return bytes;
}

// Eight-byte elements are stored as native doubles. Any other size becomes a fixed-length,
// null-padded C string of that many bytes, so s300 holds 300-byte elements that HDF5 copies
// without numeric conversion.
vx::Hid element_type(size_t elsize) {
    if (elsize == 8) return vx::Hid(H5Tcopy(H5T_NATIVE_DOUBLE));
    vx::Hid t(H5Tcopy(H5T_C_S1));
    H5Tset_size(t, elsize);
    H5Tset_strpad(t, H5T_STR_NULLPAD);
    return t;
}

// Writes every array of the table into a new Blosc2 file.
void write_table_file(const std::string& path, hsize_t userblock = 0, hid_t fapl = H5P_DEFAULT) {
    // Truncates any earlier file at path. The user block and access list are passed through, which
    // lets UserBlockFilesReadDirectly reuse this writer.
    vx::Hid file = arrtest::create_file(path, userblock, fapl);
    ASSERT_TRUE(file);
    for (const TestArray& a : test_arrays()) {
        const auto bytes = source_bytes(a);
        vx::Hid type = element_type(a.elsize);
        // Each array is Blosc2 at level 5 with shuffle, without Fletcher-32, with extdim -1 and
        // block size 0, so the block size is computed. The data is written at creation.
        vx::Hid d(H5ARRAYOmake(file, a.name, kVersion, static_cast<int>(a.dims.size()),
                               a.dims.data(), -1, type, a.chunk.data(), 0, nullptr, 5, "blosc2", 1,
                               0, 1, bytes.data()));
        ASSERT_TRUE(d) << a.name;
    }
}

// start and stop are half-open per dimension. array selects a TestArray by name, and what becomes
// part of the generated test name.
struct SliceCase {
    const char* array;
    const char* what;
    std::vector<hsize_t> start, stop;
};

// Besides slices inside and across chunks, the cases include empty ones: d2 empty_rows has start
// row 5 equal to stop row 5, and empty_columns starts at column 53, the extent itself.
std::vector<SliceCase> slice_cases() {
    return {
        {"d2", "inside_one_chunk", {9, 11}, {15, 19}},
        {"d2", "one_element", {36, 52}, {37, 53}},
        {"d2", "across_many_chunks", {3, 4}, {35, 50}},
        {"d2", "whole", {0, 0}, {37, 53}},
        {"d2", "touching_edges", {0, 40}, {8, 53}},
        {"d2", "partial_last_chunks", {32, 50}, {37, 53}},
        {"d2", "empty_rows", {5, 5}, {5, 20}},
        {"d2", "empty_columns", {0, 53}, {37, 53}},
        {"d2", "thin_column", {0, 17}, {37, 18}},
        {"d3", "inside_one_chunk", {4, 5, 3}, {8, 10, 6}},
        {"d3", "across_many_chunks", {1, 2, 1}, {12, 10, 8}},
        {"d3", "whole", {0, 0, 0}, {13, 11, 9}},
        {"d3", "partial_last_chunks", {11, 9, 7}, {13, 11, 9}},
        {"d3", "empty", {3, 3, 3}, {4, 3, 9}},
        {"d4", "inside_one_chunk", {0, 0, 0, 0}, {3, 2, 4, 3}},
        {"d4", "across_many_chunks", {1, 1, 2, 1}, {6, 5, 7, 4}},
        {"d4", "plane", {2, 0, 0, 0}, {3, 5, 7, 4}},
        {"s300", "across_many_chunks", {1, 1}, {9, 7}},
        {"s300", "inside_one_chunk", {4, 3}, {6, 5}},
        {"s300", "touching_edges", {8, 0}, {9, 7}},
        {"big2", "small_across_chunks", {95, 120}, {105, 140}},
        {"big2", "large", {10, 5}, {290, 390}},
        {"big2", "row", {150, 0}, {151, 400}},
        {"rand2", "small_in_large_frames", {290, 290}, {310, 320}},
        {"rand2", "one_full_chunk", {300, 0}, {600, 300}},
        {"rand2", "whole_to_the_edges", {0, 0}, {700, 500}},
        {"rand2", "edge_rows", {690, 0}, {700, 500}},
    };
}

// Chunks a slice touches: those of the grid that overlap it.
std::uint64_t touched_chunks(const TestArray& a, const std::vector<hsize_t>& start,
                             const std::vector<hsize_t>& stop) {
    // Counts per dimension from the chunk holding start up to the chunk holding stop-1. For d2
    // across_many_chunks, [3,35) gives ceil(35/8)-3/8 = 5-0 = 5 and [4,50) gives ceil(50/10)-0 =
    // 5, so 25 chunks.
    std::uint64_t n = 1;
    for (size_t i = 0; i < a.dims.size(); ++i) {
        // An empty dimension means the slice touches no chunk, so the result is 0 before any
        // product is formed.
        if (stop[i] <= start[i]) return 0;
        n *= (stop[i] + a.chunk[i] - 1) / a.chunk[i] - start[i] / a.chunk[i];
    }
    return n;
}

// Takes the name as a plain pointer: a std::string parameter would be a temporary at every
// call, which g++ 14 takes for what the returned reference might point into.
const TestArray& array_named(const char* name) {
    // Linear search over the table. An unknown name throws, so a misspelled case fails its test
    // and does not read some other array.
    for (const auto& a : test_arrays())
        if (std::strcmp(a.name, name) == 0) return a;
    throw std::runtime_error(std::string("no array ") + name);
}

// The table file is written once per suite in SetUpTestSuite and shared by every slice case. The
// path is held through a static pointer that TearDownTestSuite deletes.
class DirectSlices : public ::testing::TestWithParam<SliceCase> {
protected:
    static void SetUpTestSuite() {
        path_ = new std::string(scratch_file("direct_table"));
        write_table_file(*path_);
    }
    static void TearDownTestSuite() {
        delete path_;
        path_ = nullptr;
    }
    static std::string* path_;
};
std::string* DirectSlices::path_ = nullptr;

TEST_P(DirectSlices, EqualsHdf5PathAndPlainSlice) {
    // Unsetting BLOSC2_FILTER keeps the environment from choosing the path. As
    // EnvironmentStepsAndPermissionChooseThePath shows, "1" would force the HDF5 path and make the
    // direct count 0.
    ScopedEnv no_filter_env("BLOSC2_FILTER", std::nullopt);
    const SliceCase& c = GetParam();
    const TestArray& a = array_named(c.array);
    const auto src = source_bytes(a);
    const auto want = slice_of(src.data(), a.dims, a.elsize, c.start, c.stop);
    // Unit steps throughout, because a non-unit step sends the read through HDF5 and the
    // direct-read count would no longer match touched_chunks.
    const std::vector<hsize_t> step(a.dims.size(), 1);

    vx::Hid file = arrtest::open_file(*path_);
    vx::Hid dset(H5Dopen2(file, a.name, H5P_DEFAULT));
    ASSERT_TRUE(dset);
    vx::Hid type = element_type(a.elsize);

    // Guard bytes after the output catch any write past its end.
    const size_t guard = 64;
    std::vector<unsigned char> direct(want.size() + guard, 0xEE), hdf5(want.size() + guard, 0xEE);
    // The direct chunk-read counter only grows, so each check uses the difference across one call.
    const auto before = vx::b2nd_direct_chunk_reads();
    ASSERT_EQ(H5ARRAYOreadSlice(path_->c_str(), 1, dset, type, c.start.data(), c.stop.data(),
                                step.data(), direct.data()),
              0);
    EXPECT_EQ(vx::b2nd_direct_chunk_reads() - before, touched_chunks(a, c.start, c.stop))
        << "every touched chunk is read directly";
    const auto mid = vx::b2nd_direct_chunk_reads();
    // Permission 0 on the same slice must leave the counter unchanged, and it gives a second
    // result to compare with the plain slice.
    ASSERT_EQ(H5ARRAYOreadSlice(path_->c_str(), 0, dset, type, c.start.data(), c.stop.data(),
                                step.data(), hdf5.data()),
              0);
    EXPECT_EQ(vx::b2nd_direct_chunk_reads(), mid) << "no permission: HDF5 path";

    EXPECT_TRUE(std::equal(want.begin(), want.end(), direct.begin())) << "direct != plain slice";
    EXPECT_TRUE(std::equal(want.begin(), want.end(), hdf5.begin())) << "HDF5 != plain slice";
    // Only the direct buffer's guard is checked here. Any byte past want.size() other than 0xEE
    // means the direct reader wrote beyond the slice.
    for (size_t k = want.size(); k < direct.size(); ++k) ASSERT_EQ(direct[k], 0xEE) << "overrun";
}

INSTANTIATE_TEST_SUITE_P(Table, DirectSlices, ::testing::ValuesIn(slice_cases()),
                         [](const auto& info) {
                             // Yields names such as "d2_inside_one_chunk". The array and what
                             // pairs in slice_cases are unique, so every generated name is too.
                             return std::string(info.param.array) + "_" + info.param.what;
                         });

// ---------------------------------------------------------------- when the direct path runs

class DirectPath : public ::testing::Test {
protected:
    // Each test of the fixture gets a scratch path named after itself. Tests that need several
    // files append suffixes to it.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = scratch_file(std::string("direct_") + info->name());
    }

    // Reads [start, stop) of `name` with the given permission; returns the chunks read
    // directly, and the values in `out`.
    std::uint64_t read(hid_t dset, const std::vector<hsize_t>& start,
                       const std::vector<hsize_t>& stop, std::vector<double>& out,
                       hbool_t permission = 1, std::vector<hsize_t> step = {},
                       const char* filename = nullptr, int* rc = nullptr) {
        // The count per dimension is (stop-start-1)/step+1, or 0 when empty. With start {2,3},
        // stop {18,17} and step {1,2} this is 16 by 7, so 112 elements.
        if (step.empty()) step.assign(start.size(), 1);
        hsize_t n = 1;
        for (size_t i = 0; i < start.size(); ++i)
            n *= stop[i] > start[i] ? (stop[i] - start[i] - 1) / step[i] + 1 : 0;
        // Filling with -999 makes any element the reader fails to write stand out in comparisons.
        out.assign(n, -999.0);
        const auto before = vx::b2nd_direct_chunk_reads();
        const int r = H5ARRAYOreadSlice(filename ? filename : path_.c_str(), permission, dset,
                                        H5T_NATIVE_DOUBLE, start.data(), stop.data(), step.data(),
                                        out.data());
        // With rc given, the caller checks the return code itself, as the failure tests do.
        // Otherwise success is expected.
        if (rc)
            *rc = r;
        else
            EXPECT_EQ(r, 0);
        return vx::b2nd_direct_chunk_reads() - before;
    }

    std::string path_;
};

TEST_F(DirectPath, ReadsWithoutTheHdf5Filter) {
    const std::vector<hsize_t> dims{40, 30}, chunk{10, 10};
    const auto data = arrtest::ramp(product(dims));
    {
        // The file handle is scoped so the file is closed, and its chunks are on disk, before the
        // filter is unregistered.
        vx::Hid file = arrtest::create_file(path_);
        vx::Hid d(H5ARRAYOmake(file, "a", kVersion, 2, dims.data(), -1, H5T_NATIVE_DOUBLE,
                               chunk.data(), 0, nullptr, 5, "blosc2", 1, 0, 1, data.data()));
        ASSERT_TRUE(d);
    }
    // With the Blosc2 filter gone from HDF5 only the direct path can decode the chunks.
    ASSERT_GE(H5Zunregister(FILTER_BLOSC2), 0);
    // The destructor registers Blosc2 again even if an assertion ends the test early, so later
    // tests still find the filter in HDF5.
    struct Reregister {
        ~Reregister() { register_blosc2(nullptr, nullptr); }
    } reregister;
    ASSERT_EQ(H5Zfilter_avail(FILTER_BLOSC2), 0);
    vx::Hid file = arrtest::open_file(path_);
    vx::Hid dset(H5Dopen2(file, "a", H5P_DEFAULT));
    ASSERT_TRUE(dset);
    std::vector<double> out;
    // Slice [5,35)x[5,25) over 10x10 chunks touches ceil(35/10)-0 = 4 chunk rows and ceil(25/10)-0
    // = 3 chunk columns, so 12 chunks read directly.
    EXPECT_EQ(read(dset, {5, 5}, {35, 25}, out), 12u);
    const auto want = slice_of(data.data(), dims, 8, {5, 5}, {35, 25});
    EXPECT_EQ(0, std::memcmp(out.data(), want.data(), want.size()));

    ScopedEnv forbid("BLOSC2_FILTER", "1");
    int rc = 0;
    vx::ErrorPrintingSuspended quiet;
    EXPECT_EQ(read(dset, {5, 5}, {35, 25}, out, 1, {}, nullptr, &rc), 0u);
    // With the HDF5 path forced, no chunk is read directly, so the returned count is 0.
    EXPECT_EQ(rc, -8) << "BLOSC2_FILTER=1 reads through HDF5, which lacks the filter now";
}

// Each case sets or unsets BLOSC2_FILTER for one read. Unset, "0" and "junk" keep the direct path.
// "1" and "7" force HDF5, as do permission 0 and the non-unit step {1,2}. The values must match
// the plain slice in every case.
TEST_F(DirectPath, EnvironmentStepsAndPermissionChooseThePath) {
    const std::vector<hsize_t> dims{20, 20}, chunk{5, 5};
    const auto data = arrtest::ramp(product(dims));
    vx::Hid file = arrtest::create_file(path_);
    vx::Hid dset(H5ARRAYOmake(file, "a", kVersion, 2, dims.data(), -1, H5T_NATIVE_DOUBLE,
                              chunk.data(), 0, nullptr, 5, "blosc2", 1, 0, 1, data.data()));
    ASSERT_TRUE(dset);
    std::vector<double> out;
    const std::vector<hsize_t> start{2, 3}, stop{18, 17};
    const auto want = slice_of(data.data(), dims, 8, start, stop);
    struct Case {
        std::optional<std::string> env;
        hbool_t permission;
        std::vector<hsize_t> step;
        bool direct;
    } cases[] = {
        {std::nullopt, 1, {}, true},
        {"0", 1, {}, true},
        {"1", 1, {}, false},
        {"7", 1, {}, false},
        {"junk", 1, {}, true},
        {std::nullopt, 0, {}, false},
        {std::nullopt, 1, {1, 2}, false},
    };
    for (const Case& c : cases) {
        ScopedEnv env("BLOSC2_FILTER", c.env);
        const auto n = read(dset, start, stop, out, c.permission, c.step);
        // A nonzero number of direct chunk reads is how the test tells that the direct path ran.
        EXPECT_EQ(n > 0, c.direct) << "BLOSC2_FILTER=" << c.env.value_or("<unset>");
        const auto w = slice_of(data.data(), dims, 8, start, stop,
                                c.step.empty() ? std::vector<hsize_t>{} : c.step);
        EXPECT_EQ(0, std::memcmp(out.data(), w.data(), w.size()));
    }
    (void)want;
}

// The dataset is created with fill -4.5 and no data, so no chunk is stored until the writes below.
// The 30x40 extent over 10x10 chunks makes a 3x4 grid, where chunk (r, c) has grid number r*4+c.
TEST_F(DirectPath, SparseArrayReadsFillValuesForUnwrittenChunks) {
    const std::vector<hsize_t> dims{30, 40}, chunk{10, 10};
    const double fill = -4.5;
    vx::Hid file = arrtest::create_file(path_);
    vx::Hid dset(H5ARRAYOmake(file, "a", kVersion, 2, dims.data(), -1, H5T_NATIVE_DOUBLE,
                              chunk.data(), 0, &fill, 5, "blosc2", 1, 0, 1, nullptr));
    ASSERT_TRUE(dset);
    // Only chunks (0, 3), (1, 1) and (2, 0) are ever written: a stored-chunk index would
    // find (1, 1) at index 1 and (2, 0) at index 2, not at their grid numbers 5 and 8.
    std::vector<double> model(product(dims), fill);
    // Row and column corners of chunks (0,3), (1,1) and (2,0). Element e of block k lands at row
    // corner+e/10 and column corner+e%10 of the model, with value k*1000+e.
    const hsize_t corners[3][2] = {{0, 30}, {10, 10}, {20, 0}};
    for (int k = 0; k < 3; ++k) {
        std::vector<double> block(100);
        for (int e = 0; e < 100; ++e) {
            block[e] = k * 1000 + e;
            model[(corners[k][0] + e / 10) * 40 + corners[k][1] + e % 10] = block[e];
        }
        // Writes a 10x10 block at the corner with unit steps, which fills exactly one chunk.
        const hsize_t one[2] = {1, 1}, cnt[2] = {10, 10};
        ASSERT_EQ(
            H5ARRAYwrite_records(dset, H5T_NATIVE_DOUBLE, 2, corners[k], one, cnt, block.data()),
            0);
    }
    ASSERT_GE(H5Fflush(file, H5F_SCOPE_GLOBAL), 0);
    std::vector<double> out;
    // The direct path decodes the three stored chunks. The nine unwritten chunks must come out as
    // the fill value, which model holds everywhere else.
    EXPECT_EQ(read(dset, {0, 0}, {30, 40}, out), 3u) << "only stored chunks are read directly";
    EXPECT_EQ(out, model);
    std::vector<double> hdf5;
    // The same full read through HDF5, with permission 0, must give the same array as the direct
    // read.
    read(dset, {0, 0}, {30, 40}, hdf5, 0);
    EXPECT_EQ(hdf5, model);
}

TEST_F(DirectPath, ChunkStoredWithoutTheFilterIsReadThroughHdf5) {
    const std::vector<hsize_t> dims{20, 20}, chunk{10, 10};
    const auto data = arrtest::ramp(product(dims));
    vx::Hid file = arrtest::create_file(path_);
    vx::Hid dset(H5ARRAYOmake(file, "a", kVersion, 2, dims.data(), -1, H5T_NATIVE_DOUBLE,
                              chunk.data(), 0, nullptr, 5, "blosc2", 1, 0, 1, data.data()));
    ASSERT_TRUE(dset);
    // Chunk (1, 0) raw, its filter mask saying the Blosc2 filter was skipped.
    std::vector<double> raw(100);
    for (int e = 0; e < 100; ++e) raw[e] = -1.0 - e;
    const hsize_t offset[2] = {10, 0};
    // In HDF5's filter mask, bit 0 set means the first filter of the pipeline, Blosc2, was not
    // applied. The 800 bytes are stored raw for rows 10 to 19, columns 0 to 9.
    ASSERT_GE(H5Dwrite_chunk(dset, H5P_DEFAULT, 0x1, offset, raw.size() * 8, raw.data()), 0);
    auto model = data;
    for (int e = 0; e < 100; ++e) model[(10 + e / 10) * 20 + e % 10] = raw[e];
    std::vector<double> out;
    // Of the four chunks, three still hold Blosc2 frames and are read directly. The raw chunk is
    // still read correctly, so it takes the HDF5 path.
    EXPECT_EQ(read(dset, {0, 0}, {20, 20}, out), 3u);
    EXPECT_EQ(out, model);
}

// Each round rewrites rows and columns 7 to 12, which span chunks (0,0), (0,1), (1,0) and (1,1).
// Each round uses new values, 5000*(round+1)+e, so a stale decoded chunk would differ from model.
TEST_F(DirectPath, ReadRightAfterAWriteSeesTheNewData) {
    const std::vector<hsize_t> dims{30, 30}, chunk{10, 10};
    const auto data = arrtest::ramp(product(dims));
    vx::Hid file = arrtest::create_file(path_);
    vx::Hid dset(H5ARRAYOmake(file, "a", kVersion, 2, dims.data(), -1, H5T_NATIVE_DOUBLE,
                              chunk.data(), 0, nullptr, 5, "blosc2", 1, 0, 1, data.data()));
    ASSERT_TRUE(dset);
    auto model = data;
    std::vector<double> out;
    for (int round = 0; round < 3; ++round) {
        // Rewrite a box that straddles four chunks, then read at once.
        std::vector<double> box(36);
        const hsize_t start[2] = {7, 7}, one[2] = {1, 1}, cnt[2] = {6, 6};
        for (int e = 0; e < 36; ++e) {
            box[e] = 5000.0 * (round + 1) + e;
            model[(7 + e / 6) * 30 + 7 + e % 6] = box[e];
        }
        ASSERT_EQ(H5ARRAYwrite_records(dset, H5T_NATIVE_DOUBLE, 2, start, one, cnt, box.data()), 0);
        // A full 30x30 read over 10x10 chunks touches all 9 chunks, so all of them are read
        // directly right after the write.
        EXPECT_EQ(read(dset, {0, 0}, {30, 30}, out), 9u);
        ASSERT_EQ(out, model) << "round " << round;
    }
}

TEST_F(DirectPath, UserBlockFilesReadDirectly) {
    // Each user block size gets its own file name. The direct read of d2's [3,35)x[4,50) must
    // still touch 25 chunks and match the source bytes.
    for (hsize_t ub : {512u, 4096u}) {
        const std::string path = path_ + std::to_string(ub);
        write_table_file(path, ub);
        vx::Hid file = arrtest::open_file(path);
        vx::Hid dset(H5Dopen2(file, "d2", H5P_DEFAULT));
        ASSERT_TRUE(dset);
        const TestArray& a = array_named("d2");
        const auto src = source_bytes(a);
        std::vector<double> out;
        EXPECT_EQ(read(dset, {3, 4}, {35, 50}, out, 1, {}, path.c_str()), 25u)
            << "user block " << ub;
        const auto want = slice_of(src.data(), a.dims, 8, {3, 4}, {35, 50});
        EXPECT_EQ(0, std::memcmp(out.data(), want.data(), want.size())) << "user block " << ub;
    }
}

TEST_F(DirectPath, EveryFileDriverReadsDirectly) {
    const std::vector<hsize_t> dims{37, 53}, chunk{8, 10};
    // The offset 1e6 makes these values differ from the ramp written by write_table_file at the
    // same path, so reading that file's bytes would fail the comparison.
    const auto data = arrtest::ramp(product(dims), 1e6);
    const auto want = slice_of(data.data(), dims, 8, {3, 4}, {35, 50});
    // core keeps the file in memory with 64 KiB growth and a backing store. stdio uses C streams.
    // split writes metadata to path+"-m.h5" and raw data to path+"-r.h5", leaving the table file
    // at path itself untouched.
    for (const char* driver : {"core", "stdio", "split"}) {
        const std::string path = path_ + "_" + driver;
        // An older file of that name, with other values, must not be read in its place.
        write_table_file(path);
        vx::Hid fapl(H5Pcreate(H5P_FILE_ACCESS));
        if (std::string(driver) == "core")
            ASSERT_GE(H5Pset_fapl_core(fapl, 1 << 16, 1), 0);
        else if (std::string(driver) == "stdio")
            ASSERT_GE(H5Pset_fapl_stdio(fapl), 0);
        else
            ASSERT_GE(H5Pset_fapl_split(fapl, "-m.h5", H5P_DEFAULT, "-r.h5", H5P_DEFAULT), 0);
        vx::Hid file = arrtest::create_file(path, 0, fapl);
        ASSERT_TRUE(file) << driver;
        vx::Hid dset(H5ARRAYOmake(file, "d2", kVersion, 2, dims.data(), -1, H5T_NATIVE_DOUBLE,
                                  chunk.data(), 0, nullptr, 5, "blosc2", 1, 0, 1, data.data()));
        ASSERT_TRUE(dset) << driver;
        // Not flushed: the chunks may still be in HDF5's cache or the driver's memory.
        std::vector<double> out;
        EXPECT_EQ(read(dset, {3, 4}, {35, 50}, out, 1, {}, path.c_str()), 25u) << driver;
        EXPECT_EQ(0, std::memcmp(out.data(), want.data(), want.size())) << driver;
    }
}

// Every name passed below, whether another file, a path that does not exist or null, must still
// give the opened dataset's own values through 2 direct chunk reads. A 10x10 slice over 8x10
// chunks spans chunk rows 0 and 1.
TEST_F(DirectPath, TheFileNameIsNotUsed) {
    write_table_file(path_);
    const std::string other = path_ + ".other";
    write_table_file(other);
    {
        // The other file's d2 holds other values.
        vx::Hid f = arrtest::open_file(other, H5F_ACC_RDWR);
        vx::Hid d(H5Dopen2(f, "d2", H5P_DEFAULT));
        std::vector<double> zeros(37 * 53, 0.0);
        ASSERT_GE(H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, zeros.data()), 0);
    }
    vx::Hid file = arrtest::open_file(path_);
    vx::Hid dset(H5Dopen2(file, "d2", H5P_DEFAULT));
    const auto src = source_bytes(array_named("d2"));
    const auto want = slice_of(src.data(), {37, 53}, 8, {0, 0}, {10, 10});
    // other's d2 was overwritten with zeros, so reading it would make out all zero and fail the
    // memcmp against the ramp.
    for (const char* name :
         {other.c_str(), "/no/such/file.h5", static_cast<const char*>(nullptr)}) {
        std::vector<double> out(100, 0.0);
        const hsize_t start[2] = {0, 0}, stop[2] = {10, 10}, step[2] = {1, 1};
        const auto before = vx::b2nd_direct_chunk_reads();
        EXPECT_EQ(
            H5ARRAYOreadSlice(name, 1, dset, H5T_NATIVE_DOUBLE, start, stop, step, out.data()), 0);
        EXPECT_EQ(vx::b2nd_direct_chunk_reads() - before, 2u) << (name ? name : "no name");
        EXPECT_EQ(0, std::memcmp(out.data(), want.data(), want.size()))
            << (name ? name : "no name");
    }
}

// The stored bytes of chunk `offset` of `dset`.
std::vector<unsigned char> stored_chunk(hid_t dset, const hsize_t* offset) {
    hsize_t size = 0;
    EXPECT_GE(H5Dget_chunk_storage_size(dset, offset, &size), 0);
    std::vector<unsigned char> bytes(size);
    uint32_t mask = 0;
    EXPECT_GE(H5Dread_chunk(dset, H5P_DEFAULT, offset, &mask, bytes.data()), 0);
    return bytes;
}

// Dataset a has 20x20 chunks on a 40x40 extent, a 2x2 grid. b's 10x20 chunks and f4's 4-byte
// floats supply real frames of another shape and of another element size.
TEST_F(DirectPath, DamagedFramesAreRefusedNeverDecodedFromStaleBytes) {
    const std::vector<hsize_t> dims{40, 40}, chunk{20, 20}, other_chunk{10, 20};
    const auto data = arrtest::ramp(product(dims));
    vx::Hid file = arrtest::create_file(path_);
    vx::Hid dset(H5ARRAYOmake(file, "a", kVersion, 2, dims.data(), -1, H5T_NATIVE_DOUBLE,
                              chunk.data(), 0, nullptr, 5, "blosc2", 1, 0, 1, data.data()));
    vx::Hid other(H5ARRAYOmake(file, "b", kVersion, 2, dims.data(), -1, H5T_NATIVE_DOUBLE,
                               other_chunk.data(), 0, nullptr, 5, "blosc2", 1, 0, 1, data.data()));
    vx::Hid f4(H5ARRAYOmake(file, "f4", kVersion, 2, dims.data(), -1, H5T_NATIVE_FLOAT,
                            chunk.data(), 0, nullptr, 5, "blosc2", 1, 0, 1, nullptr));
    ASSERT_TRUE(dset && other && f4);
    std::vector<float> floats(product(dims), 1.5f);
    ASSERT_GE(H5Dwrite(f4, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, floats.data()), 0);
    const hsize_t last[2] = {20, 20}, zero[2] = {0, 0};
    const auto good = stored_chunk(dset, last);
    // Over 200 bytes ensures that both the half-length truncation and the 30-byte prefix are
    // strictly shorter than the sound frame.
    ASSERT_GT(good.size(), 200u);
    std::vector<unsigned char> garbage(good.size(), 0x5A);
    // 2*20*20*8 + 128*1024 = 137472 bytes: the sound frame followed by zeros, more than a frame of
    // this 3200-byte chunk is expected to take.
    std::vector<unsigned char> huge(2 * 20 * 20 * 8 + 128 * 1024, 0);
    std::memcpy(huge.data(), good.data(), good.size());
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"truncated", {good.begin(), good.begin() + static_cast<long>(good.size() / 2)}},
        {"header only", {good.begin(), good.begin() + 30}},
        {"not a frame", garbage},
        {"another chunk shape", stored_chunk(other, zero)},
        {"another type size", stored_chunk(f4, zero)},
        {"larger than any frame of the chunk", huge},
    };
    vx::ErrorPrintingSuspended quiet;
    for (const Case& c : cases) {
        // The damaged chunk is the last one, the other three are sound.
        ASSERT_GE(H5Dwrite_chunk(dset, H5P_DEFAULT, 0, last, c.bytes.size(), c.bytes.data()), 0)
            << c.what;
        vx::B2ndChunkSource src;
        const hsize_t coords[2] = {1, 1};
        const std::int64_t in_start[2] = {0, 0}, in_stop[2] = {2, 2}, dest_shape[2] = {2, 2};
        std::vector<double> part(4, -7.0);
        // Asks the direct chunk reader for the 2x2 corner of chunk (1,1). It must return -1 and
        // leave part at -7.0, which shows nothing was decoded from the damaged bytes.
        EXPECT_EQ(read_chunk_slice_b2nd(src, dset, coords, 2, chunk.data(), 8, in_start, in_stop,
                                        part.data(), dest_shape, 32),
                  -1)
            << c.what;
        EXPECT_EQ(part, std::vector<double>(4, -7.0)) << c.what << ": nothing decoded";
        int rc = 0;
        std::vector<double> out;
        // Rows and columns 30 to 31 lie inside the damaged chunk, so the public slice reader must
        // also report failure.
        read(dset, {30, 30}, {32, 32}, out, 1, {}, nullptr, &rc);
        EXPECT_NE(rc, 0) << c.what << ": a small slice of the damaged chunk fails";
    }
    // A sound chunk written back reads again.
    ASSERT_GE(H5Dwrite_chunk(dset, H5P_DEFAULT, 0, last, good.size(), good.data()), 0);
    std::vector<double> out;
    // After the sound frame is written back, the same 2x2 slice is again read directly from
    // exactly one chunk.
    EXPECT_EQ(read(dset, {30, 30}, {32, 32}, out), 1u);
    const auto want = slice_of(data.data(), dims, 8, {30, 30}, {32, 32});
    EXPECT_EQ(0, std::memcmp(out.data(), want.data(), want.size()));
}

// Fletcher-32, a stored big-endian float32 type, a rank-1 array and zlib each keep the direct path
// from running. The reads must still match through HDF5. The ramp's values up to 399.25 are exact
// in float32, so the flt comparison holds bit for bit.
TEST_F(DirectPath, ConversionsOtherFiltersAndOneDimensionFallBack) {
    const std::vector<hsize_t> dims{20, 20}, chunk{10, 10}, dims1{50}, chunk1{8};
    const auto data = arrtest::ramp(product(dims));
    vx::Hid file = arrtest::create_file(path_);
    vx::Hid f32(H5ARRAYOmake(file, "f32", kVersion, 2, dims.data(), -1, H5T_NATIVE_DOUBLE,
                             chunk.data(), 0, nullptr, 5, "blosc2", 1, 1, 1, data.data()));
    vx::Hid flt(H5ARRAYOmake(file, "flt", kVersion, 2, dims.data(), -1, H5T_IEEE_F32BE,
                             chunk.data(), 0, nullptr, 5, "blosc2", 1, 0, 1, nullptr));
    vx::Hid one(H5ARRAYOmake(file, "one", kVersion, 1, dims1.data(), 0, H5T_NATIVE_DOUBLE,
                             chunk1.data(), 0, nullptr, 5, "blosc2", 1, 0, 1, data.data()));
    vx::Hid zl(H5ARRAYOmake(file, "zl", kVersion, 2, dims.data(), -1, H5T_NATIVE_DOUBLE,
                            chunk.data(), 0, nullptr, 5, "zlib", 1, 0, 1, data.data()));
    ASSERT_TRUE(f32 && flt && one && zl);
    ASSERT_GE(H5Dwrite(flt, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()), 0);
    std::vector<double> out;
    const auto want = slice_of(data.data(), dims, 8, {2, 3}, {17, 19});
    for (hid_t d : {f32.get(), flt.get(), zl.get()}) {
        EXPECT_EQ(read(d, {2, 3}, {17, 19}, out), 0u);
        EXPECT_EQ(0, std::memcmp(out.data(), want.data(), want.size()));
    }
    EXPECT_EQ(read(one, {3}, {45}, out), 0u);
    // Elements 3 to 44 of the ramp, 42 doubles of 8 bytes each.
    EXPECT_EQ(0, std::memcmp(out.data(), data.data() + 3, 42 * 8));
}

// get_blosc2_slice returns a distinct code for each reason the direct path is refused: -3, -12,
// -14, -15 and -16 here, and 0 when it reads. The file name, even of a file that does not exist,
// or null, does not affect the outcome.
TEST_F(DirectPath, DirectReaderTellsWhyItCannotRun) {
    const std::vector<hsize_t> dims{20, 20}, chunk{10, 10}, dims1{50}, chunk1{8};
    const auto data = arrtest::ramp(product(dims));
    vx::Hid file = arrtest::create_file(path_);
    auto make = [&](const char* name, int rank, const hsize_t* d, const hsize_t* c, hid_t type,
                    const char* lib, int f32) {
        return vx::Hid(H5ARRAYOmake(file, name, kVersion, rank, d, -1, type, c, 0, nullptr, 5, lib,
                                    1, f32, 1, nullptr));
    };
    vx::Hid ok = make("ok", 2, dims.data(), chunk.data(), H5T_NATIVE_DOUBLE, "blosc2", 0);
    vx::Hid zl = make("zl", 2, dims.data(), chunk.data(), H5T_NATIVE_DOUBLE, "zlib", 0);
    vx::Hid f32 = make("f32", 2, dims.data(), chunk.data(), H5T_NATIVE_DOUBLE, "blosc2", 1);
    vx::Hid be = make("be", 2, dims.data(), chunk.data(), H5T_IEEE_F64BE, "blosc2", 0);
    vx::Hid one = make("one", 1, dims1.data(), chunk1.data(), H5T_NATIVE_DOUBLE, "blosc2", 0);
    ASSERT_TRUE(ok && zl && f32 && be && one);
    for (hid_t d : {ok.get(), zl.get(), f32.get(), be.get()})
        ASSERT_GE(H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()), 0);
    ASSERT_GE(H5Fflush(file, H5F_SCOPE_GLOBAL), 0);
    std::vector<double> out(400);
    const hsize_t start[2] = {0, 0}, stop[2] = {20, 20}, over[2] = {20, 21};
    const std::string other = path_ + ".missing";
    struct Case {
        const char* what;
        hid_t dset;
        const char* file;
        const hsize_t* stop;
        int rank;
        int code;
    } cases[] = {
        {"readable", ok, path_.c_str(), stop, 2, 0},
        {"no Blosc2 filter", zl, path_.c_str(), stop, 2, -3},
        {"Fletcher-32 after Blosc2", f32, path_.c_str(), stop, 2, -12},
        {"any file name", ok, other.c_str(), stop, 2, 0},
        {"no file name", ok, nullptr, stop, 2, 0},
        {"big-endian elements into native ones", be, path_.c_str(), stop, 2, -14},
        {"one dimension: plain frames", one, path_.c_str(), stop, 1, -15},
        {"stop beyond the extent", ok, path_.c_str(), over, 2, -16},
    };
    vx::ErrorPrintingSuspended quiet;
    for (const Case& c : cases) {
        EXPECT_EQ(
            get_blosc2_slice(c.file, c.dset, H5T_NATIVE_DOUBLE, c.rank, start, c.stop, out.data()),
            c.code)
            << c.what;
    }
    // Checked against zero, not a baseline, so no dataspace may stay open after any of the cases,
    // successful or failing.
    EXPECT_EQ(open_dataspaces(), 0u) << "every failure closes what it opened";
}

TEST_F(DirectPath, StopsBeyondTheExtentAndScalars) {
    const std::vector<hsize_t> dims{10, 10}, chunk{5, 5};
    const auto data = arrtest::ramp(product(dims));
    vx::Hid file = arrtest::create_file(path_);
    vx::Hid dset(H5ARRAYOmake(file, "a", kVersion, 2, dims.data(), -1, H5T_NATIVE_DOUBLE,
                              chunk.data(), 0, nullptr, 5, "blosc2", 1, 0, 1, data.data()));
    ASSERT_TRUE(dset);
    std::vector<double> out;
    // A 10x10 extent over 5x5 chunks is a 2x2 grid, so the full read decodes 4 chunks directly.
    EXPECT_EQ(read(dset, {0, 0}, {10, 10}, out), 4u);
    int rc = 0;
    testing::internal::CaptureStdout();
    // Column stop 11 exceeds the extent of 10. The reader returns -4 and prints its message to
    // stdout, not stderr.
    read(dset, {0, 0}, {10, 11}, out, 1, {}, nullptr, &rc);
    EXPECT_EQ(rc, -4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Asking for a range of rows exceeding the available ones!.\n");

    const double v = 2.5;
    // A rank-0 dataset with no chunk and level 0. The slice reader takes null start, stop and step
    // for it and reads the single value.
    vx::Hid scalar(H5ARRAYOmake(file, "s", kVersion, 0, nullptr, -1, H5T_NATIVE_DOUBLE, nullptr, 0,
                                nullptr, 0, "", 0, 0, 1, &v));
    ASSERT_TRUE(scalar);
    double back = 0;
    EXPECT_EQ(H5ARRAYOreadSlice(path_.c_str(), 1, scalar, H5T_NATIVE_DOUBLE, nullptr, nullptr,
                                nullptr, &back),
              0);
    EXPECT_EQ(back, v);
    vx::ErrorPrintingSuspended quiet;
    const hsize_t s[1] = {0}, e[1] = {1}, st[1] = {1};
    EXPECT_EQ(
        H5ARRAYOreadSlice(path_.c_str(), 1, H5I_INVALID_HID, H5T_NATIVE_DOUBLE, s, e, st, &back),
        -1);
    vx::Hid text(H5Tcopy(H5T_C_S1));
    H5Tset_size(text, 8);
    char chars[8];
    // An 8-byte string type cannot take the double scalar, so the scalar read fails with -11.
    EXPECT_EQ(H5ARRAYOreadSlice(path_.c_str(), 1, scalar, text, nullptr, nullptr, nullptr, chars),
              -11)
        << "a scalar that cannot be read";
    // A zero step in the first dimension is a hyperslab HDF5 refuses, reported as -6.
    const hsize_t s2[2] = {0, 0}, e2[2] = {4, 4}, zero_step[2] = {0, 1};
    EXPECT_EQ(
        H5ARRAYOreadSlice(path_.c_str(), 1, dset, H5T_NATIVE_DOUBLE, s2, e2, zero_step, out.data()),
        -6)
        << "a selection HDF5 refuses";
    EXPECT_EQ(open_dataspaces(), 0u);
}

TEST_F(DirectPath, TraceExplainsAFallback) {
    const std::vector<hsize_t> dims{50}, chunk{8};
    const auto data = arrtest::ramp(50);
    vx::Hid file = arrtest::create_file(path_);
    vx::Hid zl(H5ARRAYOmake(file, "zl", kVersion, 1, dims.data(), 0, H5T_NATIVE_DOUBLE,
                            chunk.data(), 0, nullptr, 5, "zlib", 1, 0, 1, data.data()));
    ASSERT_TRUE(zl);
    std::vector<double> out;
    {
        // BLOSC_TRACE is set to an empty string. Being set is enough for the fallback of this zlib
        // dataset to be explained on stderr, with the source file and line.
        ScopedEnv trace("BLOSC_TRACE", "");
        testing::internal::CaptureStderr();
        read(zl, {0}, {50}, out);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[info] - "), std::string::npos) << err;
        EXPECT_NE(err.find("(array_opt.cpp:"), std::string::npos) << err;
    }
    ScopedEnv untrace("BLOSC_TRACE", std::nullopt);
    testing::internal::CaptureStderr();
    // With BLOSC_TRACE unset, the same fallback writes nothing to stderr.
    read(zl, {0}, {50}, out);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---------------------------------------------------------------- index readers

class IndexReaders : public ::testing::Test {
protected:
    // two holds row*10+col for a 4x10 extent, chunked 1x5, with zlib at level 1 and no shuffle.
    // one holds 100 to 111 with no chunk shape and level 0.
    void SetUp() override {
        path_ = scratch_file("index_readers");
        file_ = arrtest::create_file(path_);
        const hsize_t dims[2] = {4, 10}, chunk[2] = {1, 5}, dims1[1] = {12};
        std::vector<int> v(40), w(12);
        for (int k = 0; k < 40; ++k) v[k] = k;
        for (int k = 0; k < 12; ++k) w[k] = 100 + k;
        two_.reset(H5ARRAYOmake(file_, "two", kVersion, 2, dims, 0, H5T_STD_I32LE, chunk, 0,
                                nullptr, 1, "zlib", 0, 0, 1, v.data()));
        one_.reset(H5ARRAYOmake(file_, "one", kVersion, 1, dims1, 0, H5T_STD_I32LE, nullptr, 0,
                                nullptr, 0, "", 0, 0, 1, w.data()));
        ASSERT_TRUE(two_ && one_);
    }
    std::string path_;
    vx::Hid file_, two_, one_;
};

TEST_F(IndexReaders, RowPartsAndLastRow) {
    int out[10] = {};
    // Row 2, columns 3 to 7 of two give 23 to 27. Only the first 5 of the 10 output slots are
    // checked.
    ASSERT_EQ(H5ARRAYOread_readSlice(two_, H5T_NATIVE_INT, 2, 3, 8, out), 0);
    EXPECT_EQ(std::vector<int>(out, out + 5), (std::vector<int>{23, 24, 25, 26, 27}));

    hid_t mem = H5I_INVALID_HID;
    // Makes a 1x4 memory dataspace for slices of 4 elements, which the sorted and bounds readers
    // then reuse for rows 3 and 0.
    ASSERT_EQ(H5ARRAYOinit_readSlice(two_, &mem, 4), 0);
    // mem_owner holds the dataspace created by H5ARRAYOinit_readSlice for the rest of the test.
    vx::Hid mem_owner(mem);
    hsize_t shape[2] = {};
    ASSERT_EQ(H5Sget_simple_extent_ndims(mem), 2);
    H5Sget_simple_extent_dims(mem, shape, nullptr);
    EXPECT_EQ(shape[0], 1u);
    EXPECT_EQ(shape[1], 4u);
    ASSERT_EQ(H5ARRAYOread_readSortedSlice(two_, mem, H5T_NATIVE_INT, 3, 6, 10, out), 0);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{36, 37, 38, 39}));
    ASSERT_EQ(H5ARRAYOread_readBoundsSlice(two_, mem, H5T_NATIVE_INT, 0, 0, 4, out), 0);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_GT(H5Iis_valid(mem), 0) << "the caller's memory dataspace stays open";

    // Elements 9 to 11 of one, the last three of the 12.
    ASSERT_EQ(H5ARRAYOreadSliceLR(one_, H5T_NATIVE_INT, 9, 12, out), 0);
    EXPECT_EQ(std::vector<int>(out, out + 3), (std::vector<int>{109, 110, 111}));

    vx::ErrorPrintingSuspended quiet;
    // Wrong sizes and ranges fail cleanly, leaving nothing open.
    const hsize_t before = open_dataspaces();
    // A 5-element range does not fit the 4-element memory dataspace, so the call returns -1.
    EXPECT_EQ(H5ARRAYOread_readSortedSlice(two_, mem, H5T_NATIVE_INT, 0, 0, 5, out), -1);
    // H5S_ALL as the memory dataspace would read the whole dataset into `out`.
    EXPECT_EQ(H5ARRAYOread_readSortedSlice(two_, H5S_ALL, H5T_NATIVE_INT, 0, 0, 4, out), -1);
    EXPECT_EQ(H5ARRAYOread_readBoundsSlice(two_, H5S_ALL, H5T_NATIVE_INT, 0, 0, 4, out), -1);
    // Row 4 is past the last row, 3, and column stop 11 is past the width of 10, so both calls
    // fail.
    EXPECT_EQ(H5ARRAYOread_readSlice(two_, H5T_NATIVE_INT, 4, 0, 5, out), -1);
    EXPECT_EQ(H5ARRAYOread_readSlice(two_, H5T_NATIVE_INT, 0, 5, 11, out), -1);
    // Stop 13 exceeds one's 12 elements. An invalid dataset identifier fails too, and
    // H5ARRAYOinit_readSlice leaves its output identifier unchanged on failure.
    EXPECT_EQ(H5ARRAYOreadSliceLR(one_, H5T_NATIVE_INT, 10, 13, out), -1);
    EXPECT_EQ(H5ARRAYOreadSliceLR(H5I_INVALID_HID, H5T_NATIVE_INT, 0, 1, out), -1);
    hid_t none = H5I_INVALID_HID;
    EXPECT_EQ(H5ARRAYOinit_readSlice(H5I_INVALID_HID, &none, 4), -1);
    EXPECT_EQ(none, H5I_INVALID_HID);
    // Compared with the count taken just before the failing calls, because mem is still open.
    EXPECT_EQ(open_dataspaces(), before);
}

// A call that took the dataset's identifier before another thread closed the node runs on
// after the file closed and another file took its descriptor's number: it fails, or gives
// the first file's elements, never returns the other file's bytes as elements.
class ReaderAfterClose : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(ReaderAfterClose, NeverReadsTheFileThatTookTheDescriptor) {
    // chunked chooses between a chunked and a contiguous layout. points chooses between
    // read_points and read_slice, which gives four combinations.
    const auto [chunked, points] = GetParam();
    const hsize_t n = 64, chunk = 16;
    const std::string name = std::string("reader_after_close_") + (chunked ? "c" : "k");
    const std::string paths[2] = {scratch_file(name + "_one"), scratch_file(name + "_other")};
    for (int k = 0; k < 2; ++k) {
        vx::Hid file = arrtest::create_file(paths[k]);
        vx::Hid dcpl(H5Pcreate(H5P_DATASET_CREATE));
        if (chunked) H5Pset_chunk(dcpl, 1, &chunk);
        vx::Hid space(H5Screate_simple(1, &n, nullptr));
        vx::Hid dset(
            H5Dcreate2(file, "a", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
        // Every element of the first file is 1.0 and every element of the second is -1.0, so the
        // value alone shows which file a read came from.
        const std::vector<double> v(n, k == 0 ? 1.0 : -1.0);
        ASSERT_GE(H5Dwrite(dset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), 0);
    }
    // H5Fget_vfd_handle with the default file driver yields a pointer to the POSIX descriptor. The
    // lambda returns -1 when the handle cannot be obtained.
    auto fd_of = [](hid_t file) {
        void* handle = nullptr;
        return H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) < 0 ? -1 : *static_cast<int*>(handle);
    };
    vx::ArrayReader reader;
    std::vector<double> out(n);
    std::vector<hsize_t> coords(n);
    // The points are given in reverse order. Since all values are equal, the checks do not depend
    // on the order.
    for (hsize_t k = 0; k < n; ++k) coords[k] = n - 1 - k;
    const hsize_t start = 0, stop = n, step = 1;
    auto read = [&](hid_t dset) {
        std::fill(out.begin(), out.end(), 0.0);
        return points ? reader.read_points(dset, H5T_NATIVE_DOUBLE, n, coords.data(), out.data())
                      : reader.read_slice(dset, H5T_NATIVE_DOUBLE, false, &start, &stop, &step,
                                          out.data());
    };
    vx::Hid one = arrtest::open_file(paths[0]);
    vx::Hid dset(H5Dopen2(one, "a", H5P_DEFAULT));
    const int fd = fd_of(one);
    const auto before = vx::array_read_counters();
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(read(dset), 0);
        EXPECT_EQ(out, std::vector<double>(n, 1.0));
    }
    const auto after = vx::array_read_counters();
    // The file-read counters must grow across the two reads, which shows the reader took the
    // file's bytes itself.
    ASSERT_GT(after.file_parts + after.file_chunks + after.file_points,
              before.file_parts + before.file_chunks + before.file_points)
        << "read from the file's bytes";
    const hid_t stale = dset.get();
    reader.retire();  // as the node's closing does before it closes the dataset
    dset.close();
    one.close();
    vx::Hid other = arrtest::open_file(paths[1]);
    // POSIX open returns the lowest free descriptor, so the second file gets the number the first
    // one released. The assertion makes sure the test really covers that reuse.
    ASSERT_EQ(fd_of(other), fd) << "the other file has the descriptor's number";
    vx::ErrorPrintingSuspended quiet;
    const herr_t rc = read(stale);
    // Clears the error stack left by a failed stale read, so it does not leak into later tests.
    H5Eclear2(H5E_DEFAULT);
    // A failed read leaves the output undefined; one that succeeds gives the first file's.
    if (rc == 0) {
        EXPECT_EQ(std::count(out.begin(), out.end(), -1.0), 0) << "the other file's elements";
        EXPECT_EQ(out, std::vector<double>(n, 1.0));
    }
}

// Runs all four combinations of layout and read kind.
INSTANTIATE_TEST_SUITE_P(Layouts, ReaderAfterClose,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

}  // namespace
