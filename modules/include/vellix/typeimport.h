// Publishing and binding what the package's extension modules share across modules: their
// extension types, checked against the instance layouts compiled into the importer, and the
// capsules that hold native functions and method lists.  keepcore.h, nodecore.h and capi.h
// bind through these helpers, so every importer refuses a mismatched build the same way.
#pragma once

#include "vellix/pyref.h"

#include <cstddef>
#include <cstring>

namespace vx {

// The attribute under which an extension type publishes its native method list (a capsule
// named by the list's layout text).  Defined here, where the lists are published and bound,
// so that keepcore.h and nodecore.h reach it without toolkit.h (which needs HDF5's headers).
inline constexpr char kNativeMethodsAttr[] = "__vx_native_methods__";

}  // namespace vx

namespace vx::typeimport {

// `module`.`name`, looked up in the module object `mod`: it must be a type whose instances
// are at least `size` bytes (a smaller one was built from another layout).  Returns the type
// (a new reference), or an empty PyRef with an exception set.
inline PyRef import_type(PyObject* mod, const char* module, const char* name, size_t size) {
    PyRef t(PyObject_GetAttrString(mod, name));
    if (!t) return t;
    if (!PyType_Check(t.get())) {
        PyErr_Format(PyExc_TypeError, "%s.%s is not a type object", module, name);
        return PyRef();
    }
    auto* tp = reinterpret_cast<PyTypeObject*>(t.get());
    if (static_cast<size_t>(tp->tp_basicsize) < size) {
        PyErr_Format(PyExc_ValueError,
                     "%s.%s size changed, may indicate binary incompatibility. "
                     "Expected %zu from C header, got %zd from PyObject",
                     module, name, size, tp->tp_basicsize);
        return PyRef();
    }
    return t;
}

// The address held by `cap`, a capsule that must be named exactly `expected` (compared byte
// for byte: the name is the interface the importer was compiled against).  `kind`, `module`
// and `name` say in messages what the capsule stands for ("C function", "vellix.kitcore",
// "malloc_dims").  Returns the address, or NULL with ImportError set.
inline void* capsule_pointer(PyObject* cap, const char* kind, const char* module, const char* name,
                             const char* expected) {
    if (!PyCapsule_CheckExact(cap)) {
        PyErr_Format(PyExc_ImportError, "%s %s.%s is not a capsule", kind, module, name);
        return nullptr;
    }
    const char* got = PyCapsule_GetName(cap);
    if (got == nullptr && PyErr_Occurred()) return nullptr;
    if (got == nullptr || std::strcmp(got, expected) != 0) {
        PyErr_Format(PyExc_ImportError, "%s %s.%s has wrong signature (expected %s, got %s)", kind,
                     module, name, expected, got ? got : "<unnamed>");
        return nullptr;
    }
    void* p = PyCapsule_GetPointer(cap, got);
    if (p == nullptr && !PyErr_Occurred())
        PyErr_Format(PyExc_ImportError, "%s %s.%s has a NULL address", kind, module, name);
    return p;
}

// The native method list `type` publishes: the capsule in its attribute `attr`, named
// `expected`.  `module` and `name` name the type in messages.  NULL with an exception set.
inline const void* native_methods(PyObject* type, const char* attr, const char* module,
                                  const char* name, const char* expected) {
    PyRef cap(PyObject_GetAttrString(type, attr));
    if (!cap) return nullptr;
    return capsule_pointer(cap.get(), "native method list of", module, name, expected);
}

// Publishes a type's native method list: a capsule named `capsule` holding `table`, in the
// type's dict under `attr`.  Returns 0, or -1 with an exception set.
inline int publish_native_methods(PyTypeObject* type, const char* attr, const void* table,
                                  const char* capsule) {
    PyRef cap(PyCapsule_New(const_cast<void*>(table), capsule, nullptr));
    if (!cap) return -1;
    if (PyDict_SetItemString(type->tp_dict, attr, cap.get()) < 0) return -1;
    PyType_Modified(type);
    return 0;
}

}  // namespace vx::typeimport
