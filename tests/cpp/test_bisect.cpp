// The typed bisection helpers against std::lower_bound / std::upper_bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "bisect.h"

namespace {

// Compares a left/right bisect pair with std::lower_bound and std::upper_bound over a[offset,
// end). That range holds size - offset elements, the count passed as hi, and the expected answer
// is counted from offset. Elements are cast to X before comparing, so items outside T's range are
// compared after widening, not wrapped.
template <typename T, typename X, typename F, typename G>
void check_against_std(const std::vector<T>& a, const std::vector<X>& xs, F left, G right) {
    // Offset 0 checks the whole array; size/3 checks a search that starts partway in.
    for (int32_t offset : {0, static_cast<int32_t>(a.size() / 3)}) {
        const int32_t hi = static_cast<int32_t>(a.size()) - offset;
        for (X x : xs) {
            auto lb = std::lower_bound(a.begin() + offset, a.end(), x,
                                       [](T v, X y) { return static_cast<X>(v) < y; });
            auto ub = std::upper_bound(a.begin() + offset, a.end(), x,
                                       [](X y, T v) { return y < static_cast<X>(v); });
            EXPECT_EQ(left(a.data(), x, hi, offset), lb - (a.begin() + offset)) << x;
            EXPECT_EQ(right(a.data(), x, hi, offset), ub - (a.begin() + offset)) << x;
        }
    }
}

TEST(Bisect, SignedBytesWidenToInt64) {
    std::vector<int8_t> a = {-128, -5, -5, 0, 3, 3, 3, 127};
    // -1000 and 300 do not fit in int8, so they must compare as int64. For example, 300 sits past
    // 127, at the end.
    check_against_std<int8_t, int64_t>(a, {-1000, -128, -6, -5, 0, 1, 3, 127, 300}, bisect_left_b,
                                       bisect_right_b);
}

TEST(Bisect, UnsignedBytesAgainstNegativeAndLargeItems) {
    std::vector<uint8_t> a = {0, 1, 200, 255};
    // -1 falls below every unsigned byte, so its left bound is 0. 300 is above 255, so its right
    // bound is the count, 4.
    EXPECT_EQ(bisect_left_ub(a.data(), -1, 4, 0), 0);
    EXPECT_EQ(bisect_right_ub(a.data(), 300, 4, 0), 4);
    check_against_std<uint8_t, int64_t>(a, {-1, 0, 1, 2, 200, 255, 256}, bisect_left_ub,
                                        bisect_right_ub);
}

TEST(Bisect, Unsigned64AboveTwoToThe63) {
    std::mt19937_64 rng(5);
    std::vector<uint64_t> a(257);
    // About half the values get the top bit set, so a signed comparison would put them in the
    // wrong order. The fixed seed keeps the values the same on each run.
    for (auto& v : a) v = rng() | (uint64_t{1} << 63) * (rng() & 1);
    std::sort(a.begin(), a.end());
    std::vector<uint64_t> xs = {0,
                                uint64_t{1} << 63,
                                (uint64_t{1} << 63) + 1,
                                std::numeric_limits<uint64_t>::max(),
                                a[10],
                                a[200]};
    check_against_std<uint64_t, uint64_t>(a, xs, bisect_left_ull, bisect_right_ull);
}

TEST(Bisect, FloatingNaNLimits) {
    std::vector<double> a = {-1.0, 0.0, 2.5, 2.5, 7.0};
    const double nan = std::nan("");
    // Every comparison with NaN is false, so the left bound stays at 0 and the right bound runs to
    // the end, 5.
    EXPECT_EQ(bisect_left_d(a.data(), nan, 5, 0), 0);
    EXPECT_EQ(bisect_right_d(a.data(), nan, 5, 0), 5);
    std::vector<long double> g = {-1.0L, 0.0L, 2.5L, 2.5L, 7.0L};
    // 2.5 occupies indices 2 and 3, so the left bound is 2 and the right bound is 4.
    EXPECT_EQ(bisect_left_g(g.data(), 2.5L, 5, 0), 2);
    EXPECT_EQ(bisect_right_g(g.data(), 2.5L, 5, 0), 4);
    EXPECT_EQ(bisect_right_g(g.data(), static_cast<long double>(nan), 5, 0), 5);
    std::vector<float> f = {-1.0f, 0.0f, 2.5f, 2.5f, 7.0f};
    // Float elements are compared against double items.
    check_against_std<float, double>(f, {-2.0, -1.0, 0.0, 1.0, 2.5, 7.0, 8.0}, bisect_left_f,
                                     bisect_right_f);
}

TEST(Bisect, EmptyAndSingleRuns) {
    // With a count of 0, both bounds are 0 and the null pointer is never read.
    EXPECT_EQ(bisect_left_i(nullptr, 5, 0, 0), 0);
    EXPECT_EQ(bisect_right_i(nullptr, 5, 0, 0), 0);
    int32_t one = 5;
    EXPECT_EQ(bisect_left_i(&one, 5, 1, 0), 0);
    EXPECT_EQ(bisect_right_i(&one, 5, 1, 0), 1);
    // With one element 5, an item of 6 belongs after it, at position 1.
    EXPECT_EQ(bisect_left_i(&one, 6, 1, 0), 1);
}

}  // namespace
