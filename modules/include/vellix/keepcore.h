// Native interface of vellix.keepcore: the instance layouts of its five cache types, the
// native method tables of BaseCache, NumCache, ObjectCache and NodeCache, and the helper
// with which another module (rowcore, seekcore) binds them at import.
//
// The field order and widths, and the order of each method table, are keepcore's binary
// interface: change them only together with every module that includes this header.
//
// Native methods take the cache object as first argument.  Those that return a number or
// an address report failure by leaving a Python exception set and returning 0, -1 or a
// null address (see each entry); callers test PyErr_Occurred() after each such call.
//
//   #include "vellix/keepcore.h"
//   static vx::keepcore::Types kc;
//   ...
//   if (vx::keepcore::import_types(kc) < 0) return -1;         // in the module's exec
//   ...
//   if (!PyObject_TypeCheck(obj, kc.NumCache)) { /* TypeError */ }
//   auto* cache = reinterpret_cast<vx::keepcore::NumCacheObject*>(obj);
//   int64_t slot = vx::keepcore::numcache_methods(cache)->getslot_(cache, key);
//   if (slot == 0 && PyErr_Occurred()) return -1;
#pragma once

#include "vellix/pyref.h"
#include "vellix/typeimport.h"

#include <cstddef>
#include <cstdint>

namespace vx::keepcore {

struct BaseCacheMethods;
struct NodeCacheMethods;

// ------------------------------------------------------------------ instance layouts

struct BaseCacheObject {
    PyObject_HEAD const BaseCacheMethods* vtab;  // the type's list; derived lists start with it
    int32_t iscachedisabled;     // nonzero while the hit-ratio probe keeps the cache off
    int32_t setcountcounted;     // 1 when couldenablecache_ already counted the coming set
    int64_t setcount;            // sets since the last measurement
    int64_t getcount;            // hits since the last measurement
    int64_t containscount;       // lookups since the last measurement
    int64_t disablecyclecount;   // measurements since the last disable decision
    int64_t disableeverycycles;  // measurements between two disable decisions
    int64_t enablecyclecount;    // measurements since the last forced re-enable
    int64_t enableeverycycles;   // measurements between two forced re-enables
    double nprobes;              // measurements taken
    double hitratio;             // sum of the measured hit ratios
    int64_t seqn;                // last access sequence number handed out
    int64_t nextslot;            // next slot to fill (meaning refined by each subclass)
    int64_t nslots;              // number of slots
    int64_t* ratimes;            // data of `atimes` (borrowed)
    double lowesthitratio;       // ratio under which the cache disables itself
    PyObject* atimes;            // int64 ndarray[nslots]: last store/hit per slot, 0 = never
    PyObject* name;              // descriptive name
};

struct NumCacheObject {
    BaseCacheObject base;
    int64_t itemsize;     // bytes per item
    int64_t slotsize;     // items per row
    PyObject* cachedata;  // ndarray[nslots + 1, slotsize]; the last row is a spare row
    PyObject* cachekeys;  // int64 ndarray[nslots]: key last stored per slot, -1 = never
    void* rcache;         // data of `cachedata` (borrowed)
    int64_t* rkeys;       // data of `cachekeys` (borrowed)
    PyObject* slotdict;   // dict: key (int) -> slot (int)
};

struct ObjectNodeObject {
    PyObject_HEAD PyObject* key;
    PyObject* obj;
    int64_t nslot;
};

struct ObjectCacheObject {
    BaseCacheObject base;
    int64_t maxcachesize;  // total size the cache may hold
    int64_t cachesize;     // total size held now
    int64_t maxobjsize;    // largest size accepted for one object
    int64_t* rsizes;       // data of `sizes` (borrowed)
    PyObject* sizes;       // int64 ndarray[nslots]: size stored per slot
    PyObject* slotnodes;   // list[nslots] of ObjectNode or None
    PyObject* keynodes;    // dict: key -> ObjectNode
    PyObject* mrunode;     // ObjectNode most recently stored or retrieved, or None
};

struct NodeCacheObject {
    PyObject_HEAD const NodeCacheMethods* vtab;
    int64_t nslots;    // most entries held
    int64_t nextslot;  // entries held
    PyObject* nodes;   // list, earliest stored first
    PyObject* paths;   // list, same order
};

// ------------------------------------------------------------------ native method tables

struct BaseCacheMethods {
    // The hit-ratio probe: 1 when the cache is enabled afterwards, 0 when disabled;
    // 0 with an exception set on failure.
    int (*checkhitratio)(BaseCacheObject* self);
    // Counts the coming set; 1 when a set could store, else 0.
    int (*couldenablecache_)(BaseCacheObject* self);
    // The next access sequence number; 0 with an exception set on failure.
    int64_t (*incseqn)(BaseCacheObject* self);
};

struct NumCacheMethods {
    BaseCacheMethods base;
    // Address of row nslot; a negative nslot gives the spare row.  Null + exception when
    // nslot > nslots or the cache was never constructed.
    void* (*getrowaddr_)(NumCacheObject* self, int64_t nslot);
    // Stores slotsize * itemsize bytes read from data + start * itemsize under key.
    // Slot, or -1 when nothing was stored; 0 + exception on failure.
    int64_t (*setitem_)(NumCacheObject* self, int64_t key, const void* data, int64_t start);
    // Chooses (and stamps) the slot for key without copying; slot, -1, or 0 + exception.
    int64_t (*setitem1_)(NumCacheObject* self, int64_t key);
    // Slot of key or -1; 0 + exception on failure.
    int64_t (*getslot_)(NumCacheObject* self, int64_t key);
    // Copies row nslot to data + start * itemsize; new reference to None, or null + exception.
    PyObject* (*getitem_)(NumCacheObject* self, int64_t nslot, void* data, int64_t start);
    // Stamps row nslot as used and returns its address; null + exception on failure.
    void* (*getitem1_)(NumCacheObject* self, int64_t nslot);
};

struct ObjectCacheMethods {
    BaseCacheMethods base;
    // The first four return a new reference to None, or null + exception.
    PyObject* (*removeslot_)(ObjectCacheObject* self, int64_t nslot);
    PyObject* (*clearcache_)(ObjectCacheObject* self);
    PyObject* (*updateslot_)(ObjectCacheObject* self, int64_t nslot, int64_t size, PyObject* key,
                             PyObject* value);
    // Slot used, or -1 when nothing was stored; 0 + exception on failure.
    int64_t (*setitem_)(ObjectCacheObject* self, PyObject* key, PyObject* value, int64_t size);
    // Slot of key or -1; 0 + exception on failure.
    int64_t (*getslot_)(ObjectCacheObject* self, PyObject* key);
    // New reference to the object in slot nslot, or null + exception.
    PyObject* (*getitem_)(ObjectCacheObject* self, int64_t nslot);
};

struct NodeCacheMethods {
    // New reference to None, or null + exception.
    PyObject* (*setitem)(NodeCacheObject* self, PyObject* path, PyObject* node);
    // Index of the newest entry stored under path, or -1; may return with an exception set.
    int64_t (*getslot)(NodeCacheObject* self, PyObject* path);
    // Removes the newest entry under path; new reference to its node, or null + exception.
    PyObject* (*cpop)(NodeCacheObject* self, PyObject* path);
};

// Where each type publishes its native method list: a capsule in the type's dict under
// vx::kNativeMethodsAttr (vellix/typeimport.h), named by the type's capsule name below.
inline constexpr char kBaseCacheMethodsCapsule[] = "vellix.keepcore.BaseCacheMethods";
inline constexpr char kNumCacheMethodsCapsule[] = "vellix.keepcore.NumCacheMethods";
inline constexpr char kObjectCacheMethodsCapsule[] = "vellix.keepcore.ObjectCacheMethods";
inline constexpr char kNodeCacheMethodsCapsule[] = "vellix.keepcore.NodeCacheMethods";
inline constexpr char kKeepcoreModule[] = "vellix.keepcore";

// ------------------------------------------------------------------ layout checks

static_assert(offsetof(BaseCacheObject, vtab) == sizeof(PyObject));
static_assert(offsetof(BaseCacheObject, iscachedisabled) == sizeof(PyObject) + 8);
static_assert(offsetof(BaseCacheObject, setcountcounted) == sizeof(PyObject) + 12);
static_assert(offsetof(BaseCacheObject, setcount) == sizeof(PyObject) + 16);
static_assert(offsetof(BaseCacheObject, nprobes) == sizeof(PyObject) + 72);
static_assert(offsetof(BaseCacheObject, seqn) == sizeof(PyObject) + 88);
static_assert(offsetof(BaseCacheObject, nslots) == sizeof(PyObject) + 104);
static_assert(offsetof(BaseCacheObject, ratimes) == sizeof(PyObject) + 112);
static_assert(offsetof(BaseCacheObject, lowesthitratio) == sizeof(PyObject) + 120);
static_assert(offsetof(BaseCacheObject, atimes) == sizeof(PyObject) + 128);
static_assert(offsetof(BaseCacheObject, name) == sizeof(PyObject) + 136);
static_assert(sizeof(BaseCacheObject) == sizeof(PyObject) + 144);

static_assert(offsetof(NumCacheObject, itemsize) == sizeof(BaseCacheObject));
static_assert(offsetof(NumCacheObject, slotsize) == sizeof(BaseCacheObject) + 8);
static_assert(offsetof(NumCacheObject, cachedata) == sizeof(BaseCacheObject) + 16);
static_assert(offsetof(NumCacheObject, cachekeys) == sizeof(BaseCacheObject) + 24);
static_assert(offsetof(NumCacheObject, rcache) == sizeof(BaseCacheObject) + 32);
static_assert(offsetof(NumCacheObject, rkeys) == sizeof(BaseCacheObject) + 40);
static_assert(offsetof(NumCacheObject, slotdict) == sizeof(BaseCacheObject) + 48);
static_assert(sizeof(NumCacheObject) == sizeof(BaseCacheObject) + 56);

static_assert(offsetof(ObjectNodeObject, key) == sizeof(PyObject));
static_assert(offsetof(ObjectNodeObject, obj) == sizeof(PyObject) + 8);
static_assert(offsetof(ObjectNodeObject, nslot) == sizeof(PyObject) + 16);
static_assert(sizeof(ObjectNodeObject) == sizeof(PyObject) + 24);

static_assert(offsetof(ObjectCacheObject, maxcachesize) == sizeof(BaseCacheObject));
static_assert(offsetof(ObjectCacheObject, cachesize) == sizeof(BaseCacheObject) + 8);
static_assert(offsetof(ObjectCacheObject, maxobjsize) == sizeof(BaseCacheObject) + 16);
static_assert(offsetof(ObjectCacheObject, rsizes) == sizeof(BaseCacheObject) + 24);
static_assert(offsetof(ObjectCacheObject, sizes) == sizeof(BaseCacheObject) + 32);
static_assert(offsetof(ObjectCacheObject, slotnodes) == sizeof(BaseCacheObject) + 40);
static_assert(offsetof(ObjectCacheObject, keynodes) == sizeof(BaseCacheObject) + 48);
static_assert(offsetof(ObjectCacheObject, mrunode) == sizeof(BaseCacheObject) + 56);
static_assert(sizeof(ObjectCacheObject) == sizeof(BaseCacheObject) + 64);

static_assert(offsetof(NodeCacheObject, vtab) == sizeof(PyObject));
static_assert(offsetof(NodeCacheObject, nslots) == sizeof(PyObject) + 8);
static_assert(offsetof(NodeCacheObject, nextslot) == sizeof(PyObject) + 16);
static_assert(offsetof(NodeCacheObject, nodes) == sizeof(PyObject) + 24);
static_assert(offsetof(NodeCacheObject, paths) == sizeof(PyObject) + 32);
static_assert(sizeof(NodeCacheObject) == sizeof(PyObject) + 40);

static_assert(offsetof(NumCacheMethods, base) == 0);
static_assert(offsetof(NumCacheMethods, getrowaddr_) == sizeof(BaseCacheMethods));
static_assert(offsetof(ObjectCacheMethods, removeslot_) == sizeof(BaseCacheMethods));
static_assert(sizeof(BaseCacheMethods) == 3 * sizeof(void*));
static_assert(sizeof(NumCacheMethods) == 9 * sizeof(void*));
static_assert(sizeof(ObjectCacheMethods) == 9 * sizeof(void*));
static_assert(sizeof(NodeCacheMethods) == 3 * sizeof(void*));

// The table an object points at, viewed as its type's table.
inline const NumCacheMethods* numcache_methods(NumCacheObject* o) {
    return reinterpret_cast<const NumCacheMethods*>(o->base.vtab);
}
inline const ObjectCacheMethods* objectcache_methods(ObjectCacheObject* o) {
    return reinterpret_cast<const ObjectCacheMethods*>(o->base.vtab);
}

// ------------------------------------------------------------------ binding at import

// keepcore's types and native method lists as another module imports them.  The type
// references are strong and kept for the life of the process (keepcore is initialised once
// per process and never unloaded).
struct Types {
    PyTypeObject* NodeCache = nullptr;
    PyTypeObject* BaseCache = nullptr;
    PyTypeObject* ObjectNode = nullptr;
    PyTypeObject* ObjectCache = nullptr;
    PyTypeObject* NumCache = nullptr;
    const BaseCacheMethods* basecache_methods = nullptr;
    const NumCacheMethods* numcache_methods = nullptr;
    const ObjectCacheMethods* objectcache_methods = nullptr;
    const NodeCacheMethods* nodecache_methods = nullptr;
};

// Imports vellix.keepcore, checks the instance sizes of its five types and binds the four
// native method lists into `out`.  Returns 0, or -1 with an exception set.
inline int import_types(Types& out) {
    PyRef mod(PyImport_ImportModule(kKeepcoreModule));
    if (!mod) return -1;
    auto type = [&mod](const char* name, size_t size) {
        return typeimport::import_type(mod.get(), kKeepcoreModule, name, size);
    };
    PyRef nodecache = type("NodeCache", sizeof(NodeCacheObject));
    if (!nodecache) return -1;
    PyRef basecache = type("BaseCache", sizeof(BaseCacheObject));
    if (!basecache) return -1;
    PyRef objectnode = type("ObjectNode", sizeof(ObjectNodeObject));
    if (!objectnode) return -1;
    PyRef objectcache = type("ObjectCache", sizeof(ObjectCacheObject));
    if (!objectcache) return -1;
    PyRef numcache = type("NumCache", sizeof(NumCacheObject));
    if (!numcache) return -1;
    auto methods = [](const PyRef& t, const char* name, const char* capsule) {
        return typeimport::native_methods(t.get(), vx::kNativeMethodsAttr, kKeepcoreModule, name,
                                          capsule);
    };
    auto* bm = static_cast<const BaseCacheMethods*>(
        methods(basecache, "BaseCache", kBaseCacheMethodsCapsule));
    if (!bm) return -1;
    auto* nm =
        static_cast<const NumCacheMethods*>(methods(numcache, "NumCache", kNumCacheMethodsCapsule));
    if (!nm) return -1;
    auto* om = static_cast<const ObjectCacheMethods*>(
        methods(objectcache, "ObjectCache", kObjectCacheMethodsCapsule));
    if (!om) return -1;
    auto* cm = static_cast<const NodeCacheMethods*>(
        methods(nodecache, "NodeCache", kNodeCacheMethodsCapsule));
    if (!cm) return -1;
    out.NodeCache = reinterpret_cast<PyTypeObject*>(nodecache.release());
    out.BaseCache = reinterpret_cast<PyTypeObject*>(basecache.release());
    out.ObjectNode = reinterpret_cast<PyTypeObject*>(objectnode.release());
    out.ObjectCache = reinterpret_cast<PyTypeObject*>(objectcache.release());
    out.NumCache = reinterpret_cast<PyTypeObject*>(numcache.release());
    out.basecache_methods = bm;
    out.numcache_methods = nm;
    out.objectcache_methods = om;
    out.nodecache_methods = cm;
    return 0;
}

}  // namespace vx::keepcore
