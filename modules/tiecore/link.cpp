// Link, SoftLink and ExternalLink: link nodes of the HDF5 tree.  A link object is a Node (its
// name and its parent group's identifier, borrowed); the Python layer keeps the target in the
// attribute `target`.  No HDF5 identifier is kept between calls, and the interpreter lock is
// held throughout: every call here is a short metadata operation.
#include "internal.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace vx::tiecore {

namespace {

// A zero-filled buffer from the interpreter's allocator, released on every path.
struct PyMemFree {
    void operator()(char* p) const noexcept { PyMem_Free(p); }
};
using Buffer = std::unique_ptr<char[], PyMemFree>;

Buffer zeroed_buffer(size_t n) {
    Buffer b(static_cast<char*>(PyMem_Calloc(n, 1)));
    if (!b) PyErr_NoMemory();
    return b;
}

// Reads the value of the link node `self`, which must be a link of `want` type (`kind`
// names it with its article in the message otherwise; `info_failed` is the message for a
// failed HDF5 call), into a new buffer of the value's size, given in `*val_size`, followed
// by `pad` NUL bytes, so that texts in it always end inside the buffer.  Null with an
// exception set.
Buffer read_link_value(PyObject* self, H5L_type_t want, const char* info_failed, const char* kind,
                       size_t pad, size_t* val_size) {
    PyRef encname = encode_name(vx::as<nodecore::NodeObject>(self)->name);
    if (!encname) return Buffer();
    const char* name = PyBytes_AS_STRING(encname.get());
    const hid_t parent_id = vx::as<nodecore::NodeObject>(self)->parent_id;
    vx_H5L_info_t info;
    if (vx_H5Lget_info(parent_id, name, &info, H5P_DEFAULT) < 0) {
        vx::raise_hdf5(info_failed);
        return Buffer();
    }
    // The size of the value is only meaningful for soft, external and user-defined links
    // (for a hard link the same place holds the object's address): read it only from a
    // link of the expected kind.
    if (info.type != want) {
        vx::raise_hdf5_fmt(vx::no_stack, "the link ``%S`` is not %s link",
                           vx::as<nodecore::NodeObject>(self)->name, kind);
        return Buffer();
    }
    *val_size = info.u.val_size;
    if (*val_size > static_cast<size_t>(PY_SSIZE_T_MAX) - pad) {
        PyErr_NoMemory();
        return Buffer();
    }
    Buffer buf = zeroed_buffer(*val_size + pad);
    if (!buf) return buf;
    if (H5Lget_val(parent_id, name, buf.get(), *val_size, H5P_DEFAULT) < 0) {
        vx::raise_hdf5("failed to get target value");
        return Buffer();
    }
    return buf;
}

// Sets `self.target` to `target` (a new reference; null passes its exception through) and
// returns the 0 that `_g_open` returns.
PyObject* open_with_target(PyObject* self, PyObject* target) {
    PyRef t(target);
    if (!t) return nullptr;
    if (PyObject_SetAttrString(self, "target", t.get()) < 0) return nullptr;
    return PyLong_FromLong(0);
}

// A link node type: Node's creation, destruction and garbage-collector slots are copied in
// at start-up.
PyTypeObject link_type(const char* name, const char* doc, PyMethodDef* methods) {
    PyTypeObject t = vx::blank_type();
    t.tp_name = name;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = doc;
    t.tp_methods = methods;
    return t;
}

// ---------------------------------------------------------------- Link

// _g_copy(newparent, newname, recursive, _log=True, **kwargs)
PyObject* link_g_copy(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* const names[] = {"newparent", "newname", "recursive", "_log"};
    constexpr Py_ssize_t nparams = 4;
    PyObject* vals[nparams] = {nullptr, nullptr, nullptr, nullptr};
    Py_ssize_t npos = PyTuple_GET_SIZE(args);
    if (npos > nparams) {
        PyErr_Format(PyExc_TypeError,
                     "_g_copy() takes at most %zd positional arguments (%zd given)", nparams, npos);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < npos; ++i) vals[i] = PyTuple_GET_ITEM(args, i);
    PyRef kwargs(PyDict_New());
    if (!kwargs) return nullptr;
    if (kwds != nullptr) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwds, &pos, &key, &value)) {
            Py_ssize_t idx = -1;
            for (Py_ssize_t i = 0; i < nparams; ++i) {
                if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
                    idx = i;
                    break;
                }
            }
            if (idx < 0) {
                if (PyDict_SetItem(kwargs.get(), key, value) < 0) return nullptr;
            } else if (vals[idx] != nullptr) {
                PyErr_Format(PyExc_TypeError, "_g_copy() got multiple values for argument '%s'",
                             names[idx]);
                return nullptr;
            } else {
                vals[idx] = value;
            }
        }
    }
    for (Py_ssize_t i = 0; i < 3; ++i) {
        if (vals[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "_g_copy() missing required argument '%s' (pos %zd)",
                         names[i], i + 1);
            return nullptr;
        }
    }
    PyObject* newparent = vals[0];
    PyObject* newname = vals[1];
    // `recursive` and `_log` are accepted for the node interface's sake: a link has no
    // children and is copied as it is.

    PyRef encname = encode_name(vx::as<nodecore::NodeObject>(self)->name);
    if (!encname) return nullptr;
    PyRef encnewname = encode_name(newname);
    if (!encnewname) return nullptr;
    hid_t newparent_id = 0;
    if (vx::hid_attr(newparent, &newparent_id) < 0) return nullptr;

    // The link itself is copied, not the object it points to.
    if (H5Lcopy(vx::as<nodecore::NodeObject>(self)->parent_id, PyBytes_AS_STRING(encname.get()),
                newparent_id, PyBytes_AS_STRING(encnewname.get()), H5P_DEFAULT, H5P_DEFAULT) < 0)
        return vx::raise_hdf5("failed to copy HDF5 link");

    PyObject* stats = PyDict_GetItemString(kwargs.get(), "stats");  // borrowed
    if (stats != nullptr && stats != Py_None) {
        PyRef key(PyUnicode_FromString("links"));
        if (!key) return nullptr;
        PyRef links(PyObject_GetItem(stats, key.get()));
        if (!links) return nullptr;
        PyRef one(PyLong_FromLong(1));
        if (!one) return nullptr;
        PyRef more(PyNumber_InPlaceAdd(links.get(), one.get()));
        if (!more) return nullptr;
        if (PyObject_SetItem(stats, key.get(), more.get()) < 0) return nullptr;
    }

    PyRef file(PyObject_GetAttrString(newparent, "_v_file"));
    if (!file) return nullptr;
    return PyObject_CallMethod(file.get(), "get_node", "OO", newparent, newname);
}

// Pickling: the state is (name, parent_id), followed by the instance dict when there is one.
PyObject* link_reduce(PyObject* self, PyObject*) {
    PyRef copyreg(PyImport_ImportModule("copyreg"));
    if (!copyreg) return nullptr;
    PyRef newobj(PyObject_GetAttrString(copyreg.get(), "__newobj__"));
    if (!newobj) return nullptr;
    PyRef dict(PyObject_GetAttrString(self, "__dict__"));
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
    }
    nodecore::NodeObject* node = vx::as<nodecore::NodeObject>(self);
    const long long parent = static_cast<long long>(node->parent_id);
    PyRef state(dict ? Py_BuildValue("(OLO)", node->name, parent, dict.get())
                     : Py_BuildValue("(OL)", node->name, parent));
    if (!state) return nullptr;
    return Py_BuildValue("(O(O)O)", newobj.get(), vx::as_object(Py_TYPE(self)), state.get());
}

PyObject* link_setstate(PyObject* self, PyObject* state) {
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) < 2 || PyTuple_GET_SIZE(state) > 3) {
        PyErr_SetString(PyExc_TypeError, "link state must be a tuple (name, parent_id[, dict])");
        return nullptr;
    }
    hid_t parent = 0;
    if (to_hid(PyTuple_GET_ITEM(state, 1), &parent) < 0) return nullptr;
    if (PyTuple_GET_SIZE(state) == 3 && PyTuple_GET_ITEM(state, 2) != Py_None) {
        PyRef dict(PyObject_GetAttrString(self, "__dict__"));
        if (!dict) return nullptr;
        PyRef r(PyObject_CallMethod(dict.get(), "update", "O", PyTuple_GET_ITEM(state, 2)));
        if (!r) return nullptr;
    }
    nodecore::NodeObject* node = vx::as<nodecore::NodeObject>(self);
    Py_XSETREF(node->name, Py_NewRef(PyTuple_GET_ITEM(state, 0)));
    node->parent_id = parent;
    Py_RETURN_NONE;
}

PyMethodDef link_methods[] = {
    VX_METHOD("_g_copy", link_g_copy, METH_VARARGS | METH_KEYWORDS,
              "_g_copy(newparent, newname, recursive, _log=True, **kwargs)\n--\n\n"
              "Copy the link (not its target) to `newname` in the group `newparent`; count it in\n"
              "kwargs['stats']['links'] when statistics are given.  Returns the new node."),
    VX_METHOD("__reduce__", link_reduce, METH_NOARGS, nullptr),
    VX_METHOD("__setstate__", link_setstate, METH_O, nullptr),
    VX_METHOD_END,
};

// ---------------------------------------------------------------- SoftLink

PyObject* softlink_g_create(PyObject* self, PyObject*) {
    PyRef encname = encode_name(vx::as<nodecore::NodeObject>(self)->name);
    if (!encname) return nullptr;
    PyRef target(PyObject_GetAttrString(self, "target"));
    if (!target) return nullptr;
    PyRef enctarget = encode_name(target.get());
    if (!enctarget) return nullptr;
    if (H5Lcreate_soft(PyBytes_AS_STRING(enctarget.get()),
                       vx::as<nodecore::NodeObject>(self)->parent_id,
                       PyBytes_AS_STRING(encname.get()), H5P_DEFAULT, H5P_DEFAULT) < 0)
        return vx::raise_hdf5("failed to create HDF5 soft link");
    return PyLong_FromLong(0);
}

PyObject* softlink_g_open(PyObject* self, PyObject*) {
    // One NUL byte past the value: the target text ends inside the buffer even when the value
    // read from the file is not terminated.
    size_t val_size = 0;
    Buffer buf = read_link_value(self, H5L_TYPE_SOFT, "failed to get info about soft link",
                                 "a soft", 1, &val_size);
    if (!buf) return nullptr;
    const auto len = static_cast<Py_ssize_t>(std::strlen(buf.get()));
    return open_with_target(self, PyUnicode_DecodeUTF8(buf.get(), len, "strict"));
}

PyMethodDef softlink_methods[] = {
    VX_METHOD(
        "_g_create", softlink_g_create, METH_NOARGS,
        "Create the soft link `name` in the parent group, pointing at `self.target`.  Returns 0."),
    VX_METHOD("_g_open", softlink_g_open, METH_NOARGS,
              "Read the path the soft link stores into `self.target`.  Returns 0."),
    VX_METHOD_END,
};

// ---------------------------------------------------------------- ExternalLink

// Unpacks `obj` into exactly two values, as `a, b = obj` does.  0/-1.
int unpack_pair(PyObject* obj, PyRef& first, PyRef& second) {
    PyRef it(PyObject_GetIter(obj));
    if (!it) return -1;
    PyRef* out[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        out[i]->reset(PyIter_Next(it.get()));
        if (!*out[i]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)",
                             i);
            return -1;
        }
    }
    PyRef extra(PyIter_Next(it.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

PyObject* extlink_g_create(PyObject* self, PyObject*) {
    PyRef encname = encode_name(vx::as<nodecore::NodeObject>(self)->name);
    if (!encname) return nullptr;
    PyRef parts(PyObject_CallMethod(self, "_get_filename_node", nullptr));
    if (!parts) return nullptr;
    PyRef filename, nodepath;
    if (unpack_pair(parts.get(), filename, nodepath) < 0) return nullptr;
    PyRef encfile = encode_name(filename.get());
    if (!encfile) return nullptr;
    PyRef encnode = encode_name(nodepath.get());
    if (!encnode) return nullptr;
    if (H5Lcreate_external(PyBytes_AS_STRING(encfile.get()), PyBytes_AS_STRING(encnode.get()),
                           vx::as<nodecore::NodeObject>(self)->parent_id,
                           PyBytes_AS_STRING(encname.get()), H5P_DEFAULT, H5P_DEFAULT) < 0)
        return vx::raise_hdf5("failed to create HDF5 external link");
    return PyLong_FromLong(0);
}

PyObject* extlink_g_open(PyObject* self, PyObject*) {
    // Two NUL bytes past the value: HDF5's unpacking looks for the end of the file name and
    // of the object path without a bound, so both end inside the buffer whatever the file
    // holds.
    size_t val_size = 0;
    Buffer buf = read_link_value(self, H5L_TYPE_EXTERNAL, "failed to get info about external link",
                                 "an external", 2, &val_size);
    if (!buf) return nullptr;
    unsigned flags = 0;
    const char* filename = nullptr;
    const char* objpath = nullptr;
    if (H5Lunpack_elink_val(buf.get(), val_size, &flags, &filename, &objpath) < 0 ||
        filename == nullptr || objpath == nullptr || objpath >= buf.get() + val_size)
        return vx::raise_hdf5("failed to unpack external link value");
    PyRef pyfile(vx::kitcore_api.cstr_to_pystr(filename));
    if (!pyfile) return nullptr;
    PyRef pypath(vx::kitcore_api.cstr_to_pystr(objpath));
    if (!pypath) return nullptr;
    return open_with_target(self, PyUnicode_FromFormat("%S:%S", pyfile.get(), pypath.get()));
}

PyObject* extlink_get_obj_info(PyObject*, PyObject*) {
    return Py_BuildValue("(ii)", 0, 1);
}

PyMethodDef extlink_methods[] = {
    VX_METHOD(
        "_g_create", extlink_g_create, METH_NOARGS,
        "Create the external link `name` in the parent group to the (file name, object path)\n"
        "that `self._get_filename_node()` returns.  Returns 0."),
    VX_METHOD("_g_open", extlink_g_open, METH_NOARGS,
              "Read the external link into `self.target` as 'file name:object path'.  Returns 0."),
    VX_METHOD("_get_obj_info", extlink_get_obj_info, METH_NOARGS,
              "The object information of an external link: always (0, 1), without asking HDF5."),
    VX_METHOD_END,
};

}  // namespace

PyTypeObject LinkType = link_type(
    "vellix.tiecore.Link", "Base of the link nodes: a named link in a parent group.", link_methods);

PyTypeObject SoftLinkType =
    link_type("vellix.tiecore.SoftLink",
              "A link that stores a path in the same file (kept in `target`).", softlink_methods);

PyTypeObject ExternalLinkType = link_type(
    "vellix.tiecore.ExternalLink",
    "A link to an object in another file (`target` is 'file name:object path').", extlink_methods);

}  // namespace vx::tiecore
