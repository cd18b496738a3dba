// Preparing an IndexArray for searching, and the readers of the three index array types:
// bounds rows and sorted chunks through their least-recently-used caches, index slices into
// caller arrays.  Every buffer written through is checked here (type, layout, length)
// before any read, and the arrays the object keeps pointers into are held by it.
#include "internal.h"

#include "array_opt.h"
#include "chunk/stored_chunks.h"
#include "chunk/read_check.h"

namespace vx::seekcore {

namespace {

// HDF5 would read a chunk stored with its filters skipped but short as memory nobody wrote
// (index arrays are unfiltered in this library's files, not always in others'): the chunks of
// `count` elements from `start` are checked before HDF5 reads them.  0, or -1 with the chunk
// refused named on HDF5's stack.
int checked(hid_t dataset_id, int rank, const hsize_t* start, const hsize_t* count) noexcept {
    // check_skipped_filters signals a refusal with any nonzero result, and that result is folded
    // into -1 here.
    return vx::check_skipped_filters(dataset_id, rank, start, nullptr, count) != 0 ? -1 : 0;
}

// This relies on the object's vtab pointing at a CacheArrayMethods table, whose first member is
// the leaf table. gather checks the type against CacheArrayType before a bounds object is
// installed.
const CacheArrayMethods* cache_vtab(PyObject* bounds) {
    return reinterpret_cast<const CacheArrayMethods*>(as_leaf(bounds)->vtab);
}
const IndexArrayMethods* index_vtab(IndexArrayObject* self) {
    return reinterpret_cast<const IndexArrayMethods*>(self->array.leaf.vtab);
}

// A missing cache and an object of another type are refused alike, so Py_None left from an
// unoptimized preparation raises this ValueError.
keepcore::NumCacheObject* numcache_or_raise(PyObject* cache, const char* which) {
    if (cache == nullptr || !PyObject_TypeCheck(cache, kc.NumCache)) {
        PyErr_Format(PyExc_ValueError,
                     "the index array has no %s cache: prepare it with _init_sorted_slice for "
                     "a column type listed in opt_search_types",
                     which);
        return nullptr;
    }
    return reinterpret_cast<keepcore::NumCacheObject*>(cache);
}

// start == stop passes and gives an empty range; only a stop before start is refused.
int check_range(hsize_t start, hsize_t stop) {
    if (stop < start) {
        PyErr_Format(PyExc_ValueError, "stop (%llu) is before start (%llu)",
                     static_cast<unsigned long long>(stop), static_cast<unsigned long long>(start));
        return -1;
    }
    return 0;
}

// `idx` as the destination of stop - start elements of `type_id`.
PyArrayObject* destination(PyObject* idx, hid_t type_id, hsize_t start, hsize_t stop) {
    if (check_range(start, stop) < 0) return nullptr;
    const size_t elsize = h5_type_size(type_id, "the index array");
    if (elsize == 0) return nullptr;
    PyArrayObject* a = checked_buffer(idx, "idx", static_cast<npy_intp>(elsize));
    if (!a) return nullptr;
    if (static_cast<hsize_t>(PyArray_SIZE(a)) < stop - start) {
        PyErr_Format(PyExc_ValueError, "idx holds %zd values, %llu to read",
                     static_cast<Py_ssize_t>(PyArray_SIZE(a)),
                     static_cast<unsigned long long>(stop - start));
        return nullptr;
    }
    return a;
}

// The data of `arr` (a held buffer) if it is still a dense, aligned array of `elsize`-byte
// items (0: the size is not known yet), writeable when `write`, with at least `least`
// items; null with ValueError otherwise.
void* held_data(PyObject* arr, npy_intp elsize, bool write, int64_t least, const char* what,
                int64_t* count) {
    // Anything that is not a NumPy array fails the same check as a changed array; count is written
    // only on success.
    PyArrayObject* a = PyArray_Check(arr) ? as_array(arr) : nullptr;
    if (a == nullptr || !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a) ||
        (write && !PyArray_ISWRITEABLE(a)) || (elsize > 0 && PyArray_ITEMSIZE(a) != elsize) ||
        PyArray_SIZE(a) < least) {
        PyErr_Format(PyExc_ValueError,
                     "%s changed since _init_sorted_slice (layout, size or writability): "
                     "prepare the index array again",
                     what);
        return nullptr;
    }
    if (count) *count = PyArray_SIZE(a);
    return PyArray_DATA(a);
}

}  // namespace

// Python code can resize, replace or freeze the held arrays after _init_sorted_slice, so each held
// array is checked again and its raw data pointer re-read before a read writes through it. Fields
// that are null or None are skipped. The chunk buffer must hold chunksize items and the bounds
// buffer nbounds items. starts and lengths are 4-byte items, while rvcache is only read and need
// not be writeable.
int refresh_buffers(IndexArrayObject* self) {
    const npy_intp el = self->elsize;
    if (self->bufferlb != nullptr && self->bufferlb != Py_None) {
        void* p = held_data(self->bufferlb, el, true, self->chunksize, "the chunk buffer", nullptr);
        if (!p) return -1;
        self->rbuflb = p;
    }
    if (self->bufferbc != nullptr && self->bufferbc != Py_None) {
        void* p = held_data(self->bufferbc, el, true, self->nbounds, "the bounds buffer", nullptr);
        if (!p) return -1;
        self->rbufbc = p;
    }
    if (self->starts_arr != nullptr && self->starts_arr != Py_None) {
        void* p = held_data(self->starts_arr, 4, true, 0, "index.starts", &self->nstarts);
        if (!p) return -1;
        self->rbufst = static_cast<int32_t*>(p);
    }
    if (self->lengths_arr != nullptr && self->lengths_arr != Py_None) {
        void* p = held_data(self->lengths_arr, 4, true, 0, "index.lengths", &self->nlengths);
        if (!p) return -1;
        self->rbufln = static_cast<int32_t*>(p);
    }
    if (self->ranges_arr != nullptr && self->ranges_arr != Py_None) {
        void* p = held_data(self->ranges_arr, el, false, 0, "index.rvcache", &self->nranges);
        if (!p) return -1;
        self->rbufrv = p;
    }
    return 0;
}

// ---------------------------------------------------------------- native methods

int cachearray_initread(CacheArrayObject* self, int nbounds) {
    // nbounds becomes the extent of the memory dataspace used by every later read_slice of this
    // bounds array.
    if (nbounds < 0) {
        PyErr_Format(PyExc_ValueError, "negative number of bounds (%d)", nbounds);
        return -1;
    }
    // The previous dataspace is closed here, once: initread runs on every preparation.
    if (self->mem_space_id > 0) {
        H5Sclose(self->mem_space_id);
        self->mem_space_id = 0;
    }
    hid_t space = 0;
    // The new dataspace is stored only on success; after a failure mem_space_id stays 0, so
    // read_slice refuses.
    if (H5ARRAYOinit_readSlice(self->array.leaf.dataset_id, &space, static_cast<hsize_t>(nbounds)) <
        0) {
        raise_hdf5("Problems initializing the bounds array data.");
        return -1;
    }
    self->mem_space_id = space;
    return 0;
}

int cachearray_read_slice(CacheArrayObject* self, hsize_t nrow, hsize_t start, hsize_t stop,
                          void* rbuf) {
    // This refuses any read before initread has succeeded, and any read without a destination.
    if (self->mem_space_id <= 0 || rbuf == nullptr) {
        PyErr_SetString(PyExc_ValueError, "the bounds array was not prepared for reading");
        return -1;
    }
    // The pre-read check covers one row of stop - start columns; a range where stop <= start
    // checks nothing.
    const hsize_t at[2] = {nrow, start}, count[2] = {1, stop > start ? stop - start : 0};
    if (checked(self->array.leaf.dataset_id, 2, at, count) < 0 ||
        H5ARRAYOread_readBoundsSlice(self->array.leaf.dataset_id, self->mem_space_id,
                                     self->array.leaf.type_id, nrow, start, stop, rbuf) < 0) {
        raise_hdf5("Problems reading the bounds array data.");
        return -1;
    }
    return 0;
}

// Reads chunk-sized range [start, stop) of row irow into the single chunk buffer and returns that
// buffer's pointer. Each call overwrites the same buffer, so a returned pointer holds only the
// latest chunk.
void* indexarray_read_sorted_slice(IndexArrayObject* self, hsize_t irow, hsize_t start,
                                   hsize_t stop) {
    // The identifiers stay open until the call returns (a close waits for it).
    nodecore::LeafUse use(&self->array.leaf);
    if (!use) return nodecore::raise_closed_leaf(reinterpret_cast<PyObject*>(self));
    // A memory dataspace of 0 is H5S_ALL: the read would land at the row's place in the
    // file, far past the one-chunk buffer (the object was closed and reopened).
    if (self->rbuflb == nullptr || self->mem_space_id <= 0) {
        PyErr_SetString(PyExc_ValueError,
                        "the index array was not prepared: call _init_sorted_slice first");
        return nullptr;
    }
    // The held arrays are revalidated before the read, which may also move rbuflb to the array's
    // current data.
    if (refresh_buffers(self) < 0) return nullptr;
    if (check_range(start, stop) < 0) return nullptr;
    // The chunk buffer and the memory dataspace hold exactly one chunk.
    if (stop - start != static_cast<hsize_t>(self->chunksize)) {
        PyErr_Format(PyExc_ValueError,
                     "a sorted slice is read one chunk (%d values) at a time, not %llu",
                     self->chunksize, static_cast<unsigned long long>(stop - start));
        return nullptr;
    }
    herr_t rc;
    {
        // The GIL is released for the HDF5 calls only; the LeafUse above keeps the identifiers
        // open meanwhile.
        GilRelease nogil;
        const hsize_t at[2] = {irow, start}, count[2] = {1, stop - start};
        rc = checked(self->array.leaf.dataset_id, 2, at, count) < 0
                 ? -1
                 : H5ARRAYOread_readSortedSlice(self->array.leaf.dataset_id, self->mem_space_id,
                                                self->array.leaf.type_id, irow, start, stop,
                                                self->rbuflb);
    }
    if (rc < 0) {
        raise_hdf5("Problems reading the array data.");
        return nullptr;
    }
    return self->rbuflb;
}

// Gives row nrow of the bounds, from the cache when it holds that row. On a miss, the row's first
// nbounds columns are read into the bounds buffer and stored under nrow, and the buffer is
// returned. The cache reports an error as slot 0 with an exception set, and a miss as a negative
// slot.
void* indexarray_get_lru_bounds(IndexArrayObject* self, int nrow, int nbounds) {
    keepcore::NumCacheObject* cache = numcache_or_raise(self->boundscache, "bounds");
    if (!cache) return nullptr;
    const keepcore::NumCacheMethods* m = kc.numcache_methods;
    const int64_t slot = m->getslot_(cache, nrow);
    if (slot == 0 && PyErr_Occurred()) return nullptr;
    if (slot >= 0) return m->getitem1_(cache, slot);
    // A miss writes the bounds buffer.
    if (refresh_buffers(self) < 0) return nullptr;
    auto* bounds = reinterpret_cast<CacheArrayObject*>(self->bounds);
    // The read goes through the bounds' own vtab, so it uses the memory dataspace that initread
    // made for nbounds columns.
    if (cache_vtab(self->bounds)
            ->read_slice(bounds, static_cast<hsize_t>(nrow), 0, static_cast<hsize_t>(nbounds),
                         self->rbufbc) < 0)
        return nullptr;
    // Only a 0 result with an exception set counts as a failure; the slot that was written is not
    // needed.
    const int64_t stored = m->setitem_(cache, nrow, self->rbufbc, 0);
    if (stored == 0 && PyErr_Occurred()) return nullptr;
    return self->rbufbc;
}

// Gives chunk nchunk of row nrow, with ncs chunks per row and cs values per chunk, cached under
// one key per chunk. For example, nrow 3, ncs 1000 and nchunk 7 give key 3007.
void* indexarray_get_lru_sorted(IndexArrayObject* self, int nrow, int ncs, int nchunk, int cs) {
    keepcore::NumCacheObject* cache = numcache_or_raise(self->sortedcache, "sorted");
    if (!cache) return nullptr;
    const keepcore::NumCacheMethods* m = kc.numcache_methods;
    // 64-bit key: nrow * ncs overflows 32 bits on large indexes, and keys must not collide.
    const int64_t key = static_cast<int64_t>(nrow) * ncs + nchunk;
    const int64_t slot = m->getslot_(cache, key);
    if (slot == 0 && PyErr_Occurred()) return nullptr;
    if (slot >= 0) return m->getitem1_(cache, slot);
    // The chunk starts cs * nchunk values into the row: with cs 1000 and nchunk 7, the read covers
    // [7000, 8000).
    const hsize_t first = static_cast<hsize_t>(cs) * static_cast<hsize_t>(nchunk);
    void* p = index_vtab(self)->_g_read_sorted_slice(self, static_cast<hsize_t>(nrow), first,
                                                     first + static_cast<hsize_t>(cs));
    if (!p) return nullptr;
    // What gets cached is the chunk buffer just filled; a later miss overwrites that buffer.
    const int64_t stored = m->setitem_(cache, key, p, 0);
    if (stored == 0 && PyErr_Occurred()) return nullptr;
    return p;
}

// ---------------------------------------------------------------- IndexArray

PyObject* ia_read_index_slice(PyObject* o, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"irow", "start", "stop", "idx", nullptr};
    PyObject *irow_o, *start_o, *stop_o, *idx;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOO:_read_index_slice",
                                     const_cast<char**>(kwlist), &irow_o, &start_o, &stop_o, &idx))
        return nullptr;
    hsize_t irow, start, stop;
    if (to_hsize(irow_o, &irow) < 0 || to_hsize(start_o, &start) < 0 || to_hsize(stop_o, &stop) < 0)
        return nullptr;
    IndexArrayObject* self = as_index_array(o);
    // The identifiers stay open until the call returns (a close waits for it).
    nodecore::LeafUse use(&self->array.leaf);
    if (!use) return nodecore::raise_closed_leaf(o);
    // The object lock is taken after the leaf is in use and held while idx is checked and written.
    ObjectLock lock(self);
    if (!lock.ok()) return nullptr;
    PyArrayObject* dest = destination(idx, self->array.leaf.type_id, start, stop);
    if (!dest) return nullptr;
    herr_t rc;
    {
        GilRelease nogil;
        const hsize_t at[2] = {irow, start}, count[2] = {1, stop - start};
        rc = checked(self->array.leaf.dataset_id, 2, at, count) < 0
                 ? -1
                 : H5ARRAYOread_readSlice(self->array.leaf.dataset_id, self->array.leaf.type_id,
                                          irow, start, stop, PyArray_DATA(dest));
    }
    if (rc < 0) return raise_hdf5("Problems reading the index indices.");
    Py_RETURN_NONE;
}

// Returns a new reference to the shared chunk buffer itself, so the result changes when a later
// sorted read refills it.
PyObject* ia_read_sorted_slice(PyObject* o, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"irow", "start", "stop", nullptr};
    PyObject *irow_o, *start_o, *stop_o;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:_read_sorted_slice",
                                     const_cast<char**>(kwlist), &irow_o, &start_o, &stop_o))
        return nullptr;
    hsize_t irow, start, stop;
    if (to_hsize(irow_o, &irow) < 0 || to_hsize(start_o, &start) < 0 || to_hsize(stop_o, &stop) < 0)
        return nullptr;
    IndexArrayObject* self = as_index_array(o);
    ObjectLock lock(self);
    if (!lock.ok()) return nullptr;
    // The read goes through the vtab, so the entry installed in indexarray_methods is the one
    // used.
    if (!index_vtab(self)->_g_read_sorted_slice(self, irow, start, stop)) return nullptr;
    return Py_NewRef(self->bufferlb);
}

namespace {

// What _init_sorted_slice gathers (running the Python layer's code) before it takes the
// object's lock and installs it.
struct Preparation {
    // descr_obj owns the descriptor reference; descr is the same pointer kept for the NumPy calls.
    PyRef descr_obj;
    PyArray_Descr* descr = nullptr;
    npy_intp elsize = 0;
    // first is true when no chunk buffer exists yet, which is also when chunksize and slicesize
    // are read from Python.
    bool first = false;
    int32_t cs = 0, ss = 0, nbounds = 0;
    PyRef bufferlb, starts, lengths, rvcache, bounds;
    // opt selects whether the two caches and the bounds buffer below are built at all.
    bool opt = false;
    PyRef boundscache, sortedcache, bufferbc;
};

PyRef numpy_empty(npy_intp n, PyArray_Descr* descr) {
    // The array is not zero-filled; its contents are whatever the reads write.
    Py_INCREF(descr);  // PyArray_Empty steals it
    return PyRef(PyArray_Empty(1, &n, descr, 0));
}

// NumCache((limit // (width * itemsize), slotsize), dtype, name)
PyRef make_numcache(PyObject* limit, PyObject* width, npy_intp itemsize, int32_t slotsize,
                    PyObject* dtype, const char* name) {
    // The division is done on Python integers, so a large limit or a wide row cannot overflow C
    // arithmetic. For example, limit 1048576, width 128 and itemsize 8 give 1024-byte rows, hence
    // 1024 slots.
    PyRef isz(PyLong_FromSsize_t(itemsize));
    if (!isz) return PyRef();
    PyRef rowbytes(PyNumber_Multiply(width, isz.get()));
    if (!rowbytes) return PyRef();
    PyRef maxslots(PyNumber_FloorDivide(limit, rowbytes.get()));
    if (!maxslots) return PyRef();
    PyRef shape(Py_BuildValue("(Oi)", maxslots.get(), slotsize));
    if (!shape) return PyRef();
    return PyRef(PyObject_CallFunction(reinterpret_cast<PyObject*>(kc.NumCache), "OOs", shape.get(),
                                       dtype, name));
}

// Looks up params[key]; a missing key propagates the error raised by the lookup.
PyRef param(PyObject* params, const char* key) {
    PyRef k(PyUnicode_FromString(key));
    if (!k) return PyRef();
    return PyRef(PyObject_GetItem(params, k.get()));
}

// Collects everything the preparation needs while holding the GIL and no object lock, because
// attribute access runs Python code. Nothing in self is changed here, so a failure leaves the
// previous preparation in place; only index.rvcache is set on the index.
int gather(IndexArrayObject* self, PyObject* o, PyObject* index, Preparation& p) {
    PyRef atom(PyObject_GetAttrString(o, "atom"));
    if (!atom) return -1;
    PyRef dtype(PyObject_GetAttrString(atom.get(), "dtype"));
    if (!dtype) return -1;
    PyArray_Descr* d = nullptr;
    if (!PyArray_DescrConverter(dtype.get(), &d)) return -1;
    p.descr_obj.reset(reinterpret_cast<PyObject*>(d));
    p.descr = d;
    p.elsize = dtype_itemsize(d);
    // Every read converts into type_id: its elements must be the buffers' items.
    const size_t tsize = h5_type_size(self->array.leaf.type_id, "the index array");
    if (tsize == 0) return -1;
    // For example, a column dtype of 8 bytes over a 4-byte memory type is refused here.
    if (static_cast<npy_intp>(tsize) != p.elsize) {
        PyErr_Format(PyExc_TypeError,
                     "the index array's elements take %zu bytes in memory, its atom's dtype %S %zd",
                     tsize, dtype.get(), static_cast<Py_ssize_t>(p.elsize));
        return -1;
    }

    // chunksize and slicesize are read only on the first preparation. Later preparations reuse the
    // stored values, so the existing chunk buffer keeps matching them.
    p.first = self->bufferlb == Py_None;
    if (p.first) {
        if (int32_attr(o, "chunksize", &p.cs) < 0 || int32_attr(o, "slicesize", &p.ss) < 0)
            return -1;
        if (p.cs < 0 || p.ss < 0) {
            PyErr_Format(PyExc_ValueError, "negative chunksize (%d) or slicesize (%d)", p.cs, p.ss);
            return -1;
        }
        p.bufferlb = numpy_empty(p.cs, d);
        if (!p.bufferlb) return -1;
    } else {
        p.cs = self->chunksize;
        p.ss = self->slicesize;
    }

    p.starts.reset(PyObject_GetAttrString(index, "starts"));
    if (!p.starts) return -1;
    p.lengths.reset(PyObject_GetAttrString(index, "lengths"));
    if (!p.lengths) return -1;
    // starts and lengths must both be int32 arrays of 4-byte items, because rbufst and rbufln are
    // used as int32_t pointers.
    for (auto [arr, what] :
         {std::pair{p.starts.get(), "index.starts"}, std::pair{p.lengths.get(), "index.lengths"}}) {
        PyArrayObject* a = checked_buffer(arr, what, 4);
        if (!a) return -1;
        if (PyArray_TYPE(a) != NPY_INT32) {
            PyErr_Format(PyExc_TypeError, "%s must be an int32 array", what);
            return -1;
        }
    }
    PyRef ranges(PyObject_GetAttrString(index, "ranges"));
    if (!ranges) return -1;
    PyRef all(PySlice_New(nullptr, nullptr, nullptr));
    if (!all) return -1;
    // ranges[:] yields the whole ranges array, which must then pass as a buffer of column-sized
    // items of an equivalent dtype. The result is kept as index.rvcache and as the ranges held by
    // this object.
    p.rvcache.reset(PyObject_GetItem(ranges.get(), all.get()));
    if (!p.rvcache) return -1;
    {
        PyArrayObject* a = checked_buffer(p.rvcache.get(), "index.ranges[:]", p.elsize);
        if (!a) return -1;
        if (!PyArray_EquivTypes(PyArray_DESCR(a), d)) {
            PyErr_SetString(PyExc_TypeError, "index.ranges[:] must have the column's dtype");
            return -1;
        }
    }
    if (PyObject_SetAttrString(index, "rvcache", p.rvcache.get()) < 0) return -1;

    p.bounds.reset(PyObject_GetAttrString(index, "bounds"));
    if (!p.bounds) return -1;
    // This type check is what makes cache_vtab's cast valid for the stored bounds.
    if (!PyObject_TypeCheck(p.bounds.get(), &CacheArrayType)) {
        PyErr_Format(PyExc_TypeError, "index.bounds must be a CacheArray, not %.200s",
                     Py_TYPE(p.bounds.get())->tp_name);
        return -1;
    }
    {
        PyRef shape(PyObject_GetAttrString(p.bounds.get(), "shape"));
        if (!shape) return -1;
        // shape[1], the number of columns per bounds row, becomes nbounds. It sizes both the
        // bounds dataspace and the bounds buffer.
        PyRef n1(PySequence_GetItem(shape.get(), 1));
        if (!n1 || to_int32(n1.get(), &p.nbounds) < 0) return -1;
        if (p.nbounds < 0) {
            PyErr_Format(PyExc_ValueError, "negative number of bounds (%d)", p.nbounds);
            return -1;
        }
        const size_t bsize = h5_type_size(as_leaf(p.bounds.get())->type_id, "the bounds array");
        if (bsize == 0) return -1;
        // Bounds rows are read into a buffer made with the column's descriptor, so the bounds'
        // memory type must have the same width.
        if (static_cast<npy_intp>(bsize) != p.elsize) {
            PyErr_Format(PyExc_TypeError,
                         "the bounds array's elements take %zu bytes, the column's %zd", bsize,
                         static_cast<Py_ssize_t>(p.elsize));
            return -1;
        }
    }

    PyRef parent(PyObject_GetAttrString(o, "_v_parent"));
    if (!parent) return -1;
    PyRef types(PyObject_GetAttrString(parent.get(), "opt_search_types"));
    if (!types) return -1;
    PyRef dname(PyObject_Str(dtype.get()));
    if (!dname) return -1;
    // The dtype's str() must appear in the parent's opt_search_types; only then are the caches
    // built.
    const int opt = PySequence_Contains(types.get(), dname.get());
    if (opt < 0) return -1;
    p.opt = opt != 0;
    if (p.opt) {
        PyRef file(PyObject_GetAttrString(o, "_v_file"));
        if (!file) return -1;
        PyRef params(PyObject_GetAttrString(file.get(), "params"));
        if (!params) return -1;
        PyRef bmax = param(params.get(), "BOUNDS_MAX_SIZE");
        if (!bmax) return -1;
        PyRef chunkshape(PyObject_GetAttrString(p.bounds.get(), "_v_chunkshape"));
        if (!chunkshape) return -1;
        // width is the bounds' chunk width along the columns, the second item of its chunk shape.
        PyRef width(PySequence_GetItem(chunkshape.get(), 1));
        if (!width) return -1;
        // The bounds cache gets BOUNDS_MAX_SIZE // (width * itemsize) slots of nbounds items. The
        // sorted cache below gets SORTED_MAX_SIZE // (cs * itemsize) slots of cs items.
        p.boundscache = make_numcache(bmax.get(), width.get(), p.elsize, p.nbounds, dtype.get(),
                                      "non-opt types bounds");
        if (!p.boundscache) return -1;
        p.bufferbc = numpy_empty(p.nbounds, d);
        if (!p.bufferbc) return -1;
        PyRef smax = param(params.get(), "SORTED_MAX_SIZE");
        if (!smax) return -1;
        PyRef cs(PyLong_FromLong(p.cs));
        if (!cs) return -1;
        p.sortedcache = make_numcache(smax.get(), cs.get(), p.elsize, p.cs, dtype.get(), "sorted");
        if (!p.sortedcache) return -1;
    }
    return 0;
}

void replace(PyObject** field, PyObject* value) {
    // A new reference is stored and the old value, if any, is released only after the field has
    // been updated.
    Py_XSETREF(*field, Py_NewRef(value));
}

}  // namespace

// Prepares the object for sorted searches. The Python-side data is gathered first without the
// lock; then, under the lock, buffers, dataspaces, caches and raw pointers are installed.
PyObject* ia_init_sorted_slice(PyObject* o, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"index", nullptr};
    PyObject* index;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:_init_sorted_slice", const_cast<char**>(kwlist),
                                     &index))
        return nullptr;
    IndexArrayObject* self = as_index_array(o);
    Preparation p;
    if (gather(self, o, index, p) < 0) return nullptr;

    ObjectLock lock(self);
    if (!lock.ok()) return nullptr;
    // The test is repeated under the lock: if another preparation installed a chunk buffer since
    // gather ran, that buffer is kept and p.bufferlb is dropped.
    if (p.first && self->bufferlb == Py_None) {
        // The memory dataspace is 1 × chunksize, matching the one-chunk buffer that every sorted
        // read writes.
        const hsize_t dims[2] = {1, static_cast<hsize_t>(p.cs)};
        const hid_t space = H5Screate_simple(2, dims, nullptr);
        if (space < 0) return raise_hdf5("Problems creating the sorted chunk memory dataspace.");
        if (self->mem_space_id > 0) H5Sclose(self->mem_space_id);
        self->mem_space_id = space;
        replace(&self->bufferlb, p.bufferlb.get());
        self->rbuflb = PyArray_DATA(as_array(p.bufferlb.get()));
        self->chunksize = p.cs;
        self->slicesize = p.ss;
    } else if (self->mem_space_id <= 0) {
        // Closed since the first preparation (and reopened): the chunk buffer stays, its
        // memory dataspace is made again.
        const hsize_t dims[2] = {1, static_cast<hsize_t>(self->chunksize)};
        const hid_t space = H5Screate_simple(2, dims, nullptr);
        if (space < 0) return raise_hdf5("Problems creating the sorted chunk memory dataspace.");
        self->mem_space_id = space;
    }
    // The raw pointers and counts are taken straight from the new arrays; refresh_buffers checks
    // them again before each read.
    replace(&self->starts_arr, p.starts.get());
    self->rbufst = static_cast<int32_t*>(PyArray_DATA(as_array(p.starts.get())));
    self->nstarts = PyArray_SIZE(as_array(p.starts.get()));
    replace(&self->lengths_arr, p.lengths.get());
    self->rbufln = static_cast<int32_t*>(PyArray_DATA(as_array(p.lengths.get())));
    self->nlengths = PyArray_SIZE(as_array(p.lengths.get()));
    replace(&self->ranges_arr, p.rvcache.get());
    self->rbufrv = PyArray_DATA(as_array(p.rvcache.get()));
    self->nranges = PyArray_SIZE(as_array(p.rvcache.get()));
    self->nbounds = p.nbounds;
    replace(&self->bounds, p.bounds.get());
    // initread makes the bounds array's memory dataspace for nbounds columns, which read_slice
    // needs.
    if (cache_vtab(self->bounds)
            ->initread(reinterpret_cast<CacheArrayObject*>(self->bounds), p.nbounds) < 0)
        return nullptr;
    if (p.opt) {
        replace(&self->boundscache, p.boundscache.get());
        replace(&self->bufferbc, p.bufferbc.get());
        self->rbufbc = PyArray_DATA(as_array(p.bufferbc.get()));
        replace(&self->sortedcache, p.sortedcache.get());
    }
    // The element kind and size the buffers were made for; a search of another kind refuses.
    self->kind = kind_of_type_num(p.descr->type_num);
    if (self->kind == kLL || self->kind == kULL || self->kind == kI || self->kind == kUI) {
        // int64 and int32 have two NumPy names each; the width decides.
        const bool wide = p.elsize == 8;
        const bool is_unsigned = self->kind == kULL || self->kind == kUI;
        // For example, kind kUI with an 8-byte element becomes kULL, and kLL with a 4-byte element
        // becomes kI.
        self->kind = wide ? (is_unsigned ? kULL : kLL) : (is_unsigned ? kUI : kI);
    }
    // elsize is what refresh_buffers checks every held buffer against.
    self->elsize = static_cast<int32_t>(p.elsize);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------- LastRowArray

PyObject* lr_read_index_slice(PyObject* o, PyObject* args, PyObject* kwds) {
    // Reads values [start, stop) of the one-dimensional last row into the caller's array idx; the
    // object lock is not taken here.
    static const char* kwlist[] = {"start", "stop", "idx", nullptr};
    PyObject *start_o, *stop_o, *idx;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:_read_index_slice",
                                     const_cast<char**>(kwlist), &start_o, &stop_o, &idx))
        return nullptr;
    hsize_t start, stop;
    if (to_hsize(start_o, &start) < 0 || to_hsize(stop_o, &stop) < 0) return nullptr;
    nodecore::LeafObject* leaf = as_leaf(o);
    // The identifiers stay open until the call returns (a close waits for it).
    nodecore::LeafUse use(leaf);
    if (!use) return nodecore::raise_closed_leaf(o);
    PyArrayObject* dest = destination(idx, leaf->type_id, start, stop);
    if (!dest) return nullptr;
    herr_t rc;
    {
        GilRelease nogil;
        const hsize_t count = stop - start;
        rc = checked(leaf->dataset_id, 1, &start, &count) < 0
                 ? -1
                 : H5ARRAYOreadSliceLR(leaf->dataset_id, leaf->type_id, start, stop,
                                       PyArray_DATA(dest));
    }
    if (rc < 0) return raise_hdf5("Problems reading the index data in Last Row.");
    Py_RETURN_NONE;
}

PyObject* lr_read_sorted_slice(PyObject* o, PyObject* args, PyObject* kwds) {
    // Reads values [start, stop) of the last row into the chunk buffer of the IndexArray `sorted`
    // and returns the first stop - start items of that buffer.
    static const char* kwlist[] = {"sorted", "start", "stop", nullptr};
    PyObject *sorted_o, *start_o, *stop_o;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:_read_sorted_slice",
                                     const_cast<char**>(kwlist), &sorted_o, &start_o, &stop_o))
        return nullptr;
    if (!PyObject_TypeCheck(sorted_o, &IndexArrayType)) {
        PyErr_Format(PyExc_TypeError, "sorted must be an IndexArray, not %.200s",
                     Py_TYPE(sorted_o)->tp_name);
        return nullptr;
    }
    hsize_t start, stop;
    if (to_hsize(start_o, &start) < 0 || to_hsize(stop_o, &stop) < 0) return nullptr;
    if (check_range(start, stop) < 0) return nullptr;
    nodecore::LeafObject* leaf = as_leaf(o);
    // The identifiers stay open until the call returns (a close waits for it).
    nodecore::LeafUse use(leaf);
    if (!use) return nodecore::raise_closed_leaf(o);
    IndexArrayObject* sorted = as_index_array(sorted_o);
    // The lock is taken on `sorted`, because it is that object's buffer that gets written.
    ObjectLock lock(sorted);
    if (!lock.ok()) return nullptr;
    if (sorted->rbuflb == nullptr || sorted->bufferlb == Py_None) {
        PyErr_SetString(PyExc_ValueError,
                        "the IndexArray `sorted` was not prepared: call _init_sorted_slice first");
        return nullptr;
    }
    if (refresh_buffers(sorted) < 0) return nullptr;
    PyArrayObject* buf = as_array(sorted->bufferlb);
    // For example, a chunk buffer of 1000 items accepts at most 1000 values.
    if (stop - start > static_cast<hsize_t>(PyArray_SIZE(buf))) {
        PyErr_Format(PyExc_ValueError, "%llu values do not fit the chunk buffer of %zd",
                     static_cast<unsigned long long>(stop - start),
                     static_cast<Py_ssize_t>(PyArray_SIZE(buf)));
        return nullptr;
    }
    const size_t tsize = h5_type_size(leaf->type_id, "the last row array");
    if (tsize == 0) return nullptr;
    // HDF5 writes tsize-byte elements into the buffer, so they must have the buffer's item width.
    if (static_cast<npy_intp>(tsize) != PyArray_ITEMSIZE(buf)) {
        PyErr_Format(PyExc_TypeError,
                     "the last row's elements take %zu bytes, the chunk buffer's %zd", tsize,
                     static_cast<Py_ssize_t>(PyArray_ITEMSIZE(buf)));
        return nullptr;
    }
    herr_t rc;
    {
        GilRelease nogil;
        const hsize_t count = stop - start;
        rc = checked(leaf->dataset_id, 1, &start, &count) < 0
                 ? -1
                 : H5ARRAYOreadSliceLR(leaf->dataset_id, leaf->type_id, start, stop,
                                       sorted->rbuflb);
    }
    if (rc < 0) return raise_hdf5("Problems reading the index data.");
    // Slicing a NumPy array gives a view, so the result shares memory with the chunk buffer and
    // changes when that buffer is refilled.
    return PySequence_GetSlice(sorted->bufferlb, 0, static_cast<Py_ssize_t>(stop - start));
}

}  // namespace vx::seekcore

// ---------------------------------------------------------------- what an index array stores

namespace vx::seekcore {

namespace {

// Builds a tuple of the first rank extents, with H5S_UNLIMITED given as -1; null on a failed
// allocation.
PyObject* extent_tuple(int rank, const hsize_t* dims) {
    PyRef t(PyTuple_New(rank));
    if (!t) return nullptr;
    for (int i = 0; i < rank; ++i) {
        PyObject* v = dims[i] == H5S_UNLIMITED
                          ? PyLong_FromLong(-1)
                          : PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(dims[i]));
        if (!v) return nullptr;
        // PyTuple_SET_ITEM takes over the reference to v.
        PyTuple_SET_ITEM(t.get(), i, v);
    }
    return t.release();
}

}  // namespace

// Opening an index array as a node reads its fill value in its stored type, which a damaged
// type size turns into a read past HDF5's buffer: the index checks what is stored first, with
// nothing read but the dataset's header.
PyObject* stored_layout(PyObject*, PyObject* args, PyObject* kwds) {
    // Returns a dict with kind, plain, size, precision, signed, order, shape, maxshape, chunkshape
    // and nfilters.
    static const char* const names[] = {"loc_id", "name"};
    PyObject* a[2];
    if (parse_required("_stored_layout", args, kwds, names, 2, a) < 0) return nullptr;
    // The identifier arrives as a Python int and is cast to hid_t.
    const long long loc = PyLong_AsLongLong(a[0]);
    if (loc == -1 && PyErr_Occurred()) return nullptr;
    if (!PyUnicode_Check(a[1])) {
        PyErr_SetString(PyExc_TypeError, "_stored_layout(): the name is a str");
        return nullptr;
    }
    const char* name = PyUnicode_AsUTF8(a[1]);
    if (!name) return nullptr;
    QuietHdf5 quiet;
    // A Hid tests false when the call that made it failed.
    Hid dset(H5Dopen2(static_cast<hid_t>(loc), name, H5P_DEFAULT));
    if (!dset) return raise_hdf5_fmt("Unable to open the index array ``%s``", name);
    Hid type(H5Dget_type(dset));
    if (!type) return raise_hdf5("Unable to get the type of an index array.");
    const H5T_class_t cls = H5Tget_class(type);
    const size_t size = H5Tget_size(type);
    // A type without a class or of size 0 is treated as a failure to read the type.
    if (cls == H5T_NO_CLASS || size == 0)
        return raise_hdf5("Unable to get the type of an index array.");
    const char* kind = "other";
    int sign = 0;
    const char* order = "";
    // Bitfields are reported as integers. signed is set only for integers, and the byte order only
    // for these three classes; every other class gets "".
    if (cls == H5T_INTEGER || cls == H5T_FLOAT || cls == H5T_BITFIELD) {
        kind = cls == H5T_FLOAT ? "float" : "integer";
        const H5T_order_t o = H5Tget_order(type);
        order = o == H5T_ORDER_LE ? "little" : o == H5T_ORDER_BE ? "big" : "";
        if (cls == H5T_INTEGER) sign = H5Tget_sign(type) == H5T_SGN_2 ? 1 : 0;
    } else if (cls == H5T_STRING) {
        // Variable-length strings count as "other"; fixed-length ones as "string".
        kind = H5Tis_variable_str(type) > 0 ? "other" : "string";
    }
    // For strings, precision is every bit of the element: 16 bytes give 128.
    const size_t precision = cls == H5T_STRING ? 8 * size : H5Tget_precision(type);
    // Numbers laid out as the machine's own type of that size (bit offset, padding, the
    // fields of a float), byte order aside: what the searches compare.
    int plain = cls == H5T_STRING ||
                (cls == H5T_BITFIELD && H5Tget_offset(type) == 0 && precision == 8 * size);
    if (cls == H5T_INTEGER || cls == H5T_FLOAT) {
        // The machine type of the same size, set to the stored byte order, must equal the stored
        // type. A big-endian 4-byte integer, for example, is compared with the native 4-byte
        // integer switched to big-endian.
        Hid native(H5Tget_native_type(type, H5T_DIR_ASCEND));
        if (native && H5Tget_size(native) == size) {
            Hid same(H5Tcopy(native));
            if (same && H5Tset_order(same, H5Tget_order(type)) >= 0)
                plain = H5Tequal(same, type) > 0;
        } else if (cls == H5T_FLOAT && size == 2) {
            // No native half: IEEE binary16's fields.
            size_t spos = 0, epos = 0, esize = 0, mpos = 0, msize = 0;
            plain = H5Tget_fields(type, &spos, &epos, &esize, &mpos, &msize) >= 0 && spos == 15 &&
                    epos == 10 && esize == 5 && mpos == 0 && msize == 10 &&
                    H5Tget_offset(type) == 0 && H5Tget_ebias(type) == 15 &&
                    H5Tget_norm(type) == H5T_NORM_IMPLIED;
        }
        // Errors left on HDF5's stack by these probes are cleared; their outcome is already folded
        // into plain.
        H5Eclear2(H5E_DEFAULT);
    }
    Hid space(H5Dget_space(dset));
    if (!space) return raise_hdf5("Unable to get the dataspace of an index array.");
    const int rank = H5Sget_simple_extent_ndims(space);
    // A negative rank, or one beyond H5S_MAX_RANK, would not fit the fixed arrays below.
    if (rank < 0 || rank > H5S_MAX_RANK)
        return raise_hdf5("Unable to get the dataspace of an index array.");
    hsize_t dims[H5S_MAX_RANK] = {0}, maxdims[H5S_MAX_RANK] = {0}, chunk[H5S_MAX_RANK] = {0};
    if (H5Sget_simple_extent_dims(space, dims, maxdims) < 0)
        return raise_hdf5("Unable to get the dataspace of an index array.");
    Hid dcpl(H5Dget_create_plist(dset));
    if (!dcpl) return raise_hdf5("Unable to get the creation properties of an index array.");
    PyRef chunks;
    // A chunk shape is reported only for chunked layouts of rank above 0; every other layout gets
    // None.
    if (H5Pget_layout(dcpl) == H5D_CHUNKED && rank > 0) {
        if (H5Pget_chunk(dcpl, rank, chunk) != rank)
            return raise_hdf5("Unable to get the chunk shape of an index array.");
        chunks.reset(extent_tuple(rank, chunk));
    } else {
        chunks = PyRef::borrow(Py_None);
    }
    if (!chunks) return nullptr;
    const int nfilters = H5Pget_nfilters(dcpl);
    if (nfilters < 0) return raise_hdf5("Unable to get the filters of an index array.");
    PyRef d(extent_tuple(rank, dims)), m(extent_tuple(rank, maxdims));
    if (!d || !m) return nullptr;
    // Py_BuildValue's O takes its own references to the tuples, so the PyRefs release theirs on
    // return.
    return Py_BuildValue("{sssnsnsisisssOsOsOsi}", "kind", kind, "plain", plain, "size",
                         static_cast<Py_ssize_t>(size), "precision",
                         static_cast<Py_ssize_t>(precision), "signed", sign, "order", order,
                         "shape", d.get(), "maxshape", m.get(), "chunkshape", chunks.get(),
                         "nfilters", nfilters);
}

}  // namespace vx::seekcore
