// vellix.keepcore: least-recently-used caches of nodes, Python objects and numeric rows.
// This file holds the module start-up and the helpers the type files share.
#include "internal.h"

#include "vellix/module.h"

#include <cstring>

namespace vx::keepcore {

// Starts true and is overwritten at the end of exec_keepcore from the interpreter's debug flag;
// slot_error reads it to choose between AssertionError and IndexError.
bool g_assertions = true;
// Null until exec_keepcore succeeds; it then owns the one reference taken over from the marker
// object that was also stored in NodeCache's type dict.
PyObject* g_marker = nullptr;
// Filled in exec_keepcore from NumPy's int64 descriptor, which is only possible after the NumPy C
// API has been imported there.
PyArray_ArgFunc* g_argmin_int64 = nullptr;

// PyOS_double_to_string with 'f' and precision 3 turns 0.5 into "0.500" and NaN into "nan"; its
// buffer is PyMem-allocated, so it is freed whether or not building the str succeeded.
PyObject* format_3f(double v) {
    char* s = PyOS_double_to_string(v, 'f', 3, 0, nullptr);
    if (!s) return nullptr;
    PyObject* r = PyUnicode_FromString(s);
    PyMem_Free(s);
    return r;
}

double shown_hitratio(const BaseCacheObject* self) {
    if (self->nprobes > 0) return self->hitratio / self->nprobes;
    if (self->containscount > 0)
        return static_cast<double>(self->getcount) / static_cast<double>(self->containscount);
    return Py_NAN;
}

// PyModule_AddObjectRef takes its own reference, so the statically allocated type keeps the one it
// already has, and a failure leaves nothing to release here.
int add_cache_type(PyObject* module, PyTypeObject* type, const char* name, const void* table,
                   const char* capsule_name) {
    if (PyType_Ready(type) < 0) return -1;
    if (typeimport::publish_native_methods(type, kNativeMethodsAttr, table, capsule_name) < 0)
        return -1;
    return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type));
}

// Calling the super type with (type, self) builds the same proxy as Python's super(type, self), so
// any Python class between `type` and BaseCache in the MRO runs its own __init__; the value
// __init__ returns is discarded.
int call_super_init(PyObject* self, PyTypeObject* type, PyObject* nslots, PyObject* name) {
    PyRef sup(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                           reinterpret_cast<PyObject*>(type), self, nullptr));
    if (!sup) return -1;
    PyRef init(PyObject_GetAttrString(sup.get(), "__init__"));
    if (!init) return -1;
    PyRef r(PyObject_CallFunctionObjArgs(init.get(), nslots, name, nullptr));
    return r ? 0 : -1;
}

// AssertionError is chosen only when a text is given, assertions are on and the slot is at or past
// the end; a negative slot always gets IndexError, e.g. slot -1 of 5 gives "slot -1 out of range
// for a cache of 5 slots".
void slot_error(int64_t nslot, int64_t nslots, const char* assertion_text) {
    if (assertion_text && g_assertions && nslot >= nslots) {
        PyErr_SetString(PyExc_AssertionError, assertion_text);
        return;
    }
    PyErr_Format(PyExc_IndexError, "slot %lld out of range for a cache of %lld slots",
                 static_cast<long long>(nslot), static_cast<long long>(nslots));
}

// A keyword that is not a str matches no name and falls through to the unexpected-keyword
// TypeError; on a match the parameter's index is returned.
static int find_keyword(const char* fname, PyObject* kwname, const char* const* names,
                        Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_Check(kwname) && PyUnicode_CompareWithASCIIString(kwname, names[i]) == 0)
            return static_cast<int>(i);
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", fname, kwname);
    return -1;
}

// Duplicate detection relies on out[] holding null for every parameter not yet filled, so a
// keyword naming a parameter already given positionally is refused.
static int place(const char* fname, const char* const* names, Py_ssize_t i, PyObject* value,
                 PyObject** out) {
    if (out[i]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname,
                     names[i]);
        return -1;
    }
    out[i] = value;
    return 0;
}

// Only the first missing parameter in declaration order is reported, with its 1-based position.
static int check_complete(const char* fname, const char* const* names, Py_ssize_t n,
                          PyObject** out) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", fname,
                         names[i], i + 1);
            return -1;
        }
    }
    return 0;
}

// With n 1 and 2 given the text reads "takes exactly 1 positional argument (2 given)"; the plural
// "s" is dropped only for n 1.
static int too_many(const char* fname, Py_ssize_t n, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd positional argument%s (%zd given)", fname,
                 n, n == 1 ? "" : "s", given);
    return -1;
}

// In the vectorcall layout the keyword values follow the positional ones, so the k-th name in
// kwnames has its value at args[nargs + k]; out[] receives borrowed references.
int parse_args_general(const char* fname, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, const char* const* names, Py_ssize_t n, PyObject** out) {
    if (nargs > n) return too_many(fname, n, nargs);
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            int i = find_keyword(fname, PyTuple_GET_ITEM(kwnames, k), names, n);
            if (i < 0 || place(fname, names, i, args[nargs + k], out) < 0) return -1;
        }
    }
    return check_complete(fname, names, n, out);
}

// Same as the vectorcall form, with keywords taken from a dict that may be null when no keywords
// were passed.
int parse_tuple_args(const char* fname, PyObject* args, PyObject* kwds, const char* const* names,
                     Py_ssize_t n, PyObject** out) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > n) return too_many(fname, n, nargs);
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
    if (kwds) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(kwds, &pos, &k, &v)) {
            int i = find_keyword(fname, k, names, n);
            if (i < 0 || place(fname, names, i, v, out) < 0) return -1;
        }
    }
    return check_complete(fname, names, n, out);
}

}  // namespace vx::keepcore

namespace {

// `from .parameters import DISABLE_EVERY_CYCLES, ENABLE_EVERY_CYCLES, LOWEST_HIT_RATIO`
int import_tuning_values(PyObject* module) {
    static const char* const names[] = {"DISABLE_EVERY_CYCLES", "ENABLE_EVERY_CYCLES",
                                        "LOWEST_HIT_RATIO"};
    PyObject* globals = PyModule_GetDict(module);
    vx::PyRef fromlist(Py_BuildValue("(sss)", names[0], names[1], names[2]));
    if (!fromlist) return -1;
    // Level 1 makes the import relative to this module's package, found through its globals; with
    // a non-empty fromlist the submodule itself is returned instead of the package.
    vx::PyRef params(PyImport_ImportModuleLevel("parameters", globals, nullptr, fromlist.get(), 1));
    if (!params) return -1;
    for (const char* name : names) {
        vx::PyRef value(PyObject_GetAttrString(params.get(), name));
        // A missing name gets the ImportError text a Python `from ... import` would give; any
        // other failure passes through unchanged.
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from 'vellix.parameters'",
                         name);
            return -1;
        }
        // Each value is bound as a module global, as the from-import statement would do.
        if (PyDict_SetItemString(globals, name, value.get()) < 0) return -1;
    }
    return 0;
}

int import_numpy_api() {
    if (_import_array() >= 0) return 0;
    // NumPy's own failure becomes the cause of the ImportError raised in its place.
    vx::PyRef cause;
    {
        // NumPy's pending failure is taken out of the error indicator so that a new ImportError
        // can be raised in its place.
        vx::ErrorStash failure;
        cause = vx::PyRef::borrow(failure.get());
        failure.discard();
    }
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    if (cause) {
        vx::ErrorStash raised;
        // PyException_SetCause steals the reference, hence the release.
        PyException_SetCause(raised.get(), cause.release());
    }
    return -1;
}

int exec_keepcore(PyObject* m) {
    using namespace vx::keepcore;
    // Done before the types are set up, so the module namespace is bound first.
    if (vx::bind_module_namespace(m) < 0) return -1;

    // The extension types.
    if (setup_nodecache(m) < 0 || setup_basecache(m) < 0 || setup_objectcache(m) < 0 ||
        setup_numcache(m) < 0)
        return -1;

    // Module statements, in order.
    if (vx::add_object(m, "sys", PyImport_ImportModule("sys")) < 0) return -1;
    // numpy is bound as the module attribute `np` before its C API table is imported below.
    if (vx::add_object(m, "np", PyImport_ImportModule("numpy")) < 0) return -1;
    if (import_tuning_values(m) < 0) return -1;
    // The C API has to be loaded before PyArray_DescrFromType or any other PyArray call below can
    // run.
    if (import_numpy_api() < 0) return -1;
    {
        vx::PyRef int64(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_INT64)));
        if (!int64) return -1;
        // The argmin function comes from the int64 descriptor's array-function table, the same one
        // numpy.argmin uses on int64 data.
        g_argmin_int64 =
            PyDataType_GetArrFuncs(reinterpret_cast<PyArray_Descr*>(int64.get()))->argmin;
        if (!g_argmin_int64) {
            PyErr_SetString(PyExc_ImportError, "NumPy offers no argmin for int64");
            return -1;
        }
    }
    // A fresh plain object: no value a caller passes can be identical to it unless taken from the
    // class itself.
    vx::PyRef marker(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    if (!marker) return -1;
    // Stored under its name-mangled form so Python code in NodeCache subclasses sees it as
    // __marker; writing tp_dict directly requires PyType_Modified to invalidate the type attribute
    // cache.
    if (PyDict_SetItemString(NodeCacheType.tp_dict, "_NodeCache__marker", marker.get()) < 0)
        return -1;
    PyType_Modified(&NodeCacheType);

    int debug = vx::debug_flag();
    if (debug < 0) return -1;
    // Assertion texts are used only when the flag reads exactly 1; a negative value means reading
    // it failed.
    g_assertions = debug == 1;
    // The marker's reference is handed to g_marker only at the very end, so any earlier failure
    // simply drops it.
    g_marker = marker.release();
    return 0;
}

}  // namespace

// exec_keepcore runs as the module's exec step, once per module object created.
VX_DEFINE_MODULE(keepcore, "vellix.keepcore",
                 "Least-recently-used caches of nodes, Python objects and numeric rows.", nullptr,
                 VX_ENTRY(exec_keepcore))
