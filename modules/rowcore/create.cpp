// Table creation: the on-disk and in-memory row types from the column description, the
// choice of the Blosc2 direct paths, the dataset with its filters and initial rows, and the
// system attributes.
#include "internal.h"

#include <cstdio>

#include "attr.h"

namespace vx::rowcore {

namespace {

// create_nested_type(description, byteorder) as an identifier (-1 when the build failed).
int nested_type(PyObject* description, PyObject* byteorder, hid_t* out) {
    PyRef fn = global("create_nested_type");
    if (!fn) return -1;
    PyRef r(PyObject_CallFunctionObjArgs(fn.get(), description, byteorder, nullptr));
    if (!r) return -1;
    return to_hid(r.get(), out);
}

// A new reference, or null with the Python exception set.
PyRef attr(PyObject* o, const char* name) {
    return PyRef(PyObject_GetAttrString(o, name));
}

// Reads an integer attribute into an int. A value outside the int32 range, such as 2**31, raises
// OverflowError instead of being truncated.
int attr_int(PyObject* o, const char* name, int* out) {
    PyRef v = attr(o, name);
    if (!v) return -1;
    const long x = PyLong_AsLong(v.get());
    // -1 is a legitimate value, so PyErr_Occurred tells it apart from a conversion failure.
    if (x == -1 && PyErr_Occurred()) return -1;
    if (x < INT32_MIN || x > INT32_MAX) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    *out = static_cast<int>(x);
    return 0;
}

// 1 if a equals the text b, 0 if not, -1 with an exception set.
int text_equals(PyObject* a, const char* b) {
    PyRef s(PyUnicode_FromString(b));
    if (!s) return -1;
    return PyObject_RichCompareBool(a, s.get(), Py_EQ);
}

// The "Can't set attribute '<attr>' in table:\n <name>." error.
PyObject* raise_attr_failed(PyObject* self, const char* attrname) {
    PyRef name(PyObject_Str(as_table(self)->leaf.node.name));
    if (!name) return nullptr;
    PyRef msg(
        PyUnicode_FromFormat("Can't set attribute '%s' in table:\n %S.", attrname, name.get()));
    return raise_hdf5_obj(msg.get());
}

// The buffer of `obj` (None: none) as the source of `rows` rows of `rowsize` bytes.
int source_buffer(PyObject* obj, const char* what, hsize_t rows, size_t rowsize, const void** out) {
    *out = nullptr;
    if (obj == Py_None) return 0;
    if (!PyArray_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be a NumPy array, not %.200s", what,
                     Py_TYPE(obj)->tp_name);
        return -1;
    }
    // The array must cover rows × rowsize bytes. For example, _v_wdflts is checked for exactly one
    // row of the on-disk size.
    if (check_rows_buffer(obj, what, rows, rowsize, false) < 0) return -1;
    *out = PyArray_DATA(as_array(obj));
    return 0;
}

}  // namespace

// Creates the table dataset. It builds the on-disk row type in the table's byte order and the
// in-memory type in sys.byteorder, then reads nrows, chunkshape and the default-row and
// initial-row buffers. It decides the two Blosc2 direct-path flags, creates the dataset with
// H5TBOmake_table and writes the CLASS, VERSION, TITLE, NROWS and FIELD_i_NAME attributes when
// they are wanted. Finally it sets _chunked and chunk_op and returns the dataset id.
PyObject* py_create_table(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* const kwlist[] = {"title", "complib", "obversion", nullptr};
    PyObject* a[3];
    if (parse("_create_table", args, kwds, kwlist, a) < 0) return nullptr;
    TableObject* self = as_table(self_obj);
    PyRef title = encode_utf8(a[0]);
    // Each step runs only if the one before it succeeded, so a single null check on the last
    // result covers the whole chain.
    PyRef complib = title ? encode_utf8(a[1]) : PyRef();
    PyRef obversion = complib ? encode_utf8(a[2]) : PyRef();
    PyRef name = obversion ? encode_utf8(self->leaf.node.name) : PyRef();
    if (!name) return nullptr;

    PyRef description = attr(self_obj, "description");
    PyRef byteorder = description ? attr(self_obj, "byteorder") : PyRef();
    PyRef sys = byteorder ? PyRef(PyImport_ImportModule("sys")) : PyRef();
    PyRef sys_order = sys ? attr(sys.get(), "byteorder") : PyRef();
    if (!sys_order) return nullptr;
    if (nested_type(description.get(), byteorder.get(), &self->leaf.disk_type_id) < 0)
        return nullptr;
    if (nested_type(description.get(), sys_order.get(), &self->leaf.type_id) < 0) return nullptr;
    // When the disk type could not be built, the size is 0.
    const size_t disk_size =
        self->leaf.disk_type_id >= 0 ? H5Tget_size(self->leaf.disk_type_id) : 0;

    hsize_t nrows, chunklen;
    if (attr_hsize(self_obj, "nrows", &nrows) < 0) return nullptr;
    PyRef chunkshape = attr(self_obj, "chunkshape");
    if (!chunkshape) return nullptr;
    PyRef chunk0(PySequence_GetItem(chunkshape.get(), 0));
    if (!chunk0 || to_hsize(chunk0.get(), &chunklen) < 0) return nullptr;

    PyRef wdflts = attr(self_obj, "_v_wdflts");
    PyRef recarray = wdflts ? attr(self_obj, "_v_recarray") : PyRef();
    if (!recarray) return nullptr;
    const void* fill = nullptr;
    const void* data = nullptr;
    // Either buffer may be None, in which case H5TBOmake_table receives null for it.
    if (source_buffer(wdflts.get(), "_v_wdflts", 1, disk_size, &fill) < 0 ||
        source_buffer(recarray.get(), "_v_recarray", nrows, disk_size, &data) < 0)
        return nullptr;

    // The direct Blosc2 paths store rows as they are in memory: only for rows whose bytes
    // are the file's, with the Blosc2 filter alone.
    PyRef filters = attr(self_obj, "filters");
    if (!filters) return nullptr;
    hbool_t write_ok = 0;
    {
        const int same_order = PyObject_RichCompareBool(byteorder.get(), sys_order.get(), Py_EQ);
        if (same_order < 0) return nullptr;
        if (same_order) {
            PyRef f32 = attr(filters.get(), "fletcher32");
            if (!f32) return nullptr;
            const int has_f32 = PyObject_IsTrue(f32.get());
            if (has_f32 < 0) return nullptr;
            if (!has_f32) {
                PyRef lib = attr(filters.get(), "complib");
                if (!lib) return nullptr;
                // A complib of None leaves write_ok at 0, as do a different byte order or
                // fletcher32 being on.
                if (lib.get() != Py_None) {
                    PyRef r(PyObject_CallMethod(lib.get(), "startswith", "s", "blosc2"));
                    if (!r) return nullptr;
                    const int t = PyObject_IsTrue(r.get());
                    if (t < 0) return nullptr;
                    write_ok = t ? 1 : 0;
                }
            }
        }
    }
    // read_ok is set only when write_ok is. Off Windows it follows write_ok; on Windows it also
    // needs the file's mode to be "r".
    hbool_t read_ok = 0;
    if (write_ok) {
        PyRef platform(PyImport_ImportModule("platform"));
        PyRef system(platform ? PyObject_CallMethod(platform.get(), "system", nullptr) : nullptr);
        PyRef lowered(system ? PyObject_CallMethod(system.get(), "lower", nullptr) : nullptr);
        if (!lowered) return nullptr;
        const int windows = text_equals(lowered.get(), "windows");
        if (windows < 0) return nullptr;
        if (!windows) {
            read_ok = 1;
        } else {
            PyRef file = attr(self_obj, "_v_file");
            PyRef mode = file ? attr(file.get(), "mode") : PyRef();
            if (!mode) return nullptr;
            const int r = text_equals(mode.get(), "r");
            if (r < 0) return nullptr;
            read_ok = r ? 1 : 0;
        }
    }
    self->blosc2_support_write = write_ok;
    self->blosc2_support_read = read_ok;

    PyRef classid = attr(self_obj, "_c_classid");
    PyRef enc_class = classid ? encode_utf8(classid.get()) : PyRef();
    if (!enc_class) return nullptr;

    // The block size comes from the environment variable QN_DEFAULT_B2_BLOCKSIZE, which defaults
    // to "0". The value goes through int(), so text that is not an integer raises here.
    hsize_t block_size = 0;
    {
        PyRef os(PyImport_ImportModule("os"));
        PyRef environ = os ? attr(os.get(), "environ") : PyRef();
        PyRef v(environ ? PyObject_CallMethod(environ.get(), "get", "ss", "QN_DEFAULT_B2_BLOCKSIZE",
                                              "0")
                        : nullptr);
        PyRef n(v ? PyNumber_Long(v.get()) : nullptr);
        if (!n || to_hsize(n.get(), &block_size) < 0) return nullptr;
    }

    int complevel, shuffle, fletcher32;
    if (attr_int(filters.get(), "complevel", &complevel) < 0 ||
        attr_int(filters.get(), "shuffle_bitshuffle", &shuffle) < 0 ||
        attr_int(filters.get(), "fletcher32", &fletcher32) < 0)
        return nullptr;
    uint64_t track;
    {
        PyRef tt = attr(self_obj, "_want_track_times");
        if (!tt || to_unsigned(tt.get(), &track, "hbool_t", 1) < 0) return nullptr;
    }
    // When initial rows are given, their buffer was sized by the disk row. It is refused if the
    // in-memory row has a different size.
    if (data != nullptr && disk_size != 0 && H5Tget_size(self->leaf.type_id) != disk_size) {
        PyErr_SetString(PyExc_ValueError,
                        "the description's in-memory and on-disk rows differ in size");
        return nullptr;
    }

    // The dataset is created here, with the default row, the initial rows and the direct-write
    // flag chosen above.
    self->leaf.dataset_id = H5TBOmake_table(
        PyBytes_AS_STRING(title.get()), self->leaf.node.parent_id, PyBytes_AS_STRING(name.get()),
        PyBytes_AS_STRING(obversion.get()), PyBytes_AS_STRING(enc_class.get()),
        self->leaf.disk_type_id, nrows, chunklen, block_size, fill, complevel,
        PyBytes_AS_STRING(complib.get()), shuffle, fletcher32, static_cast<hbool_t>(track),
        self->blosc2_support_write, data);
    if (self->leaf.dataset_id < 0) return raise_hdf5("Problems creating the table");

    const int want = sys_attrs_wanted(self_obj);
    if (want < 0) return nullptr;
    if (want) {
        const hid_t d = self->leaf.dataset_id;
        struct Text {
            const char* attr;
            PyObject* bytes;
        };
        // The three strings are written with their exact byte lengths, taken from the encoded
        // bytes.
        for (const Text& t : {Text{"CLASS", enc_class.get()}, Text{"VERSION", obversion.get()},
                              Text{"TITLE", title.get()}}) {
            if (H5ATTRset_attribute_string(d, t.attr, PyBytes_AS_STRING(t.bytes),
                                           static_cast<hsize_t>(PyBytes_GET_SIZE(t.bytes)), 1) < 0)
                return raise_attr_failed(self_obj, t.attr);
        }
        PyRef i64 = global("H5T_STD_I64");
        hid_t i64_type;
        if (!i64 || to_hid(i64.get(), &i64_type) < 0) return nullptr;
        const int64_t n = static_cast<int64_t>(nrows);
        // NROWS is written as a scalar of the H5T_STD_I64 type, holding the row count given at
        // creation.
        if (H5ATTRset_attribute(d, "NROWS", i64_type, 0, nullptr, &n) < 0)
            return raise_attr_failed(self_obj, "NROWS");
        PyRef names = attr(description.get(), "_v_names");
        PyRef it(names ? PyObject_GetIter(names.get()) : nullptr);
        if (!it) return nullptr;
        int i = 0;
        // One attribute per name in description._v_names, numbered from 0. For example, names
        // ("a", "b") give FIELD_0_NAME = "a" and FIELD_1_NAME = "b".
        for (PyRef col(PyIter_Next(it.get())); col; col.reset(PyIter_Next(it.get())), ++i) {
            char attrname[128];
            std::snprintf(attrname, sizeof attrname, "FIELD_%d_NAME", i);
            PyRef enc = encode_utf8(col.get());
            if (!enc) return nullptr;
            if (H5ATTRset_attribute_string(d, attrname, PyBytes_AS_STRING(enc.get()),
                                           static_cast<hsize_t>(PyBytes_GET_SIZE(enc.get())),
                                           1) < 0)
                return raise_attr_failed(self_obj, attrname);
        }
        // PyIter_Next returns null both when the iterator is exhausted and when it fails; only the
        // failure leaves an exception set.
        if (PyErr_Occurred()) return nullptr;
    }
    if (PyObject_SetAttrString(self_obj, "_chunked", Py_True) < 0) return nullptr;
    PyRef itemsize_obj = attr(description.get(), "_v_itemsize");
    uint64_t itemsize;
    if (!itemsize_obj || to_unsigned(itemsize_obj.get(), &itemsize, "size_t") < 0) return nullptr;
    // chunk_op stores the row size as int32, so larger item sizes are refused.
    if (itemsize > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int32");
        return nullptr;
    }
    // chunk_op records the row size and the rows per chunk; the third member is left null.
    self->chunk_op = chunk_op_info{static_cast<int32_t>(itemsize), chunklen, nullptr};
    return PyLong_FromLongLong(self->leaf.dataset_id);
}

}  // namespace vx::rowcore
