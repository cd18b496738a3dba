// Enumerated types from HDF5: find the enumeration inside a type and read it into the
// Python layer's Enum with its value dtype.
#include "internal.h"

#include <memory>

#include "utils.h"

namespace vx::kitcore {
namespace {

// The native enumerated type inside `h5type` (through array and variable-length types);
// negative with an exception set.
hid_t type_enum(hid_t h5type) {
    // H5Tget_class reports failure with a negative class, so the sign check catches it.
    const H5T_class_t cls = H5Tget_class(h5type);
    if (cls < 0) {
        raise_hdf5("failed to get class of HDF5 type");
        return -1;
    }
    // Array and variable-length types are unwrapped through their base type. For example, an array
    // of variable-length enum goes array, then vlen, then enum.
    if (cls == H5T_VLEN || cls == H5T_ARRAY) {
        vx::Hid super(H5Tget_super(h5type));
        if (!super) {
            raise_hdf5("failed to get class of HDF5 type");
            return -1;
        }
        // Each base id is closed by its Hid once the inner call returns. The native id coming back
        // is a separate one that the caller owns.
        return type_enum(super);
    }
    if (cls == H5T_ENUM) {
        // The native type is a new id; the caller has to close it. A negative result is passed on
        // with the exception set.
        hid_t native = H5Tget_native_type(h5type, H5T_DIR_DEFAULT);
        if (native < 0) raise_hdf5("failed to get the native form of HDF5 enumerated type");
        return native;
    }
    // Every other class, such as integer, float or compound, ends here.
    PyErr_SetString(PyExc_TypeError, "enumerated values can not be stored using the given type");
    return -1;
}

PyObject* get_type_enum(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"h5type", nullptr};
    long long h5type;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "L:get_type_enum", const_cast<char**>(kwlist),
                                     &h5type))
        return nullptr;
    hid_t e = type_enum(static_cast<hid_t>(h5type));
    if (e < 0) return nullptr;
    // The new id goes to Python as a plain int, and closing it falls to the caller.
    return PyLong_FromLongLong(e);
}

PyObject* enum_from_hdf5(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"enumId", "byteorder", nullptr};
    long long enum_arg;
    PyObject* byteorder;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "LO:enum_from_hdf5", const_cast<char**>(kwlist),
                                     &enum_arg, &byteorder))
        return nullptr;
    // byteorder must be None or exactly str; subclasses of str are rejected.
    if (byteorder != Py_None && !PyUnicode_CheckExact(byteorder))
        return PyErr_Format(PyExc_TypeError,
                            "Argument 'byteorder' has incorrect type (expected str, got %.200s)",
                            Py_TYPE(byteorder)->tp_name);
    const hid_t enum_id = static_cast<hid_t>(enum_arg);

    // The atom of the base type: only integers.
    vx::PyRef atom;
    {
        // The base type stays open only until the end of this block, after the atom has been built
        // from it.
        vx::Hid base(H5Tget_super(enum_id));
        if (!base) return raise_hdf5("failed to get the base type of HDF5 enumerated type");
        vx::PyRef fn(global("atom_from_hdf5_type"));
        if (!fn) return nullptr;
        atom.reset(PyObject_CallFunction(fn.get(), "L", static_cast<long long>(base.get())));
        if (!atom) return nullptr;
    }
    vx::PyRef kind(PyObject_GetAttrString(atom.get(), "kind"));
    if (!kind) return nullptr;
    // Only a str kind equal to "int" or "uint" passes. Float bases and non-str kinds give
    // NotImplementedError.
    int is_int =
        PyUnicode_Check(kind.get()) && (PyUnicode_CompareWithASCIIString(kind.get(), "int") == 0 ||
                                        PyUnicode_CompareWithASCIIString(kind.get(), "uint") == 0);
    if (!is_int) {
        PyErr_SetString(PyExc_NotImplementedError,
                        "sorry, only integer concrete values are supported at this moment");
        return nullptr;
    }

    // A one-value buffer of the value dtype.
    vx::PyRef dtype(PyObject_GetAttrString(atom.get(), "dtype"));
    vx::PyRef np = dtype ? vx::global("np") : vx::PyRef();
    vx::PyRef array_fn(np ? PyObject_GetAttrString(np.get(), "array") : nullptr);
    // "((i))" builds the argument tuple ((0,),), so the call is numpy.array((0,), dtype=dtype): a
    // one-element buffer.
    vx::PyRef aargs(array_fn ? Py_BuildValue("((i))", 0) : nullptr);
    vx::PyRef akw(aargs ? Py_BuildValue("{s:O}", "dtype", dtype.get()) : nullptr);
    vx::PyRef buf(akw ? PyObject_Call(array_fn.get(), aargs.get(), akw.get()) : nullptr);
    if (!buf) return nullptr;
    if (!PyArray_Check(buf.get())) {
        PyErr_SetString(PyExc_TypeError, "numpy.array did not return an array");
        return nullptr;
    }
    PyArrayObject* arr = vx::as_array(buf.get());
    // The member values are written straight into the buffer: it must hold one of them.
    const size_t value_size = H5Tget_size(enum_id);
    // The raw member bytes are written through PyArray_DATA, so the buffer must be C-contiguous,
    // aligned, writable and exactly one value wide. For example, an enum over 16-bit integers has
    // value_size 2. An int16 buffer (2 bytes) passes; an int32 buffer (4 bytes) is refused.
    if (value_size == 0 || static_cast<size_t>(PyArray_NBYTES(arr)) != value_size ||
        !PyArray_ISCARRAY(arr)) {
        PyErr_Format(PyExc_ValueError,
                     "the values of the HDF5 enumerated type (%zu bytes) do not fit its value "
                     "dtype %S",
                     value_size, dtype.get());
        return nullptr;
    }

    // Members in order.
    int nmembers = H5Tget_nmembers(enum_id);
    // A negative count means HDF5 failed.
    if (nmembers < 0) return raise_hdf5("failed to get element count of HDF5 enumerated type");
    vx::PyRef members(PyDict_New());
    if (!members) return nullptr;
    // Members go into the dict in HDF5 index order, and the dict keeps that order for Enum.
    for (int i = 0; i < nmembers; ++i) {
        const unsigned idx = static_cast<unsigned>(i);
        vx::H5MemPtr<char> cname(H5Tget_member_name(enum_id, idx));
        if (!cname) return raise_hdf5("failed to get element name from HDF5 enumerated type");
        vx::PyRef name(cstr_to_pystr(cname.get()));
        if (!name) return nullptr;
        // The HDF5-allocated name is freed as soon as it has been decoded.
        cname.reset();
        // Each value overwrites the shared buffer. Indexing then reads it back as a new NumPy
        // scalar, so values stored in earlier passes keep their own numbers.
        if (H5Tget_member_value(enum_id, idx, PyArray_DATA(arr)) < 0)
            return raise_hdf5("failed to get element value from HDF5 enumerated type");
        vx::PyRef value(PySequence_GetItem(buf.get(), 0));
        if (!value || PyDict_SetItem(members.get(), name.get(), value.get()) < 0) return nullptr;
    }

    // (Enum, value dtype).
    vx::PyRef enum_cls(global("Enum"));
    // Enum receives the name-to-value dict as its only argument.
    vx::PyRef enumeration(enum_cls ? PyObject_CallOneArg(enum_cls.get(), members.get()) : nullptr);
    if (!enumeration) return nullptr;
    return PyTuple_Pack(2, enumeration.get(), dtype.get());
}

PyObject* load_enum(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"type_id", nullptr};
    long long type_arg;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "L:load_enum", const_cast<char**>(kwlist),
                                     &type_arg))
        return nullptr;
    // The enumeration is found through the module-level get_type_enum, not through type_enum
    // directly.
    vx::PyRef fn(global("get_type_enum"));
    if (!fn) return nullptr;
    vx::PyRef enum_obj(PyObject_CallFunction(fn.get(), "L", type_arg));
    if (!enum_obj) return nullptr;
    long long enum_raw = PyLong_AsLongLong(enum_obj.get());
    // PyLong_AsLongLong also returns -1 for a real -1, so only a set exception counts as failure.
    if (enum_raw == -1 && PyErr_Occurred()) return nullptr;
    // The Hid owns the native enumerated id from here on.
    vx::Hid enum_id(static_cast<hid_t>(enum_raw));

    // The buffer is zero-filled, so order stays a terminated string.
    char order[16] = {0};
    get_order(static_cast<hid_t>(type_arg), order);
    vx::PyRef result;
    vx::PyRef order_text(cstr_to_pystr(order));
    vx::PyRef from_hdf5 = order_text ? vx::global("enum_from_hdf5") : vx::PyRef();
    // If any earlier step failed, result stays empty and that step's exception remains set.
    if (from_hdf5)
        result.reset(PyObject_CallFunction(from_hdf5.get(), "LO", enum_raw, order_text.get()));
    // The enumerated type is closed in every case.
    if (enum_id.close() < 0) {
        PyErr_Clear();
        return raise_hdf5("failed to close HDF5 enumerated type");
    }
    return result.release();
}

}  // namespace

PyMethodDef enum_methods[] = {
    VX_METHOD("get_type_enum", get_type_enum, METH_VARARGS | METH_KEYWORDS,
              "get_type_enum(h5type)\n--\n\nThe native enumerated type found in an "
              "HDF5 type (the caller closes it)."),
    VX_METHOD("enum_from_hdf5", enum_from_hdf5, METH_VARARGS | METH_KEYWORDS,
              "enum_from_hdf5(enumId, byteorder)\n--\n\n(Enum, value dtype) of an "
              "HDF5 enumerated type."),
    VX_METHOD("load_enum", load_enum, METH_VARARGS | METH_KEYWORDS,
              "load_enum(type_id)\n--\n\n(Enum, value dtype) of any HDF5 type holding "
              "an enumeration."),
    VX_METHOD_END,
};

}  // namespace vx::kitcore
