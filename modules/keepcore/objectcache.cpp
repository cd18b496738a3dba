// ObjectNode and ObjectCache: least-recently-used cache of Python objects, bounded by its
// slot count and by the total of the sizes the callers state.
#include "internal.h"

#include "vellix/module.h"

namespace vx::keepcore {
namespace {

inline ObjectNodeObject* as_node(PyObject* o) {
    return reinterpret_cast<ObjectNodeObject*>(o);
}

// ================================================================== ObjectNode

PyObject* objectnode_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    as_node(o)->key = Py_NewRef(Py_None);
    as_node(o)->obj = Py_NewRef(Py_None);
    return o;
}

int objectnode_init(PyObject* o, PyObject* args, PyObject* kwds) {
    static const char* const names[] = {"key", "obj", "nslot"};
    PyObject* a[3];
    if (parse_tuple_args("__init__", args, kwds, names, 3, a) < 0) return -1;
    int64_t nslot = 0;
    if (as_int64(a[2], &nslot) < 0) return -1;
    ObjectNodeObject* n = as_node(o);
    n->nslot = nslot;
    set_field(&n->key, Py_NewRef(a[0]));
    set_field(&n->obj, Py_NewRef(a[1]));
    return 0;
}

int objectnode_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(as_node(o)->key);
    Py_VISIT(as_node(o)->obj);
    return 0;
}

int objectnode_clear(PyObject* o) {
    set_field(&as_node(o)->key, Py_NewRef(Py_None));
    set_field(&as_node(o)->obj, Py_NewRef(Py_None));
    return 0;
}

// Freed nodes of the exact type wait here for reuse: every store into a full cache frees
// the node it replaces and makes a new one, and the list turns that pair into no trip to
// the allocator.  keepcore lives in the main interpreter only, so one list serves.
constexpr int kSpareNodesMax = 32;
PyObject* spare_nodes[kSpareNodesMax];
int nspare_nodes = 0;

void objectnode_dealloc(PyObject* o) {
    PyObject_GC_UnTrack(o);
    Py_TRASHCAN_BEGIN(o, VX_ENTRY(objectnode_dealloc)) Py_CLEAR(as_node(o)->key);
    Py_CLEAR(as_node(o)->obj);
    if (Py_TYPE(o) == &ObjectNodeType && nspare_nodes < kSpareNodesMax)
        spare_nodes[nspare_nodes++] = o;
    else
        Py_TYPE(o)->tp_free(o);
    Py_TRASHCAN_END
}

// A new ObjectNode(key, obj, nslot) of the exact type, tracked by the collector; null with
// an exception set on failure.
PyObject* make_node(PyObject* key, PyObject* obj, int64_t nslot) {
    const bool reused = nspare_nodes > 0;
    PyObject* o = reused ? PyObject_Init(spare_nodes[--nspare_nodes], &ObjectNodeType)
                         : ObjectNodeType.tp_alloc(&ObjectNodeType, 0);  // tracked already
    if (!o) return nullptr;
    as_node(o)->key = Py_NewRef(key);
    as_node(o)->obj = Py_NewRef(obj);
    as_node(o)->nslot = nslot;
    if (reused) PyObject_GC_Track(o);
    return o;
}

PyObject* objectnode_repr(PyObject* o) {
    ObjectNodeObject* n = as_node(o);
    return PyUnicode_FromFormat("<%S %S (slot #%lld) => %S>", Py_TYPE(o), n->key,
                                static_cast<long long>(n->nslot), n->obj);
}

// Pickled as (key, nslot, obj), plus the instance dict of a subclass that has one.
PyObject* objectnode_getstate(PyObject* o, PyObject*) {
    ObjectNodeObject* n = as_node(o);
    PyObject** dictptr = _PyObject_GetDictPtr(o);
    if (dictptr && *dictptr && PyDict_GET_SIZE(*dictptr) > 0)
        return Py_BuildValue("(OLOO)", n->key, static_cast<long long>(n->nslot), n->obj, *dictptr);
    return Py_BuildValue("(OLO)", n->key, static_cast<long long>(n->nslot), n->obj);
}

PyObject* objectnode_setstate(PyObject* o, PyObject* state) {
    if (!PyTuple_Check(state) || (PyTuple_GET_SIZE(state) != 3 && PyTuple_GET_SIZE(state) != 4)) {
        PyErr_SetString(PyExc_TypeError, "ObjectNode state must be a (key, nslot, obj) tuple");
        return nullptr;
    }
    int64_t nslot = 0;
    if (as_int64(PyTuple_GET_ITEM(state, 1), &nslot) < 0) return nullptr;
    if (PyTuple_GET_SIZE(state) == 4) {
        PyRef d(PyObject_GetAttrString(o, "__dict__"));
        if (!d) return nullptr;
        if (PyDict_Update(d.get(), PyTuple_GET_ITEM(state, 3)) < 0) return nullptr;
    }
    ObjectNodeObject* n = as_node(o);
    n->nslot = nslot;
    set_field(&n->key, Py_NewRef(PyTuple_GET_ITEM(state, 0)));
    set_field(&n->obj, Py_NewRef(PyTuple_GET_ITEM(state, 2)));
    Py_RETURN_NONE;
}

PyObject* newobj_reduce(PyObject* o, PyObject* state) {
    if (!state) return nullptr;
    PyRef st(state);
    PyRef copyreg(PyImport_ImportModule("copyreg"));
    if (!copyreg) return nullptr;
    PyRef newobj(PyObject_GetAttrString(copyreg.get(), "__newobj__"));
    if (!newobj) return nullptr;
    return Py_BuildValue("(O(O)O)", newobj.get(), Py_TYPE(o), st.get());
}

PyObject* objectnode_reduce(PyObject* o, PyObject*) {
    return newobj_reduce(o, objectnode_getstate(o, nullptr));
}

PyMethodDef objectnode_methods[] = {
    VX_METHOD("__reduce__", objectnode_reduce, METH_NOARGS, nullptr),
    VX_METHOD("__setstate__", objectnode_setstate, METH_O, nullptr),
    VX_METHOD_END,
};

// ================================================================== ObjectCache

// Slots usable now: none until the storage exists (construction not run, failed, or undone).
inline int64_t capacity(const ObjectCacheObject* s) {
    return s->rsizes ? s->base.nslots : 0;
}

// Borrowed node in slot `nslot` (must be in range), or null for an empty slot.
inline ObjectNodeObject* node_at(const ObjectCacheObject* s, int64_t nslot) {
    PyObject* n = PyList_GET_ITEM(s->slotnodes, nslot);
    return n == Py_None ? nullptr : as_node(n);
}

inline bool in_range(const ObjectCacheObject* s, int64_t nslot) {
    return nslot >= 0 && nslot < capacity(s) && PyList_Check(s->slotnodes) &&
           nslot < PyList_GET_SIZE(s->slotnodes);
}

PyObject* removeslot_(ObjectCacheObject* s, int64_t nslot) {
    if (!in_range(s, nslot)) {
        slot_error(nslot, capacity(s), "Attempting to remove beyond cache capacity.");
        return nullptr;
    }
    ObjectNodeObject* found = node_at(s, nslot);
    if (found) {
        PyRef node = PyRef::borrow(reinterpret_cast<PyObject*>(found));
        Py_INCREF(Py_None);
        PyList_SetItem(s->slotnodes, nslot, Py_None);  // drops the list's reference
        s->cachesize -= s->rsizes[nslot];
        s->rsizes[nslot] = 0;
        if (s->mrunode == node.get()) set_field(&s->mrunode, Py_NewRef(Py_None));
        s->base.nextslot = nslot;
        // The key leaves the dict only while it still names this node: one probe takes
        // the entry out, and an entry naming another node goes back in.
        PyRef key = PyRef::borrow(found->key);
        PyObject* dict = s->keynodes;
        PyRef current;
        if (pycompat::dict_pop(dict, key.get(), &current) < 0) return nullptr;
        if (current && current.get() != node.get() &&
            PyDict_SetItem(dict, key.get(), current.get()) < 0)
            return nullptr;
    }
    s->base.nextslot = nslot;
    Py_RETURN_NONE;
}

PyObject* clearcache_(ObjectCacheObject* s) {
    const int64_t cap = capacity(s);
    if (cap == 0) Py_RETURN_NONE;
    PyRef slotnodes(PyList_New(static_cast<Py_ssize_t>(cap)));
    if (!slotnodes) return nullptr;
    for (int64_t i = 0; i < cap; ++i) PyList_SET_ITEM(slotnodes.get(), i, Py_NewRef(Py_None));
    PyRef keynodes(PyDict_New());
    if (!keynodes) return nullptr;
    // An emptied cache starts over: every slot counts as never used, so stores fill the
    // slots in order again instead of reusing the one stamped first after the clear.
    for (int64_t i = 0; i < cap; ++i) {
        s->base.ratimes[i] = 0;
        s->rsizes[i] = 0;
    }
    s->cachesize = 0;
    s->base.seqn = 0;
    s->base.nextslot = 0;
    // The old contents are released last: their finalizers may use this cache.
    PyRef old_nodes(s->slotnodes), old_keys(s->keynodes), old_mru(s->mrunode);
    s->slotnodes = slotnodes.release();
    s->keynodes = keynodes.release();
    s->mrunode = Py_NewRef(Py_None);
    Py_RETURN_NONE;
}

// The slot that one eviction step empties: the least recently used of the ten largest
// sizes (ties resolved by NumPy's default argsort, then by the first smallest access time).
// -1 with an exception set on failure; -2 when the cache holds nothing.
int64_t eviction_pick(ObjectCacheObject* s, int64_t cap) {
    for (;;) {
        PyRef order(PyArray_ArgSort(as_array(s->sizes), 0, NPY_QUICKSORT));
        if (!order) return -1;
        PyArrayObject* ord = as_array(order.get());
        const npy_intp first = cap > 10 ? static_cast<npy_intp>(cap - 10) : 0;
        const npy_intp count = static_cast<npy_intp>(cap) - first;
        npy_intp cand[10];
        int64_t times[10];
        for (npy_intp i = 0; i < count; ++i) {
            cand[i] = *static_cast<npy_intp*>(PyArray_GETPTR1(ord, first + i));
            times[i] = s->base.ratimes[cand[i]];
        }
        PyArrayObject* at = as_array(s->base.atimes);
        npy_intp pick = 0;
        g_argmin_int64(times, count, &pick, at);
        const int64_t slot = cand[pick];
        if (node_at(s, slot)) return slot;
        // The pick holds no object, so removing it would free nothing.  A stale size is
        // dropped and the step is retried; otherwise the least recently used occupied slot
        // of the ten is taken, and failing that of the whole cache.  Every step therefore
        // either removes an object or zeroes a size, and the eviction loop ends.
        if (s->rsizes[slot] > 0) {
            s->rsizes[slot] = 0;
            continue;
        }
        int64_t best = -1;
        for (npy_intp i = 0; i < count; ++i)
            if (node_at(s, cand[i]) &&
                (best < 0 || s->base.ratimes[cand[i]] < s->base.ratimes[best]))
                best = cand[i];
        if (best >= 0) return best;
        for (int64_t i = 0; i < cap; ++i)
            if (node_at(s, i) && (best < 0 || s->base.ratimes[i] < s->base.ratimes[best])) best = i;
        return best >= 0 ? best : -2;
    }
}

PyObject* updateslot_(ObjectCacheObject* s, int64_t nslot, int64_t size, PyObject* key,
                      PyObject* value) {
    if (!in_range(s, nslot)) {
        slot_error(nslot, capacity(s), "Number of nodes exceeding cache capacity.");
        return nullptr;
    }
    if (size < 0) {
        PyErr_Format(PyExc_ValueError, "Negative object size (%lld)", static_cast<long long>(size));
        return nullptr;
    }
    // An unhashable key fails here, before anything is removed.
    if (PyObject_Hash(key) == -1 && PyErr_Occurred()) return nullptr;
    PyRef keep_key = PyRef::borrow(key), keep_value = PyRef::borrow(value);
    PyRef done(removeslot_(s, nslot));
    if (!done) return nullptr;
    PyObject* o = make_node(key, value, nslot);
    if (!o) return nullptr;
    PyRef node(o);
    // Takes the new node's entry out again while the key still names it; a pending
    // exception stays as it is.
    auto unenter = [s, key, o]() {
        ErrorStash pending;
        if (PyDict_Check(s->keynodes)) {
            PyObject* now = PyDict_GetItemWithError(s->keynodes, key);
            if (now == o && PyDict_DelItem(s->keynodes, key) < 0) PyErr_Clear();
            if (!now) PyErr_Clear();
        }
    };
    auto fail = [&unenter]() -> PyObject* {
        unenter();
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "ObjectCache changed during update");
        return nullptr;
    };
    // A key stored again leaves its older slot, so each key has one node.  When nothing
    // has to be evicted (the usual store), one probe enters the new node or finds the
    // older one; a node in the dict is alive, so the new one is found there only if this
    // call entered it.  Otherwise the key is entered after the evictions, so that code
    // they run (finalizers of evicted objects) does not find it before its slot is filled.
    bool entered = false;
    PyObject* older = nullptr;
    if (s->cachesize + size <= s->maxcachesize) {
        older = PyDict_SetDefault(s->keynodes, key, o);  // borrowed
        if (!older) return nullptr;
        entered = older == o;
        if (entered) {
            older = nullptr;
            // Comparing the key may have run code that filled the cache meanwhile.
            if (s->cachesize + size > s->maxcachesize) {
                unenter();
                entered = false;
            }
        }
    } else {
        older = PyDict_GetItemWithError(s->keynodes, key);
        if (!older && PyErr_Occurred()) return nullptr;
    }
    if (older) {
        PyRef again(removeslot_(s, as_node(older)->nslot));
        if (!again) return nullptr;
    }
    while (s->cachesize + size > s->maxcachesize) {
        const int64_t cap = capacity(s);
        if (cap == 0) break;
        int64_t victim = eviction_pick(s, cap);
        if (victim == -1) return nullptr;
        if (victim == -2) {  // nothing left to remove: the sizes no longer add up
            s->cachesize = 0;
            break;
        }
        PyRef gone(removeslot_(s, victim));
        if (!gone) return nullptr;
    }
    // Code run by the removals may have reshaped the cache.
    if (!in_range(s, nslot)) {
        PyErr_SetString(PyExc_RuntimeError, "ObjectCache changed size during update");
        return entered ? fail() : nullptr;
    }
    if (!entered && PyDict_SetItem(s->keynodes, key, o) < 0) return nullptr;
    // Comparing the key may have run Python code that used this cache meanwhile.
    if (!in_range(s, nslot) || PyList_GET_ITEM(s->slotnodes, nslot) != Py_None) return fail();
    if (stamp(&s->base, nslot) == 0 && PyErr_Occurred()) return nullptr;
    s->rsizes[nslot] = size;
    PyRef empty(PyList_GET_ITEM(s->slotnodes, nslot));  // takes over the list's None
    PyList_SET_ITEM(s->slotnodes, nslot, node.newref());
    set_field(&s->mrunode, node.release());
    s->cachesize += size;
    s->base.nextslot = argmin_atimes(&s->base, capacity(s));
    Py_RETURN_NONE;
}

int64_t setitem_(ObjectCacheObject* s, PyObject* key, PyObject* value, int64_t size) {
    if (size < 0) {
        PyErr_Format(PyExc_ValueError, "Negative object size (%lld)", static_cast<long long>(size));
        return 0;
    }
    BaseCacheObject* b = &s->base;
    if (capacity(s) == 0) return -1;
    count_store(b);
    if (size > s->maxobjsize) return -1;
    int enabled = b->vtab->checkhitratio(b);
    if (!enabled && PyErr_Occurred()) return 0;
    const ObjectCacheMethods* t = objectcache_methods(s);
    if (enabled) {
        int64_t slot = b->nextslot;
        PyRef r(t->updateslot_(s, slot, size, key, value));
        return r ? slot : 0;
    }
    PyRef r(t->clearcache_(s));
    return r ? -1 : 0;
}

// `a == b` as PyObject_RichCompareBool(a, b, Py_EQ) decides it; two exact ints or two
// exact strs go straight to their type's comparison, which is what it would run.
inline int keys_equal(PyObject* a, PyObject* b) {
    if (a == b) return 1;
    PyTypeObject* t = Py_TYPE(a);
    if (t == Py_TYPE(b) && (t == &PyLong_Type || t == &PyUnicode_Type)) {
        PyRef r(t->tp_richcompare(a, b, Py_EQ));
        if (!r) return -1;
        return r.get() == Py_True ? 1 : 0;
    }
    return PyObject_RichCompareBool(a, b, Py_EQ);
}

int64_t getslot_(ObjectCacheObject* s, PyObject* key) {
    if (capacity(s) == 0) return -1;
    s->base.containscount += 1;
    if (s->mrunode != Py_None) {
        PyRef mru = PyRef::borrow(s->mrunode);
        PyRef mrukey = PyRef::borrow(as_node(mru.get())->key);
        int eq = keys_equal(mrukey.get(), key);
        if (eq < 0) return 0;
        if (eq) return as_node(mru.get())->nslot;
    }
    if (!PyDict_Check(s->keynodes)) return -1;
    PyObject* node = PyDict_GetItemWithError(s->keynodes, key);
    if (!node) return PyErr_Occurred() ? 0 : -1;
    return as_node(node)->nslot;
}

PyObject* getitem_(ObjectCacheObject* s, int64_t nslot) {
    if (!in_range(s, nslot)) {
        slot_error(nslot, capacity(s), nullptr);
        return nullptr;
    }
    ObjectNodeObject* node = node_at(s, nslot);
    if (!node) {
        PyErr_Format(PyExc_IndexError, "slot %lld holds no object", static_cast<long long>(nslot));
        return nullptr;
    }
    s->base.getcount += 1;
    if (stamp(&s->base, nslot) == 0 && PyErr_Occurred()) return nullptr;
    PyObject* obj = Py_NewRef(node->obj);
    set_field(&s->mrunode, Py_NewRef(reinterpret_cast<PyObject*>(node)));
    return obj;
}

// ------------------------------------------------------------------ Python wrappers

PyObject* py_setitem(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"key", "value", "size"};
    PyObject* a[3];
    if (parse_args("setitem", args, nargs, kwnames, names, 3, a) < 0) return nullptr;
    auto* s = reinterpret_cast<ObjectCacheObject*>(o);
    int64_t size = 0;
    if (as_int64(a[2], &size) < 0) return nullptr;
    int64_t slot = objectcache_methods(s)->setitem_(s, a[0], a[1], size);
    return slot_result(slot);
}

PyObject* py_getslot(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"key"};
    PyObject* a[1];
    if (parse_args("getslot", args, nargs, kwnames, names, 1, a) < 0) return nullptr;
    auto* s = reinterpret_cast<ObjectCacheObject*>(o);
    int64_t slot = objectcache_methods(s)->getslot_(s, a[0]);
    return slot_result(slot);
}

PyObject* py_getitem(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"nslot"};
    PyObject* a[1];
    if (parse_args("getitem", args, nargs, kwnames, names, 1, a) < 0) return nullptr;
    auto* s = reinterpret_cast<ObjectCacheObject*>(o);
    int64_t nslot = 0;
    if (as_int64(a[0], &nslot) < 0) return nullptr;
    return objectcache_methods(s)->getitem_(s, nslot);
}

int objectcache_contains(PyObject* o, PyObject* key) {
    auto* s = reinterpret_cast<ObjectCacheObject*>(o);
    if (!PyDict_Check(s->keynodes)) return 0;
    return PyDict_Contains(s->keynodes, key);
}

PyObject* objectcache_refuse_pickling(PyObject*, PyObject*) {
    return refuse_pickling("self.ratimes,self.rsizes");
}

PyMethodDef objectcache_pymethods[] = {
    VX_METHOD("setitem", py_setitem, METH_FASTCALL | METH_KEYWORDS, nullptr),
    VX_METHOD("getslot", py_getslot, METH_FASTCALL | METH_KEYWORDS, nullptr),
    VX_METHOD("getitem", py_getitem, METH_FASTCALL | METH_KEYWORDS, nullptr),
    VX_METHOD("__reduce__", objectcache_refuse_pickling, METH_NOARGS, nullptr),
    VX_METHOD("__setstate__", objectcache_refuse_pickling, METH_O, nullptr),
    VX_METHOD_END,
};

PySequenceMethods objectcache_as_sequence = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, VX_ENTRY(objectcache_contains),
    nullptr, nullptr,
};

// ------------------------------------------------------------------ type slots

PyObject* objectcache_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* o = BaseCacheType.tp_new(type, args, kwds);
    if (!o) return nullptr;
    auto* s = reinterpret_cast<ObjectCacheObject*>(o);
    s->base.vtab = &objectcache_native_table.base;
    s->sizes = Py_NewRef(Py_None);
    s->slotnodes = Py_NewRef(Py_None);
    s->keynodes = Py_NewRef(Py_None);
    s->mrunode = Py_NewRef(Py_None);
    return o;
}

int objectcache_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* s = reinterpret_cast<ObjectCacheObject*>(o);
    Py_VISIT(s->sizes);
    Py_VISIT(s->slotnodes);
    Py_VISIT(s->keynodes);
    Py_VISIT(s->mrunode);
    return BaseCacheType.tp_traverse(o, visit, arg);
}

int objectcache_clear(PyObject* o) {
    objectcache_drop_storage(reinterpret_cast<ObjectCacheObject*>(o));
    return BaseCacheType.tp_clear(o);
}

void objectcache_dealloc(PyObject* o) {
    auto* s = reinterpret_cast<ObjectCacheObject*>(o);
    PyObject_GC_UnTrack(o);
    s->rsizes = nullptr;
    Py_CLEAR(s->sizes);
    Py_CLEAR(s->slotnodes);
    Py_CLEAR(s->keynodes);
    Py_CLEAR(s->mrunode);
    BaseCacheType.tp_dealloc(o);
}

int objectcache_init(PyObject* o, PyObject* args, PyObject* kwds) {
    static const char* const names[] = {"nslots", "maxcachesize", "name"};
    PyObject* a[3];
    if (parse_tuple_args("__init__", args, kwds, names, 3, a) < 0) return -1;
    auto* s = reinterpret_cast<ObjectCacheObject*>(o);
    int64_t nslots = 0, maxcachesize = 0;
    if (as_int64(a[0], &nslots) < 0 || as_int64(a[1], &maxcachesize) < 0) return -1;
    PyRef nslots_obj(PyLong_FromLongLong(nslots));
    if (!nslots_obj) return -1;
    // Reaches BaseCache, which refuses a negative count and drops any storage held so far.
    if (call_super_init(o, &ObjectCacheType, nslots_obj.get(), a[2]) < 0) return -1;
    const int64_t n = s->base.nslots;  // the count BaseCache settled on
    PyRef slotnodes(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!slotnodes) return -1;
    for (int64_t i = 0; i < n; ++i) PyList_SET_ITEM(slotnodes.get(), i, Py_NewRef(Py_None));
    PyRef keynodes(PyDict_New());
    if (!keynodes) return -1;
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    PyRef sizes(PyArray_ZEROS(1, dims, NPY_INT64, 0));
    if (!sizes) return -1;

    s->cachesize = 0;
    s->maxcachesize = maxcachesize;
    s->maxobjsize = maxcachesize;
    s->rsizes = static_cast<int64_t*>(PyArray_DATA(as_array(sizes.get())));
    PyRef old_sizes(s->sizes), old_nodes(s->slotnodes), old_keys(s->keynodes),
        old_mru(s->mrunode);  // released once all is set
    s->sizes = sizes.release();
    s->slotnodes = slotnodes.release();
    s->keynodes = keynodes.release();
    s->mrunode = Py_NewRef(Py_None);
    return 0;
}

PyObject* objectcache_repr(PyObject* o) {
    return cache_repr(
        o, static_cast<double>(reinterpret_cast<ObjectCacheObject*>(o)->cachesize) / 1024.0);
}

}  // namespace

const ObjectCacheMethods objectcache_native_table = {
    basecache_native, removeslot_, clearcache_, updateslot_, setitem_, getslot_, getitem_,
};

void objectcache_drop_storage(ObjectCacheObject* s) {
    s->rsizes = nullptr;
    s->cachesize = 0;
    s->base.nextslot = 0;
    set_field(&s->sizes, Py_NewRef(Py_None));
    set_field(&s->slotnodes, Py_NewRef(Py_None));
    set_field(&s->keynodes, Py_NewRef(Py_None));
    set_field(&s->mrunode, Py_NewRef(Py_None));
}

PyTypeObject ObjectNodeType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "vellix.keepcore.ObjectNode";
    t.tp_basicsize = sizeof(ObjectNodeObject);
    t.tp_dealloc = VX_ENTRY(objectnode_dealloc);
    t.tp_repr = VX_ENTRY(objectnode_repr);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "Record of a cached value. Not for public consumption.";
    t.tp_traverse = VX_ENTRY(objectnode_traverse);
    t.tp_clear = VX_ENTRY(objectnode_clear);
    t.tp_methods = objectnode_methods;
    t.tp_init = VX_ENTRY(objectnode_init);
    t.tp_new = VX_ENTRY(objectnode_new);
    return t;
}();

PyTypeObject ObjectCacheType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "vellix.keepcore.ObjectCache";
    t.tp_basicsize = sizeof(ObjectCacheObject);
    t.tp_dealloc = VX_ENTRY(objectcache_dealloc);
    t.tp_repr = VX_ENTRY(objectcache_repr);
    t.tp_as_sequence = &objectcache_as_sequence;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "Least-Recently-Used (LRU) cache specific for python objects.";
    t.tp_traverse = VX_ENTRY(objectcache_traverse);
    t.tp_clear = VX_ENTRY(objectcache_clear);
    t.tp_methods = objectcache_pymethods;
    t.tp_base = &BaseCacheType;
    t.tp_init = VX_ENTRY(objectcache_init);
    t.tp_new = VX_ENTRY(objectcache_new);
    return t;
}();

int setup_objectcache(PyObject* module) {
    if (vx::add_type(module, &ObjectNodeType, "ObjectNode") < 0) return -1;
    return add_cache_type(module, &ObjectCacheType, "ObjectCache", &objectcache_native_table,
                          kObjectCacheMethodsCapsule);
}

}  // namespace vx::keepcore
