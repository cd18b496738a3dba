// The twelve typed range searches of IndexArray, from one template: for every row of the
// sorted array, the run of values between two limits, found through the row's first and last
// values (the index's ranges), then its bounds row and at most two sorted chunks, both read
// through the object's caches.  Results go to the index's starts and lengths arrays.
#include "internal.h"

#include <climits>

#include "bisect.h"

namespace vx::seekcore {

namespace {

// ---------------------------------------------------------------- item conversions

int item_int64(PyObject* obj, int64_t* out) {
    // integer_of either yields an integer object or fails with an exception set. A null result
    // ends the conversion with -1.
    PyRef v = integer_of(obj);
    if (!v) return -1;
    const long long x = PyLong_AsLongLong(v.get());
    // -1 is also a valid value, so only a pending exception marks a failure. An item outside the
    // 64-bit range fails here with Python's OverflowError.
    if (x == -1 && PyErr_Occurred()) return -1;
    *out = x;
    return 0;
}

int item_uint(PyObject* obj, uint64_t max, const char* ctype, uint64_t* out) {
    PyRef v = integer_of(obj);
    if (!v) return -1;
    PyRef zero(PyLong_FromLong(0));
    if (!zero) return -1;
    // Negative items are rejected here, before the unsigned conversion, so the message names the
    // column type given in ctype.
    const int neg = PyObject_RichCompareBool(v.get(), zero.get(), Py_LT);
    if (neg < 0) return -1;
    if (neg) {
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", ctype);
        return -1;
    }
    // As in item_int64, the all-ones result is ambiguous and counts as an error only when an
    // exception is pending.
    const unsigned long long x = PyLong_AsUnsignedLongLong(v.get());
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1;
    // This applies the column's own limit. For example, 4294967296 converts to an unsigned long
    // long but exceeds UINT32_MAX for kUI, so it fails here.
    if (x > max) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", ctype);
        return -1;
    }
    *out = x;
    return 0;
}

int item_double(PyObject* obj, double* out) {
    // PyFloat_AsDouble also accepts objects that convert to float. It returns -1.0 both for a real
    // -1.0 and on failure, hence the error check.
    const double x = PyFloat_AsDouble(obj);
    if (x == -1.0 && PyErr_Occurred()) return -1;
    *out = x;
    return 0;
}

// Per suffix: the stored type T, the item type X, and the conversion of an item.
template <SearchKind K>
struct Traits;

// Each signed and small unsigned column compares in int64_t. An item beyond the stored type's
// range, such as 300 against int8_t values, therefore still compares correctly with each row's
// first and last values.
#define VX_INT_TRAITS(KIND, STORED)                                            \
    template <>                                                                \
    struct Traits<KIND> {                                                      \
        using T = STORED;                                                      \
        using X = int64_t;                                                     \
        static int convert(PyObject* o, X* out) { return item_int64(o, out); } \
    };
VX_INT_TRAITS(kB, int8_t)
VX_INT_TRAITS(kUB, uint8_t)
VX_INT_TRAITS(kS, int16_t)
VX_INT_TRAITS(kUS, uint16_t)
VX_INT_TRAITS(kI, int32_t)
VX_INT_TRAITS(kLL, int64_t)
#undef VX_INT_TRAITS

template <>
struct Traits<kUI> {
    using T = uint32_t;
    using X = uint32_t;
    static int convert(PyObject* o, X* out) {
        uint64_t v = 0;
        if (item_uint(o, UINT32_MAX, "npy_uint32", &v) < 0) return -1;
        *out = static_cast<X>(v);
        return 0;
    }
};
template <>
struct Traits<kULL> {
    using T = uint64_t;
    using X = uint64_t;
    // The full 64-bit unsigned range is allowed, and the negative check still applies.
    static int convert(PyObject* o, X* out) { return item_uint(o, UINT64_MAX, "npy_uint64", out); }
};

// Float items are parsed as double. For kG the item is then widened to long double, so it carries
// no more precision than a double.
#define VX_FLOAT_TRAITS(KIND, STORED, ITEM)        \
    template <>                                    \
    struct Traits<KIND> {                          \
        using T = STORED;                          \
        using X = ITEM;                            \
        static int convert(PyObject* o, X* out) {  \
            double v = 0;                          \
            if (item_double(o, &v) < 0) return -1; \
            *out = static_cast<X>(v);              \
            return 0;                              \
        }                                          \
    };
VX_FLOAT_TRAITS(kE, uint16_t, double)  // half precision: raw patterns
VX_FLOAT_TRAITS(kF, float, double)
VX_FLOAT_TRAITS(kD, double, double)
VX_FLOAT_TRAITS(kG, long double, long double)
#undef VX_FLOAT_TRAITS

// ---------------------------------------------------------------- checks

// Everything the loop writes through or reads from, checked once per search (under the
// object's lock, so nothing changes while it runs).
int check_prepared(IndexArrayObject* self, SearchKind kind, size_t stored_size, int32_t nrows) {
    // kind is -1 until the index is prepared, which gives the first message. A mismatched prepared
    // kind gives the second.
    if (self->kind != kind) {
        if (self->kind < 0)
            PyErr_Format(PyExc_TypeError,
                         "_search_bin_na_%s: the index array holds values no search handles",
                         kind_suffix[kind]);
        else
            PyErr_Format(PyExc_TypeError,
                         "_search_bin_na_%s cannot search an index of the column type of "
                         "_search_bin_na_%s",
                         kind_suffix[kind], kind_suffix[self->kind]);
        return -1;
    }
    if (static_cast<size_t>(self->elsize) != stored_size) {
        PyErr_Format(PyExc_TypeError, "_search_bin_na_%s: values of %d bytes, %zu expected",
                     kind_suffix[kind], self->elsize, stored_size);
        return -1;
    }
    // The ranges array holds two values per row, its first and last. For nrows = 3 it needs
    // nranges >= 6. The product is formed in 64 bits so that a large nrows cannot overflow
    // int32_t.
    if (self->rbufst == nullptr || self->rbufln == nullptr || self->rbufrv == nullptr ||
        self->nstarts < nrows || self->nlengths < nrows ||
        self->nranges < 2 * static_cast<int64_t>(nrows)) {
        PyErr_Format(PyExc_ValueError,
                     "the index's starts (%lld), lengths (%lld) and ranges (%lld values) do not "
                     "cover its %d rows: prepare it again with _init_sorted_slice",
                     static_cast<long long>(self->nstarts), static_cast<long long>(self->nlengths),
                     static_cast<long long>(self->nranges), nrows);
        return -1;
    }
    // The bounds cache must have slots of nbounds values and the sorted cache slots of chunksize
    // values. Both must use the array's value size, because the loop reads whole slots as rows and
    // chunks of T.
    for (auto [cache, what, width] : {std::tuple{self->boundscache, "bounds", self->nbounds},
                                      std::tuple{self->sortedcache, "sorted", self->chunksize}}) {
        if (cache == nullptr || !PyObject_TypeCheck(cache, kc.NumCache)) {
            PyErr_Format(PyExc_ValueError,
                         "the index array has no %s cache: prepare it with _init_sorted_slice for "
                         "a column type listed in opt_search_types",
                         what);
            return -1;
        }
        auto* c = reinterpret_cast<keepcore::NumCacheObject*>(cache);
        if (c->slotsize != width || c->itemsize != self->elsize) {
            PyErr_Format(PyExc_ValueError,
                         "the %s cache does not fit the index array: prepare it again", what);
            return -1;
        }
    }
    // All of these must be set: the bounds and chunk buffers, a bufferbc array of at least nbounds
    // values, and a CacheArray bounds object with an open memory dataspace.
    if (self->rbuflb == nullptr || self->rbufbc == nullptr || self->bufferbc == Py_None ||
        PyArray_SIZE(as_array(self->bufferbc)) < self->nbounds ||
        !PyObject_TypeCheck(self->bounds, &CacheArrayType) ||
        reinterpret_cast<CacheArrayObject*>(self->bounds)->mem_space_id <= 0) {
        PyErr_SetString(PyExc_ValueError,
                        "the index array's buffers are not prepared: call _init_sorted_slice");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- the search

template <SearchKind K>
PyObject* search(PyObject* o, PyObject* args, PyObject* kwds) {
    using T = typename Traits<K>::T;
    using X = typename Traits<K>::X;
    // Both limits are required and may be given by position or by keyword.
    static const char* kwlist[] = {"item1", "item2", nullptr};
    PyObject *o1, *o2;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO", const_cast<char**>(kwlist), &o1, &o2))
        return nullptr;
    X item1{}, item2{};
    // The items are converted before the lock is taken, so any Python code the conversion runs
    // does not hold it.
    if (Traits<K>::convert(o1, &item1) < 0 || Traits<K>::convert(o2, &item2) < 0) return nullptr;
    IndexArrayObject* self = as_index_array(o);
    // Checking here fails early without waiting for the lock. The check is repeated under the
    // lock.
    if (self->chunksize == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
        return nullptr;
    }
    // The Python layer's attribute runs Python code: read it before taking the lock.
    int32_t nrows = 0;
    if (int32_attr(o, "nrows", &nrows) < 0) return nullptr;

    // _g_close takes this same lock, so the dataset cannot be closed while the loop below reads
    // through the caches.
    ObjectLock lock(self);
    if (!lock.ok()) return nullptr;
    if (self->chunksize == 0) {  // closed or reset while this thread waited
        PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
        return nullptr;
    }
    // With no rows, nothing is read or written and the total is 0.
    if (nrows < 1) return PyLong_FromLong(0);
    if (refresh_buffers(self) < 0) return nullptr;
    if (check_prepared(self, K, sizeof(T), nrows) < 0) return nullptr;
    const int32_t cs = self->chunksize;
    const int32_t ss = self->slicesize;
    const int32_t nbounds = self->nbounds;
    // This is the number of chunks per row. For example, ss = 1000 and cs = 100 give ncs = 10, so
    // nbounds may be at most 9.
    const int32_t ncs = ss / cs;
    // A chunk number found in the bounds must name a chunk of the row: otherwise the read
    // leaves the row and two chunks would share one cache key.
    if (nbounds >= ncs) {
        PyErr_Format(PyExc_ValueError,
                     "bounds rows of %d values do not fit slices of %d chunks (at most %d bounds)",
                     nbounds, ncs, ncs - 1);
        return nullptr;
    }
    // indexarray_new installs &indexarray_methods.leaf as the vtab, so this cast recovers the full
    // method table with the two cache readers.
    const IndexArrayMethods* vt = reinterpret_cast<const IndexArrayMethods*>(self->array.leaf.vtab);
    const T* rv = static_cast<const T*>(self->rbufrv);
    int32_t* starts = self->rbufst;
    int32_t* lengths = self->rbufln;
    int64_t tlength = 0;
    for (int32_t nrow = 0; nrow < nrows; ++nrow) {
        // Each row's first and last values sit at rv[2n] and rv[2n+1]. They are cast to X so that
        // every comparison is made in the item's type.
        const X rv0 = static_cast<X>(rv[2 * static_cast<int64_t>(nrow)]);
        const X rv1 = static_cast<X>(rv[2 * static_cast<int64_t>(nrow) + 1]);
        int32_t nchunk = -1;
        const T* bounds = nullptr;
        const T* chunk = nullptr;
        int32_t start, stop;
        // The tests are written negated, so a NaN item1 fails item1 > rv0 and starts the run at 0.
        // For a row from 10 to 50, item1 = 5 gives start 0 and item1 = 60 gives start ss.
        if (!(item1 > rv0)) {
            start = 0;
        } else if (!(item1 <= rv1)) {
            start = ss;
        } else {
            // Only a limit strictly inside the row's range costs cache reads. A null from the
            // cache reader aborts the whole search.
            bounds = static_cast<const T*>(vt->get_lru_bounds(self, nrow, nbounds));
            if (!bounds) return nullptr;
            // The bounds pick the chunk, and a second bisection finds the position inside it. For
            // example, cs = 100, nchunk = 3 and position 17 give start 317.
            nchunk = bisect::left(bounds, item1, nbounds, 0);
            chunk = static_cast<const T*>(vt->get_lru_sorted(self, nrow, ncs, nchunk, cs));
            if (!chunk) return nullptr;
            start = bisect::left(chunk, item1, cs, 0) + cs * nchunk;
        }
        // A NaN item2 likewise gives stop 0.
        if (!(item2 >= rv0)) {
            stop = 0;
        } else if (!(item2 < rv1)) {
            stop = ss;
        } else {
            // The bounds row is reused when the start search already loaded it.
            if (!bounds) {
                bounds = static_cast<const T*>(vt->get_lru_bounds(self, nrow, nbounds));
                if (!bounds) return nullptr;
            }
            const int32_t nchunk2 = bisect::right(bounds, item2, nbounds, 0);
            // nchunk stays -1 when start needed no chunk. When both limits fall in the same chunk,
            // the chunk already read is reused.
            if (nchunk2 != nchunk) {
                chunk = static_cast<const T*>(vt->get_lru_sorted(self, nrow, ncs, nchunk2, cs));
                if (!chunk) return nullptr;
            }
            // right counts values equal to item2 into the run, as left excludes none equal to
            // item1, so the run is item1 <= v <= item2.
            stop = bisect::right(chunk, item2, cs, 0) + cs * nchunk2;
        }
        const int32_t length = stop - start;
        starts[nrow] = start;
        lengths[nrow] = length;
        // The total is summed in 64 bits, because many rows of up to ss values each can exceed
        // int32_t.
        tlength += length;
    }
    return PyLong_FromLongLong(tlength);
}

}  // namespace

// Each of the twelve exported entry points instantiates the template for one column kind.
#define VX_SEEK_SEARCH_DEF(X, KIND)                                               \
    PyObject* search_bin_na_##X(PyObject* self, PyObject* args, PyObject* kwds) { \
        return search<KIND>(self, args, kwds);                                    \
    }
VX_SEEK_SEARCH_DEF(b, kB)
VX_SEEK_SEARCH_DEF(ub, kUB)
VX_SEEK_SEARCH_DEF(s, kS)
VX_SEEK_SEARCH_DEF(us, kUS)
VX_SEEK_SEARCH_DEF(i, kI)
VX_SEEK_SEARCH_DEF(ui, kUI)
VX_SEEK_SEARCH_DEF(ll, kLL)
VX_SEEK_SEARCH_DEF(ull, kULL)
VX_SEEK_SEARCH_DEF(e, kE)
VX_SEEK_SEARCH_DEF(f, kF)
VX_SEEK_SEARCH_DEF(d, kD)
VX_SEEK_SEARCH_DEF(g, kG)
#undef VX_SEEK_SEARCH_DEF

}  // namespace vx::seekcore
