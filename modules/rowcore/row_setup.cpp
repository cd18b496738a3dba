// Row: construction, buffers, loop set-up, the step dispatch and the object's life
// (garbage collection, finalisation).
#include "row.h"

#include <cstring>

namespace vx::rowcore {

namespace {

// The object fields, for traversal, clearing and construction.
PyObject** object_fields(RowObject* r, size_t* n) {
    // The 20 object fields from dtype through seqkey lie consecutively, which the static_assert
    // checks, so construction, traversal, clearing and deallocation treat them as one array.
    // coordbuf, condresult, selcoords, chunkmap and the weak and cache references are handled one
    // by one.
    static_assert(offsetof(RowObject, seqkey) - offsetof(RowObject, dtype) ==
                  19 * sizeof(PyObject*));
    *n = 20;
    return &r->dtype;
}

// Accepts any object with __index__. Since -1 is also a valid value, callers test PyErr_Occurred.
int64_t as_int64(PyObject* obj) {
    PyRef idx(PyNumber_Index(obj));
    if (!idx) return -1;
    return PyLong_AsLongLong(idx.get());
}

// table.<name> as int64.  -1 with an exception on failure.
int attr_int64(PyObject* obj, const char* name, int64_t* out) {
    PyRef v(PyObject_GetAttrString(obj, name));
    if (!v) return -1;
    const int64_t r = as_int64(v.get());
    if (r == -1 && PyErr_Occurred()) return -1;
    *out = r;
    return 0;
}

// table.chunkshape[0] as int64.  A contiguous dataset has no chunks (chunkshape None): it
// gets `unchunked`, so that its rows are read, iterated and queried a buffer at a time.
int chunkrows_of(PyObject* table, int64_t* out, int64_t unchunked = 0) {
    PyRef cs(PyObject_GetAttrString(table, "chunkshape"));
    if (!cs) return -1;
    // None is accepted only when the caller passes a positive unchunked; with the default 0, None
    // reaches PySequence_GetItem and fails. row_new passes nrowsinbuf, making a contiguous table
    // one chunk per buffer.
    if (cs.get() == Py_None && unchunked > 0) {
        *out = unchunked;
        return 0;
    }
    PyRef first(PySequence_GetItem(cs.get(), 0));
    if (!first) return -1;
    const int64_t r = as_int64(first.get());
    if (r == -1 && PyErr_Occurred()) return -1;
    *out = r;
    return 0;
}

// Floor division as in Python: floordiv(-7, 2) is -3 in C with remainder -1 and signs differing,
// so the result is -4; floordiv(1000, 300) is 3.
int64_t floordiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// A one-record copy of the column defaults, in the rows' in-memory form: the defaults
// record may be kept in the file's byte order, and appended rows are copied byte for byte.
PyRef defaults_record(RowObject* self, PyObject* wdflts) {
    if (!PyArray_Check(wdflts)) {
        PyErr_Format(PyExc_TypeError,
                     "the table's defaults record must be a NumPy array, not %.200s",
                     Py_TYPE(wdflts)->tp_name);
        return PyRef();
    }
    PyArrayObject* d = as_array(wdflts);
    // Exactly one row, since it becomes the write record copied into appended rows.
    if (PyArray_NDIM(d) != 1 || PyArray_DIM(d, 0) != 1) {
        PyErr_SetString(PyExc_ValueError, "the table's defaults record must hold exactly one row");
        return PyRef();
    }
    // astype makes a new C-ordered copy in the table's in-memory record type.
    PyRef rec(PyObject_CallMethod(wdflts, "astype", "O", self->dtype));
    if (!rec) return rec;
    // Must be C-contiguous and exactly rowsize bytes, because it is copied byte for byte.
    if (!PyArray_Check(rec.get()) || !PyArray_ISCARRAY(as_array(rec.get())) ||
        PyArray_NBYTES(as_array(rec.get())) != self->rowsize) {
        PyErr_Format(PyExc_ValueError, "the table's defaults record is not one row of %d bytes",
                     static_cast<int>(self->rowsize));
        return PyRef();
    }
    return rec;
}

}  // namespace

// 0 for a NumPy array; otherwise a TypeError and -1.
int require_array(PyObject* obj) {
    if (PyArray_Check(obj)) return 0;
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj)->tp_name,
                 PyArray_Type.tp_name);
    return -1;
}

// Looks up self.table as an attribute and requires a Table; allow_none also lets None through for
// callers that can do without the table.
PyRef row_table(RowObject* self, bool allow_none) {
    PyRef t(PyObject_GetAttrString(as_object(self), "table"));
    if (!t) return t;
    if ((allow_none && t.get() == Py_None) || PyObject_TypeCheck(t.get(), &TableType)) return t;
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(t.get())->tp_name,
                 TableType.tp_name);
    return PyRef();
}

// A None table counts as zero removals.
int removals_of(PyObject* table, int64_t* out) {
    *out = 0;
    if (table == Py_None) return 0;
    PyRef v(PyObject_GetAttrString(table, "_v_removals"));
    if (!v) {
        // A table layer that never removes rows keeps no count.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    *out = as_int64(v.get());
    return (*out == -1 && PyErr_Occurred()) ? -1 : 0;
}

namespace {

// ---------------------------------------------------------------- native methods

PyObject* new_buffer(RowObject* self, PyObject* table) {
    // The row size first: the write record is checked against it.
    PyRef itemsize(PyObject_GetAttrString(self->dtype, "itemsize"));
    if (!itemsize) return nullptr;
    const long rs = PyLong_AsLong(itemsize.get());
    if (rs == -1 && PyErr_Occurred()) return nullptr;
    self->rowsize = static_cast<int32_t>(rs);
    PyRef wdflts(PyObject_GetAttrString(table, "_v_wdflts"));
    if (!wdflts) return nullptr;
    PyRef wrec;
    // Without a defaults record, the write record is one zeroed row of the table's dtype.
    if (wdflts.get() == Py_None) {
        PyRef np = global("np");
        if (!np) return nullptr;
        wrec.reset(PyObject_CallMethod(np.get(), "zeros", "iO", 1, self->dtype));
    } else {
        wrec = defaults_record(self, wdflts.get());
    }
    if (!wrec) return nullptr;
    set_field(&self->wrec, wrec.newref());
    // wreccpy is a separate copy of the write record as it starts out.
    PyRef wreccpy(PyObject_CallMethod(wrec.get(), "copy", nullptr));
    if (!wreccpy) return nullptr;
    set_field(&self->wreccpy, wreccpy.release());

    PyRef names(PyObject_GetAttrString(self->dtype, "names"));
    if (!names) return nullptr;
    PyRef seq(PySequence_Fast(names.get(), "the record dtype has no column names"));
    if (!seq) return nullptr;
    PyRef wfields(PyDict_New());
    if (!wfields) return nullptr;
    const Py_ssize_t ncols = PySequence_Fast_GET_SIZE(seq.get());
    // wfields maps each column name to a view of that column in wrec, so writes through a view
    // land in the write record.
    for (Py_ssize_t i = 0; i < ncols; ++i) {
        PyObject* name = PySequence_Fast_GET_ITEM(seq.get(), i);
        PyRef view(PyObject_GetItem(self->wrec, name));
        if (!view || PyDict_SetItem(wfields.get(), name, view.get()) < 0) return nullptr;
    }
    set_field(&self->wfields, wfields.release());

    // The table supplies the I/O buffer of nrowsinbuf rows that every loop reads into.
    PyRef iobuf(PyObject_CallMethod(table, "_get_container", "L",
                                    static_cast<long long>(self->nrowsinbuf)));
    if (!iobuf) return nullptr;
    if (require_array(iobuf.get()) < 0) return nullptr;
    {
        // Every buffer read and row copy addresses this array by raw offsets.
        PyArrayObject* a = as_array(iobuf.get());
        // Rows are addressed at bufpos * stride and copied rowsize bytes at a time, so shape,
        // contiguity and record type must match.
        if (PyArray_NDIM(a) != 1 || PyArray_DIM(a, 0) != self->nrowsinbuf || !PyArray_ISCARRAY(a) ||
            !PyArray_EquivTypes(PyArray_DESCR(a), reinterpret_cast<PyArray_Descr*>(self->dtype))) {
            PyErr_Format(PyExc_ValueError,
                         "the table's container must be a writeable, C-contiguous record array "
                         "of %lld rows of the table's record type",
                         static_cast<long long>(self->nrowsinbuf));
            return nullptr;
        }
    }
    set_field(&self->iobuf, iobuf.newref());
    PyRef rfields(PyDict_New());
    if (!rfields) return nullptr;
    // rfields maps both the column's position and its name to a view of that column in iobuf; a
    // separate view is taken for each key.
    for (Py_ssize_t i = 0; i < ncols; ++i) {
        PyObject* name = PySequence_Fast_GET_ITEM(seq.get(), i);
        PyRef v1(PyObject_GetItem(iobuf.get(), name));
        PyRef v2(v1 ? PyObject_GetItem(iobuf.get(), name) : nullptr);
        PyRef pos(PyLong_FromSsize_t(i));
        if (!v2 || !pos || PyDict_SetItem(rfields.get(), pos.get(), v1.get()) < 0 ||
            PyDict_SetItem(rfields.get(), name, v2.get()) < 0)
            return nullptr;
    }
    set_field(&self->rfields, rfields.release());
    // stride is the byte distance between iobuf rows, used with bufpos to address the current row.
    self->stride = PyArray_STRIDE(as_array(iobuf.get()), 0);
    // nrows is read here at construction; init_loop reads it again for each loop.
    if (attr_int64(table, "nrows", &self->nrows) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The chunk map of an indexed loop: one flag byte per chunk of the table, read as raw bytes.
int check_chunkmap(RowObject* self, PyObject* chunkmap) {
    if (require_array(chunkmap) < 0) return -1;
    PyArrayObject* m = as_array(chunkmap);
    // chunkmap_data is read one byte per chunk, so items must be single contiguous bytes of bool
    // or integer type.
    if (PyArray_NDIM(m) != 1 || PyArray_ITEMSIZE(m) != 1 || !PyArray_ISCARRAY_RO(m) ||
        !(PyArray_ISBOOL(m) || PyArray_ISINTEGER(m))) {
        PyErr_SetString(PyExc_ValueError,
                        "the chunk map must be a contiguous one-dimensional array of bytes "
                        "(bool or uint8), one per chunk of the table");
        return -1;
    }
    // read_indexed_buffer reads entries 0..nchunks-1, so a shorter map is refused.
    if (PyArray_DIM(m, 0) < self->nchunks) {
        PyErr_Format(PyExc_ValueError, "the chunk map has %lld entries for a table of %lld chunks",
                     static_cast<long long>(PyArray_DIM(m, 0)),
                     static_cast<long long>(self->nchunks));
        return -1;
    }
    return 0;
}

// Sets up one loop; the fields set here pick the step mode in row_iternext: indexflag first, then
// coords, then condflag, else the general mode.
PyObject* init_loop(RowObject* self, int64_t start, int64_t stop, int64_t step, PyObject* coords,
                    PyObject* chunkmap) {
    // The I/O buffer is about to be read into: rows waiting in it are saved first.
    if (save_waiting_rows(self) < 0) return nullptr;
    PyRef table = row_table(self, true);
    if (!table) return nullptr;
    self->iterflag = 1;
    self->start = start;
    self->stop = stop;
    self->step = step;
    set_field(&self->coords, Py_NewRef(coords));
    self->nextbufpos = 0;
    // A step of 0 takes neither branch; every next_* function finishes at once on step 0.
    if (step >= 1) {
        self->bufpos = -1;
        self->startb = start;
    } else if (step < 0) {
        self->bufpos = 0;
        self->startb = 0;
        self->nextelement = start;
    }
    // nrow is one step before start, so nrow + step (as next_general and next_inkernel compute it)
    // is start.
    self->nrow = start - step;
    self->condflag = 0;
    self->indexflag = 0;
    if (attr_int64(table.get(), "nrows", &self->nrows) < 0) return nullptr;
    if (removals_of(table.get(), &self->removals) < 0) return nullptr;
    // When blosc2_support_read is set, the addresses of all ceil(nrows / cr) chunks are filled in
    // first; 1000 rows in chunks of 300 give 4.
    if (table.get() != Py_None && as_table(table.get())->blosc2_support_read) {
        int64_t cr;
        if (chunkrows_of(table.get(), &cr) < 0) return nullptr;
        if (cr == 0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
            return nullptr;
        }
        const int64_t nchunks = (self->nrows + cr - 1) / cr;
        fill_chunk_addrs(as_table(table.get())->leaf.dataset_id, static_cast<hsize_t>(nchunks),
                         &as_table(table.get())->chunk_op);
    }
    // A coordinate loop sets up no condition, index or sequence collection and returns here.
    if (coords != Py_None) {
        if (step > 0) {
            self->startb = start;
            self->nextelement = start;
            const Py_ssize_t n = PyObject_Length(coords);
            if (n < 0) return nullptr;
            // stop becomes at most the number of coordinates, exclusive: 10 coordinates with stop
            // 100 give 10.
            self->stop = std::min<int64_t>(n, stop);
            self->absstep = step;
        } else if (step < 0) {
            self->absstep = -step;
        }
        Py_RETURN_NONE;
    }
    PyRef cond(PyObject_GetAttrString(table.get(), "_where_condition"));
    if (!cond) return nullptr;
    // Any truthy _where_condition is unpacked as (function, args, kwargs), with the messages
    // Python gives for a failed three-way unpack.
    const int has_cond = PyObject_IsTrue(cond.get());
    if (has_cond < 0) return nullptr;
    if (has_cond) {
        self->condflag = 1;
        PyRef seq(PySequence_Fast(cond.get(), "_where_condition must be a sequence"));
        if (!seq) return nullptr;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
        if (n != 3) {
            PyErr_Format(PyExc_ValueError,
                         n < 3 ? "not enough values to unpack (expected 3, got %zd)"
                               : "too many values to unpack (expected 3)",
                         n);
            return nullptr;
        }
        set_field(&self->condfunc, Py_NewRef(PySequence_Fast_GET_ITEM(seq.get(), 0)));
        set_field(&self->condargs, Py_NewRef(PySequence_Fast_GET_ITEM(seq.get(), 1)));
        set_field(&self->condkwargs, Py_NewRef(PySequence_Fast_GET_ITEM(seq.get(), 2)));
        // The condition is cleared on the table once taken, so it applies to this loop only.
        if (PyObject_SetAttrString(table.get(), "_where_condition", Py_None) < 0) return nullptr;
    }
    PyRef use_index(PyObject_GetAttrString(table.get(), "_use_index"));
    if (!use_index) return nullptr;
    const int indexed = PyObject_IsTrue(use_index.get());
    if (indexed < 0) return nullptr;
    if (indexed) {
        if (self->chunkrows == 0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
            return nullptr;
        }
        PyRef sys_flags;
        {
            PyRef sys = global("sys");
            if (!sys) return nullptr;
            sys_flags.reset(PyObject_GetAttrString(sys.get(), "flags"));
            if (!sys_flags) return nullptr;
        }
        int64_t optimize = 0;
        if (attr_int64(sys_flags.get(), "optimize", &optimize) < 0) return nullptr;
        // Checked only when sys.flags.optimize is 0, as a Python assert statement would be.
        if (optimize == 0 && self->nrowsinbuf % self->chunkrows != 0) {
            PyErr_SetNone(PyExc_AssertionError);
            return nullptr;
        }
        // A buffer must hold at least one whole chunk: chunks are read into it whole.
        if (self->nchunksinbuf < 1) {
            PyErr_Format(PyExc_ValueError,
                         "an indexed loop needs buffers of whole chunks: %lld rows per buffer, "
                         "%lld per chunk",
                         static_cast<long long>(self->nrowsinbuf),
                         static_cast<long long>(self->chunkrows));
            return nullptr;
        }
        self->indexflag = 1;
        // Ceiling division: 1000 rows in chunks of 300 give 4 chunks.
        self->nchunks = (self->nrows + self->chunkrows - 1) / self->chunkrows;
        self->startb = 0;
        self->nextelement = 0;
        if (check_chunkmap(self, chunkmap) < 0) return nullptr;
        set_field(&self->chunkmap, Py_NewRef(chunkmap));
        self->chunkmap_data = static_cast<char*>(PyArray_DATA(as_array(chunkmap)));
        // The index request is consumed by this loop too.
        if (PyObject_SetAttrString(table.get(), "_use_index", Py_False) < 0) return nullptr;
        self->nselected = self->nrowsinbuf;
        // Set when the loop covers less than the whole table, so next_indexed filters selected
        // rows by start, stop and step.
        self->partialflag = (start > 0 || stop < self->nrows || step > 1) ? 1 : 0;
    }
    PyRef key(PyObject_GetAttrString(table.get(), "_seqcache_key"));
    if (!key) return nullptr;
    set_field(&self->seqkey, key.newref());
    // The key is consumed, like the condition.
    if (PyObject_SetAttrString(table.get(), "_seqcache_key", Py_None) < 0) return nullptr;
    if (self->seqkey == Py_None) {
        self->collectflag = 0;
        set_field(&self->seqcoords, Py_NewRef(Py_None));
    } else {
        self->collectflag = 1;
        PyRef file(PyObject_GetAttrString(table.get(), "_v_file"));
        if (!file) return nullptr;
        PyRef params(PyObject_GetAttrString(file.get(), "params"));
        if (!params) return nullptr;
        // The collection limit is the file's params["ITERSEQ_MAX_ELEMENTS"].
        PyRef maxc(PyObject_GetItem(params.get(),
                                    PyRef(PyUnicode_FromString("ITERSEQ_MAX_ELEMENTS")).get()));
        if (!maxc) return nullptr;
        const int64_t m = as_int64(maxc.get());
        if (m == -1 && PyErr_Occurred()) return nullptr;
        self->maxcollect = m;
        PyObject* lst = PyList_New(0);
        if (!lst) return nullptr;
        set_field(&self->seqcoords, lst);
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------- step dispatch

PyObject* row_iternext(RowObject* self) {
    // No loop is set up, so returning null with no exception ends iteration.
    if (!self->iterflag) return nullptr;
    // The order matters: an indexed loop wins over coordinates and a condition, and a condition
    // applies only without coordinates.
    if (self->indexflag) return self->vtab->next_indexed(self);
    if (self->coords != Py_None) return self->vtab->next_coords(self);
    if (self->condflag) return self->vtab->next_inkernel(self);
    return self->vtab->next_general(self);
}

PyObject* row_iter(PyObject* self) {
    return Py_NewRef(self);
}

PyObject* py_iter(RowObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"start", "stop", "step", "coords", "chunkmap", nullptr};
    long long start = 0, stop = 0, step = 1;
    PyObject* coords = Py_None;
    PyObject* chunkmap = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|LLLOO:_iter", const_cast<char**>(kwlist), &start,
                                     &stop, &step, &coords, &chunkmap))
        return nullptr;
    // Sets up the loop through the method table, then returns iter(self), which is the Row itself.
    PyRef r(self->vtab->_init_loop(self, start, stop, step, coords, chunkmap));
    if (!r) return nullptr;
    return PyObject_GetIter(as_object(self));
}

// Serves both __reduce__ and __reduce_ex__, so a Row cannot be pickled.
PyObject* refuse_pickling(PyObject* self, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self)->tp_name);
    return nullptr;
}

// ---------------------------------------------------------------- object life

PyObject* row_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"table", nullptr};
    PyObject* table;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:Row", const_cast<char**>(kwlist), &table))
        return nullptr;
    PyRef obj(type->tp_alloc(type, 0));
    if (!obj) return nullptr;
    auto* self = reinterpret_cast<RowObject*>(obj.get());
    // vtab and every object field are set before anything can fail, so a half-built object still
    // holds valid references for dealloc and traversal.
    self->vtab = &row_native_methods;
    size_t n;
    PyObject** f = object_fields(self, &n);
    for (size_t i = 0; i < n; ++i) f[i] = Py_NewRef(Py_None);
    for (PyObject** p : {&self->coordbuf, &self->condresult, &self->selcoords, &self->chunkmap})
        *p = Py_NewRef(Py_None);

    // Only a weak reference to the table is kept.
    self->tableref = PyWeakref_NewRef(table, nullptr);
    if (!self->tableref) return nullptr;
    PyRef file(PyObject_GetAttrString(table, "_v_file"));
    if (!file) return nullptr;
    set_field(&self->file, file.newref());
    PyRef path(PyObject_GetAttrString(table, "_v_pathname"));
    if (!path) return nullptr;
    set_field(&self->tablepath, path.release());
    PyRef mode(PyObject_GetAttrString(file.get(), "mode"));
    if (!mode) return nullptr;
    PyRef r(PyUnicode_FromString("r"));
    // The file counts as read-only when its mode equals "r".
    const int ro = PyObject_RichCompareBool(mode.get(), r.get(), Py_EQ);
    if (ro < 0) return nullptr;
    self->readonlyflag = ro;
    int64_t chunked;
    if (attr_int64(table, "_chunked", &chunked) < 0) return nullptr;
    self->chunkedflag = static_cast<int32_t>(chunked);
    PyRef colenums(PyObject_GetAttrString(table, "_colenums"));
    if (!colenums) return nullptr;
    const Py_ssize_t ne = PyObject_Length(colenums.get());
    if (ne < 0) return nullptr;
    self->ncolenums = static_cast<int32_t>(ne);
    set_field(&self->colenums, colenums.release());
    if (attr_int64(table, "nrowsinbuf", &self->nrowsinbuf) < 0) return nullptr;
    // nrowsinbuf sizes every buffer and divides the chunk arithmetic, so zero or a negative value
    // is refused.
    if (self->nrowsinbuf < 1) {
        PyErr_SetString(PyExc_ValueError, "a table's rows per buffer must be positive");
        return nullptr;
    }
    if (chunkrows_of(table, &self->chunkrows, self->nrowsinbuf) < 0) return nullptr;
    if (self->chunkrows == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
        return nullptr;
    }
    // Whole chunks per buffer: 1000 rows per buffer with chunks of 300 give 3. A chunk larger than
    // the buffer gives 0, which init_loop refuses for indexed loops.
    self->nchunksinbuf = floordiv(self->nrowsinbuf, self->chunkrows);
    PyRef dtype(PyObject_GetAttrString(table, "_v_dtype"));
    if (!dtype) return nullptr;
    // new_buffer uses dtype as an array descriptor, so it is checked before that call.
    if (!PyArray_DescrCheck(dtype.get())) {
        PyErr_Format(PyExc_TypeError, "the table's _v_dtype must be a NumPy dtype, not %.200s",
                     Py_TYPE(dtype.get())->tp_name);
        return nullptr;
    }
    set_field(&self->dtype, dtype.release());
    PyRef nb(self->vtab->_new_buffer(self, table));
    if (!nb) return nullptr;
    PyObject* d1 = PyDict_New();
    if (!d1) return nullptr;
    set_field(&self->rfieldscache, d1);
    PyObject* d2 = PyDict_New();
    if (!d2) return nullptr;
    set_field(&self->wfieldscache, d2);
    PyObject* s = PySet_New(nullptr);
    if (!s) return nullptr;
    set_field(&self->modcols, s);
    return obj.release();
}

// Visits every owned reference, including the weak-reference object and the last-lookup cache
// entries.
int row_traverse(RowObject* self, visitproc visit, void* arg) {
    size_t n;
    PyObject** f = object_fields(self, &n);
    for (size_t i = 0; i < n; ++i) Py_VISIT(f[i]);
    Py_VISIT(self->coordbuf);
    Py_VISIT(self->condresult);
    Py_VISIT(self->selcoords);
    Py_VISIT(self->chunkmap);
    Py_VISIT(self->tableref);
    Py_VISIT(self->lastkey);
    Py_VISIT(self->lastcache);
    Py_VISIT(self->lastview);
    return 0;
}

int row_clear(RowObject* self) {
    // The raw pointers point into arrays about to go.
    self->coordbuf_data = nullptr;
    self->selcoords_data = nullptr;
    self->chunkmap_data = nullptr;
    self->condresult_data = nullptr;
    // iterflag and the waiting-row counts are zeroed, so a later step ends at once and
    // finalization has nothing to save.
    self->iterflag = 0;
    self->unsaved_nrows = 0;
    self->mod_nrows = 0;
    size_t n;
    PyObject** f = object_fields(self, &n);
    // Object fields go back to None rather than null, keeping them non-null for the code that
    // reads them.
    for (size_t i = 0; i < n; ++i) Py_XSETREF(f[i], Py_NewRef(Py_None));
    for (PyObject** p : {&self->coordbuf, &self->condresult, &self->selcoords, &self->chunkmap})
        Py_XSETREF(*p, Py_NewRef(Py_None));
    Py_CLEAR(self->tableref);
    Py_CLEAR(self->lastkey);
    Py_CLEAR(self->lastcache);
    Py_CLEAR(self->lastview);
    return 0;
}

// Rows still waiting in the buffers when the Row goes are saved, not dropped.
void row_finalize(RowObject* self) {
    // Nothing is waiting, so nothing is saved.
    if (self->unsaved_nrows <= 0 && self->mod_nrows <= 0) return;
    ErrorStash stash;
    // A finalizer cannot raise, so a failed save is reported as unraisable.
    if (save_waiting_rows(self) < 0) PyErr_WriteUnraisable(as_object(self));
}

void row_dealloc(RowObject* self) {
    // If the finalizer resurrected the object, deallocation stops here.
    if (PyObject_CallFinalizerFromDealloc(as_object(self)) < 0) return;  // resurrected
    // The object is untracked before clearing, so the collector never sees it half cleared.
    PyObject_GC_UnTrack(self);
    if (self->weakreflist) PyObject_ClearWeakRefs(as_object(self));
    size_t n;
    PyObject** f = object_fields(self, &n);
    for (size_t i = 0; i < n; ++i) Py_CLEAR(f[i]);
    Py_CLEAR(self->coordbuf);
    Py_CLEAR(self->condresult);
    Py_CLEAR(self->selcoords);
    Py_CLEAR(self->chunkmap);
    Py_CLEAR(self->tableref);
    Py_CLEAR(self->lastkey);
    Py_CLEAR(self->lastcache);
    Py_CLEAR(self->lastview);
    // matches is the raw PyMem buffer grown by find_matches; PyMem_Free accepts null.
    PyMem_Free(self->matches);
    self->matches = nullptr;
    Py_TYPE(self)->tp_free(as_object(self));
}

// The Python-visible methods of Row.
PyMethodDef row_methods[] = {
    VX_METHOD("_iter", py_iter, METH_VARARGS | METH_KEYWORDS,
              "_iter(start=0, stop=0, step=1, coords=None, chunkmap=None)\n--\n\n"
              "Set up a loop over the table and return the Row to iterate."),
    VX_METHOD("_fill_col", py_fill_col, METH_VARARGS | METH_KEYWORDS,
              "_fill_col(result, start, stop, step, field)\n--\n\n"
              "Read `field` of rows start:stop:step into `result`."),
    VX_METHOD("append", py_row_append, METH_NOARGS,
              "append()\n--\n\nAdd the current row at the end of the table (buffered)."),
    VX_METHOD("_flush_buffered_rows", py_flush_buffered_rows, METH_NOARGS,
              "_flush_buffered_rows()\n--\n\nSave the appended rows waiting in the buffer."),
    VX_METHOD("_get_unsaved_nrows", py_get_unsaved_nrows, METH_NOARGS,
              "_get_unsaved_nrows()\n--\n\nThe number of appended rows waiting."),
    VX_METHOD("update", py_row_update, METH_NOARGS,
              "update()\n--\n\nWrite the current row back to the table (buffered)."),
    VX_METHOD("_flush_mod_rows", py_flush_mod_rows, METH_NOARGS,
              "_flush_mod_rows()\n--\n\nWrite the updated rows waiting in the buffer."),
    VX_METHOD("fetch_all_fields", py_fetch_all_fields, METH_NOARGS,
              "fetch_all_fields()\n--\n\nA copy of the current row as a NumPy record."),
    VX_METHOD("__reduce__", refuse_pickling, METH_NOARGS, nullptr),
    VX_METHOD("__reduce_ex__", refuse_pickling, METH_O, nullptr),
    VX_METHOD_END,
};

}  // namespace

// Positional initialization, so the order must match the fields of RowMethods.
RowMethods row_native_methods = {
    new_buffer, init_loop, next_indexed, next_coords, next_inkernel, next_general, finish_riterator,
};

PyTypeObject RowType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "vellix.rowcore.Row";
    t.tp_basicsize = sizeof(RowObject);
    // GC support works with row_traverse and row_clear; the type can be subclassed.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "Row(table)\n--\n\nThe row iterator and field accessor of a table.";
    t.tp_new = VX_ENTRY(row_new);
    t.tp_dealloc = reinterpret_cast<destructor>(VX_ENTRY(row_dealloc));
    t.tp_finalize = reinterpret_cast<destructor>(VX_ENTRY(row_finalize));
    t.tp_traverse = reinterpret_cast<traverseproc>(VX_ENTRY(row_traverse));
    t.tp_clear = reinterpret_cast<inquiry>(VX_ENTRY(row_clear));
    t.tp_iter = VX_ENTRY(row_iter);
    t.tp_iternext = reinterpret_cast<iternextfunc>(VX_ENTRY(row_iternext));
    t.tp_methods = row_methods;
    t.tp_getset = row_getset;
    t.tp_as_mapping = &row_as_mapping;
    t.tp_as_sequence = &row_as_sequence;
    t.tp_str = reinterpret_cast<reprfunc>(VX_ENTRY(row_str));
    // repr and str share one function.
    t.tp_repr = reinterpret_cast<reprfunc>(VX_ENTRY(row_str));
    // Lets weak references to a Row be made.
    t.tp_weaklistoffset = offsetof(RowObject, weakreflist);
    return t;
}();

}  // namespace vx::rowcore
