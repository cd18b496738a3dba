// The array reader's memory of chunks lately read: what it finds is what it was told, across
// overwrites of its oldest entries and growth of its table, against a plain model.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <random>

#include "kept_chunks.h"

using vx::reader::KeptChunks;

namespace {

// The model: the last `cap` distinct keys met, with what they were spent.
struct Model {
    size_t cap;
    std::deque<std::uint64_t> order;
    std::map<std::uint64_t, size_t> spent;
    void spent_on(std::uint64_t key, size_t bytes) {
        if (auto it = spent.find(key); it != spent.end()) {
            it->second += bytes;
            return;
        }
        if (order.size() == cap) {
            spent.erase(order.front());
            order.pop_front();
        }
        order.push_back(key);
        spent[key] = bytes;
    }
};

}  // namespace

TEST(KeptChunks, RemembersWhatTheModelRemembers) {
    // Budgets for 64 entries (the least) and for 1,000 (twice the 500 chunks that fit).
    for (size_t fits : {size_t{1}, size_t{500}}) {
        KeptChunks kept;
        kept.reset(1000, fits * 1000);
        Model model{std::max<size_t>(64, 2 * fits), {}, {}};
        std::mt19937_64 rng(fits);
        // Keys close together (chunks of a region) and far apart (hash collisions probed).
        for (int step = 0; step < 20000; ++step) {
            const std::uint64_t key = step % 3 == 0 ? rng() : rng() % (3 * model.cap);
            const size_t bytes = rng() % 100;
            kept.spent_on(key, bytes);
            model.spent_on(key, bytes);
            if (step % 97 == 0) {
                for (std::uint64_t probe = 0; probe < 3 * model.cap; ++probe) {
                    auto it = model.spent.find(probe);
                    KeptChunks::Recent* r = kept.recent_entry(probe);
                    ASSERT_EQ(r != nullptr, it != model.spent.end()) << probe << " at " << step;
                    if (r) {
                        ASSERT_EQ(r->spent, it->second);
                    }
                }
                for (const auto& [k, s] : model.spent) {
                    KeptChunks::Recent* r = kept.recent_entry(k);
                    ASSERT_NE(r, nullptr) << k;
                    ASSERT_EQ(r->spent, s);
                }
            }
        }
        kept.clear();
        for (const auto& [k, s] : model.spent) EXPECT_EQ(kept.recent_entry(k), nullptr);
    }
}

TEST(KeptChunks, SoonMeansAmongTheLast64ChunksMet) {
    KeptChunks kept;
    kept.reset(1000, 1000 * 1000);  // room to remember 2,000
    kept.spent_on(7, 0);
    for (std::uint64_t k = 100; k < 163; ++k) kept.spent_on(k, 0);
    EXPECT_NE(kept.recent_soon(7), nullptr);  // 63 others since
    kept.spent_on(163, 0);
    EXPECT_EQ(kept.recent_soon(7), nullptr);  // 64 others since
    EXPECT_NE(kept.recent_entry(7), nullptr);
    kept.spent_on(7, 0);  // met again: soon again
    EXPECT_NE(kept.recent_soon(7), nullptr);
}

TEST(KeptChunks, PartsServeTheirBoxAloneAndGiveWayToTheWholeChunk) {
    // Chunks of 8x8 one-byte elements, room for two.
    KeptChunks kept;
    kept.reset(64, 128);
    const std::uint64_t lo[2] = {2, 3}, hi[2] = {4, 7};  // a part of 2x4 elements
    unsigned char* part = kept.make_room(8);
    for (int i = 0; i < 8; ++i) part[i] = static_cast<unsigned char>(i);
    kept.keep_part(5, part, 2, lo, hi);
    EXPECT_TRUE(kept.partial(5));
    EXPECT_EQ(kept.find(5), nullptr);  // not whole
    const std::uint64_t in_lo[2] = {3, 4}, in_hi[2] = {4, 6}, out_hi[2] = {4, 8};
    EXPECT_TRUE(kept.holds(5, 2, in_lo, in_hi));
    EXPECT_FALSE(kept.holds(5, 2, in_lo, out_hi));
    EXPECT_FALSE(kept.holds(5, 1, in_lo, in_hi));  // another rank: never a match
    EXPECT_EQ(kept.holding(5, 2, in_lo, in_hi), 2);
    EXPECT_EQ(kept.holding(5, 2, in_lo, out_hi), 1);  // another part of it
    EXPECT_EQ(kept.holding(4, 2, in_lo, in_hi), 0);
    const KeptChunks::Held held = kept.find_part(5, 2, in_lo, in_hi);
    ASSERT_EQ(held.data, part);
    EXPECT_EQ(held.lo[0], 2u);
    EXPECT_EQ(held.hi[1], 7u);
    EXPECT_EQ(kept.find_part(5, 2, in_lo, out_hi).data, nullptr);

    // A whole chunk kept then dropped leaves its buffer for the next whole one; a part's
    // buffer (smaller) never serves as one.
    unsigned char* whole = kept.make_room();
    kept.keep(6, whole);
    unsigned char* third = kept.make_room();  // drops chunk 5 (the part), the oldest
    EXPECT_EQ(kept.find_part(5, 2, in_lo, in_hi).data, nullptr);
    for (int i = 0; i < 64; ++i) third[i] = 1;  // a whole chunk's room, wherever it came from
    kept.keep(7, third);
    unsigned char* fourth = kept.make_room();  // drops chunk 6: its buffer comes back
    EXPECT_EQ(fourth, whole);
    kept.keep(8, fourth);

    // A whole chunk kept takes the place of a part of it (and of its room).
    unsigned char* again = kept.make_room(8);
    kept.keep_part(9, again, 2, lo, hi);
    unsigned char* full = kept.make_room();
    kept.keep(9, full);
    EXPECT_FALSE(kept.partial(9));
    EXPECT_EQ(kept.holding(9, 2, in_lo, out_hi), 2);  // whole: any box
    EXPECT_EQ(kept.find(9), full);
    EXPECT_EQ(kept.find_part(9, 2, in_lo, out_hi).data, full);
    EXPECT_EQ(kept.find_part(9, 2, in_lo, out_hi).lo, nullptr);
}
