// Native functions that kitcore publishes in `capi_table` for the other modules
// (load_reference lives in reference.cpp).
#include "internal.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "utils.h"

namespace vx::kitcore {

PyObject* cstr_to_pystr(const char* text) {
    // A length-0 decode returns the interpreter's shared empty str.
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "strict");
}

namespace {

// Native form of a FLOAT type: the system's half type for 16-bit floats when NumPy has
// float16, else HDF5's native type.
hid_t native_float(hid_t type_id) {
    if (float16_supported && H5Tget_precision(type_id) == 16) return create_ieee_float16(nullptr);
    return H5Tget_native_type(type_id, H5T_DIR_DEFAULT);
}

}  // namespace

namespace {

hid_t native_type_of(hid_t type_id) {
    H5T_class_t cls = H5Tget_class(type_id);
    switch (cls) {
        case H5T_VLEN:
        case H5T_ARRAY: {
            vx::Hid base(H5Tget_super(type_id));
            if (!base) return -1;
            H5T_class_t base_cls = H5Tget_class(base);
            if (base_cls == H5T_FLOAT) {
                vx::Hid native_base(native_float(base));
                base.reset();
                if (!native_base) return -1;
                if (cls == H5T_VLEN) return H5Tvlen_create(native_base);
                int rank = H5Tget_array_ndims(type_id);
                if (rank < 0) return -1;
                std::vector<hsize_t> dims(static_cast<size_t>(rank) + 1);
                if (H5Tget_array_dims2(type_id, dims.data()) < 0) return -1;
                return H5Tarray_create2(native_base, static_cast<unsigned>(rank), dims.data());
            }
            if (base_cls == H5T_INTEGER || base_cls == H5T_ENUM)
                return H5Tget_native_type(type_id, H5T_DIR_DEFAULT);
            return H5Tcopy(type_id);
        }
        case H5T_COMPOUND:
        case H5T_INTEGER:
        case H5T_ENUM: return H5Tget_native_type(type_id, H5T_DIR_DEFAULT);
        case H5T_FLOAT: return native_float(type_id);
        default: return H5Tcopy(type_id);
    }
}

}  // namespace

// Called by the other modules' entry points: no C++ exception leaves (failure: negative,
// with a Python exception set), and HDF5's expected failures print nothing.
hid_t get_native_type(hid_t type_id) {
    QuietHdf5 quiet;
    return vx::py_nothrow(hid_t{-1}, [&] { return native_type_of(type_id); });
}

hsize_t* malloc_dims(PyObject* seq) {
    Py_ssize_t n = PyObject_Length(seq);
    if (n < 1) return nullptr;  // failure (exception set) or empty sequence (none)
    if (static_cast<size_t>(n) > SIZE_MAX / sizeof(hsize_t)) {
        PyErr_NoMemory();
        return nullptr;
    }
    vx::MallocPtr<hsize_t> dims = vx::malloc_ptr<hsize_t>(static_cast<size_t>(n) * sizeof(hsize_t));
    if (!dims) {
        PyErr_NoMemory();
        return nullptr;
    }
    vx::PyRef zero(PyLong_FromLong(0));
    if (!zero) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        vx::PyRef item(PySequence_GetItem(seq, i));
        if (!item) return nullptr;
        vx::PyRef value(PyNumber_Index(item.get()));
        if (!value) return nullptr;
        int negative = PyObject_RichCompareBool(value.get(), zero.get(), Py_LT);
        if (negative < 0) return nullptr;
        if (negative) {
            PyErr_SetString(PyExc_OverflowError, "can't convert negative value to hsize_t");
            return nullptr;
        }
        unsigned long long v = PyLong_AsUnsignedLongLong(value.get());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
        dims.get()[i] = static_cast<hsize_t>(v);
    }
    return dims.release();
}

}  // namespace vx::kitcore
