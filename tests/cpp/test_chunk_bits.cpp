// ChunkBits: the chunk numbers the checks before reads and writes remember.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "chunk/checked_bits.h"

namespace {

using vx::ChunkBits;
constexpr std::uint64_t kPage = std::uint64_t{1} << ChunkBits::kPageBits;

TEST(ChunkBits, NumbersAcrossPagesAndWords) {
    ChunkBits bits;
    // Both sides of word and page bounds, each set alone among its neighbours.
    const std::vector<std::uint64_t> set = {0, 63, 64, 65, kPage - 1, kPage, kPage + 64,
                                            3 * kPage + 5};
    for (std::uint64_t n : set) bits.set(n);
    for (std::uint64_t n : set) {
        EXPECT_TRUE(bits.test(n)) << n;
    }
    for (std::uint64_t n : {std::uint64_t{1}, std::uint64_t{62}, std::uint64_t{66}, kPage - 2,
                            kPage + 1, kPage + 63, 2 * kPage, 3 * kPage + 4, 3 * kPage + 6})
        EXPECT_FALSE(bits.test(n)) << n;
    EXPECT_EQ(bits.count(), set.size());
    EXPECT_EQ(bits.pages(), 3u);  // pages 0, 1 and 3: none for page 2
    bits.set(kPage);  // again: counted once
    EXPECT_EQ(bits.count(), set.size());
}

TEST(ChunkBits, FarApartNumbersTakeAPageEach) {
    ChunkBits bits;
    const std::uint64_t far[] = {std::uint64_t{7} << 32, (std::uint64_t{7} << 32) + 1,
                                 std::uint64_t{1} << 63, ~std::uint64_t{0}};
    for (std::uint64_t n : far) bits.set(n);
    for (std::uint64_t n : far) EXPECT_TRUE(bits.test(n)) << n;
    EXPECT_FALSE(bits.test(0));
    EXPECT_FALSE(bits.test((std::uint64_t{7} << 32) + 2));
    EXPECT_FALSE(bits.test(~std::uint64_t{0} - 1));
    EXPECT_FALSE(bits.test((std::uint64_t{1} << 63) - 1));
    EXPECT_EQ(bits.pages(), 3u);
    EXPECT_EQ(bits.count(), 4u);
}

TEST(ChunkBits, ClearOneAndAll) {
    ChunkBits bits;
    for (std::uint64_t n : {std::uint64_t{5}, std::uint64_t{6}, kPage + 5}) bits.set(n);
    bits.clear(6);
    bits.clear(6);           // already clear: not counted twice
    bits.clear(9 * kPage);   // on no page: nothing made
    EXPECT_TRUE(bits.test(5));
    EXPECT_FALSE(bits.test(6));
    EXPECT_TRUE(bits.test(kPage + 5));
    EXPECT_EQ(bits.count(), 2u);
    EXPECT_EQ(bits.pages(), 2u);
    bits.clear();
    EXPECT_FALSE(bits.test(5));
    EXPECT_FALSE(bits.test(kPage + 5));
    EXPECT_EQ(bits.count(), 0u);
    EXPECT_EQ(bits.pages(), 0u);
    bits.set(5);  // usable again, the page made anew
    EXPECT_TRUE(bits.test(5));
    EXPECT_EQ(bits.pages(), 1u);
}

TEST(ChunkBits, PastTheCapEverythingIsForgotten) {
    ChunkBits bits;
    for (std::uint64_t p = 0; p < ChunkBits::kMaxPages; ++p) bits.set(p * kPage + p % 7);
    EXPECT_EQ(bits.pages(), ChunkBits::kMaxPages);
    // More bits on the pages there are: kept.
    bits.set(1);
    EXPECT_EQ(bits.pages(), ChunkBits::kMaxPages);
    EXPECT_TRUE(bits.test(0));
    // One page more: all forgotten, the new bit alone kept.
    const std::uint64_t past = ChunkBits::kMaxPages * kPage + 3;
    bits.set(past);
    EXPECT_TRUE(bits.test(past));
    EXPECT_FALSE(bits.test(0));
    EXPECT_FALSE(bits.test(1));
    EXPECT_FALSE(bits.test((ChunkBits::kMaxPages - 1) * kPage + (ChunkBits::kMaxPages - 1) % 7));
    EXPECT_EQ(bits.pages(), 1u);
    EXPECT_EQ(bits.count(), 1u);
}

}  // namespace
