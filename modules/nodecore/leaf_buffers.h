// What the leaf, array and variable-length-array code of vellix.nodecore shares: argument
// checks for the NumPy buffers callers hand in, index vectors, and small attribute helpers.
//
// Every buffer that HDF5 reads from or writes into is checked here first, against the
// number of bytes the call will touch: a wrong-sized, strided or read-only array raises
// instead of letting HDF5 run past its end.
#pragma once

#include "internal.h"

#include <cstdlib>
#include <memory>
#include <vector>

namespace vx::nodecore {

// `obj` is an ndarray (or a subclass), or `None` when `allow_none`; otherwise TypeError
// "Argument '<name>' has incorrect type (expected numpy.ndarray, got <type>)".  0/-1.
int check_ndarray(PyObject* obj, const char* argname, bool allow_none = false);

// An array of hsize_t taken from an integer ndarray: its own data when they already are
// C-contiguous, aligned 8-byte non-negative integers, a converted copy otherwise.
class HsizeVector {
public:
    const hsize_t* data() const noexcept { return ptr_; }
    npy_intp size() const noexcept { return n_; }
    hsize_t operator[](npy_intp i) const noexcept { return ptr_[i]; }

    // Fills the vector from `arr` (already known to be an ndarray), which must hold exactly
    // `expected` integers (any count when `expected` is negative), none of them negative.
    // ValueError / TypeError naming `argname` otherwise.  0/-1.
    int assign(PyObject* arr, const char* argname, npy_intp expected);

private:
    PyRef keep_;  // the array whose data are used (a copy when converted)
    const hsize_t* ptr_ = nullptr;
    npy_intp n_ = 0;
};

// Checks that `arr` can receive (`writable`) or provide exactly `nbytes` bytes as one
// C-ordered block.  ValueError naming `argname` otherwise.  0/-1.
int check_buffer(PyArrayObject* arr, const char* argname, size_t nbytes, bool writable);

// Size in bytes of one element of `type_id`; 0 with HDF5ExtError set on failure.
size_t type_size(hid_t type_id);

// `obj.<attr>` compared with the text `text` (a missing attribute raises).  1 equal, 0 not,
// -1 with an exception set.
int attr_is(PyObject* obj, const char* attr, const char* text);

// `self.atom.<field> == text`.  1/0, -1 with an exception set.
int atom_is(PyObject* self, const char* field, const char* text);

// The leaf's current extent (read from the dataset's dataspace) into `dims`, returning the
// rank, or -1 with HDF5ExtError set.
int dataset_extent(hid_t dataset_id, hsize_t* dims);

// Product of `n` extents; false on overflow.
bool extent_product(const hsize_t* dims, int n, hsize_t* out);

// Converts `obj` to hsize_t, raising OverflowError "can't convert negative value to hsize_t"
// for a negative value.  0/-1.
int to_hsize(PyObject* obj, hsize_t* out);

// The reads' destination for object references: HDF5 reads the references into a scratch
// buffer, which kitcore's load_reference then turns into the arrays they point at.
// Where a reader sends its data: `nparr` itself, or, for the "reference" kind, a scratch
// buffer of nparr.size references.  `prepare` checks `nparr` against `nelements` elements
// of `type_id` (bytes for plain data; an object array of that many items for references).
class ReadTarget {
public:
    int prepare(PyArrayObject* nparr, hid_t type_id, hsize_t nelements, bool reference);
    void* ptr() const noexcept { return ptr_; }
    // After a successful read: converts the references into `nparr`.  0/-1.
    int finish(hid_t dataset_id, PyArrayObject* nparr);

private:
    MallocPtr<void> refbuf_;
    void* ptr_ = nullptr;
    size_t elsize_ = 0;
    bool reference_ = false;
};

// After a read into `nparr`: a "time" atom whose memory type's byte order is not the
// machine's is swapped in place, and Time64 values become float64 seconds.  `atom` is the
// leaf's `atom` (looked up on `self` when null).  0/-1.
int time_fixup_after_read(PyObject* self, hid_t type_id, PyObject* nparr, PyObject* atom = nullptr);

// What the readers need to know of the leaf's atom, looked up once per call.
struct AtomFlags {
    PyRef atom;
    bool reference = false;  // kind "reference"
    bool time = false;       // kind "time"
    bool time64 = false;     // type "time64"
};
int read_atom_flags(PyObject* self, AtomFlags& flags);

// time_fixup_after_read with the flags already known.
int time_fixup_after_read(PyObject* self, hid_t type_id, PyObject* nparr, const AtomFlags& flags);

// Before a write from `nparr`: Time64 float64 seconds become packed values in place (the
// caller's array keeps them).  `nparr` must then be writable.  0/-1.
int time64_before_write(PyObject* self, PyArrayObject* nparr);

}  // namespace vx::nodecore
