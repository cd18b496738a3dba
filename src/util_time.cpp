// Time64 conversion, rounding and strided-range lengths.  See utils.h.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "utils.h"

int64_t round_half_away(double x) {
    if (std::isnan(x)) return 0;
    double r;
    if (x > 0) {
        r = std::floor(x);
        if (x - r >= 0.5) r += 1.0;
    } else {
        r = std::ceil(x);
        if (r - x >= 0.5) r -= 1.0;
    }
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    constexpr double kLimit = 9223372036854775808.0;
    if (r >= kLimit) return std::numeric_limits<int64_t>::max();
    if (r < -kLimit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

namespace {

// float64 seconds -> seconds in the upper 32 bits, microseconds in the lower 32, both signed
// and carrying the value's sign.  Microseconds are not normalised (a rounding that reaches one
// million stays there).  Values whose whole seconds don't fit a signed 32-bit integer
// (infinities included) saturate to its limit with 0 microseconds; NaN packs to 0.
uint64_t pack_time64(double x) {
    if (std::isnan(x)) return 0;
    const double whole = std::trunc(x);
    int32_t seconds;
    int32_t micros = 0;
    if (whole > static_cast<double>(INT32_MAX)) {
        seconds = INT32_MAX;
    } else if (whole < static_cast<double>(INT32_MIN)) {
        seconds = INT32_MIN;
    } else {
        seconds = static_cast<int32_t>(whole);
        // |x - whole| < 1, so the rounded microseconds lie within +-1000000.
        micros = static_cast<int32_t>(round_half_away((x - whole) * 1000000.0));
    }
    return (static_cast<uint64_t>(static_cast<uint32_t>(seconds)) << 32) |
           static_cast<uint64_t>(static_cast<uint32_t>(micros));
}

double unpack_time64(uint64_t v) {
    const auto micros = static_cast<int32_t>(static_cast<uint32_t>(v & 0xffffffffu));
    const auto seconds = static_cast<int32_t>(static_cast<uint32_t>(v >> 32));
    return static_cast<double>(micros) * 1e-06 + static_cast<double>(seconds);
}

}  // namespace

void conv_float64_timeval32(void* base, size_t byteoffset, size_t bytestride, int64_t nrecords,
                            uint64_t nelements, int sense) {
    if (base == nullptr || nrecords <= 0) return;
    auto* const start = static_cast<unsigned char*>(base) + byteoffset;
    for (int64_t k = 0; k < nrecords; ++k) {
        unsigned char* rec = start + static_cast<size_t>(k) * bytestride;
        for (uint64_t j = 0; j < nelements; ++j) {
            // Records of a record array need not be aligned: copy the bytes.
            unsigned char* item = rec + j * 8;
            if (sense == 0) {
                double x;
                std::memcpy(&x, item, sizeof x);
                const uint64_t v = pack_time64(x);
                std::memcpy(item, &v, sizeof v);
            } else {
                uint64_t v;
                std::memcpy(&v, item, sizeof v);
                const double x = unpack_time64(v);
                std::memcpy(item, &x, sizeof x);
            }
        }
    }
}

hsize_t get_len_of_range(hsize_t lo, hsize_t hi, hsize_t step) {
    if (lo >= hi) return 0;
    if (step == 0) step = 1;  // no range has step 0; don't divide by it
    return (hi - lo - 1) / step + 1;
}
