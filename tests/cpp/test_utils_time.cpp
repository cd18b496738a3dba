// Time64 packing and unpacking in place, and the half-away rounding it uses.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "utils.h"

namespace {

// The conversion overwrites the double in place, so its 8 bytes are reinterpreted as the packed
// integer: offset 0, stride 8, one record of one value, direction 0 to pack.
int64_t pack(double x) {
    double v = x;
    conv_float64_timeval32(&v, 0, 8, 1, 1, 0);
    int64_t out;
    std::memcpy(&out, &v, 8);
    return out;
}

double unpack(int64_t packed) {
    double v;
    std::memcpy(&v, &packed, 8);
    // Direction 1 turns the packed integer in the same 8 bytes back into seconds as a double.
    conv_float64_timeval32(&v, 0, 8, 1, 1, 1);
    return v;
}

int64_t packed_of(int32_t seconds, int32_t micros) {
    // Seconds go in the high 32 bits and microseconds in the low 32, each as raw two's complement.
    // For example, (-1, -250000) gives high 0xFFFFFFFF and low 0xFFFC2F70.
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(seconds)) << 32) |
                                static_cast<uint32_t>(micros));
}

// `seconds` and `micros` are the expected halves of pack(x), and `back` is what unpacking them
// should give.
struct PackCase {
    double x;
    int32_t seconds, micros;
    double back;
};

class Time64Pack : public ::testing::TestWithParam<PackCase> {};

}  // namespace

TEST_P(Time64Pack, PacksAndReadsBack) {
    const PackCase& c = GetParam();
    const int64_t p = pack(c.x);
    // The shift is done on the unsigned value, and both halves are cast back through uint32 to
    // recover their signed meaning.
    EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(p) >> 32)),
              c.seconds);
    EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(p)), c.micros);
    EXPECT_DOUBLE_EQ(unpack(p), c.back);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Table, Time64Pack,
    ::testing::Values(PackCase{1.5, 1, 500000, 1.5}, PackCase{-1.25, -1, -250000, -1.25},
                      PackCase{-0.5, 0, -500000, -0.5}, PackCase{0.0000005, 0, 1, 0.000001},
                      PackCase{1.9999996, 1, 1000000, 2.0}, PackCase{0.0, 0, 0, 0.0},
                      PackCase{1700000000.123456, 1700000000, 123456, 1700000000.123456},
                      PackCase{2147483647.25, INT32_MAX, 250000, 2147483647.25},
                      PackCase{-2147483648.75, INT32_MIN, -750000, -2147483648.75},
                      // Not representable: seconds saturate, no microseconds; NaN packs to 0.
                      PackCase{2147483648.5, INT32_MAX, 0, 2147483647.0},
                      PackCase{-3e9, INT32_MIN, 0, -2147483648.0},
                      PackCase{1e300, INT32_MAX, 0, 2147483647.0},
                      PackCase{kInf, INT32_MAX, 0, 2147483647.0},
                      PackCase{-kInf, INT32_MIN, 0, -2147483648.0}, PackCase{kNaN, 0, 0, 0.0}));

TEST(Time64, UnpacksSignedHalves) {
    // Both halves are read as signed and summed: -1 plus -0.25 s gives -1.25.
    EXPECT_DOUBLE_EQ(unpack(packed_of(-1, -250000)), -1.25);
    EXPECT_DOUBLE_EQ(unpack(packed_of(INT32_MIN, -999999)), -2147483648.999999);
    EXPECT_DOUBLE_EQ(unpack(packed_of(5, 2000000)), 7.0);  // not normalised: added as is
    // An all-ones value reads as -1 in each half, so unpacking gives -1 - 0.000001.
    EXPECT_DOUBLE_EQ(unpack(-1), -1.000001);               // all bits set: -1 s, -1 us
}

// Records of 4 + 2*8 + 4 bytes, packed: the values are unaligned and only they change.
TEST(Time64, StridedRecordsTouchOnlyTheirValues) {
    // The two 8-byte values sit at bytes 4 to 19 of each 24-byte record, so the bytes at 0 to 3
    // and 20 to 23 must keep their fill.
    constexpr size_t kRec = 24, kOff = 4;
    std::vector<unsigned char> buf(3 * kRec);
    // A repeating fill pattern makes any stray write to the surrounding bytes detectable.
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(0xA0 + i % 7);
    const std::vector<unsigned char> before = buf;
    const double values[3][2] = {{1.5, -1.25}, {0.0, 2.75}, {-0.5, 10.0}};
    for (int k = 0; k < 3; ++k) std::memcpy(&buf[k * kRec + kOff], values[k], 16);

    // Offset 4, stride 24, three records of two values each.
    conv_float64_timeval32(buf.data(), kOff, kRec, 3, 2, 0);
    for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < 2; ++j) {
            int64_t p;
            std::memcpy(&p, &buf[k * kRec + kOff + j * 8], 8);
            EXPECT_EQ(p, pack(values[k][j]));
        }
        for (size_t b : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(20), size_t(21),
                         size_t(22), size_t(23)})
            EXPECT_EQ(buf[k * kRec + b], before[k * kRec + b]);
    }
    conv_float64_timeval32(buf.data(), kOff, kRec, 3, 2, 1);
    for (int k = 0; k < 3; ++k) {
        double back[2];
        std::memcpy(back, &buf[k * kRec + kOff], 16);
        EXPECT_DOUBLE_EQ(back[0], values[k][0]);
        EXPECT_DOUBLE_EQ(back[1], values[k][1]);
    }
}

TEST(Time64, NoRecordsNoChange) {
    double v = 1.5;
    conv_float64_timeval32(&v, 0, 8, 0, 1, 0);
    // Zero and negative record counts must both leave the buffer as it is.
    conv_float64_timeval32(&v, 0, 8, -3, 1, 0);
    EXPECT_EQ(v, 1.5);
}

struct RoundCase {
    double x;
    int64_t want;
};

class RoundHalfAway : public ::testing::TestWithParam<RoundCase> {};

TEST_P(RoundHalfAway, Rounds) {
    EXPECT_EQ(round_half_away(GetParam().x), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RoundHalfAway,
    ::testing::Values(RoundCase{2.5, 3}, RoundCase{-2.5, -3}, RoundCase{-0.4, 0}, RoundCase{0.4, 0},
                      RoundCase{0.49999999999999994, 0}, RoundCase{-0.49999999999999994, 0},
                      RoundCase{1.5, 2}, RoundCase{-1.5, -2}, RoundCase{0.0, 0},
                      RoundCase{4503599627370497.0, 4503599627370497},
                      RoundCase{1e300, std::numeric_limits<int64_t>::max()},
                      RoundCase{-1e300, std::numeric_limits<int64_t>::min()},
                      RoundCase{9223372036854775808.0, std::numeric_limits<int64_t>::max()},
                      RoundCase{-9223372036854775808.0, std::numeric_limits<int64_t>::min()},
                      RoundCase{kNaN, 0}));
