// AttributeSet: listing, writing, reading and removing the attributes of a node, with the
// package's attribute value encoding in both directions.
#include "internal.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "attr.h"
#include "utils.h"

namespace vx::nodecore {

namespace {

// Reinterprets the Python object as the AttributeSet struct; only valid for objects of
// AttributeSetType or a subclass.
AttributeSetObject* as_aset(PyObject* self) {
    return reinterpret_cast<AttributeSetObject*>(self);
}

// Returns a borrowed reference for use with `%S` in error messages: the bound node name, or None
// when the name has been cleared by aset_clear.
PyObject* aset_name(PyObject* self) {
    PyObject* n = as_aset(self)->name;
    return n ? n : Py_None;
}

// node._v_file.params
PyRef file_params(PyObject* node) {
    // A failed lookup at either step returns an empty PyRef with the Python exception left set, so
    // callers only test for null.
    PyRef file(PyObject_GetAttrString(node, "_v_file"));
    if (!file) return file;
    return PyRef(PyObject_GetAttrString(file.get(), "params"));
}

// ---------------------------------------------------------------- _g_new, _g_list_attr, _g_remove

PyObject* aset_g_new(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    // Binds the set to `node` by storing `node._v_name`; the other methods use this name only in
    // error and warning texts.
    static const char* kwlist[] = {"node", nullptr};
    PyObject* node;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:_g_new", const_cast<char**>(kwlist), &node))
        return nullptr;
    PyObject* name = PyObject_GetAttrString(node, "_v_name");
    if (!name) return nullptr;
    // Py_XSETREF drops the previous name, so calling _g_new again rebinds without leaking.
    Py_XSETREF(as_aset(self_obj)->name, name);
    Py_RETURN_NONE;
}

// Lists the node's attributes by handing the node's HDF5 identifier, obtained through hid_attr, to
// Aiterate.
PyObject* aset_g_list_attr(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"node", nullptr};
    PyObject* node;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:_g_list_attr", const_cast<char**>(kwlist),
                                     &node))
        return nullptr;
    hid_t id = 0;
    if (hid_attr(node, &id) < 0) return nullptr;
    return Aiterate(id);
}

PyObject* aset_g_remove(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"node", "attrname", nullptr};
    PyObject *node, *attrname;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:_g_remove", const_cast<char**>(kwlist), &node,
                                     &attrname))
        return nullptr;
    // The name is encoded before the identifier is fetched, so a name that cannot be encoded fails
    // before any HDF5 call.
    PyRef enc = encode_utf8(attrname);
    if (!enc) return nullptr;
    hid_t id = 0;
    if (hid_attr(node, &id) < 0) return nullptr;
    // Any failure of H5Adelete, including a missing attribute, is reported with the same message.
    if (H5Adelete(id, PyBytes_AS_STRING(enc.get())) < 0)
        return raise_hdf5_fmt("Attribute '%S' exists in node '%S', but cannot be deleted.",
                              attrname, aset_name(self_obj));
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------- _g_setattr

PyObject* set_failed(PyObject* self_obj, PyObject* name) {
    // Builds the error text from the set's `_v_node`; if that lookup fails, its exception is
    // raised instead of the HDF5 one.
    PyRef node(PyObject_GetAttrString(self_obj, "_v_node"));
    if (!node) return nullptr;
    return raise_hdf5_fmt("Can't set attribute '%S' in node:\n %S.", name, node.get());
}

// Routing: NumPy scalars first become 0-d arrays. Arrays of kind V, S, b, i, u, f or c are stored
// as typed HDF5 attributes. Everything else becomes a string attribute: a 0-d Unicode array as
// UTF-8 text, and any other value, including a plain Python str or list, as a pickle.
PyObject* aset_g_setattr(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"node", "name", "value", nullptr};
    PyObject *node, *name, *value_in;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:_g_setattr", const_cast<char**>(kwlist),
                                     &node, &name, &value_in))
        return nullptr;
    // Stays at kCsetDefault except for the UTF-8 text case below.
    int cset = kCsetDefault;
    PyRef encname = encode_utf8(name);
    if (!encname) return nullptr;
    const char* cname = PyBytes_AS_STRING(encname.get());
    hid_t target = 0;
    if (hid_attr(node, &target) < 0) return nullptr;

    PyRef np = global("np");
    if (!np) return nullptr;
    PyRef value = PyRef::borrow(value_in);
    PyRef generic(PyObject_GetAttrString(np.get(), "generic"));
    if (!generic) return nullptr;
    // Example: np.float64(1.5) is an np.generic, becomes a 0-d float64 array, and then takes the
    // typed path with kind 'f'.
    int is_generic = PyObject_IsInstance(value.get(), generic.get());
    if (is_generic < 0) return nullptr;
    if (is_generic) {
        value.reset(PyObject_CallMethod(np.get(), "array", "(O)", value.get()));
        if (!value) return nullptr;
    }

    // kind stays 0 for anything that is not an ndarray. The `kind != 0` test is needed because
    // strchr also matches the terminating NUL, so strchr(s, 0) is never null.
    char kind = 0;
    if (PyArray_Check(value.get()))
        kind = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(value.get()))->kind;
    if (kind != 0 && std::strchr("VSbiufc", kind) != nullptr) {
        value.reset(PyObject_CallMethod(value.get(), "copy", nullptr));  // C order
        if (!value) return nullptr;
        PyRef type_obj;
        // Structured (void) arrays: descr_from_dtype, given the file parameters, yields a
        // description and a byte order. create_nested_type turns them into the HDF5 compound type.
        // The data is then cast to the description's own dtype, so the bytes match the layout of
        // that type.
        if (kind == 'V') {
            PyRef params = file_params(node);
            if (!params) return nullptr;
            PyRef dtype(PyObject_GetAttrString(value.get(), "dtype"));
            if (!dtype) return nullptr;
            PyRef descr_from_dtype = global("descr_from_dtype");
            if (!descr_from_dtype) return nullptr;
            PyRef cargs(PyTuple_Pack(1, dtype.get()));
            PyRef ckw(Py_BuildValue("{s:O}", "qnparams", params.get()));
            if (!cargs || !ckw) return nullptr;
            PyRef pair(PyObject_Call(descr_from_dtype.get(), cargs.get(), ckw.get()));
            if (!pair) return nullptr;
            PyObject *desc, *rabyteorder;
            if (!PyArg_ParseTuple(pair.get(), "OO", &desc, &rabyteorder)) return nullptr;
            PyRef byteorders = global("byteorders");
            if (!byteorders) return nullptr;
            PyRef bo(PyObject_GetItem(byteorders.get(), rabyteorder));
            if (!bo) return nullptr;
            PyRef create_nested_type = global("create_nested_type");
            if (!create_nested_type) return nullptr;
            type_obj.reset(
                PyObject_CallFunctionObjArgs(create_nested_type.get(), desc, bo.get(), nullptr));
            if (!type_obj) return nullptr;
            PyRef rdtype(PyObject_GetAttrString(desc, "_v_dtype"));
            if (!rdtype) return nullptr;
            value.reset(PyObject_CallMethod(value.get(), "astype", "(O)", rdtype.get()));
            if (!value) return nullptr;
        } else {
            // Other kinds: the atom comes from dtype.base, the element type of a subarray dtype.
            // The dtype's byteorder character is mapped through `byteorders` to the value
            // atom_to_hdf5_type expects.
            PyRef dtype(PyObject_GetAttrString(value.get(), "dtype"));
            if (!dtype) return nullptr;
            PyRef base(PyObject_GetAttrString(dtype.get(), "base"));
            if (!base) return nullptr;
            PyRef atom_cls = global("Atom");
            if (!atom_cls) return nullptr;
            PyRef atom(PyObject_CallMethod(atom_cls.get(), "from_dtype", "(O)", base.get()));
            if (!atom) return nullptr;
            PyRef bochar(PyObject_GetAttrString(dtype.get(), "byteorder"));
            if (!bochar) return nullptr;
            PyRef byteorders = global("byteorders");
            if (!byteorders) return nullptr;
            PyRef bo(PyObject_GetItem(byteorders.get(), bochar.get()));
            if (!bo) return nullptr;
            PyRef atom_to_hdf5_type = global("atom_to_hdf5_type");
            if (!atom_to_hdf5_type) return nullptr;
            type_obj.reset(PyObject_CallFunctionObjArgs(atom_to_hdf5_type.get(), atom.get(),
                                                        bo.get(), nullptr));
            if (!type_obj) return nullptr;
        }
        hid_t tid = 0;
        // to_hid reads the identifier from the Python object; the Hid wrapper then owns it for the
        // rest of the block.
        if (to_hid(type_obj.get(), &tid) < 0) return nullptr;
        Hid type(tid);
        // The data handed to HDF5 must be one C-ordered block of exactly the type's size per
        // element.
        PyRef arr_obj(PyArray_FROM_OF(value.get(), NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
        if (!arr_obj) return nullptr;
        auto* arr = reinterpret_cast<PyArrayObject*>(arr_obj.get());
        // The size check runs only with a valid type. Example: a float64 array of 3 items has
        // NBYTES 24, which matches tsize 8 × 3. An empty array gives 0 == 0 and passes, but tsize
        // 0 is rejected.
        if (type.valid()) {
            size_t tsize = H5Tget_size(type);
            if (tsize == 0 || tsize * static_cast<size_t>(PyArray_SIZE(arr)) !=
                                  static_cast<size_t>(PyArray_NBYTES(arr))) {
                PyErr_Format(PyExc_ValueError,
                             "the HDF5 type of attribute '%S' has %zu bytes per element, the "
                             "array's items have %zd",
                             name, tsize, PyArray_ITEMSIZE(arr));
                return nullptr;
            }
        }
        // The dimensions copy the array's shape; a 0-d array gives rank 0 and an empty dims
        // vector.
        int rank = PyArray_NDIM(arr);
        std::vector<hsize_t> dims(static_cast<size_t>(rank));
        for (int i = 0; i < rank; ++i)
            dims[static_cast<size_t>(i)] = static_cast<hsize_t>(PyArray_DIM(arr, i));
        // An invalid type is passed on as -1.
        if (H5ATTRset_attribute(target, cname, type.valid() ? type.get() : -1,
                                static_cast<uint64_t>(rank), dims.data(), PyArray_DATA(arr)) < 0) {
            return set_failed(self_obj, name);
        }
        Py_RETURN_NONE;
    }

    // Everything else is a string attribute: one Unicode text in UTF-8, or a pickle.
    PyRef data;
    // Only a 0-d 'U' array, such as an np.str_ converted above, is stored as text. Unicode arrays
    // with dimensions are pickled.
    bool unicode_scalar = false;
    if (kind == 'U') {
        PyRef shape(PyObject_GetAttrString(value.get(), "shape"));
        if (!shape) return nullptr;
        unicode_scalar = PyTuple_Check(shape.get()) && PyTuple_GET_SIZE(shape.get()) == 0;
    }
    if (unicode_scalar) {
        PyRef empty_index(PyTuple_New(0));
        if (!empty_index) return nullptr;
        // value[()] extracts the single Python str from the 0-d array.
        PyRef item(PyObject_GetItem(value.get(), empty_index.get()));
        if (!item) return nullptr;
        data.reset(PyObject_CallMethod(item.get(), "encode", "s", "utf-8"));
        if (!data) return nullptr;
        cset = H5T_CSET_UTF8;
    } else {
        PyRef pickle = global("pickle");
        if (!pickle) return nullptr;
        // Pickled with protocol 0.
        data.reset(PyObject_CallMethod(pickle.get(), "dumps", "Oi", value.get(), 0));
        if (!data) return nullptr;
    }
    // The PyBytes_AS_STRING and PyBytes_GET_SIZE macros below are only valid on a bytes object, so
    // the type is checked first.
    if (!PyBytes_Check(data.get())) {
        PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(data.get())->tp_name);
        return nullptr;
    }
    // The length is passed explicitly, so the stored string is exactly the byte count of `data`.
    if (H5ATTRset_attribute_string(target, cname, PyBytes_AS_STRING(data.get()),
                                   static_cast<hsize_t>(PyBytes_GET_SIZE(data.get())), cset) < 0)
        return set_failed(self_obj, name);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------- _g_getattr

// Warns that the attribute cannot be represented and records it; new None, or NULL when the
// warning was turned into an error.
PyObject* unsupported(PyObject* self_obj, PyObject* attrname, H5T_class_t cls) {
    PyRef warnings = global("warnings");
    PyRef category = global("DataTypeWarning");
    if (!warnings || !category) return nullptr;
    PyRef msg(
        PyUnicode_FromFormat("Unsupported type for attribute '%S' in node '%S'. "
                             "Offending HDF5 class: %d",
                             attrname, aset_name(self_obj), static_cast<int>(cls)));
    if (!msg) return nullptr;
    PyRef r(PyObject_CallMethod(warnings.get(), "warn", "OO", msg.get(), category.get()));
    if (!r) return nullptr;
    PyRef unimpl(PyObject_GetAttrString(self_obj, "_v_unimplemented"));
    if (!unimpl) return nullptr;
    r.reset(PyObject_CallMethod(unimpl.get(), "append", "(O)", attrname));
    if (!r) return nullptr;
    Py_RETURN_NONE;
}

// numpy.dtype for a scalar integer, float or bit field; None (new reference) when NumPy has no
// such type.
PyObject* get_dtype_scalar(hid_t type_id, H5T_class_t cls, size_t size) {
    PyRef text;
    if (cls == H5T_BITFIELD)
        text.reset(PyUnicode_FromString("b1"));
    else if (cls == H5T_INTEGER)
        text.reset(PyUnicode_FromFormat(H5Tget_sign(type_id) > 0 ? "i%zu" : "u%zu", size));
    else
        text.reset(PyUnicode_FromFormat("f%zu", size));
    if (!text) return nullptr;
    PyRef np = global("np");
    if (!np) return nullptr;
    PyObject* dt = PyObject_CallMethod(np.get(), "dtype", "(O)", text.get());
    if (!dt && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return dt;
}

// Native float memory type of `size` bytes as NumPy lays it out; invalid when there is none.
Hid native_float(size_t size) {
    if (size == 2) return Hid(create_ieee_float16(nullptr));
    if (size == sizeof(float)) return Hid(H5Tcopy(H5T_NATIVE_FLOAT));
    if (size == sizeof(double)) return Hid(H5Tcopy(H5T_NATIVE_DOUBLE));
    if (size == sizeof(long double)) return Hid(H5Tcopy(H5T_NATIVE_LDOUBLE));
    return Hid();
}

// Returns a copy of the native type the caller owns. Sizes other than 1, 2, 4 and 8 give an
// invalid Hid.
Hid native_integer(size_t size, bool is_signed) {
    switch (size) {
        case 1: return Hid(H5Tcopy(is_signed ? H5T_NATIVE_INT8 : H5T_NATIVE_UINT8));
        case 2: return Hid(H5Tcopy(is_signed ? H5T_NATIVE_INT16 : H5T_NATIVE_UINT16));
        case 4: return Hid(H5Tcopy(is_signed ? H5T_NATIVE_INT32 : H5T_NATIVE_UINT32));
        case 8: return Hid(H5Tcopy(is_signed ? H5T_NATIVE_INT64 : H5T_NATIVE_UINT64));
        default: return Hid();
    }
}

// Item size of a dtype object; -1 with an exception set.
Py_ssize_t dtype_itemsize(PyObject* dtype) {
    PyRef v(PyObject_GetAttrString(dtype, "itemsize"));
    if (!v) return -1;
    return PyLong_AsSsize_t(v.get());
}

// The memory type in which the attribute of stored type `stored` is read into items of
// `dtype`: the same layout as the NumPy items, in the machine's byte order, so that HDF5
// converts byte order (and float formats) and never writes past an item.  An invalid Hid
// without an exception means the two do not match; with an exception, a Python failure.
Hid memtype_for(hid_t stored, PyObject* dtype) {
    Py_ssize_t itemsize = dtype_itemsize(dtype);
    if (itemsize < 0) return Hid();
    H5T_class_t cls = H5Tget_class(stored);
    Hid mem;
    PyRef subdtype(PyObject_GetAttrString(dtype, "subdtype"));
    if (!subdtype) return Hid();
    PyRef names(PyObject_GetAttrString(dtype, "names"));
    if (!names) return Hid();
    PyRef kind_obj(PyObject_GetAttrString(dtype, "kind"));
    if (!kind_obj) return Hid();
    const char* kind = PyUnicode_AsUTF8(kind_obj.get());
    if (!kind) return Hid();

    // Subarray dtypes, for example ('f8', (2, 3)), need a stored H5T_ARRAY. The memory type is an
    // array of the recursively built base type with the stored dimensions, and its 48 bytes must
    // equal the dtype's itemsize.
    if (subdtype.get() != Py_None) {
        if (cls != H5T_ARRAY) return Hid();
        Hid super(H5Tget_super(stored));
        if (!super) return Hid();
        PyObject* base = PyTuple_GetItem(subdtype.get(), 0);
        if (!base) return Hid();
        Hid mbase = memtype_for(super, base);
        if (!mbase) return Hid();
        int nd = H5Tget_array_ndims(stored);
        // Bounds the rank before H5Tget_array_dims2 fills the fixed-size adims buffer.
        if (nd < 1 || nd > H5S_MAX_RANK) return Hid();
        hsize_t adims[H5S_MAX_RANK];
        if (H5Tget_array_dims2(stored, adims) < 0) return Hid();
        mem.reset(H5Tarray_create2(mbase, static_cast<unsigned>(nd), adims));
    } else if (cls == H5T_INTEGER) {
        // Built from the stored size and sign only. A stored int64 read as an 'i4' dtype yields 8
        // bytes against itemsize 4 and fails the final check.
        mem = native_integer(H5Tget_size(stored), H5Tget_sign(stored) > 0);
    } else if (cls == H5T_FLOAT) {
        // Floats are read only into a dtype of kind 'f', at the dtype's item size, so HDF5
        // converts, for example, stored 4-byte floats into float64 items.
        if (kind[0] == 'f') mem = native_float(static_cast<size_t>(itemsize));
    } else if (cls == H5T_BITFIELD) {
        // Only 1-byte bit fields map, to NumPy's bool items.
        if (H5Tget_size(stored) == 1) mem.reset(H5Tcopy(H5T_NATIVE_B8));
    } else if (cls == H5T_COMPOUND && kind[0] == 'c') {
        // Complex items need a stored type accepted by is_complex and an even item size. Example:
        // complex128, itemsize 16, gives members "r" at offset 0 and "i" at offset 8, each an
        // 8-byte double.
        if (!is_complex(stored) || itemsize % 2 != 0) return Hid();
        Hid part = native_float(static_cast<size_t>(itemsize / 2));
        if (!part) return Hid();
        mem.reset(H5Tcreate(H5T_COMPOUND, static_cast<size_t>(itemsize)));
        if (!mem || H5Tinsert(mem, "r", 0, part) < 0 ||
            H5Tinsert(mem, "i", static_cast<size_t>(itemsize / 2), part) < 0)
            return Hid();
    } else if (cls == H5T_COMPOUND && names.get() != Py_None) {
        PyRef fields(PyObject_GetAttrString(dtype, "fields"));
        if (!fields) return Hid();
        mem.reset(H5Tcreate(H5T_COMPOUND, static_cast<size_t>(itemsize)));
        if (!mem) return Hid();
        Py_ssize_t n = PyTuple_Size(names.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* fname = PyTuple_GET_ITEM(names.get(), i);
            // Each fields entry is a tuple whose first items are the field dtype and its byte
            // offset.
            PyObject* entry = PyObject_GetItem(fields.get(), fname);
            PyRef entry_ref(entry);
            if (!entry) return Hid();
            PyObject* fdtype = PyTuple_GetItem(entry, 0);
            PyObject* foffset = PyTuple_GetItem(entry, 1);
            if (!fdtype || !foffset) return Hid();
            Py_ssize_t offset = PyLong_AsSsize_t(foffset);
            if (offset < 0) return Hid();
            PyRef encf = encode_utf8(fname);
            if (!encf) return Hid();
            int idx = H5Tget_member_index(stored, PyBytes_AS_STRING(encf.get()));
            if (idx < 0) return Hid();
            Hid mtype(H5Tget_member_type(stored, static_cast<unsigned>(idx)));
            if (!mtype) return Hid();
            Hid msub = memtype_for(mtype, fdtype);
            if (!msub) return Hid();
            if (H5Tinsert(mem, PyBytes_AS_STRING(encf.get()), static_cast<size_t>(offset), msub) <
                0)
                return Hid();
        }
    } else if (cls == H5T_STRING) {
        // Variable-length strings cannot be read into fixed NumPy items. Fixed-length ones are
        // read with a copy of the stored type.
        if (H5Tis_variable_str(stored) != 0) return Hid();
        mem.reset(H5Tcopy(stored));
    } else {
        return Hid();
    }
    // Example: a stored compound whose fields fit, but whose NumPy item has trailing padding,
    // passes, because `mem` was created with `itemsize`.
    if (!mem || H5Tget_size(mem) != static_cast<size_t>(itemsize)) return Hid();
    return mem;
}

// True when the attribute has a null dataspace (it holds no value).
bool has_null_space(hid_t loc, const char* name) {
    Hid attr(H5Aopen_by_name(loc, ".", name, H5P_DEFAULT, H5P_DEFAULT));
    if (!attr) return false;
    Hid space(H5Aget_space(attr));
    return space && H5Sget_simple_extent_type(space) == H5S_NULL;
}

// Scalar strings come back as Python values through string_scalar. Scalar numbers and bit fields
// come back as NumPy scalars, and everything else as arrays shaped like the attribute. Types NumPy
// cannot hold warn and return None, except variable-length string arrays, which come back as
// object arrays.
PyObject* aset_g_getattr(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"node", "attrname", nullptr};
    PyObject *node, *attrname;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:_g_getattr", const_cast<char**>(kwlist), &node,
                                     &attrname))
        return nullptr;
    int cset = kCsetDefault;
    PyRef encname = encode_utf8(attrname);
    if (!encname) return nullptr;
    const char* cname = PyBytes_AS_STRING(encname.get());
    hid_t source = 0;
    if (hid_attr(node, &source) < 0) return nullptr;

    hid_t tid = -1;
    H5T_class_t cls = H5T_NO_CLASS;
    size_t size = 0;
    int rank = 0;
    if (H5ATTRget_type_ndims(source, cname, &tid, &cls, &size, &rank) < 0)
        return raise_hdf5_fmt("Can't get type info on attribute %S in node %S.", attrname,
                              aset_name(self_obj));
    // Takes ownership of the type identifier filled in by H5ATTRget_type_ndims, so it is closed on
    // every return path.
    Hid stored(tid);

    // Scalar text.
    if (rank == 0 && cls == H5T_STRING) {
        // The text buffer is released with std::free on both the failure and the success path.
        char* text = nullptr;
        int64_t len = H5ATTRget_attribute_string(source, cname, &text, &cset);
        if (len < 0) {
            std::free(text);
            return raise_hdf5_fmt("Can't read attribute %S in node %S.", attrname,
                                  aset_name(self_obj));
        }
        PyObject* v = string_scalar(text, len, cset);
        std::free(text);
        return v;
    }

    PyRef dtype, shape;
    if (rank == 0 && (cls == H5T_INTEGER || cls == H5T_FLOAT || cls == H5T_BITFIELD)) {
        dtype.reset(get_dtype_scalar(stored, cls, size));
        if (!dtype) return nullptr;
        if (dtype.get() == Py_None) return unsupported(self_obj, attrname, cls);
        shape.reset(PyTuple_New(0));
        if (!shape) return nullptr;
    } else {
        // One extra element keeps the buffer non-empty even for rank 0.
        std::vector<hsize_t> dims(static_cast<size_t>(rank > 0 ? rank : 0) + 1);
        if (H5ATTRget_dims(source, cname, dims.data()) < 0)
            return raise_hdf5_fmt("Can't get dims info on attribute %S in node %S.", attrname,
                                  aset_name(self_obj));
        shape.reset(getshape(rank, dims.data()));
        if (!shape) return nullptr;

        PyRef to_np = global("hdf5_to_np_ext_type");
        if (!to_np) return nullptr;
        PyRef params = file_params(node);
        if (!params) return nullptr;
        // The stored type identifier is passed as a Python int, with pure_numpy_types=True, to get
        // a (type, shape) pair.
        PyRef margs(Py_BuildValue("(L)", static_cast<long long>(stored.get())));
        PyRef mkw(
            Py_BuildValue("{s:O,s:O}", "pure_numpy_types", Py_True, "qnparams", params.get()));
        if (!margs || !mkw) return nullptr;
        PyRef mapped(PyObject_Call(to_np.get(), margs.get(), mkw.get()));
        if (!mapped) {
            // Only a TypeError means "no NumPy type"; other errors propagate.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
            PyErr_Clear();
            if (cls == H5T_STRING && H5Tis_variable_str(stored) > 0) {
                char** strings = nullptr;
                int64_t n = H5ATTRget_attribute_vlen_string_array(source, cname, &strings, &cset);
                if (n < 0)
                    return raise_hdf5_fmt("Can't read attribute %S in node %S.", attrname,
                                          aset_name(self_obj));
                PyRef list(PyList_New(0));
                bool ok = static_cast<bool>(list);
                // The loop keeps freeing every string after a failure and stops only building the
                // list. Null entries become empty strings, and entries are decoded as UTF-8 only
                // when the character set says so.
                for (int64_t i = 0; i < n; ++i) {
                    if (ok) {
                        const char* s = strings[i] ? strings[i] : "";
                        PyRef item(cset == H5T_CSET_UTF8
                                       ? PyUnicode_DecodeUTF8(
                                             s, static_cast<Py_ssize_t>(std::strlen(s)), "strict")
                                       : PyBytes_FromString(s));
                        ok = item && PyList_Append(list.get(), item.get()) == 0;
                    }
                    std::free(strings[i]);
                }
                std::free(strings);
                if (!ok) return nullptr;
                PyRef np = global("np");
                if (!np) return nullptr;
                // Builds an object array from the list and then gives it the attribute's shape.
                // The element count equals the attribute's point count, so the reshape only
                // regroups.
                PyRef arr(PyObject_CallMethod(np.get(), "array", "Os", list.get(), "O8"));
                if (!arr) return nullptr;
                if (PyObject_SetAttrString(arr.get(), "shape", shape.get()) < 0) return nullptr;
                return arr.release();
            }
            return unsupported(self_obj, attrname, cls);
        }
        PyObject *stype, *sshape;
        if (!PyArg_ParseTuple(mapped.get(), "OO", &stype, &sshape)) return nullptr;
        PyRef np = global("np");
        if (!np) return nullptr;
        int has_shape = PyObject_IsTrue(sshape);
        if (has_shape < 0) return nullptr;
        // A non-empty shape from the mapping makes a subarray dtype, for example ('f8', (2,)).
        if (has_shape) {
            PyRef dtype_args(PyTuple_Pack(2, stype, sshape));
            if (!dtype_args) return nullptr;
            dtype.reset(PyObject_CallMethod(np.get(), "dtype", "(O)", dtype_args.get()));
        } else {
            dtype.reset(PyObject_CallMethod(np.get(), "dtype", "(O)", stype));
        }
        if (!dtype) return nullptr;
    }

    // The memory type must lay out exactly the bytes of one NumPy item, in native order.
    Hid mem = memtype_for(stored, dtype.get());
    // An invalid memory type without an exception means the layouts do not match, which is
    // reported as unsupported.
    if (!mem) {
        if (PyErr_Occurred()) return nullptr;
        return unsupported(self_obj, attrname, cls);
    }

    PyRef np = global("np");
    if (!np) return nullptr;
    // A null dataspace gives a zero-length 1-D array of the dtype, whatever rank was reported.
    if (has_null_space(source, cname)) {
        // An attribute without a value: an empty array of its type.
        return PyObject_CallMethod(np.get(), "empty", "(i)O", 0, dtype.get());
    }
    // np.empty with a subarray dtype expands the shape. For example, shape (3,) with ('f8', (2,))
    // gives a (3, 2) array of 48 bytes.
    PyRef ekw(Py_BuildValue("{s:O,s:O}", "dtype", dtype.get(), "shape", shape.get()));
    PyRef eargs(PyTuple_New(0));
    if (!ekw || !eargs) return nullptr;
    PyRef empty(PyObject_GetAttrString(np.get(), "empty"));
    if (!empty) return nullptr;
    PyRef value(PyObject_Call(empty.get(), eargs.get(), ekw.get()));
    if (!value) return nullptr;
    if (!PyArray_Check(value.get())) {
        PyErr_SetString(PyExc_TypeError, "numpy.empty did not return an array");
        return nullptr;
    }
    auto* arr = reinterpret_cast<PyArrayObject*>(value.get());
    hssize_t npoints = 1;
    {
        Hid attr(H5Aopen_by_name(source, ".", cname, H5P_DEFAULT, H5P_DEFAULT));
        Hid space(attr ? H5Aget_space(attr) : -1);
        npoints = space ? H5Sget_simple_extent_npoints(space) : -1;
    }
    // The read buffer must be exactly npoints × the memory type's size. In the example above, 3
    // points × 16 bytes = 48 = NBYTES. Any mismatch or a non-C-contiguous array is reported as
    // unsupported rather than read.
    if (npoints < 0 || !PyArray_ISCARRAY(arr) ||
        static_cast<size_t>(npoints) * H5Tget_size(mem) != static_cast<size_t>(PyArray_NBYTES(arr)))
        return unsupported(self_obj, attrname, cls);
    if (H5ATTRget_attribute(source, cname, mem, PyArray_DATA(arr)) < 0)
        return raise_hdf5_fmt("Attribute %S exists in node %S, but can't get it.", attrname,
                              aset_name(self_obj));
    // Rank 0 returns value[()], a NumPy scalar such as np.int32, instead of a 0-d array.
    if (rank > 0) return value.release();
    PyRef empty_index(PyTuple_New(0));
    if (!empty_index) return nullptr;
    return PyObject_GetItem(value.get(), empty_index.get());
}

// ---------------------------------------------------------------- type

PyMethodDef aset_methods[] = {
    VX_METHOD("_g_new", aset_g_new, METH_VARARGS | METH_KEYWORDS, "Bind the set to `node`."),
    VX_METHOD("_g_list_attr", aset_g_list_attr, METH_VARARGS | METH_KEYWORDS,
              "Return a tuple with the attribute list"),
    VX_METHOD("_g_setattr", aset_g_setattr, METH_VARARGS | METH_KEYWORDS,
              "Save Python or NumPy objects as HDF5 attributes."),
    VX_METHOD("_g_getattr", aset_g_getattr, METH_VARARGS | METH_KEYWORDS,
              "Get HDF5 attributes and retrieve them as NumPy objects."),
    VX_METHOD("_g_remove", aset_g_remove, METH_VARARGS | METH_KEYWORDS,
              "Remove the attribute `attrname` from `node`."),
    VX_METHOD_END,
};

// The name starts as None, so aset_name works before _g_new is called.
PyObject* aset_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    as_aset(o)->name = Py_NewRef(Py_None);
    return o;
}

// The set holds one Python reference, its name, which the collector must visit.
int aset_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_aset(self)->name);
    return 0;
}

// Leaves name NULL; aset_name then reports None.
int aset_clear(PyObject* self) {
    Py_CLEAR(as_aset(self)->name);
    return 0;
}

// Untracks from the collector before clearing, so no traversal sees a half-freed object.
void aset_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_aset(self)->name);
    Py_TYPE(self)->tp_free(self);
}

}  // namespace

// Built once at static initialisation from blank_type. It is collectable, matching its traverse
// and clear slots, and subclassable.
PyTypeObject AttributeSetType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "vellix.nodecore.AttributeSet";
    t.tp_basicsize = sizeof(AttributeSetObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "The attributes of one node.";
    t.tp_new = VX_ENTRY(aset_new);
    t.tp_dealloc = VX_ENTRY(aset_dealloc);
    t.tp_traverse = VX_ENTRY(aset_traverse);
    t.tp_clear = VX_ENTRY(aset_clear);
    t.tp_methods = aset_methods;
    return t;
}();

}  // namespace vx::nodecore
