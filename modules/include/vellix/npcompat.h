// NumPy C API for every module that uses it: built against NumPy 2 headers with a target
// API old enough for NumPy 1.20+ at run time.  Dtype fields are reached only through the
// accessors that exist in both major versions (PyDataType_ELSIZE, PyDataType_GetArrFuncs,
// ...), never through struct fields that moved in NumPy 2.
//
// Each module has one NumPy C-API table: its internal.h defines VX_NUMPY_TABLE to the
// table's name before including this header, and the one translation unit that imports
// the table (module.cpp) defines VX_NUMPY_IMPORTS first.
#pragma once

#ifndef VX_NUMPY_TABLE
#error "define VX_NUMPY_TABLE (the module's NumPy C-API table) before including npcompat.h"
#endif
#define PY_ARRAY_UNIQUE_SYMBOL VX_NUMPY_TABLE
#ifndef VX_NUMPY_IMPORTS
#define NO_IMPORT_ARRAY
#endif

#include "vellix/pyref.h"

#include <numpy/arrayobject.h>

#if NPY_ABI_VERSION < 0x02000000
#error "build against NumPy 2 headers (they serve NumPy 1.20+ at run time)"
#endif

namespace vx {

inline PyArrayObject* as_array(PyObject* o) noexcept {
    return reinterpret_cast<PyArrayObject*>(o);
}

// Item size of a dtype, in bytes.
inline npy_intp dtype_itemsize(PyArray_Descr* d) noexcept {
    return PyDataType_ELSIZE(d);
}

// True when `a` is a C-contiguous, aligned, writeable array of `nbytes` bytes in all.
inline bool is_writable_c_buffer(PyArrayObject* a, npy_intp nbytes) noexcept {
    return PyArray_ISCARRAY(a) && PyArray_NBYTES(a) == nbytes;
}

}  // namespace vx
