// Module functions over HDF5 links: classification of a named link, and hard-link creation.
#include "internal.h"

namespace vx::tiecore {

namespace {

// _get_link_class(parent_id, name): "SoftLink", "ExternalLink" or "UnImplemented" (hard
// links and user-defined link types).
PyObject* get_link_class(PyObject*, PyObject* args, PyObject* kwds) {
    // Both arguments may be given by position or by keyword.
    static const char* kwlist[] = {"parent_id", "name", nullptr};
    PyObject *pyparent, *pyname;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:_get_link_class", const_cast<char**>(kwlist),
                                     &pyparent, &pyname))
        return nullptr;
    hid_t parent_id = 0;
    // to_hid leaves an exception set when it fails, so the null result is passed straight back to
    // Python.
    if (to_hid(pyparent, &parent_id) < 0) return nullptr;
    // Only bytes or bytearray are accepted, and a NUL byte inside is refused. The pointer borrows
    // pyname's storage, which stays alive while args holds it.
    const char* name = bytes_name(pyname);
    if (name == nullptr) return nullptr;
    vx_H5L_info_t info;
    // A missing link name lands here too and is raised as an HDF5 error rather than mapped to a
    // class.
    if (vx_H5Lget_info(parent_id, name, &info, H5P_DEFAULT) < 0)
        return vx::raise_hdf5("failed to get info about link");
    switch (info.type) {
        case H5L_TYPE_SOFT: return PyUnicode_FromString("SoftLink");
        case H5L_TYPE_EXTERNAL: return PyUnicode_FromString("ExternalLink");
        // Hard links and user-defined link types both reach this branch.
        default: return PyUnicode_FromString("UnImplemented");
    }
}

// _g_create_hard_link(parentnode, name, targetnode): `name` in `parentnode` becomes a second
// name of the object that `targetnode` names in its own parent group.
PyObject* g_create_hard_link(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"parentnode", "name", "targetnode", nullptr};
    PyObject *parentnode, *name, *targetnode;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:_g_create_hard_link",
                                     const_cast<char**>(kwlist), &parentnode, &name, &targetnode))
        return nullptr;
    // A str or None passes this check. Any other type gets the same TypeError text an argument
    // type check would give.
    if (name != Py_None && !PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError,
                     "Argument 'name' has incorrect type (expected str, got %.200s)",
                     Py_TYPE(name)->tp_name);
        return nullptr;
    }
    PyRef encname = encode_name(name);  // None fails here, with AttributeError
    if (!encname) return nullptr;
    // The target is taken by its own name inside its parent group, not by a full path. For
    // example, with a target /a/b, parentnode /c and name "d", HDF5 is asked to link b in /a to d
    // in /c.
    PyRef target_name(PyObject_GetAttrString(targetnode, "_v_name"));
    if (!target_name) return nullptr;
    PyRef enctarget = encode_name(target_name.get());
    if (!enctarget) return nullptr;
    PyRef target_parent(PyObject_GetAttrString(targetnode, "_v_parent"));
    if (!target_parent) return nullptr;
    hid_t cur_loc = 0, new_loc = 0;
    // The source location comes from the target's parent. The destination comes from parentnode
    // itself.
    if (vx::hid_attr(target_parent.get(), &cur_loc) < 0) return nullptr;
    if (vx::hid_attr(parentnode, &new_loc) < 0) return nullptr;
    if (H5Lcreate_hard(cur_loc, PyBytes_AS_STRING(enctarget.get()), new_loc,
                       PyBytes_AS_STRING(encname.get()), H5P_DEFAULT, H5P_DEFAULT) < 0)
        return vx::raise_hdf5("failed to create HDF5 hard link");
    Py_RETURN_NONE;
}

}  // namespace

// VX_DEFINE_MODULE in module.cpp registers this table as the module's functions.
PyMethodDef module_functions[] = {
    VX_METHOD("_get_link_class", get_link_class, METH_VARARGS | METH_KEYWORDS,
              "_get_link_class(parent_id, name)\n--\n\n"
              "The link class the link `name` (bytes) of the group `parent_id` needs: 'SoftLink',\n"
              "'ExternalLink' or 'UnImplemented'."),
    VX_METHOD("_g_create_hard_link", g_create_hard_link, METH_VARARGS | METH_KEYWORDS,
              "_g_create_hard_link(parentnode, name, targetnode)\n--\n\n"
              "Give the object of `targetnode` the second name `name` in `parentnode`."),
    VX_METHOD_END,
};

}  // namespace vx::tiecore
