// Row: reading and writing fields of the current row by name, nested path or position,
// the whole row, the text form, the properties, and column reads (_fill_col).
#include "row.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vx::rowcore {

namespace {

// The current side of the Row: the I/O buffer's current row inside a loop, the write
// record outside one.
struct Side {
    // The array whose rows are addressed: the I/O buffer in a loop, the one-row write record
    // outside.
    PyObject* record;
    PyObject* fields;
    // The dictionary of column views already looked up for `fields`, keyed by the key as given by
    // the caller.
    PyObject* cache;
    // The row inside `record`: the loop's `bufpos`, or 0 for the write record.
    int64_t offset;
};

// The side, or an exception when a loop stands before its first row (or past the buffer):
// there is no current row to address then.
bool current_side(RowObject* self, Side* s) {
    // `iterflag` alone picks the side, so setting a field outside a loop always lands in `wrec`,
    // the row the next append() copies.
    if (self->iterflag) {
        if (self->bufpos < 0 || self->bufpos >= self->nrowsinbuf) {
            PyErr_SetString(PyExc_IndexError,
                            "the row iterator stands on no row: fields can be read and written "
                            "only once the loop has delivered a row");
            return false;
        }
        *s = {self->iobuf, self->rfields, self->rfieldscache, self->bufpos};
    } else {
        *s = {self->wrec, self->wfields, self->wfieldscache, 0};
    }
    return true;
}

// The column view of `key` in the field dictionary `fields`, through `cache`.  New
// reference or NULL.
PyObject* get_nested_field_cache(PyObject* fields, PyObject* key, PyObject* cache) {
    // A cache hit returns at once; a NULL with no exception set means "not cached", while a NULL
    // with one set (an unhashable key, say) is passed on.
    PyObject* v = PyDict_GetItemWithError(cache, key);  // borrowed
    if (v) return Py_NewRef(v);
    if (PyErr_Occurred()) return nullptr;
    PyRef view;
    // An integer key indexes the field sequence by position; any other key goes through
    // get_nested_field, which resolves a name or nested path.
    if (PyLong_Check(key)) {
        view.reset(PyObject_GetItem(fields, key));
    } else {
        PyRef fn = global("get_nested_field");
        if (!fn) return nullptr;
        view.reset(PyObject_CallFunctionObjArgs(fn.get(), fields, key, nullptr));
    }
    if (!view) return nullptr;
    // The view is stored under the caller's key, so the next read of that key skips the lookup.
    if (PyDict_SetItem(cache, key, view.get()) < 0) return nullptr;
    return view.release();
}

// A column view found in a cache must be an array before its data is addressed.
int check_view(PyObject* view, int64_t offset) {
    // `offset` must fall inside the view's first dimension: with a 10-row buffer, offset 10 is
    // refused before any data pointer is formed.
    if (!PyArray_Check(view) || PyArray_NDIM(as_array(view)) < 1 ||
        offset >= PyArray_DIM(as_array(view), 0)) {
        PyErr_SetString(PyExc_TypeError, "a column view of the row is not an array of its rows");
        return -1;
    }
    return 0;
}

// What a column view holds, for reading its cells without NumPy's per-item dispatch.
enum CellKind : int32_t { kCellOther = 0, kCellInt64, kCellInt32, kCellFloat64, kCellFloat32 };

int32_t cell_kind(PyArrayObject* a) {
    // Only 1-d, native-byte-order columns of these four types get a direct read; byte-swapped or
    // other types fall back to NumPy's own getter.
    if (PyArray_NDIM(a) != 1 || !PyArray_ISNOTSWAPPED(a)) return kCellOther;
    switch (PyArray_TYPE(a)) {
        case NPY_INT64: return kCellInt64;
        case NPY_INT32: return kCellInt32;
        case NPY_FLOAT64: return kCellFloat64;
        case NPY_FLOAT32: return kCellFloat32;
        default: return kCellOther;
    }
}

// The cell at `p` of a 1-d column view as a Python value: what PyArray_GETITEM gives.
PyObject* cell_value(PyArrayObject* a, int32_t kind, const char* p) {
    // The cells are copied out with memcpy, so a field at an unaligned offset inside a record is
    // read without an unaligned load.
    switch (kind) {
        case kCellInt64: {
            int64_t v;
            std::memcpy(&v, p, sizeof v);
            return PyLong_FromLongLong(v);
        }
        case kCellInt32: {
            int32_t v;
            std::memcpy(&v, p, sizeof v);
            return PyLong_FromLong(v);
        }
        case kCellFloat64: {
            double v;
            std::memcpy(&v, p, sizeof v);
            return PyFloat_FromDouble(v);
        }
        case kCellFloat32: {
            float v;
            std::memcpy(&v, p, sizeof v);
            // A float32 cell is widened to double, the only width a Python float has, just as
            // NumPy's getter returns it.
            return PyFloat_FromDouble(static_cast<double>(v));
        }
        default:
            return PyArray_GETITEM(a, const_cast<char*>(p));
    }
}

PyObject* row_getitem(RowObject* self, PyObject* key) {
    Side s;
    if (!current_side(self, &s)) return nullptr;
    // The key asked last, answered from the same field cache: its view without a lookup.
    if (key == self->lastkey && s.cache == self->lastcache) {
        PyArrayObject* a = as_array(self->lastview);
        // An offset past the remembered view falls through to the full lookup below rather than
        // reading outside the array.
        if (s.offset < PyArray_DIM(a, 0))
            return cell_value(a, self->lastkind,
                              static_cast<char*>(PyArray_DATA(a)) + s.offset * PyArray_STRIDE(a, 0));
    }
    PyRef view;
    PyObject* cached = PyDict_GetItemWithError(s.cache, key);  // borrowed
    if (cached) {
        view = PyRef::borrow(cached);
    } else {
        // A TypeError or KeyError from the cache lookup is cleared so the key is tried against the
        // fields; any other error is raised.
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_KeyError))
                return nullptr;
            PyErr_Clear();
        }
        view.reset(get_nested_field_cache(s.fields, key, s.cache));
        if (!view) {
            // Only a TypeError falls back to indexing the whole row; a KeyError for an unknown
            // name reaches the caller.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
            PyErr_Clear();
            // A slice (or another key): index the row as a tuple of Python values.
            PyRef rec(PySequence_GetItem(s.record, s.offset));
            if (!rec) return nullptr;
            // The record is copied first, and item() turns the copy into a tuple, so e.g. key
            // slice(1, 3) yields the second and third field values as Python objects.
            PyRef copy(PyObject_CallMethod(rec.get(), "copy", nullptr));
            if (!copy) return nullptr;
            PyRef tup(PyObject_CallMethod(copy.get(), "item", nullptr));
            if (!tup) return nullptr;
            return PyObject_GetItem(tup.get(), key);
        }
    }
    if (check_view(view.get(), s.offset) < 0) return nullptr;
    PyArrayObject* a = as_array(view.get());
    // Only 1-d views are remembered for the shortcut; a column whose cells are arrays returns a
    // copy of the cell so the caller never aliases the buffer.
    if (PyArray_NDIM(a) == 1) {
        const int32_t kind = cell_kind(a);
        Py_INCREF(key);
        Py_XSETREF(self->lastkey, key);
        Py_INCREF(s.cache);
        Py_XSETREF(self->lastcache, s.cache);
        // The Row keeps its own references to key, cache and view, so the shortcut stays valid
        // after the caller drops them.
        Py_XSETREF(self->lastview, view.newref());
        self->lastkind = kind;
        return cell_value(a, kind,
                          static_cast<char*>(PyArray_DATA(a)) + s.offset * PyArray_STRIDE(a, 0));
    }
    PyRef item(PySequence_GetItem(view.get(), s.offset));
    if (!item) return nullptr;
    return PyObject_CallMethod(item.get(), "copy", nullptr);
}

int row_setitem(RowObject* self, PyObject* key, PyObject* value) {
    if (value == nullptr) {
        PyErr_Format(PyExc_NotImplementedError, "Subscript deletion not supported by %.200s",
                     Py_TYPE(self)->tp_name);
        return -1;
    }
    if (self->readonlyflag) {
        PyErr_SetString(PyExc_IOError, "attempt to write over a file opened in read-only mode");
        return -1;
    }
    Side s;
    if (!current_side(self, &s)) return -1;
    // For an enum column, each element of the value (scalars and arrays alike, via `flat`) is
    // passed to the column's entry in `colenums`, and any failure there stops the write before the
    // buffer changes.
    if (self->ncolenums != 0) {
        const int has = PySequence_Contains(self->colenums, key);
        if (has < 0) return -1;
        if (has) {
            PyRef en(PyObject_GetItem(self->colenums, key));
            if (!en) return -1;
            PyRef np = global("np");
            if (!np) return -1;
            PyRef arr(PyObject_CallMethod(np.get(), "asarray", "O", value));
            if (!arr) return -1;
            PyRef flat(PyObject_GetAttrString(arr.get(), "flat"));
            if (!flat) return -1;
            PyRef it(PyObject_GetIter(flat.get()));
            if (!it) return -1;
            while (PyRef v{PyIter_Next(it.get())}) {
                PyRef r(PyObject_CallOneArg(en.get(), v.get()));
                if (!r) return -1;
            }
            // PyIter_Next returns NULL both at the end and on error; only a set exception means
            // the loop was cut short.
            if (PyErr_Occurred()) return -1;
        }
    }
    PyRef view(get_nested_field_cache(s.fields, key, s.cache));
    if (!view) return -1;
    // `modcols` gathers the keys written; _flush_mod_rows hands this set to the table's
    // _mark_columns_as_dirty.
    if (PySet_Add(self->modcols, key) < 0) return -1;  // a key already there stays once
    if (check_view(view.get(), s.offset) < 0) return -1;
    PyArrayObject* a = as_array(view.get());
    int r;
    if (PyArray_NDIM(a) == 1) {
        if (!PyArray_ISWRITEABLE(a)) {
            PyErr_SetString(PyExc_ValueError, "the row's buffer is read-only");
            return -1;
        }
        char* p = static_cast<char*>(PyArray_DATA(a)) + s.offset * PyArray_STRIDE(a, 0);
        r = PyArray_SETITEM(a, p, value);
    } else {
        // A cell of more than one dimension is assigned through the view's own indexing, so
        // NumPy's rules for shapes and conversion apply to `value`.
        PyRef idx(PyLong_FromLongLong(s.offset));
        if (!idx) return -1;
        r = PyObject_SetItem(view.get(), idx.get(), value);
    }
    // A TypeError from the write is replaced by one naming the value's type and the column; if
    // either name cannot be formatted, that error is raised instead.
    if (r < 0 && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyRef tname(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(value))));
        PyRef kname(PyObject_Str(key));
        if (tname && kname)
            PyErr_Format(PyExc_TypeError, "invalid type (%S) for column ``%S``", tname.get(),
                         kname.get());
    }
    return r < 0 ? -1 : 0;
}

// Positional access becomes an integer key, so row[2] takes the same cache and view path as a
// mapping lookup.
PyObject* row_sq_item(RowObject* self, Py_ssize_t i) {
    PyRef key(PyLong_FromSsize_t(i));
    if (!key) return nullptr;
    return row_getitem(self, key.get());
}

int row_contains(RowObject* self, PyObject* item) {
    // Membership is tested against the record that fetch_all_fields returns, looked up as a method
    // so a subclass override is used.
    PyRef all(PyObject_CallMethod(as_object(self), "fetch_all_fields", nullptr));
    if (!all) return -1;
    return PySequence_Contains(all.get(), item);
}

// The text is returned as a string, not raised, so printing an unused Row works.
PyObject* warning_text(RowObject* self, const char* what) {
    PyRef table(PyObject_GetAttrString(as_object(self), "table"));
    if (!table) return nullptr;
    return PyUnicode_FromFormat(
        "Warning: Row iterator has not been initialized for table:\n  %S\n You will normally "
        "want to use this %s in iterator contexts.",
        table.get(), what);
}

// The row number goes through SizeType, so Python sees that type rather than a plain int.
PyObject* get_nrow(RowObject* self, void*) {
    PyRef st = global("SizeType");
    if (!st) return nullptr;
    PyRef n(PyLong_FromLongLong(self->nrow));
    if (!n) return nullptr;
    return PyObject_CallOneArg(st.get(), n.get());
}

// The file must be open first; then the weakly held table object is used if it is still alive and
// open.
PyObject* get_table(RowObject* self, void*) {
    PyRef r(PyObject_CallMethod(self->file, "_check_open", nullptr));
    if (!r) return nullptr;
    PyRef own_closed;  // held while compared
    if (self->tableref) {
        PyRef own;
        const int alive = pycompat::weakref_get(self->tableref, &own);
        if (alive < 0) return nullptr;
        if (alive) {
            PyRef open(PyObject_GetAttrString(own.get(), "_v_isopen"));
            if (!open) return nullptr;
            const int is_open = PyObject_IsTrue(open.get());
            if (is_open < 0) return nullptr;
            if (is_open) return own.release();
            own_closed = std::move(own);
        }
    }
    // The table object went or was closed: the node now at the Row's path.  It takes the Row
    // as its own, so that its reads, flushes and closing save the rows waiting here.
    PyRef node(PyObject_CallMethod(self->file, "_get_node", "O", self->tablepath));
    if (!node) return nullptr;
    // The path lookup can return the very object that was found closed, and only get_node opens it
    // again.
    if (node.get() == own_closed.get()) {
        // Still registered though closed: the file's lookup by path opens the node anew.
        node.reset(PyObject_CallMethod(self->file, "get_node", "O", self->tablepath));
        if (!node) return nullptr;
    }
    PyRef adopt;
    // Only a node offering _g_adopt_row is adopted and becomes the new weak target; another node
    // is returned without changing `tableref`.
    if (PyObject_HasAttrString(node.get(), "_g_adopt_row")) {
        adopt.reset(PyObject_CallMethod(node.get(), "_g_adopt_row", "O", as_object(self)));
        if (!adopt) return nullptr;
        PyObject* ref = PyWeakref_NewRef(node.get(), nullptr);
        if (!ref) return nullptr;
        Py_XSETREF(self->tableref, ref);
    }
    return node.release();
}

// With `b_none` the stop is None: a computed stop of -1 would otherwise mean "the last row" to
// Python's slicing and select nothing.
PyRef make_slice(int64_t a, int64_t b, int64_t step, bool b_none = false) {
    PyRef pa(PyLong_FromLongLong(a));
    PyRef pb(b_none ? Py_NewRef(Py_None) : PyLong_FromLongLong(b));
    PyRef ps(PyLong_FromLongLong(step));
    if (!pa || !pb || !ps) return PyRef();
    return PyRef(PySlice_New(pa.get(), pb.get(), ps.get()));
}

// result[j:j+n] = column[pos:end:step] (end None: to the buffer's start).  0/-1.
int copy_slice(PyObject* result, PyObject* column, int64_t j, int64_t n, int64_t pos, int64_t end,
               int64_t step, bool end_none) {
    PyRef src_slice = make_slice(pos, end, step, end_none);
    PyRef dst_slice = make_slice(j, j + n, 1);
    if (!src_slice || !dst_slice) return -1;
    PyRef part(PyObject_GetItem(column, src_slice.get()));
    if (!part) return -1;
    return PyObject_SetItem(result, dst_slice.get(), part.get());
}

// The column of `field` in the I/O buffer (whole records for a false field).
PyRef fill_column(RowObject* self, PyObject* field) {
    // A false field asks for whole records, so the buffer itself is the column.
    const int truth = PyObject_IsTrue(field);
    if (truth < 0) return PyRef();
    if (!truth) return PyRef::borrow(self->iobuf);
    PyRef fn = global("get_nested_field");
    if (!fn) return PyRef();
    return PyRef(PyObject_CallFunctionObjArgs(fn.get(), self->iobuf, field, nullptr));
}

// Reads up to `nrowsinbuf` rows starting at row `first` into the I/O buffer and returns the count
// the table reports as read.
int64_t read_into_buffer(RowObject* self, int64_t first) {
    PyRef table(PyObject_GetAttrString(as_object(self), "table"));
    if (!table) return -1;
    PyRef r(PyObject_CallMethod(table.get(), "_read_records", "LLO", static_cast<long long>(first),
                                static_cast<long long>(self->nrowsinbuf), self->iobuf));
    if (!r) return -1;
    const long long v = PyLong_AsLongLong(r.get());
    if (v == -1 && PyErr_Occurred()) return -1;
    return v;
}

}  // namespace

PyObject* py_fill_col(RowObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"result", "start", "stop", "step", "field", nullptr};
    PyObject *result, *field;
    long long start, stop, step;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OLLLO:_fill_col", const_cast<char**>(kwlist),
                                     &result, &start, &stop, &step, &field))
        return nullptr;
    // _init_loop is called through the method table and sets `nrowsinbuf` and `nextbufpos`, which
    // the reads below rely on.
    PyRef r(self->vtab->_init_loop(self, start, stop, step, Py_None, Py_None));
    // However the read ends, the Row leaves loop mode: a failed read must not leave an
    // append Row that refuses appends and addresses the I/O buffer for its fields.
    struct LoopEnd {
        RowObject* row;
        ~LoopEnd() { row->iterflag = 0; }
    } loop_end{self};
    if (!r) return nullptr;
    // `N` rows fit in one buffer; every read fills it from a row number that the branches below
    // compute.
    const int64_t N = self->nrowsinbuf;
    if (step > 0 && start < stop) {
        int64_t b = start, rr = start, pos = self->nextbufpos, next = start, j = 0;
        for (;;) {
            // `rr` is the first row not yet read and `b` the row the next buffer starts at.
            if (next >= rr + N) {
                b += N;
                rr += N;
                if (b >= stop) break;
                continue;
            }
            const int64_t avail = std::min<int64_t>(stop - rr, N);
            // Wanted positions pos, pos+step, ... below `avail`: with N=10, pos=0, step=3,
            // avail=10, n=(10-0-1)/3+1=4 (offsets 0,3,6,9).
            const int64_t n = pos >= avail ? 0 : (avail - pos - 1) / step + 1;
            const int64_t got = read_into_buffer(self, b);
            if (got < 0) return nullptr;
            rr += got;
            PyRef column = fill_column(self, field);
            if (!column) return nullptr;
            if (copy_slice(result, column.get(), j, n, pos, avail, step, false) < 0) return nullptr;
            j += n;
            // The offset in the next buffer of the next wanted row: after 0,3,6,9 with step 3,
            // (0+12)%10 = 2.
            pos = (pos + n * step) % N;
            next += step;
            b += N;
            if (b >= stop) break;
        }
    } else if (step < 0 && start > stop) {
        // Downwards: each buffer holds the N rows that end at the highest row still wanted.
        int64_t top = start, j = 0;
        // `stop` is excluded, so the lowest wanted row is stop+1, never below row 0.
        const int64_t low = std::max<int64_t>(stop + 1, 0);
        while (top >= low) {
            const int64_t first = std::max<int64_t>(0, top - N + 1);
            if (read_into_buffer(self, first) < 0) return nullptr;
            PyRef column = fill_column(self, field);
            if (!column) return nullptr;
            const int64_t bottom = std::max(first, low);
            // Trace with N=10, step=-5, start=25, stop=-1: the first buffer holds rows 16..25,
            // n=(25-16)/5+1=2 and pos=9, end=-1, so the slice is [9:None:-5], giving rows 25 and
            // 20.
            const int64_t n = (top - bottom) / (-step) + 1;
            const int64_t pos = top - first;
            const int64_t end = pos + n * step;
            if (copy_slice(result, column.get(), j, n, pos, end, step, end < 0) < 0) return nullptr;
            j += n;
            // Moves `top` to the next row wanted below this buffer: 25 becomes 15, then 5; with
            // bottom 0, n=2 takes rows 5 and 0 and the loop ends at -5.
            top += n * step;
        }
    }
    Py_RETURN_NONE;
}

PyObject* py_fetch_all_fields(RowObject* self, PyObject*) {
    // A negative `nrow` means no loop has delivered a row yet, and the warning text comes back
    // instead of a record.
    if (self->nrow < 0) return warning_text(self, "method");
    // A negative position counts from the end of the buffer (-1 after a loop's last step).
    if (self->bufpos < -self->nrowsinbuf || self->bufpos >= self->nrowsinbuf) {
        PyErr_SetString(PyExc_IndexError, "the row iterator stands on no row");
        return nullptr;
    }
    PyRef rec(PySequence_GetItem(self->iobuf, self->bufpos));
    if (!rec) return nullptr;
    // The record is copied so it keeps its values when the buffer is read into again.
    return PyObject_CallMethod(rec.get(), "copy", nullptr);
}

PyObject* row_str(RowObject* self) {
    if (self->nrow < 0) return warning_text(self, "object");
    PyRef table(PyObject_GetAttrString(as_object(self), "table"));
    if (!table) return nullptr;
    PyRef path(PyObject_GetAttrString(table.get(), "_v_pathname"));
    if (!path) return nullptr;
    PyRef cls(PyObject_GetAttrString(as_object(self), "__class__"));
    if (!cls) return nullptr;
    PyRef name(PyObject_GetAttrString(cls.get(), "__name__"));
    if (!name) return nullptr;
    return PyUnicode_FromFormat("%S.row (%S), pointing to row #%lld", path.get(), name.get(),
                                static_cast<long long>(self->nrow));
}

// Only subscript read and write are given; the length slot stays empty.
PyMappingMethods row_as_mapping = {
    nullptr,
    reinterpret_cast<binaryfunc>(VX_ENTRY(row_getitem)),
    reinterpret_cast<objobjargproc>(VX_ENTRY(row_setitem)),
};

PySequenceMethods row_as_sequence = [] {
    PySequenceMethods m{};
    m.sq_item = reinterpret_cast<ssizeargfunc>(VX_ENTRY(row_sq_item));
    m.sq_contains = reinterpret_cast<objobjproc>(VX_ENTRY(row_contains));
    return m;
}();

// Both properties have no setter, so assigning `nrow` or `table` raises.
PyGetSetDef row_getset[] = {
    {"nrow", VX_GETTER(get_nrow), nullptr, "The number of the current row.", nullptr},
    {"table", VX_GETTER(get_table), nullptr, "The table this row belongs to.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace vx::rowcore
