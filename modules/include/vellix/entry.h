// The one way to define a Python entry point (a module function, a method, a getter or
// setter, a type slot).  Write the body as a plain function of the signature CPython
// expects and hand its wrapper to CPython:
//
//     static PyObject* file_flush(FileObject* self, PyObject*) { ... }
//     static PyMethodDef methods[] = {
//         VX_METHOD("flush", file_flush, METH_NOARGS, "..."),
//         VX_METHOD_END,
//     };
//     type.tp_init = VX_ENTRY(file_init);
//
// The wrapper
//   - casts the body to the slot's type (the body may take its own object type for self),
//   - starts the HDF5-quiet guard (vellix/h5quiet.h) before the body runs,
//   - turns a C++ exception escaping the body into a Python one: std::bad_alloc into
//     MemoryError, vx::PythonError (a Python exception is already set) into itself, any
//     other into SystemError with the exception's text; the slot then returns its failure
//     value (NULL for objects, -1 for int and Py_ssize_t results).
//
// A void slot (tp_dealloc) reports an escaping exception as unraisable and keeps the
// pending exception of the caller.
#pragma once

#include "vellix/h5quiet.h"
#include "vellix/pycompat.h"

#include <exception>
#include <new>
#include <type_traits>

namespace vx {

// Thrown by code deep inside an entry point after it has set a Python exception.
struct PythonError {};

// Sets the Python exception for the C++ exception being handled.  Call only in a catch.
inline void set_python_error_from_current() noexcept {
    try {
        throw;
    } catch (const PythonError&) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "an error was signalled without an exception");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_SystemError, "internal error: %s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "internal error: unknown C++ exception");
    }
}

namespace entry_detail {

template <typename R>
constexpr R failure_value() noexcept {
    if constexpr (std::is_pointer_v<R>)
        return nullptr;
    else
        return static_cast<R>(-1);
}

}  // namespace entry_detail

template <auto F>
struct Entry;

template <typename R, typename... A, bool NE, R (*F)(A...) noexcept(NE)>
struct Entry<F> {
    static R call(A... a) noexcept {
        QuietHdf5 quiet;
        if constexpr (std::is_void_v<R>) {
            try {
                F(a...);
            } catch (...) {
                PyObject* pending = pycompat::take_exception();
                set_python_error_from_current();
                PyErr_WriteUnraisable(nullptr);
                pycompat::restore_exception(pending);
            }
        } else {
            try {
                return F(a...);
            } catch (...) {
                set_python_error_from_current();
                return entry_detail::failure_value<R>();
            }
        }
    }
};

// For C callbacks that run with the interpreter lock held and report failure as a Python
// exception plus a failure value (HDF5 iteration callbacks building Python objects):
//     return vx::py_nothrow(herr_t{-1}, [&] { ... });
template <typename R, typename Body>
R py_nothrow(R failure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        set_python_error_from_current();
        return failure;
    }
}

}  // namespace vx

// The wrapper of `f` (a function name, possibly qualified), as a pointer of f's own type.
#define VX_ENTRY(f) (&::vx::Entry<f>::call)
// The wrapper of `f` cast to the type CPython stores in a PyMethodDef.
#define VX_CFUNC(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(VX_ENTRY(f)))
// One PyMethodDef row.
#define VX_METHOD(name, f, flags, doc) {name, VX_CFUNC(f), flags, doc}
#define VX_METHOD_END {nullptr, nullptr, 0, nullptr}
// A PyGetSetDef row (setter may be nullptr).
#define VX_GETTER(f) reinterpret_cast<getter>(reinterpret_cast<void (*)()>(VX_ENTRY(f)))
#define VX_SETTER(f) reinterpret_cast<setter>(reinterpret_cast<void (*)()>(VX_ENTRY(f)))
