// The one family of HDF5ExtError raisers, and Python values as HDF5 identifiers.
//
//     return vx::raise_hdf5("Problems creating the table");                 // with the stack
//     return vx::raise_hdf5(vx::no_stack, "Row out of range");              // h5bt=False
//     return vx::raise_hdf5_fmt("Non-existing node ``%s`` under ``%S``", name, path);
//     return vx::raise_hdf5_obj(msg_object);
//
// All of them go through raise_hdf5_obj, which builds the exception at once: building it
// records HDF5's current error stack (kitcore's `_dump_h5_backtrace`), so raise before any
// cleanup that calls HDF5.  Once recorded, HDF5's stack is cleared, so a thread whose last
// HDF5 call failed leaves nothing behind when it exits.
//
// Formats follow PyUnicode_FromFormat.  Objects reach a message through %S (str()) or %R
// (repr()), never %U: %U trusts its argument to be a str and crashes on anything else.
// Texts that come from a file (names, paths) are arguments, never part of the format.
//
// The class raised is the module's own global HDF5ExtError, looked up at call time in the
// namespace bound by vx::bind_module_namespace (vellix/toolkit.h).
#pragma once

#include "vellix/h5quiet.h"
#include "vellix/toolkit.h"

#include <hdf5.h>

#include <cstdarg>
#include <cstring>

namespace vx {

// Whether the exception records HDF5's error stack.  no_stack is for failures where no
// HDF5 call failed; it passes `<keyword>=False` (h5bt by default; rowcore passes h5tb).
struct Stack {
    bool record;
    const char* keyword;
};
inline constexpr Stack with_stack{true, "h5bt"};
inline constexpr Stack no_stack{false, "h5bt"};
inline constexpr Stack no_stack_h5tb{false, "h5tb"};

namespace errors_detail {

// Adds a filter's reason to the HDF5 records `exc` keeps (`h5backtrace`), last, where HDF5
// 1.10 itself shows what a filter pushed (walked from the API call inwards), unless a record
// already says it.  0, or -1 with an exception set.
inline int add_filter_failure(PyObject* exc, const filters::FailureNote& note) {
    PyRef records(PyObject_GetAttrString(exc, "h5backtrace"));
    if (!records) return -1;
    PyRef desc(PyUnicode_DecodeUTF8(note.text, static_cast<Py_ssize_t>(std::strlen(note.text)),
                                    "replace"));
    if (!desc) return -1;
    if (PyList_Check(records.get())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.get()); i++) {
            PyObject* r = PyList_GET_ITEM(records.get(), i);
            if (!PyTuple_Check(r) || PyTuple_GET_SIZE(r) != 4) continue;
            const int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(r, 3), desc.get(), Py_EQ);
            if (same != 0) return same < 0 ? -1 : 0;
        }
    } else {
        records.reset(PyList_New(0));
        if (!records || PyObject_SetAttrString(exc, "h5backtrace", records.get()) < 0) return -1;
    }
    PyRef record(Py_BuildValue("(sIsO)", note.file, note.line, note.func, desc.get()));
    if (!record) return -1;
    return PyList_Append(records.get(), record.get());
}

}  // namespace errors_detail

// Raises HDF5ExtError(msg).  `msg` is borrowed; NULL passes the pending exception through
// (the message itself failed to build).  Always returns NULL.
//
// With the stack recorded, a reason that a filter gave for failing to decode within this call
// into the package is added to the records (HDF5 1.14 drops it from its stack): taken before
// the exception is built, since building it enters kitcore, whose guard forgets the note.
inline PyObject* raise_hdf5_obj(Stack stack, PyObject* msg) {
    if (msg == nullptr) return nullptr;
    PyRef cls = global("HDF5ExtError");
    if (!cls) return nullptr;
    PyRef exc;
    if (stack.record) {
        filters::FailureNote note;
        const bool noted = take_filter_failure(&note);
        exc.reset(PyObject_CallOneArg(cls.get(), msg));
        H5Eclear2(H5E_DEFAULT);
        // The reason only adds to the error: failing to add it must not replace the error.
        if (exc && noted && errors_detail::add_filter_failure(exc.get(), note) < 0) PyErr_Clear();
    } else {
        PyRef args(PyTuple_Pack(1, msg));
        PyRef kw(Py_BuildValue("{s:O}", stack.keyword, Py_False));
        if (!args || !kw) return nullptr;
        exc.reset(PyObject_Call(cls.get(), args.get(), kw.get()));
    }
    if (!exc) return nullptr;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return nullptr;
}
inline PyObject* raise_hdf5_obj(PyObject* msg) {
    return raise_hdf5_obj(with_stack, msg);
}

inline PyObject* raise_hdf5(Stack stack, const char* msg) {
    PyRef m(PyUnicode_FromString(msg));
    return raise_hdf5_obj(stack, m.get());
}
inline PyObject* raise_hdf5(const char* msg) {
    return raise_hdf5(with_stack, msg);
}

inline PyObject* raise_hdf5_vfmt(Stack stack, const char* fmt, va_list ap) {
    PyRef m(PyUnicode_FromFormatV(fmt, ap));
    return raise_hdf5_obj(stack, m.get());
}
inline PyObject* raise_hdf5_fmt(Stack stack, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyObject* r = raise_hdf5_vfmt(stack, fmt, ap);
    va_end(ap);
    return r;
}
inline PyObject* raise_hdf5_fmt(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyObject* r = raise_hdf5_vfmt(with_stack, fmt, ap);
    va_end(ap);
    return r;
}

// A Python int (anything with __index__) as hid_t.  0, or -1 with TypeError/OverflowError.
inline int to_hid(PyObject* obj, hid_t* out) {
    static_assert(sizeof(hid_t) == sizeof(long long));
    if (obj == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an HDF5 identifier is required, not NULL");
        return -1;
    }
    PyRef index(PyNumber_Index(obj));
    if (!index) return -1;
    const long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) return -1;
    *out = static_cast<hid_t>(v);
    return 0;
}

// `obj.<attr>` as hid_t (`_v_objectid` by default).  0/-1.
inline int hid_attr(PyObject* obj, hid_t* out, const char* attr = "_v_objectid") {
    PyRef v(PyObject_GetAttrString(obj, attr));
    if (!v) return -1;
    return to_hid(v.get(), out);
}

}  // namespace vx
