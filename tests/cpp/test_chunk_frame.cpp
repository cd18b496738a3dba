// Stored chunks read and written through HDF5 (stored_chunks.h), under every file driver, with
// and without a user block, and the checks on the Blosc2 frames found in them.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstring>
#include <string>
#include <vector>

#include "array_opt.h"
#include "chunk/stored_chunks.h"
#include "chunk/writer.h"
#include "chunk/probe_files.h"
#include "chunk/frame_lengths.h"
#include "chunk/write_epochs.h"
#include "chunk/read_check.h"
#include "chunk/locations.h"
#include "test_array_common.h"
#include "vellix/h5handle.h"

using arrtest::scratch_file;

namespace {

// Its SetUp calls arrtest::register_all_filters before any test runs, so datasets made with
// FILTER_BLOSC2 and the Blosc2 slice reader find the filter registered.
class FrameEnv : public ::testing::Environment {
public:
    void SetUp() override { arrtest::register_all_filters(); }
};
// The pointer is kept only so that AddGlobalTestEnvironment runs during static initialisation;
// gtest owns the environment from then on.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new FrameEnv);

// A 40x30 dataset in 10x10 chunks is a grid of 4 chunk rows by 3 chunk columns, 12 chunks in all.
// Each chunk holds 100 doubles, 800 bytes, the size most reads below accept as their bound.
constexpr hsize_t kDims[2] = {40, 30}, kChunk[2] = {10, 10};

// A 2-D float64 dataset, chunked 10x10, without filters (`filtered`: with the Blosc2
// filter, as the array creator makes it).
vx::Hid make_dataset(hid_t file, const char* name, bool filtered = false) {
    vx::Hid dcpl(H5Pcreate(H5P_DATASET_CREATE));
    H5Pset_chunk(dcpl, 2, kChunk);
    // Fill values are written only when one has been set, and none is set here.
    H5Pset_fill_time(dcpl, H5D_FILL_TIME_IFSET);
    if (filtered) {
        const unsigned values[7] = {0, 0, 0, 0, 5, 1, 0};
        // As an optional filter it may be skipped, and the chunk is then kept unfiltered with the
        // matching filter-mask bit set, as the masked writes below do on purpose.
        H5Pset_filter(dcpl, FILTER_BLOSC2, H5Z_FLAG_OPTIONAL, 7, values);
    }
    vx::Hid space(H5Screate_simple(2, kDims, nullptr));
    return vx::Hid(
        H5Dcreate2(file, name, H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
}

// 100 consecutive values from base, one chunk in row-major order. Base 1000 gives 1000..1099, so
// chunks made from different bases never compare equal.
std::vector<double> chunk_values(double base) {
    std::vector<double> v(100);
    for (int k = 0; k < 100; ++k) v[k] = base + k;
    return v;
}

// Writes chunk (r, c) of a dataset through HDF5's ordinary write.
void write_chunk_values(hid_t dset, hsize_t r, hsize_t c, const std::vector<double>& v) {
    vx::Hid fspace(H5Dget_space(dset));
    // Chunk (r, c) starts at element (r*10, c*10). Chunk (3, 2) starts at (30, 20), the last of
    // the 4x3 grid. A failing ASSERT here returns only from this helper, not from the calling
    // test.
    const hsize_t start[2] = {r * 10, c * 10}, count[2] = {10, 10};
    ASSERT_GE(H5Sselect_hyperslab(fspace, H5S_SELECT_SET, start, nullptr, count, nullptr), 0);
    vx::Hid mspace(H5Screate_simple(2, count, nullptr));
    ASSERT_GE(H5Dwrite(dset, H5T_NATIVE_DOUBLE, mspace, fspace, H5P_DEFAULT, v.data()), 0);
}

// Driver name, as fapl() reads it, and the user-block size in bytes passed to
// arrtest::create_file.
struct DriverCase {
    const char* name;
    hsize_t userblock;
};

class StoredChunks : public ::testing::TestWithParam<DriverCase> {
protected:
    // "core" keeps the file in memory in 64 KiB steps and writes it out at close. "core_no_file"
    // never writes it. "split" keeps metadata and raw data in files with the -m.h5 and -r.h5
    // suffixes. "family" uses 64 KiB member files. Any other name, "sec2" among them, gets the
    // sec2 driver.
    vx::Hid fapl() const {
        vx::Hid p(H5Pcreate(H5P_FILE_ACCESS));
        const std::string d = GetParam().name;
        if (d == "core")
            H5Pset_fapl_core(p, 1 << 16, 1);
        else if (d == "core_no_file")
            H5Pset_fapl_core(p, 1 << 16, 0);
        else if (d == "stdio")
            H5Pset_fapl_stdio(p);
        else if (d == "split")
            H5Pset_fapl_split(p, "-m.h5", H5P_DEFAULT, "-r.h5", H5P_DEFAULT);
        else if (d == "family")
            H5Pset_fapl_family(p, 1 << 16, H5P_DEFAULT);
        else
            H5Pset_fapl_sec2(p);
        return p;
    }
    // Driver and user-block size go into the name so every case has its own file. The family
    // driver needs a %d in the name for its member numbers.
    std::string path() const {
        return scratch_file(std::string("frames_") + GetParam().name + "_" +
                            std::to_string(GetParam().userblock) +
                            (std::string(GetParam().name) == "family" ? "_%d" : ""));
    }
};

TEST_P(StoredChunks, ReadsWhatWasWrittenUnflushedAndAfterReopening) {
    const std::string p = path();
    vx::Hid f = fapl();
    // With the in-memory driver and no backing store nothing reaches disk, so the reopening half
    // below is skipped.
    const bool persists = std::string(GetParam().name) != "core_no_file";
    const auto a = chunk_values(1000), b = chunk_values(-500), c = chunk_values(7);
    {
        vx::Hid file = arrtest::create_file(p, GetParam().userblock, f);
        ASSERT_TRUE(file);
        vx::Hid dset = make_dataset(file, "d");
        ASSERT_TRUE(dset);
        write_chunk_values(dset, 3, 2, a);  // the last chunk, through the chunk cache
        const hsize_t first[2] = {0, 0};
        // Chunk (0, 0) is stored directly as its 800 raw bytes with filter mask 0, bypassing the
        // chunk cache that still holds the dirty last chunk.
        ASSERT_EQ(vx::write_stored_chunk(dset, first, b.data(), 800, 0), 0);
        // Unflushed: what HDF5 holds in its cache and driver is what is read.
        vx::ChunkBuffer buf;
        vx::StoredChunk got;
        const hsize_t last[2] = {30, 20}, middle[2] = {10, 10};
        // The last argument is the largest stored size accepted. 800 is exactly one unfiltered
        // chunk.
        ASSERT_EQ(vx::read_stored_chunk(dset, last, buf, got, 800), vx::ChunkStatus::ok);
        EXPECT_EQ(got.size, 800u);
        EXPECT_EQ(got.filter_mask, 0u);
        EXPECT_EQ(0, std::memcmp(buf.data(), a.data(), 800));
        ASSERT_EQ(vx::read_stored_chunk(dset, first, buf, got, 800), vx::ChunkStatus::ok);
        EXPECT_EQ(0, std::memcmp(buf.data(), b.data(), 800));
        // Chunk (1, 1) was never written, so it is reported as unstored rather than as an error.
        EXPECT_EQ(vx::read_stored_chunk(dset, middle, buf, got, 800), vx::ChunkStatus::unstored);
        // Rewritten in place: the new bytes, not the cached old ones.
        write_chunk_values(dset, 3, 2, c);
        ASSERT_EQ(vx::read_stored_chunk(dset, last, buf, got, 800), vx::ChunkStatus::ok);
        EXPECT_EQ(0, std::memcmp(buf.data(), c.data(), 800));
    }
    if (!persists) return;
    // The same access list is used, because split and family files can only be opened again with
    // their own driver.
    vx::Hid file(H5Fopen(p.c_str(), H5F_ACC_RDONLY, f));
    ASSERT_TRUE(file);
    vx::Hid dset(H5Dopen2(file, "d", H5P_DEFAULT));
    vx::ChunkBuffer buf;
    vx::StoredChunk got;
    const hsize_t last[2] = {30, 20};
    ASSERT_EQ(vx::read_stored_chunk(dset, last, buf, got, 800), vx::ChunkStatus::ok);
    EXPECT_EQ(0, std::memcmp(buf.data(), c.data(), 800)) << "user block counted once";
}

TEST_P(StoredChunks, DirectBlosc2SlicesReadUnderTheDriver) {
    const std::string p = path();
    vx::Hid f = fapl();
    vx::Hid file = arrtest::create_file(p, GetParam().userblock, f);
    ASSERT_TRUE(file);
    const hsize_t dims[2] = {40, 30}, chunk[2] = {10, 10};
    std::vector<double> data(1200);
    for (int k = 0; k < 1200; ++k) data[k] = k * 0.5;
    vx::Hid dset(H5ARRAYOmake(file, "b", "2.4", 2, dims, -1, H5T_NATIVE_DOUBLE, chunk, 0, nullptr,
                              5, "blosc2", 1, 0, 1, data.data()));
    ASSERT_TRUE(dset);
    // Rows 5..36 and columns 5..28, with stop exclusive, give 32x24 elements. They touch all four
    // chunk rows (0-9 through 30-39) and all three chunk columns, so 12 chunks are read directly,
    // one each.
    const hsize_t start[2] = {5, 5}, stop[2] = {37, 29}, step[2] = {1, 1};
    // Prefilled with -1, so any element the slice fails to write shows up in the comparison.
    std::vector<double> out(32 * 24, -1.0);
    const auto before = vx::b2nd_direct_chunk_reads();
    ASSERT_EQ(H5ARRAYOreadSlice(nullptr, 1, dset, H5T_NATIVE_DOUBLE, start, stop, step, out.data()),
              0);
    EXPECT_EQ(vx::b2nd_direct_chunk_reads() - before, 12u);
    for (int r = 0; r < 32; ++r)
        for (int c = 0; c < 24; ++c)
            ASSERT_EQ(out[r * 24 + c], data[(r + 5) * 30 + c + 5]) << r << "," << c;
}

INSTANTIATE_TEST_SUITE_P(Drivers, StoredChunks,
                         ::testing::Values(DriverCase{"sec2", 0}, DriverCase{"sec2", 512},
                                           DriverCase{"core", 0}, DriverCase{"core", 4096},
                                           DriverCase{"core_no_file", 0}, DriverCase{"stdio", 0},
                                           DriverCase{"stdio", 1024}, DriverCase{"split", 0},
                                           DriverCase{"family", 0}),
                         [](const auto& info) {
                             // Case names such as sec2_ub512 tell the nine cases apart in test
                             // output.
                             return std::string(info.param.name) + "_ub" +
                                    std::to_string(info.param.userblock);
                         });

// Every test gets its own file, named after the test, made in SetUp. A failed ASSERT there stops
// the test before its body runs.
class ChunkFrame : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        file_ = arrtest::create_file(scratch_file(std::string("frame_") + info->name()));
        ASSERT_TRUE(file_);
    }
    vx::Hid file_;
};

TEST_F(ChunkFrame, FilterMaskTellsWhichFiltersWereSkipped) {
    vx::Hid dset = make_dataset(file_, "f", true);
    ASSERT_TRUE(dset);
    const auto raw = chunk_values(3);
    const hsize_t skipped[2] = {10, 0}, filtered[2] = {0, 0};
    // Chunk (1, 0) is stored raw with mask 0x1, its only filter skipped. Chunk (0, 0) is written
    // the ordinary way below, so the Blosc2 filter runs on it.
    ASSERT_EQ(vx::write_stored_chunk(dset, skipped, raw.data(), 800, 0x1), 0);
    write_chunk_values(dset, 0, 0, chunk_values(9));
    vx::ChunkBuffer buf;
    vx::StoredChunk got;
    // The frame bound of an 800-byte chunk is large enough for either the raw chunk or the Blosc2
    // frame.
    const size_t bound = vx::blosc2_frame_bound(800);
    ASSERT_EQ(vx::read_stored_chunk(dset, skipped, buf, got, bound), vx::ChunkStatus::ok);
    EXPECT_EQ(got.filter_mask, 0x1u);
    EXPECT_EQ(0, std::memcmp(buf.data(), raw.data(), 800));
    ASSERT_EQ(vx::read_stored_chunk(dset, filtered, buf, got, bound), vx::ChunkStatus::ok);
    EXPECT_EQ(got.filter_mask, 0u);
    vx::FrameLengths len;
    ASSERT_TRUE(vx::blosc2_frame_lengths(buf.data(), got.size, len));
    EXPECT_EQ(len.frame, got.size) << "the filter stores exactly one frame";
    EXPECT_LT(len.header, len.frame);
}

// A chunk stored with its filter skipped in fewer bytes than its elements (H5Dwrite_chunk
// itself checks nothing): refused before HDF5 reads any selection touching it, exactly those.
TEST_F(ChunkFrame, ShortChunkWithFiltersSkippedIsRefusedForSelectionsTouchingIt) {
    vx::Hid dset = make_dataset(file_, "s", true);
    ASSERT_TRUE(dset);
    // All 12 chunks are written normally first, so every selection is over stored chunks and only
    // the damaged one differs.
    for (hsize_t r = 0; r < 4; ++r)
        for (hsize_t c = 0; c < 3; ++c) write_chunk_values(dset, r, c, chunk_values(r * 3 + c));
    const std::vector<unsigned char> shortbytes(100, 1);
    // Filter mask 1 with 100 bytes: the chunk claims to be unfiltered but holds fewer than its 800
    // bytes. Chunk (1, 2) covers rows 10-19 and columns 20-29.
    const hsize_t damaged[2] = {10, 20};  // chunk (1, 2)
    ASSERT_GE(H5Dwrite_chunk(dset, H5P_DEFAULT, 1, damaged, shortbytes.size(), shortbytes.data()),
              0);
    vx::Hid space(H5Dget_space(dset));
    struct Box {
        hsize_t start[2], stride[2], count[2], block[2];
        int want;
    };
    // want is 1 only when the selection reaches rows 10-19 and columns 20-29 at once. Example:
    // start (1, 0), stride (10, 7), count (4, 5), block (1, 2) picks rows 1, 11, 21, 31 and
    // columns 0-1, 7-8, 14-15, 21-22, 28-29, and row 11 with columns 21-22 lies in the chunk.
    // Start (5, 0), stride (20, 19), block 3 reaches columns 19-21 but only rows 5-7 and 25-27, so
    // 0.
    const Box boxes[] = {
        {{0, 0}, {1, 1}, {40, 30}, {1, 1}, 1},    // everything
        {{12, 25}, {1, 1}, {1, 1}, {1, 1}, 1},    // one element of it
        {{0, 0}, {1, 1}, {10, 30}, {1, 1}, 0},    // the chunk row above
        {{0, 0}, {10, 1}, {4, 30}, {1, 1}, 1},    // rows 0, 10, 20, 30: row 10 touches it
        {{1, 0}, {10, 1}, {4, 20}, {1, 1}, 0},    // ... but only its first 20 columns
        {{1, 0}, {10, 7}, {4, 5}, {1, 2}, 1},     // columns 0,1, 7,8, ..., 28,29
        {{5, 0}, {20, 19}, {2, 2}, {3, 3}, 0},    // rows 5-7, 25-27: chunk rows 0 and 2
        {{9, 29}, {1, 1}, {2, 1}, {1, 1}, 1},     // rows 9-10 of the last column
    };
    for (const Box& b : boxes) {
        SCOPED_TRACE(testing::Message() << "start " << b.start[0] << "," << b.start[1]
                                        << " stride " << b.stride[0] << "," << b.stride[1]);
        ASSERT_GE(H5Sselect_hyperslab(space, H5S_SELECT_SET, b.start, b.stride, b.count,
                                      b.block),
                  0);
        // A fresh check for each box. The second call on the same check must give the same answer,
        // so nothing it remembers may turn a refusal into a pass.
        vx::SkippedFilterCheck check;
        EXPECT_EQ(check.selection(dset, space), b.want);
        if (b.want == 1) {
            EXPECT_GT(H5Eget_num(H5E_DEFAULT), 0) << "the refusal names the chunk";
            // The refusal leaves an error on HDF5's default stack. It is cleared so the next box
            // starts with an empty stack.
            H5Eclear2(H5E_DEFAULT);
        }
        EXPECT_EQ(check.selection(dset, space), b.want) << "asked again";
        H5Eclear2(H5E_DEFAULT);
    }
    // Points, and an irregular union of boxes.
    const hsize_t far[2][2] = {{0, 0}, {39, 29}}, near[1][2] = {{19, 20}};
    vx::SkippedFilterCheck check;
    ASSERT_GE(H5Sselect_elements(space, H5S_SELECT_SET, 2, &far[0][0]), 0);
    EXPECT_EQ(check.selection(dset, space), 0);
    ASSERT_GE(H5Sselect_elements(space, H5S_SELECT_APPEND, 1, &near[0][0]), 0);
    EXPECT_EQ(check.selection(dset, space), 1);
    H5Eclear2(H5E_DEFAULT);
    // Boxes 0-4 x 0-4 and 30-32 x 25-27 miss the damaged chunk. The box 18-20 x 18-20 OR-ed in
    // later reaches rows 18-19 at column 20, inside it.
    const hsize_t a0[2] = {0, 0}, a1[2] = {5, 5}, b0[2] = {30, 25}, b1[2] = {3, 3};
    ASSERT_GE(H5Sselect_hyperslab(space, H5S_SELECT_SET, a0, nullptr, a1, nullptr), 0);
    ASSERT_GE(H5Sselect_hyperslab(space, H5S_SELECT_OR, b0, nullptr, b1, nullptr), 0);
    EXPECT_EQ(check.selection(dset, space), 0);
    const hsize_t c0[2] = {18, 18};
    ASSERT_GE(H5Sselect_hyperslab(space, H5S_SELECT_OR, c0, nullptr, b1, nullptr), 0);
    EXPECT_EQ(check.selection(dset, space), 1);
    H5Eclear2(H5E_DEFAULT);
    // What the reader would have read itself.
    vx::ChunkBuffer buf;
    vx::StoredChunk got;
    // The bound of a full frame is large enough for the 100 bytes stored.
    ASSERT_EQ(vx::read_stored_chunk(dset, damaged, buf, got, vx::blosc2_frame_bound(800)),
              vx::ChunkStatus::ok);
    // Given what read_stored_chunk returned, the same chunk is reported short for an 800-byte
    // unfiltered chunk.
    EXPECT_TRUE(vx::short_unfiltered_chunk(2, damaged, 1, got, 800));
    H5Eclear2(H5E_DEFAULT);
}

// Where HDF5 lists the chunk index in one walk (1.14's H5Dchunk_iter), a check of many
// chunks walks it once and refuses from what it listed; elsewhere chunks are looked up.
// Either way a chunk masked again later (a new mask epoch) is looked at again.
TEST_F(ChunkFrame, SkippedFilterCheckWalksTheIndexOnceWhereHdf5Can) {
    vx::Hid dset = make_dataset(file_, "w", true);
    ASSERT_TRUE(dset);
    for (hsize_t r = 0; r < 4; ++r)
        for (hsize_t c = 0; c < 3; ++c) write_chunk_values(dset, r, c, chunk_values(r * 3 + c));
    const std::vector<unsigned char> shortbytes(100, 1);
    const hsize_t damaged[2] = {30, 10};  // chunk (3, 1)
    const hsize_t start[2] = {0, 0}, all[2] = {40, 30}, above[2] = {30, 30};
    vx::SkippedFilterCheck check;
    // walks() is a count shared by every check, so the test compares differences from this
    // starting value.
    const std::uint64_t walks = vx::SkippedFilterCheck::walks();
    EXPECT_EQ(check.hyperslab(dset, 2, start, nullptr, all), 0);
    // Where ChunkLocations cannot walk this dataset's index, chunks are looked up one by one and
    // no walk is counted, so want is 0.
    const std::uint64_t want = vx::ChunkLocations::walks(dset) ? 1 : 0;
    EXPECT_EQ(vx::SkippedFilterCheck::walks() - walks, want);
    EXPECT_EQ(check.hyperslab(dset, 2, start, nullptr, all), 0);
    EXPECT_EQ(vx::SkippedFilterCheck::walks() - walks, want) << "asked again: nothing walked";
    // Chunk (3, 1), rows 30-39 and columns 10-19, is made short after the first walk.
    // note_masked_chunk_written starts a new mask epoch, so what was walked before is walked
    // again.
    ASSERT_GE(H5Dwrite_chunk(dset, H5P_DEFAULT, 1, damaged, shortbytes.size(), shortbytes.data()),
              0);
    vx::note_masked_chunk_written();
    // The box covers rows 0-29 only and never reaches the damaged chunk. The full box then does.
    EXPECT_EQ(check.hyperslab(dset, 2, start, nullptr, above), 0);
    EXPECT_EQ(check.hyperslab(dset, 2, start, nullptr, all), 1);
    EXPECT_GT(H5Eget_num(H5E_DEFAULT), 0) << "the refusal names the chunk";
    H5Eclear2(H5E_DEFAULT);
    // One more walk in the new epoch serves both checks after it.
    EXPECT_EQ(vx::SkippedFilterCheck::walks() - walks, 2 * want);
    const hsize_t row[2] = {1, 20};
    // Row 30, columns 10-29, crosses chunks (3,1) and (3,2). It is refused for the first of them.
    EXPECT_EQ(check.hyperslab(dset, 2, damaged, nullptr, row), 1) << "one row of it";
    H5Eclear2(H5E_DEFAULT);
}

TEST_F(ChunkFrame, StoredSizeIsBoundedBeforeAllocating) {
    vx::Hid dset = make_dataset(file_, "d", true);
    ASSERT_TRUE(dset);
    std::vector<unsigned char> big(5000, 0x11);
    const hsize_t at[2] = {20, 10};
    // 5000 raw bytes are stored for chunk (2, 1) with the default mask.
    ASSERT_EQ(vx::write_stored_chunk(dset, at, big.data(), big.size()), 0);
    vx::ChunkBuffer buf;
    vx::StoredChunk got;
    // The stored size 5000 exceeds the bound 4999. The error comes before the buffer grows, as the
    // next line checks.
    EXPECT_EQ(vx::read_stored_chunk(dset, at, buf, got, 4999), vx::ChunkStatus::error);
    EXPECT_EQ(buf.capacity(), 0u) << "nothing allocated for a refused size";
    EXPECT_EQ(vx::read_stored_chunk(dset, at, buf, got, 5000), vx::ChunkStatus::ok);
    EXPECT_EQ(got.size, 5000u);
    EXPECT_GE(buf.capacity(), 5000u);
    // The buffer is reused for smaller chunks.
    const unsigned char* kept = buf.data();
    const auto small = chunk_values(1);
    const hsize_t other[2] = {0, 0};
    ASSERT_EQ(vx::write_stored_chunk(dset, other, small.data(), 800, 0x1), 0);
    EXPECT_EQ(vx::read_stored_chunk(dset, other, buf, got, 5000), vx::ChunkStatus::ok);
    EXPECT_EQ(buf.data(), kept);
    EXPECT_EQ(got.size, 800u);

    // A chunk's frame bound: its bytes, c-blosc2's overhead and room for the frame itself.
    EXPECT_GT(vx::blosc2_frame_bound(800), 800u + 32u);
    // A bound that would overflow 64 bits comes back as 0.
    EXPECT_EQ(vx::blosc2_frame_bound(~std::uint64_t{0}), 0u);
}

TEST_F(ChunkFrame, UnfilteredChunksMustHaveTheChunkSize) {
    vx::Hid plain = make_dataset(file_, "plain"), filtered = make_dataset(file_, "f", true);
    ASSERT_TRUE(plain && filtered);
    std::vector<unsigned char> bytes(5000, 0x22);
    const hsize_t at[2] = {0, 0};
    // Expected failures below would otherwise print HDF5's error stack.
    vx::ErrorPrintingSuspended quiet;
    // Without filters only exactly 800 bytes, the size of a chunk, are accepted. 5000 and 799 are
    // both refused.
    EXPECT_EQ(vx::write_stored_chunk(plain, at, bytes.data(), 5000), -1);
    EXPECT_EQ(vx::write_stored_chunk(plain, at, bytes.data(), 799), -1);
    EXPECT_EQ(vx::write_stored_chunk(plain, at, bytes.data(), 800), 0);
    // With mask 0x1 the only filter is skipped, so the bytes must be raw and exactly 800. Mask 0
    // accepts 5000 bytes as a filtered frame.
    EXPECT_EQ(vx::write_stored_chunk(filtered, at, bytes.data(), 5000, 0x1), -1)
        << "every filter skipped: raw bytes of the chunk's size only";
    EXPECT_EQ(vx::write_stored_chunk(filtered, at, bytes.data(), 800, 0x1), 0);
    EXPECT_EQ(vx::write_stored_chunk(filtered, at, bytes.data(), 5000, 0), 0);
    // No data and zero length is refused even on the filtered dataset.
    EXPECT_EQ(vx::write_stored_chunk(filtered, at, nullptr, 0, 0), -1);
}

// Chunks stored by one ChunkWriter read back by their masks while the file stays open, next
// to neighbours held clean in HDF5's chunk cache (which answers their lookups without making
// HDF5 forget the chunk it looked up last), on every kind of chunk index.
struct IndexCase {
    const char* name;
    bool latest;      // newest file format: fixed or extensible array index
    bool extendable;  // first dimension unlimited
    H5D_chunk_index_t index;
};

// gtest uses this to print the parameter in failure messages instead of its raw bytes.
void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

class WrittenChunks : public ::testing::TestWithParam<IndexCase> {};

// Chunk values byte-shuffled as HDF5's shuffle filter stores them.
std::vector<double> shuffled(const std::vector<double>& v) {
    std::vector<double> out(v.size());
    const auto* in = reinterpret_cast<const unsigned char*>(v.data());
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    for (size_t i = 0; i < v.size(); ++i)
        for (size_t b = 0; b < sizeof(double); ++b) o[b * v.size() + i] = in[i * sizeof(double) + b];
    return out;
}

TEST_P(WrittenChunks, ReadBackByTheirMasksBesideCachedNeighbours) {
    const IndexCase& c = GetParam();
    vx::Hid fapl(H5Pcreate(H5P_FILE_ACCESS));
    // The newest format gives a fixed array index to fixed dimensions and an extensible array to
    // an unlimited one. Otherwise a B-tree is used, as the assertion below confirms for each case.
    if (c.latest) H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
    vx::Hid file = arrtest::create_file(scratch_file(std::string("written_") + c.name), 0, fapl);
    ASSERT_TRUE(file);
    vx::Hid dcpl(H5Pcreate(H5P_DATASET_CREATE));
    H5Pset_chunk(dcpl, 2, kChunk);
    H5Pset_shuffle(dcpl);
    const hsize_t maxdims[2] = {c.extendable ? H5S_UNLIMITED : kDims[0], kDims[1]};
    vx::Hid space(H5Screate_simple(2, kDims, maxdims));
    vx::Hid dset(H5Dcreate2(file, "d", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
    ASSERT_TRUE(dset);
    H5D_chunk_index_t index;
    ASSERT_GE(H5Dget_chunk_index_type(dset, &index), 0);
    ASSERT_EQ(index, c.index);
    std::vector<double> want(kDims[0] * kDims[1]);
    // Copies a chunk's values into `want` at the chunk's place in the 40x30 array.
    auto expect = [&](hsize_t r, hsize_t col, const std::vector<double>& v) {
        for (hsize_t i = 0; i < 10; ++i)
            for (hsize_t j = 0; j < 10; ++j) want[(r * 10 + i) * kDims[1] + col * 10 + j] = v[i * 10 + j];
    };
    for (hsize_t r = 0; r < 4; ++r)
        for (hsize_t col = 0; col < 3; ++col) {
            // Chunk (0, 0) is left unwritten here. Its place in `want` stays 0 until the writer
            // stores it.
            if (r + col == 0) continue;
            write_chunk_values(dset, r, col, chunk_values(100.0 * (r * 3 + col)));
            expect(r, col, chunk_values(100.0 * (r * 3 + col)));
        }
    ASSERT_GE(H5Dflush(dset), 0);  // the neighbours stay in the chunk cache, clean
    std::vector<double> got(want.size());
    const hsize_t at[2] = {0, 0};
    // Unshuffled (mask 1), then shuffled (mask 0) and unshuffled again with the same stored
    // size, all through one writer.
    const struct {
        uint32_t mask;
        double base;
    } steps[] = {{0x1, 5000}, {0x0, 6000}, {0x1, 7000}};
    vx::ChunkWriter writer(dset);
    ASSERT_TRUE(writer.ok());
    for (const auto& step : steps) {
        const auto v = chunk_values(step.base);
        // Mask 1 skips the shuffle filter, so raw values are stored. With mask 0, HDF5 unshuffles
        // on read, so shuffled bytes must be stored.
        const auto stored = step.mask ? v : shuffled(v);
        ASSERT_EQ(writer.write(at, stored.data(), 800, step.mask), 0);
        expect(0, 0, v);
        // A full read must see the new chunk (0, 0) beside the unchanged cached neighbours.
        ASSERT_GE(H5Dread(dset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, got.data()), 0)
            << "mask " << step.mask;
        EXPECT_EQ(got, want) << "mask " << step.mask;
        // Preset to 99 so the read is seen to overwrite it.
        uint32_t mask = 99;
        std::vector<double> back(100);
        ASSERT_GE(H5Dread_chunk(dset, H5P_DEFAULT, at, &mask, back.data()), 0);
        EXPECT_EQ(mask, step.mask);
        EXPECT_EQ(back, stored);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Indexes, WrittenChunks,
    ::testing::Values(IndexCase{"btree", false, false, H5D_CHUNK_IDX_BTREE},
                      IndexCase{"btree_extendable", false, true, H5D_CHUNK_IDX_BTREE},
                      IndexCase{"fixed_array", true, false, H5D_CHUNK_IDX_FARRAY},
                      IndexCase{"extensible_array", true, true, H5D_CHUNK_IDX_EARRAY}),
    [](const ::testing::TestParamInfo<IndexCase>& info) { return std::string(info.param.name); });

TEST_F(ChunkFrame, BadIdentifiersAndOffsetsAreErrorsOrUnstored) {
    vx::Hid dset = make_dataset(file_, "d");
    vx::ChunkBuffer buf;
    vx::StoredChunk got;
    // Offset (100, 0) is past the 40 rows and is an error. Chunk (0, 0) was never written, only
    // (1, 1), so it is unstored.
    const hsize_t at[2] = {0, 0}, outside[2] = {100, 0};
    write_chunk_values(dset, 1, 1, chunk_values(0));
    vx::ErrorPrintingSuspended quiet;
    EXPECT_EQ(vx::read_stored_chunk(H5I_INVALID_HID, at, buf, got, 800), vx::ChunkStatus::error);
    EXPECT_EQ(vx::read_stored_chunk(dset, outside, buf, got, 800), vx::ChunkStatus::error);
    EXPECT_EQ(vx::read_stored_chunk(dset, at, buf, got, 800), vx::ChunkStatus::unstored);
    const auto v = chunk_values(0);
    EXPECT_EQ(vx::write_stored_chunk(H5I_INVALID_HID, at, v.data(), 800), -1);
}

TEST(FrameLengths, HeaderClaimsAreCheckedAgainstTheStoredBytes) {
    // A minimal frame start: fixarray, "b2frame\0", header length 40, frame length 100.
    std::vector<unsigned char> f(100, 0);
    const unsigned char start[24] = {0x9e, 0xa8, 'b', '2',  'f', 'r', 'a', 'm', 'e', 0, 0xd2, 0,
                                     0,    0,    40,  0xcf, 0,   0,   0,   0,   0,   0, 0,    100};
    std::memcpy(f.data(), start, sizeof start);
    vx::FrameLengths len;
    ASSERT_TRUE(vx::blosc2_frame_lengths(f.data(), f.size(), len));
    EXPECT_EQ(len.header, 40u);
    EXPECT_EQ(len.frame, 100u);
    // A buffer longer than the frame the header claims is still accepted.
    EXPECT_TRUE(vx::blosc2_frame_lengths(f.data(), 150, len)) << "trailing bytes are left alone";
    // 99 bytes is less than the frame length in the header. 23 bytes is less than the 24-byte
    // start itself.
    EXPECT_FALSE(vx::blosc2_frame_lengths(f.data(), 99, len)) << "truncated";
    EXPECT_FALSE(vx::blosc2_frame_lengths(f.data(), 23, len));
    EXPECT_FALSE(vx::blosc2_frame_lengths(nullptr, 100, len));
    struct Damage {
        size_t at;
        unsigned char value;
    } damages[] = {{0, 0x80}, {3, 'x'}, {10, 0xd3}, {15, 0xce}, {14, 101}, {14, 10}, {16, 1}};
    for (const Damage& d : damages) {
        // Each damage is applied to a fresh copy, so every refused frame differs from the valid
        // one in a single byte.
        auto g = f;
        g[d.at] = d.value;
        EXPECT_FALSE(vx::blosc2_frame_lengths(g.data(), g.size(), len)) << "byte " << d.at;
    }
}

}  // namespace

// Two probes of one purpose open at once (two threads, or two copies of the helpers) each
// make their own in-memory file: a name already open could not be made again.
TEST(ProbeFiles, NamesAreUniqueWhileOpen) {
    // Two names for the same purpose differ, and each still contains the purpose.
    const vx::InMemoryFileName a("probe"), b("probe");
    EXPECT_NE(std::string(a.text), std::string(b.text));
    EXPECT_NE(std::string(a.text).find("probe"), std::string::npos);
    // Both probe datasets are made while the first is still open.
    vx::Hid first(vx::make_probe_dataset("probe"));
    vx::Hid second(vx::make_probe_dataset("probe"));
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
}
