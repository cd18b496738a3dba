// Leaf: the base of every dataset node.  Its object layout and native method list are an
// interface to rowcore, seekcore and tiecore (vellix/nodecore.h).  Here: the identifiers'
// set-up and closing, raw chunk access, truncation, storage and time-tracking queries.
#include "internal.h"

#include <cstring>
#include <limits>
#include <utility>

#include "array_shared.h"
#include "chunk/stored_chunks.h"
#include "chunk/writer.h"
#include "chunk/write_epochs.h"
#include "chunk/read_check.h"
#include "chunk/raw_queries.h"
#include "chunk/locations.h"
#include "leaf_buffers.h"
#include "utils.h"
#include "chunk/write_check.h"

namespace vx::nodecore {

namespace {

LeafObject* as_leaf(PyObject* self) {
    return reinterpret_cast<LeafObject*>(self);
}

// ---------------------------------------------------------------- native methods

// First native method: (disk type, native type) of the open dataset.  The caller stores
// both identifiers.
PyObject* leaf_get_type_ids(LeafObject* self) {
    Hid disk(H5Dget_type(self->dataset_id));
    if (!disk) return raise_hdf5("Problems getting the type of the dataset.");
    Hid native(kitcore_api.get_native_type(disk));
    if (PyErr_Occurred()) return nullptr;
    if (!native) return raise_hdf5("Problems getting the native type of the dataset.");
    PyObject* r = Py_BuildValue("(LL)", static_cast<long long>(disk.get()),
                                static_cast<long long>(native.get()));
    if (r) {
        disk.release();
        native.release();
    }
    return r;
}

// Second native method: Time64 values of `nparr` converted in place.  Record k of the first
// axis holds the values of the other axes, which must lie next to each other as 8-byte
// items; the records may be further apart (a column of a record array).
PyObject* leaf_convert_time64(LeafObject*, PyArrayObject* nparr, int sense) {
    const int nd = PyArray_NDIM(nparr);
    npy_intp nrecords = 1;
    npy_intp stride = 8;
    if (nd > 0) {
        nrecords = PyArray_DIM(nparr, 0);
        stride = PyArray_STRIDE(nparr, 0);
    }
    if (nrecords == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
        return nullptr;
    }
    const npy_intp per_record = PyArray_SIZE(nparr) / nrecords;
    // The conversion walks the memory itself: it must be exactly what it expects.
    bool ok = PyArray_ITEMSIZE(nparr) == 8 && PyArray_ISWRITEABLE(nparr);
    npy_intp expect = 8;
    for (int i = nd - 1; ok && i >= 1; --i) {
        if (PyArray_DIM(nparr, i) > 1 && PyArray_STRIDE(nparr, i) != expect) ok = false;
        expect *= PyArray_DIM(nparr, i);
    }
    if (ok && nrecords > 1 && stride < per_record * 8) ok = false;
    if (!ok) {
        PyErr_SetString(PyExc_ValueError,
                        "Time64 values are converted in place in a writeable array of 8-byte "
                        "items, contiguous within each row");
        return nullptr;
    }
    conv_float64_timeval32(PyArray_DATA(nparr), 0, static_cast<size_t>(stride), nrecords,
                           static_cast<uint64_t>(per_record), sense);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------- helpers

// `self._v_pathname` for messages (a new reference, or NULL with an exception set).
PyRef pathname(PyObject* self) {
    return PyRef(PyObject_GetAttrString(self, "_v_pathname"));
}

PyObject* raise_with_path(PyObject* self, const char* fmt) {
    PyRef path = pathname(self);
    if (!path) return nullptr;
    return raise_hdf5_fmt(fmt, path.get());
}

// The dataset's rank, or -1 with an exception set.
int leaf_rank(LeafObject* self) {
    hsize_t dims[H5S_MAX_RANK];
    return dataset_extent(self->dataset_id, dims);
}

// Checks `coords` (one chunk coordinate per dimension) into `vec`.  0/-1.
int chunk_coords(LeafObject* self, PyObject* coords, HsizeVector& vec) {
    if (check_ndarray(coords, "coords") < 0) return -1;
    const int rank = leaf_rank(self);
    if (rank < 0) return -1;
    return vec.assign(coords, "coords", rank);
}

// ---------------------------------------------------------------- Python methods

PyObject* leaf_g_new(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"where", "name", "init", nullptr};
    PyObject *where, *name, *init;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:_g_new", const_cast<char**>(kwlist), &where,
                                     &name, &init))
        return nullptr;
    const int truth = PyObject_IsTrue(init);
    if (truth < 0) return nullptr;
    if (truth) {
        LeafObject* self = as_leaf(self_obj);
        self->dataset_id = -1;
        self->type_id = -1;
        self->base_type_id = -1;
        self->disk_type_id = -1;
        self->closing = 0;
    }
    PyRef super(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                             reinterpret_cast<PyObject*>(&LeafType), self_obj,
                                             nullptr));
    if (!super) return nullptr;
    PyRef r(PyObject_CallMethod(super.get(), "_g_new", "OOO", where, name, init));
    if (!r) return nullptr;
    Py_RETURN_NONE;
}

PyObject* leaf_get_storage_size(PyObject* self_obj, PyObject*) {
    return PyLong_FromUnsignedLongLong(H5Dget_storage_size(as_leaf(self_obj)->dataset_id));
}

PyObject* leaf_get_obj_track_times(PyObject* self_obj, PyObject*) {
    LeafObject* self = as_leaf(self_obj);
    const long long id = self->dataset_id;
    if (self->dataset_id < 0) {
        PyErr_Format(PyExc_ValueError, "Invalid dataset id %lld", id);
        return nullptr;
    }
    Hid plist(H5Dget_create_plist(self->dataset_id));
    if (!plist)
        return raise_hdf5_fmt("Could not get dataset creation property list from dataset id %lld",
                              id);
    hbool_t track = 1;
    if (H5Pget_obj_track_times(plist, &track) < 0) {
        // Raised (recording HDF5's stack) before the close below.
        raise_hdf5_fmt("Could not get dataset track_times property from dataset id %lld", id);
        plist.close();
        return nullptr;
    }
    return PyBool_FromLong(track ? 1 : 0);
}

// The chunk queries of the leaf's dataset and the chunk offset `coords` checked against its
// rank into `offset`; null with an exception set.
std::shared_ptr<vx::ChunkQueries> chunk_queries_at(LeafObject* self, PyObject* coords,
                                                   HsizeVector& offset) {
    if (check_ndarray(coords, "coords") < 0) return nullptr;
    // Every write to a leaf the package writes (arrays, variable-length arrays, tables) moves
    // the process's one data epoch, whichever module makes it; an unimplemented leaf is never
    // written here.
    const bool noted = !PyObject_TypeCheck(reinterpret_cast<PyObject*>(self), &UnImplementedType);
    std::shared_ptr<vx::ChunkQueries> q = vx::chunk_queries(self->dataset_id, noted);
    if (!q) {
        PyErr_NoMemory();
        return nullptr;
    }
    // The interpreter lock is kept (see the queries below).
    const int rank = q->rank(self->dataset_id);
    if (rank < 0) {
        raise_with_path(reinterpret_cast<PyObject*>(self), "Problems getting chunk info for ``%S``");
        return nullptr;
    }
    if (offset.assign(coords, "coords", rank) < 0) return nullptr;
    return q;
}

void free_chunk_bytes(PyObject* capsule) {
    std::free(PyCapsule_GetPointer(capsule, "vellix.chunk_bytes"));
}

// A "u1" array over the `size` bytes at `bytes` (malloc'd), which it frees; null with an
// exception set (the bytes freed).
PyObject* owning_byte_array(void* bytes, size_t size) {
    PyRef base(PyCapsule_New(bytes, "vellix.chunk_bytes", free_chunk_bytes));
    if (!base) {
        std::free(bytes);
        return nullptr;
    }
    npy_intp n = static_cast<npy_intp>(size);
    PyRef arr(PyArray_SimpleNewFromData(1, &n, NPY_UINT8, bytes));
    if (!arr ||
        PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), base.release()) < 0)
        return nullptr;
    return arr.release();
}

PyObject* leaf_g_chunk_info(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"coords", nullptr};
    PyObject* coords;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:_g_chunk_info", const_cast<char**>(kwlist),
                                     &coords))
        return nullptr;
    LeafObject* self = as_leaf(self_obj);
    // Asked with the interpreter lock kept, once no other call uses the leaf: a write of the
    // dataset on another thread could otherwise move the chunk between the index's answer and
    // what is read (H5Dread_chunk would copy a grown chunk past the buffer sized for it).
    wait_sole_use(self);
    LeafUse use(self);
    if (!use) return raise_closed_leaf(self_obj);
    HsizeVector offset;
    std::shared_ptr<vx::ChunkQueries> q = chunk_queries_at(self, coords, offset);
    if (!q) return nullptr;
    vx::StoredLocation at;
    // The question would drop a chunk HDF5 holds changed that its filter refuses: written out
    // first (`_g_read_chunk` does the same).  The address counted from the file's start, user
    // block included, on every release.
    const vx::ChunkStatus st = vx::write_out_before_asking(self->dataset_id)
                                   ? q->info(self->dataset_id, offset.data(), at)
                                   : vx::ChunkStatus::error;
    if (st == vx::ChunkStatus::error)
        return raise_with_path(self_obj, "Problems getting chunk info for ``%S``");
    if (st == vx::ChunkStatus::unstored) {
        // The one empty-chunk answer, shared by every call.
        static PyObject* none3 = Py_BuildValue("(OOO)", Py_None, Py_None, Py_None);
        return Py_XNewRef(none3);
    }
    return Py_BuildValue("(kKK)", static_cast<unsigned long>(at.filter_mask),
                         static_cast<unsigned long long>(at.addr),
                         static_cast<unsigned long long>(at.size));
}

PyObject* leaf_g_read_chunk(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"coords", "out", nullptr};
    PyObject *coords, *out;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:_g_read_chunk", const_cast<char**>(kwlist),
                                     &coords, &out))
        return nullptr;
    LeafObject* self = as_leaf(self_obj);
    wait_sole_use(self);  // and the interpreter lock kept, as chunk_info does
    LeafUse use(self);
    if (!use) return raise_closed_leaf(self_obj);
    if (check_ndarray(coords, "coords") < 0 || check_ndarray(out, "out", true) < 0) return nullptr;
    void* dest = nullptr;
    size_t room = 0;
    if (out != Py_None) {
        auto* buf = reinterpret_cast<PyArrayObject*>(out);
        if (PyArray_ITEMSIZE(buf) != 1 || PyArray_NDIM(buf) != 1 ||
            !PyArray_IS_C_CONTIGUOUS(buf) || !PyArray_ISWRITEABLE(buf)) {
            PyErr_SetString(
                PyExc_ValueError,
                "'out' must be a writeable, contiguous one-dimensional array of one-byte items");
            return nullptr;
        }
        dest = PyArray_DATA(buf);
        room = static_cast<size_t>(PyArray_NBYTES(buf));
    }
    HsizeVector offset;
    std::shared_ptr<vx::ChunkQueries> q = chunk_queries_at(self, coords, offset);
    if (!q) return nullptr;
    vx::StoredLocation at;
    void* owned = nullptr;
    // The bytes stored at the address chunk_info names, checked to be what the chunk can be
    // before anything is allocated or read.
    const vx::ChunkQueries::Read got =
        vx::write_out_before_asking(self->dataset_id)
            ? q->read(self->dataset_id, offset.data(), dest, room, &owned, at)
            : vx::ChunkQueries::Read::error;
    switch (got) {
    case vx::ChunkQueries::Read::unstored:
        Py_RETURN_NONE;
    case vx::ChunkQueries::Read::error:
        return raise_with_path(self_obj, "Problems reading chunk from ``%S``");
    case vx::ChunkQueries::Read::too_short:
        PyErr_Format(PyExc_ValueError, "Output buffer is too short: %zu < %llu", room,
                     static_cast<unsigned long long>(at.size));
        return nullptr;
    default:
        break;
    }
    if (dest != nullptr) return Py_NewRef(out);
    return owning_byte_array(owned, static_cast<size_t>(at.size));
}

// Bytes of one whole chunk of the dataset as HDF5 holds it in memory; 0 when unknown.
hsize_t chunk_nbytes(hid_t dataset_id, unsigned* nfilters) {
    Hid dcpl(H5Dget_create_plist(dataset_id));
    if (!dcpl) return 0;
    const int n = H5Pget_nfilters(dcpl);
    *nfilters = n < 0 ? 0 : static_cast<unsigned>(n);
    hsize_t chunk[H5S_MAX_RANK];
    const int rank = H5Pget_chunk(dcpl, H5S_MAX_RANK, chunk);
    if (rank < 0) return 0;
    Hid type(H5Dget_type(dataset_id));
    if (!type) return 0;
    hsize_t total = H5Tget_size(type);
    for (int i = 0; i < rank; ++i) {
        if (__builtin_mul_overflow(total, chunk[i], &total)) return 0;
    }
    return total;
}

PyObject* leaf_g_write_chunk(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"coords", "data", "filters", nullptr};
    PyObject *coords, *data, *filters_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:_g_write_chunk", const_cast<char**>(kwlist),
                                     &coords, &data, &filters_obj))
        return nullptr;
    uint64_t filters = 0;
    if (to_unsigned(filters_obj, "uint32_t", 0xffffffffu, &filters) < 0) return nullptr;
    if (check_ndarray(coords, "coords") < 0 || check_ndarray(data, "data") < 0) return nullptr;
    LeafObject* self = as_leaf(self_obj);
    LeafUse use(self);
    if (!use) return raise_closed_leaf(self_obj);
    HsizeVector offset;
    if (chunk_coords(self, coords, offset) < 0) return nullptr;
    auto* arr = reinterpret_cast<PyArrayObject*>(data);
    if (!PyArray_IS_C_CONTIGUOUS(arr)) {
        PyErr_SetString(PyExc_ValueError, "'data' must be a C-contiguous array");
        return nullptr;
    }
    const auto nbytes = static_cast<size_t>(PyArray_NBYTES(arr));
    // A chunk stored without any filter is read back as a whole chunk of elements: it must
    // be exactly that long.
    unsigned nfilters = 0;
    const hsize_t whole = chunk_nbytes(self->dataset_id, &nfilters);
    const bool unfiltered =
        nfilters == 0 ||
        (nfilters < 32 && (filters & ((1ull << nfilters) - 1)) == ((1ull << nfilters) - 1));
    if (whole != 0 && unfiltered && nbytes != whole) {
        PyErr_Format(PyExc_ValueError,
                     "'data' holds %zu bytes, but a chunk stored without filters takes %llu bytes",
                     nbytes, static_cast<unsigned long long>(whole));
        return nullptr;
    }
    herr_t ret;
    {
        GilRelease nogil;
        if (filters != 0) vx::note_masked_chunk_written();
        ret = vx::direct_write_chunk(self->dataset_id, static_cast<uint32_t>(filters),
                                     offset.data(), nbytes, PyArray_DATA(arr));
        vx::note_data_written();
    }
    if (ret < 0) return raise_with_path(self_obj, "Problems writing chunk to ``%S``");
    Py_RETURN_NONE;
}

PyObject* leaf_g_truncate(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"size", nullptr};
    PyObject* size_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:_g_truncate", const_cast<char**>(kwlist),
                                     &size_obj))
        return nullptr;
    hsize_t size = 0;
    if (to_hsize(size_obj, &size) < 0) return nullptr;
    LeafObject* self = as_leaf(self_obj);
    PyRef maindim_obj(PyObject_GetAttrString(self_obj, "maindim"));
    if (!maindim_obj) return nullptr;
    int maindim = 0;
    if (to_int(maindim_obj.get(), &maindim) < 0) return nullptr;

    // Everything that can be refused is refused before the file changes.
    const char* classname = _PyType_Name(Py_TYPE(self_obj));
    const bool is_array =
        std::strcmp(classname, "EArray") == 0 || std::strcmp(classname, "CArray") == 0;
    const bool is_rows =
        std::strcmp(classname, "Table") == 0 || std::strcmp(classname, "VLArray") == 0;
    if (!is_array && !is_rows) {
        PyErr_Format(PyExc_ValueError, "Unexpected classname: %s", classname);
        return nullptr;
    }
    const int rank = leaf_rank(self);
    if (rank < 0) return nullptr;
    if (maindim < 0 || maindim >= rank) {
        PyErr_Format(PyExc_ValueError, "main dimension %d out of range for a dataset of rank %d",
                     maindim, rank);
        return nullptr;
    }
    ArrayObject* array = nullptr;
    if (is_array) {
        if (!PyObject_TypeCheck(self_obj, &ArrayType) || self->dims == nullptr ||
            reinterpret_cast<ArrayObject*>(self_obj)->rank != rank) {
            PyErr_SetString(PyExc_ValueError, "the array's extent is not known: open it first");
            return nullptr;
        }
        array = reinterpret_cast<ArrayObject*>(self_obj);
    }
    PyRef new_shape;
    if (is_array) {
        PyRef shape(PyObject_GetAttrString(self_obj, "shape"));
        if (!shape) return nullptr;
        PyRef list(PySequence_List(shape.get()));
        if (!list) return nullptr;
        PyRef size_type = global("SizeType");
        if (!size_type) return nullptr;
        PyRef n(PyLong_FromUnsignedLongLong(size));
        if (!n) return nullptr;
        PyRef item(PyObject_CallOneArg(size_type.get(), n.get()));
        if (!item) return nullptr;
        if (maindim >= PyList_GET_SIZE(list.get())) {
            PyErr_SetString(PyExc_IndexError, "list assignment index out of range");
            return nullptr;
        }
        if (PyList_SetItem(list.get(), maindim, item.release()) < 0) return nullptr;
        new_shape.reset(PyList_AsTuple(list.get()));
        if (!new_shape) return nullptr;
    }

    const herr_t truncated = truncate_dset(self->dataset_id, maindim, size);
    vx::note_data_written();
    if (truncated < 0) return raise_with_path(self_obj, "Problems truncating the leaf ``%S``");

    if (is_array) {
        self->dims[maindim] = size;
        (void)array;
        if (PyObject_SetAttrString(self_obj, "shape", new_shape.get()) < 0) return nullptr;
    } else {
        PyRef n(PyLong_FromUnsignedLongLong(size));
        if (!n) return nullptr;
        if (PyObject_TypeCheck(self_obj, &VLArrayType))
            reinterpret_cast<VLArrayObject*>(self_obj)->nrecords = size;
        if (PyObject_SetAttrString(self_obj, "nrows", n.get()) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* leaf_g_flush(PyObject* self_obj, PyObject*) {
    LeafObject* self = as_leaf(self_obj);
    if (self->dataset_id >= 0 && H5Fflush(self->dataset_id, H5F_SCOPE_GLOBAL) < 0)
        return raise_with_path(self_obj,
                               "Problems flushing the leaf ``%S``: data may not be stored");
    Py_RETURN_NONE;
}

PyObject* leaf_g_close(PyObject* self_obj, PyObject*) {
    LeafObject* self = as_leaf(self_obj);
    // Calls of other threads using the identifiers end first; later ones are refused.
    end_leaf_uses(self);
    // What an array's reader kept of the dataset goes with it, before anything closes: a read
    // running without the interpreter lock then refuses what it read from the file.
    if (PyObject_TypeCheck(self_obj, &ArrayType)) drop_array_reader(self_obj);
    // Each identifier is closed once: a second call finds -1 and closes nothing.
    for (hid_t* t : {&self->type_id, &self->disk_type_id, &self->base_type_id}) {
        if (*t >= 0) Hid(*t).close();  // the leaf's own identifiers, closed by their type
        *t = -1;
    }
    if (self->dataset_id >= 0) {
        vx::forget_skipped_filter_check(self->dataset_id);  // what was checked of it
        vx::forget_write_checks(self->dataset_id);
        vx::forget_chunk_queries(self->dataset_id);
        // Closing stores the chunks HDF5 still caches; HDF5 releases the identifier even
        // when that fails, so it is forgotten either way and a second close does nothing.
        const hid_t id = std::exchange(self->dataset_id, -1);
        if (H5Dclose(id) < 0)
            return raise_with_path(self_obj,
                                   "Problems closing the leaf ``%S``: data may not be stored");
    }
    self->dataset_id = -1;
    Py_RETURN_NONE;
}

// A leaf holds native buffers and open identifiers: it cannot be pickled.
PyObject* leaf_reduce(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError,
                    "self.dims cannot be converted to a Python object for pickling");
    return nullptr;
}

PyMethodDef leaf_methods[] = {
    VX_METHOD("_g_new", leaf_g_new, METH_VARARGS | METH_KEYWORDS,
              "Bind the leaf to its parent `where` under `name`; `init` resets its identifiers."),
    VX_METHOD("_get_storage_size", leaf_get_storage_size, METH_NOARGS,
              "Bytes of storage allocated for the dataset."),
    VX_METHOD("_get_obj_track_times", leaf_get_obj_track_times, METH_NOARGS,
              "Whether the dataset records its object times."),
    VX_METHOD("_g_chunk_info", leaf_g_chunk_info, METH_VARARGS | METH_KEYWORDS,
              "(filter mask, file address, stored size) of the chunk at `coords`, or (None, None, "
              "None)."),
    VX_METHOD("_g_read_chunk", leaf_g_read_chunk, METH_VARARGS | METH_KEYWORDS,
              "The stored bytes of the chunk at `coords` (into `out` when given), or None."),
    VX_METHOD("_g_write_chunk", leaf_g_write_chunk, METH_VARARGS | METH_KEYWORDS,
              "Store `data` as the chunk at `coords`, with the filter mask `filters`."),
    VX_METHOD("_g_truncate", leaf_g_truncate, METH_VARARGS | METH_KEYWORDS,
              "Set the extent along the main dimension to `size`."),
    VX_METHOD("_g_flush", leaf_g_flush, METH_NOARGS, "Flush the file the dataset belongs to."),
    VX_METHOD("_g_close", leaf_g_close, METH_NOARGS, "Close the dataset and its types."),
    VX_METHOD("__reduce__", leaf_reduce, METH_NOARGS, nullptr),
    VX_METHOD_END,
};

PyObject* leaf_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* o = node_new(type, args, kwds);
    if (!o) return nullptr;
    LeafObject* self = as_leaf(o);
    self->vtab = &leaf_native_methods;
    // Nothing open yet: a close before the opening (one interrupted early) closes nothing.
    self->dataset_id = self->type_id = self->base_type_id = self->disk_type_id = -1;
    return o;
}

}  // namespace

const LeafMethods leaf_native_methods = {
    VX_ENTRY(leaf_get_type_ids),
    VX_ENTRY(leaf_convert_time64),
};

PyObject* leaf_new_object(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    return leaf_new(type, args, kwds);
}

PyTypeObject LeafType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "vellix.nodecore.Leaf";
    t.tp_basicsize = sizeof(LeafObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "A dataset node of the HDF5 tree.";
    t.tp_new = VX_ENTRY(
        leaf_new_object);  // one function for every leaf type: __new__ stays safe across them
    t.tp_dealloc = VX_ENTRY(node_dealloc);
    t.tp_traverse = VX_ENTRY(node_traverse);
    t.tp_clear = VX_ENTRY(node_clear);
    t.tp_methods = leaf_methods;
    return t;
}();

}  // namespace vx::nodecore
