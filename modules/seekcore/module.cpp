// vellix.seekcore start-up: the index array types on top of nodecore's Array, the bound
// cache types of keepcore, NumPy's C API, and the module functions.
#include "internal.h"

#include "vellix/module.h"
#include "vellix/typeimport.h"

namespace vx::seekcore {

namespace {

// The functions exposed on the module, closed by VX_METHOD_END; the table is handed to
// VX_DEFINE_MODULE at the bottom of this file together with exec_seekcore.
PyMethodDef module_functions[] = {
    VX_METHOD("keysort", keysort, METH_VARARGS | METH_KEYWORDS, keysort_doc),
    VX_METHOD("_bisect_left", bisect_left_seq, METH_VARARGS | METH_KEYWORDS, bisect_left_doc),
    VX_METHOD("_bisect_right", bisect_right_seq, METH_VARARGS | METH_KEYWORDS, bisect_right_doc),
    VX_METHOD("_unpickle_index", unpickle_index, METH_VARARGS,
              "_unpickle_index(type): a new Index object of `type` (pickle support)."),
    VX_METHOD("_stored_layout", stored_layout, METH_VARARGS | METH_KEYWORDS,
              "_stored_layout(loc_id, name): the stored type, extent and chunk shape of the "
              "dataset `name` under the group `loc_id`, its fill value left unread."),
    VX_METHOD_END,
};

// The base is set to nodecore's Array before add_type registers the type, so each index array type
// inherits from Array. The native method table is then published on the type through typeimport,
// under kNativeMethodsAttr, with the given capsule name.
int add_array_type(PyObject* m, PyTypeObject* type, const char* name, const void* methods,
                   const char* capsule) {
    type->tp_base = nc.Array;
    if (add_type(m, type, name) < 0) return -1;
    return typeimport::publish_native_methods(type, kNativeMethodsAttr, methods, capsule);
}

// _import_array returns a negative value on failure; the error it set is then replaced by this
// ImportError.
int import_numpy() {
    if (_import_array() >= 0) return 0;
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    return -1;
}

// The order matters: nodecore's types must be imported before the method tables are filled,
// because each table copies *nc.leaf_methods. The tables must be filled before add_array_type
// publishes them.
int exec_seekcore(PyObject* m) {
    if (bind_module_namespace(m) < 0) return -1;

    // 1. The types, on Array (imported with its instance size and native method list).
    if (nodecore::import_types(nc) < 0) return -1;
    // Each table starts as a copy of the leaf methods, so the inherited entries are nodecore's
    // own, and then this module's entries are written over it.
    cachearray_methods.leaf = *nc.leaf_methods;
    cachearray_methods.initread = cachearray_initread;
    cachearray_methods.read_slice = cachearray_read_slice;
    indexarray_methods.leaf = *nc.leaf_methods;
    indexarray_methods._g_read_sorted_slice = indexarray_read_sorted_slice;
    indexarray_methods.get_lru_bounds = indexarray_get_lru_bounds;
    indexarray_methods.get_lru_sorted = indexarray_get_lru_sorted;
    // LastRowArray gets no native entries of its own: its table is a plain copy of the leaf table.
    lastrowarray_methods = *nc.leaf_methods;
    if (add_type(m, &IndexType, "Index") < 0) return -1;
    if (add_array_type(m, &CacheArrayType, "CacheArray", &cachearray_methods,
                       kCacheArrayMethodsCapsule) < 0)
        return -1;
    if (add_array_type(m, &IndexArrayType, "IndexArray", &indexarray_methods,
                       kIndexArrayMethodsCapsule) < 0)
        return -1;
    if (add_array_type(m, &LastRowArrayType, "LastRowArray", &lastrowarray_methods,
                       kLastRowArrayMethodsCapsule) < 0)
        return -1;

    // 2. The cache types (Node and Leaf were checked with Array above).
    if (keepcore::import_types(kc) < 0) return -1;
    if (bind_hdf5_quiet() < 0) return -1;

    // 3. Module statements.
    if (add_object(m, "np", PyImport_ImportModule("numpy")) < 0) return -1;
    if (import_names(m, "vellix.exceptions", {"HDF5ExtError", "ClosedNodeError"}) < 0) return -1;
    // NumPy's C API is imported here, before any function of the module that calls PyArray_ can
    // run.
    if (import_numpy() < 0) return -1;
    return 0;
}

}  // namespace

}  // namespace vx::seekcore

// The module docstring lists the public classes and keysort; exec_seekcore runs when the module is
// executed.
VX_DEFINE_MODULE(seekcore, "vellix.seekcore",
                 "Indexes and sorting: the native side of column indexes.\n\n"
                 "Classes (type extensions):\n\n"
                 "    IndexArray\n"
                 "    CacheArray\n"
                 "    LastRowArray\n\n"
                 "Functions:\n\n"
                 "    keysort\n",
                 vx::seekcore::module_functions, vx::seekcore::exec_seekcore)
