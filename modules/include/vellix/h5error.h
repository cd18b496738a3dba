// Raising the package's HDF5ExtError from extension code.
#pragma once

#include "vellix/pyref.h"

namespace vx {

// Raises `cls`(msg), or `cls`(msg, h5bt=False) when HDF5's error stack is not wanted.  `cls`
// is HDF5ExtError as the module looked it up; `msg` is borrowed.  Building the exception
// records HDF5's current error stack, so call this before any cleanup that calls HDF5.
// Always returns NULL (with the new exception set, or whatever failed while building it).
inline PyObject* raise_hdf5_error(PyObject* cls, PyObject* msg, bool h5bt = true) {
    PyRef exc;
    if (h5bt) {
        exc.reset(PyObject_CallOneArg(cls, msg));
    } else {
        PyRef args(PyTuple_Pack(1, msg));
        PyRef kw(Py_BuildValue("{s:O}", "h5bt", Py_False));
        if (!args || !kw) return nullptr;
        exc.reset(PyObject_Call(cls, args.get(), kw.get()));
    }
    if (!exc) return nullptr;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return nullptr;
}

}  // namespace vx
