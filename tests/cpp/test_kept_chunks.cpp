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
