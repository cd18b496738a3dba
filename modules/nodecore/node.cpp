// Node: the name of a node in its parent group and the parent's identifier, with the generic
// operations every node offers (binding, link deletion, object information, time stamps).
#include "internal.h"

namespace vx::nodecore {

namespace {

// This cast is unchecked. Callers pass self of NodeType or a subtype, whose layout begins with
// NodeObject.
NodeObject* as_node(PyObject* self) {
    return reinterpret_cast<NodeObject*>(self);
}

// All three arguments are required. name replaces the stored one, releasing the old reference, and
// the identifier read from where through hid_attr becomes parent_id.
PyObject* node_g_new(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"where", "name", "init", nullptr};
    PyObject *where, *name, *init;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:_g_new", const_cast<char**>(kwlist), &where,
                                     &name, &init))
        return nullptr;
    NodeObject* self = as_node(self_obj);
    Py_INCREF(name);
    Py_XSETREF(self->name, name);
    hid_t parent = 0;
    if (hid_attr(where, &parent) < 0) return nullptr;
    self->parent_id = parent;
    Py_RETURN_NONE;
}

// The link named by the node's name, encoded as UTF-8, is removed from the identifier of the
// parent passed in, not from the stored parent_id. A failure raises with the node's name; on
// success the non-negative status is returned as an int.
PyObject* node_g_delete(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"parent", nullptr};
    PyObject* parent;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:_g_delete", const_cast<char**>(kwlist),
                                     &parent))
        return nullptr;
    NodeObject* self = as_node(self_obj);
    PyRef encname = encode_utf8(self->name);
    if (!encname) return nullptr;
    hid_t parent_id = 0;
    if (hid_attr(parent, &parent_id) < 0) return nullptr;
    herr_t ret = H5Ldelete(parent_id, PyBytes_AS_STRING(encname.get()), H5P_DEFAULT);
    if (ret < 0) return raise_hdf5_fmt("problems deleting the node ``%S``", self->name);
    return PyLong_FromLong(ret);
}

// Fills `info` for the node's own object; -1 with HDF5ExtError set on failure.
int obj_info(PyObject* self_obj, vx_obj_info_t* info) {
    hid_t id = 0;
    if (hid_attr(self_obj, &id) < 0) return -1;
    if (vx_get_obj_info(id, info) < 0) {
        PyRef path(PyObject_GetAttrString(self_obj, "_v_pathname"));
        if (!path) return -1;
        raise_hdf5_fmt("Unable to get object info for '%S'", path.get());
        return -1;
    }
    return 0;
}

// ObjInfo is the namedtuple defined by the module's statements. Both fields are passed as unsigned
// long long.
PyObject* node_get_obj_info(PyObject* self_obj, PyObject*) {
    vx_obj_info_t info;
    if (obj_info(self_obj, &info) < 0) return nullptr;
    PyRef cls = global("ObjInfo");
    if (!cls) return nullptr;
    return PyObject_CallFunction(cls.get(), "KK", static_cast<unsigned long long>(info.addr),
                                 static_cast<unsigned long long>(info.rc));
}

// The four times are passed as signed long long, in the order atime, mtime, ctime, btime.
PyObject* node_get_obj_timestamps(PyObject* self_obj, PyObject*) {
    vx_obj_info_t info;
    if (obj_info(self_obj, &info) < 0) return nullptr;
    PyRef cls = global("ObjTimestamps");
    if (!cls) return nullptr;
    return PyObject_CallFunction(
        cls.get(), "LLLL", static_cast<long long>(info.atime), static_cast<long long>(info.mtime),
        static_cast<long long>(info.ctime), static_cast<long long>(info.btime));
}

// Pickling: the state is (name, parent_id) followed by the instance dict when there is one.
PyObject* node_reduce(PyObject* self_obj, PyObject*) {
    // copyreg.__newobj__(type) recreates the object through tp_new without calling __init__, so
    // the name is None until __setstate__ receives the state. A missing instance dict shows up as
    // AttributeError, which is cleared to give the two-item state; any other error propagates.
    NodeObject* self = as_node(self_obj);
    PyRef copyreg(PyImport_ImportModule("copyreg"));
    if (!copyreg) return nullptr;
    PyRef newobj(PyObject_GetAttrString(copyreg.get(), "__newobj__"));
    if (!newobj) return nullptr;
    PyRef dict(PyObject_GenericGetDict(self_obj, nullptr));
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
    }
    PyRef state(dict ? Py_BuildValue("(OLO)", self->name, static_cast<long long>(self->parent_id),
                                     dict.get())
                     : Py_BuildValue("(OL)", self->name, static_cast<long long>(self->parent_id)));
    if (!state) return nullptr;
    return Py_BuildValue("(O(O)O)", newobj.get(), reinterpret_cast<PyObject*>(Py_TYPE(self_obj)),
                         state.get());
}

// The parent identifier is converted before anything is changed, so a state with a bad identifier
// leaves the node as it was. A third item of None is ignored; otherwise it is merged into the
// instance dict with PyDict_Update rather than replacing it.
PyObject* node_setstate(PyObject* self_obj, PyObject* state) {
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) < 2 || PyTuple_GET_SIZE(state) > 3) {
        PyErr_SetString(PyExc_TypeError, "Node state must be a tuple (name, parent_id[, dict])");
        return nullptr;
    }
    hid_t parent = 0;
    if (to_hid(PyTuple_GET_ITEM(state, 1), &parent) < 0) return nullptr;
    NodeObject* self = as_node(self_obj);
    Py_XSETREF(self->name, Py_NewRef(PyTuple_GET_ITEM(state, 0)));
    self->parent_id = parent;
    if (PyTuple_GET_SIZE(state) == 3 && PyTuple_GET_ITEM(state, 2) != Py_None) {
        PyRef dict(PyObject_GenericGetDict(self_obj, nullptr));
        if (!dict) return nullptr;
        if (PyDict_Update(dict.get(), PyTuple_GET_ITEM(state, 2)) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef node_methods[] = {
    VX_METHOD("_g_new", node_g_new, METH_VARARGS | METH_KEYWORDS,
              "Bind the node to its parent `where` under `name`."),
    VX_METHOD("_g_delete", node_g_delete, METH_VARARGS | METH_KEYWORDS,
              "Delete the node's link from `parent`."),
    VX_METHOD("_get_obj_info", node_get_obj_info, METH_NOARGS,
              "Return the address and reference count of the node's object."),
    VX_METHOD("_get_obj_timestamps", node_get_obj_timestamps, METH_NOARGS,
              "Return the access, modification, change and birth times of the node's object."),
    VX_METHOD("__reduce__", node_reduce, METH_NOARGS, nullptr),
    VX_METHOD("__setstate__", node_setstate, METH_O, nullptr),
    VX_METHOD_END,
};

}  // namespace

PyObject* node_new(PyTypeObject* type, PyObject*, PyObject*) {
    // Because the allocation is zero-filled, parent_id starts at 0. name starts as None, so it is
    // non-null from construction until node_clear.
    PyObject* o = type->tp_alloc(type, 0);  // zero-filled
    if (!o) return nullptr;
    as_node(o)->name = Py_NewRef(Py_None);
    return o;
}

int node_traverse(PyObject* self, visitproc visit, void* arg) {
    // Py_VISIT skips a null name, as left by node_clear.
    Py_VISIT(as_node(self)->name);
    return 0;
}

int node_clear(PyObject* self) {
    Py_CLEAR(as_node(self)->name);
    return 0;
}

void node_dealloc(PyObject* self) {
    // Untracking comes first, so the collector cannot visit the object while its name is being
    // released.
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_node(self)->name);
    Py_TYPE(self)->tp_free(self);
}

PyTypeObject NodeType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "vellix.nodecore.Node";
    t.tp_basicsize = sizeof(NodeObject);
    // BASETYPE lets Leaf and Group derive from Node. HAVE_GC relies on the traverse and clear
    // slots set below.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "A node of the HDF5 tree: its name and its parent group's identifier.";
    t.tp_new = VX_ENTRY(node_new);
    t.tp_dealloc = VX_ENTRY(node_dealloc);
    t.tp_traverse = VX_ENTRY(node_traverse);
    t.tp_clear = VX_ENTRY(node_clear);
    t.tp_methods = node_methods;
    return t;
}();

}  // namespace vx::nodecore
