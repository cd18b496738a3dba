// BaseCache: slot count, access times with their sequence counter, and the hit-ratio probe
// that the object and numeric caches build on.
#include "internal.h"

#include <limits>

namespace vx::keepcore {
namespace {

// ------------------------------------------------------------------ native methods

int checkhitratio(BaseCacheObject* self) {
    // With setcount at most nslots no probe is due and only the current enabled state is returned.
    // Otherwise one probe runs: the cycle counters and nprobes advance, getcount/containscount
    // becomes the probe's ratio (added into hitratio), and the three counters restart from zero.
    if (self->setcount <= self->nslots) return self->iscachedisabled == 0;
    self->disablecyclecount += 1;
    self->enablecyclecount += 1;
    self->nprobes += 1.0;
    // This case returns 0 with ZeroDivisionError set, after the cycle counters and nprobes were
    // already advanced.
    if (self->containscount == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division");
        return 0;
    }
    double ratio = static_cast<double>(self->getcount) / static_cast<double>(self->containscount);
    self->hitratio += ratio;
    self->setcount = 0;
    self->getcount = 0;
    self->containscount = 0;
    // The disable test runs only while the cache is enabled. Example: getcount 30 and
    // containscount 100 give a ratio of 0.3; with lowesthitratio 0.6 and disablecyclecount at
    // disableeverycycles, the cache turns off.
    if (self->iscachedisabled == 0 && self->disablecyclecount >= self->disableeverycycles) {
        self->iscachedisabled = ratio < self->lowesthitratio ? 1 : 0;
        self->disablecyclecount = 0;
    }
    // This check runs whether or not the cache is disabled, so a disabled cache comes back after
    // enableeverycycles probes.
    if (self->enablecyclecount >= self->enableeverycycles) {
        self->iscachedisabled = 0;
        self->enablecyclecount = 0;
    }
    return self->iscachedisabled == 0;
}

// A cache with no slots never accepts a set. A disabled one answers 1 only on the set that brings
// setcount to exactly nslots (the 4th for nslots 4); checkhitratio resets setcount once it passes
// nslots.
int couldenablecache_(BaseCacheObject* self) {
    if (self->nslots == 0) return 0;
    self->setcount += 1;
    self->setcountcounted = 1;
    if (self->iscachedisabled == 0) return 1;
    return self->setcount == self->nslots ? 1 : 0;
}

// Returns the next access stamp. Below the int64 maximum the increment cannot overflow; a negative
// result also falls through to the restart.
int64_t incseqn(BaseCacheObject* self) {
    // Restart before the counter would pass the largest value (signed overflow is undefined).
    if (self->seqn < std::numeric_limits<int64_t>::max()) {
        self->seqn += 1;
        if (self->seqn >= 0) return self->seqn;
    }
    // Every slot then counts as used at sys.maxsize, newer than anything stamped after.
    if (self->ratimes && self->atimes != Py_None) {
        npy_intp n = PyArray_SIZE(as_array(self->atimes));
        for (npy_intp i = 0; i < n; ++i) self->ratimes[i] = PY_SSIZE_T_MAX;
    }
    // After the restart, stamps handed out start again at 1.
    self->seqn = 1;
    return 1;
}

// ------------------------------------------------------------------ type slots

PyObject* basecache_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    auto* self = reinterpret_cast<BaseCacheObject*>(o);
    self->vtab = &basecache_native;
    self->atimes = Py_NewRef(Py_None);
    self->name = Py_NewRef(Py_None);
    return o;
}

int basecache_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<BaseCacheObject*>(o);
    Py_VISIT(self->atimes);
    Py_VISIT(self->name);
    return 0;
}

int basecache_clear(PyObject* o) {
    auto* self = reinterpret_cast<BaseCacheObject*>(o);
    // Without its access times the cache has no slots.
    self->ratimes = nullptr;
    self->nslots = 0;
    set_field(&self->atimes, Py_NewRef(Py_None));
    set_field(&self->name, Py_NewRef(Py_None));
    return 0;
}

void basecache_dealloc(PyObject* o) {
    auto* self = reinterpret_cast<BaseCacheObject*>(o);
    PyObject_GC_UnTrack(o);
    Py_CLEAR(self->atimes);
    Py_CLEAR(self->name);
    Py_TYPE(o)->tp_free(o);
}

// Both arguments go to basecache_construct, which subclasses may also call directly.
int basecache_init(PyObject* o, PyObject* args, PyObject* kwds) {
    static const char* const names[] = {"nslots", "name"};
    PyObject* a[2];
    if (parse_tuple_args("__init__", args, kwds, names, 2, a) < 0) return -1;
    return basecache_construct(reinterpret_cast<BaseCacheObject*>(o), a[0], a[1]);
}

Py_ssize_t basecache_len(PyObject* o) {
    return static_cast<Py_ssize_t>(reinterpret_cast<BaseCacheObject*>(o)->nslots);
}

PyObject* basecache_repr(PyObject* o) {
    auto* self = reinterpret_cast<BaseCacheObject*>(o);
    return PyUnicode_FromFormat("<%S(%S) (%lld elements)>", self->name, Py_TYPE(o),
                                static_cast<long long>(self->nslots));
}

// The call dispatches through vtab, so a subclass's native couldenablecache_ is the one that runs.
PyObject* basecache_couldenablecache(PyObject* o, PyObject*) {
    auto* self = reinterpret_cast<BaseCacheObject*>(o);
    return PyLong_FromLong(self->vtab->couldenablecache_(self));
}

// Serves both __reduce__ and __setstate__: the native ratimes pointer cannot be pickled.
PyObject* basecache_refuse_pickling(PyObject*, PyObject*) {
    return refuse_pickling("self.ratimes");
}

PyMethodDef basecache_methods[] = {
    VX_METHOD("couldenablecache", basecache_couldenablecache, METH_NOARGS, nullptr),
    VX_METHOD("__reduce__", basecache_refuse_pickling, METH_NOARGS, nullptr),
    VX_METHOD("__setstate__", basecache_refuse_pickling, METH_O, nullptr),
    VX_METHOD_END,
};

PySequenceMethods basecache_as_sequence = {
    VX_ENTRY(basecache_len),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The tuning values are read from the module's globals at every construction, so that
// rebinding them on the module works (NameError when one is missing).
int tuning_int(const char* name, int64_t* out) {
    // PyNumber_Index accepts any integer-like object and raises TypeError for floats.
    PyRef v = global(name);
    if (!v) return -1;
    PyRef i(PyNumber_Index(v.get()));
    if (!i) return -1;
    return as_int64(i.get(), out);
}

}  // namespace

// The entries follow the field order of BaseCacheMethods, which other modules read through the
// capsule.
const BaseCacheMethods basecache_native = {checkhitratio, couldenablecache_, incseqn};

// kbytes comes from the caller. nextslot is shown as the number of slots used.
PyObject* cache_repr(PyObject* o, double kbytes) {
    const BaseCacheObject* b = reinterpret_cast<BaseCacheObject*>(o);
    PyRef size(format_3f(kbytes));
    PyRef ratio(format_3f(shown_hitratio(b)));
    if (!size || !ratio) return nullptr;
    return PyUnicode_FromFormat(
        "<%S(%S)\n  (%lld maxslots, %lld slots used, %U KB cachesize,\n  hit ratio: %U, "
        "disabled? %d)>\n  ",
        b->name, Py_TYPE(o), static_cast<long long>(b->nslots), static_cast<long long>(b->nextslot),
        size.get(), ratio.get(), b->iscachedisabled);
}

// Returns the slot with the oldest stamp among the first n, the one to reuse. For n of zero or
// less, slot 0 is returned without reading atimes.
int64_t argmin_atimes(BaseCacheObject* self, int64_t n) {
    if (n <= 0) return 0;
    PyArrayObject* a = as_array(self->atimes);
    npy_intp index = 0;
    g_argmin_int64(self->ratimes, static_cast<npy_intp>(n), &index, a);
    return static_cast<int64_t>(index);
}

int basecache_construct(BaseCacheObject* self, PyObject* nslots_obj, PyObject* name) {
    // Everything that can fail (the slot count, the three tuning globals, the new atimes array) is
    // done before any field changes, so a failed call leaves the object untouched.
    int64_t nslots = 0;
    if (as_int64(nslots_obj, &nslots) < 0) return -1;
    if (nslots < 0) {
        PyErr_Format(PyExc_ValueError, "Negative number (%lld) of slots!",
                     static_cast<long long>(nslots));
        return -1;
    }
    int64_t disableevery = 0, enableevery = 0;
    if (tuning_int("DISABLE_EVERY_CYCLES", &disableevery) < 0) return -1;
    if (tuning_int("ENABLE_EVERY_CYCLES", &enableevery) < 0) return -1;
    PyRef lowest_obj = global("LOWEST_HIT_RATIO");
    if (!lowest_obj) return -1;
    double lowest = PyFloat_AsDouble(lowest_obj.get());
    if (lowest == -1.0 && PyErr_Occurred()) return -1;
    // A slot count of 0 gives an empty atimes array.
    npy_intp dims[1] = {static_cast<npy_intp>(nslots)};
    PyObject* atimes = PyArray_ZEROS(1, dims, NPY_INT64, 0);
    if (!atimes) return -1;

    // Everything is known: switch the object over in one go.
    if (PyObject_TypeCheck(reinterpret_cast<PyObject*>(self), &NumCacheType))
        numcache_drop_storage(reinterpret_cast<NumCacheObject*>(self));
    else if (PyObject_TypeCheck(reinterpret_cast<PyObject*>(self), &ObjectCacheType))
        objectcache_drop_storage(reinterpret_cast<ObjectCacheObject*>(self));
    self->enablecyclecount = 0;
    self->iscachedisabled = 0;
    self->setcount = 0;
    self->getcount = 0;
    self->containscount = 0;
    self->disablecyclecount = 0;
    self->disableeverycycles = disableevery;
    self->enableeverycycles = enableevery;
    self->lowesthitratio = lowest;
    self->nprobes = 0.0;
    self->hitratio = 0.0;
    self->seqn = 0;
    self->nextslot = 0;
    self->setcountcounted = 0;
    // ratimes points into atimes, which the object holds, so the pointer stays valid until atimes
    // is replaced.
    self->ratimes = static_cast<int64_t*>(PyArray_DATA(as_array(atimes)));
    self->nslots = nslots;
    // The old references are released only after the new ones are in place, so any code run by
    // their deallocation sees a complete object.
    PyRef old_atimes(self->atimes), old_name(self->name);  // released once all is set
    self->atimes = atimes;
    self->name = Py_NewRef(name);
    return 0;
}

// The lambda fills the static type object once, during static initialisation.
PyTypeObject BaseCacheType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "vellix.keepcore.BaseCache";
    t.tp_basicsize = sizeof(BaseCacheObject);
    t.tp_dealloc = VX_ENTRY(basecache_dealloc);
    t.tp_repr = VX_ENTRY(basecache_repr);
    t.tp_as_sequence = &basecache_as_sequence;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "Base class that implements automatic probing/disabling of the cache.";
    t.tp_traverse = VX_ENTRY(basecache_traverse);
    t.tp_clear = VX_ENTRY(basecache_clear);
    t.tp_methods = basecache_methods;
    t.tp_init = VX_ENTRY(basecache_init);
    t.tp_new = VX_ENTRY(basecache_new);
    return t;
}();

// The type goes to add_cache_type together with its native method list and the capsule name
// importers expect.
int setup_basecache(PyObject* module) {
    return add_cache_type(module, &BaseCacheType, "BaseCache", &basecache_native,
                          kBaseCacheMethodsCapsule);
}

}  // namespace vx::keepcore
