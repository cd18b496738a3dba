// Byte orders, complex recognition and the extra half-precision and complex types.
#include <complex>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_utils_support.h"
#include "utils.h"

namespace {

hid_t compound_of(std::vector<std::pair<const char*, hid_t>> members) {
    // Members are packed back to back with no padding. For example, two 8-byte floats give 16
    // bytes at offsets 0 and 8. The caller owns the returned id.
    size_t size = 0;
    for (auto& m : members) size += H5Tget_size(m.second);
    hid_t c = H5Tcreate(H5T_COMPOUND, size);
    size_t off = 0;
    for (auto& m : members) {
        H5Tinsert(c, m.first, off, m.second);
        off += H5Tget_size(m.second);
    }
    return c;
}

class Types : public vxtest::H5Test {};

}  // namespace

TEST_F(Types, ComplexRecognition) {
    vx::Hid ri(compound_of({{"r", H5T_IEEE_F64BE}, {"i", H5T_IEEE_F64BE}}));
    vx::Hid mixed_sizes(compound_of({{"r", H5T_IEEE_F32LE}, {"i", H5T_IEEE_F64LE}}));
    vx::Hid ints(compound_of({{"r", H5T_STD_I32LE}, {"i", H5T_STD_I32LE}}));
    vx::Hid swapped(compound_of({{"i", H5T_IEEE_F64LE}, {"r", H5T_IEEE_F64LE}}));
    vx::Hid three(
        compound_of({{"r", H5T_IEEE_F64LE}, {"i", H5T_IEEE_F64LE}, {"x", H5T_IEEE_F64LE}}));
    vx::Hid longer(compound_of({{"re", H5T_IEEE_F64LE}, {"im", H5T_IEEE_F64LE}}));
    const hsize_t dims[1] = {3};
    vx::Hid array_of(H5Tarray_create2(ri, 1, dims));
    vx::Hid array_of_ints(H5Tarray_create2(H5T_NATIVE_INT, 1, dims));
    // As checked here, only two float members named "r" then "i", directly or as an array's base
    // type, count as complex. Order, member count, names and float class are all checked, and an
    // invalid id gives 0.
    EXPECT_EQ(is_complex(ri), 1);
    EXPECT_EQ(is_complex(mixed_sizes), 1);  // member sizes are not compared
    EXPECT_EQ(is_complex(array_of), 1);
    EXPECT_EQ(is_complex(ints), 0);
    EXPECT_EQ(is_complex(swapped), 0);
    EXPECT_EQ(is_complex(three), 0);
    EXPECT_EQ(is_complex(longer), 0);
    EXPECT_EQ(is_complex(array_of_ints), 0);
    EXPECT_EQ(is_complex(H5T_NATIVE_DOUBLE), 0);
    EXPECT_EQ(is_complex(-1), 0);
}

struct OrderCase {
    const char* what;
    int expected;
    const char* text;
};

hid_t order_case_type(const std::string& what) {
    const hsize_t dims[1] = {2};
    if (what == "int_le") return H5Tcopy(H5T_STD_I32LE);
    if (what == "float_be") return H5Tcopy(H5T_IEEE_F64BE);
    if (what == "complex_be") return compound_of({{"r", H5T_IEEE_F32BE}, {"i", H5T_IEEE_F32BE}});
    if (what == "complex_array_be") {
        vx::Hid c(compound_of({{"r", H5T_IEEE_F64BE}, {"i", H5T_IEEE_F64BE}}));
        return H5Tarray_create2(c, 1, dims);
    }
    if (what == "opaque") return H5Tcreate(H5T_OPAQUE, 4);
    if (what == "string") return H5Tcopy(H5T_C_S1);
    if (what == "compound") return compound_of({{"a", H5T_STD_I8LE}, {"b", H5T_STD_I16BE}});
    // Unknown names give an invalid id, which drives the "invalid" case.
    return H5I_INVALID_HID;
}

class Orders : public Types, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(Orders, GetOrder) {
    vx::Hid type(order_case_type(GetParam().what));
    char text[16];
    // Prefilling with 'x' shows that get_order writes a terminated string, since EXPECT_STREQ
    // would otherwise run into the filler.
    std::memset(text, 'x', sizeof text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_order(type, text), GetParam().expected);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(text, GetParam().text);
    // Only the -1 result may print, and the message must begin with the error prefix; every other
    // result must leave stderr empty.
    if (GetParam().expected == -1)
        EXPECT_EQ(err.rfind("Error: unsupported byteorder <", 0), 0u) << err;
    else
        EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Orders,
    ::testing::Values(OrderCase{"int_le", 0, "little"}, OrderCase{"float_be", 1, "big"},
                      OrderCase{"complex_be", 1, "big"}, OrderCase{"complex_array_be", 1, "big"},
                      OrderCase{"opaque", 4, "irrelevant"}, OrderCase{"string", 4, "irrelevant"},
                      OrderCase{"compound", -1, "unsupported"},
                      OrderCase{"invalid", -1, "unsupported"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Types, SetOrder) {
    vx::Hid t(H5Tcopy(H5T_STD_I32LE));
    EXPECT_GE(set_order(t, "big"), 0);
    EXPECT_EQ(H5Tget_order(t), H5T_ORDER_BE);
    // "irrelevant" is accepted with 0 and leaves the order as it was.
    EXPECT_EQ(set_order(t, "irrelevant"), 0);
    EXPECT_EQ(H5Tget_order(t), H5T_ORDER_BE);
    EXPECT_GE(set_order(t, "little"), 0);
    EXPECT_EQ(H5Tget_order(t), H5T_ORDER_LE);

    vx::Hid c(compound_of({{"r", H5T_IEEE_F64LE}, {"i", H5T_IEEE_F64LE}}));
    // The return value is 0 and the member keeps little-endian order.
    EXPECT_EQ(set_order(c, "big"), 0);  // complex types are left alone
    vx::Hid m(H5Tget_member_type(c, 0));
    EXPECT_EQ(H5Tget_order(m), H5T_ORDER_LE);

    testing::internal::CaptureStderr();
    EXPECT_EQ(set_order(t, "middle"), -1);
    // A null text is rejected like an unknown one and printed as an empty name.
    EXPECT_EQ(set_order(t, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: unsupported byteorder <middle>\nError: unsupported byteorder <>\n");
    // The failed calls leave the type at the little-endian order set before them.
    EXPECT_EQ(H5Tget_order(t), H5T_ORDER_LE);
}

struct Float16Case {
    const char* text;
    H5T_order_t order;
};

class Float16 : public Types, public ::testing::WithParamInterface<Float16Case> {};

TEST_P(Float16, LayoutAndConversion) {
    vx::Hid t(create_ieee_float16(GetParam().text));
    ASSERT_TRUE(t.valid());
    EXPECT_EQ(H5Tget_class(t), H5T_FLOAT);
    EXPECT_EQ(H5Tget_size(t), 2u);
    EXPECT_EQ(H5Tget_precision(t), 16u);
    EXPECT_EQ(H5Tget_ebias(t), 15u);
    size_t spos, epos, esize, mpos, msize;
    // Sign at bit 15, a 5-bit exponent at bit 10, a 10-bit mantissa at bit 0, and exponent bias
    // 15.
    ASSERT_GE(H5Tget_fields(t, &spos, &epos, &esize, &mpos, &msize), 0);
    EXPECT_EQ((std::vector<size_t>{spos, epos, esize, mpos, msize}),
              (std::vector<size_t>{15, 10, 5, 0, 10}));
    EXPECT_EQ(H5Tget_order(t), GetParam().order);
    // 1.5, -2 and 65504 (the largest half) in IEEE half-precision bit patterns.
    float values[3] = {1.5f, -2.0f, 65504.0f};
    // The conversion runs in place. The three half values end up in the first 6 bytes of `values`,
    // and no background buffer is passed.
    ASSERT_GE(H5Tconvert(H5T_NATIVE_FLOAT, t, 3, values, nullptr, H5P_DEFAULT), 0);
    uint16_t bits[3];
    std::memcpy(bits, values, sizeof bits);
    if (GetParam().order == H5T_ORDER_BE)
        for (auto& b : bits) b = static_cast<uint16_t>((b >> 8) | (b << 8));
    // 1.5 is sign 0, exponent 15 (01111) and mantissa 0x200, giving 0x3E00.
    EXPECT_EQ(bits[0], 0x3E00);
    EXPECT_EQ(bits[1], 0xC000);
    EXPECT_EQ(bits[2], 0x7BFF);
}

INSTANTIATE_TEST_SUITE_P(Orders, Float16,
                         ::testing::Values(Float16Case{nullptr, H5T_ORDER_LE},
                                           Float16Case{"little", H5T_ORDER_LE},
                                           Float16Case{"big", H5T_ORDER_BE},
                                           Float16Case{"other", H5T_ORDER_BE}));

struct ComplexCase {
    const char* what;
    hid_t (*make)(const char*);
    const char* text;
    size_t size, member_size, member_precision;
    H5T_order_t order;
};

class Complex : public Types, public ::testing::WithParamInterface<ComplexCase> {};

TEST_P(Complex, Layout) {
    const ComplexCase& c = GetParam();
    vx::Hid t(c.make(c.text));
    ASSERT_TRUE(t.valid());
    EXPECT_EQ(is_complex(t), 1);
    EXPECT_EQ(H5Tget_size(t), c.size);
    EXPECT_EQ(H5Tget_member_offset(t, 0), 0u);
    // The imaginary member starts right after the real one, at member_size.
    EXPECT_EQ(H5Tget_member_offset(t, 1), c.member_size);
    for (unsigned i = 0; i < 2; ++i) {
        vx::Hid m(H5Tget_member_type(t, i));
        EXPECT_EQ(H5Tget_class(m), H5T_FLOAT);
        EXPECT_EQ(H5Tget_size(m), c.member_size);
        EXPECT_EQ(H5Tget_precision(m), c.member_precision);
        EXPECT_EQ(H5Tget_order(m), c.order);
    }
    EXPECT_EQ(get_complex_precision(t), static_cast<int>(c.member_precision));
    char text[16];
    EXPECT_EQ(get_order(t, text), c.order == H5T_ORDER_LE ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Complex,
    ::testing::Values(
        ComplexCase{"c64_native", create_ieee_complex64, nullptr, 8, 4, 32, H5T_ORDER_LE},
        ComplexCase{"c64_big", create_ieee_complex64, "big", 8, 4, 32, H5T_ORDER_BE},
        ComplexCase{"c128_little", create_ieee_complex128, "little", 16, 8, 64, H5T_ORDER_LE},
        ComplexCase{"c128_big", create_ieee_complex128, "big", 16, 8, 64, H5T_ORDER_BE},
        ComplexCase{"c192_little", create_ieee_complex192, "little", 24, 12, 80, H5T_ORDER_LE},
        ComplexCase{"c192_big", create_ieee_complex192, "big", 24, 12, 80, H5T_ORDER_BE},
        ComplexCase{"c192_other", create_ieee_complex192, "irrelevant", 24, 12, 80, H5T_ORDER_LE},
        ComplexCase{"c256_little", create_ieee_complex256, "little", 32, 16, 80, H5T_ORDER_LE},
        ComplexCase{"c256_big", create_ieee_complex256, "big", 32, 16, 80, H5T_ORDER_BE}),
    [](const auto& info) { return std::string(info.param.what); });

// The 12-byte long-double member keeps the full 80-bit value: native complex long double values
// survive a round trip through the complex192 layout in either byte order.
TEST_F(Types, Complex192RoundTripsLongDoubles) {
    for (const char* order : {"little", "big"}) {
        vx::Hid file_type(create_ieee_complex192(order));
        vx::Hid mem_type(create_ieee_complex256("little"));
        ASSERT_TRUE(file_type.valid() && mem_type.valid());
        // 1e-4000L and 1e4000L lie outside double's exponent range, so they survive only if the
        // full extended exponent is kept.
        const std::complex<long double> values[2] = {{1.0L / 3.0L, -2.5L}, {1e-4000L, 1e4000L}};
        // 32 bytes per element fits the wider memory layout. The 24-byte file elements are
        // converted in place within the same buffer and back.
        std::vector<unsigned char> buf(2 * 32);
        std::vector<unsigned char> background(2 * 32);  // compound conversions need one
        std::memcpy(buf.data(), values, sizeof values);
        ASSERT_GE(H5Tconvert(mem_type, file_type, 2, buf.data(), background.data(), H5P_DEFAULT),
                  0);
        ASSERT_GE(H5Tconvert(file_type, mem_type, 2, buf.data(), background.data(), H5P_DEFAULT),
                  0);
        std::complex<long double> back[2];
        std::memcpy(back, buf.data(), sizeof back);
        EXPECT_EQ(back[0], values[0]) << order;
        EXPECT_EQ(back[1], values[1]) << order;
    }
}

TEST_F(Types, LongDoubleComplexNeedsAnOrderText) {
    // Unlike complex64, where a null text gives the native layout, these creators return a
    // negative id for null.
    EXPECT_LT(create_ieee_complex192(nullptr), 0);
    EXPECT_LT(create_ieee_complex256(nullptr), 0);
}

TEST_F(Types, QuadPrecisionLayout) {
    vx::Hid t(create_ieee_quadprecision_float("big"));
    ASSERT_TRUE(t.valid());
    EXPECT_EQ(H5Tget_size(t), 16u);
    EXPECT_EQ(H5Tget_precision(t), 128u);
    EXPECT_EQ(H5Tget_ebias(t), 16383u);
    EXPECT_EQ(H5Tget_order(t), H5T_ORDER_BE);
    size_t spos, epos, esize, mpos, msize;
    ASSERT_GE(H5Tget_fields(t, &spos, &epos, &esize, &mpos, &msize), 0);
    // Sign at bit 127, a 15-bit exponent at bit 112, a 112-bit mantissa at bit 0, and exponent
    // bias 16383.
    EXPECT_EQ((std::vector<size_t>{spos, epos, esize, mpos, msize}),
              (std::vector<size_t>{127, 112, 15, 0, 112}));
}
