// vellix.nodecore's object layouts and native method lists, as other extension modules see
// them.
//
// rowcore derives its Table from Leaf, seekcore its index arrays from Array, tiecore its links
// from Node.  A derived type appends its own fields after the base's (its struct starts with
// the base struct) and, for Leaf and Array, its own native method list starts with the base's
// entries (its method struct starts with vx::nodecore::LeafMethods).
//
// Usage in another module's exec function:
//
//   #include "vellix/nodecore.h"
//   static vx::nodecore::Types nc;
//   ...
//   if (vx::nodecore::import_types(nc) < 0) return -1;
//   TableType.tp_base = nc.Leaf;          // before PyType_Ready(&TableType)
//   ...
//   // In Table's tp_new: obj = nc.Leaf->tp_new(type, args, kw); then point obj->vtab at
//   // Table's own method list (which begins with a copy of *nc.leaf_methods).
//
// The base types support the garbage collector (Node holds `name`).  A derived type that
// holds no Python object of its own leaves Py_TPFLAGS_HAVE_GC, tp_traverse and tp_clear unset:
// PyType_Ready then inherits all three.  Its tp_dealloc, if it has one, frees its own native
// buffers and ends by calling the base's tp_dealloc (Array's frees dims, maxdims and
// dims_chunk; Node's releases `name` and the object).  Leaf's creation leaves the identifiers
// at -1 (none): whoever opens a dataset stores its identifiers, and Leaf._g_close closes them.
#pragma once

#include "vellix/pyref.h"
#include "vellix/toolkit.h"
#include "vellix/typeimport.h"

#include <hdf5.h>
#include "vellix/npcompat.h"  // PyArrayObject

#include <chrono>
#include <cstddef>
#include <thread>

namespace vx::nodecore {

// Node: name in the parent group, and the parent's identifier (borrowed, never closed).
struct NodeObject {
    PyObject_HEAD PyObject* name;
    hid_t parent_id;
};

struct LeafObject;

// Leaf's list of native methods (callable from extension code only), in interface order.
//  _get_type_ids:   new tuple (disk type id, native type id), or NULL with an exception set.
//  _convert_time64: converts nparr's Time64 values in place (sense 0: float64 -> packed,
//                   other: packed -> float64); new reference to None, or NULL.
struct LeafMethods {
    PyObject* (*_get_type_ids)(LeafObject* self);
    PyObject* (*_convert_time64)(LeafObject* self, PyArrayObject* nparr, int sense);
};

// Leaf: the open dataset and its types (owned, closed by _g_close), the current extent.
// `vtab` points at the object's type's native method list; Leaf's creation installs
// Leaf's list, a derived type's creation then installs its own.  `users` counts the calls
// using the identifiers (LeafUse) and `closing` says a close began (end_leaf_uses); both are
// touched with the interpreter lock held only.
struct LeafObject {
    NodeObject node;
    const LeafMethods* vtab;
    hid_t dataset_id;
    hid_t type_id;
    hid_t base_type_id;
    hid_t disk_type_id;
    hsize_t* dims;  // malloc'd; owned and freed by Array
    Py_ssize_t users;
    int closing;
};

// Array: rank, maximum and chunk extents (malloc'd, freed by Array's deallocation), and the
// Blosc2 direct-path flags.
struct ArrayObject {
    LeafObject leaf;
    int rank;
    hsize_t* maxdims;
    hsize_t* dims_chunk;
    hbool_t blosc2_support_read;
    hbool_t blosc2_support_write;
};

struct VLArrayObject {
    LeafObject leaf;
    hsize_t nrecords;
};

struct UnImplementedObject {
    LeafObject leaf;
};

struct GroupObject {
    NodeObject node;
    hid_t group_id;  // owned; closed only by _g_close_group
};

struct FileObject {
    PyObject_HEAD hid_t file_id;
    hid_t access_plist;
    PyObject* name;
};

struct AttributeSetObject {
    PyObject_HEAD PyObject* name;
};

// The field order is an interface between modules.
static_assert(offsetof(NodeObject, name) == sizeof(PyObject));
static_assert(offsetof(NodeObject, parent_id) == offsetof(NodeObject, name) + sizeof(PyObject*));
static_assert(offsetof(LeafObject, node) == 0);
static_assert(offsetof(LeafObject, vtab) == sizeof(NodeObject));
static_assert(offsetof(LeafObject, dataset_id) == offsetof(LeafObject, vtab) + sizeof(void*));
static_assert(offsetof(LeafObject, type_id) == offsetof(LeafObject, dataset_id) + sizeof(hid_t));
static_assert(offsetof(LeafObject, base_type_id) == offsetof(LeafObject, type_id) + sizeof(hid_t));
static_assert(offsetof(LeafObject, disk_type_id) ==
              offsetof(LeafObject, base_type_id) + sizeof(hid_t));
static_assert(offsetof(LeafObject, dims) == offsetof(LeafObject, disk_type_id) + sizeof(hid_t));
static_assert(offsetof(LeafObject, users) == offsetof(LeafObject, dims) + sizeof(void*));
static_assert(offsetof(LeafObject, closing) == offsetof(LeafObject, users) + sizeof(Py_ssize_t));
static_assert(offsetof(ArrayObject, leaf) == 0);
static_assert(offsetof(ArrayObject, rank) == sizeof(LeafObject));
static_assert(offsetof(ArrayObject, maxdims) > offsetof(ArrayObject, rank));
static_assert(offsetof(ArrayObject, dims_chunk) == offsetof(ArrayObject, maxdims) + sizeof(void*));
static_assert(offsetof(ArrayObject, blosc2_support_read) ==
              offsetof(ArrayObject, dims_chunk) + sizeof(void*));
static_assert(offsetof(ArrayObject, blosc2_support_write) ==
              offsetof(ArrayObject, blosc2_support_read) + sizeof(hbool_t));
static_assert(offsetof(VLArrayObject, nrecords) == sizeof(LeafObject));
static_assert(offsetof(GroupObject, group_id) == sizeof(NodeObject));
static_assert(offsetof(FileObject, file_id) == sizeof(PyObject));
static_assert(offsetof(FileObject, access_plist) == offsetof(FileObject, file_id) + sizeof(hid_t));
static_assert(offsetof(FileObject, name) == offsetof(FileObject, access_plist) + sizeof(hid_t));
static_assert(offsetof(AttributeSetObject, name) == sizeof(PyObject));
static_assert(offsetof(LeafMethods, _convert_time64) == sizeof(void*));

// ---------------------------------------------------------------- calls racing a close
//
// A call that uses a leaf's identifiers holds a LeafUse from before its first use of them to
// its return, the interpreter lock released or not in between; a close (end_leaf_uses) first
// refuses new uses, then waits for those under way, and only then closes the identifiers.  So
// no identifier is closed under a running read, and a call that comes after the close began
// raises ClosedNodeError instead of handing HDF5 a closed identifier.
//
//     LeafUse use(leaf);
//     if (!use) return raise_closed_leaf(self);
//
// Made and ended with the interpreter lock held.  A use holds no lock: a call that waits for
// the interpreter lock again while another thread closes the leaf never deadlocks.  A call
// holding a use must not close its own leaf (nothing a read or write calls back closes one):
// its close would wait for it.
class LeafUse {
public:
    explicit LeafUse(LeafObject* leaf) noexcept
        : leaf_(leaf->closing || leaf->dataset_id < 0 ? nullptr : leaf) {
        if (leaf_) ++leaf_->users;
    }
    ~LeafUse() {
        if (leaf_) --leaf_->users;
    }
    LeafUse(const LeafUse&) = delete;
    LeafUse& operator=(const LeafUse&) = delete;
    explicit operator bool() const noexcept { return leaf_ != nullptr; }

private:
    LeafObject* leaf_;
};

// Refuses new uses of the leaf's identifiers and waits, without the interpreter lock, for the
// uses under way (reads are short: a poll costs nothing they would notice).  Called with the
// lock held, by the close only.
inline void end_leaf_uses(LeafObject* leaf) {
    leaf->closing = 1;
    while (leaf->users > 0) {
        GilRelease nogil;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// Waits, the interpreter lock released in turns, until no call uses the leaf's identifiers
// (or a close began).  A caller that then keeps the lock to its return sees no write of the
// leaf under way, and none starts (every write either keeps the lock throughout or holds a
// LeafUse): raw chunk queries, whose size query and read must see the same chunk.  Called
// with the lock held, never while the caller holds a LeafUse of the same leaf.
inline void wait_sole_use(LeafObject* leaf) {
    while (leaf->users > 0 && !leaf->closing) {
        GilRelease nogil;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// Raises ClosedNodeError for the leaf `self` (whose close began or ended).  Always NULL.
inline PyObject* raise_closed_leaf(PyObject* self) {
    PyRef cls = global("ClosedNodeError");
    if (!cls) return nullptr;
    PyRef path(PyObject_GetAttrString(self, "_v_pathname"));
    if (!path) {
        PyErr_Clear();
        path.reset(PyUnicode_FromString("?"));
        if (!path) return nullptr;
    }
    PyErr_Format(cls.get(), "the node ``%S`` is closed", path.get());
    return nullptr;
}

// Where a type publishes its native method list: a capsule in the type's dict under this
// attribute, named by kLeafMethodsCapsule, holding a `const LeafMethods*` (for Array, VLArray
// and UnImplemented, Leaf's own list).
inline constexpr char kNativeMethodsAttr[] = "__vx_native_methods__";
inline constexpr char kLeafMethodsCapsule[] = "vellix.nodecore.LeafMethods";
inline constexpr char kNodecoreModule[] = "vellix.nodecore";

// nodecore's types as another module imports them.
struct Types {
    PyTypeObject* Node = nullptr;
    PyTypeObject* Leaf = nullptr;
    PyTypeObject* Array = nullptr;
    const LeafMethods* leaf_methods = nullptr;  // Leaf's (and Array's) native method list
};

// Imports vellix.nodecore and fills `out` (the types are kept alive by `out` for the life of
// the process).  Returns 0, or -1 with an exception set.
inline int import_types(Types& out) {
    PyRef mod(PyImport_ImportModule(kNodecoreModule));
    if (!mod) return -1;
    auto type = [&mod](const char* name, size_t size) {
        return typeimport::import_type(mod.get(), kNodecoreModule, name, size);
    };
    PyRef node = type("Node", sizeof(NodeObject));
    if (!node) return -1;
    PyRef leaf = type("Leaf", sizeof(LeafObject));
    if (!leaf) return -1;
    PyRef array = type("Array", sizeof(ArrayObject));
    if (!array) return -1;
    auto* methods = static_cast<const LeafMethods*>(typeimport::native_methods(
        leaf.get(), kNativeMethodsAttr, kNodecoreModule, "Leaf", kLeafMethodsCapsule));
    if (!methods) return -1;
    out.Node = reinterpret_cast<PyTypeObject*>(node.release());
    out.Leaf = reinterpret_cast<PyTypeObject*>(leaf.release());
    out.Array = reinterpret_cast<PyTypeObject*>(array.release());
    out.leaf_methods = methods;
    return 0;
}

}  // namespace vx::nodecore
