// vellix.nodecore start-up: the extension types, the bindings to kitcore and the Python
// layer, the module values, and the helpers every type of the module shares.
#include "internal.h"

#include <cstdlib>
#include <cstring>

#include "attr.h"
#include "vellix/errors.h"
#include "vellix/module.h"

namespace vx::nodecore {

// Set while the module executes, to whether debug_flag() reports exactly 1.
bool assertions_enabled = true;

// ---------------------------------------------------------------- conversions

// A Python int for `obj`: itself, or the result of its __int__.
static PyRef as_pylong(PyObject* obj) {
    // An int is returned as a new reference to itself. Other objects need nb_int, and it must
    // return an int: a float goes through float's __int__, while a str has no nb_int and raises
    // TypeError.
    if (PyLong_Check(obj)) return PyRef::borrow(obj);
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (nb == nullptr || nb->nb_int == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return PyRef();
    }
    PyRef r(nb->nb_int(obj));
    if (r && !PyLong_Check(r.get())) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                     Py_TYPE(r.get())->tp_name);
        return PyRef();
    }
    return r;
}

int to_unsigned(PyObject* obj, const char* ctype, uint64_t max, uint64_t* out) {
    PyRef v = as_pylong(obj);
    if (!v) return -1;
    int overflow = 0;
    // The signed conversion first separates out negatives: overflow < 0 is a value below
    // LLONG_MIN, and overflow == 0 with s < 0 is an ordinary negative. A value above LLONG_MAX
    // sets overflow > 0 and falls through to the unsigned conversion.
    long long s = PyLong_AsLongLongAndOverflow(v.get(), &overflow);
    if (s == -1 && PyErr_Occurred()) return -1;
    if (overflow < 0 || (overflow == 0 && s < 0)) {
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", ctype);
        return -1;
    }
    unsigned long long u = PyLong_AsUnsignedLongLong(v.get());
    // The unsigned conversion's own error is replaced by one that names ctype. 2**64 fails here,
    // while 2**63 passes and is then compared with max.
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", ctype);
        return -1;
    }
    if (u > max) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", ctype);
        return -1;
    }
    *out = u;
    return 0;
}

int to_int(PyObject* obj, int* out) {
    PyRef v = as_pylong(obj);
    if (!v) return -1;
    int overflow = 0;
    long long s = PyLong_AsLongLongAndOverflow(v.get(), &overflow);
    if (s == -1 && PyErr_Occurred()) return -1;
    // The accepted range is that of a 32-bit int: 2**31 raises, and -2**31 is accepted.
    if (overflow != 0 || s < INT32_MIN || s > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    *out = static_cast<int>(s);
    return 0;
}

// ---------------------------------------------------------------- native module functions

PyObject* getshape(int rank, const hsize_t* dims) {
    // A rank of 0 gives an empty tuple. SizeType is looked up again on every pass and called on
    // each extent, so the tuple holds SizeType values rather than plain ints.
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (int i = 0; i < rank; ++i) {
        PyRef size_type = global("SizeType");
        if (!size_type) return nullptr;
        PyRef n(PyLong_FromUnsignedLongLong(dims[i]));
        if (!n) return nullptr;
        PyRef item(PyObject_CallOneArg(size_type.get(), n.get()));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return PyList_AsTuple(list.get());
}

// numpy.str_ / numpy.bytes_ of `len` bytes of `text` in character set `cset`.
PyObject* string_scalar(const char* text, int64_t len, int cset) {
    // UTF-8 text is decoded strictly, so invalid bytes raise UnicodeDecodeError; the result is
    // wrapped in numpy.str_.
    if (cset == H5T_CSET_UTF8) {
        PyRef np = global("np");
        if (!np) return nullptr;
        PyRef ctor(PyObject_GetAttrString(np.get(), "str_"));
        if (!ctor) return nullptr;
        PyRef s(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(len), "strict"));
        if (!s) return nullptr;
        return PyObject_CallOneArg(ctor.get(), s.get());
    }
    PyRef np = global("np");
    if (!np) return nullptr;
    PyRef ctor(PyObject_GetAttrString(np.get(), "bytes_"));
    if (!ctor) return nullptr;
    PyRef b(PyBytes_FromStringAndSize(text, static_cast<Py_ssize_t>(len)));
    if (!b) return nullptr;
    // Any other character set gives numpy.bytes_ with trailing NUL bytes stripped: "y#" with
    // length 1 passes the single byte \0 as rstrip's argument, so b"ab\0\0" becomes b"ab". Empty
    // text skips the call.
    if (len > 0) {
        b.reset(PyObject_CallMethod(b.get(), "rstrip", "y#", "\0", Py_ssize_t{1}));
    }
    if (!b) return nullptr;
    return PyObject_CallOneArg(ctor.get(), b.get());
}

PyObject* get_attribute_string_or_none(hid_t node_id, const char* attr_name) {
    int found = H5ATTRfind_attribute(node_id, attr_name);
    // Only a result of 0 counts as absent and gives None.
    if (found == 0) Py_RETURN_NONE;
    char* text = nullptr;
    int cset = kCsetDefault;
    int64_t len = H5ATTRget_attribute_string(node_id, attr_name, &text, &cset);
    // text is freed on both paths. It starts out null, which std::free accepts.
    if (len < 0) {
        std::free(text);
        return raise_hdf5_fmt("Can't read attribute '%s'", attr_name);
    }
    PyObject* v = string_scalar(text, len, cset);
    std::free(text);
    return v;
}

// ---------------------------------------------------------------- start-up

// The module's own statements, run in its namespace after the types exist.
static const char kStatements[] = R"PY(
import os
import sys
import platform
import warnings
from collections import namedtuple
ObjInfo = namedtuple("ObjInfo", ["addr", "rc"], module="vellix.nodecore")
ObjTimestamps = namedtuple("ObjTimestamps", ["atime", "mtime", "ctime", "btime"],
                           module="vellix.nodecore")
import pickle
import numpy as np
from vellix.atom import Atom
from vellix.utils import check_file_access, byteorders, correct_byteorder, SizeType
from vellix.exceptions import HDF5ExtError, DataTypeWarning, ClosedNodeError
from vellix.description import descr_from_dtype
from vellix.kitcore import (encode_filename, set_blosc_max_threads, set_blosc2_max_threads,
                            atom_to_hdf5_type, atom_from_hdf5_type, hdf5_to_np_ext_type,
                            create_nested_type, qntype_to_hdf5, qn_special_kinds,
                            npext_prefixes_to_qnkinds, hdf5_class_to_string,
                            platform_byteorder, get_filters)
)PY";

// Any failing step returns -1 with the exception set. The Python statements run only after the
// types are added and kitcore and the quiet HDF5 handling are bound, and the NumPy C API is
// imported after those statements.
static int exec_nodecore(PyObject* m) {
    if (vx::bind_module_namespace(m) < 0) return -1;
    PyObject* module_dict = vx::module_namespace();

    int debug = debug_flag();
    if (debug < 0) return -1;
    assertions_enabled = debug == 1;

    // The extension types, in creation order.
    LeafType.tp_base = &NodeType;
    ArrayType.tp_base = &LeafType;
    GroupType.tp_base = &NodeType;
    VLArrayType.tp_base = &LeafType;
    UnImplementedType.tp_base = &LeafType;
    if (add_type(m, &NodeType, "Node") < 0 || add_type(m, &LeafType, "Leaf") < 0 ||
        add_type(m, &ArrayType, "Array") < 0 || add_type(m, &FileType, "File") < 0 ||
        add_type(m, &AttributeSetType, "AttributeSet") < 0 ||
        add_type(m, &GroupType, "Group") < 0 || add_type(m, &VLArrayType, "VLArray") < 0 ||
        add_type(m, &UnImplementedType, "UnImplemented") < 0)
        return -1;
    // The four leaf types get the same native method table, each published under
    // vx::kNativeMethodsAttr with the leaf capsule name.
    for (PyTypeObject* t : {&LeafType, &ArrayType, &VLArrayType, &UnImplementedType})
        if (typeimport::publish_native_methods(t, vx::kNativeMethodsAttr, &leaf_native_methods,
                                               kLeafMethodsCapsule) < 0)
            return -1;

    if (bind_kitcore(kitcore_api, kCapiAll) < 0) return -1;
    // Expected HDF5 failures print nothing, on whichever thread calls (QuietHdf5).
    if (bind_hdf5_quiet() < 0) return -1;

    // The statements run in the module's own dict. That is where names such as SizeType, ObjInfo,
    // ObjTimestamps and platform_byteorder, which the code later reads through global(), come
    // from.
    PyRef r(PyRun_String(kStatements, Py_file_input, module_dict, module_dict));
    if (!r) return -1;

    if (_import_array() < 0) return -1;

    // The driver names are exposed as a tuple, and both HAVE_ flags are set to False.
    PyRef drivers(Py_BuildValue("(ssssss)", "H5FD_SEC2", "H5FD_DIRECT", "H5FD_WINDOWS",
                                "H5FD_STDIO", "H5FD_CORE", "H5FD_SPLIT"));
    if (add_object(m, "_supported_drivers", drivers.release()) < 0) return -1;
    if (PyModule_AddObjectRef(m, "HAVE_DIRECT_DRIVER", Py_False) < 0) return -1;
    if (PyModule_AddObjectRef(m, "HAVE_WINDOWS_DRIVER", Py_False) < 0) return -1;

    if (PyModule_AddFunctions(m, array_module_functions) < 0) return -1;
    return 0;
}

}  // namespace vx::nodecore

VX_DEFINE_MODULE(nodecore, "vellix.nodecore", "Files, groups, attributes and leaves of HDF5 files.",
                 nullptr, vx::nodecore::exec_nodecore)
