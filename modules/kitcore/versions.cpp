// Library versions: HDF5's and those of the compression libraries kitcore registered.
#include "internal.h"

#include <cstring>
#include <string_view>

#include "utils.h"

namespace vx::kitcore {
namespace {

// The names listed in the ValueError for an unknown library; their order affects only that
// message.
const char* const kLibNames[] = {"hdf5", "zlib", "lzo", "bzip2", "blosc", "blosc2"};

// Unpacks a pair as `a, b = value` would.
int unpack2(PyObject* value, vx::PyRef& a, vx::PyRef& b) {
    // PySequence_Fast accepts any iterable and fully materializes it, so a generator of two items
    // unpacks like a tuple. A non-iterable raises TypeError with the given message.
    vx::PyRef seq(PySequence_Fast(value, "cannot unpack non-iterable object"));
    if (!seq) return -1;
    // The counts mirror Python's own unpacking errors: more than 2 items gives "too many values",
    // fewer gives "not enough values" with the count.
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    if (n != 2) {
        if (n > 2)
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        else
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
        return -1;
    }
    a = vx::PyRef::borrow(PySequence_Fast_GET_ITEM(seq.get(), 0));
    b = vx::PyRef::borrow(PySequence_Fast_GET_ITEM(seq.get(), 1));
    return 0;
}

// (pair, pair[0], pair[1]) for a true module value `slot`, else None.
PyObject* version_triple(const char* slot) {
    vx::PyRef v(global(slot));
    if (!v) return nullptr;
    // A false module value, such as None, means the library is not available, and None is
    // returned.
    int truth = PyObject_IsTrue(v.get());
    if (truth < 0) return nullptr;
    if (!truth) Py_RETURN_NONE;
    vx::PyRef a, b;
    if (unpack2(v.get(), a, b) < 0) return nullptr;
    // A pair (x, y) becomes ((x, y), x, y).
    return PyTuple_Pack(3, v.get(), a.get(), b.get());
}

PyObject* get_hdf5_version(PyObject*, PyObject*) {
    // getHDF5VersionInfo yields a pair; only its second item, the version text, is returned.
    vx::PyRef info(getHDF5VersionInfo());
    if (!info) return nullptr;
    vx::PyRef number, text;
    if (unpack2(info.get(), number, text) < 0) return nullptr;
    return text.release();
}

// Answers by library name: hdf5 and zlib have their own branches, while lzo, bzip2 and the Blosc
// libraries read a module global through version_triple.
PyObject* which_lib_version(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"name", nullptr};
    PyObject* name;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:which_lib_version",
                                     const_cast<char**>(kwlist), &name))
        return nullptr;
    if (name != Py_None && !PyUnicode_CheckExact(name))
        return PyErr_Format(PyExc_TypeError,
                            "Argument 'name' has incorrect type (expected str, got %.200s)",
                            Py_TYPE(name)->tp_name);
    // The name is encoded with its length, so an embedded NUL takes part in the comparisons below
    // instead of cutting the name short.
    vx::PyRef encoded(PyObject_CallMethod(name, "encode", "s", "utf-8"));
    if (!encoded) return nullptr;
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) return nullptr;
    std::string_view lib(data, static_cast<size_t>(size));

    if (lib == "hdf5") {
        vx::PyRef info(getHDF5VersionInfo());
        if (!info) return nullptr;
        vx::PyRef number, text;
        if (unpack2(info.get(), number, text) < 0) return nullptr;
        // hdf5 gives (number, text, None), from the same pair get_hdf5_version unpacks.
        return PyTuple_Pack(3, number.get(), text.get(), Py_None);
    }
    if (lib == "zlib") {
        // zlib gives None unless zlib_imported is true; otherwise it gives (1, zlib.ZLIB_VERSION,
        // None).
        vx::PyRef imported(global("zlib_imported"));
        if (!imported) return nullptr;
        int truth = PyObject_IsTrue(imported.get());
        if (truth < 0) return nullptr;
        if (!truth) Py_RETURN_NONE;
        vx::PyRef zlib(global("zlib"));
        vx::PyRef version(zlib ? PyObject_GetAttrString(zlib.get(), "ZLIB_VERSION") : nullptr);
        if (!version) return nullptr;
        return Py_BuildValue("(iOO)", 1, version.get(), Py_None);
    }
    if (lib == "lzo") return version_triple("lzo_version");
    if (lib == "bzip2") return version_triple("bzip2_version");
    // blosc2 is tested before blosc because every name starting with "blosc2" also starts with
    // "blosc". Both are prefix matches, so any longer name with these prefixes is accepted too.
    if (lib.starts_with("blosc2")) return version_triple("blosc2_version");
    if (lib.starts_with("blosc")) return version_triple("blosc_version");

    vx::PyRef names(PyTuple_New(std::size(kLibNames)));
    if (!names) return nullptr;
    for (size_t i = 0; i < std::size(kLibNames); ++i) {
        // PyTuple_SET_ITEM steals the new string. On a failure the names tuple releases the items
        // already set.
        PyObject* s = PyUnicode_FromString(kLibNames[i]);
        if (!s) return nullptr;
        PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), s);
    }
    return PyErr_Format(PyExc_ValueError,
                        "asked version of unsupported library ``%S``; supported library names "
                        "are ``%S``",
                        name, names.get());
}

}  // namespace

// The version functions exported from this part of the module.
PyMethodDef version_methods[] = {
    VX_METHOD(
        "get_hdf5_version", get_hdf5_version, METH_NOARGS,
        "get_hdf5_version()\n--\n\nThe version text of the HDF5 headers kitcore is built with."),
    VX_METHOD(
        "which_lib_version", which_lib_version, METH_VARARGS | METH_KEYWORDS,
        "which_lib_version(name)\n--\n\n(version, version text, date) of a supported library, "
        "or None when it is not available."),
    VX_METHOD_END,
};

}  // namespace vx::kitcore
