// Table record operations: the append cycle, range and point reads and updates, removals.
// Every buffer handed over from Python is checked (kind, contiguity, writability, size)
// before HDF5 or a codec touches it.
#include "internal.h"

#include <algorithm>
#include <string>
#include <utility>

#include "attr.h"
#include "utils.h"
#include "chunk/read_check.h"

namespace vx::rowcore {

namespace {

// Writes NROWS as a scalar int64 attribute on the dataset. Returns -1 with a Python error if the
// type global cannot be read, 1 if HDF5 fails, 0 on success.
int set_nrows_attr(TableObject* self, hsize_t n) {
    PyRef i64 = global("H5T_STD_I64");
    hid_t type;
    if (!i64 || to_hid(i64.get(), &type) < 0) return -1;
    const int64_t value = static_cast<int64_t>(n);
    return H5ATTRset_attribute(self->leaf.dataset_id, "NROWS", type, 0, nullptr, &value) < 0 ? 1
                                                                                             : 0;
}

int set_dirty(PyObject* self) {
    // Marks the table's cache as dirty after any change to its rows.
    return PyObject_SetAttrString(self, "_dirtycache", Py_True);
}

// Adds (sign 1) or subtracts (sign -1) n to self.nrows with Python arithmetic.
int bump_nrows(PyObject* self, hsize_t n, int sign) {
    PyRef cur(PyObject_GetAttrString(self, "nrows"));
    if (!cur) return -1;
    PyRef delta(PyLong_FromUnsignedLongLong(n));
    if (!delta) return -1;
    PyRef r(sign > 0 ? PyNumber_Add(cur.get(), delta.get())
                     : PyNumber_Subtract(cur.get(), delta.get()));
    if (!r) return -1;
    return PyObject_SetAttrString(self, "nrows", r.get());
}

// Rows per chunk when an append of `nrecords` rows may store the chunks it fills whole
// directly, else 0: asked of HDF5 once per dataset and memory type, and not at all for
// appends too short to fill a chunk.
int64_t unfiltered_chunk_rows(TableObject* self, hsize_t nrecords) {
    // Returns 0 without asking HDF5 when blosc2 handles writes or the append is shorter than one
    // chunk, e.g. 500 rows into chunks of 1024.
    if (self->blosc2_support_write || nrecords < self->chunk_op.chunkshape) return 0;
    const hid_t dset = self->leaf.dataset_id, type = self->leaf.type_id;
    // The answer is cached per dataset id and memory type id; a change of either asks HDF5 again.
    if (self->unfiltered_dataset_id != dset || self->unfiltered_type_id != type) {
        const int64_t rows = vx::table::unfiltered_chunk_rows(dset, type);
        // A failed query is not cached, so the next append tries again.
        if (rows < 0) {
            H5Eclear2(H5E_DEFAULT);  // the append goes the usual way, and is asked again
            return 0;
        }
        self->unfiltered_dataset_id = dset;
        self->unfiltered_type_id = type;
        self->unfiltered_chunk_rows = rows;
    }
    return self->unfiltered_chunk_rows;
}

}  // namespace

// `sense` is 0 before a write and 1 after a read in every caller here. Returns 0 or -1.
int convert_types(TableObject* self, PyObject* recarr, hsize_t nrecords, int sense) {
    if (!PyArray_Check(recarr)) {
        PyErr_Format(PyExc_TypeError, "record buffer must be a NumPy array, not %.200s",
                     Py_TYPE(recarr)->tp_name);
        return -1;
    }
    PyRef r(methods_of(self)->_convert_types(self, as_array(recarr), nrecords, sense));
    return r ? 0 : -1;
}

PyObject* py_open_append(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* const kwlist[] = {"recarr", nullptr};
    PyObject* a[1];
    if (parse("_open_append", args, kwds, kwlist, a) < 0) return nullptr;
    // None is accepted and ends any write buffer; an array must be writable and hold whole rows of
    // the table's row size.
    if (check_array_or_none(a[0], "recarr") < 0) return nullptr;
    if (a[0] != Py_None &&
        check_rows_buffer(a[0], "the append buffer", 0, row_size(as_table(self)), true) < 0)
        return nullptr;
    // `_v_recarray` keeps the array alive while `wbuf` points into its data.
    if (PyObject_SetAttrString(self, "_v_recarray", a[0]) < 0) return nullptr;
    as_table(self)->wbuf = a[0] == Py_None ? nullptr : PyArray_DATA(as_array(a[0]));
    Py_RETURN_NONE;
}

// Appends `nrecords` rows from the buffer given to `_open_append`, after the dataset's current
// end, and sets `nrows` to that end plus `nrecords`.
PyObject* py_append_records(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* const kwlist[] = {"nrecords", nullptr};
    PyObject* a[1];
    if (parse("_append_records", args, kwds, kwlist, a) < 0) return nullptr;
    hsize_t nrecords;
    if (to_hsize(a[0], &nrecords) < 0) return nullptr;
    TableObject* self = as_table(self_obj);
    nodecore::LeafUse use(&self->leaf);
    // When the leaf cannot be taken for use, the call fails as on a closed leaf.
    if (!use) return nodecore::raise_closed_leaf(self_obj);
    if (call_clean_chunk_addrs(self_obj) < 0) return nullptr;
    PyRef recarr(PyObject_GetAttrString(self_obj, "_v_recarray"));
    if (!recarr) return nullptr;
    // The rows handed to HDF5 are the append buffer's, which wbuf points into: it must
    // still be the buffer given to _open_append and hold the rows named.
    const size_t rowsize = row_size(self);
    if (recarr.get() == Py_None || self->wbuf == nullptr) {
        PyErr_SetString(PyExc_ValueError,
                        "_append_records needs an open append buffer "
                        "(_open_append)");
        return nullptr;
    }
    // The buffer must still be large enough for the number of rows asked for now, not only for the
    // rows given at `_open_append`.
    if (check_rows_buffer(recarr.get(), "the append buffer", nrecords, rowsize, true) < 0)
        return nullptr;
    // The same array object could have had its data reallocated; comparing data pointers catches
    // that before HDF5 reads from `wbuf`.
    if (PyArray_DATA(as_array(recarr.get())) != self->wbuf) {
        PyErr_SetString(PyExc_ValueError, "the append buffer changed since _open_append");
        return nullptr;
    }
    // Types are converted in place before the write, while the GIL is still held.
    if (convert_types(self, recarr.get(), nrecords, 0) < 0) return nullptr;
    hsize_t nrows;
    if (attr_hsize(self_obj, "nrows", &nrows) < 0) return nullptr;
    // The rows go after the dataset's real end: another object of the same table may have
    // appended since this one counted, and extending from a smaller count would cut off
    // stored rows.
    hsize_t stored = 0;
    {
        Hid space(H5Dget_space(self->leaf.dataset_id));
        // Any rank other than 1 is treated as a failure, as is an unreadable dataspace.
        if (!space || H5Sget_simple_extent_dims(space, &stored, nullptr) != 1)
            return raise_hdf5("Problems appending the records.");
    }
    const int64_t chunk_rows = unfiltered_chunk_rows(self, nrecords);
    // Another thread may end the append cycle meanwhile (a close): these rows are written
    // from the buffer `recarr` holds, whatever the table points at then.
    const void* const wbuf = self->wbuf;
    herr_t r;
    {
        GilRelease nogil;
        // Whole chunks go straight to storage when `chunk_rows` is positive; otherwise the regular
        // path is taken, with or without blosc2.
        r = chunk_rows > 0
                ? vx::table::append_records_unfiltered(self->leaf.dataset_id, self->leaf.type_id,
                                                       static_cast<hsize_t>(chunk_rows), stored,
                                                       nrecords, wbuf)
                : H5TBOappend_records(self->blosc2_support_write, self->leaf.dataset_id,
                                      self->leaf.type_id, stored, nrecords, wbuf);
    }
    if (r < 0) return raise_hdf5("Problems appending the records.");
    // The count after the dataset's real end (nrows itself when no other object appended).
    PyRef n(PyLong_FromUnsignedLongLong(stored + nrecords));
    if (!n || PyObject_SetAttrString(self_obj, "nrows", n.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* py_close_append(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    if (no_args("_close_append", args, kwds) < 0) return nullptr;
    TableObject* self = as_table(self_obj);
    // NROWS is only written when `sys_attrs_wanted` asks for it; 1 from set_nrows_attr means HDF5
    // failed.
    const int want = sys_attrs_wanted(self_obj);
    if (want < 0) return nullptr;
    if (want) {
        hsize_t n;
        if (attr_hsize(self_obj, "nrows", &n) < 0) return nullptr;
        const int r = set_nrows_attr(self, n);
        if (r < 0) return nullptr;
        if (r > 0) return raise_hdf5("Problems setting the NROWS attribute.");
    }
    if (set_dirty(self_obj) < 0) return nullptr;
    if (call_clean_chunk_addrs(self_obj) < 0) return nullptr;
    if (PyObject_SetAttrString(self_obj, "_v_recarray", Py_None) < 0) return nullptr;
    // The buffer is the caller's again: nothing may write from it any more.
    self->wbuf = nullptr;
    Py_RETURN_NONE;
}

// Writes rows from `recarr` into `start`, `start + step`, ... below `stop`.
PyObject* py_update_records(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* const kwlist[] = {"start", "stop", "step", "recarr", nullptr};
    PyObject* a[4];
    if (parse("_update_records", args, kwds, kwlist, a) < 0) return nullptr;
    hsize_t start, stop, step;
    if (to_hsize(a[0], &start) < 0 || to_hsize(a[1], &stop) < 0 || to_hsize(a[2], &step) < 0)
        return nullptr;
    if (check_array_or_none(a[3], "recarr") < 0) return nullptr;
    if (step == 0) {
        PyErr_SetString(PyExc_ValueError, "step size may not be 0.");
        return nullptr;
    }
    TableObject* self = as_table(self_obj);
    nodecore::LeafUse use(&self->leaf);
    if (!use) return nodecore::raise_closed_leaf(self_obj);
    PyObject* recarr = a[3];
    if (recarr == Py_None) {
        PyErr_SetString(PyExc_TypeError, "recarr must be a NumPy array, not None");
        return nullptr;
    }
    // Writes no more rows than both `recarr` and the range hold: `n` is the smaller of the array's
    // length and the count get_len_of_range gives.
    const Py_ssize_t len = PyObject_Length(recarr);
    if (len < 0) return nullptr;
    hsize_t n = static_cast<hsize_t>(len);
    const hsize_t m = get_len_of_range(start, stop, step);
    if (m < n) n = m;
    if (check_rows_buffer(recarr, "recarr", n, row_size(self), true) < 0) return nullptr;
    if (convert_types(self, recarr, n, 0) < 0) return nullptr;
    herr_t r;
    {
        GilRelease nogil;
        // The blosc2 write path is only taken for contiguous rows (step 1).
        r = H5TBOwrite_records(step == 1 && self->blosc2_support_write, self->leaf.dataset_id,
                               self->leaf.type_id, start, n, step, PyArray_DATA(as_array(recarr)));
    }
    if (r < 0) return raise_hdf5("Problems updating the records.");
    if (set_dirty(self_obj) < 0 || call_clean_chunk_addrs(self_obj) < 0) return nullptr;
    Py_RETURN_NONE;
}

namespace {

// `coords` as row numbers HDF5 can take: a C-contiguous array of 8-byte unsigned integers
// with at least `n` items.  0/-1.
int check_coords(PyObject* coords, hsize_t n) {
    // Returns 0 or -1; an array that fails any of these checks is refused, e.g. int64 or
    // byte-swapped row numbers.
    if (!PyArray_Check(coords)) {
        PyErr_Format(PyExc_TypeError, "coords must be a NumPy array, not %.200s",
                     Py_TYPE(coords)->tp_name);
        return -1;
    }
    PyArrayObject* c = as_array(coords);
    if (PyArray_TYPE(c) != NPY_UINT64 || !PyArray_IS_C_CONTIGUOUS(c) || !PyArray_ISALIGNED(c) ||
        PyArray_ISBYTESWAPPED(c)) {
        PyErr_SetString(PyExc_ValueError,
                        "coords must be a C-contiguous array of native uint64 row numbers");
        return -1;
    }
    if (static_cast<hsize_t>(PyArray_SIZE(c)) < n) {
        PyErr_Format(PyExc_ValueError, "coords holds %lld row numbers, fewer than the %llu named",
                     static_cast<long long>(PyArray_SIZE(c)), static_cast<unsigned long long>(n));
        return -1;
    }
    return 0;
}

}  // namespace

// Writes `nrecords` rows from `recarr` at the row numbers listed in `coords`.
PyObject* py_update_elements(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* const kwlist[] = {"nrecords", "coords", "recarr", nullptr};
    PyObject* a[3];
    if (parse("_update_elements", args, kwds, kwlist, a) < 0) return nullptr;
    hsize_t nrecords;
    if (to_hsize(a[0], &nrecords) < 0) return nullptr;
    if (check_array_or_none(a[1], "coords") < 0 || check_array_or_none(a[2], "recarr") < 0)
        return nullptr;
    TableObject* self = as_table(self_obj);
    nodecore::LeafUse use(&self->leaf);
    if (!use) return nodecore::raise_closed_leaf(self_obj);
    // No rows: nothing is written, and the arrays (None from a Row that never updated) unread.
    if (nrecords == 0) Py_RETURN_NONE;
    // Both arrays are checked against `nrecords`: `coords` must hold that many row numbers and
    // `recarr` that many rows.
    if (check_coords(a[1], nrecords) < 0 ||
        check_rows_buffer(a[2], "recarr", nrecords, row_size(self), true) < 0)
        return nullptr;
    if (convert_types(self, a[2], nrecords, 0) < 0) return nullptr;
    herr_t r;
    {
        GilRelease nogil;
        r = H5TBOwrite_elements(self->leaf.dataset_id, self->leaf.type_id, nrecords,
                                static_cast<const hsize_t*>(PyArray_DATA(as_array(a[1]))),
                                PyArray_DATA(as_array(a[2])));
    }
    if (r < 0) return raise_hdf5("Problems updating the records.");
    if (set_dirty(self_obj) < 0 || call_clean_chunk_addrs(self_obj) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Reads up to `nrecords` rows starting at `start` into `recarr` and returns how many were read.
PyObject* py_read_records(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* const kwlist[] = {"start", "nrecords", "recarr", nullptr};
    PyObject* a[3];
    if (parse("_read_records", args, kwds, kwlist, a) < 0) return nullptr;
    hsize_t start, nrecords;
    if (to_hsize(a[0], &start) < 0 || to_hsize(a[1], &nrecords) < 0) return nullptr;
    if (check_array_or_none(a[2], "recarr") < 0) return nullptr;
    TableObject* self = as_table(self_obj);
    nodecore::LeafUse use(&self->leaf);
    if (!use) return nodecore::raise_closed_leaf(self_obj);
    PyRef filename = encoded_filename(self_obj);
    if (!filename) return nullptr;
    hsize_t nrows;
    if (attr_hsize(self_obj, "nrows", &nrows) < 0) return nullptr;
    if (self->blosc2_support_read) {
        const hsize_t chunklen = self->chunk_op.chunkshape;
        // The chunk count rounds up, e.g. 2500 rows in chunks of 1000 give 3; a chunk length of 0
        // gives 0.
        fill_chunk_addrs(self->leaf.dataset_id, chunklen ? (nrows + chunklen - 1) / chunklen : 0,
                         &self->chunk_op);
    }
    // Reads stop at the table's end: e.g. nrows 100, start 90, nrecords 50 read 10 rows; start 100
    // reads 0, and only a start past the end is an error.
    if (start > nrows || nrecords > nrows - start) {
        if (start > nrows) {
            PyErr_SetString(PyExc_OverflowError, "can't convert negative value to hsize_t");
            return nullptr;
        }
        nrecords = nrows - start;
    }
    if (check_rows_buffer(a[2], "recarr", nrecords, row_size(self), true) < 0) return nullptr;
    bool done = false;
    // read_table_rows may do the whole read and set `done`; otherwise check_rows runs first and a
    // nonzero result skips the HDF5 read.
    herr_t r = read_table_rows(self_obj, start, nrecords, PyArray_DATA(as_array(a[2])), &done);
    if (!done) {
        GilRelease nogil;
        r = check_rows(self, start, nrecords);
        if (r == 0)
            r = H5TBOread_records(PyBytes_AS_STRING(filename.get()), self->blosc2_support_read,
                                  self->leaf.dataset_id, self->leaf.type_id, start, nrecords,
                                  self->chunk_op, PyArray_DATA(as_array(a[2])));
    }
    // -12 from the read is reported as MemoryError and any other negative result as an HDF5 error.
    if (r == -12) return PyErr_NoMemory();
    if (r < 0) return raise_hdf5("Problems reading records.");
    if (convert_types(self, a[2], nrecords, 1) < 0) return nullptr;
    return PyLong_FromUnsignedLongLong(nrecords);
}

// Reads one field, `cell` bytes at byte `offset` of each row, for up to `nrecords` rows, into
// `result`.
PyObject* py_read_field(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* const kwlist[] = {"start", "nrecords", "offset", "result", nullptr};
    PyObject* a[4];
    if (parse("_read_field", args, kwds, kwlist, a) < 0) return nullptr;
    hsize_t start, nrecords, offset;
    if (to_hsize(a[0], &start) < 0 || to_hsize(a[1], &nrecords) < 0 || to_hsize(a[2], &offset) < 0)
        return nullptr;
    TableObject* self = as_table(self_obj);
    nodecore::LeafUse use(&self->leaf);
    if (!use) return nodecore::raise_closed_leaf(self_obj);
    hsize_t nrows, block_rows;
    if (attr_hsize(self_obj, "nrows", &nrows) < 0 ||
        attr_hsize(self_obj, "nrowsinbuf", &block_rows) < 0)
        return nullptr;
    if (start > nrows) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to hsize_t");
        return nullptr;
    }
    // Clamped to the rows after `start`, e.g. nrows 100, start 95, nrecords 20 gives 5.
    nrecords = std::min(nrecords, nrows - start);
    // The result holds one cell a row, its rows one after the other: a cell is the bytes of
    // one row of it, which must lie inside a table row.
    PyObject* result = a[3];
    // Zero rows and zero row size are passed here; the result's room is checked below from its
    // first dimension.
    if (check_rows_buffer(result, "result", 0, 0, true) < 0) return nullptr;
    PyArrayObject* res = as_array(result);
    if (PyArray_NDIM(res) < 1 || static_cast<uint64_t>(PyArray_DIM(res, 0)) < nrecords) {
        PyErr_Format(PyExc_ValueError, "result has room for fewer than %llu rows",
                     static_cast<unsigned long long>(nrecords));
        return nullptr;
    }
    // Returning here also keeps the division below from running on a result whose first dimension
    // is 0.
    if (nrecords == 0) return PyLong_FromLong(0);
    // E.g. a float64 result of shape (10,) has 80 bytes, so a cell is 8 bytes.
    const uint64_t cell = static_cast<uint64_t>(PyArray_NBYTES(res)) /
                          static_cast<uint64_t>(PyArray_DIM(res, 0));
    const size_t rowsize = row_size(self);
    // Written so that `offset + cell` cannot wrap: in a 16-byte row, an 8-byte cell at offset 8
    // fits, while at offset 12 it does not.
    if (cell == 0 || offset > rowsize || cell > rowsize - offset) {
        PyErr_Format(PyExc_ValueError,
                     "a cell of %llu bytes at byte %llu does not lie inside a row of %zu bytes",
                     static_cast<unsigned long long>(cell), static_cast<unsigned long long>(offset),
                     rowsize);
        return nullptr;
    }
    PyRef filename = encoded_filename(self_obj);
    if (!filename) return nullptr;
    herr_t r;
    {
        GilRelease nogil;
        r = check_rows(self, start, nrecords);
        if (r == 0)
            r = H5TBOread_field(PyBytes_AS_STRING(filename.get()), self->leaf.dataset_id,
                            self->leaf.type_id, start, nrecords, self->chunk_op,
                            static_cast<size_t>(offset), static_cast<size_t>(cell),
                            std::max<hsize_t>(block_rows, 1), PyArray_DATA(res));
    }
    if (r < 0) return raise_hdf5("Problems reading records.");
    return PyLong_FromUnsignedLongLong(nrecords);
}

PyObject* py_read_elements(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* const kwlist[] = {"coords", "recarr", nullptr};
    PyObject* a[2];
    if (parse("_read_elements", args, kwds, kwlist, a) < 0) return nullptr;
    if (check_array_or_none(a[0], "coords") < 0 || check_array_or_none(a[1], "recarr") < 0)
        return nullptr;
    TableObject* self = as_table(self_obj);
    nodecore::LeafUse use(&self->leaf);
    if (!use) return nodecore::raise_closed_leaf(self_obj);
    if (a[0] == Py_None) {
        PyErr_SetString(PyExc_TypeError, "coords must be a NumPy array, not None");
        return nullptr;
    }
    // Every row number in `coords` is read, so `recarr` must hold one row per item.
    const hsize_t n = static_cast<hsize_t>(PyArray_SIZE(as_array(a[0])));
    if (check_coords(a[0], n) < 0 || check_rows_buffer(a[1], "recarr", n, row_size(self), true) < 0)
        return nullptr;
    herr_t r;
    {
        GilRelease nogil;
        const auto* coords = static_cast<const hsize_t*>(PyArray_DATA(as_array(a[0])));
        // HDF5 reads these rows itself: their chunks are checked first (check_rows).
        r = vx::check_skipped_filters_at(self->leaf.dataset_id, static_cast<size_t>(n), coords)
                ? -1
                : H5TBOread_elements(self->leaf.dataset_id, self->leaf.type_id, n, coords,
                                     PyArray_DATA(as_array(a[1])));
    }
    if (r < 0) return raise_hdf5("Problems reading records.");
    if (convert_types(self, a[1], n, 1) < 0) return nullptr;
    return PyLong_FromUnsignedLongLong(n);
}

namespace {

// self._remove_rows(start, stop, 1) by attribute lookup, as an unsigned count.  0/-1.
int remove_one_block(PyObject* self, hsize_t start, hsize_t stop, hsize_t* removed) {
    // Returns 0 or -1; the Python method's result must convert to an unsigned count.
    PyRef r(PyObject_CallMethod(self, "_remove_rows", "KKi", static_cast<unsigned long long>(start),
                                static_cast<unsigned long long>(stop), 1));
    if (!r) return -1;
    return to_hsize(r.get(), removed);
}

}  // namespace

// Removes the rows of `range(start, stop, step)` that exist and returns how many were removed.
PyObject* py_remove_rows(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* const kwlist[] = {"start", "stop", "step", nullptr};
    PyObject* a[3];
    if (parse("_remove_rows", args, kwds, kwlist, a) < 0) return nullptr;
    hsize_t start, stop;
    if (to_hsize(a[0], &start) < 0 || to_hsize(a[1], &stop) < 0) return nullptr;
    long long step = PyLong_AsLongLong(a[2]);
    if (step == -1 && PyErr_Occurred()) return nullptr;
    TableObject* self = as_table(self_obj);
    nodecore::LeafUse use(&self->leaf);
    if (!use) return nodecore::raise_closed_leaf(self_obj);
    PyRef filename = encoded_filename(self_obj);
    if (!filename) return nullptr;

    // Example: start 9, stop 4 covers rows 9..5, removed as the block 5..10 in one call.
    if (step == -1) {
        // range(start, stop, -1) is the block stop + 1 .. start (empty unless stop < start;
        // stop + 1 must not wrap to row 0).
        if (start <= stop) return PyLong_FromLong(0);
        hsize_t removed;
        if (remove_one_block(self_obj, stop + 1, start + 1, &removed) < 0) return nullptr;
        return PyLong_FromUnsignedLongLong(removed);
    }
    if (step == 0) {
        PyErr_SetString(PyExc_ValueError, "step size may not be 0.");
        return nullptr;
    }
    // Contiguous rows go to H5TBOdelete_records in one call, using the disk type and a row size
    // checked against it.
    if (step == 1) {
        uint64_t rowsize;
        PyRef rs(PyObject_GetAttrString(self_obj, "rowsize"));
        if (!rs || to_unsigned(rs.get(), &rowsize, "size_t") < 0) return nullptr;
        hsize_t nrows, block;
        if (attr_hsize(self_obj, "nrows", &nrows) < 0 ||
            attr_hsize(self_obj, "nrowsinbuf", &block) < 0)
            return nullptr;
        // Rows past the end do not exist, and an empty range removes nothing: no wrapping
        // of stop - start into a huge count.
        if (stop > nrows) stop = nrows;
        if (start >= stop) return PyLong_FromLong(0);
        const hsize_t n = stop - start;
        if (rowsize != H5Tget_size(self->leaf.disk_type_id)) {
            PyErr_Format(
                PyExc_ValueError, "rowsize %llu does not match the table's rows of %zu bytes",
                static_cast<unsigned long long>(rowsize), H5Tget_size(self->leaf.disk_type_id));
            return nullptr;
        }
        const herr_t r =
            H5TBOdelete_records(PyBytes_AS_STRING(filename.get()), self->blosc2_support_read,
                                self->leaf.dataset_id, self->leaf.disk_type_id, nrows,
                                static_cast<size_t>(rowsize), self->chunk_op, start, n, block);
        if (r < 0) return raise_hdf5("Problems deleting records.");
        if (bump_nrows(self_obj, n, -1) < 0) return nullptr;
        const int want = sys_attrs_wanted(self_obj);
        if (want < 0) return nullptr;
        if (want) {
            hsize_t m;
            if (attr_hsize(self_obj, "nrows", &m) < 0) return nullptr;
            // An HDF5 failure writing NROWS (result 1) does not stop the removal; its error
            // entries are cleared just after.
            if (set_nrows_attr(self, m) < 0) return nullptr;
            H5Eclear2(H5E_DEFAULT);
        }
        if (set_dirty(self_obj) < 0 || call_clean_chunk_addrs(self_obj) < 0) return nullptr;
        return PyLong_FromUnsignedLongLong(n);
    }
    // One row at a time, exactly the rows of range(start, stop, step), each removal
    // leaving the rows still to go where they were: from the highest row down for step > 1,
    // in the range's own (descending) order for step < -1.
    // Rows past the end do not exist: the walk covers only rows below nrows, so a huge
    // start or stop costs nothing.
    hsize_t nrows;
    if (attr_hsize(self_obj, "nrows", &nrows) < 0) return nullptr;
    hsize_t total = 0;
    if (step > 1) {
        const hsize_t ustep = static_cast<hsize_t>(step);
        if (stop > nrows) stop = nrows;
        if (start < stop) {
            // The last row of the range below `stop`, e.g. start 2, stop 11, step 3 gives 8, then
            // 5, then 2 are removed.
            const hsize_t last = start + (stop - start - 1) / ustep * ustep;
            for (hsize_t i = last;; i -= ustep) {
                hsize_t removed;
                if (remove_one_block(self_obj, i, i + 1, &removed) < 0) return nullptr;
                total += removed;
                // Stops after the lowest row, before `i -= ustep` could wrap below zero.
                if (i < start + ustep) break;
            }
        }
    } else {
        // Equals -step, computed without negating `step` itself, which would overflow for the
        // smallest long long; e.g. step -3 gives 3.
        const hsize_t ustep = static_cast<hsize_t>(-(step + 1)) + 1;
        if (start <= stop) return PyLong_FromLong(0);
        if (start >= nrows) {
            // The first row of the range below nrows, if the range reaches one.
            const hsize_t skip = (start - nrows) / ustep + 1;
            if (skip > (start - stop - 1) / ustep) return PyLong_FromLong(0);
            start -= skip * ustep;
        }
        // Removing from high to low leaves the lower rows still to go at their row numbers; e.g.
        // start 8, stop 0, ustep 3 removes 8, 5, 2.
        for (hsize_t i = start; i > stop; i = i >= ustep ? i - ustep : 0) {
            hsize_t removed;
            if (remove_one_block(self_obj, i, i + 1, &removed) < 0) return nullptr;
            total += removed;
            if (i < ustep) break;
        }
    }
    return PyLong_FromUnsignedLongLong(total);
}

PyObject* py_clean_chunk_addrs(PyObject* self, PyObject* args, PyObject* kwds) {
    if (no_args("_clean_chunk_addrs", args, kwds) < 0) return nullptr;
    // Works on the table's `chunk_op`, the same state py_read_records fills when blosc2 reads are
    // on.
    clean_chunk_addrs(&as_table(self)->chunk_op);
    Py_RETURN_NONE;
}

}  // namespace vx::rowcore
