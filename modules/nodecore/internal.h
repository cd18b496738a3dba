// What the translation units of vellix.nodecore share: the type objects, argument
// conversions and the two native module functions.  The module's namespace, error raising
// and entry points come from the toolkit (vellix/toolkit.h, errors.h, entry.h).
#pragma once

#include "vellix/toolkit.h"
#include "vellix/errors.h"
#include "vellix/npcompat.h"
#include "vellix/nodecore.h"
#include "vellix/capi.h"
#include "vellix/h5quiet.h"

#include <cstdint>

#include "vellix/h5handle.h"

namespace vx::nodecore {

extern PyTypeObject NodeType;
extern PyTypeObject LeafType;
extern PyTypeObject ArrayType;
extern PyTypeObject FileType;
extern PyTypeObject AttributeSetType;
extern PyTypeObject GroupType;
extern PyTypeObject VLArrayType;
extern PyTypeObject UnImplementedType;

// Leaf's native method list (shared unchanged by Array, VLArray and UnImplemented).
extern const LeafMethods leaf_native_methods;

// Module-level Python functions defined by the leaf and array code (a sentinel-terminated
// table; added to the module at start-up).
extern PyMethodDef array_module_functions[];

// Character set that leaves HDF5's default on string attributes.
inline constexpr int kCsetDefault = 16;

// ---------------------------------------------------------------- module state

// True when the interpreter ran with assertions enabled at import.
extern bool assertions_enabled;

// ---------------------------------------------------------------- conversions

using vx::encode_utf8;

// Converts `obj` (an int, or through __int__) to an unsigned value of at most `max`; the
// messages name `ctype` ("can't convert negative value to %s", "value too large to convert
// to %s").  0/-1.
int to_unsigned(PyObject* obj, const char* ctype, uint64_t max, uint64_t* out);
// The same for a C int ("value too large to convert to int").  0/-1.
int to_int(PyObject* obj, int* out);

// ---------------------------------------------------------------- native module functions

// Tuple of `rank` SizeType(dims[i]); the empty tuple for rank <= 0.
PyObject* getshape(int rank, const hsize_t* dims);
// Text of the attribute `attr_name` of `node_id` as numpy.str_ (UTF-8) or numpy.bytes_,
// None when there is no such attribute.
PyObject* get_attribute_string_or_none(hid_t node_id, const char* attr_name);

// numpy.str_ of `len` bytes decoded as UTF-8 (strict) when `cset` is UTF-8, else
// numpy.bytes_ of them with trailing NUL bytes stripped.
PyObject* string_scalar(const char* text, int64_t len, int cset);

// Shared deallocation / GC slots of Node (used by the derived types).
void node_dealloc(PyObject* self);
int node_traverse(PyObject* self, visitproc visit, void* arg);
int node_clear(PyObject* self);
PyObject* node_new(PyTypeObject* type, PyObject* args, PyObject* kwds);
// Creation of Leaf and its derived types: Node's, then Leaf's native method list installed.
PyObject* leaf_new_object(PyTypeObject* type, PyObject* args, PyObject* kwds);

}  // namespace vx::nodecore
