// What the translation units of vellix.tiecore share: the link types, error raising and the
// conversions of Python values to HDF5 names and identifiers.
#pragma once

#include "vellix/pyref.h"
#include "vellix/nodecore.h"
#include "vellix/capi.h"
#include "vellix/h5quiet.h"

#include "vellix/h5handle.h"

namespace vx::tiecore {

extern PyTypeObject LinkType;
extern PyTypeObject SoftLinkType;
extern PyTypeObject ExternalLinkType;

// _get_link_class and _g_create_hard_link (sentinel-terminated).
extern PyMethodDef module_functions[];

// The module's dict, set once at start-up (the module lives for the process).
extern PyObject* module_dict;

// Raises vellix.exceptions.HDF5ExtError(msg).  With `h5bt` false the exception records no
// HDF5 error stack (used when no HDF5 call failed).  Call it before any cleanup that calls
// HDF5: the exception may record the current HDF5 error stack.  Always returns NULL.
PyObject* raise_h5(const char* msg, bool h5bt = true);
// The same with a ready-made message object (NULL passes its pending exception through).
PyObject* raise_h5_obj(PyObject* msg, bool h5bt = true);

// `obj.encode("utf-8")`, which must give bytes; NULL with an exception set otherwise.  The
// bytes may hold no NUL byte: HDF5 would stop the name there and act on another link.
PyRef encode_name(PyObject* obj);

// The bytes of a bytes or bytearray object, checked for NUL bytes as above.
// NULL with an exception set.
const char* bytes_name(PyObject* obj);

// Converts a Python integer (anything with __index__) to hid_t.  0, or -1 with an exception.
int to_hid(PyObject* obj, hid_t* out);
// Reads `obj.<attr>` as hid_t.  0/-1.
int get_hid_attr(PyObject* obj, const char* attr, hid_t* out);

inline nodecore::NodeObject* as_node(PyObject* o) {
    return reinterpret_cast<nodecore::NodeObject*>(o);
}

#define VX_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// A zero-filled static type object, ready for its slots to be set.
inline PyTypeObject blank_type() {
    PyTypeObject t{};
    reinterpret_cast<PyObject*>(&t)->ob_refcnt = 1;
    return t;
}

}  // namespace vx::tiecore
