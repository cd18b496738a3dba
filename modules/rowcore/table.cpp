// Table: the extension base of the Python layer's table class.  Its layout extends Leaf's,
// its native method list begins with Leaf's two.  Here: the type itself, the Time64 and
// byte-order conversion of record buffers, the cached read of one chunk, and the
// conversions the other files share.
#include "internal.h"

#include <cstring>

#include "utils.h"

namespace vx::rowcore {

// ---------------------------------------------------------------- conversions

int to_unsigned(PyObject* obj, uint64_t* out, const char* ctype, uint64_t max) {
    // Converts any object with __index__ to an unsigned value no greater than `max`. Negatives are
    // rejected by comparing with zero before conversion, so -1 gives the "negative" message rather
    // than a wrap. For example, with max 255, the value 300 gives "too large", and 2**64 fails
    // inside the C conversion and gets the same message.
    PyRef idx(PyNumber_Index(obj));
    if (!idx) return -1;
    PyRef zero(PyLong_FromLong(0));
    if (!zero) return -1;
    const int negative = PyObject_RichCompareBool(idx.get(), zero.get(), Py_LT);
    if (negative < 0) return -1;
    if (negative) {
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", ctype);
        return -1;
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    // The conversion returns all ones both on failure and for the real value 2**64-1, so only a
    // set error tells them apart. The conversion's own error is replaced so that every overflow
    // reads alike.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", ctype);
        return -1;
    }
    if (v > max) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", ctype);
        return -1;
    }
    *out = v;
    return 0;
}

// Looks up attribute `name` of `obj` and converts it with to_hsize. A missing attribute returns -1
// with the lookup's error still set.
int attr_hsize(PyObject* obj, const char* name, hsize_t* out) {
    PyRef v(PyObject_GetAttrString(obj, name));
    if (!v) return -1;
    return to_hsize(v.get(), out);
}

// None is let through here; callers that need an array must reject None themselves.
int check_array_or_none(PyObject* recarr, const char* what) {
    if (recarr == Py_None || PyArray_Check(recarr)) return 0;
    PyErr_Format(PyExc_TypeError,
                 "Argument '%s' has incorrect type (expected numpy.ndarray, got %.200s)", what,
                 Py_TYPE(recarr)->tp_name);
    return -1;
}

// Checks that `arr` can serve as a raw buffer of `rows` table rows. It must be a C-contiguous
// NumPy array with no object items, be writeable when asked, and have items exactly `rowsize`
// bytes wide. A `rowsize` of 0 skips the size checks.
int check_rows_buffer(PyObject* arr, const char* what, hsize_t rows, size_t rowsize,
                      bool writable) {
    if (!PyArray_Check(arr)) {
        PyErr_Format(PyExc_TypeError, "%s must be a NumPy array, not %.200s", what,
                     Py_TYPE(arr)->tp_name);
        return -1;
    }
    PyArrayObject* a = as_array(arr);
    if (!PyArray_IS_C_CONTIGUOUS(a)) {
        PyErr_Format(PyExc_ValueError, "%s must be a C-contiguous array", what);
        return -1;
    }
    if (writable && !PyArray_ISWRITEABLE(a)) {
        PyErr_Format(PyExc_ValueError, "%s must be a writeable array", what);
        return -1;
    }
    if (PyDataType_REFCHK(PyArray_DESCR(a))) {
        PyErr_Format(PyExc_TypeError, "%s cannot hold Python objects", what);
        return -1;
    }
    // Rows of another size would be read or written shifted: one item is one table row.
    if (rowsize != 0 && static_cast<size_t>(PyArray_ITEMSIZE(a)) != rowsize) {
        PyErr_Format(PyExc_ValueError, "%s has items of %d bytes; the table's rows are %zu bytes",
                     what, static_cast<int>(PyArray_ITEMSIZE(a)), rowsize);
        return -1;
    }
    // Dividing the byte count, instead of multiplying rows by rowsize, keeps the check free of
    // overflow. For example, 150 bytes with 16-byte rows holds 9 rows, so asking for 10 fails.
    const uint64_t have = static_cast<uint64_t>(PyArray_NBYTES(a));
    if (rowsize != 0 && rows > have / rowsize) {
        PyErr_Format(PyExc_ValueError, "%s holds %llu bytes, too few for %llu rows of %zu bytes",
                     what, static_cast<unsigned long long>(have),
                     static_cast<unsigned long long>(rows), rowsize);
        return -1;
    }
    return 0;
}

// Gives the owning file's name as a bytes object, or an empty PyRef with an error set. Path
// objects go through __fspath__, bytes are returned as they are, and str is encoded as UTF-8.
PyRef encoded_filename(PyObject* self) {
    PyRef file(PyObject_GetAttrString(self, "_v_file"));
    if (!file) return file;
    PyRef name(PyObject_GetAttrString(file.get(), "filename"));
    if (!name) return name;
    // The layer keeps the name as the user gave it: a str, bytes or a path object.
    if (!PyUnicode_Check(name.get()) && PyObject_HasAttrString(name.get(), "__fspath__"))
        name.reset(PyOS_FSPath(name.get()));
    if (!name) return name;
    if (PyBytes_Check(name.get())) return name;
    PyRef b(PyObject_CallMethod(name.get(), "encode", "s", "utf8"));
    if (!b) return b;
    if (!PyBytes_Check(b.get())) {
        PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(b.get())->tp_name);
        return PyRef();
    }
    return b;
}

// Calls the object's _clean_chunk_addrs through attribute lookup, so a Python-level override is
// the one that runs. Returns 0 on success and -1 on error.
int call_clean_chunk_addrs(PyObject* self) {
    PyRef r(PyObject_CallMethod(self, "_clean_chunk_addrs", nullptr));
    return r ? 0 : -1;
}

// Returns the truth value of the file's params entry "QUARNEL_SYS_ATTRS", as 1 or 0, or -1 with an
// error set.
int sys_attrs_wanted(PyObject* self) {
    PyRef file(PyObject_GetAttrString(self, "_v_file"));
    if (!file) return -1;
    PyRef params(PyObject_GetAttrString(file.get(), "params"));
    if (!params) return -1;
    PyRef v(PyObject_GetItem(params.get(), PyRef(PyUnicode_FromString("QUARNEL_SYS_ATTRS")).get()));
    if (!v) return -1;
    return PyObject_IsTrue(v.get());
}

// The byte size of one table row, taken from the row type. It is 0 while no type identifier is
// held (negative id), and callers treat 0 as unusable.
size_t row_size(TableObject* self) {
    const hid_t t = self->leaf.type_id;
    return t >= 0 ? H5Tget_size(t) : 0;
}

namespace {

// ---------------------------------------------------------------- native methods

PyObject* convert_time64_(TableObject*, PyArrayObject* nparr, hsize_t nrecords, int sense) {
    const int nd = PyArray_NDIM(nparr);
    if (nd == 0) {
        PyErr_SetString(PyExc_TypeError, "len() of unsized object");
        return nullptr;
    }
    // A 0-d array or an empty first axis would make the per-record count undefined. These two
    // errors mirror what Python's len() and division would raise.
    const npy_intp length = PyArray_DIM(nparr, 0);
    if (length == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
        return nullptr;
    }
    const npy_intp stride = PyArray_STRIDE(nparr, 0);
    // `per_record` is the number of 8-byte items in one record. For example, shape (100, 2) gives
    // 200 / 100 = 2.
    const npy_intp per_record = PyArray_SIZE(nparr) / length;
    // The conversion walks the memory itself: only within the array, 8-byte items
    // contiguous inside each record, and never past its rows.
    bool ok = PyArray_ITEMSIZE(nparr) == 8 && PyArray_ISWRITEABLE(nparr) && stride >= 0 &&
              nrecords <= static_cast<hsize_t>(length);
    npy_intp expect = 8;
    // Walks the inner axes from last to first, requiring each stride to equal the bytes of the
    // axes inside it. Axes of length 1 are skipped because their stride is never used. For shape
    // (100, 2), axis 1 must have stride 8.
    for (int i = nd - 1; ok && i >= 1; --i) {
        if (PyArray_DIM(nparr, i) > 1 && PyArray_STRIDE(nparr, i) != expect) ok = false;
        expect *= PyArray_DIM(nparr, i);
    }
    // With a first-axis stride smaller than one record's 8 * per_record bytes, consecutive records
    // would overlap. This only matters when more than one record is converted.
    if (ok && nrecords > 1 && stride < per_record * 8) ok = false;
    if (!ok) {
        PyErr_Format(PyExc_ValueError,
                     "Time64 values are converted in place in a writeable column of 8-byte "
                     "items with at least %llu rows",
                     static_cast<unsigned long long>(nrecords));
        return nullptr;
    }
    // Once the layout is proven, the raw pointer, the first-axis stride in bytes, the record count
    // and the items per record are handed to the converter, which works in place.
    conv_float64_timeval32(PyArray_DATA(nparr), 0, static_cast<size_t>(stride),
                           static_cast<int64_t>(nrecords), static_cast<uint64_t>(per_record),
                           sense);
    Py_RETURN_NONE;
}

}  // namespace

PyObject* py_convert_types(PyObject* self, PyObject* args, PyObject* kwds);

namespace {

// True when `attr` is this type's own _convert_types bound to an object.
bool is_own_convert_types(PyObject* attr) {
    // Used to tell whether a subclass has replaced _convert_types: the bound attribute then wraps
    // some other function.
    return PyCFunction_Check(attr) && PyCFunction_GET_FUNCTION(attr) == VX_CFUNC(py_convert_types);
}

// Converts the time columns of `arr` in place. For sense 1 it first byte-swaps, in place, every
// time32/time64 column whose descriptor's _byteorder differs from the platform's. Then, for either
// sense, it runs _convert_time64_ on each Time64 column through the native method table, so a
// replaced entry there is honoured.
PyObject* convert_types_body(TableObject* self, PyObject* arr, hsize_t nrecords, int sense) {
    PyObject* self_obj = as_object(self);
    PyRef get_field = global("get_nested_field");
    if (!get_field) return nullptr;
    if (sense == 1) {
        PyRef names(PyObject_GetAttrString(self_obj, "colpathnames"));
        // Each lookup runs only if the previous one succeeded, so the single null check below
        // covers all four.
        PyRef coltypes(names ? PyObject_GetAttrString(self_obj, "coltypes") : nullptr);
        PyRef coldescrs(coltypes ? PyObject_GetAttrString(self_obj, "coldescrs") : nullptr);
        PyRef platform(coldescrs ? global("platform_byteorder") : PyRef());
        if (!platform) return nullptr;
        PyRef it(PyObject_GetIter(names.get()));
        if (!it) return nullptr;
        for (PyRef p(PyIter_Next(it.get())); p; p.reset(PyIter_Next(it.get()))) {
            PyRef type(PyObject_GetItem(coltypes.get(), p.get()));
            if (!type) return nullptr;
            int is_time = 0;
            for (const char* t : {"time32", "time64"}) {
                PyRef s(PyUnicode_FromString(t));
                const int eq = PyObject_RichCompareBool(type.get(), s.get(), Py_EQ);
                if (eq < 0) return nullptr;
                is_time |= eq;
            }
            if (!is_time) continue;
            PyRef d(PyObject_GetItem(coldescrs.get(), p.get()));
            if (!d) return nullptr;
            const int has = PyObject_HasAttrString(d.get(), "_byteorder");
            // Columns whose descriptor has no _byteorder are left untouched.
            if (!has) continue;
            PyRef bo(PyObject_GetAttrString(d.get(), "_byteorder"));
            if (!bo) return nullptr;
            const int ne = PyObject_RichCompareBool(bo.get(), platform.get(), Py_NE);
            if (ne < 0) return nullptr;
            if (!ne) continue;
            PyRef col(PyObject_CallFunctionObjArgs(get_field.get(), arr, p.get(), nullptr));
            if (!col) return nullptr;
            PyRef r(PyObject_CallMethod(col.get(), "byteswap", "O", Py_True));
            if (!r) return nullptr;
        }
        // PyIter_Next returns null both at the end and on failure; only a pending error separates
        // the two.
        if (PyErr_Occurred()) return nullptr;
    }
    PyRef t64(PyObject_GetAttrString(self_obj, "_time64colnames"));
    if (!t64) return nullptr;
    PyRef it(PyObject_GetIter(t64.get()));
    if (!it) return nullptr;
    for (PyRef p(PyIter_Next(it.get())); p; p.reset(PyIter_Next(it.get()))) {
        PyRef col(PyObject_CallFunctionObjArgs(get_field.get(), arr, p.get(), nullptr));
        if (!col) return nullptr;
        // get_nested_field may return any object, but the Time64 conversion needs a real array to
        // check its layout.
        if (!PyArray_Check(col.get())) {
            PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to numpy.ndarray",
                         Py_TYPE(col.get())->tp_name);
            return nullptr;
        }
        PyRef r(methods_of(self)->_convert_time64_(self, as_array(col.get()), nrecords, sense));
        if (!r) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// The native entry for _convert_types. For an exact Table the lookup is skipped. For a subclass, a
// Python-level _convert_types that is not this type's own is called with recarr, nrecords and
// sense, and its result is returned.
PyObject* convert_types_native(TableObject* self, PyArrayObject* recarr, hsize_t nrecords,
                               int sense) {
    PyObject* self_obj = as_object(self);
    if (Py_TYPE(self_obj) != &TableType) {
        PyRef attr(PyObject_GetAttrString(self_obj, "_convert_types"));
        if (!attr) return nullptr;
        if (!is_own_convert_types(attr.get()))
            return PyObject_CallFunction(attr.get(), "OKi", reinterpret_cast<PyObject*>(recarr),
                                         static_cast<unsigned long long>(nrecords), sense);
    }
    return convert_types_body(self, reinterpret_cast<PyObject*>(recarr), nrecords, sense);
}

// Reads chunk `nchunk` into `iobuf` starting at row `cstart`, using the table's NumCache. It
// returns the number of rows placed, or 0 with an error set. The LeafUse guard keeps the leaf open
// for the call, and a closed leaf raises instead.
hsize_t read_chunk(TableObject* self, hsize_t nchunk, PyArrayObject* iobuf, int64_t cstart) {
    PyObject* self_obj = as_object(self);
    nodecore::LeafUse use(&self->leaf);
    if (!use) {
        nodecore::raise_closed_leaf(self_obj);
        return 0;
    }
    PyRef filename = encoded_filename(self_obj);
    if (!filename) return 0;
    hsize_t nrows = 0;
    if (attr_hsize(self_obj, "nrows", &nrows) < 0) return 0;
    if (self->blosc2_support_read) {
        const hsize_t chunklen = self->chunk_op.chunkshape;
        // The chunk count rounds up. For example, 250 rows in chunks of 100 gives 3, whose
        // addresses are refreshed for the Blosc2 read path.
        const hsize_t nchunks = chunklen ? (nrows + chunklen - 1) / chunklen : 0;
        fill_chunk_addrs(self->leaf.dataset_id, nchunks, &self->chunk_op);
    }
    PyRef cache_obj(PyObject_GetAttrString(self_obj, "_chunkcache"));
    if (!cache_obj) return 0;
    if (!PyObject_TypeCheck(cache_obj.get(), kc.NumCache)) {
        PyErr_Format(PyExc_TypeError, "_chunkcache must be a NumCache, not %.200s",
                     Py_TYPE(cache_obj.get())->tp_name);
        return 0;
    }
    auto* cache = reinterpret_cast<keepcore::NumCacheObject*>(cache_obj.get());
    const size_t rowsize = row_size(self);
    // The cache copies whole rows of `slotsize` table rows: they must be this table's.
    if (rowsize == 0 || cache->itemsize != static_cast<int64_t>(rowsize) || cache->slotsize <= 0 ||
        static_cast<uint64_t>(cache->slotsize) != self->chunk_op.chunkshape) {
        PyErr_Format(PyExc_ValueError,
                     "the chunk cache holds rows of %lld items of %lld bytes; this table has "
                     "chunks of %llu rows of %zu bytes",
                     static_cast<long long>(cache->slotsize),
                     static_cast<long long>(cache->itemsize),
                     static_cast<unsigned long long>(self->chunk_op.chunkshape), rowsize);
        return 0;
    }
    const hsize_t slot_rows = static_cast<hsize_t>(cache->slotsize);
    if (cstart < 0) {
        PyErr_SetString(PyExc_ValueError, "the chunk start in the I/O buffer is negative");
        return 0;
    }
    if (check_rows_buffer(reinterpret_cast<PyObject*>(iobuf), "iobuf",
                          static_cast<hsize_t>(cstart) + slot_rows, rowsize, true) < 0)
        return 0;
    // Bounding `nchunk` first keeps `nchunk * slot_rows` within nrows + slot_rows.
    if (nchunk > nrows / slot_rows + 1) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to hsize_t");
        return 0;
    }
    // The last chunk may be short. For example, with nrows 250 and 100-row chunks, chunk 2 starts
    // at 200 and yields 50 rows, while chunk 3 starts at 300 and is refused.
    hsize_t rows = slot_rows;
    const hsize_t start = nchunk * slot_rows;
    if (start + rows > nrows) {
        if (start > nrows) {
            PyErr_SetString(PyExc_OverflowError, "can't convert negative value to hsize_t");
            return 0;
        }
        rows = nrows - start;
    }
    auto* dest = static_cast<char*>(PyArray_DATA(iobuf)) + cstart * static_cast<int64_t>(rowsize);
    const auto* m = keepcore::numcache_methods(cache);
    // A non-negative slot is a cache hit: the cached rows are copied straight to `dest` and no
    // file read happens.
    const int64_t slot = m->getslot_(cache, static_cast<int64_t>(nchunk));
    if (PyErr_Occurred()) return 0;
    if (slot >= 0) {
        PyRef r(m->getitem_(cache, slot, dest, 0));
        if (!r) return 0;
        return rows;
    }
    herr_t ret;
    {
        // The GIL is released for the file read. `filename` is still held by its PyRef, so its
        // byte string stays alive meanwhile.
        GilRelease nogil;
        ret = check_rows(self, start, rows);
        if (ret == 0)
            ret = H5TBOread_records(PyBytes_AS_STRING(filename.get()), self->blosc2_support_read,
                                    self->leaf.dataset_id, self->leaf.type_id, start, rows,
                                    self->chunk_op, dest);
    }
    if (ret < 0) {
        raise_hdf5("Problems reading chunk records.");
        return 0;
    }
    // A freshly read chunk is stored in the cache under its chunk number, so later reads of it
    // become hits.
    m->setitem_(cache, static_cast<int64_t>(nchunk), dest, 0);
    if (PyErr_Occurred()) return 0;
    return rows;
}

// ---------------------------------------------------------------- Python methods

}  // namespace

PyObject* py_convert_types(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"recarr", "nrecords", "sense", nullptr};
    PyObject *recarr, *nrec_obj, *sense_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:_convert_types", const_cast<char**>(kwlist),
                                     &recarr, &nrec_obj, &sense_obj))
        return nullptr;
    if (check_array_or_none(recarr, "recarr") < 0) return nullptr;
    hsize_t nrecords;
    if (to_hsize(nrec_obj, &nrecords) < 0) return nullptr;
    // `sense` is read as a C long and then must also fit an int, since the native methods take an
    // int.
    const long sense = PyLong_AsLong(sense_obj);
    if (sense == -1 && PyErr_Occurred()) return nullptr;
    if (sense < INT32_MIN || sense > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return nullptr;
    }
    // check_array_or_none accepted None, but a conversion needs an array.
    if (recarr == Py_None) {
        PyErr_SetString(PyExc_TypeError, "recarr must be a NumPy array, not None");
        return nullptr;
    }
    // Called directly: no override lookup.
    return convert_types_body(as_table(self), recarr, nrecords, static_cast<int>(sense));
}

namespace {

// Leaf's tp_new builds the object. The native method table is then switched to Table's so that
// calls made through the Leaf part reach Table's entries. Identifiers of -1 and null pointers mark
// what is not yet open or allocated, so close and dealloc can find nothing to free.
PyObject* table_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* obj = nc.Leaf->tp_new(type, args, kwds);
    if (obj == nullptr) return nullptr;
    TableObject* t = as_table(obj);
    t->leaf.vtab = &table_native_methods.leaf;
    t->wbuf = nullptr;
    t->chunk_op = chunk_op_info{0, 0, nullptr};
    t->blosc2_support_read = 0;
    t->blosc2_support_write = 0;
    t->unfiltered_dataset_id = -1;
    t->unfiltered_type_id = -1;
    t->unfiltered_chunk_rows = 0;
    return obj;
}

// A table holds native buffers and open identifiers: it cannot be pickled.
PyObject* table_reduce(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError,
                    "self.chunk_op,self.dims,self.wbuf cannot be converted to a Python object "
                    "for pickling");
    return nullptr;
}

// Restoring state is refused with the same error as pickling.
PyObject* table_setstate(PyObject* self, PyObject*) {
    return table_reduce(self, nullptr);
}

// _g_close(): the calls of other threads reading or writing the table end first (later ones
// are refused), then its reader goes, then Leaf closes the dataset.
PyObject* table_g_close(PyObject* self, PyObject*) {
    // The ordering matters: no other thread may still be using the dataset or the reader when they
    // are released.
    nodecore::end_leaf_uses(&as_table(self)->leaf);
    drop_table_reader(self);
    // Leaf's _g_close is fetched from the Leaf class itself and called with self. This reaches the
    // base behaviour even when a subclass overrides _g_close.
    PyRef close(PyObject_GetAttrString(reinterpret_cast<PyObject*>(nc.Leaf), "_g_close"));
    if (!close) return nullptr;
    return PyObject_CallOneArg(close.get(), self);
}

// The reader is dropped before Leaf's dealloc frees the object that holds it.
void table_dealloc(PyObject* self) {
    drop_table_reader(self);
    nc.Leaf->tp_dealloc(self);
}

}  // namespace

// Every entry made with this macro takes positional and keyword arguments.
#define VX_KW_METHOD(name, f, doc) VX_METHOD(name, f, METH_VARARGS | METH_KEYWORDS, doc)

// The Python-visible methods, installed as the type's tp_methods. __reduce__ and __setstate__ both
// refuse, so tables cannot be pickled or restored.
PyMethodDef table_methods[] = {
    VX_KW_METHOD("_convert_types", py_convert_types,
                 "_convert_types(recarr, nrecords, sense)\n--\n\nConverts the time columns of "
                 "`recarr` in place between their in-memory (sense 0) and on-disk (sense 1) "
                 "form."),
    VX_KW_METHOD("_create_table", py_create_table,
                 "_create_table(title, complib, obversion)\n--\n\nCreates the table's dataset."),
    VX_KW_METHOD("_get_info", py_get_info, "_get_info()\n--\n\nOpens the table's dataset."),
    VX_KW_METHOD("_open_append", py_open_append, "_open_append(recarr)"),
    VX_KW_METHOD("_append_records", py_append_records, "_append_records(nrecords)"),
    VX_KW_METHOD("_close_append", py_close_append, "_close_append()"),
    VX_KW_METHOD("_update_records", py_update_records,
                 "_update_records(start, stop, step, recarr)"),
    VX_KW_METHOD("_update_elements", py_update_elements,
                 "_update_elements(nrecords, coords, recarr)"),
    VX_KW_METHOD("_read_records", py_read_records, "_read_records(start, nrecords, recarr)"),
    VX_KW_METHOD("_read_field", py_read_field,
                 "_read_field(start, nrecords, offset, result)\n--\n\nReads the cells of one "
                 "column, each the bytes of one row of `result` found at byte `offset` of a "
                 "table row, of rows start to start + nrecords into `result`; returns how many."),
    VX_KW_METHOD("_read_elements", py_read_elements, "_read_elements(coords, recarr)"),
    VX_KW_METHOD("_remove_rows", py_remove_rows, "_remove_rows(start, stop, step)"),
    VX_KW_METHOD("_clean_chunk_addrs", py_clean_chunk_addrs, "_clean_chunk_addrs()"),
    VX_METHOD("_g_close", table_g_close, METH_NOARGS,
              "_g_close()\n--\n\nClose the table's dataset and identifiers."),
    VX_METHOD("__reduce__", table_reduce, METH_NOARGS, nullptr),
    VX_METHOD("__setstate__", table_setstate, METH_O, nullptr),
    VX_METHOD_END,
};

// Entry order must follow the TableMethods layout: the Leaf part (its two entries are null here),
// then get_nested_type, _convert_time64_, _convert_types and _read_chunk.
TableMethods table_native_methods = {
    {nullptr, nullptr}, get_nested_type, convert_time64_, convert_types_native, read_chunk,
};

// Built once, at static initialisation, from a blank type. Py_TPFLAGS_BASETYPE lets Python
// subclass it, which is why convert_types_native looks for overrides whenever the type is not
// exactly TableType.
PyTypeObject TableType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "vellix.rowcore.Table";
    t.tp_basicsize = sizeof(TableObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc =
        "The records of a Table node: creation, opening, appends, reads, updates and "
        "removals.";
    t.tp_new = VX_ENTRY(table_new);
    t.tp_dealloc = VX_ENTRY(table_dealloc);
    t.tp_methods = table_methods;
    return t;
}();

}  // namespace vx::rowcore
