// What the translation units of vellix.tiecore share: the link types and the conversions of
// Python values to HDF5 names.
#pragma once

#include "vellix/toolkit.h"
#include "vellix/errors.h"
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

// `obj.encode("utf-8")`, which must give bytes; NULL with an exception set otherwise.  The
// bytes may hold no NUL byte: HDF5 would stop the name there and act on another link.
PyRef encode_name(PyObject* obj);

// The bytes of a bytes or bytearray object, checked for NUL bytes as above.
// NULL with an exception set.
const char* bytes_name(PyObject* obj);

}  // namespace vx::tiecore
