// Row: appended rows waiting in the I/O buffer and updated rows waiting in the copy
// buffer, handed to the table a buffer at a time.
#include "row.h"

#include <cstring>

namespace vx::rowcore {

namespace {

char* row_at(PyObject* buf, int64_t pos, int64_t stride) {
    return static_cast<char*>(PyArray_DATA(as_array(buf))) + pos * stride;
}

PyObject* call_own(RowObject* self, const char* name) {
    return PyObject_CallMethod(as_object(self), name, nullptr);
}

// The first `n` rows of `buf` as handed to a table writer: the buffer itself, or a copy when
// the table has time columns (the writer converts those in place for the file, and a retry
// after a failed write must not convert them twice).
PyRef rows_for_writer(PyObject* table, PyObject* buf, int64_t n) {
    PyRef times(PyObject_GetAttrString(table, "_time64colnames"));
    if (!times) return times;
    const int has_times = PyObject_IsTrue(times.get());
    if (has_times < 0) return PyRef();
    if (!has_times) return PyRef::borrow(buf);
    PyRef stop(PyLong_FromLongLong(n));
    if (!stop) return stop;
    PyRef sl(PySlice_New(nullptr, stop.get(), nullptr));
    if (!sl) return sl;
    PyRef part(PyObject_GetItem(buf, sl.get()));
    if (!part) return part;
    return PyRef(PyObject_CallMethod(part.get(), "copy", nullptr));
}

}  // namespace

int save_waiting_rows(RowObject* self) {
    if (self->unsaved_nrows > 0) {
        PyRef r(call_own(self, "_flush_buffered_rows"));
        if (!r) return -1;
    }
    if (self->mod_nrows > 0) {
        PyRef r(call_own(self, "_flush_mod_rows"));
        if (!r) return -1;
    }
    return 0;
}

PyObject* py_row_append(RowObject* self, PyObject*) {
    if (self->readonlyflag) {
        PyErr_SetString(PyExc_IOError, "Attempt to write over a file opened in read-only mode");
        return nullptr;
    }
    if (!self->chunkedflag) {
        return raise_hdf5(no_stack_h5tb, "You cannot append rows to a non-chunked table.");
    }
    if (self->iterflag) {
        PyErr_SetString(PyExc_NotImplementedError,
                        "You cannot append rows when in middle of a table iterator. If what you "
                        "want is to update records, use Row.update() instead.");
        return nullptr;
    }
    if (self->unsaved_nrows == 0) {
        // The first row of a batch: the table must be reachable (a clear error now, not rows
        // lost when the Row goes), and a table object opened anew takes the Row as its own.
        PyRef table(PyObject_GetAttrString(as_object(self), "table"));
        if (!table) return nullptr;
    }
    // A full buffer is left by a hand-over that failed: try it again before taking a row,
    // never write past the buffer.
    if (self->unsaved_nrows >= self->nrowsinbuf) {
        PyRef r(call_own(self, "_flush_buffered_rows"));
        if (!r) return nullptr;
        if (self->unsaved_nrows >= self->nrowsinbuf) {
            PyErr_SetString(PyExc_RuntimeError, "the row buffer is full and could not be saved");
            return nullptr;
        }
    }
    std::memcpy(row_at(self->iobuf, self->unsaved_nrows, self->stride),
                PyArray_DATA(as_array(self->wrec)), static_cast<size_t>(self->rowsize));
    std::memcpy(PyArray_DATA(as_array(self->wrec)), PyArray_DATA(as_array(self->wreccpy)),
                static_cast<size_t>(self->rowsize));
    self->unsaved_nrows += 1;
    if (self->unsaved_nrows == self->nrowsinbuf) {
        PyRef r(call_own(self, "_flush_buffered_rows"));
        if (!r) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* py_flush_buffered_rows(RowObject* self, PyObject*) {
    if (self->unsaved_nrows <= 0) Py_RETURN_NONE;
    PyRef table(PyObject_GetAttrString(as_object(self), "table"));
    if (!table) return nullptr;
    PyRef rows = rows_for_writer(table.get(), self->iobuf, self->unsaved_nrows);
    if (!rows) return nullptr;
    PyRef r(PyObject_CallMethod(table.get(), "_save_buffered_rows", "OL", rows.get(),
                                static_cast<long long>(self->unsaved_nrows)));
    if (!r) return nullptr;
    self->unsaved_nrows = 0;
    Py_RETURN_NONE;
}

PyObject* py_get_unsaved_nrows(RowObject* self, PyObject*) {
    return PyLong_FromLongLong(self->unsaved_nrows);
}

PyObject* py_row_update(RowObject* self, PyObject*) {
    if (self->readonlyflag) {
        PyErr_SetString(PyExc_IOError, "Attempt to write over a file opened in read-only mode");
        return nullptr;
    }
    if (!self->iterflag) {
        PyErr_SetString(PyExc_NotImplementedError,
                        "You are only allowed to update rows through the Row.update() method if "
                        "you are in the middle of a table iterator.");
        return nullptr;
    }
    if (self->bufpos < 0 || self->bufpos >= self->nrowsinbuf) {
        PyErr_SetString(PyExc_IndexError,
                        "the row iterator stands on no row: update() needs a row delivered by "
                        "the loop");
        return nullptr;
    }
    {
        PyRef table = row_table(self, false);
        if (!table) return nullptr;
        int64_t removals;
        if (removals_of(table.get(), &removals) < 0) return nullptr;
        if (removals != self->removals) {
            PyErr_SetString(PyExc_RuntimeError,
                            "rows were removed from the table since this loop started: its row "
                            "numbers now name other rows, and update() would write over them");
            return nullptr;
        }
    }
    if (self->mod_nrows >= self->nrowsinbuf) {
        // A hand-over failed earlier: try it again before taking another row.
        PyRef r(call_own(self, "_flush_mod_rows"));
        if (!r) return nullptr;
        if (self->mod_nrows >= self->nrowsinbuf) {
            PyErr_SetString(PyExc_RuntimeError, "the updated rows could not be saved");
            return nullptr;
        }
    }
    if (self->modcoords == Py_None || self->iobufcpy == Py_None) {
        // Both made before either is kept.  Row numbers in the form the table's writer takes.
        PyRef np = global("np");
        if (!np) return nullptr;
        PyRef coords(PyObject_CallMethod(np.get(), "zeros", "Ls",
                                         static_cast<long long>(self->nrowsinbuf), "uint64"));
        if (!coords) return nullptr;
        PyRef cpy(PyObject_CallMethod(self->iobuf, "copy", nullptr));
        if (!cpy) return nullptr;
        if (require_array(cpy.get()) < 0) return nullptr;
        set_field(&self->modcoords, coords.release());
        set_field(&self->iobufcpy, cpy.release());
    }
    static_cast<uint64_t*>(PyArray_DATA(as_array(self->modcoords)))[self->mod_nrows] =
        static_cast<uint64_t>(self->nrow);
    std::memcpy(row_at(self->iobufcpy, self->mod_nrows, self->stride),
                row_at(self->iobuf, self->bufpos, self->stride),
                static_cast<size_t>(self->rowsize));
    self->mod_nrows += 1;
    self->collectflag = 0;
    if (self->mod_nrows == self->nrowsinbuf) {
        PyRef r(call_own(self, "_flush_mod_rows"));
        if (!r) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* py_flush_mod_rows(RowObject* self, PyObject*) {
    // With nothing waiting the table still gets both calls: a count of 0 writes nothing.
    PyRef table(PyObject_GetAttrString(as_object(self), "table"));
    if (!table) return nullptr;
    PyRef rows = self->mod_nrows > 0 && self->iobufcpy != Py_None
                     ? rows_for_writer(table.get(), self->iobufcpy, self->mod_nrows)
                     : PyRef::borrow(self->iobufcpy);
    if (!rows) return nullptr;
    PyRef r(PyObject_CallMethod(table.get(), "_update_elements", "LOO",
                                static_cast<long long>(self->mod_nrows), self->modcoords,
                                rows.get()));
    if (!r) return nullptr;
    self->mod_nrows = 0;
    PyRef d(PyObject_CallMethod(table.get(), "_mark_columns_as_dirty", "O", self->modcols));
    if (!d) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace vx::rowcore
