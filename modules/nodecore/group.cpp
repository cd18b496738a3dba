// Group: creating, opening, listing, classifying, flushing and closing groups, moving links,
// and reading a string attribute of a child without building its node.
#include "internal.h"

#include "utils.h"

namespace vx::nodecore {

namespace {

// The methods below are installed only on GroupType, so `self` is taken to have GroupObject's
// layout, Python subclasses included, and is cast without a type check.
GroupObject* as_group(PyObject* self) {
    return reinterpret_cast<GroupObject*>(self);
}
// Borrowed reference: callers only encode it or pass it to a message format, so no reference count
// is taken.
PyObject* group_name(PyObject* self) {
    return as_group(self)->node.name;
}

// Creates a child named after this node under `node.parent_id` with default property lists, stores
// the new identifier in `group_id` and returns it as an int; on failure `group_id` keeps its old
// value.
PyObject* group_g_create(PyObject* self_obj, PyObject*) {
    GroupObject* self = as_group(self_obj);
    // The PyRef keeps the UTF-8 bytes alive for as long as HDF5 reads the char pointer taken from
    // them.
    PyRef encname = encode_utf8(group_name(self_obj));
    if (!encname) return nullptr;
    hid_t id = H5Gcreate2(self->node.parent_id, PyBytes_AS_STRING(encname.get()), H5P_DEFAULT,
                          H5P_DEFAULT, H5P_DEFAULT);
    if (id < 0) return raise_hdf5_fmt("Can't create the group %S.", group_name(self_obj));
    self->group_id = id;
    return PyLong_FromLongLong(id);
}

// Same steps as `_g_create`, but it opens an existing child, so a missing group fails here instead
// of being made.
PyObject* group_g_open(PyObject* self_obj, PyObject*) {
    GroupObject* self = as_group(self_obj);
    PyRef encname = encode_utf8(group_name(self_obj));
    if (!encname) return nullptr;
    hid_t id = H5Gopen2(self->node.parent_id, PyBytes_AS_STRING(encname.get()), H5P_DEFAULT);
    if (id < 0) return raise_hdf5_fmt("Can't open the group: '%S'.", group_name(self_obj));
    self->group_id = id;
    return PyLong_FromLongLong(id);
}

// Classifies `h5name` by its link type first. Only a hard link is followed to its object, so a
// soft link to a group still answers "SoftLink".
PyObject* group_g_get_objinfo(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"h5name", nullptr};
    PyObject* h5name;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:_g_get_objinfo", const_cast<char**>(kwlist),
                                     &h5name))
        return nullptr;
    PyRef enc = encode_utf8(h5name);
    if (!enc) return nullptr;
    hid_t gid = as_group(self_obj)->group_id;
    const char* cname = PyBytes_AS_STRING(enc.get());
    const char* cls = "Unknown";
    int ltype = get_linkinfo(gid, cname);
    // Both negative answers of get_linkinfo become "NoSuchNode": a failed lookup is reported as a
    // missing child and raises nothing.
    if (ltype == -2 || ltype == -1) {
        cls = "NoSuchNode";
    } else if (ltype == H5L_TYPE_SOFT) {
        cls = "SoftLink";
    } else if (ltype == H5L_TYPE_EXTERNAL) {
        cls = "ExternalLink";
    } else if (ltype == H5L_TYPE_HARD) {
        // Object codes 0, 1 and 2 name Group, Leaf and NamedType. -2 is a missing object, and any
        // other code gives "Unknown".
        switch (get_objinfo(gid, cname)) {
            case 0: cls = "Group"; break;
            case 1: cls = "Leaf"; break;
            case 2: cls = "NamedType"; break;
            case -2: cls = "NoSuchNode"; break;
            default: cls = "Unknown"; break;
        }
    }
    return PyUnicode_FromString(cls);
}

// Reads the parent's identifier and this group's own identifier through hid_attr, then hands both
// with the encoded name to Giterate, which builds the listing.
PyObject* group_g_list_group(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"parent", nullptr};
    PyObject* parent;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:_g_list_group", const_cast<char**>(kwlist),
                                     &parent))
        return nullptr;
    PyRef encname = encode_utf8(group_name(self_obj));
    if (!encname) return nullptr;
    hid_t parent_id = 0, own_id = 0;
    if (hid_attr(parent, &parent_id) < 0 || hid_attr(self_obj, &own_id) < 0) return nullptr;
    return Giterate(parent_id, own_id, PyBytes_AS_STRING(encname.get()));
}

// Shared body of the two child-attribute readers.
template <typename Open, typename Close>
PyObject* child_attr(PyObject* self_obj, PyObject* args, PyObject* kwds, const char* fname,
                     const char* child_kw, Open open, Close close) {
    // The keyword list is built on each call because the child's keyword differs between the two
    // readers.
    const char* kwlist[] = {child_kw, "attr_name", nullptr};
    PyObject *child, *attr;
    // The parse format is built at run time so argument errors name the calling method, for
    // example "OO:_g_get_gchild_attr".
    PyRef fmt(PyUnicode_FromFormat("OO:%s", fname));
    if (!fmt) return nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, PyUnicode_AsUTF8(fmt.get()),
                                     const_cast<char**>(kwlist), &child, &attr))
        return nullptr;
    PyRef enc_child = encode_utf8(child);
    if (!enc_child) return nullptr;
    PyRef enc_attr = encode_utf8(attr);
    if (!enc_attr) return nullptr;
    // `open` is H5Gopen2 or H5Dopen2, so a child of the wrong kind fails to open just like a
    // missing one.
    hid_t id = open(as_group(self_obj)->group_id, PyBytes_AS_STRING(enc_child.get()), H5P_DEFAULT);
    if (id < 0) {
        // If `_v_pathname` itself cannot be read, that lookup's exception is returned instead of
        // the HDF5 message.
        PyRef path(PyObject_GetAttrString(self_obj, "_v_pathname"));
        if (!path) return nullptr;
        return raise_hdf5_fmt("Non-existing node ``%S`` under ``%S``", child, path.get());
    }
    // May be null with an exception set; it is returned as is after the close.
    PyObject* value = get_attribute_string_or_none(id, PyBytes_AS_STRING(enc_attr.get()));
    // The child is closed whether or not the read succeeded, and the close result is ignored.
    close(id);
    return value;
}

// Reads the attribute from a child group, opened with H5Gopen2, paired with H5Gclose and named by
// the `group_name` keyword.
PyObject* group_g_get_gchild_attr(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    return child_attr(self_obj, args, kwds, "_g_get_gchild_attr", "group_name", H5Gopen2, H5Gclose);
}

// Reads the attribute from a child dataset, opened with H5Dopen2, paired with H5Dclose and named
// by the `leaf_name` keyword.
PyObject* group_g_get_lchild_attr(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    return child_attr(self_obj, args, kwds, "_g_get_lchild_attr", "leaf_name", H5Dopen2, H5Dclose);
}

// Flushes the whole file containing the group. A group that is not open (identifier 0 or below)
// makes no HDF5 call and returns None.
PyObject* group_g_flush_group(PyObject* self_obj, PyObject*) {
    hid_t gid = as_group(self_obj)->group_id;
    if (gid > 0 && H5Fflush(gid, H5F_SCOPE_GLOBAL) < 0)
        return raise_hdf5_fmt("Problems flushing the Group %S: data may not be stored",
                              group_name(self_obj));
    Py_RETURN_NONE;
}

PyObject* group_g_close_group(PyObject* self_obj, PyObject*) {
    GroupObject* self = as_group(self_obj);
    // A group that is not open (0) is refused without handing 0 to HDF5.
    if (self->group_id <= 0 || H5Gclose(self->group_id) < 0)
        return raise_hdf5_fmt(self->group_id > 0 ? with_stack : no_stack,
                              "Problems closing the Group %S", group_name(self_obj));
    // Reset only on success, so a second close is refused instead of closing a reused identifier.
    self->group_id = 0;
    Py_RETURN_NONE;
}

// Parents arrive as raw integer identifiers, not nodes. The path names serve only the error
// message, and a successful H5Lmove's non-negative result is returned as an int.
PyObject* group_g_move_node(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"oldparent",   "oldname",     "newparent", "newname",
                                   "oldpathname", "newpathname", nullptr};
    PyObject *oldparent_o, *oldname, *newparent_o, *newname, *oldpath, *newpath;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOOOO:_g_move_node", const_cast<char**>(kwlist),
                                     &oldparent_o, &oldname, &newparent_o, &newname, &oldpath,
                                     &newpath))
        return nullptr;
    hid_t oldparent = 0, newparent = 0;
    // Checked before to_hid, so a non-int fails with this TypeError.
    if (!PyLong_Check(oldparent_o) || !PyLong_Check(newparent_o)) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    if (to_hid(oldparent_o, &oldparent) < 0 || to_hid(newparent_o, &newparent) < 0) return nullptr;
    PyRef enc_old = encode_utf8(oldname);
    if (!enc_old) return nullptr;
    PyRef enc_new = encode_utf8(newname);
    if (!enc_new) return nullptr;
    herr_t ret = H5Lmove(oldparent, PyBytes_AS_STRING(enc_old.get()), newparent,
                         PyBytes_AS_STRING(enc_new.get()), H5P_DEFAULT, H5P_DEFAULT);
    if (ret < 0) return raise_hdf5_fmt("Problems moving the node %S to %S", oldpath, newpath);
    return PyLong_FromLong(ret);
}

// The table ends with VX_METHOD_END, which marks where the method list stops.
PyMethodDef group_methods[] = {
    VX_METHOD("_g_create", group_g_create, METH_NOARGS,
              "Create the HDF5 group; return its identifier."),
    VX_METHOD("_g_open", group_g_open, METH_NOARGS, "Open the HDF5 group; return its identifier."),
    VX_METHOD("_g_get_objinfo", group_g_get_objinfo, METH_VARARGS | METH_KEYWORDS,
              "Check whether 'name' is a children of 'self' and return its type."),
    VX_METHOD("_g_list_group", group_g_list_group, METH_VARARGS | METH_KEYWORDS,
              "Return a tuple with the groups and the leaves hanging from self."),
    VX_METHOD("_g_get_gchild_attr", group_g_get_gchild_attr, METH_VARARGS | METH_KEYWORDS,
              "Return an attribute of a child `Group`.\n\n"
              "If the attribute does not exist, ``None`` is returned."),
    VX_METHOD("_g_get_lchild_attr", group_g_get_lchild_attr, METH_VARARGS | METH_KEYWORDS,
              "Return an attribute of a child `Leaf`.\n\n"
              "If the attribute does not exist, ``None`` is returned."),
    VX_METHOD("_g_flush_group", group_g_flush_group, METH_NOARGS,
              "Flush the file the group belongs to."),
    VX_METHOD("_g_close_group", group_g_close_group, METH_NOARGS, "Close the HDF5 group."),
    VX_METHOD("_g_move_node", group_g_move_node, METH_VARARGS | METH_KEYWORDS,
              "Move (or rename) the link `oldname` of `oldparent` to `newname` in `newparent`."),
    VX_METHOD_END,
};

}  // namespace

// Built once at static initialisation. Groups reuse Node's creation, deallocation and GC slots;
// the GC flag is set because those slots traverse and clear the node's references, and BASETYPE
// lets Python subclass it.
PyTypeObject GroupType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "vellix.nodecore.Group";
    t.tp_basicsize = sizeof(GroupObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "A group of the HDF5 tree.";
    t.tp_new = VX_ENTRY(node_new);
    t.tp_dealloc = VX_ENTRY(node_dealloc);
    t.tp_traverse = VX_ENTRY(node_traverse);
    t.tp_clear = VX_ENTRY(node_clear);
    t.tp_methods = group_methods;
    return t;
}();

}  // namespace vx::nodecore
