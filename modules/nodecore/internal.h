// What the translation units of vellix.nodecore share: the type objects, the module's
// namespace, error raising, argument conversions and the two native module functions.
#pragma once

#define PY_ARRAY_UNIQUE_SYMBOL vellix_nodecore_ARRAY_API
#ifndef VX_NODECORE_MODULE_CPP
#define NO_IMPORT_ARRAY
#endif

#include "vellix/pyref.h"
#include "vellix/nodecore.h"
#include "vellix/capi.h"
#include "vellix/h5quiet.h"

#include <numpy/arrayobject.h>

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

// ---------------------------------------------------------------- module namespace

// The module's dict (set once at start-up; the module lives for the process).
extern PyObject* module_dict;
// True when the interpreter ran with assertions enabled at import.
extern bool assertions_enabled;

// Looks `name` up in the module's namespace at call time.  Borrowed reference, or NULL with
// NameError set.
PyObject* global(const char* name);

// ---------------------------------------------------------------- errors

// Raises vellix.exceptions.HDF5ExtError(msg) (with h5bt=False when `h5bt` is false, i.e. no
// HDF5 call failed).  Build it before any cleanup that calls HDF5: the exception may record
// the current HDF5 error stack.  Always returns NULL.
PyObject* raise_h5(PyObject* msg, bool h5bt = true);
// raise_h5 taking over `msg`, a new reference (as PyUnicode_FromFormat returns).
PyObject* raise_h5_new(PyObject* msg, bool h5bt = true);
PyObject* raise_h5_fmt(const char* fmt, ...);

// Makes the HDF5ExtError instance without raising it (NULL with an exception set on failure).
PyObject* make_h5error(PyObject* msg);
// Raises a ready-made exception instance; always returns NULL.
PyObject* raise_instance(PyObject* exc);

// ---------------------------------------------------------------- conversions

// `obj.encode("utf-8")`, which must give bytes without NUL bytes; NULL with TypeError /
// ValueError (or the encoder's exception) otherwise.
PyRef encode_utf8(PyObject* obj);

// Converts a Python integer (or an object with __int__) to hid_t.  0/-1.
int to_hid(PyObject* obj, hid_t* out);
// Reads `obj._v_objectid` as hid_t.  0/-1.
int get_objectid(PyObject* obj, hid_t* out);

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

// Keeps the thread's pending exception aside for one scope (deallocations must neither
// lose nor raise one).
class ErrorStash {
public:
#if PY_VERSION_HEX >= 0x030C0000
    ErrorStash() noexcept : exc_(PyErr_GetRaisedException()) {}
    ~ErrorStash() { PyErr_SetRaisedException(exc_); }
#else
    ErrorStash() noexcept { PyErr_Fetch(&type_, &exc_, &tb_); }
    ~ErrorStash() { PyErr_Restore(type_, exc_, tb_); }
#endif
    ErrorStash(const ErrorStash&) = delete;
    ErrorStash& operator=(const ErrorStash&) = delete;

private:
#if PY_VERSION_HEX < 0x030C0000
    PyObject* type_ = nullptr;
    PyObject* tb_ = nullptr;
#endif
    PyObject* exc_ = nullptr;
};

// A zero-filled static type object, ready for its slots to be set.
inline PyTypeObject blank_type() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop
    return t;
}

#define VX_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// Shared deallocation / GC slots of Node (used by the derived types).
void node_dealloc(PyObject* self);
int node_traverse(PyObject* self, visitproc visit, void* arg);
int node_clear(PyObject* self);
PyObject* node_new(PyTypeObject* type, PyObject* args, PyObject* kwds);
// Creation of Leaf and its derived types: Node's, then Leaf's native method list installed.
PyObject* leaf_new_object(PyTypeObject* type, PyObject* args, PyObject* kwds);

}  // namespace vx::nodecore
