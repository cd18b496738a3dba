// RAII for the CPython API: an owning object reference and a scoped release of the
// interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <utility>

namespace vx {

// Owns one strong reference.  Straight-line code holds PyRef instead of bare Py_DECREFs,
// so every early return is leak-free.
class PyRef {
public:
    PyRef() noexcept = default;
    explicit PyRef(PyObject* o) noexcept : o_(o) {}  // steals a new reference
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& r) noexcept : o_(std::exchange(r.o_, nullptr)) {}
    PyRef& operator=(PyRef&& r) noexcept {
        if (this != &r) {
            PyObject* old = std::exchange(o_, std::exchange(r.o_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    ~PyRef() { Py_XDECREF(o_); }

    static PyRef borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return PyRef(o);
    }
    PyObject* get() const noexcept { return o_; }
    explicit operator bool() const noexcept { return o_ != nullptr; }
    // Hands the reference to the caller.
    PyObject* release() noexcept { return std::exchange(o_, nullptr); }
    // A new reference for the caller; this one keeps its own.
    PyObject* newref() const noexcept {
        Py_XINCREF(o_);
        return o_;
    }
    void reset(PyObject* o = nullptr) noexcept {
        PyObject* old = std::exchange(o_, o);
        Py_XDECREF(old);
    }

private:
    PyObject* o_ = nullptr;
};

// Releases the interpreter lock for one scope.  Nothing inside may touch a Python object.
class GilRelease {
public:
    GilRelease() noexcept : state_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

// Takes the interpreter lock for one scope from code that may run without it.
class GilAcquire {
public:
    GilAcquire() noexcept : state_(PyGILState_Ensure()) {}
    ~GilAcquire() { PyGILState_Release(state_); }
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;

private:
    PyGILState_STATE state_;
};

}  // namespace vx
