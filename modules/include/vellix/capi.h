// kitcore's native functions, as other extension modules bind them.
//
// vellix.kitcore publishes four native functions in its module attribute `capi_table`: a
// dict from function name to a capsule holding the function's address, the capsule named
// by the function's signature text.  An importer compares each capsule's name with the
// text it was compiled against, byte for byte, and fails its own import on any mismatch,
// so two modules built from different revisions never call each other through a wrong
// prototype.
//
// Usage in a module's exec function (after vx::bind_module_namespace):
//
//   #include "vellix/capi.h"
//   ...
//   if (vx::bind_kitcore(vx::kitcore_api, vx::kCapiCstrToPystr | vx::kCapiGetNativeType) < 0)
//       return -1;
//   ...
//   vx::PyRef s(vx::kitcore_api.cstr_to_pystr(text));
//
// `vx::kitcore_api` is one variable per extension module (hidden visibility), shared by all
// the .cpp files of that module.
#pragma once

#include "vellix/pyref.h"
#include "vellix/typeimport.h"

#include <hdf5.h>
#include "vellix/npcompat.h"  // PyArrayObject; no C-API function is called here

namespace vx {

// Module that publishes the table, and the table's attribute name.
inline constexpr char kKitcoreModule[] = "vellix.kitcore";
inline constexpr char kCapiTableName[] = "capi_table";

// Function names and their signature texts (the capsule names).
inline constexpr char kCstrToPystrName[] = "cstr_to_pystr";
inline constexpr char kCstrToPystrSig[] = "PyObject *(char const *)";
inline constexpr char kGetNativeTypeName[] = "get_native_type";
inline constexpr char kGetNativeTypeSig[] = "hid_t (hid_t)";
inline constexpr char kMallocDimsName[] = "malloc_dims";
inline constexpr char kMallocDimsSig[] = "hsize_t *(PyObject *)";
inline constexpr char kLoadReferenceName[] = "load_reference";
inline constexpr char kLoadReferenceSig[] = "int (hid_t, hobj_ref_t *, size_t, PyArrayObject *)";

// Prototypes matching the texts above.
//  cstr_to_pystr:   new str, or NULL with an exception set (UTF-8, strict).
//  get_native_type: new type identifier owned by the caller, negative on failure; callable
//                   with or without the interpreter lock.
//  malloc_dims:     array of len(seq) hsize_t from malloc (caller frees with free()); NULL
//                   with an exception set on failure, NULL without one for an empty sequence.
//  load_reference:  0, or -1 with an exception set; called with the lock held.
using CstrToPystrFn = PyObject* (*)(const char*);
using GetNativeTypeFn = hid_t (*)(hid_t);
using MallocDimsFn = hsize_t* (*)(PyObject*);
using LoadReferenceFn = int (*)(hid_t, hobj_ref_t*, size_t, PyArrayObject*);

// Selection bits for bind_kitcore.
enum : unsigned {
    kCapiCstrToPystr = 1u << 0,
    kCapiGetNativeType = 1u << 1,
    kCapiMallocDims = 1u << 2,
    kCapiLoadReference = 1u << 3,
    kCapiAll = 0xFu,
};

struct KitcoreApi {
    CstrToPystrFn cstr_to_pystr = nullptr;
    GetNativeTypeFn get_native_type = nullptr;
    MallocDimsFn malloc_dims = nullptr;
    LoadReferenceFn load_reference = nullptr;
};

// The bound functions of this extension module.
inline KitcoreApi kitcore_api;

namespace capi_detail {

// Looks `name` up in `table` and checks its capsule's name against `sig`.
// Returns the function address, or NULL with ImportError set.
inline void* bind_one(PyObject* table, const char* name, const char* sig) {
    PyObject* cap = PyDict_GetItemString(table, name);  // borrowed
    if (cap == nullptr) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ImportError, "%s does not export expected C function %s",
                         kKitcoreModule, name);
        return nullptr;
    }
    return typeimport::capsule_pointer(cap, "C function", kKitcoreModule, name, sig);
}

}  // namespace capi_detail

// Imports vellix.kitcore (running its start-up if it has not run yet) and binds the
// functions selected by `which` into `api`.  Returns 0, or -1 with an exception set; `api`
// is only written when every selected function was bound.
inline int bind_kitcore(KitcoreApi& api, unsigned which = kCapiAll) {
    PyRef mod(PyImport_ImportModule(kKitcoreModule));
    if (!mod) return -1;
    PyRef table(PyObject_GetAttrString(mod.get(), kCapiTableName));
    if (!table) return -1;
    if (!PyDict_Check(table.get())) {
        PyErr_Format(PyExc_ImportError, "%s.%s is not a dict", kKitcoreModule, kCapiTableName);
        return -1;
    }
    KitcoreApi found = api;
    if (which & kCapiCstrToPystr) {
        void* p = capi_detail::bind_one(table.get(), kCstrToPystrName, kCstrToPystrSig);
        if (!p) return -1;
        found.cstr_to_pystr = reinterpret_cast<CstrToPystrFn>(p);
    }
    if (which & kCapiGetNativeType) {
        void* p = capi_detail::bind_one(table.get(), kGetNativeTypeName, kGetNativeTypeSig);
        if (!p) return -1;
        found.get_native_type = reinterpret_cast<GetNativeTypeFn>(p);
    }
    if (which & kCapiMallocDims) {
        void* p = capi_detail::bind_one(table.get(), kMallocDimsName, kMallocDimsSig);
        if (!p) return -1;
        found.malloc_dims = reinterpret_cast<MallocDimsFn>(p);
    }
    if (which & kCapiLoadReference) {
        void* p = capi_detail::bind_one(table.get(), kLoadReferenceName, kLoadReferenceSig);
        if (!p) return -1;
        found.load_reference = reinterpret_cast<LoadReferenceFn>(p);
    }
    api = found;
    return 0;
}

}  // namespace vx
