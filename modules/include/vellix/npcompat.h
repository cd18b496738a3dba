// NumPy C API for every module that uses it: built against NumPy 2 headers with a target
// API old enough for NumPy 1.20+ at run time.  Dtype fields are reached only through the
// accessors that exist in both major versions (PyDataType_ELSIZE, PyDataType_GetArrFuncs,
// ...), never through struct fields that moved in NumPy 2.
//
// Each module has one NumPy C-API table, filled by import_array in its module.cpp.  The
// build names it for every file of the module on the compiler's command line
// (vellix_add_module: PY_ARRAY_UNIQUE_SYMBOL, and NO_IMPORT_ARRAY for all files but
// module.cpp), so that it holds whichever header reaches NumPy first: NumPy 2.5's
// ndarraytypes.h declares the table too, and a file that read it unnamed had an empty table
// of its own.  (A one-file module built otherwise, such as a test's, may leave the table
// unnamed: NumPy then gives that file a table of its own.)  NumPy's headers are read through
// this one only, and first.
#pragma once

#if defined(NPY_ABI_VERSION) || defined(NUMPY_CORE_INCLUDE_NUMPY_NDARRAYTYPES_H_)
#error "a NumPy header was read before vellix/npcompat.h: reach NumPy through vellix/npcompat.h only"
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
