// What the translation units of vellix.seekcore share: the index array types, the bound
// types of nodecore and keepcore, argument conversions and the per-object lock.
#pragma once

#include "vellix/toolkit.h"
#include "vellix/errors.h"
#include "vellix/h5handle.h"
#include "vellix/h5quiet.h"
#include "vellix/keepcore.h"
#include "vellix/nodecore.h"
#include "vellix/npcompat.h"
#include "vellix/seekcore.h"

#include <cstdint>

namespace vx::seekcore {

extern PyTypeObject IndexType;
extern PyTypeObject CacheArrayType;
extern PyTypeObject IndexArrayType;
extern PyTypeObject LastRowArrayType;

// The native method lists (filled at start-up: they begin with a copy of Leaf's).
extern CacheArrayMethods cachearray_methods;
extern IndexArrayMethods indexarray_methods;
extern nodecore::LeafMethods lastrowarray_methods;

// Types bound from the other modules at start-up.
extern nodecore::Types nc;
extern keepcore::Types kc;

// Arguments of a module function whose `n` arguments (named `names`) are all required, by
// position or keyword, into `out`; the interpreter's usual texts for a wrong count, an
// unknown keyword and a doubled one.  0, or -1 with TypeError.
int parse_required(const char* fname, PyObject* args, PyObject* kwds, const char* const* names,
                   Py_ssize_t n, PyObject** out);

// Module functions (keysort.cpp, bisect_seq.cpp, types.cpp).
PyObject* keysort(PyObject* module, PyObject* args, PyObject* kwds);
PyObject* bisect_left_seq(PyObject* module, PyObject* args, PyObject* kwds);
PyObject* bisect_right_seq(PyObject* module, PyObject* args, PyObject* kwds);
PyObject* unpickle_index(PyObject* module, PyObject* args);
extern const char keysort_doc[];
extern const char bisect_left_doc[];
extern const char bisect_right_doc[];

// Python-visible readers (readers.cpp).
PyObject* ia_read_index_slice(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* ia_init_sorted_slice(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* ia_read_sorted_slice(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* lr_read_index_slice(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* lr_read_sorted_slice(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* stored_layout(PyObject* module, PyObject* args, PyObject* kwds);

// The twelve range searches (search.cpp), in suffix order.
#define VX_SEEK_SEARCH_DECL(X) \
    PyObject* search_bin_na_##X(PyObject* self, PyObject* args, PyObject* kwds);
VX_SEEK_SEARCH_DECL(b)
VX_SEEK_SEARCH_DECL(ub)
VX_SEEK_SEARCH_DECL(s)
VX_SEEK_SEARCH_DECL(us)
VX_SEEK_SEARCH_DECL(i)
VX_SEEK_SEARCH_DECL(ui)
VX_SEEK_SEARCH_DECL(ll)
VX_SEEK_SEARCH_DECL(ull)
VX_SEEK_SEARCH_DECL(e)
VX_SEEK_SEARCH_DECL(f)
VX_SEEK_SEARCH_DECL(d)
VX_SEEK_SEARCH_DECL(g)
#undef VX_SEEK_SEARCH_DECL

// Native methods of CacheArray and IndexArray (readers.cpp).
int cachearray_initread(CacheArrayObject* self, int nbounds);
int cachearray_read_slice(CacheArrayObject* self, hsize_t nrow, hsize_t start, hsize_t stop,
                          void* rbuf);
void* indexarray_read_sorted_slice(IndexArrayObject* self, hsize_t irow, hsize_t start,
                                   hsize_t stop);
void* indexarray_get_lru_bounds(IndexArrayObject* self, int nrow, int nbounds);
void* indexarray_get_lru_sorted(IndexArrayObject* self, int nrow, int ncs, int nchunk, int cs);

// The element kinds of the searches, in the order of their suffixes.
enum SearchKind : int32_t { kB, kUB, kS, kUS, kI, kUI, kLL, kULL, kE, kF, kD, kG, kNumKinds };
extern const char* const kind_suffix[kNumKinds];
// The search kind of a NumPy type number, or -1.
int32_t kind_of_type_num(int type_num) noexcept;

// ---------------------------------------------------------------- conversions

// hsize_t from a Python int (or __index__): OverflowError "can't convert negative value to
// hsize_t" for a negative one.  0/-1.
int to_hsize(PyObject* obj, hsize_t* out);
// Integer conversion through int / __int__ (a float truncates), as native int arguments
// take them.  TypeError "an integer is required" without one.  New reference or NULL.
PyRef integer_of(PyObject* obj);
// 32-bit signed int through integer_of ("value too large to convert to int").  0/-1.
int to_int32(PyObject* obj, int32_t* out);
// `obj.<name>` as a 32-bit signed int.  0/-1.
int int32_attr(PyObject* obj, const char* name, int32_t* out);

// The ndarray `obj` checked for use as a raw buffer: an ndarray (not None), C-contiguous,
// aligned, writeable, of items of `itemsize` bytes (0: any).  `what` names it in messages.
// Borrowed array, or NULL with TypeError / ValueError.
PyArrayObject* checked_buffer(PyObject* obj, const char* what, npy_intp itemsize);

// Bytes per element of an HDF5 type; 0 with HDF5ExtError on failure.
size_t h5_type_size(hid_t type_id, const char* what);

// ---------------------------------------------------------------- the object lock

// Holds an IndexArray's lock for one scope.  Waiting releases the interpreter lock, so a
// thread reading from the file under the lock can finish; re-entering from the thread that
// holds it raises RuntimeError instead of deadlocking (ok() is false then).
class ObjectLock {
public:
    explicit ObjectLock(IndexArrayObject* obj);
    ~ObjectLock();
    bool ok() const noexcept { return held_; }
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

private:
    IndexArrayObject* obj_;
    bool held_ = false;
};

// The arrays the object writes through or reads from, checked again and their data taken
// afresh (under the object's lock): the Python layer may have resized one in place or made
// it read-only since _init_sorted_slice.  0, or -1 with ValueError.
int refresh_buffers(IndexArrayObject* self);

inline IndexArrayObject* as_index_array(PyObject* o) {
    return reinterpret_cast<IndexArrayObject*>(o);
}
inline nodecore::LeafObject* as_leaf(PyObject* o) {
    return reinterpret_cast<nodecore::LeafObject*>(o);
}

}  // namespace vx::seekcore
