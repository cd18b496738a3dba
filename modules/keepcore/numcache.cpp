// NumCache: least-recently-used cache of fixed-size numeric rows, keyed by 64-bit ints.
// Rows are raw bytes copied between the cache and caller buffers.
#include "internal.h"

#include <cstring>

namespace vx::keepcore {
namespace {

constexpr int64_t max_slots = 65535;

// Slots usable now: none until the rows exist (construction not run, failed, or undone).
inline int64_t capacity(const NumCacheObject* s) {
    return s->rcache ? s->base.nslots : 0;
}

inline int64_t rowbytes(const NumCacheObject* s) {
    return s->slotsize * s->itemsize;
}

inline char* rowaddr(const NumCacheObject* s, int64_t r) {
    return static_cast<char*>(s->rcache) + r * rowbytes(s);
}

// Byte offset of item `start` of a raw caller buffer; -1 with ValueError when unusable.
int64_t buffer_offset(const NumCacheObject* s, const void* data, int64_t start) {
    int64_t off = 0;
    if (!data) {
        PyErr_SetString(PyExc_ValueError, "null data buffer");
        return -1;
    }
    if (start < 0 || __builtin_mul_overflow(start, s->itemsize, &off)) {
        PyErr_Format(PyExc_ValueError, "invalid item offset %lld", static_cast<long long>(start));
        return -1;
    }
    return off;
}

// ------------------------------------------------------------------ native methods

void* getrowaddr_(NumCacheObject* s, int64_t nslot) {
    if (!s->rcache) {
        PyErr_SetString(PyExc_ValueError, "the cache holds no rows");
        return nullptr;
    }
    if (nslot < 0) nslot = s->base.nslots;  // the spare row
    if (nslot > s->base.nslots) {
        slot_error(nslot, s->base.nslots, nullptr);
        return nullptr;
    }
    return rowaddr(s, nslot);
}

// 1 and the slot when `key` is cached, 0 when not, -1 on failure.
int lookup(NumCacheObject* s, PyObject* key, int64_t* slot) {
    PyObject* v = PyDict_GetItemWithError(s->slotdict, key);  // int keys: no Python code runs
    if (!v) return PyErr_Occurred() ? -1 : 0;
    if (as_int64(v, slot) < 0) return -1;
    return 1;
}

// Removes `key` from `dict` when it maps there to `slot`: a key that has moved on to
// another slot keeps its entry.  0, or -1 with an exception set.
int drop_key_of_slot(PyObject* dict, PyObject* key, int64_t slot) {
    // One probe takes the entry out; the rare entry naming another slot goes back in.
    PyRef value;
    const int found = pycompat::dict_pop(dict, key, &value);
    if (found <= 0) return found;  // not in the dict, or failed
    int64_t held = 0;
    if (as_int64(value.get(), &held) < 0) {
        // Not a slot number: the entry goes back as it was, and the conversion's error is
        // the one reported.
        ErrorStash conversion_error;
        if (PyDict_SetItem(dict, key, value.get()) < 0) PyErr_Clear();
        return -1;
    }
    // Not this slot's entry: it goes back as it was.
    if (held != slot) return PyDict_SetItem(dict, key, value.get());
    return 0;
}

// setitem1_ with the key also given as a Python int (`k`, used as the dict key).
int64_t setitem1_key(NumCacheObject* s, int64_t key, PyObject* k) {
    BaseCacheObject* b = &s->base;
    const int64_t cap = capacity(s);
    if (cap == 0) return -1;
    count_store(b);
    int enabled = b->vtab->checkhitratio(b);
    if (!enabled && PyErr_Occurred()) return 0;
    if (!enabled) {
        // Forget every key; rows, keys and access times stay but nothing reaches them.
        if (b->nextslot > 0) {
            PyDict_Clear(s->slotdict);
            b->nextslot = 0;
        }
        return -1;
    }
    // While slots are free they fill in order; then the least recently used one is reused.
    const bool full = b->nextslot >= cap;
    const int64_t slot = full ? argmin_atimes(b, cap) : b->nextslot;
    PyRef v(PyLong_FromLongLong(slot));
    if (!v) return 0;
    // One probe finds a key stored again while cached, or else enters it under `slot`.
    PyObject* dict = s->slotdict;
    const Py_ssize_t before = PyDict_GET_SIZE(dict);
    PyObject* held = PyDict_SetDefault(dict, k, v.get());  // borrowed
    if (!held) return 0;
    if (PyDict_GET_SIZE(dict) == before) {
        int64_t cached = 0;
        if (as_int64(held, &cached) < 0) return 0;
        if (cached >= 0 && cached < cap) {
            // Stored again while cached: the row is refreshed in its own slot.
            return stamp(b, cached) == 0 && PyErr_Occurred() ? 0 : cached;
        }
        if (PyDict_SetItem(dict, k, v.get()) < 0) return 0;  // an entry naming no slot
    }
    // The old key leaves the dict, unless it has moved on to another slot (the key being
    // stored was not cached, so an old key equal to it has no entry to lose).  On failure
    // the new key leaves again: `nextslot` only moves once all is done, so no slot is
    // left half-claimed.
    if (full && s->rkeys[slot] != key) {
        PyRef old(PyLong_FromLongLong(s->rkeys[slot]));
        if (!old || drop_key_of_slot(dict, old.get(), slot) < 0) {
            ErrorStash failure;  // reported as it is, whatever the removal does
            if (PyDict_DelItem(dict, k) < 0) PyErr_Clear();
            return 0;
        }
    }
    s->rkeys[slot] = key;
    if (stamp(b, slot) == 0 && PyErr_Occurred()) return 0;
    if (!full) b->nextslot += 1;
    return slot;
}

int64_t setitem1_(NumCacheObject* s, int64_t key) {
    if (capacity(s) == 0) return -1;
    PyRef k(PyLong_FromLongLong(key));
    if (!k) return 0;
    return setitem1_key(s, key, k.get());
}

// Copies the row after choosing its slot; `k` is the key as a Python int, or null.
int64_t store_row(NumCacheObject* s, int64_t key, PyObject* k, const void* data, int64_t start) {
    int64_t off = buffer_offset(s, data, start);
    if (off < 0) return 0;
    int64_t slot = k ? (capacity(s) == 0 ? -1 : setitem1_key(s, key, k)) : setitem1_(s, key);
    if (slot == 0 && PyErr_Occurred()) return 0;
    if (slot >= 0 && rowbytes(s) > 0)
        std::memcpy(rowaddr(s, slot), static_cast<const char*>(data) + off,
                    static_cast<size_t>(rowbytes(s)));
    return slot;
}

int64_t setitem_(NumCacheObject* s, int64_t key, const void* data, int64_t start) {
    return store_row(s, key, nullptr, data, start);
}

// getslot_ with the key given as a Python int.
int64_t getslot_key(NumCacheObject* s, PyObject* k) {
    s->base.containscount += 1;
    if (s->base.nextslot == 0 || !s->rcache) return -1;
    int64_t slot = 0;
    int found = lookup(s, k, &slot);
    if (found < 0) return 0;
    return found ? slot : -1;
}

int64_t getslot_(NumCacheObject* s, int64_t key) {
    if (s->base.nextslot == 0 || !s->rcache) {
        s->base.containscount += 1;
        return -1;
    }
    PyRef k(PyLong_FromLongLong(key));
    if (!k) return 0;
    return getslot_key(s, k.get());
}

void* getitem1_(NumCacheObject* s, int64_t nslot) {
    const int64_t cap = capacity(s);
    if (nslot < 0 || nslot >= cap) {
        slot_error(nslot, cap, nullptr);
        return nullptr;
    }
    s->base.getcount += 1;
    if (stamp(&s->base, nslot) == 0 && PyErr_Occurred()) return nullptr;
    return rowaddr(s, nslot);
}

PyObject* getitem_(NumCacheObject* s, int64_t nslot, void* data, int64_t start) {
    int64_t off = buffer_offset(s, data, start);
    if (off < 0) return nullptr;
    void* row = getitem1_(s, nslot);
    if (!row) return nullptr;
    if (rowbytes(s) > 0)
        std::memcpy(static_cast<char*>(data) + off, row, static_cast<size_t>(rowbytes(s)));
    Py_RETURN_NONE;
}

// ------------------------------------------------------------------ Python wrappers

// Checks that `nparr` can take part in a row copy starting at item `start`; returns the
// start of its data, or null with an exception set.
char* row_buffer(NumCacheObject* s, PyObject* nparr, int64_t start, bool writable) {
    if (nparr == Py_None) {
        PyErr_SetString(PyExc_TypeError, "Argument 'nparr' must be a numpy.ndarray, not None");
        return nullptr;
    }
    if (!PyArray_Check(nparr)) {
        PyErr_Format(PyExc_TypeError,
                     "Argument 'nparr' has incorrect type (expected numpy.ndarray, got %.200s)",
                     Py_TYPE(nparr)->tp_name);
        return nullptr;
    }
    PyArrayObject* a = as_array(nparr);
    if (PyDataType_REFCHK(PyArray_DESCR(a))) {
        PyErr_SetString(PyExc_TypeError,
                        "Argument 'nparr' holds Python objects; the cache copies raw bytes");
        return nullptr;
    }
    if (!PyArray_IS_C_CONTIGUOUS(a)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'nparr' must be C-contiguous");
        return nullptr;
    }
    if (writable && !PyArray_ISWRITEABLE(a)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'nparr' is read-only");
        return nullptr;
    }
    int64_t first = 0, end = 0;
    if (start < 0 || __builtin_mul_overflow(start, s->itemsize, &first) ||
        __builtin_add_overflow(first, rowbytes(s), &end) ||
        end > static_cast<int64_t>(PyArray_NBYTES(a))) {
        PyErr_Format(PyExc_ValueError,
                     "Argument 'nparr' (%zd bytes) has no room for a row of %lld bytes at "
                     "item %lld",
                     static_cast<Py_ssize_t>(PyArray_NBYTES(a)),
                     static_cast<long long>(rowbytes(s)), static_cast<long long>(start));
        return nullptr;
    }
    return static_cast<char*>(PyArray_DATA(a));
}

const NumCacheMethods* table_of(NumCacheObject* s) {
    return numcache_methods(s);
}

PyObject* py_setitem(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"key", "nparr", "start"};
    PyObject* a[3];
    if (parse_args("setitem", args, nargs, kwnames, names, 3, a) < 0) return nullptr;
    auto* s = reinterpret_cast<NumCacheObject*>(o);
    int64_t key = 0, start = 0;
    if (as_int64(a[0], &key) < 0 || as_int64(a[2], &start) < 0) return nullptr;
    char* data = row_buffer(s, a[1], start, false);
    if (!data) return nullptr;
    // A Python int serves as the dict key as it is; anything else becomes one.
    int64_t slot = PyLong_CheckExact(a[0]) ? store_row(s, key, a[0], data, start)
                                           : store_row(s, key, nullptr, data, start);
    return slot_result(slot);
}

PyObject* py_getslot(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"key"};
    PyObject* a[1];
    if (parse_args("getslot", args, nargs, kwnames, names, 1, a) < 0) return nullptr;
    auto* s = reinterpret_cast<NumCacheObject*>(o);
    int64_t key = 0;
    if (as_int64(a[0], &key) < 0) return nullptr;
    int64_t slot = PyLong_CheckExact(a[0]) ? getslot_key(s, a[0]) : getslot_(s, key);
    return slot_result(slot);
}

PyObject* py_getitem(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"nslot", "nparr", "start"};
    PyObject* a[3];
    if (parse_args("getitem", args, nargs, kwnames, names, 3, a) < 0) return nullptr;
    auto* s = reinterpret_cast<NumCacheObject*>(o);
    int64_t nslot = 0, start = 0;
    if (as_int64(a[0], &nslot) < 0 || as_int64(a[2], &start) < 0) return nullptr;
    char* data = row_buffer(s, a[1], start, true);
    if (!data) return nullptr;
    return table_of(s)->getitem_(s, nslot, data, start);
}

PyObject* numcache_refuse_pickling(PyObject*, PyObject*) {
    return refuse_pickling("self.ratimes,self.rcache,self.rkeys");
}

PyMethodDef numcache_pymethods[] = {
    VX_METHOD("setitem", py_setitem, METH_FASTCALL | METH_KEYWORDS, nullptr),
    VX_METHOD("getslot", py_getslot, METH_FASTCALL | METH_KEYWORDS, nullptr),
    VX_METHOD("getitem", py_getitem, METH_FASTCALL | METH_KEYWORDS, nullptr),
    VX_METHOD("__reduce__", numcache_refuse_pickling, METH_NOARGS, nullptr),
    VX_METHOD("__setstate__", numcache_refuse_pickling, METH_O, nullptr),
    VX_METHOD_END,
};

// ------------------------------------------------------------------ type slots

PyObject* numcache_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* o = BaseCacheType.tp_new(type, args, kwds);
    if (!o) return nullptr;
    auto* s = reinterpret_cast<NumCacheObject*>(o);
    s->base.vtab = &numcache_native_table.base;
    s->cachedata = Py_NewRef(Py_None);
    s->cachekeys = Py_NewRef(Py_None);
    s->slotdict = Py_NewRef(Py_None);
    return o;
}

int numcache_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* s = reinterpret_cast<NumCacheObject*>(o);
    Py_VISIT(s->cachedata);
    Py_VISIT(s->cachekeys);
    Py_VISIT(s->slotdict);
    return BaseCacheType.tp_traverse(o, visit, arg);
}

int numcache_clear(PyObject* o) {
    numcache_drop_storage(reinterpret_cast<NumCacheObject*>(o));
    return BaseCacheType.tp_clear(o);
}

void numcache_dealloc(PyObject* o) {
    auto* s = reinterpret_cast<NumCacheObject*>(o);
    PyObject_GC_UnTrack(o);
    s->rcache = nullptr;
    s->rkeys = nullptr;
    Py_CLEAR(s->cachedata);
    Py_CLEAR(s->cachekeys);
    Py_CLEAR(s->slotdict);
    BaseCacheType.tp_dealloc(o);
}

int numcache_init(PyObject* o, PyObject* args, PyObject* kwds) {
    static const char* const names[] = {"shape", "dtype", "name"};
    PyObject* a[3];
    if (parse_tuple_args("__init__", args, kwds, names, 3, a) < 0) return -1;
    auto* s = reinterpret_cast<NumCacheObject*>(o);
    PyObject *shape = a[0], *dtype = a[1], *name = a[2];

    int64_t dim0 = 0, slotsize = 0;
    {
        PyRef item0(PySequence_GetItem(shape, 0));
        if (!item0 || as_int64(item0.get(), &dim0) < 0) return -1;
        PyRef item1(PySequence_GetItem(shape, 1));
        if (!item1 || as_int64(item1.get(), &slotsize) < 0) return -1;
    }
    PyRef nslots_obj(PyLong_FromLongLong(dim0 < max_slots ? dim0 : max_slots));
    if (!nslots_obj) return -1;
    // Reaches BaseCache, which refuses a negative count and drops any rows held so far.
    if (call_super_init(o, &NumCacheType, nslots_obj.get(), name) < 0) return -1;

    // The row layout comes from the dtype as NumPy reads it (a dtype, or anything
    // numpy.dtype() accepts), so `itemsize` always matches the rows' items.
    PyArray_Descr* descr = nullptr;
    if (!PyArray_DescrConverter(dtype, &descr)) return -1;
    PyRef descr_ref(reinterpret_cast<PyObject*>(descr));
    if (PyDataType_REFCHK(descr)) {
        PyErr_SetString(PyExc_TypeError,
                        "NumCache rows are raw bytes; a dtype holding Python objects is refused");
        return -1;
    }
    const int64_t itemsize = static_cast<int64_t>(PyDataType_ELSIZE(descr));
    if (slotsize < 0) {
        PyErr_Format(PyExc_ValueError, "Negative number (%lld) of items per slot",
                     static_cast<long long>(slotsize));
        return -1;
    }
    // The slot count BaseCache settled on (and sized `atimes` for).
    const int64_t n = s->base.nslots;
    int64_t rowb = 0, total = 0;
    if (__builtin_mul_overflow(slotsize, itemsize, &rowb) ||
        __builtin_mul_overflow(rowb, n + 1, &total)) {
        PyErr_SetString(PyExc_ValueError, "NumCache rows too large");
        return -1;
    }
    npy_intp ddims[2] = {static_cast<npy_intp>(n + 1), static_cast<npy_intp>(slotsize)};
    // PyArray_Empty takes over the descriptor's reference, also when it fails.
    auto* owned_descr = reinterpret_cast<PyArray_Descr*>(descr_ref.release());
    PyRef cachedata(PyArray_Empty(2, ddims, owned_descr, 0));
    if (!cachedata) return -1;
    if (total > static_cast<int64_t>(PyArray_NBYTES(as_array(cachedata.get())))) {
        PyErr_Format(PyExc_ValueError, "rows of %lld-byte items do not fit the cache array",
                     static_cast<long long>(itemsize));
        return -1;
    }
    npy_intp kdims[1] = {static_cast<npy_intp>(n)};
    PyRef cachekeys(PyArray_EMPTY(1, kdims, NPY_INT64, 0));
    if (!cachekeys) return -1;
    auto* keys = static_cast<int64_t*>(PyArray_DATA(as_array(cachekeys.get())));
    for (int64_t i = 0; i < n; ++i) keys[i] = -1;
    PyRef slotdict(PyDict_New());
    if (!slotdict) return -1;

    s->itemsize = itemsize;
    s->slotsize = slotsize;
    s->rcache = PyArray_DATA(as_array(cachedata.get()));
    s->rkeys = keys;
    s->base.nextslot = 0;
    PyRef old_data(s->cachedata), old_keys(s->cachekeys), old_dict(s->slotdict);
    s->cachedata = cachedata.release();
    s->cachekeys = cachekeys.release();
    s->slotdict = slotdict.release();
    return 0;
}

PyObject* numcache_repr(PyObject* o) {
    auto* s = reinterpret_cast<NumCacheObject*>(o);
    return cache_repr(o, static_cast<double>(s->base.nslots * s->slotsize * s->itemsize) / 1024.0);
}

}  // namespace

const NumCacheMethods numcache_native_table = {
    basecache_native, getrowaddr_, setitem_, setitem1_, getslot_, getitem_, getitem1_,
};

void numcache_drop_storage(NumCacheObject* s) {
    s->rcache = nullptr;
    s->rkeys = nullptr;
    s->base.nextslot = 0;
    set_field(&s->cachedata, Py_NewRef(Py_None));
    set_field(&s->cachekeys, Py_NewRef(Py_None));
    set_field(&s->slotdict, Py_NewRef(Py_None));
}

PyTypeObject NumCacheType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "vellix.keepcore.NumCache";
    t.tp_basicsize = sizeof(NumCacheObject);
    t.tp_dealloc = VX_ENTRY(numcache_dealloc);
    t.tp_repr = VX_ENTRY(numcache_repr);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "Least-Recently-Used (LRU) cache specific for Numerical data.";
    t.tp_traverse = VX_ENTRY(numcache_traverse);
    t.tp_clear = VX_ENTRY(numcache_clear);
    t.tp_methods = numcache_pymethods;
    t.tp_base = &BaseCacheType;
    t.tp_init = VX_ENTRY(numcache_init);
    t.tp_new = VX_ENTRY(numcache_new);
    return t;
}();

int setup_numcache(PyObject* module) {
    return add_cache_type(module, &NumCacheType, "NumCache", &numcache_native_table,
                          kNumCacheMethodsCapsule);
}

}  // namespace vx::keepcore
