// Array: homogeneous n-dimensional datasets.  The object layout is shared with seekcore's
// index arrays (vellix/nodecore.h).  Here: creation (contiguous, chunked, extendable),
// opening, the system attributes, and the Blosc2 direct-path policy.  Data access is in
// array_io.cpp.
#include "internal.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "array.h"
#include "array_opt.h"
#include "array_shared.h"
#include "attr.h"
#include "chunk/btree_index.h"
#include "chunk/locations.h"
#include "leaf_buffers.h"

namespace vx::nodecore {

namespace {

// The cast is valid only for objects of ArrayType or its subclasses, whose layout starts with the
// ArrayObject fields.
ArrayObject* as_array(PyObject* self) {
    return reinterpret_cast<ArrayObject*>(self);
}

// Frees the three extent arrays the object owns; closes no identifier.
void array_dealloc(PyObject* self) {
    {
        // The cleanup runs in an inner block so that the stash and the cast are gone before
        // node_dealloc runs.
        ErrorStash stash;
        ArrayObject* a = as_array(self);
        drop_array_reader(self);
        // Each pointer is nulled after freeing, so code run later during deallocation finds no
        // freed extent.
        std::free(a->leaf.dims);
        a->leaf.dims = nullptr;
        std::free(a->maxdims);
        a->maxdims = nullptr;
        std::free(a->dims_chunk);
        a->dims_chunk = nullptr;
    }
    node_dealloc(self);
}

// Replaces an extent array of the object (a second creation or opening call frees the first).
void set_extent(hsize_t*& field, hsize_t* fresh) {
    // free of a null pointer does nothing, so the first assignment to a field needs no special
    // case.
    std::free(field);
    field = fresh;
}

// A new malloc'd array of `rank` extents; null for rank 0, or null with MemoryError.
hsize_t* alloc_extent(int rank, bool* failed) {
    *failed = false;
    // Rank 0, a scalar, has no extents: a null result with *failed false is the normal answer
    // there.
    if (rank <= 0) return nullptr;
    // calloc zeroes the array, so an extent that is never filled reads as 0.
    auto* p = static_cast<hsize_t*>(std::calloc(static_cast<size_t>(rank), sizeof(hsize_t)));
    if (!p) {
        PyErr_NoMemory();
        *failed = true;
    }
    return p;
}

// The node's creation settings shared by both creators.
struct Creation {
    // All strings are kept as UTF-8 bytes so PyBytes_AS_STRING can hand them to the C dataset
    // builders.
    PyRef title, name, complib, version, classid;
    // -1 means the array has no extendable dimension.
    int extdim = -1;
    int complevel = 0, shuffle = 0, fletcher32 = 0;
    hbool_t track_times = 1;
};

// Fills `c` from the title argument, the node's name, self.filters, _v_version, _c_classid, extdim
// and _want_track_times. It returns 0, or -1 with an exception set at the first failed read.
int read_creation(PyObject* self, PyObject* title, Creation& c) {
    c.title = encode_utf8(title);
    if (!c.title) return -1;
    c.name = encode_utf8(reinterpret_cast<NodeObject*>(self)->name);
    if (!c.name) return -1;
    PyRef filters(PyObject_GetAttrString(self, "filters"));
    if (!filters) return -1;
    PyRef complib(PyObject_GetAttrString(filters.get(), "complib"));
    if (!complib) return -1;
    const int truth = PyObject_IsTrue(complib.get());
    if (truth < 0) return -1;
    // A false complib (None or empty) becomes empty bytes, so c.complib always holds a C string.
    c.complib = truth ? encode_utf8(complib.get()) : PyRef(PyBytes_FromString(""));
    if (!c.complib) return -1;
    PyRef version(PyObject_GetAttrString(self, "_v_version"));
    if (!version) return -1;
    c.version = encode_utf8(version.get());
    if (!c.version) return -1;
    PyRef classid(PyObject_GetAttrString(self, "_c_classid"));
    if (!classid) return -1;
    c.classid = encode_utf8(classid.get());
    if (!c.classid) return -1;
    if (int_attr(self, "extdim", &c.extdim) < 0) return -1;
    if (int_attr(filters.get(), "complevel", &c.complevel) < 0) return -1;
    if (int_attr(filters.get(), "shuffle_bitshuffle", &c.shuffle) < 0) return -1;
    if (int_attr(filters.get(), "fletcher32", &c.fletcher32) < 0) return -1;
    PyRef track(PyObject_GetAttrString(self, "_want_track_times"));
    if (!track) return -1;
    uint64_t t = 0;
    // Only values from 0 to 255 are accepted for the hbool_t flag.
    if (to_unsigned(track.get(), "hbool_t", 255, &t) < 0) return -1;
    c.track_times = static_cast<hbool_t>(t);
    return 0;
}

// ---------------------------------------------------------------- creation

PyObject* array_create_array(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    // Creates a contiguous dataset holding nparr: it picks the atom, builds the disk type, takes
    // the dataset shape without the atom's own dimensions, writes the data in one call and returns
    // (id, shape tuple, atom used).
    static const char* kwlist[] = {"nparr", "title", "atom", nullptr};
    PyObject *nparr_obj, *title, *atom;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:_create_array", const_cast<char**>(kwlist),
                                     &nparr_obj, &title, &atom))
        return nullptr;
    if (check_ndarray(nparr_obj, "nparr") < 0) return nullptr;
    ArrayObject* self = as_array(self_obj);
    LeafObject* leaf = &self->leaf;
    auto* nparr = reinterpret_cast<PyArrayObject*>(nparr_obj);

    Creation c;
    if (read_creation(self_obj, title, c) < 0) return nullptr;
    const char* classname = _PyType_Name(Py_TYPE(self_obj));

    // The atom used, and the dataset's shape (without the atom's own dimensions).
    PyRef shape(PyObject_GetAttrString(nparr_obj, "shape"));
    if (!shape) return nullptr;
    PyRef atom_used;
    // No atom, or an atom of shape (), means the atom is derived from nparr's dtype further down.
    bool shapeless = atom == Py_None;
    if (!shapeless) {
        PyRef ashape(PyObject_GetAttrString(atom, "shape"));
        if (!ashape) return nullptr;
        PyRef empty(PyTuple_New(0));
        if (!empty) return nullptr;
        const int eq = PyObject_RichCompareBool(ashape.get(), empty.get(), Py_EQ);
        if (eq < 0) return nullptr;
        shapeless = eq == 1;
        if (!shapeless) {
            const Py_ssize_t alen = PyObject_Length(ashape.get());
            const Py_ssize_t slen = PyObject_Length(shape.get());
            if (alen < 0 || slen < 0) return nullptr;
            if (alen > slen) {
                PyErr_SetString(PyExc_ValueError, "the atom has more dimensions than the array");
                return nullptr;
            }
            // The trailing dimensions belong to the atom; e.g. nparr of shape (10, 3, 2) with an
            // atom of shape (3, 2) gives a dataset of shape (10,).
            shape.reset(PySequence_GetSlice(shape.get(), 0, slen - alen));
            if (!shape) return nullptr;
            atom_used = PyRef::borrow(atom);
        }
    }
    if (shapeless) {
        PyRef atom_cls = global("Atom");
        if (!atom_cls) return nullptr;
        PyRef dtype(PyObject_GetAttrString(nparr_obj, "dtype"));
        if (!dtype) return nullptr;
        PyRef base(PyObject_GetAttrString(dtype.get(), "base"));
        if (!base) return nullptr;
        // dtype.base drops any subarray dimensions, so the derived atom describes one scalar
        // element.
        atom_used.reset(PyObject_CallMethod(atom_cls.get(), "from_dtype", "O", base.get()));
        if (!atom_used) return nullptr;
    }

    PyRef byteorder(PyObject_GetAttrString(self_obj, "byteorder"));
    if (!byteorder) return nullptr;
    PyRef to_hdf5 = global("atom_to_hdf5_type");
    if (!to_hdf5) return nullptr;
    PyRef tid(
        PyObject_CallFunctionObjArgs(to_hdf5.get(), atom_used.get(), byteorder.get(), nullptr));
    if (!tid) return nullptr;
    hid_t disk = -1;
    if (to_hid(tid.get(), &disk) < 0) return nullptr;
    // The disk type identifier is stored on the leaf before the sign check, so the leaf holds
    // whatever the builder returned.
    leaf->disk_type_id = disk;
    if (disk < 0) {
        PyRef msg(PyUnicode_FromFormat("Problems creating the %s: invalid disk type ID for atom %S",
                                       classname, atom_used.get()));
        return raise_hdf5_obj(msg.get());
    }

    // Extent.
    const Py_ssize_t rank = PyObject_Length(shape.get());
    if (rank < 0) return nullptr;
    if (rank > H5S_MAX_RANK) {
        PyErr_Format(PyExc_ValueError, "arrays have at most %d dimensions", H5S_MAX_RANK);
        return nullptr;
    }
    bool failed = false;
    hsize_t* dims = alloc_extent(static_cast<int>(rank), &failed);
    if (failed) return nullptr;
    // The leaf owns dims from here on and the loop fills them in. On an early error the extents
    // freed at deallocation are the partly filled ones.
    set_extent(leaf->dims, dims);
    self->rank = static_cast<int>(rank);
    for (Py_ssize_t i = 0; i < rank; ++i) {
        PyRef item(PySequence_GetItem(shape.get(), i));
        if (!item || to_hsize(item.get(), &dims[i]) < 0) return nullptr;
    }

    // The data as one C-ordered block of elements of the disk type: a strided, Fortran-ordered
    // or broadcast view is copied first so that its true values are stored.
    const size_t elsize = type_size(disk);
    if (elsize == 0) return nullptr;
    hsize_t nelements = 0;
    // Both the element count and the byte count must fit in hsize_t; the division avoids computing
    // an overflowing product.
    if (!extent_product(dims, self->rank, &nelements) ||
        nelements > std::numeric_limits<hsize_t>::max() / elsize) {
        PyErr_SetString(PyExc_OverflowError, "the array is too large");
        return nullptr;
    }
    // PyArray_GETCONTIGUOUS gives the same array, with a new reference, when it is already
    // C-contiguous, and a C-ordered copy otherwise.
    PyRef contiguous(reinterpret_cast<PyObject*>(PyArray_GETCONTIGUOUS(nparr)));
    if (!contiguous) return nullptr;
    auto* carr = reinterpret_cast<PyArrayObject*>(contiguous.get());
    // The bytes must match exactly; e.g. 6 elements of an 8-byte disk type need 48 bytes, so a
    // float32 array of 6 elements (24 bytes) is refused.
    if (static_cast<hsize_t>(PyArray_NBYTES(carr)) != nelements * elsize) {
        PyErr_Format(PyExc_ValueError,
                     "'nparr' holds %zd bytes, but %llu elements of the atom %S take %llu bytes",
                     static_cast<Py_ssize_t>(PyArray_NBYTES(carr)),
                     static_cast<unsigned long long>(nelements), atom_used.get(),
                     static_cast<unsigned long long>(nelements * elsize));
        return nullptr;
    }
    // An empty array passes no data pointer.
    const void* data = nelements > 0 ? PyArray_DATA(carr) : nullptr;

    // A contiguous dataset never uses the direct Blosc2 paths.
    self->blosc2_support_read = 0;
    self->blosc2_support_write = 0;
    // No chunk shape and no fill value are passed, so this builds the contiguous layout.
    leaf->dataset_id = H5ARRAYmake(
        reinterpret_cast<NodeObject*>(self_obj)->parent_id, PyBytes_AS_STRING(c.name.get()),
        PyBytes_AS_STRING(c.version.get()), self->rank, dims, c.extdim, disk, nullptr, nullptr,
        c.complevel, PyBytes_AS_STRING(c.complib.get()), c.shuffle, c.fletcher32, c.track_times,
        data);
    if (leaf->dataset_id < 0) return raise_hdf5_fmt("Problems creating the %s.", classname);
    if (write_sys_attrs(self_obj, leaf->dataset_id, c.classid.get(), c.version.get(), c.title.get(),
                        H5T_CSET_UTF8) < 0)
        return nullptr;
    // The native type derived from the disk type is the memory type used for later reads.
    leaf->type_id = kitcore_api.get_native_type(disk);
    if (PyErr_Occurred()) return nullptr;
    PyRef out_shape(PySequence_Tuple(shape.get()));
    if (!out_shape) return nullptr;
    return Py_BuildValue("(LOO)", static_cast<long long>(leaf->dataset_id), out_shape.get(),
                         atom_used.get());
}

// The block size asked for in QN_DEFAULT_B2_BLOCKSIZE (0: let Blosc2 decide).  0/-1.
int default_b2_blocksize(hsize_t* out) {
    // Reads os.environ.get("QN_DEFAULT_B2_BLOCKSIZE", "0") and passes the text to int(), so "4096"
    // gives 4096 and non-integer text raises ValueError.
    PyRef os = global("os");
    if (!os) return -1;
    PyRef environ(PyObject_GetAttrString(os.get(), "environ"));
    if (!environ) return -1;
    PyRef text(PyObject_CallMethod(environ.get(), "get", "ss", "QN_DEFAULT_B2_BLOCKSIZE", "0"));
    if (!text) return -1;
    PyRef value(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), text.get()));
    if (!value) return -1;
    return to_hsize(value.get(), out);
}

// The fill value handed to HDF5, in the dataset's own type: the default in the file's byte
// order, and Time64 defaults packed.  `dflt` is the default array in memory form.
PyRef fill_for_disk(PyObject* self, PyArrayObject* dflt) {
    PyRef byteorder(PyObject_GetAttrString(self, "byteorder"));
    if (!byteorder) return PyRef();
    PyRef sys = global("sys");
    if (!sys) return PyRef();
    PyRef native(PyObject_GetAttrString(sys.get(), "byteorder"));
    if (!native) return PyRef();
    // The default is copied so that the time packing and the byte swap below leave the caller's
    // array untouched.
    PyRef fill(PyArray_NewCopy(dflt, NPY_CORDER));
    if (!fill) return PyRef();
    const int t64 = atom_is(self, "type", "time64");
    if (t64 < 0) return PyRef();
    if (t64) {
        auto* leaf = reinterpret_cast<LeafObject*>(self);
        // Time64 defaults are converted in place on the copy by the leaf's own _convert_time64
        // method.
        PyRef r(leaf->vtab->_convert_time64(leaf, reinterpret_cast<PyArrayObject*>(fill.get()), 0));
        if (!r) return PyRef();
    }
    const int little = attr_is(self, "byteorder", "little");
    const int big = attr_is(self, "byteorder", "big");
    if (little < 0 || big < 0) return PyRef();
    // Only an explicit "little" or "big" byte order can trigger a swap; any other value leaves the
    // bytes as they are.
    if (little || big) {
        const int same = PyObject_RichCompareBool(byteorder.get(), native.get(), Py_EQ);
        if (same < 0) return PyRef();
        if (!same) {
            // byteswap(True) swaps the copy in place, so the returned new array is not needed.
            PyRef r(PyObject_CallMethod(fill.get(), "byteswap", "O", Py_True));
            if (!r) return PyRef();
        }
    }
    return fill;
}

PyObject* array_create_carray(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    // Creates a chunked, possibly extendable dataset from self.atom, self.shape, self.chunkshape
    // and the filters. It sets the Blosc2 flags, builds the fill value from the atom's default,
    // writes the system attributes and EXTDIM, and returns the new dataset id.
    static const char* kwlist[] = {"title", nullptr};
    PyObject* title;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:_create_carray", const_cast<char**>(kwlist),
                                     &title))
        return nullptr;
    ArrayObject* self = as_array(self_obj);
    LeafObject* leaf = &self->leaf;
    Creation c;
    if (read_creation(self_obj, title, c) < 0) return nullptr;
    const char* classname = _PyType_Name(Py_TYPE(self_obj));

    PyRef atom(PyObject_GetAttrString(self_obj, "atom"));
    if (!atom) return nullptr;
    PyRef byteorder(PyObject_GetAttrString(self_obj, "byteorder"));
    if (!byteorder) return nullptr;
    PyRef to_hdf5 = global("atom_to_hdf5_type");
    if (!to_hdf5) return nullptr;
    PyRef tid(PyObject_CallFunctionObjArgs(to_hdf5.get(), atom.get(), byteorder.get(), nullptr));
    if (!tid) return nullptr;
    hid_t disk = -1;
    if (to_hid(tid.get(), &disk) < 0) return nullptr;
    leaf->disk_type_id = disk;

    PyRef shape(PyObject_GetAttrString(self_obj, "shape"));
    if (!shape) return nullptr;
    const Py_ssize_t rank = PyObject_Length(shape.get());
    if (rank < 0) return nullptr;
    if (rank > H5S_MAX_RANK) {
        PyErr_Format(PyExc_ValueError, "arrays have at most %d dimensions", H5S_MAX_RANK);
        return nullptr;
    }
    self->rank = static_cast<int>(rank);
    // malloc_dims may return null with no exception (an empty shape), which leaves leaf->dims
    // null.
    hsize_t* dims = kitcore_api.malloc_dims(shape.get());
    if (!dims && PyErr_Occurred()) return nullptr;
    set_extent(leaf->dims, dims);
    PyRef chunkshape(PyObject_GetAttrString(self_obj, "chunkshape"));
    if (!chunkshape) return nullptr;
    // A false chunkshape (None or empty) means no chunk extents are passed to HDF5.
    const int has_chunks = PyObject_IsTrue(chunkshape.get());
    if (has_chunks < 0) return nullptr;
    if (has_chunks) {
        const Py_ssize_t crank = PyObject_Length(chunkshape.get());
        if (crank < 0) return nullptr;
        if (crank != rank) {
            PyErr_Format(PyExc_ValueError, "the chunk shape has %zd dimensions, the array %zd",
                         crank, rank);
            return nullptr;
        }
        hsize_t* chunk = kitcore_api.malloc_dims(chunkshape.get());
        if (!chunk && PyErr_Occurred()) return nullptr;
        set_extent(self->dims_chunk, chunk);
    }

    {
        PyRef file(PyObject_GetAttrString(self_obj, "_v_file"));
        if (!file) return nullptr;
        PyRef mode(PyObject_GetAttrString(file.get(), "mode"));
        if (!mode) return nullptr;
        PyRef filters(PyObject_GetAttrString(self_obj, "filters"));
        if (!filters) return nullptr;
        PyRef complib(PyObject_GetAttrString(filters.get(), "complib"));
        if (!complib) return nullptr;
        // The complib is wrapped in a one-item list so that the policy, which needs exactly one
        // filter, sees it.
        PyRef list(Py_BuildValue("[O]", complib.get()));
        if (!list) return nullptr;
        bool read = false, write = false;
        // Both flags come from the policy: they are true only for a blosc2 complib in the
        // machine's byte order, and reading on Windows also needs a file opened "r".
        if (blosc2_policy(byteorder.get(), list.get(), mode.get(), &read, &write) < 0)
            return nullptr;
        self->blosc2_support_read = read;
        self->blosc2_support_write = write;
    }

    // Default value: one element of the atom's dtype and shape.
    PyRef np = global("np");
    if (!np) return nullptr;
    PyRef adtype(PyObject_GetAttrString(atom.get(), "dtype"));
    if (!adtype) return nullptr;
    PyRef dflt(PyObject_GetAttrString(atom.get(), "dflt"));
    if (!dflt) return nullptr;
    // An ndarray default is always used, since the truth of an array is ambiguous. For any other
    // value its truth decides, so None and 0 both lead to zeros.
    int use_dflt = PyArray_Check(dflt.get()) ? 1 : PyObject_IsTrue(dflt.get());
    if (use_dflt < 0) return nullptr;
    PyRef ashape(PyObject_GetAttrString(atom.get(), "shape"));
    PyRef empty(PyTuple_New(0));
    if (!ashape || !empty) return nullptr;
    const int scalar = PyObject_RichCompareBool(ashape.get(), empty.get(), Py_EQ);
    if (scalar < 0) return nullptr;
    PyRef dflt_arr;
    if (scalar) {
        // A scalar atom gets a 0-d array: np.array(dflt, dtype) or np.zeros((), dtype).
        dflt_arr.reset(use_dflt
                           ? PyObject_CallMethod(np.get(), "array", "OO", dflt.get(), adtype.get())
                           : PyObject_CallMethod(np.get(), "zeros", "()O", adtype.get()));
    } else {
        // A shaped atom: the default fills one element of the atom's shape.  (NumPy would add
        // the atom's dimensions again to a default that already has them.)
        PyRef base(PyObject_GetAttrString(adtype.get(), "base"));
        if (!base) return nullptr;
        // np.full(shape, dflt or 0, base) fills one element of the atom's shape; e.g. an atom of
        // shape (2,) over float64 gives a 2-item array.
        dflt_arr.reset(PyObject_CallMethod(np.get(), "full", "OOO", ashape.get(),
                                           use_dflt ? dflt.get() : PyRef(PyLong_FromLong(0)).get(),
                                           base.get()));
    }
    if (!dflt_arr) return nullptr;
    if (!PyArray_Check(dflt_arr.get())) {
        PyErr_SetString(PyExc_TypeError, "the atom's default did not give an array");
        return nullptr;
    }
    {
        // For a scalar atom arr[()] yields a NumPy scalar, which is stored back as atom.dflt; a
        // shaped atom keeps the array itself.
        PyRef value = scalar ? PyRef(PyObject_GetItem(dflt_arr.get(), empty.get()))
                             : PyRef::borrow(dflt_arr.get());
        if (!value || PyObject_SetAttrString(atom.get(), "dflt", value.get()) < 0) return nullptr;
    }
    const size_t elsize = type_size(disk);
    if (elsize == 0) return nullptr;
    auto* darr = reinterpret_cast<PyArrayObject*>(dflt_arr.get());
    // The default must be exactly one element of the disk type; e.g. a (2,) float64 atom needs 16
    // bytes.
    if (static_cast<size_t>(PyArray_NBYTES(darr)) != elsize) {
        PyErr_Format(PyExc_ValueError,
                     "the atom's default takes %zd bytes, but an element of the dataset %zu",
                     static_cast<Py_ssize_t>(PyArray_NBYTES(darr)), elsize);
        return nullptr;
    }
    PyRef fill = fill_for_disk(self_obj, darr);
    if (!fill) return nullptr;

    hsize_t block_size = 0;
    if (default_b2_blocksize(&block_size) < 0) return nullptr;

    // The fill data pointer stays valid because `fill` lives until the function returns. The block
    // size is 0 unless the environment variable asks for one.
    leaf->dataset_id = H5ARRAYOmake(
        reinterpret_cast<NodeObject*>(self_obj)->parent_id, PyBytes_AS_STRING(c.name.get()),
        PyBytes_AS_STRING(c.version.get()), self->rank, leaf->dims, c.extdim, disk,
        has_chunks ? self->dims_chunk : nullptr, static_cast<std::uint64_t>(block_size),
        PyArray_DATA(reinterpret_cast<PyArrayObject*>(fill.get())), c.complevel,
        PyBytes_AS_STRING(c.complib.get()), c.shuffle, c.fletcher32, c.track_times, nullptr);
    if (leaf->dataset_id < 0) return raise_hdf5_fmt("Problems creating the %s.", classname);

    // write_sys_attrs returns 1 after writing, 0 when the file's params turn system attributes
    // off, and -1 on error.
    const int sys_attrs = write_sys_attrs(self_obj, leaf->dataset_id, c.classid.get(),
                                          c.version.get(), c.title.get(), H5T_CSET_ASCII);
    if (sys_attrs < 0) return nullptr;
    if (sys_attrs) {
        int extdim = -1;
        if (int_attr(self_obj, "extdim", &extdim) < 0) return nullptr;
        // EXTDIM is written only for an extendable array and only when system attributes are on.
        if (extdim >= 0) {
            const int value = extdim;
            H5ATTRset_attribute(leaf->dataset_id, "EXTDIM", H5T_NATIVE_INT, 0, nullptr, &value);
        }
    }
    leaf->type_id = kitcore_api.get_native_type(disk);
    if (PyErr_Occurred()) return nullptr;
    return PyLong_FromLongLong(leaf->dataset_id);
}

// ---------------------------------------------------------------- opening

// 1 when the dataset's dataspace is null (no elements, not even one of a scalar), 0 when not,
// -1 when HDF5 fails.
int has_null_space(hid_t dataset_id) {
    // The Hid closes the dataspace on every return.
    Hid space(H5Dget_space(dataset_id));
    if (!space) return -1;
    const H5S_class_t cls = H5Sget_simple_extent_type(space);
    // H5S_NO_CLASS is the failure value of H5Sget_simple_extent_type.
    if (cls == H5S_NO_CLASS) return -1;
    return cls == H5S_NULL ? 1 : 0;
}

// Opens the dataset, reads its rank, extents and maximum extents, chooses extdim and the chunk
// shape, sets the Blosc2 flags, loads the atom's default from the fill value and fixes
// self.byteorder. It returns (id, atom, shape, chunkshape).
PyObject* array_open_array(PyObject* self_obj, PyObject*) {
    ArrayObject* self = as_array(self_obj);
    LeafObject* leaf = &self->leaf;
    NodeObject* node = reinterpret_cast<NodeObject*>(self_obj);
    // open_leaf_dataset opens the dataset, loads both type ids and builds the atom from the native
    // type.
    PyRef atom(open_leaf_dataset(self_obj));
    if (!atom) return nullptr;

    int rank = 0;
    if (H5ARRAYget_ndims(leaf->dataset_id, &rank) < 0) return raise_hdf5("Problems getting ndims!");
    if (rank < 0 || rank > H5S_MAX_RANK) return raise_hdf5("Problems getting ndims!");
    // A null dataspace holds no element (HDF5 reads nothing into the buffer, writes nothing):
    // it opens as an array of none, shape (0,), as an attribute of a null dataspace reads,
    // and the Python layer refuses writes to it.
    const int null_space = has_null_space(leaf->dataset_id);
    if (null_space < 0) return raise_hdf5("Problems getting the dataspace!");
    // A null dataspace is handled as rank 1, matching the shape (0,) described above.
    if (null_space) rank = 1;
    {
        PyRef flag = PyRef::borrow(null_space ? Py_True : Py_False);
        if (PyObject_SetAttrString(self_obj, "_v_null_space", flag.get()) < 0) return nullptr;
    }
    self->rank = rank;
    bool failed = false;
    hsize_t* dims = alloc_extent(rank, &failed);
    if (failed) return nullptr;
    set_extent(leaf->dims, dims);
    hsize_t* maxdims = alloc_extent(rank, &failed);
    if (failed) return nullptr;
    set_extent(self->maxdims, maxdims);
    H5T_class_t class_id = H5T_NO_CLASS;
    // The zeroed 16-byte buffer receives the byte-order text from H5ARRAYget_info as a C string.
    char byteorder_text[16] = {0};
    if (H5ARRAYget_info(leaf->dataset_id, leaf->disk_type_id, dims, maxdims, &class_id,
                        byteorder_text) < 0)
        return raise_hdf5("Unable to get array info.");
    PyRef byteorder(kitcore_api.cstr_to_pystr(byteorder_text));
    if (!byteorder) return nullptr;

    int extdim = -1;
    for (int i = 0; i < rank; ++i) {
        // The first unlimited dimension becomes extdim; with none, extdim stays -1.
        if (maxdims[i] == H5S_UNLIMITED) {
            extdim = i;
            break;
        }
    }
    {
        PyRef e(PyLong_FromLong(extdim));
        if (!e || PyObject_SetAttrString(self_obj, "extdim", e.get()) < 0) return nullptr;
    }
    PyRef shape(getshape(rank, dims));
    if (!shape) return nullptr;

    PyRef chunkshape;
    hsize_t* chunk = alloc_extent(rank, &failed);
    if (failed) return nullptr;
    set_extent(self->dims_chunk, chunk);
    // A scalar, or a dataset whose chunk shape cannot be read, gets chunkshape None and no Blosc2
    // paths. H5Eclear2 drops the error stack that the failed query left behind.
    if (rank == 0 || H5ARRAYget_chunkshape(leaf->dataset_id, rank, chunk) < 0) {
        H5Eclear2(H5E_DEFAULT);
        chunkshape = PyRef::borrow(Py_None);
        self->blosc2_support_read = 0;
        self->blosc2_support_write = 0;
    } else {
        chunkshape.reset(getshape(rank, chunk));
        if (!chunkshape) return nullptr;
        PyRef get_filters = global("get_filters");
        if (!get_filters) return nullptr;
        PyRef filters(PyObject_CallFunction(get_filters.get(), "LO",
                                            static_cast<long long>(node->parent_id), node->name));
        if (!filters) return nullptr;
        const int truth = PyObject_IsTrue(filters.get());
        if (truth < 0) return nullptr;
        // A false filter result becomes an empty dict, so list() gives [] and the policy sees no
        // filters.
        if (!truth) filters.reset(PyDict_New());
        if (!filters) return nullptr;
        // list() of the filters yields their names, the dict keys, in order.
        PyRef keys(PySequence_List(filters.get()));
        if (!keys) return nullptr;
        PyRef file(PyObject_GetAttrString(self_obj, "_v_file"));
        if (!file) return nullptr;
        PyRef mode(PyObject_GetAttrString(file.get(), "mode"));
        if (!mode) return nullptr;
        bool read = false, write = false;
        if (blosc2_policy(byteorder.get(), keys.get(), mode.get(), &read, &write) < 0)
            return nullptr;
        self->blosc2_support_read = read;
        self->blosc2_support_write = write;
    }

    // Reads allocate their buffers from the atom's dtype: the native type must have exactly
    // that element size, or HDF5 would write past them.
    PyRef adtype(PyObject_GetAttrString(atom.get(), "dtype"));
    if (!adtype) return nullptr;
    // A dtype equal to `object` skips the default and size checks below.
    const int is_object = PyObject_RichCompareBool(
        adtype.get(), reinterpret_cast<PyObject*>(&PyBaseObject_Type), Py_EQ);
    if (is_object < 0) return nullptr;
    if (!is_object) {
        PyArray_Descr* descr_raw = nullptr;
        if (!PyArray_DescrConverter(adtype.get(), &descr_raw)) return nullptr;
        PyRef descr(reinterpret_cast<PyObject*>(descr_raw));
        const auto itemsize = static_cast<size_t>(PyDataType_ELSIZE(descr_raw));
        const size_t elsize = type_size(leaf->type_id);
        if (elsize == 0) return nullptr;
        if (itemsize != elsize) {
            PyErr_Format(
                PyExc_TypeError,
                "the elements of ``%S`` take %zu bytes in memory, but its atom %S takes %zu: "
                "it cannot be read as an array",
                node->name, elsize, atom.get(), itemsize);
            return nullptr;
        }
        PyRef np = global("np");
        if (!np) return nullptr;
        PyRef dflt_arr(PyObject_CallMethod(np.get(), "zeros", "()O", adtype.get()));
        if (!dflt_arr) return nullptr;
        if (!PyArray_Check(dflt_arr.get()) ||
            static_cast<size_t>(PyArray_NBYTES(reinterpret_cast<PyArrayObject*>(dflt_arr.get()))) !=
                elsize) {
            PyErr_SetString(PyExc_TypeError, "the atom's default does not fit one element");
            return nullptr;
        }
        int status = H5D_FILL_VALUE_DEFAULT;
        // Any other failure leaves the default as it is.
        if (H5ARRAYget_fill_value(leaf->dataset_id, leaf->type_id, &status,
                                  PyArray_DATA(reinterpret_cast<PyArrayObject*>(dflt_arr.get()))) == -2)
            return raise_hdf5_fmt("Problems getting the fill value of ``%S``", node->name);
        if (status == H5D_FILL_VALUE_UNDEFINED) {
            // An undefined fill value sets the atom's default to None.
            dflt_arr = PyRef::borrow(Py_None);
        } else if (status == H5D_FILL_VALUE_USER_DEFINED) {
            // The fill value arrives like data: swap and unpack time values the same way.
            if (time_fixup_after_read(self_obj, leaf->type_id, dflt_arr.get(), atom.get()) < 0)
                return nullptr;
        }
        PyRef ashape(PyObject_GetAttrString(atom.get(), "shape"));
        PyRef empty(PyTuple_New(0));
        if (!ashape || !empty) return nullptr;
        int scalar = PyObject_RichCompareBool(ashape.get(), empty.get(), Py_EQ);
        if (scalar < 0) return nullptr;
        // For a scalar atom arr[()] extracts a NumPy scalar; None and shaped defaults are stored
        // as they are.
        PyRef value = (dflt_arr.get() != Py_None && scalar)
                          ? PyRef(PyObject_GetItem(dflt_arr.get(), empty.get()))
                          : PyRef::borrow(dflt_arr.get());
        if (!value || PyObject_SetAttrString(atom.get(), "dflt", value.get()) < 0) return nullptr;
    }

    {
        PyRef correct = global("correct_byteorder");
        if (!correct) return nullptr;
        PyRef atype(PyObject_GetAttrString(atom.get(), "type"));
        if (!atype) return nullptr;
        // correct_byteorder(atom.type, byteorder) decides the byte order stored on the node.
        PyRef bo(
            PyObject_CallFunctionObjArgs(correct.get(), atype.get(), byteorder.get(), nullptr));
        if (!bo || PyObject_SetAttrString(self_obj, "byteorder", bo.get()) < 0) return nullptr;
    }
    return Py_BuildValue("(LOOO)", static_cast<long long>(leaf->dataset_id), atom.get(),
                         shape.get(), chunkshape.get());
}

// Python-visible form of blosc2_policy: it returns (read, write) as bools.
PyObject* supports_opt_blosc2(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"byteorder", "filter_list", "file_mode", nullptr};
    PyObject *byteorder, *filter_list, *file_mode;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:_supports_opt_blosc2_read_write",
                                     const_cast<char**>(kwlist), &byteorder, &filter_list,
                                     &file_mode))
        return nullptr;
    bool read = false, write = false;
    if (blosc2_policy(byteorder, filter_list, file_mode, &read, &write) < 0) return nullptr;
    return Py_BuildValue("(OO)", read ? Py_True : Py_False, write ? Py_True : Py_False);
}

}  // namespace

// ---------------------------------------------------------------- shared with array_io.cpp

int blosc2_policy(PyObject* byteorder, PyObject* filter_list, PyObject* file_mode, bool* read,
                  bool* write) {
    *read = *write = false;
    // Both flags stay false unless there is exactly one filter; a failed length check returns -1.
    const Py_ssize_t n = PyObject_Length(filter_list);
    if (n < 0) return -1;
    if (n != 1) return 0;
    PyRef sys = global("sys");
    if (!sys) return -1;
    PyRef native(PyObject_GetAttrString(sys.get(), "byteorder"));
    if (!native) return -1;
    int same = PyObject_RichCompareBool(byteorder, native.get(), Py_EQ);
    // A different byte order returns 0 and a failed comparison returns -1.
    if (same <= 0) return same;
    PyRef first(PySequence_GetItem(filter_list, 0));
    if (!first) return -1;
    const int truth = PyObject_IsTrue(first.get());
    if (truth < 0) return -1;
    // A false first filter is treated as "", which never starts with "blosc2".
    PyRef name = truth ? PyRef::borrow(first.get()) : PyRef(PyUnicode_FromString(""));
    if (!name) return -1;
    PyRef starts(PyObject_CallMethod(name.get(), "startswith", "s", "blosc2"));
    if (!starts) return -1;
    const int b2 = PyObject_IsTrue(starts.get());
    if (b2 <= 0) return b2;
    *write = true;
    PyRef platform = global("platform");
    if (!platform) return -1;
    PyRef system(PyObject_CallMethod(platform.get(), "system", nullptr));
    if (!system) return -1;
    PyRef lower(PyObject_CallMethod(system.get(), "lower", nullptr));
    if (!lower) return -1;
    const int windows = attr_is_text(lower.get(), "windows");
    if (windows < 0) return -1;
    const int readonly = attr_is_text(file_mode, "r");
    if (readonly < 0) return -1;
    *read = !windows || readonly;
    return 0;
}

// Returns 1 when value equals the str `text`, 0 when not, -1 on error.
int attr_is_text(PyObject* value, const char* text) {
    PyRef t(PyUnicode_FromString(text));
    if (!t) return -1;
    return PyObject_RichCompareBool(value, t.get(), Py_EQ);
}

// Raises an HDF5 error naming the node and its parent's path, and returns null.
PyObject* raise_missing_node(PyObject* self_obj) {
    NodeObject* node = reinterpret_cast<NodeObject*>(self_obj);
    PyRef parent(PyObject_GetAttrString(self_obj, "_v_parent"));
    if (!parent) return nullptr;
    PyRef path(PyObject_GetAttrString(parent.get(), "_v_pathname"));
    if (!path) return nullptr;
    PyRef msg(
        PyUnicode_FromFormat("Non-existing node ``%S`` under ``%S``", node->name, path.get()));
    if (!msg) return nullptr;
    return raise_hdf5_obj(msg.get());
}

// Reads obj.name as a C int through to_int; returns 0, or -1 with an exception set.
int int_attr(PyObject* obj, const char* name, int* out) {
    PyRef v(PyObject_GetAttrString(obj, name));
    if (!v) return -1;
    return to_int(v.get(), out);
}

// Writes CLASS, VERSION and TITLE as string attributes only when file.params["QUARNEL_SYS_ATTRS"]
// is true. It returns 1 after writing, 0 when the flag is false and -1 on error. The three values
// must be bytes objects.
int write_sys_attrs(PyObject* self, hid_t dataset_id, PyObject* classid, PyObject* version,
                    PyObject* title, int cset) {
    PyRef file(PyObject_GetAttrString(self, "_v_file"));
    if (!file) return -1;
    PyRef params(PyObject_GetAttrString(file.get(), "params"));
    if (!params) return -1;
    PyRef key(PyUnicode_FromString("QUARNEL_SYS_ATTRS"));
    if (!key) return -1;
    PyRef flag(PyObject_GetItem(params.get(), key.get()));
    if (!flag) return -1;
    const int on = PyObject_IsTrue(flag.get());
    if (on <= 0) return on;
    for (auto [attr, value] :
         {std::pair{"CLASS", classid}, std::pair{"VERSION", version}, std::pair{"TITLE", title}}) {
        H5ATTRset_attribute_string(dataset_id, attr, PyBytes_AS_STRING(value),
                                   static_cast<hsize_t>(PyBytes_GET_SIZE(value)), cset);
    }
    return 1;
}

int load_type_ids(LeafObject* leaf) {
    // _get_type_ids returns a tuple whose first two items are the disk and native type
    // identifiers.
    PyRef ids(leaf->vtab->_get_type_ids(leaf));
    if (!ids) return -1;
    hid_t disk = -1, native = -1;
    if (to_hid(PyTuple_GET_ITEM(ids.get(), 0), &disk) < 0 ||
        to_hid(PyTuple_GET_ITEM(ids.get(), 1), &native) < 0)
        return -1;
    leaf->disk_type_id = disk;
    leaf->type_id = native;
    return 0;
}

PyObject* open_leaf_dataset(PyObject* self_obj) {
    LeafObject* leaf = reinterpret_cast<LeafObject*>(self_obj);
    NodeObject* node = &leaf->node;
    PyRef name = encode_utf8(node->name);
    if (!name) return nullptr;
    // The dataset is opened by name under the parent group, with default access properties.
    leaf->dataset_id = H5Dopen2(node->parent_id, PyBytes_AS_STRING(name.get()), H5P_DEFAULT);
    if (leaf->dataset_id < 0) return raise_missing_node(self_obj);
    leaf->closing = 0;  // an object closed before holds an open dataset again
    if (load_type_ids(leaf) < 0) return nullptr;
    PyRef from_hdf5 = global("atom_from_hdf5_type");
    if (!from_hdf5) return nullptr;
    // The atom is built from the native type identifier, not the disk one.
    return PyObject_CallFunction(from_hdf5.get(), "L", static_cast<long long>(leaf->type_id));
}

namespace {

// The Array methods visible from Python; the creators and the opener are defined in this file.
PyMethodDef array_methods[] = {
    VX_METHOD("_create_array", array_create_array, METH_VARARGS | METH_KEYWORDS,
              "Create a contiguous dataset holding `nparr`; returns (id, shape, atom)."),
    VX_METHOD("_create_carray", array_create_carray, METH_VARARGS | METH_KEYWORDS,
              "Create a chunked (possibly extendable) dataset; returns its id."),
    VX_METHOD("_open_array", array_open_array, METH_NOARGS,
              "Open the dataset; returns (id, atom, shape, chunkshape)."),
    VX_METHOD("_append", array_append, METH_VARARGS | METH_KEYWORDS,
              "Append `nparr` along the extendable dimension."),
    VX_METHOD("_read_array", array_read_array, METH_VARARGS | METH_KEYWORDS,
              "Read rows start:stop:step of the main dimension into `nparr`."),
    VX_METHOD("_g_read_slice", array_read_slice, METH_VARARGS | METH_KEYWORDS,
              "Read the slice startl:stopl:stepl into `nparr`."),
    VX_METHOD(
        "_g_read_key", array_read_key, METH_FASTCALL,
        "_g_read_key(key, shape, dtype): a new array (or the element itself) read for `key` when\n"
        "it is a slice (positive step) or an int for each leading dimension of `shape`, in\n"
        "`dtype`, a plain memory type; NotImplemented for any other index."),
    VX_METHOD("_g_read_coords", array_read_coords, METH_VARARGS | METH_KEYWORDS,
              "Read coordinates in an already created NumPy array."),
    VX_METHOD("perform_selection", array_perform_selection, METH_VARARGS | METH_KEYWORDS,
              "Performs a selection using start/count/step in the given axis."),
    VX_METHOD("_g_read_selection", array_read_selection, METH_VARARGS | METH_KEYWORDS,
              "Read a selection in an already created NumPy array."),
    VX_METHOD("_g_write_slice", array_write_slice, METH_VARARGS | METH_KEYWORDS,
              "Write a slice in an already created NumPy array."),
    VX_METHOD("_g_write_coords", array_write_coords, METH_VARARGS | METH_KEYWORDS,
              "Write a selection in an already created NumPy array."),
    VX_METHOD("_g_write_selection", array_write_selection, METH_VARARGS | METH_KEYWORDS,
              "Write a selection in an already created NumPy array."),
    VX_METHOD_END,
};

// {path: count} of the array slice reader's paths since the process started (tests check
// which path a read took).
PyObject* array_read_counters(PyObject*, PyObject*) {
    // A snapshot of the reader's counters, copied into a dict keyed by path name.
    const vx::ArrayReadCounters c = vx::array_read_counters();
    const std::pair<const char*, std::uint64_t> counts[] = {
        {"file_parts", c.file_parts},
        {"file_chunks", c.file_chunks},
        {"file_points", c.file_points},
        {"b2nd_from_file", c.b2nd_from_file},
        {"b2nd_file_bytes", c.b2nd_file_bytes},
        {"chunks_written", c.chunks_written},
        {"cache_hits", c.cache_hits},
        {"cached", c.cached},
        {"whole_direct", c.whole_direct},
        {"b2nd_partial", c.b2nd_partial},
        {"hdf5_parts", c.hdf5_parts},
        {"hdf5_reads", c.hdf5_reads},
        {"b2nd_chunks", vx::b2nd_direct_chunk_reads()},
        {"walked_chunks", vx::ChunkLocations::walked_chunks()},
        {"index_lookups", vx::ChunkBtree::lookups()},
        {"index_refused", vx::ChunkBtree::refused()},
    };
    vx::PyRef out(PyDict_New());
    if (!out) return nullptr;
    // Each count becomes a Python int, so values above the C long range are kept whole.
    for (const auto& [name, count] : counts) {
        vx::PyRef value(PyLong_FromUnsignedLongLong(count));
        if (!value || PyDict_SetItemString(out.get(), name, value.get()) < 0) return nullptr;
    }
    return out.release();
}

// How the loaded HDF5 reports chunk addresses, as the start-up probe found out (tests check
// that each HDF5 release takes the branch meant for it).
PyObject* chunk_address_rules(PyObject*, PyObject*) {
    // The rules found by the start-up probe, each reported as a bool.
    const vx::ChunkAddressRules& r = vx::chunk_address_rules();
    return Py_BuildValue("{sOsOsOsO}", "known", r.known ? Py_True : Py_False, "info_from_start",
                         r.info_from_start ? Py_True : Py_False, "can_walk",
                         r.can_walk ? Py_True : Py_False, "walk_from_start",
                         r.walk_from_start ? Py_True : Py_False);
}

}  // namespace

// Module-level functions that need no Array object.
PyMethodDef array_module_functions[] = {
    VX_METHOD("_supports_opt_blosc2_read_write", supports_opt_blosc2, METH_VARARGS | METH_KEYWORDS,
              "(read, write): whether the direct Blosc2 paths may be used."),
    VX_METHOD("_array_read_counters", array_read_counters, METH_NOARGS,
              "{path: count} of the array slice reader's paths since the process started."),
    VX_METHOD("_chunk_address_rules", chunk_address_rules, METH_NOARGS,
              "How the loaded HDF5 reports chunk addresses: {known, info_from_start, can_walk, "
              "walk_from_start}."),
    VX_METHOD_END,
};

// Built once by a lambda during static initialization. BASETYPE allows subclasses, and the GC flag
// pairs with the node traverse and clear functions. Deallocation frees the extents before
// node_dealloc.
PyTypeObject ArrayType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "vellix.nodecore.Array";
    t.tp_basicsize = sizeof(ArrayObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "A homogeneous n-dimensional dataset.";
    t.tp_new = VX_ENTRY(leaf_new_object);
    t.tp_dealloc = VX_ENTRY(array_dealloc);
    t.tp_traverse = VX_ENTRY(node_traverse);
    t.tp_clear = VX_ENTRY(node_clear);
    t.tp_methods = array_methods;
    return t;
}();

}  // namespace vx::nodecore
