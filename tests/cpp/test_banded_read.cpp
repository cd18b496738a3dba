// Bands of whole chunks (banded_read.h): every element of a selection in exactly one band,
// no band touching more chunks than asked, and no chunk touched by two bands (read twice).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <new>
#include <set>
#include <vector>

#include "banded_read.h"

namespace {

// While set, operator new refuses blocks of a MiB and more: the room read_selection_in_bands
// takes for a big point selection (HDF5 allocates with malloc and is not refused).
bool refuse_big_blocks = false;

}  // namespace

// Not inlined: the compiler would pair the malloc it sees with the deletes below.
__attribute__((noinline)) void* operator new(std::size_t n) {
    if (refuse_big_blocks && n >= (std::size_t{1} << 20)) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (refuse_big_blocks && n >= (std::size_t{1} << 20)) return nullptr;
    return std::malloc(n ? n : 1);
}
// Their pair (AddressSanitizer pairs each block with how it was freed).
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct Case {
    int rank;
    hsize_t start[3], step[3], count[3], chunk[3];
    std::uint64_t band_chunks;
    bool banded;
};

// The chunk coordinates (linearised per dimension) of index k of dimension d.
hsize_t chunk_of(const Case& c, int d, hsize_t k) {
    return (c.start[d] + k * c.step[d]) / c.chunk[d];
}

}  // namespace

TEST(BandedRead, BandsCoverTheSelectionOnceInWholeChunks) {
    const Case cases[] = {
        {2, {0, 0}, {1, 1}, {2048, 2048}, {4, 4}, 256, true},    // a whole read
        {2, {1, 2}, {3, 3}, {40, 30}, {16, 16}, 4, true},        // steps inside a chunk
        {2, {5, 0}, {20, 1}, {7, 33}, {16, 16}, 2, true},        // steps past a chunk
        {1, {3, 0}, {1, 1}, {1000, 1}, {64, 1}, 4, true},        // table rows
        {3, {0, 1, 2}, {1, 2, 5}, {9, 20, 7}, {2, 3, 4}, 5, true},
        {3, {0, 0, 0}, {1, 1, 1}, {4, 4, 400}, {4, 4, 1}, 64, true},  // split in the last
        {2, {0, 0}, {1, 1}, {16, 16}, {4, 4}, 16, false},        // one band holds it
        {2, {0, 0}, {1, 1}, {0, 16}, {4, 4}, 1, false},          // empty
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rank " << c.rank << " count " << c.count[0] << ","
                                        << c.count[1] << " band " << c.band_chunks);
        vx::Bands bands;
        ASSERT_EQ(bands.plan(c.rank, c.start, c.step, c.count, c.chunk, c.band_chunks), c.banded);
        if (!c.banded) continue;
        std::uint64_t total = 1;
        for (int d = 0; d < c.rank; ++d) total *= c.count[d];
        std::vector<int> seen(total, 0);
        std::map<std::vector<hsize_t>, int> owner;  // chunk -> band
        hsize_t first[3], n[3];
        int band = 0;
        while (bands.next(first, n)) {
            std::set<std::vector<hsize_t>> chunks;
            hsize_t at[3] = {};
            for (;;) {
                std::uint64_t lin = 0;
                std::vector<hsize_t> ch;
                for (int d = 0; d < c.rank; ++d) {
                    const hsize_t k = first[d] + at[d];
                    ASSERT_LT(k, c.count[d]);
                    lin = lin * c.count[d] + k;
                    ch.push_back(chunk_of(c, d, k));
                }
                ++seen[lin];
                chunks.insert(ch);
                int d = c.rank - 1;
                for (; d >= 0; --d) {
                    if (++at[d] < n[d]) break;
                    at[d] = 0;
                }
                if (d < 0) break;
            }
            EXPECT_LE(chunks.size(), c.band_chunks);
            for (const auto& ch : chunks) {
                auto [it, fresh] = owner.emplace(ch, band);
                EXPECT_TRUE(fresh) << "a chunk read by two bands";
            }
            ++band;
        }
        for (int s : seen) ASSERT_EQ(s, 1);
        EXPECT_GT(band, 1);
    }
}

// Memory running out while the points are grouped by chunk is told apart from HDF5 failing
// (the module raises MemoryError for it), and the dataset is left readable.
TEST(BandedRead, PointsWithoutRoomAnswerOutOfMemory) {
    vx::Hid fapl(H5Pcreate(H5P_FILE_ACCESS));
    ASSERT_GE(H5Pset_fapl_core(fapl, 1 << 20, 0), 0);
    vx::Hid file(H5Fcreate("banded-points.h5", H5F_ACC_TRUNC, H5P_DEFAULT, fapl));
    ASSERT_TRUE(file);
    const hsize_t dims[2] = {1024, 1024}, chunk[2] = {16, 16};
    vx::Hid space(H5Screate_simple(2, dims, nullptr));
    vx::Hid dcpl(H5Pcreate(H5P_DATASET_CREATE));
    ASSERT_GE(H5Pset_chunk(dcpl, 2, chunk), 0);
    vx::Hid dset(H5Dcreate2(file, "a", H5T_NATIVE_UINT8, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
    ASSERT_TRUE(dset);
    std::vector<unsigned char> all(dims[0] * dims[1]);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(i * 7);
    ASSERT_GE(H5Dwrite(dset, H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, all.data()), 0);
    // Every other element of every other row, last row first: 65,536 points over all chunks.
    const hsize_t n = 512 * 512;
    std::vector<hsize_t> coords;
    for (hsize_t r = 0; r < 512; ++r)
        for (hsize_t c = 0; c < 512; ++c) {
            coords.push_back(dims[0] - 1 - 2 * r);
            coords.push_back(2 * c);
        }
    std::vector<unsigned char> got(n);
    auto select = [&] {
        return H5Sselect_elements(space, H5S_SELECT_SET, n, coords.data());
    };
    ASSERT_GE(select(), 0);
    refuse_big_blocks = true;
    const int refused = vx::read_selection_in_bands(dset, H5T_NATIVE_UINT8, space, n, got.data());
    refuse_big_blocks = false;
    EXPECT_EQ(refused, -12);
    ASSERT_GE(select(), 0);
    ASSERT_EQ(vx::read_selection_in_bands(dset, H5T_NATIVE_UINT8, space, n, got.data()), 0);
    for (hsize_t i = 0; i < n; ++i)
        ASSERT_EQ(got[i], all[coords[2 * i] * dims[1] + coords[2 * i + 1]]) << "point " << i;
}
