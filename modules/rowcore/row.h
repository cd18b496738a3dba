// Row: the row iterator and field accessor of a table.  Its set-up and loop dispatch
// (row_setup.cpp), the four iteration modes (row_modes.cpp), field access and column reads
// (row_fields.cpp), and the append and update buffers (row_buffers.cpp) share this layout.
#pragma once

#include "internal.h"

namespace vx::rowcore {

struct RowObject;

// Row's list of native methods, in this order.  Each returns a new reference or NULL with
// an exception; _finish_riterator always fails (StopIteration when nothing else went wrong).
struct RowMethods {
    PyObject* (*_new_buffer)(RowObject* self, PyObject* table);
    PyObject* (*_init_loop)(RowObject* self, int64_t start, int64_t stop, int64_t step,
                            PyObject* coords, PyObject* chunkmap);
    PyObject* (*next_indexed)(RowObject* self);
    PyObject* (*next_coords)(RowObject* self);
    PyObject* (*next_inkernel)(RowObject* self);
    PyObject* (*next_general)(RowObject* self);
    PyObject* (*_finish_riterator)(RowObject* self);
};

inline constexpr char kRowMethodsCapsule[] = "vellix.rowcore.RowMethods";

struct RowObject {
    PyObject_HEAD const RowMethods* vtab;
    int64_t stride;
    int64_t bufpos;
    int64_t unsaved_nrows;
    int64_t mod_nrows;
    int64_t start;
    int64_t absstep;
    int64_t stop;
    int64_t step;
    int64_t nextelement;
    int64_t nrow;
    int64_t stopb;
    int64_t nrowsinbuf;
    int64_t nrows;
    int64_t startb;
    int64_t chunkrows;
    int64_t nchunksinbuf;
    int64_t nchunks;
    int64_t nextbufpos;
    int64_t nselected;
    int64_t condpos;
    int32_t ncolenums;
    int32_t iterflag;
    int32_t rowsize;
    int32_t collectflag;
    int32_t condflag;
    int32_t indexflag;
    int32_t readonlyflag;
    int32_t chunkedflag;
    int32_t partialflag;
    int64_t maxcollect;
    PyObject* coordbuf;
    PyObject* condresult;
    PyObject* selcoords;
    PyObject* chunkmap;
    uint64_t* coordbuf_data;
    int64_t* selcoords_data;
    char* chunkmap_data;
    char* condresult_data;
    PyObject* dtype;
    PyObject* iobuf;
    PyObject* iobufcpy;
    PyObject* wrec;
    PyObject* wreccpy;
    PyObject* wfields;
    PyObject* rfields;
    PyObject* coords;
    PyObject* condfunc;
    PyObject* condargs;
    PyObject* condkwargs;
    PyObject* modcoords;
    PyObject* colenums;
    PyObject* rfieldscache;
    PyObject* wfieldscache;
    PyObject* seqcoords;
    PyObject* file;
    PyObject* tablepath;
    PyObject* modcols;
    PyObject* seqkey;
    PyObject* weakreflist;  // lets the table layer keep track of its live rows
    // A weak reference to the table object the Row was made for: rows are saved through it
    // while it is open, even after the node moved (its path then names another node, or none).
    PyObject* tableref;
    // The table's count of row removals when the loop started: once rows were removed the
    // loop's row numbers name other rows, and update() must not write over them.
    int64_t removals;
    // A loop with a condition: the positions in the buffer of the rows that meet it
    // (`nmatches` of them, in a block of `matches_cap`), and the next one to look at.
    int64_t* matches;
    int64_t matches_cap;
    int64_t nmatches;
    int64_t nextmatch;
    // The field read last: its key, the field cache it was found in, and its column view
    // (with what kind of cells it holds), so that reading it again takes no lookup.
    PyObject* lastkey;
    PyObject* lastcache;
    PyObject* lastview;
    int32_t lastkind;
};

extern PyTypeObject RowType;
extern RowMethods row_native_methods;

// Replaces an object field (steals `value`).
inline void set_field(PyObject** field, PyObject* value) {
    Py_XSETREF(*field, value);
}

// ---------------------------------------------------------------- row_setup.cpp
// self.table viewed as a Table: a new reference, None when the node lookup gave None, or
// NULL with TypeError "Cannot convert ..." for anything else.
PyRef row_table(RowObject* self, bool allow_none);
// table._v_removals (0 for None or a table without it) into *out.  0/-1.
int removals_of(PyObject* table, int64_t* out);
// `obj` must be a NumPy array: TypeError "Cannot convert %.200s to %.200s" otherwise.
int require_array(PyObject* obj);

// ---------------------------------------------------------------- row_modes.cpp
PyObject* next_general(RowObject* self);
PyObject* next_coords(RowObject* self);
PyObject* next_inkernel(RowObject* self);
PyObject* next_indexed(RowObject* self);
PyObject* finish_riterator(RowObject* self);

// ---------------------------------------------------------------- row_fields.cpp
extern PyMappingMethods row_as_mapping;
extern PySequenceMethods row_as_sequence;
extern PyGetSetDef row_getset[];
PyObject* row_str(RowObject* self);
PyObject* py_fill_col(RowObject* self, PyObject* args, PyObject* kwds);
PyObject* py_fetch_all_fields(RowObject* self, PyObject* args);

// ---------------------------------------------------------------- row_buffers.cpp
PyObject* py_row_append(RowObject* self, PyObject* args);
PyObject* py_flush_buffered_rows(RowObject* self, PyObject* args);
PyObject* py_get_unsaved_nrows(RowObject* self, PyObject* args);
PyObject* py_row_update(RowObject* self, PyObject* args);
PyObject* py_flush_mod_rows(RowObject* self, PyObject* args);
// Saves the rows that wait in the buffers (appended, then updated) through the Row's own
// overridable methods, before the I/O buffer is read into.  0/-1.
int save_waiting_rows(RowObject* self);

}  // namespace vx::rowcore
