// What every extension module of the package needs, in one place: entry points (entry.h),
// the module's namespace, type-object helpers, owning pointers for C memory, the exception
// stash, UTF-8 conversion and the name under which types publish native method lists.
//
// Every module follows one pattern: modules/<name>/internal.h includes this header (and
// vellix/errors.h when it raises HDF5ExtError, vellix/npcompat.h when it uses NumPy) and
// declares the module's own shared names in namespace vx::<name>; module.cpp's exec starts
// with vx::bind_module_namespace and is given to VX_DEFINE_MODULE (vellix/module.h).
#pragma once

#include "vellix/entry.h"
#include "vellix/export.h"
#include "vellix/memory.h"
#include "vellix/pycompat.h"
#include "vellix/pyref.h"
#include "vellix/typeimport.h"

namespace vx {

// ---------------------------------------------------------------- the module's namespace

namespace toolkit_detail {
// This extension module's dict (a strong reference for the life of the process: modules
// are initialised once per process and never unloaded).  One per shared object.
inline PyObject* module_dict = nullptr;
}  // namespace toolkit_detail

// Binds the module's namespace for global().  Call once in the module's exec.  0/-1.
inline int bind_module_namespace(PyObject* module) {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    if (dict == nullptr) return -1;
    Py_XSETREF(toolkit_detail::module_dict, Py_NewRef(dict));
    return 0;
}

// The module's namespace (borrowed; lives for the process), NULL before exec bound it.
inline PyObject* module_namespace() noexcept {
    return toolkit_detail::module_dict;
}

// The module global `name`, looked up at call time (so the Python layer and the tests may
// rebind it).  Always a new reference; empty with NameError set when missing.
inline PyRef global(const char* name) {
    PyObject* dict = toolkit_detail::module_dict;
    if (dict == nullptr) {
        PyErr_Format(PyExc_SystemError, "module namespace not bound (looking up %s)", name);
        return PyRef();
    }
    PyObject* v = PyDict_GetItemString(dict, name);  // borrowed
    if (v == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        return PyRef();
    }
    return PyRef::borrow(v);
}

// ---------------------------------------------------------------- types

// A zero-filled static type object (refcount 1, like a static type's), ready for its slots.
inline PyTypeObject blank_type() {
    PyTypeObject t{};
    reinterpret_cast<PyObject*>(&t)->ob_refcnt = 1;
    return t;
}

// kNativeMethodsAttr, the attribute under which an extension type publishes its native
// method list, comes from vellix/typeimport.h.

// `o` viewed as the object layout T (no check: the caller knows the type).
template <typename T>
inline T* as(PyObject* o) noexcept {
    return reinterpret_cast<T*>(o);
}
template <typename T>
inline PyObject* as_object(T* o) noexcept {
    return reinterpret_cast<PyObject*>(o);
}

// ---------------------------------------------------------------- exceptions

// Keeps the thread's pending exception aside for one scope and puts it back at the end
// (deallocations and cleanup code must neither lose nor raise one).  Every site that saves
// and restores an exception uses this.
class ErrorStash {
public:
    ErrorStash() noexcept : exc_(pycompat::take_exception()) {}
    ~ErrorStash() {
        if (pending_) pycompat::restore_exception(exc_);
    }
    ErrorStash(const ErrorStash&) = delete;
    ErrorStash& operator=(const ErrorStash&) = delete;
    // The stashed exception (borrowed; NULL when none).
    PyObject* get() const noexcept { return exc_; }
    // Puts the exception back now; the destructor then does nothing.
    void restore() noexcept {
        pending_ = false;
        pycompat::restore_exception(std::exchange(exc_, nullptr));
    }
    // Drops the stashed exception (the one raised since replaces it); the destructor then
    // does nothing.
    void discard() noexcept {
        pending_ = false;
        Py_CLEAR(exc_);
    }

private:
    PyObject* exc_;
    bool pending_ = true;  // the destructor still has to put exc_ back
};

// ---------------------------------------------------------------- text

// `obj.encode("utf-8")`, which must give bytes holding no NUL byte (HDF5 would stop a
// name there and act on another object).  Empty with the encoder's exception, TypeError or
// ValueError set otherwise.
inline PyRef encode_utf8(PyObject* obj) {
    PyRef b(PyObject_CallMethod(obj, "encode", "s", "utf-8"));
    if (!b) return b;
    if (!PyBytes_Check(b.get())) {
        PyErr_Format(PyExc_TypeError, "Expected bytes, got %.200s", Py_TYPE(b.get())->tp_name);
        return PyRef();
    }
    if (strlen(PyBytes_AS_STRING(b.get())) != static_cast<size_t>(PyBytes_GET_SIZE(b.get()))) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return PyRef();
    }
    return b;
}

// A native text decoded as UTF-8 (strict).
inline PyObject* decode_utf8(const char* text) {
    return PyUnicode_FromString(text);
}

}  // namespace vx
