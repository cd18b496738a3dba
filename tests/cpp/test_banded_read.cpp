// Bands of whole chunks (banded_read.h): every element of a selection in exactly one band,
// no band touching more chunks than asked, and no chunk touched by two bands (read twice).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "banded_read.h"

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
