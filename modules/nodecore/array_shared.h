// What array.cpp (creation, opening) and array_io.cpp (data access) of the Array type share,
// and what VLArray (vlarray.cpp) shares with them.
#pragma once

#include "internal.h"

#include <memory>

#include "array_opt.h"
#include "array_reader.h"
#include "chunk/stored_chunks.h"

namespace vx::nodecore {

// The Blosc2 direct-path policy: `*write` when the one filter of `filter_list` is a Blosc2
// one and `byteorder` is the machine's; `*read` when writing is allowed and the system is not
// Windows or `file_mode` is "r".  0/-1.
int blosc2_policy(PyObject* byteorder, PyObject* filter_list, PyObject* file_mode, bool* read,
                  bool* write);

// `value == text` (Python equality with a str).  1/0, -1 with an exception set.
int attr_is_text(PyObject* value, const char* text);

// Raises HDF5ExtError "Non-existing node ``name`` under ``parent path``".  Returns NULL.
PyObject* raise_missing_node(PyObject* self_obj);

// `obj.<name>` converted to a C int.  0/-1.
int int_attr(PyObject* obj, const char* name, int* out);

// Writes the system attributes CLASS, VERSION and TITLE (bytes objects, character set
// `cset`) on `dataset_id` when the node's file asks for them (its QUARNEL_SYS_ATTRS
// parameter).  1 when written, 0 when not asked for, -1 with an exception set.
int write_sys_attrs(PyObject* self, hid_t dataset_id, PyObject* classid, PyObject* version,
                    PyObject* title, int cset);

// Sets the leaf's disk_type_id and type_id from its _get_type_ids.  0/-1.
int load_type_ids(LeafObject* leaf);

// Opens the leaf's dataset (the node's name under its parent), loads its type identifiers
// and returns the atom of its native type (a new reference), or NULL with an exception set
// (HDF5ExtError "Non-existing node ..." when the dataset does not open).
PyObject* open_leaf_dataset(PyObject* self_obj);

// The slice reader the Array `self` keeps between reads (made on first use; hold the
// reference while using it without the interpreter lock), or NULL with MemoryError.  Dropped, with what it holds, by drop_array_reader (deallocation, closing).
std::shared_ptr<vx::ArrayReader> array_reader(PyObject* self);
void drop_array_reader(PyObject* self) noexcept;

// Data access methods of Array (array_io.cpp).
PyObject* array_append(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* array_read_array(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* array_read_slice(PyObject* self, PyObject* args, PyObject* kwds);
// _g_read_key(key, shape, dtype): Array.__getitem__'s quick read (METH_FASTCALL).
PyObject* array_read_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* array_read_coords(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* array_perform_selection(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* array_read_selection(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* array_write_slice(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* array_write_coords(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* array_write_selection(PyObject* self, PyObject* args, PyObject* kwds);

}  // namespace vx::nodecore
