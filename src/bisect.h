// Typed bisection over sorted runs of one element type: the helpers of the column index
// searches.  One template serves every element type; the 24 named functions below are its
// instances, exported by the index module so that other native code can call them by name.
//
// a[offset] .. a[offset + hi - 1] must be in ascending order under the comparison of the
// element type; the result is a position 0 <= p <= hi counted from a[offset].  Comparisons
// are made in the type the searched value is given in (the element widened to it), so an
// integer value outside the element type's range compares as it would mathematically, and
// every comparison with a floating NaN is false (a NaN value gives 0 from the left search and
// hi from the right one).  Half-precision elements are their raw 16-bit patterns.
#pragma once

#include <cstdint>

namespace vx::bisect {

// Leftmost insertion point of x: the number of values of the run that are less than x.
template <typename T, typename X>
inline int32_t left(const T* a, X x, int32_t hi, int32_t offset) noexcept {
    if (hi <= 0) return 0;
    a += offset;
    if (x <= static_cast<X>(a[0])) return 0;
    if (static_cast<X>(a[hi - 1]) < x) return hi;
    int32_t lo = 0;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (static_cast<X>(a[mid]) < x)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Rightmost insertion point of x: the number of values of the run that are less than or
// equal to x.
template <typename T, typename X>
inline int32_t right(const T* a, X x, int32_t hi, int32_t offset) noexcept {
    if (hi <= 0) return 0;
    a += offset;
    if (x < static_cast<X>(a[0])) return 0;
    if (x >= static_cast<X>(a[hi - 1])) return hi;
    int32_t lo = 0;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (x < static_cast<X>(a[mid]))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

}  // namespace vx::bisect

// The exported family: bisect_left_X / bisect_right_X for the element suffixes b, ub, s, us,
// i, ui, ll, ull (integers of 8 to 64 bits), e (half precision as uint16 patterns), f, d, g.
extern "C" {
int32_t bisect_left_b(const int8_t* a, int64_t x, int32_t hi, int32_t offset);
int32_t bisect_right_b(const int8_t* a, int64_t x, int32_t hi, int32_t offset);
int32_t bisect_left_ub(const uint8_t* a, int64_t x, int32_t hi, int32_t offset);
int32_t bisect_right_ub(const uint8_t* a, int64_t x, int32_t hi, int32_t offset);
int32_t bisect_left_s(const int16_t* a, int64_t x, int32_t hi, int32_t offset);
int32_t bisect_right_s(const int16_t* a, int64_t x, int32_t hi, int32_t offset);
int32_t bisect_left_us(const uint16_t* a, int64_t x, int32_t hi, int32_t offset);
int32_t bisect_right_us(const uint16_t* a, int64_t x, int32_t hi, int32_t offset);
int32_t bisect_left_i(const int32_t* a, int64_t x, int32_t hi, int32_t offset);
int32_t bisect_right_i(const int32_t* a, int64_t x, int32_t hi, int32_t offset);
int32_t bisect_left_ui(const uint32_t* a, uint32_t x, int32_t hi, int32_t offset);
int32_t bisect_right_ui(const uint32_t* a, uint32_t x, int32_t hi, int32_t offset);
int32_t bisect_left_ll(const int64_t* a, int64_t x, int32_t hi, int32_t offset);
int32_t bisect_right_ll(const int64_t* a, int64_t x, int32_t hi, int32_t offset);
int32_t bisect_left_ull(const uint64_t* a, uint64_t x, int32_t hi, int32_t offset);
int32_t bisect_right_ull(const uint64_t* a, uint64_t x, int32_t hi, int32_t offset);
int32_t bisect_left_e(const uint16_t* a, double x, int32_t hi, int32_t offset);
int32_t bisect_right_e(const uint16_t* a, double x, int32_t hi, int32_t offset);
int32_t bisect_left_f(const float* a, double x, int32_t hi, int32_t offset);
int32_t bisect_right_f(const float* a, double x, int32_t hi, int32_t offset);
int32_t bisect_left_d(const double* a, double x, int32_t hi, int32_t offset);
int32_t bisect_right_d(const double* a, double x, int32_t hi, int32_t offset);
int32_t bisect_left_g(const long double* a, long double x, int32_t hi, int32_t offset);
int32_t bisect_right_g(const long double* a, long double x, int32_t hi, int32_t offset);
}
