// One source for every supported CPython (3.11 and newer, 3.13 free-threaded included):
// the calls whose spelling changed between versions.
#pragma once

#include "vellix/pyref.h"

namespace vx::pycompat {

// Takes the pending exception off the thread (a new reference, or NULL when none).
inline PyObject* take_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Sets `exc` (a new reference, stolen; NULL clears) as the pending exception.
inline void restore_exception(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    if (exc == nullptr) {
        PyErr_Clear();
        return;
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

// Takes `key` out of `dict` in one probe: 1 with its value in `*value`, 0 when it was not
// there, -1 with an exception set.
inline int dict_pop(PyObject* dict, PyObject* key, PyRef* value) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* raw = nullptr;
    const int found = PyDict_Pop(dict, key, &raw);
    if (found > 0) value->reset(raw);
    return found;
#else
    // The dict itself serves as the "not there" default: it is never one of its values.
    PyRef popped(_PyDict_Pop(dict, key, dict));
    if (!popped) return -1;
    if (popped.get() == dict) return 0;
    *value = std::move(popped);
    return 1;
#endif
}

// The object `ref` (a weak reference) points at: 1 with a new reference in `*out`, 0 when
// it is gone, -1 with an exception set.  PyWeakref_GetObject's borrowed result is deprecated
// from 3.13 on (another thread may drop the object under a borrowed pointer).
inline int weakref_get(PyObject* ref, PyRef* out) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* obj = nullptr;
    const int found = PyWeakref_GetRef(ref, &obj);
    if (found > 0) out->reset(obj);
    return found;
#else
    PyObject* obj = PyWeakref_GetObject(ref);  // borrowed
    if (obj == nullptr) return -1;
    if (obj == Py_None) return 0;
    *out = PyRef::borrow(obj);
    return 1;
#endif
}

}  // namespace vx::pycompat
