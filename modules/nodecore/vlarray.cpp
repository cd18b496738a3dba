// VLArray: datasets of variable-length rows of one atom.  Creation and opening, appending and
// rewriting one row, reading ranges of rows as NumPy arrays, and memory-size queries.
#include "internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "array.h"
#include "array_shared.h"
#include "attr.h"
#include "chunk/stored_chunks.h"
#include "chunk/read_check.h"
#include "leaf_buffers.h"
#include "utils.h"

namespace vx::nodecore {

namespace {

// A plain cast: valid only for objects whose layout is VLArrayObject, which holds the LeafObject
// that the rest of this file reaches through it.
VLArrayObject* as_vl(PyObject* self) {
    return reinterpret_cast<VLArrayObject*>(self);
}

// Shared by _read_array and get_row_size when a row beyond the last stored one is asked for.
constexpr const char* kRangeExceeded = "Asking for a range of rows exceeding the available ones!.";

// Builds a new, empty dataset. It reads atom, byteorder, filters, _v_version, _c_classid,
// _want_track_times and chunkshape from the Python object and derives the HDF5 element type from
// the atom. It passes everything to H5VLARRAYmake, then writes the system attributes and loads the
// leaf's type ids. On success nrecords is 0 and the dataset id is returned.
PyObject* vlarray_create_array(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"title", nullptr};
    PyObject* title;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:_create_array", const_cast<char**>(kwlist),
                                     &title))
        return nullptr;
    VLArrayObject* self = as_vl(self_obj);
    LeafObject* leaf = &self->leaf;
    NodeObject* node = &leaf->node;
    PyRef etitle = encode_utf8(title);
    if (!etitle) return nullptr;
    PyRef name = encode_utf8(node->name);
    if (!name) return nullptr;
    const char* classname = _PyType_Name(Py_TYPE(self_obj));

    PyRef atom(PyObject_GetAttrString(self_obj, "atom"));
    if (!atom) return nullptr;
    // An atom that has no `size` attribute is replaced by its `base`, and everything below works
    // on that replacement.
    if (!PyObject_HasAttrString(atom.get(), "size")) {
        atom.reset(PyObject_GetAttrString(atom.get(), "base"));
        if (!atom) return nullptr;
    }
    PyRef byteorder(PyObject_GetAttrString(self_obj, "byteorder"));
    if (!byteorder) return nullptr;
    PyRef shapeless;
    {
        PyRef copy(PyObject_GetAttrString(atom.get(), "copy"));
        PyRef kw(Py_BuildValue("{s:()}", "shape"));
        PyRef noargs(PyTuple_New(0));
        if (!copy || !kw || !noargs) return nullptr;
        shapeless.reset(PyObject_Call(copy.get(), noargs.get(), kw.get()));
        if (!shapeless) return nullptr;
    }
    PyRef to_hdf5 = global("atom_to_hdf5_type");
    if (!to_hdf5) return nullptr;
    PyRef tid(
        PyObject_CallFunctionObjArgs(to_hdf5.get(), shapeless.get(), byteorder.get(), nullptr));
    if (!tid) return nullptr;
    hid_t base = -1;
    if (to_hid(tid.get(), &base) < 0) return nullptr;
    // Stored on the leaf even when negative, before the check below raises.
    leaf->base_type_id = base;
    if (base < 0) {
        PyRef msg(PyUnicode_FromFormat("Problems creating the %s: invalid base type ID for atom %S",
                                       classname, shapeless.get()));
        return raise_hdf5_obj(msg.get());
    }
    PyRef ashape(PyObject_GetAttrString(atom.get(), "shape"));
    if (!ashape) return nullptr;
    const Py_ssize_t rank = PyObject_Length(ashape.get());
    if (rank < 0) return nullptr;
    // A null result without an exception set is not an error here: it is passed on to
    // H5VLARRAYmake as it is.
    MallocPtr<hsize_t> dims(kitcore_api.malloc_dims(ashape.get()));
    if (!dims && PyErr_Occurred()) return nullptr;

    PyRef filters(PyObject_GetAttrString(self_obj, "filters"));
    if (!filters) return nullptr;
    PyRef complib_obj(PyObject_GetAttrString(filters.get(), "complib"));
    if (!complib_obj) return nullptr;
    const int truth = PyObject_IsTrue(complib_obj.get());
    if (truth < 0) return nullptr;
    // A false complib, such as None or an empty string, is sent as an empty C string.
    PyRef complib = truth ? encode_utf8(complib_obj.get()) : PyRef(PyBytes_FromString(""));
    if (!complib) return nullptr;
    PyRef version_obj(PyObject_GetAttrString(self_obj, "_v_version"));
    if (!version_obj) return nullptr;
    PyRef version = encode_utf8(version_obj.get());
    if (!version) return nullptr;
    PyRef classid_obj(PyObject_GetAttrString(self_obj, "_c_classid"));
    if (!classid_obj) return nullptr;
    PyRef classid = encode_utf8(classid_obj.get());
    if (!classid) return nullptr;
    int complevel = 0, shuffle = 0, fletcher32 = 0;
    if (int_attr(filters.get(), "complevel", &complevel) < 0 ||
        int_attr(filters.get(), "shuffle_bitshuffle", &shuffle) < 0 ||
        int_attr(filters.get(), "fletcher32", &fletcher32) < 0)
        return nullptr;
    PyRef track(PyObject_GetAttrString(self_obj, "_want_track_times"));
    if (!track) return nullptr;
    uint64_t track_times = 0;
    // 255 is the upper bound passed for the hbool_t conversion, so a larger value fails here
    // instead of being narrowed.
    if (to_unsigned(track.get(), "hbool_t", 255, &track_times) < 0) return nullptr;
    PyRef chunkshape(PyObject_GetAttrString(self_obj, "chunkshape"));
    if (!chunkshape) return nullptr;
    // Only the first chunk dimension is used: the number of rows per chunk.
    PyRef chunk0(PySequence_GetItem(chunkshape.get(), 0));
    if (!chunk0) return nullptr;
    hsize_t chunk_rows = 0;
    if (to_hsize(chunk0.get(), &chunk_rows) < 0) return nullptr;

    leaf->dataset_id =
        H5VLARRAYmake(node->parent_id, PyBytes_AS_STRING(name.get()),
                      PyBytes_AS_STRING(version.get()), static_cast<int>(rank), dims.get(), base,
                      chunk_rows, nullptr, complevel, PyBytes_AS_STRING(complib.get()), shuffle,
                      fletcher32, static_cast<hbool_t>(track_times), nullptr);
    // The dims buffer is not needed once the dataset exists, so it is freed before any of the
    // error paths below.
    dims.reset();
    if (leaf->dataset_id < 0) return raise_hdf5("Problems creating the VLArray.");
    self->nrecords = 0;

    if (write_sys_attrs(self_obj, leaf->dataset_id, classid.get(), version.get(), etitle.get(),
                        H5T_CSET_UTF8) < 0)
        return nullptr;
    // Done after the attributes are written. It fills in the leaf type ids that _append, _modify
    // and _read_array use.
    if (load_type_ids(leaf) < 0) return nullptr;
    return PyLong_FromLongLong(leaf->dataset_id);
}

// Declared ahead of its definition because check_atom_fits_rows calls it.
size_t row_element_size(hid_t vltype);

// Rows are copied out element by element of the atom's dtype: an element HDF5 holds in
// memory wider or narrower than that (a 16-bit bit field read through a one-byte bool atom)
// would be cut into wrong values.  TypeError, as Array raises, so that the node opens as an
// unimplemented leaf with a warning instead.  0/-1.
int check_atom_fits_rows(PyObject* self_obj, PyObject* atom) {
    PyRef adtype(PyObject_GetAttrString(atom, "dtype"));
    if (!adtype) return -1;
    // Atoms whose dtype compares equal to Python's `object` skip the size check entirely.
    const int is_object = PyObject_RichCompareBool(
        adtype.get(), reinterpret_cast<PyObject*>(&PyBaseObject_Type), Py_EQ);
    if (is_object < 0) return -1;
    if (is_object) return 0;
    PyArray_Descr* descr_raw = nullptr;
    if (!PyArray_DescrConverter(adtype.get(), &descr_raw)) return -1;
    PyRef descr(reinterpret_cast<PyObject*>(descr_raw));
    const auto itemsize = static_cast<size_t>(PyDataType_ELSIZE(descr_raw));
    const size_t elsize = row_element_size(as_vl(self_obj)->leaf.type_id);
    // 0 means row_element_size has already raised.
    if (elsize == 0) return -1;
    if (itemsize != elsize) {
        PyErr_Format(PyExc_TypeError,
                     "the elements of ``%S`` take %zu bytes in memory, but its atom %S takes %zu: "
                     "it cannot be read as an array",
                     as_vl(self_obj)->leaf.node.name, elsize, atom, itemsize);
        return -1;
    }
    return 0;
}

// Opens the stored dataset through open_leaf_dataset, which returns the atom, and refuses atoms
// whose element size differs from HDF5's. It then counts the rows, stores the atom's dtype, type,
// shape and size on the object as the _atomic* attributes, and sets byteorder through
// correct_byteorder. It returns (id, nrows, (rows per chunk,), atom).
PyObject* vlarray_open_array(PyObject* self_obj, PyObject*) {
    VLArrayObject* self = as_vl(self_obj);
    LeafObject* leaf = &self->leaf;
    PyRef atom(open_leaf_dataset(self_obj));
    if (!atom) return nullptr;
    if (check_atom_fits_rows(self_obj, atom.get()) < 0) return nullptr;
    hsize_t nrecords = 0;
    char byteorder_text[16] = {0};
    if (H5VLARRAYget_info(leaf->dataset_id, leaf->disk_type_id, &nrecords, byteorder_text) < 0) {
        // A dataset whose rows cannot be counted cannot be read safely either.
        return raise_hdf5("Problems getting the VLArray's row count.");
    }
    PyRef byteorder(kitcore_api.cstr_to_pystr(byteorder_text));
    if (!byteorder) return nullptr;
    PyRef adtype(PyObject_GetAttrString(atom.get(), "dtype"));
    PyRef atype(PyObject_GetAttrString(atom.get(), "type"));
    PyRef ashape(PyObject_GetAttrString(atom.get(), "shape"));
    PyRef asize(PyObject_GetAttrString(atom.get(), "size"));
    if (!adtype || !atype || !ashape || !asize) return nullptr;
    // _read_array later reads _atomicdtype and _atomicshape back from these attributes.
    if (PyObject_SetAttrString(self_obj, "_atomicdtype", adtype.get()) < 0 ||
        PyObject_SetAttrString(self_obj, "_atomictype", atype.get()) < 0 ||
        PyObject_SetAttrString(self_obj, "_atomicshape", ashape.get()) < 0 ||
        PyObject_SetAttrString(self_obj, "_atomicsize", asize.get()) < 0)
        return nullptr;
    PyRef correct = global("correct_byteorder");
    if (!correct) return nullptr;
    PyRef bo(PyObject_CallFunctionObjArgs(correct.get(), atype.get(), byteorder.get(), nullptr));
    if (!bo || PyObject_SetAttrString(self_obj, "byteorder", bo.get()) < 0) return nullptr;
    hsize_t chunk_rows = 0;
    // If the chunk shape cannot be read, the open still goes ahead: the HDF5 error stack is
    // cleared and the rows per chunk stay 0.
    if (H5ARRAYget_chunkshape(leaf->dataset_id, 1, &chunk_rows) < 0) H5Eclear2(H5E_DEFAULT);
    // The row counter is set only after every step above has succeeded.
    self->nrecords = nrecords;
    PyRef size_type = global("SizeType");
    if (!size_type) return nullptr;
    PyRef n(PyObject_CallFunction(size_type.get(), "K", static_cast<unsigned long long>(nrecords)));
    PyRef c(
        PyObject_CallFunction(size_type.get(), "K", static_cast<unsigned long long>(chunk_rows)));
    if (!n || !c) return nullptr;
    return Py_BuildValue("(LO(O)O)", static_cast<long long>(leaf->dataset_id), n.get(), c.get(),
                         atom.get());
}

// Size of one element of a row (HDF5's base type of the variable-length memory type); 0
// with an exception set.
size_t row_element_size(hid_t vltype) {
    // The Hid closes the base type when the function returns.
    Hid base(H5Tget_super(vltype));
    if (!base) {
        raise_hdf5("Problems getting the element type of the rows.");
        return 0;
    }
    return type_size(base);
}

// `nparr` (or None for an empty row) holds exactly `nobjects` elements of a row: the data
// pointer to hand HDF5 into `*data`, after Time64 values are converted for writing.  0/-1.
int row_source(PyObject* self_obj, PyObject* nparr_obj, int nobjects, const void** data) {
    *data = nullptr;
    if (check_ndarray(nparr_obj, "nparr", true) < 0) return -1;
    LeafObject* leaf = &as_vl(self_obj)->leaf;
    if (nobjects < 0) {
        PyErr_Format(PyExc_ValueError, "'nobjects' must not be negative, got %d", nobjects);
        return -1;
    }
    if (nparr_obj == Py_None) {
        if (nobjects != 0) {
            PyErr_SetString(PyExc_TypeError, "'nparr' is None but 'nobjects' is not 0");
            return -1;
        }
        return 0;
    }
    const size_t elsize = row_element_size(leaf->type_id);
    if (elsize == 0) return -1;
    auto* nparr = reinterpret_cast<PyArrayObject*>(nparr_obj);
    // The array must hold at least nobjects × elsize bytes. For example, 4 elements of 8 bytes
    // need 32. Because nobjects was checked for being negative above, the cast to size_t cannot
    // wrap.
    if (check_buffer(nparr, "nparr", static_cast<size_t>(nobjects) * elsize, false) < 0) return -1;
    // Skipped for an empty row, where there are no values to convert.
    if (nobjects != 0 && time64_before_write(self_obj, nparr) < 0) return -1;
    *data = PyArray_DATA(nparr);
    return 0;
}

// Appends one row at index nrecords. The LeafUse guard fails if the leaf is closed; otherwise it
// holds the leaf while HDF5 writes with the interpreter lock released. The data pointer points
// into nparr, which the call's arguments keep alive.
PyObject* vlarray_append(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"nparr", "nobjects", nullptr};
    PyObject* nparr_obj;
    int nobjects = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Oi:_append", const_cast<char**>(kwlist),
                                     &nparr_obj, &nobjects))
        return nullptr;
    VLArrayObject* self = as_vl(self_obj);
    LeafObject* leaf = &self->leaf;
    LeafUse use(leaf);
    if (!use) return raise_closed_leaf(self_obj);
    const void* data = nullptr;
    if (row_source(self_obj, nparr_obj, nobjects, &data) < 0) return nullptr;
    herr_t ret;
    {
        GilRelease nogil;
        ret = H5VLARRAYappend_records(leaf->dataset_id, leaf->type_id, nobjects, self->nrecords,
                                      data);
    }
    if (ret < 0) return raise_hdf5("Problems appending the records.");
    // The counter moves on only after a successful write, one row per call.
    self->nrecords += 1;
    Py_RETURN_NONE;
}

// Overwrites row nrow with nobjects elements taken through row_source, the same path _append uses.
// The row count does not change, and nobjects is returned.
PyObject* vlarray_modify(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"nrow", "nparr", "nobjects", nullptr};
    PyObject *nrow_obj, *nparr_obj;
    int nobjects = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOi:_modify", const_cast<char**>(kwlist),
                                     &nrow_obj, &nparr_obj, &nobjects))
        return nullptr;
    hsize_t nrow = 0;
    if (to_hsize(nrow_obj, &nrow) < 0) return nullptr;
    VLArrayObject* self = as_vl(self_obj);
    LeafObject* leaf = &self->leaf;
    LeafUse use(leaf);
    if (!use) return raise_closed_leaf(self_obj);
    const void* data = nullptr;
    if (row_source(self_obj, nparr_obj, nobjects, &data) < 0) return nullptr;
    herr_t ret;
    {
        GilRelease nogil;
        // Unlike _append, no row count goes to HDF5 here: only the row index and the new element
        // count.
        ret = H5VLARRAYmodify_records(leaf->dataset_id, leaf->type_id, nrow, nobjects, data);
    }
    if (ret < 0) return raise_hdf5("Problems modifying the record.");
    return PyLong_FromLong(nobjects);
}

// HDF5's memory size of the selection of `space` (read as the rows' memory type).
PyObject* vlen_buf_size(LeafObject* leaf, hid_t space) {
    hsize_t size = 0;
    if (H5Dvlen_get_buf_size(leaf->dataset_id, leaf->type_id, space, &size) < 0)
        return raise_hdf5("Problems getting the memory size of the rows.");
    return PyLong_FromUnsignedLongLong(size);
}

// Returns 0 without asking HDF5 when nrows equals 0. Otherwise it measures the dataset's whole
// dataspace, which H5Dget_space returns with every row selected.
PyObject* vlarray_get_memory_size(PyObject* self_obj, PyObject*) {
    LeafObject* leaf = &as_vl(self_obj)->leaf;
    PyRef nrows(PyObject_GetAttrString(self_obj, "nrows"));
    if (!nrows) return nullptr;
    PyRef zero(PyLong_FromLong(0));
    if (!zero) return nullptr;
    const int empty = PyObject_RichCompareBool(nrows.get(), zero.get(), Py_EQ);
    if (empty < 0) return nullptr;
    if (empty) return PyLong_FromLong(0);
    Hid space(H5Dget_space(leaf->dataset_id));
    if (!space) return raise_hdf5("Problems getting the dataspace of the dataset.");
    return vlen_buf_size(leaf, space);
}

// The rows HDF5 read into `records` (n of them over `mem_space`), released on every path.
class VlenRows {
public:
    VlenRows(hid_t type_id, size_t n) : type_id_(type_id), n_(n) {
        // Allocates at least one record, so an empty read still gets a non-null buffer and a null
        // records() can only mean allocation failed. calloc leaves every record zeroed, so rows
        // HDF5 never filled have null pointers that reclaim can pass over.
        records_ = static_cast<hvl_t*>(std::calloc(n > 0 ? n : 1, sizeof(hvl_t)));
    }
    // Running reclaim twice is harmless: the first call sets records_ to null, so the destructor
    // does nothing after an explicit reclaim.
    ~VlenRows() { reclaim(); }
    VlenRows(const VlenRows&) = delete;
    VlenRows& operator=(const VlenRows&) = delete;

    hvl_t* records() const noexcept { return records_; }
    // Frees what HDF5 allocated for the rows (rows it did not fill are still null) and the
    // records.  0, or -1 when HDF5 fails.
    herr_t reclaim() noexcept {
        if (!records_) return 0;
        herr_t ret = 0;
        // With no rows there is nothing HDF5 allocated, so H5Treclaim is skipped and only the
        // record buffer is freed.
        if (n_ > 0) {
            const hsize_t count = n_;
            Hid mem_space(H5Screate_simple(1, &count, nullptr));
            // If the memory dataspace cannot be made, the result is -1, but the record buffer is
            // still freed below.
            ret = mem_space ? vx_H5Treclaim(type_id_, mem_space, H5P_DEFAULT, records_) : -1;
        }
        std::free(records_);
        records_ = nullptr;
        return ret;
    }

private:
    hid_t type_id_;
    size_t n_;
    hvl_t* records_ = nullptr;
};

// An identifier of this call's own for `id` (H5Iinc_ref), given back when the handle closes:
// what a read uses without the interpreter lock stays open while another thread closes the
// node (or its file) meanwhile.  Invalid when `id` is.
Hid held_id(hid_t id) {
    if (id < 0 || H5Iinc_ref(id) < 0) return Hid();
    // The Hid owns the extra reference taken above, and closing it gives that reference back.
    return Hid(id);
}

// Reads rows start, start+step, … (n of them, counted by get_len_of_range) after checking that the
// last of them exists. HDF5 reads them into hvl_t records through identifiers this call holds
// itself. Each record is copied into a NumPy array of shape (len,) + atom shape, and the records
// are released before the list is returned.
PyObject* vlarray_read_array(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"start", "stop", "step", nullptr};
    PyObject *start_obj, *stop_obj, *step_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:_read_array", const_cast<char**>(kwlist),
                                     &start_obj, &stop_obj, &step_obj))
        return nullptr;
    hsize_t start = 0, stop = 0, step = 0;
    if (to_hsize(start_obj, &start) < 0 || to_hsize(stop_obj, &stop) < 0 ||
        to_hsize(step_obj, &step) < 0)
        return nullptr;
    if (step == 0) {
        PyErr_SetString(PyExc_ValueError, "'step' must be at least 1");
        return nullptr;
    }
    LeafObject* leaf = &as_vl(self_obj)->leaf;
    LeafUse use(leaf);
    if (!use) return raise_closed_leaf(self_obj);
    const hsize_t n = get_len_of_range(start, stop, step);
    // The last row read, start + (n - 1) * step, must exist.
    {
        PyRef nrows_obj(PyObject_GetAttrString(self_obj, "nrows"));
        if (!nrows_obj) return nullptr;
        hsize_t nrows = 0;
        if (to_hsize(nrows_obj.get(), &nrows) < 0) return nullptr;
        hsize_t ext[H5S_MAX_RANK];
        const int rank = dataset_extent(leaf->dataset_id, ext);
        if (rank < 0) return nullptr;
        // The Python-side row count is capped by the dataset's actual extent when the dataset has
        // rank 1.
        if (rank == 1 && ext[0] < nrows) nrows = ext[0];
        // start ≥ nrows is tested first, so nrows - 1 - start cannot wrap, and dividing avoids
        // computing start + (n-1)·step. For example, nrows 9, start 2, step 3: (9-1-2)/3 = 2, so n
        // = 3 passes (last row 8) while n = 4 raises. When n is 0, any start passes.
        if (n > 0 && (start >= nrows || (n - 1) > (nrows - 1 - start) / step))
            return raise_hdf5(no_stack, kRangeExceeded);
    }
    // Caps n so that n × sizeof(hvl_t) fits in a Py_ssize_t before VlenRows allocates.
    if (n > static_cast<hsize_t>(std::numeric_limits<Py_ssize_t>::max() / sizeof(hvl_t))) {
        PyErr_NoMemory();
        return nullptr;
    }
    const size_t elsize = row_element_size(leaf->type_id);
    if (elsize == 0) return nullptr;

    // The rows HDF5 allocates are freed through the memory type they were read with: held by
    // this call (declared before the rows, so closed after they are freed).
    const Hid dataset = held_id(leaf->dataset_id);
    const Hid mem_type = held_id(leaf->type_id);
    if (!dataset || !mem_type)
        return raise_hdf5("VLArray._read_array: Problems reading the array data.");
    VlenRows rows(mem_type, static_cast<size_t>(n));
    // PyErr_NoMemory sets the error and returns null.
    if (!rows.records()) return PyErr_NoMemory();
    herr_t ret = 0;
    Hid file_space, mem_space;  // closed after the error is raised: a close clears HDF5's stack
    // When n is 0 nothing is read: ret stays 0 and an empty list comes back.
    if (n > 0) {
        // Only the held identifiers and local dataspaces are used while the lock is released.
        GilRelease nogil;
        file_space.reset(H5Dget_space(dataset));
        const hsize_t count = n;
        mem_space.reset(H5Screate_simple(1, &count, nullptr));
        // HDF5 would read a chunk stored with its filters skipped but short as memory nobody
        // wrote: the chunks are checked first, as every read of a filtered dataset.
        ret = (file_space && mem_space &&
               H5Sselect_hyperslab(file_space, H5S_SELECT_SET, &start, &step, &count, nullptr) >= 0 &&
               vx::check_skipped_filters(dataset, 1, &start, &step, &count) == 0)
                  ? H5Dread(dataset, mem_type, mem_space, file_space, H5P_DEFAULT, rows.records())
                  : -1;
    }
    if (ret < 0) return raise_hdf5("VLArray._read_array: Problems reading the array data.");

    PyRef atomicdtype(PyObject_GetAttrString(self_obj, "_atomicdtype"));
    if (!atomicdtype) return nullptr;
    PyRef base_dtype(PyObject_GetAttrString(atomicdtype.get(), "base"));
    if (!base_dtype) return nullptr;
    PyArray_Descr* descr_raw = nullptr;
    if (!PyArray_DescrConverter(base_dtype.get(), &descr_raw)) return nullptr;
    PyRef descr(reinterpret_cast<PyObject*>(descr_raw));
    PyRef atomicshape(PyObject_GetAttrString(self_obj, "_atomicshape"));
    if (!atomicshape) return nullptr;
    PyRef shape_seq(PySequence_Tuple(atomicshape.get()));
    if (!shape_seq) return nullptr;
    // Each result array has rank inner + 1. Dimension 0 is the row length and the rest are the
    // atom's shape; for example, an atom of shape (3,) and a row of 4 elements give shape (4, 3).
    const Py_ssize_t inner = PyTuple_GET_SIZE(shape_seq.get());
    if (inner + 1 > NPY_MAXDIMS) {
        PyErr_SetString(PyExc_ValueError, "the atom has too many dimensions");
        return nullptr;
    }
    npy_intp dims[NPY_MAXDIMS];
    for (Py_ssize_t d = 0; d < inner; ++d) {
        // A -1 from a failed conversion arrives with its exception already set, and that exception
        // is kept. Any other negative extent gets a ValueError.
        dims[d + 1] = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape_seq.get(), d));
        if (dims[d + 1] < 0) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_ValueError, "negative extent in the atom's shape");
            return nullptr;
        }
    }
    AtomFlags flags;
    // The flags are read once here and used for every row by time_fixup_after_read.
    if (read_atom_flags(self_obj, flags) < 0) return nullptr;

    PyRef result(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!result) return nullptr;
    hvl_t* rec = rows.records();
    for (hsize_t i = 0; i < n; ++i) {
        const size_t count = rec[i].len;
        // Each row is copied once, by HDF5's own element size: the bytes it really holds.
        if (count > std::numeric_limits<size_t>::max() / elsize) return PyErr_NoMemory();
        const size_t have = count * elsize;
        dims[0] = static_cast<npy_intp>(count);
        Py_INCREF(descr.get());  // PyArray_NewFromDescr steals it
        PyRef arr(PyArray_NewFromDescr(&PyArray_Type, reinterpret_cast<PyArray_Descr*>(descr.get()),
                                       static_cast<int>(inner + 1), dims, nullptr, nullptr, 0,
                                       nullptr));
        if (!arr) return nullptr;
        auto* a = reinterpret_cast<PyArrayObject*>(arr.get());
        const auto need = static_cast<size_t>(PyArray_NBYTES(a));
        // If the atom's dtype needs more bytes than HDF5 gave the row, the copy would read past
        // the row. A TypeError is raised instead.
        if (need > have) {
            PyErr_Format(PyExc_TypeError,
                         "row %llu holds %zu bytes, too few for %zu elements of the atom's dtype",
                         static_cast<unsigned long long>(i), have, count);
            return nullptr;
        }
        // An empty result copies nothing; in that case rec[i].p may be null.
        if (need > 0) std::memcpy(PyArray_DATA(a), rec[i].p, need);
        if (count > 0 && time_fixup_after_read(self_obj, mem_type, arr.get(), flags) < 0)
            return nullptr;
        // PyList_SET_ITEM takes over the reference that release() gives up.
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), arr.release());
    }
    // Reclaimed here so a failure can be reported. The destructor would repeat the attempt, but
    // silently.
    if (rows.reclaim() < 0)
        return raise_hdf5("VLArray._read_array: error freeing the data buffer.");
    return result.release();
}

// Checks row ≥ nrows on the Python objects before converting the row, then selects that single row
// and returns the memory size HDF5 reports for it.
PyObject* vlarray_get_row_size(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"row", nullptr};
    PyObject* row_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:get_row_size", const_cast<char**>(kwlist),
                                     &row_obj))
        return nullptr;
    LeafObject* leaf = &as_vl(self_obj)->leaf;
    PyRef nrows(PyObject_GetAttrString(self_obj, "nrows"));
    if (!nrows) return nullptr;
    const int beyond = PyObject_RichCompareBool(row_obj, nrows.get(), Py_GE);
    if (beyond < 0) return nullptr;
    if (beyond) return raise_hdf5(no_stack, kRangeExceeded);
    hsize_t row = 0;
    if (to_hsize(row_obj, &row) < 0) return nullptr;
    Hid space(H5Dget_space(leaf->dataset_id));
    if (!space) return raise_hdf5("Problems getting the dataspace of the dataset.");
    const hsize_t one = 1;
    // A null stride means a stride of 1: exactly one row, starting at `row`.
    if (H5Sselect_hyperslab(space, H5S_SELECT_SET, &row, nullptr, &one, nullptr) < 0)
        return raise_hdf5("Problems selecting the row.");
    return vlen_buf_size(leaf, space);
}

// The Python-facing entry points of VLArray. Each docstring gives the method's return value.
PyMethodDef vlarray_methods[] = {
    VX_METHOD("_create_array", vlarray_create_array, METH_VARARGS | METH_KEYWORDS,
              "Create the dataset with no rows; returns its id."),
    VX_METHOD("_open_array", vlarray_open_array, METH_NOARGS,
              "Open the dataset; returns (id, nrows, (rows per chunk,), atom)."),
    VX_METHOD("_append", vlarray_append, METH_VARARGS | METH_KEYWORDS,
              "Append one row of `nobjects` elements from `nparr`."),
    VX_METHOD("_modify", vlarray_modify, METH_VARARGS | METH_KEYWORDS,
              "Rewrite row `nrow` with `nobjects` elements from `nparr`; returns `nobjects`."),
    VX_METHOD("_get_memory_size", vlarray_get_memory_size, METH_NOARGS,
              "Bytes the rows take once read into memory."),
    VX_METHOD("_read_array", vlarray_read_array, METH_VARARGS | METH_KEYWORDS,
              "The rows start:stop:step as a list of arrays."),
    VX_METHOD("get_row_size", vlarray_get_row_size, METH_VARARGS | METH_KEYWORDS,
              "Bytes row `row` takes once read into memory."),
    VX_METHOD_END,
};

}  // namespace

// Built once, during static initialisation, from blank_type(). It shares the generic leaf and node
// slots and adds only vlarray_methods.
PyTypeObject VLArrayType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "vellix.nodecore.VLArray";
    t.tp_basicsize = sizeof(VLArrayObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "A dataset of variable-length rows.";
    t.tp_new = VX_ENTRY(leaf_new_object);
    t.tp_dealloc = VX_ENTRY(node_dealloc);
    t.tp_traverse = VX_ENTRY(node_traverse);
    t.tp_clear = VX_ENTRY(node_clear);
    t.tp_methods = vlarray_methods;
    return t;
}();

}  // namespace vx::nodecore
