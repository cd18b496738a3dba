// Byte orders, complex-type recognition and the extra half-precision, quadruple-precision and
// complex HDF5 types.  See utils.h.
#include <cstdio>
#include <cstring>

#include "vellix/h5handle.h"
#include "utils.h"

namespace {

// The member name `idx` of a compound equals `want`.
bool member_named(hid_t type_id, unsigned idx, const char* want) {
    char* name = H5Tget_member_name(type_id, idx);
    if (!name) return false;
    const bool eq = std::strcmp(name, want) == 0;
    H5free_memory(name);
    return eq;
}

bool member_is_float(hid_t type_id, unsigned idx) {
    return H5Tget_member_class(type_id, idx) == H5T_FLOAT;
}

// The compound carrying the complex members of `type_id` (itself, or the base of an array
// type); invalid when there is none.
vx::Hid complex_compound(hid_t type_id) {
    const H5T_class_t cls = H5Tget_class(type_id);
    if (cls == H5T_ARRAY) return vx::Hid(H5Tget_super(type_id));
    if (cls == H5T_COMPOUND) return vx::Hid(H5Tcopy(type_id));
    return vx::Hid();
}

// A copy of the float type for a byte-order text: `native` for null, `le` for "little", `be`
// for any other text.
hid_t float_member(const char* byteorder, hid_t native, hid_t le, hid_t be) {
    if (byteorder == nullptr) return H5Tcopy(native);
    return H5Tcopy(std::strcmp(byteorder, "little") == 0 ? le : be);
}

// The compound {"r" at 0, "i" at `member_size`} of two copies of `member`.
hid_t complex_of(hid_t member, size_t member_size) {
    vx::Hid complex(H5Tcreate(H5T_COMPOUND, 2 * member_size));
    if (!complex) return -1;
    if (H5Tinsert(complex, "r", 0, member) < 0) return -1;
    if (H5Tinsert(complex, "i", member_size, member) < 0) return -1;
    return complex.release();
}

hid_t simple_complex(const char* byteorder, hid_t native, hid_t le, hid_t be, size_t size) {
    vx::Hid member(float_member(byteorder, native, le, be));
    if (!member) return -1;
    return complex_of(member, size);
}

// Copy of the native long double in the requested order ("little"/"big"; other text keeps the
// native one), `width` bytes wide.
hid_t long_double_member(const char* byteorder, size_t width) {
    const H5T_order_t native_order = H5Tget_order(H5T_NATIVE_LDOUBLE);
    if (native_order == H5T_ORDER_ERROR) return -1;
    vx::Hid member(H5Tcopy(H5T_NATIVE_LDOUBLE));
    if (!member) return -1;
    const size_t native_size = H5Tget_size(member);
    if (native_size == 0) return -1;
    if (width != native_size) {
        // Fit the value to `width` bytes only when its significant bits all lie inside them
        // (the 80-bit x87 format in 12 bytes); a wider format cannot be narrowed soundly.
        const size_t prec = H5Tget_precision(member);
        const int offset = H5Tget_offset(member);
        if (prec == 0 || offset < 0 || prec + static_cast<size_t>(offset) > 8 * width) return -1;
        if (H5Tset_size(member, width) < 0) return -1;
    }
    if (std::strcmp(byteorder, "little") == 0 && native_order != H5T_ORDER_LE) {
        if (H5Tset_order(member, H5T_ORDER_LE) < 0) return -1;
    } else if (std::strcmp(byteorder, "big") == 0 && native_order != H5T_ORDER_BE) {
        if (H5Tset_order(member, H5T_ORDER_BE) < 0) return -1;
    }
    return member.release();
}

hid_t long_double_complex(const char* byteorder, size_t member_size) {
    if (byteorder == nullptr) return -1;
    vx::Hid member(long_double_member(byteorder, member_size));
    if (!member) return -1;
    return complex_of(member, member_size);
}

}  // namespace

int is_complex(hid_t type_id) {
    vx::Hid compound = complex_compound(type_id);
    if (!compound || H5Tget_class(compound) != H5T_COMPOUND) return 0;
    if (H5Tget_nmembers(compound) != 2) return 0;
    return member_named(compound, 0, "r") && member_named(compound, 1, "i") &&
                   member_is_float(compound, 0) && member_is_float(compound, 1)
               ? 1
               : 0;
}

herr_t get_order(hid_t type_id, char* byteorder) {
    H5T_order_t order;
    if (is_complex(type_id)) {
        vx::Hid compound = complex_compound(type_id);
        vx::Hid member(compound ? H5Tget_member_type(compound, 0) : H5I_INVALID_HID);
        order = member ? H5Tget_order(member) : H5T_ORDER_ERROR;
    } else {
        order = H5Tget_order(type_id);
    }
    switch (order) {
        case H5T_ORDER_LE: std::strcpy(byteorder, "little"); return 0;
        case H5T_ORDER_BE: std::strcpy(byteorder, "big"); return 1;
        case H5T_ORDER_NONE: std::strcpy(byteorder, "irrelevant"); return 4;
        default:
            std::fprintf(stderr, "Error: unsupported byteorder <%d>\n", static_cast<int>(order));
            std::strcpy(byteorder, "unsupported");
            return -1;
    }
}

herr_t set_order(hid_t type_id, const char* byteorder) {
    if (is_complex(type_id)) return 0;
    if (byteorder != nullptr) {
        if (std::strcmp(byteorder, "little") == 0) return H5Tset_order(type_id, H5T_ORDER_LE);
        if (std::strcmp(byteorder, "big") == 0) return H5Tset_order(type_id, H5T_ORDER_BE);
        if (std::strcmp(byteorder, "irrelevant") == 0) return 0;
    }
    std::fprintf(stderr, "Error: unsupported byteorder <%s>\n", byteorder ? byteorder : "");
    return -1;
}

hid_t create_ieee_float16(const char* byteorder) {
    vx::Hid type(float_member(byteorder, H5T_NATIVE_FLOAT, H5T_IEEE_F32LE, H5T_IEEE_F32BE));
    if (!type) return -1;
    if (H5Tset_fields(type, 15, 10, 5, 0, 10) < 0) return -1;
    if (H5Tset_size(type, 2) < 0) return -1;
    if (H5Tset_ebias(type, 15) < 0) return -1;
    return type.release();
}

hid_t create_ieee_quadprecision_float(const char* byteorder) {
    vx::Hid type(float_member(byteorder, H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE, H5T_IEEE_F64BE));
    if (!type) return -1;
    if (H5Tset_size(type, 16) < 0) return -1;
    if (H5Tset_precision(type, 128) < 0) return -1;
    if (H5Tset_fields(type, 127, 112, 15, 0, 112) < 0) return -1;
    if (H5Tset_ebias(type, 16383) < 0) return -1;
    return type.release();
}

hid_t create_ieee_complex64(const char* byteorder) {
    return simple_complex(byteorder, H5T_NATIVE_FLOAT, H5T_IEEE_F32LE, H5T_IEEE_F32BE, 4);
}

hid_t create_ieee_complex128(const char* byteorder) {
    return simple_complex(byteorder, H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE, H5T_IEEE_F64BE, 8);
}

hid_t create_ieee_complex192(const char* byteorder) {
    return long_double_complex(byteorder, 12);
}

hid_t create_ieee_complex256(const char* byteorder) {
    return long_double_complex(byteorder, 16);
}

int get_complex_precision(hid_t type_id) {
    vx::Hid compound = complex_compound(type_id);
    if (!compound) return -1;
    vx::Hid member(H5Tget_member_type(compound, 0));
    if (!member) return -1;
    const size_t prec = H5Tget_precision(member);
    return prec == 0 ? -1 : static_cast<int>(prec);
}
