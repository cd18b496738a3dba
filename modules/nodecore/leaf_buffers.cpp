// Argument checks and small helpers shared by Leaf, Array and VLArray.
#include "leaf_buffers.h"

#include <array>
#include <cstring>
#include <limits>

namespace vx::nodecore {

int check_ndarray(PyObject* obj, const char* argname, bool allow_none) {
    if (allow_none && obj == Py_None) return 0;
    if (obj != nullptr && PyArray_Check(obj)) return 0;
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
                 "numpy.ndarray", obj ? Py_TYPE(obj)->tp_name : "NULL");
    return -1;
}

// Type checks come before the count check, so a float array of the wrong length reports TypeError.
// On any failure the vector keeps its previous contents, because ptr_, n_ and keep_ are only set
// at the end.
int HsizeVector::assign(PyObject* obj, const char* argname, npy_intp expected) {
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    const int typenum = PyArray_TYPE(arr);
    const bool is_signed = PyTypeNum_ISSIGNED(typenum);
    if (!PyTypeNum_ISINTEGER(typenum)) {
        PyErr_Format(PyExc_TypeError, "'%s' must hold integers, not %s", argname,
                     PyArray_DESCR(arr)->typeobj->tp_name);
        return -1;
    }
    const npy_intp n = PyArray_SIZE(arr);
    if (expected >= 0 && n != expected) {
        PyErr_Format(PyExc_ValueError, "'%s' must hold %zd values (one per dimension), not %zd",
                     argname, static_cast<Py_ssize_t>(expected), static_cast<Py_ssize_t>(n));
        return -1;
    }
    PyRef use;
    // An already C-ordered, aligned array of 8-byte integers is used in place through a new
    // reference. Anything else, such as an int32 array or a strided view, is cast by NumPy into a
    // contiguous 8-byte array of the same signedness.
    if (PyArray_ISCARRAY_RO(arr) && PyArray_ITEMSIZE(arr) == 8) {
        use = PyRef::borrow(obj);
    } else {
        // Signed values go through int64 so that negative ones can be seen and refused.
        use.reset(PyArray_FROMANY(obj, is_signed ? NPY_INT64 : NPY_UINT64, 0, 0,
                                  NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST));
        if (!use) return -1;
    }
    auto* a = reinterpret_cast<PyArrayObject*>(use.get());
    // Only signed sources are scanned. Once checked, an int64 value of at least zero has the same
    // bits as the hsize_t it is read as: 5 stays 5, whereas -1 would read as 2^64-1.
    if (is_signed) {
        const auto* v = static_cast<const int64_t*>(PyArray_DATA(a));
        for (npy_intp i = 0; i < n; ++i) {
            if (v[i] < 0) {
                PyErr_Format(PyExc_ValueError, "'%s' holds the negative value %lld at position %zd",
                             argname, static_cast<long long>(v[i]), static_cast<Py_ssize_t>(i));
                return -1;
            }
        }
    }
    // ptr_ points into the data of the array that keep_ holds, so it stays valid for as long as
    // keep_ keeps that array.
    ptr_ = static_cast<const hsize_t*>(PyArray_DATA(a));
    n_ = n;
    keep_ = std::move(use);
    return 0;
}

// Contiguity is checked first, then writability (only when asked), then the byte count. The bytes
// are compared, not the shape: a (2,3) float64 array matches a request of 48 bytes just as a (6,)
// float64 one does.
int check_buffer(PyArrayObject* arr, const char* argname, size_t nbytes, bool writable) {
    if (!PyArray_IS_C_CONTIGUOUS(arr)) {
        PyErr_Format(PyExc_ValueError, "'%s' must be a C-contiguous array", argname);
        return -1;
    }
    if (writable && !PyArray_ISWRITEABLE(arr)) {
        PyErr_Format(PyExc_ValueError, "'%s' must be a writeable array", argname);
        return -1;
    }
    const auto have = static_cast<size_t>(PyArray_NBYTES(arr));
    if (have != nbytes) {
        PyErr_Format(PyExc_ValueError,
                     "'%s' holds %zu bytes, but the data to %s take %zu bytes (check its shape "
                     "and dtype against the dataset's)",
                     argname, have, writable ? "read" : "write", nbytes);
        return -1;
    }
    return 0;
}

size_t type_size(hid_t type_id) {
    const size_t n = H5Tget_size(type_id);
    // A size of zero marks failure. The error is raised here and 0 is still returned, so callers
    // test for 0.
    if (n == 0) raise_hdf5("Problems getting the size of the dataset's type.");
    return n;
}

namespace {

// `value == text`: 1 equal, 0 not, -1 with an exception set.
int value_is(PyObject* value, const char* text) {
    // A str is compared with the ASCII text directly, without building an object. Any other value
    // goes through Python equality against a new str, so the result depends on that value's own
    // __eq__.
    if (PyUnicode_Check(value)) return PyUnicode_CompareWithASCIIString(value, text) == 0;
    PyRef t(PyUnicode_FromString(text));
    if (!t) return -1;
    return PyObject_RichCompareBool(value, t.get(), Py_EQ);
}

// The interned name `text`, made on first use and kept for the life of the process (as the
// module is).  Looking attributes up by an interned name lets CPython's type attribute cache
// answer; a fresh string each call misses it and walks the leaf classes' whole MRO, which
// showed on every small read.  Borrowed reference, or NULL with an exception set.
PyObject* interned_name(PyObject*& slot, const char* text) {
    // A failed interning leaves the slot null, so the next call tries again. Once set, the slot is
    // never released.
    if (slot == nullptr) slot = PyUnicode_InternFromString(text);
    return slot;
}

// Each slot is used by get_attr_cached for one attribute name and is filled on first use.
PyObject* g_name_atom = nullptr;
PyObject* g_name_kind = nullptr;
PyObject* g_name_type = nullptr;

// obj.<name> by a cached interned name.  New reference, or NULL with an exception set.
PyObject* get_attr_cached(PyObject* obj, PyObject*& slot, const char* text) {
    PyObject* name = interned_name(slot, text);
    return name ? PyObject_GetAttr(obj, name) : nullptr;
}

}  // namespace

int attr_is(PyObject* obj, const char* attr, const char* text) {
    // Unlike atom_is, this looks the attribute up by a fresh C string rather than a cached
    // interned name.
    PyRef v(PyObject_GetAttrString(obj, attr));
    if (!v) return -1;
    return value_is(v.get(), text);
}

int atom_is(PyObject* self, const char* field, const char* text) {
    PyRef atom(get_attr_cached(self, g_name_atom, "atom"));
    if (!atom) return -1;
    return attr_is(atom.get(), field, text);
}

// dims must have room for H5S_MAX_RANK entries. The rank is tested against that bound before the
// extents are written into dims, and the short-circuit || skips the write when the rank is out of
// range. Hid holds the dataspace for the rest of the call.
int dataset_extent(hid_t dataset_id, hsize_t* dims) {
    Hid space(H5Dget_space(dataset_id));
    if (!space) {
        raise_hdf5("Problems getting the dataspace of the dataset.");
        return -1;
    }
    const int rank = H5Sget_simple_extent_ndims(space);
    if (rank < 0 || rank > H5S_MAX_RANK || H5Sget_simple_extent_dims(space, dims, nullptr) < 0) {
        raise_hdf5("Problems getting the extent of the dataset.");
        return -1;
    }
    return rank;
}

// The empty product is 1, so n == 0 (a scalar dataset) gives one element. *out is only written on
// success; extents {2^32, 2^32} overflow 64 bits and return false with *out untouched.
bool extent_product(const hsize_t* dims, int n, hsize_t* out) {
    hsize_t p = 1;
    for (int i = 0; i < n; ++i) {
        if (__builtin_mul_overflow(p, dims[i], &p)) return false;
    }
    *out = p;
    return true;
}

int to_hsize(PyObject* obj, hsize_t* out) {
    uint64_t v = 0;
    // The bound is hsize_t's own maximum, so only negatives and values beyond that type's range
    // are refused.
    if (to_unsigned(obj, "hsize_t", std::numeric_limits<hsize_t>::max(), &v) < 0) return -1;
    *out = static_cast<hsize_t>(v);
    return 0;
}

// reference_ and elsize_ are stored before any check can fail, because finish reads them. The byte
// count, nelements times the element size, is computed with an overflow check before any buffer is
// compared or allocated.
int ReadTarget::prepare(PyArrayObject* nparr, hid_t type_id, hsize_t nelements, bool reference) {
    reference_ = reference;
    elsize_ = type_size(type_id);
    if (elsize_ == 0) return -1;
    hsize_t nbytes = 0;
    if (__builtin_mul_overflow(nelements, static_cast<hsize_t>(elsize_), &nbytes)) {
        PyErr_SetString(PyExc_OverflowError, "the selection is too large");
        return -1;
    }
    // Plain data are read straight into nparr, which must be writable and exactly nbytes long.
    if (!reference) {
        if (check_buffer(nparr, "nparr", nbytes, true) < 0) return -1;
        ptr_ = PyArray_DATA(nparr);
        return 0;
    }
    // References: nparr receives Python objects, one per element read.
    if (PyArray_TYPE(nparr) != NPY_OBJECT) {
        PyErr_SetString(PyExc_TypeError,
                        "'nparr' must be an array of Python objects for references");
        return -1;
    }
    // For references the item count must match, not the byte count, because each reference read
    // becomes one Python object in nparr.
    if (static_cast<hsize_t>(PyArray_SIZE(nparr)) != nelements) {
        PyErr_Format(PyExc_ValueError, "'nparr' holds %zd items, but %llu references are read",
                     static_cast<Py_ssize_t>(PyArray_SIZE(nparr)),
                     static_cast<unsigned long long>(nelements));
        return -1;
    }
    if (!PyArray_ISWRITEABLE(nparr)) {
        PyErr_SetString(PyExc_ValueError, "'nparr' must be a writeable array");
        return -1;
    }
    // At least one byte is allocated, so a zero-element read does not get a null buffer and fail
    // the null test below as if memory had run out.
    refbuf_.reset(std::malloc(nbytes > 0 ? static_cast<size_t>(nbytes) : 1));
    if (!refbuf_) {
        PyErr_NoMemory();
        return -1;
    }
    ptr_ = refbuf_.get();
    return 0;
}

int ReadTarget::finish(hid_t dataset_id, PyArrayObject* nparr) {
    // Without references the data are already in nparr, so there is nothing left to do. Otherwise
    // the scratch references are handed over together with their element size.
    if (!reference_) return 0;
    return kitcore_api.load_reference(dataset_id, static_cast<hobj_ref_t*>(refbuf_.get()), elsize_,
                                      nparr);
}

// The three attributes are looked up by cached interned names. The flag fields are set only after
// every lookup succeeds, though flags.atom keeps the atom even when a later lookup fails.
int read_atom_flags(PyObject* self, AtomFlags& flags) {
    flags.atom.reset(get_attr_cached(self, g_name_atom, "atom"));
    if (!flags.atom) return -1;
    PyRef kind(get_attr_cached(flags.atom.get(), g_name_kind, "kind"));
    if (!kind) return -1;
    const int ref = value_is(kind.get(), "reference");
    if (ref < 0) return -1;
    // time is only tested when the kind is not "reference", and the type only when the kind is
    // "time". Kind "time" with type "time64" sets time and time64 and leaves reference clear.
    const int time = ref ? 0 : value_is(kind.get(), "time");
    if (time < 0) return -1;
    int t64 = 0;
    if (time) {
        PyRef type(get_attr_cached(flags.atom.get(), g_name_type, "type"));
        if (!type) return -1;
        t64 = value_is(type.get(), "time64");
        if (t64 < 0) return -1;
    }
    flags.reference = ref;
    flags.time = time;
    flags.time64 = t64;
    return 0;
}

int time_fixup_after_read(PyObject* self, hid_t type_id, PyObject* nparr, const AtomFlags& flags) {
    if (flags.time) {
        PyRef platform = global("platform_byteorder");
        if (!platform) return -1;
        // The memory type's byte order is turned into a Python int and compared with the module's
        // platform_byteorder. On a mismatch the array is swapped in place through
        // ndarray.byteswap(True).
        PyRef order(PyLong_FromLong(static_cast<long>(H5Tget_order(type_id))));
        if (!order) return -1;
        const int same = PyObject_RichCompareBool(order.get(), platform.get(), Py_EQ);
        if (same < 0) return -1;
        if (!same) {
            PyRef r(PyObject_CallMethod(nparr, "byteswap", "O", Py_True));
            if (!r) return -1;
        }
    }
    // The Time64 conversion is skipped for an empty array. It is called with flag 1 here, after
    // reads, and with 0 in time64_before_write.
    if (flags.time64 && PyArray_SIZE(reinterpret_cast<PyArrayObject*>(nparr)) > 0) {
        auto* leaf = reinterpret_cast<LeafObject*>(self);
        PyRef r(leaf->vtab->_convert_time64(leaf, reinterpret_cast<PyArrayObject*>(nparr), 1));
        if (!r) return -1;
    }
    return 0;
}

int time_fixup_after_read(PyObject* self, hid_t type_id, PyObject* nparr, PyObject* atom_obj) {
    AtomFlags flags;
    if (atom_obj != nullptr) {
        // The atom given (on opening, before the leaf has one): only its time flags matter.
        flags.atom = PyRef::borrow(atom_obj);
        const int time = attr_is(atom_obj, "kind", "time");
        if (time < 0) return -1;
        const int t64 = time ? attr_is(atom_obj, "type", "time64") : 0;
        if (t64 < 0) return -1;
        flags.time = time;
        flags.time64 = t64;
    } else if (read_atom_flags(self, flags) < 0) {
        return -1;
    }
    return time_fixup_after_read(self, type_id, nparr, flags);
}

int time64_before_write(PyObject* self, PyArrayObject* nparr) {
    // A failed lookup returns -1 and a non-Time64 atom returns 0, both before nparr is touched.
    const int is_t64 = atom_is(self, "type", "time64");
    if (is_t64 <= 0) return is_t64;
    if (PyArray_SIZE(nparr) == 0) return 0;
    auto* leaf = reinterpret_cast<LeafObject*>(self);
    PyRef r(leaf->vtab->_convert_time64(leaf, nparr, 0));
    return r ? 0 : -1;
}

}  // namespace vx::nodecore
