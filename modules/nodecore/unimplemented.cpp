// UnImplemented: a dataset of a kind the package cannot interpret, opened only so that its
// attributes stay reachable; it reports the dataset's shape and byte order.
#include "internal.h"

#include "chunk/raw_queries.h"

#include "leaf_buffers.h"
#include "utils.h"

namespace vx::nodecore {

namespace {

// Reads the dataset's dimensions and byte-order text with H5UIget_info and turns each dimension
// into SizeType to build the shape tuple. Only after that does it open the dataset with H5Dopen2.
// If the shape step fails, the leaf's dataset_id is left as it was. On success the id is stored on
// the leaf and the tuple (shape, byte order, id) is returned.
PyObject* unimplemented_open(PyObject* self_obj, PyObject*) {
    LeafObject* leaf = reinterpret_cast<LeafObject*>(self_obj);
    NodeObject* node = &leaf->node;
    PyRef name = encode_utf8(node->name);
    if (!name) return nullptr;
    // Zero-filled so the text H5UIget_info writes stays NUL-terminated inside the 16 bytes.
    char byteorder_text[16] = {0};
    PyRef info(H5UIget_info(node->parent_id, PyBytes_AS_STRING(name.get()), byteorder_text));
    if (!info) return nullptr;
    // map(SizeType, info): a dataset that cannot be inspected (None) raises TypeError here.
    PyRef size_type = global("SizeType");
    if (!size_type) return nullptr;
    PyRef mapped(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyMap_Type),
                                              size_type.get(), info.get(), nullptr));
    if (!mapped) return nullptr;
    PyRef shape(PySequence_Tuple(mapped.get()));
    if (!shape) return nullptr;
    const hid_t id = H5Dopen2(node->parent_id, PyBytes_AS_STRING(name.get()), H5P_DEFAULT);
    if (id < 0) {
        PyRef msg(
            PyUnicode_FromFormat("Problems opening the unsupported dataset ``%S``", node->name));
        if (!msg) return nullptr;
        // The error message names the node, so a failure here can be told apart from the failure
        // of H5UIget_info above.
        return raise_hdf5_obj(msg.get());
    }
    // The id is stored only once the open has succeeded, because _g_close treats any non-negative
    // value as an open dataset it must close.
    leaf->dataset_id = id;
    PyRef byteorder(kitcore_api.cstr_to_pystr(byteorder_text));
    if (!byteorder) return nullptr;
    return Py_BuildValue("(OOL)", shape.get(), byteorder.get(),
                         static_cast<long long>(leaf->dataset_id));
}

// Drops the chunk queries recorded for the id and then closes the id. It always leaves dataset_id
// at -1, so a repeated call does nothing.
PyObject* unimplemented_close(PyObject* self_obj, PyObject*) {
    LeafObject* leaf = reinterpret_cast<LeafObject*>(self_obj);
    // Closed once: a second call finds -1.
    if (leaf->dataset_id >= 0) {
        // The recorded queries are keyed by this id, so they are dropped while the id is still the
        // dataset's.
        vx::forget_chunk_queries(leaf->dataset_id);
        Hid(leaf->dataset_id).close();
    }
    leaf->dataset_id = -1;
    Py_RETURN_NONE;
}

// Only these two methods are added; creation, deallocation and GC support come from the shared
// leaf and node slots set on the type below.
PyMethodDef unimplemented_methods[] = {
    VX_METHOD("_open_unimplemented", unimplemented_open, METH_NOARGS,
              "Open the dataset; returns (shape, byte order, dataset id)."),
    VX_METHOD("_g_close", unimplemented_close, METH_NOARGS, "Close the dataset."),
    VX_METHOD_END,
};

}  // namespace

// Built once, during static initialisation, from blank_type(). It is GC-tracked and may be
// subclassed.
PyTypeObject UnImplementedType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "vellix.nodecore.UnImplemented";
    t.tp_basicsize = sizeof(UnImplementedObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "A dataset of a kind that is not supported.";
    t.tp_new = VX_ENTRY(leaf_new_object);
    t.tp_dealloc = VX_ENTRY(node_dealloc);
    t.tp_traverse = VX_ENTRY(node_traverse);
    t.tp_clear = VX_ENTRY(node_clear);
    t.tp_methods = unimplemented_methods;
    return t;
}();

}  // namespace vx::nodecore
