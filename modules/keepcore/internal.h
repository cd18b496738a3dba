// What the translation units of vellix.keepcore share: the type objects, the module-level
// values read at import, and small helpers for argument parsing and NumPy access.
#pragma once

#include "vellix/keepcore.h"
#include "vellix/toolkit.h"

#include "vellix/npcompat.h"

#include <cstdint>
#include <utility>

namespace vx::keepcore {

extern PyTypeObject BaseCacheType;
extern PyTypeObject NumCacheType;
extern PyTypeObject ObjectNodeType;
extern PyTypeObject ObjectCacheType;
extern PyTypeObject NodeCacheType;

// The interpreter's __debug__, read once at import: capacity assertions use their own text.
extern bool g_assertions;
// NodeCache._NodeCache__marker: pop()'s "no default given".
extern PyObject* g_marker;
// NumPy's own argmin for int64 data (what numpy.argmin runs on the access times), looked
// up once at import.
extern PyArray_ArgFunc* g_argmin_int64;

// Type set-up, called from the module's exec in this order.
int setup_basecache(PyObject* module);
int setup_numcache(PyObject* module);
int setup_objectcache(PyObject* module);  // ObjectNode and ObjectCache
int setup_nodecache(PyObject* module);

// Native tables (defined beside their types).
extern const BaseCacheMethods basecache_native;
extern const NumCacheMethods numcache_native_table;
extern const ObjectCacheMethods objectcache_native_table;
extern const NodeCacheMethods nodecache_native_table;

// BaseCache's construction, reached from Python's super().__init__ of the subclasses.
int basecache_construct(BaseCacheObject* self, PyObject* nslots, PyObject* name);
// Drops a subclass's storage so that it behaves as a cache of no slots; BaseCache's
// construction calls it, since it replaces `atimes` and `nslots` under the subclass.
void numcache_drop_storage(NumCacheObject* self);
void objectcache_drop_storage(ObjectCacheObject* self);

// Stamps one slot (slot must be within `atimes`).  0 with an exception set on failure.
inline int64_t stamp(BaseCacheObject* self, int64_t slot) {
    int64_t t = self->vtab->incseqn(self);
    if (t == 0 && PyErr_Occurred()) return 0;
    self->ratimes[slot] = t;
    return t;
}
// Index of the first smallest access time among slots [0, n), through NumPy's own argmin.
int64_t argmin_atimes(BaseCacheObject* self, int64_t n);

// Hit ratio for the text forms: mean of the measured ratios, the running ratio, or NaN.
double shown_hitratio(const BaseCacheObject* self);
// "%.3f" formatting as Python does it ("nan" included).
PyObject* format_3f(double v);
// The repr of the numeric and object caches, which hold `kbytes` KB.
PyObject* cache_repr(PyObject* self, double kbytes);

// Counts a store for the hit-ratio probe, unless couldenablecache_() has counted it already.
inline void count_store(BaseCacheObject* self) {
    if (self->setcountcounted)
        self->setcountcounted = 0;
    else
        self->setcount += 1;
}

// A slot number a native method returned (0 with an exception set on failure), as a
// Python int.
inline PyObject* slot_result(int64_t slot) {
    if (slot == 0 && PyErr_Occurred()) return nullptr;
    return PyLong_FromLongLong(slot);
}

// What the caches' __reduce__ and __setstate__ raise: the raw C buffers named by `fields`
// keep them from being pickled.  Each cache type wraps it in a function of its own name: a
// template over each file's own text got folded into one instance by GCC 14, so every cache
// named the first one's fields.
inline PyObject* refuse_pickling(const char* fields) {
    PyErr_Format(PyExc_TypeError, "%s cannot be converted to a Python object for pickling", fields);
    return nullptr;
}

// Readies `type`, publishes its native method list `table` (a capsule named `capsule_name`
// under kNativeMethodsAttr) and adds the type to the module as `name`.
int add_cache_type(PyObject* module, PyTypeObject* type, const char* name, const void* table,
                   const char* capsule_name);

// super(type, self).__init__(nslots, name): a subclass's construction reaching BaseCache
// (or whatever a Python subclass put between them).  0, or -1 with an exception set.
int call_super_init(PyObject* self, PyTypeObject* type, PyObject* nslots, PyObject* name);

// Raises the error that a slot outside [0, nslots) gets; `what` names the operation.
void slot_error(int64_t nslot, int64_t nslots, const char* assertion_text);

// parse_args for the calls that name arguments or give the wrong number of them.
int parse_args_general(const char* fname, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, const char* const* names, Py_ssize_t n, PyObject** out);

// Parses METH_FASTCALL | METH_KEYWORDS arguments: every one of the `n` parameters is
// required, positional or by keyword.  Fills out[] with borrowed references.  The usual
// call, all positional, is handled here without a function call.
inline int parse_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      const char* const* names, Py_ssize_t n, PyObject** out) {
    if (nargs == n && !kwnames) {
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = args[i];
        return 0;
    }
    return parse_args_general(fname, args, nargs, kwnames, names, n, out);
}
// Same with a tuple/dict pair (tp_init).
int parse_tuple_args(const char* fname, PyObject* args, PyObject* kwds, const char* const* names,
                     Py_ssize_t n, PyObject** out);

// Converts to int64_t; -1 with an exception set on failure (TypeError, OverflowError).
inline int as_int64(PyObject* o, int64_t* out) {
    long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) return -1;
    *out = static_cast<int64_t>(v);
    return 0;
}

// Sets *field to `value` (a new reference, may not be null) and releases the old value
// last, so code run by that release sees a consistent object.
inline void set_field(PyObject** field, PyObject* value) {
    PyObject* old = *field;
    *field = value;
    Py_XDECREF(old);
}

}  // namespace vx::keepcore
