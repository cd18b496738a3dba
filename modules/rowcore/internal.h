// What the translation units of vellix.rowcore share: the Table object layout and its native
// method list, the bound types of nodecore and keepcore, and small conversions.
#pragma once

#include "vellix/npcompat.h"

#include "vellix/toolkit.h"
#include "vellix/errors.h"
#include "vellix/capi.h"
#include "vellix/keepcore.h"
#include "vellix/nodecore.h"
#include "vellix/h5handle.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "table.h"
#include "array_reader.h"
#include "chunk/stored_chunks.h"

namespace vx::rowcore {

struct TableObject;

// Table's list of native methods: Leaf's two, then its own.
//  get_nested_type: new tuple (description dict, packed size), or NULL with an exception.
//  _convert_time64_, _convert_types: new reference (None, or an override's result) or NULL.
//  _read_chunk: rows of chunk nchunk read into iobuf at row cstart; 0 with an exception set
//               on failure.
struct TableMethods {
    nodecore::LeafMethods leaf;
    PyObject* (*get_nested_type)(TableObject* self, hid_t type_id, hid_t native_type_id,
                                 PyObject* colpath, PyObject* field_byteorders);
    PyObject* (*_convert_time64_)(TableObject* self, PyArrayObject* nparr, hsize_t nrecords,
                                  int sense);
    PyObject* (*_convert_types)(TableObject* self, PyArrayObject* recarr, hsize_t nrecords,
                                int sense);
    hsize_t (*_read_chunk)(TableObject* self, hsize_t nchunk, PyArrayObject* iobuf, int64_t cstart);
};

// Table: Leaf's layout, then its own fields.
struct TableObject {
    nodecore::LeafObject leaf;
    void* wbuf;                    // data of the append buffer (borrowed)
    chunk_op_info chunk_op;        // row size, rows per chunk, chunk addresses
    hbool_t blosc2_support_read;   // chunk reads may take the direct Blosc2 path
    hbool_t blosc2_support_write;  // appends and unit-step updates may write frames directly
    // What vx::table::unfiltered_chunk_rows answered for this dataset and memory type (both
    // -1: not asked yet): appends store the chunks they fill whole directly when it is > 0.
    hid_t unfiltered_dataset_id;
    hid_t unfiltered_type_id;
    int64_t unfiltered_chunk_rows;
};

static_assert(offsetof(TableObject, leaf) == 0);
static_assert(offsetof(TableObject, wbuf) == sizeof(nodecore::LeafObject));
static_assert(offsetof(TableObject, chunk_op) == offsetof(TableObject, wbuf) + sizeof(void*));
static_assert(offsetof(TableObject, blosc2_support_read) ==
              offsetof(TableObject, chunk_op) + sizeof(chunk_op_info));
static_assert(offsetof(TableObject, blosc2_support_write) ==
              offsetof(TableObject, blosc2_support_read) + sizeof(hbool_t));
static_assert(offsetof(TableObject, unfiltered_dataset_id) >=
              offsetof(TableObject, blosc2_support_write) + sizeof(hbool_t));
static_assert(offsetof(TableMethods, get_nested_type) == sizeof(nodecore::LeafMethods));

inline constexpr char kTableMethodsCapsule[] = "vellix.rowcore.TableMethods";

extern PyTypeObject TableType;
extern TableMethods table_native_methods;  // completed at start-up with Leaf's entries
extern nodecore::Types nc;
extern keepcore::Types kc;
extern PyMethodDef module_functions[];

inline TableObject* as_table(PyObject* o) {
    return reinterpret_cast<TableObject*>(o);
}
inline const TableMethods* methods_of(TableObject* t) {
    return reinterpret_cast<const TableMethods*>(t->leaf.vtab);
}

// Reads rows [start, start + n) of `table` into `data` from the file's bytes when it can
// (table_reader.cpp): *done tells whether it did; the result is then 0, or negative (-12
// when memory ran out).  Call it with the interpreter lock held (released while reading).
herr_t read_table_rows(PyObject* table, hsize_t start, hsize_t n, void* data, bool* done);
// What read_table_rows keeps of `table` goes, before its dataset closes.
void drop_table_reader(PyObject* table) noexcept;
// Before HDF5 reads rows [start, start + n) of a filtered table itself: 0, or -1 when a chunk
// they lie in is refused (HDF5's error stack names it: raise before any cleanup), for HDF5
// would read it as memory nobody wrote (vx::SkippedFilterCheck).  Tables whose Blosc2 chunks
// are decoded here check those chunks as they read them.  Callable without the interpreter
// lock.
int check_rows(TableObject* table, hsize_t start, hsize_t n) noexcept;

// The Python-visible methods (METH_VARARGS | METH_KEYWORDS), listed in table.cpp.
PyObject* py_convert_types(PyObject* self, PyObject* args, PyObject* kwds);  // table.cpp
PyObject* py_create_table(PyObject* self, PyObject* args, PyObject* kwds);   // create.cpp
PyObject* py_get_info(PyObject* self, PyObject* args, PyObject* kwds);       // open.cpp
PyObject* py_open_append(PyObject* self, PyObject* args, PyObject* kwds);    // records.cpp
PyObject* py_append_records(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* py_close_append(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* py_update_records(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* py_update_elements(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* py_read_records(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* py_read_field(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* py_read_elements(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* py_remove_rows(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* py_clean_chunk_addrs(PyObject* self, PyObject* args, PyObject* kwds);

// Native methods defined outside table.cpp.
PyObject* get_nested_type(TableObject* self, hid_t type_id, hid_t native_type_id, PyObject* colpath,
                          PyObject* field_byteorders);

// ---------------------------------------------------------------- conversions

// `obj` as an unsigned 64-bit count: "can't convert negative value to <ctype>" for negative
// values, "value too large to convert to <ctype>" above `max`.  0/-1.
int to_unsigned(PyObject* obj, uint64_t* out, const char* ctype = "hsize_t",
                uint64_t max = UINT64_MAX);
inline int to_hsize(PyObject* obj, hsize_t* out) {
    uint64_t v;
    if (to_unsigned(obj, &v) < 0) return -1;
    *out = v;
    return 0;
}
// `obj.<name>` as hsize_t.  0/-1.
int attr_hsize(PyObject* obj, const char* name, hsize_t* out);

// `recarr`, which must be a NumPy array or None (TypeError naming `what` otherwise).
int check_array_or_none(PyObject* recarr, const char* what);

// Checks a record buffer before HDF5 or a codec writes into or reads from it: a NumPy
// array, C-contiguous, writeable when `writable`, with room for `rows` rows of `rowsize`
// bytes.  0, or -1 with ValueError/TypeError naming `what`.
int check_rows_buffer(PyObject* arr, const char* what, hsize_t rows, size_t rowsize, bool writable);

// self._v_file.filename encoded as UTF-8: bytes required.
PyRef encoded_filename(PyObject* self);

// Calls _convert_types through the native method list (honouring a Python override).
int convert_types(TableObject* self, PyObject* recarr, hsize_t nrecords, int sense);

// self._clean_chunk_addrs() by attribute lookup.  0/-1.
int call_clean_chunk_addrs(PyObject* self);

// self._v_file.params["QUARNEL_SYS_ATTRS"] as a truth value: 1/0, -1 with an exception.
int sys_attrs_wanted(PyObject* self);

// Size in bytes of the in-memory row type.
size_t row_size(TableObject* self);

// Parses exactly the keywords `names` (all required, by position or by name) into `out`.
template <size_t N, size_t... I>
int parse_impl(const std::string& fmt, PyObject* args, PyObject* kwds,
               const char* const (&names)[N], PyObject* (&out)[N - 1], std::index_sequence<I...>) {
    return PyArg_ParseTupleAndKeywords(args, kwds, fmt.c_str(), const_cast<char**>(names),
                                       &out[I]...)
               ? 0
               : -1;
}

template <size_t N>
inline int parse(const char* fname, PyObject* args, PyObject* kwds, const char* const (&names)[N],
                 PyObject* (&out)[N - 1]) {
    const std::string fmt = std::string(N - 1, 'O') + ":" + fname;
    return parse_impl(fmt, args, kwds, names, out, std::make_index_sequence<N - 1>{});
}

inline int no_args(const char* fname, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {nullptr};
    std::string fmt = std::string(":") + fname;
    return PyArg_ParseTupleAndKeywords(args, kwds, fmt.c_str(), const_cast<char**>(kwlist)) ? 0
                                                                                            : -1;
}

}  // namespace vx::rowcore
