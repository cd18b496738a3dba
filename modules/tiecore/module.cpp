// vellix.tiecore start-up: the link types on top of nodecore's Node, the binding to kitcore's
// native functions, and the helpers the module's translation units share.
#include "internal.h"

#include <cstring>

#include "vellix/errors.h"
#include "vellix/module.h"

namespace vx::tiecore {

// ---------------------------------------------------------------- conversions

namespace {

// Refuses names with a NUL byte inside: HDF5 takes C strings and would act on the name's
// prefix instead.
bool check_no_nul(const char* s, Py_ssize_t n) {
    if (std::memchr(s, '\0', static_cast<size_t>(n)) != nullptr) {
        PyErr_SetString(PyExc_ValueError, "link names and targets cannot hold NUL characters");
        return false;
    }
    return true;
}

}  // namespace

PyRef encode_name(PyObject* obj) {
    PyRef b(PyObject_CallMethod(obj, "encode", "s", "utf-8"));
    if (!b) return b;
    if (!PyBytes_Check(b.get())) {
        PyErr_Format(PyExc_TypeError, "Expected bytes, got %.200s", Py_TYPE(b.get())->tp_name);
        return PyRef();
    }
    if (!check_no_nul(PyBytes_AS_STRING(b.get()), PyBytes_GET_SIZE(b.get()))) return PyRef();
    return b;
}

const char* bytes_name(PyObject* obj) {
    const char* s;
    Py_ssize_t n;
    if (PyBytes_Check(obj)) {
        s = PyBytes_AS_STRING(obj);
        n = PyBytes_GET_SIZE(obj);
    } else if (PyByteArray_Check(obj)) {
        s = PyByteArray_AS_STRING(obj);
        n = PyByteArray_GET_SIZE(obj);
    } else {
        PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    return check_no_nul(s, n) ? s : nullptr;
}

// ---------------------------------------------------------------- start-up

namespace {

nodecore::Types nc;

int exec_tiecore(PyObject* m) {
    if (vx::bind_module_namespace(m) < 0) return -1;

    // Node is the base of the links; Leaf and Array are checked too, so that a nodecore
    // built from another revision fails here rather than later.
    if (nodecore::import_types(nc) < 0) return -1;
    for (PyTypeObject* t : {&LinkType, &SoftLinkType, &ExternalLinkType}) {
        // The links add no fields: their instances are Node's, created and destroyed by
        // Node's own slots.
        t->tp_basicsize = nc.Node->tp_basicsize;
        t->tp_new = nc.Node->tp_new;
        t->tp_dealloc = nc.Node->tp_dealloc;
        t->tp_traverse = nc.Node->tp_traverse;
        t->tp_clear = nc.Node->tp_clear;
    }
    LinkType.tp_base = nc.Node;
    SoftLinkType.tp_base = &LinkType;
    ExternalLinkType.tp_base = &LinkType;
    if (add_type(m, &LinkType, "Link") < 0) return -1;
    if (add_type(m, &SoftLinkType, "SoftLink") < 0) return -1;
    if (add_type(m, &ExternalLinkType, "ExternalLink") < 0) return -1;

    if (vx::bind_kitcore(vx::kitcore_api, vx::kCapiCstrToPystr) < 0) return -1;
    // Expected HDF5 failures print nothing, on whichever thread calls (the entry points'
    // QuietHdf5).
    if (vx::bind_hdf5_quiet() < 0) return -1;

    return import_names(m, "vellix.exceptions", {"HDF5ExtError"});
}

}  // namespace

}  // namespace vx::tiecore

VX_DEFINE_MODULE(tiecore, "vellix.tiecore",
                 "HDF5 link nodes: soft links, external links, hard links and link "
                 "classification.",
                 vx::tiecore::module_functions, VX_ENTRY(vx::tiecore::exec_tiecore))
