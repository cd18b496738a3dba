// Array data access: appends, range, slice, point and selection reads, and slice, point and
// selection writes.  Each method checks the caller's arrays against the elements the call
// moves before HDF5 touches them, and releases the interpreter lock around its one data call.
#include "internal.h"

#include <cstdio>
#include <limits>
#include <memory>
#include <unordered_map>

#include "array.h"
#include "array_opt.h"
#include "array_shared.h"
#include "banded_read.h"
#include "deflate_filter.h"
#include "leaf_buffers.h"
#include "transfer.h"
#include "utils.h"
#include "chunk/write_check.h"
#include "chunk/write_epochs.h"

namespace vx::nodecore {

namespace {

// The readers of the Array objects that read, by object: kept out of the object's layout,
// which other modules share.  Touched with the interpreter lock held only; a call holds its
// own reference while it runs without the lock, so a node closed meanwhile by another thread
// drops the reader only once that call is done with it.
std::unordered_map<const void*, std::shared_ptr<vx::ArrayReader>>& readers() {
    // The map is created on first use and never freed, so no static destructor runs for it at
    // exit, and a drop_array_reader made late in shutdown still finds a live map.
    static auto* map = new std::unordered_map<const void*, std::shared_ptr<vx::ArrayReader>>();
    return *map;
}

}  // namespace

// Returns the one reader kept for `self`, creating it on the first call, so every read on the same
// node shares its state. On allocation failure it returns null with MemoryError set. A slot left
// empty by a failed make_shared is filled on a later call.
std::shared_ptr<vx::ArrayReader> array_reader(PyObject* self) {
    try {
        // operator[] inserts an empty slot for a node not seen before, which the next line fills.
        auto& slot = readers()[self];
        if (!slot) slot = std::make_shared<vx::ArrayReader>();
        return slot;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
}

// Does nothing for a node that never read. Otherwise the reader is retired before its entry is
// erased, so a call still holding its own shared_ptr sees the retired state rather than a reader
// that looks live.
void drop_array_reader(PyObject* self) noexcept {
    auto& map = readers();
    auto it = map.find(self);
    if (it == map.end()) return;
    it->second->retire();  // a call still using it must not trust the file's descriptor
    map.erase(it);
}

namespace {

// Valid only when `self` really is an ArrayObject. Every method here is given Array objects only,
// so the cast is unchecked.
ArrayObject* as_array(PyObject* self) {
    return reinterpret_cast<ArrayObject*>(self);
}

// Printed to standard output, not raised, by array_read_array before it raises its own HDF5 error.
constexpr const char* kRangeExceeded = "Asking for a range of rows exceeding the available ones!.";

// What the reader returns when the file could not be read where the elements are stored.
constexpr herr_t kUnreadableCode = -13;
// Raised without the HDF5 error stack when a reader reports kUnreadableCode, so the message stands
// alone.
constexpr const char* kUnreadableFile =
    "Problems reading the array data: the file could not be read where the elements are "
    "stored (is it truncated?)";

// Refuses writes and appends of object references.
int refuse_references(PyObject* self, const char* msg) {
    // atom_is gives a negative value on error (exception already set), non-zero when the atom's
    // kind matches. Both the error and the match make the caller stop.
    const int ref = atom_is(self, "kind", "reference");
    if (ref < 0) return -1;
    if (ref) {
        PyErr_SetString(PyExc_ValueError, msg);
        return -1;
    }
    return 0;
}

// Checks one selection vector per dimension (start, stop, step or count).  0/-1.
int read_vector(PyObject* obj, const char* argname, int rank, HsizeVector& v) {
    // The vector must be an ndarray first. `assign` then requires exactly `rank` entries, so a
    // start list for a 3-D array with two entries is refused here.
    if (check_ndarray(obj, argname) < 0) return -1;
    return v.assign(obj, argname, rank);
}

// A zero step would select no progression at all. It is refused before it reaches HDF5 or the
// reader, and the message names the first zero-step dimension found.
int refuse_zero_steps(const HsizeVector& step, const char* argname) {
    for (npy_intp i = 0; i < step.size(); ++i) {
        if (step[i] == 0) {
            PyErr_Format(PyExc_ValueError, "'%s' holds a zero step at dimension %zd", argname,
                         static_cast<Py_ssize_t>(i));
            return -1;
        }
    }
    return 0;
}

// Bytes of `nelements` elements of `type_id`, checked against `nparr` as the source of a
// write.  0/-1.
int check_write_source(PyArrayObject* nparr, hid_t type_id, hsize_t nelements) {
    // A size of 0 is taken as a failure from type_size, which returns -1 without setting a new
    // exception here.
    const size_t elsize = type_size(type_id);
    if (elsize == 0) return -1;
    hsize_t nbytes = 0;
    // The byte count is checked for wraparound: 2^62 elements of 8 bytes would overflow a 64-bit
    // hsize_t. Such a selection raises OverflowError instead of reaching check_buffer with a small
    // wrapped size.
    if (__builtin_mul_overflow(nelements, static_cast<hsize_t>(elsize), &nbytes)) {
        PyErr_SetString(PyExc_OverflowError, "the selection is too large");
        return -1;
    }
    return check_buffer(nparr, "nparr", nbytes, false);
}

// Checks `coords` (n points of `rank` coordinates, inside the extent `dims`) into `v`.  0/-1.
int read_points(PyObject* coords, npy_intp n, int rank, const hsize_t* dims, HsizeVector& v) {
    // `coords` is flat in row-major point order: point p, dimension d sits at p*rank+d. With n=3
    // points of rank 2, exactly 6 values are expected.
    if (check_ndarray(coords, "coords") < 0) return -1;
    npy_intp expected = 0;
    // n*rank is checked for overflow before it is used as the expected length, so a huge element
    // count cannot wrap to a small one.
    if (__builtin_mul_overflow(n, static_cast<npy_intp>(rank), &expected)) {
        PyErr_SetString(PyExc_OverflowError, "too many coordinates");
        return -1;
    }
    if (v.assign(coords, "coords", expected) < 0) return -1;
    for (npy_intp p = 0; p < n; ++p) {
        for (int d = 0; d < rank; ++d) {
            const hsize_t c = v[p * rank + d];
            // Each coordinate must lie inside the current extent. With dims {4,5}, the point (4,0)
            // fails on dimension 0 with IndexError before HDF5 sees it.
            if (c >= dims[d]) {
                PyErr_Format(
                    PyExc_IndexError,
                    "coordinate %llu of point %zd is out of range for dimension %d (extent %llu)",
                    static_cast<unsigned long long>(c), static_cast<Py_ssize_t>(p), d,
                    static_cast<unsigned long long>(dims[d]));
                return -1;
            }
        }
    }
    return 0;
}

// Selects the n points of `coords` in `space`, replacing any earlier selection.  0, or -1
// with HDF5ExtError set.
int select_points(hid_t space, npy_intp n, const HsizeVector& coords) {
    // H5S_SELECT_SET discards whatever `space` had selected, so only these n points remain.
    if (H5Sselect_elements(space, H5S_SELECT_SET, static_cast<size_t>(n), coords.data()) < 0) {
        raise_hdf5("Problems selecting the points.");
        return -1;
    }
    return 0;
}

// The file dataspace with everything selected and then the entries of `selection` applied
// through the object's perform_selection.  Returns the dataspace or an invalid one with an
// exception set.
Hid composed_selection(PyObject* self, PyObject* selection) {
    // Starts from a fresh copy of the dataset's dataspace with every element selected. Each
    // perform_selection call then narrows or cuts this selection in place, through the integer id
    // passed to it.
    Hid space(H5Dget_space(as_array(self)->leaf.dataset_id));
    if (!space) {
        raise_hdf5("Problems getting the dataspace of the dataset.");
        return Hid();
    }
    if (H5Sselect_all(space) < 0) {
        raise_hdf5("Problems selecting the dataset.");
        return Hid();
    }
    // `selection` is any iterable of sequences. Each entry becomes the argument list after the
    // dataspace id.
    PyRef it(PyObject_GetIter(selection));
    if (!it) return Hid();
    PyRef sid(PyLong_FromLongLong(space.get()));
    if (!sid) return Hid();
    PyRef method(PyObject_GetAttrString(self, "perform_selection"));
    if (!method) return Hid();
    // PyIter_Next returns null both at the end and on error. The loop stops either way, and the
    // PyErr_Occurred check after it tells the two apart.
    while (PyRef entry{PyIter_Next(it.get())}) {
        PyRef items(PySequence_Tuple(entry.get()));
        if (!items) return Hid();
        const Py_ssize_t k = PyTuple_GET_SIZE(items.get());
        PyRef call_args(PyTuple_New(k + 1));
        if (!call_args) return Hid();
        // PyTuple_SET_ITEM steals a reference, so the shared id object gets a new one for each
        // call; `sid` keeps its own.
        PyTuple_SET_ITEM(call_args.get(), 0, sid.newref());
        for (Py_ssize_t i = 0; i < k; ++i)
            PyTuple_SET_ITEM(call_args.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(items.get(), i)));
        // The return value is only checked for failure and is otherwise dropped.
        PyRef r(PyObject_Call(method.get(), call_args.get(), nullptr));
        if (!r) return Hid();
    }
    if (PyErr_Occurred()) return Hid();
    // The caller gets the dataspace with all entries applied. On any earlier return, `space` is
    // left to its Hid and an invalid Hid goes back instead.
    return space;
}

// Dataset elements `nparr` holds.  An atom with a shape is an HDF5 array type whose
// elements hold several NumPy items each (nparr has the atom's shape as trailing
// dimensions), so items are counted per element.  -1 with an exception set.
npy_intp element_count(PyArrayObject* nparr, hid_t type_id) {
    // A non-array atom has one NumPy item per element, so the item count is returned as is.
    const npy_intp items = PyArray_SIZE(nparr);
    if (H5Tget_class(type_id) != H5T_ARRAY) return items;
    const int ndims = H5Tget_array_ndims(type_id);
    hsize_t dims[H5S_MAX_RANK];
    if (ndims < 0 || ndims > H5S_MAX_RANK || H5Tget_array_dims2(type_id, dims) < 0) {
        raise_hdf5("Problems getting the shape of the element type.");
        return -1;
    }
    npy_intp per = 1;
    // The element's item count is the product of the atom's shape. For an atom of shape (2,3),
    // `per` is 6.
    for (int d = 0; d < ndims; ++d) per *= static_cast<npy_intp>(dims[d]);
    // A zero-sized atom shape or an item count that does not divide evenly is refused. With per 6,
    // 24 items give 4 elements, while 25 items raise ValueError.
    if (per <= 0 || items % per != 0) {
        PyErr_Format(PyExc_ValueError,
                     "nparr holds %zd items, not a whole number of %zd-item elements", items, per);
        return -1;
    }
    return items / per;
}

// Elements selected in `space`; -1 with HDF5ExtError set.
hssize_t selected_points(hid_t space) {
    // Counts whatever the selection ended up with after all operations, including points removed
    // by NOTB.
    const hssize_t n = H5Sget_select_npoints(space);
    if (n < 0) raise_hdf5("Problems counting the selected elements.");
    return n;
}

}  // namespace

// ---------------------------------------------------------------- appends and reads

PyObject* array_append(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    // Appends `nparr` along the extendable dimension. It checks the block against the file's
    // current extent, grows the dataset through HDF5, and then rewrites the Python `shape`
    // attribute to the new length.
    static const char* kwlist[] = {"nparr", nullptr};
    PyObject* nparr_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:_append", const_cast<char**>(kwlist),
                                     &nparr_obj))
        return nullptr;
    if (check_ndarray(nparr_obj, "nparr") < 0) return nullptr;
    // Reference atoms are refused before the leaf is even taken into use.
    if (refuse_references(self_obj, "Cannot append to the reference types") < 0) return nullptr;
    ArrayObject* self = as_array(self_obj);
    LeafObject* leaf = &self->leaf;
    LeafUse use(leaf);
    if (!use) return raise_closed_leaf(self_obj);
    auto* nparr = reinterpret_cast<PyArrayObject*>(nparr_obj);

    int extdim = -1;
    {
        // Unlike array_read_array, `extdim` is required here: a missing attribute is an error, not
        // axis 0.
        PyRef e(PyObject_GetAttrString(self_obj, "extdim"));
        if (!e || to_int(e.get(), &extdim) < 0) return nullptr;
    }
    // The current extent, from the file: appends must start at the dataset's true end.
    hsize_t cur[H5S_MAX_RANK];
    const int rank = dataset_extent(leaf->dataset_id, cur);
    if (rank < 0) return nullptr;
    // The extent read from the file must match the rank known since opening, and `extdim` must
    // name one of its dimensions. A failure here also covers a leaf whose dims array is gone.
    if (rank != self->rank || leaf->dims == nullptr || extdim < 0 || extdim >= rank) {
        PyErr_SetString(PyExc_ValueError, "the array is not extendable (or not open)");
        return nullptr;
    }
    // leaf->dims is refreshed from the file, so the append starts at the dataset's true end even
    // if another handle grew it.
    for (int i = 0; i < rank; ++i) leaf->dims[i] = cur[i];
    // `nparr` may carry extra trailing dimensions, such as an atom's shape. Only its first `rank`
    // dimensions are compared below.
    if (PyArray_NDIM(nparr) < rank) {
        PyErr_Format(PyExc_ValueError, "'nparr' has %d dimensions, the array %d",
                     PyArray_NDIM(nparr), rank);
        return nullptr;
    }
    hsize_t dims_new[H5S_MAX_RANK];
    // Every dimension except `extdim` must match the array exactly. For an array of shape (10,3)
    // with extdim 0, an nparr of (4,3) gives dims_new (4,3), while (4,2) is refused on dimension
    // 1.
    for (int i = 0; i < rank; ++i) {
        dims_new[i] = static_cast<hsize_t>(PyArray_DIM(nparr, i));
        if (i != extdim && dims_new[i] != cur[i]) {
            PyErr_Format(PyExc_ValueError,
                         "'nparr' has extent %llu in dimension %d, the array %llu",
                         static_cast<unsigned long long>(dims_new[i]), i,
                         static_cast<unsigned long long>(cur[i]));
            return nullptr;
        }
    }
    hsize_t nelements = 0;
    // nelements is the product of the block's extent: 12 for (4,3). It returns false on overflow.
    if (!extent_product(dims_new, rank, &nelements)) {
        PyErr_SetString(PyExc_OverflowError, "the block is too large");
        return nullptr;
    }
    if (check_write_source(nparr, leaf->type_id, nelements) < 0) return nullptr;
    // An empty block writes nothing, so the time conversion is skipped for it.
    if (nelements > 0 && time64_before_write(self_obj, nparr) < 0) return nullptr;

    // ret stays 0 for an empty block. No HDF5 call is made, and the shape update below still runs.
    herr_t ret = 0;
    if (nelements > 0) {
        GilRelease nogil;
        // The partial last chunk HDF5 reads back: looked at before the extent changes.
        hsize_t grown[H5S_MAX_RANK];
        // grown is the extent after the append. For cur (10,3) with 4 rows appended along
        // dimension 0, it is (14,3).
        for (int i = 0; i < rank; ++i) grown[i] = cur[i] + (i == extdim ? dims_new[i] : 0);
        // Any non-zero result skips the append and is reported like a failed append.
        ret = vx::prepare_extent_change(leaf->dataset_id, rank, cur, grown);
        if (ret == 0)
            ret = H5ARRAYappend_records(
                leaf->dataset_id, leaf->type_id, rank, leaf->dims, dims_new, extdim,
                PyArray_DATA(nparr),
                vx::write_transfer_list(leaf->type_id, leaf->disk_type_id, nelements));
    }
    if (ret != 0) return raise_hdf5("Problems appending the elements");

    // The Python `shape` tuple is rebuilt as a list, so one entry can be replaced and the result
    // turned back into a tuple.
    PyRef shape(PyObject_GetAttrString(self_obj, "shape"));
    if (!shape) return nullptr;
    PyRef list(PySequence_List(shape.get()));
    if (!list) return nullptr;
    // extdim is read again from the attribute to find which `shape` entry to replace.
    PyRef e(PyObject_GetAttrString(self_obj, "extdim"));
    if (!e) return nullptr;
    int ext2 = 0;
    if (to_int(e.get(), &ext2) < 0) return nullptr;
    PyRef size_type = global("SizeType");
    if (!size_type) return nullptr;
    // The new length is taken from leaf->dims[extdim] after the append call and wrapped in the
    // module's SizeType.
    PyRef n(PyLong_FromUnsignedLongLong(leaf->dims[extdim]));
    if (!n) return nullptr;
    PyRef item(PyObject_CallOneArg(size_type.get(), n.get()));
    if (!item || PySequence_SetItem(list.get(), ext2, item.get()) < 0) return nullptr;
    PyRef tuple(PyList_AsTuple(list.get()));
    if (!tuple || PyObject_SetAttrString(self_obj, "shape", tuple.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

namespace {
// Declared ahead because array_read_array hands its unit-step reads to this function, which is
// defined after it.
PyObject* read_slice_into(PyObject* self_obj, int rank, const hsize_t* start, const hsize_t* stop,
                          const hsize_t* step, PyObject* nparr_obj);
}  // namespace

// Reads rows start:stop:step along the extendable dimension (axis 0 when there is none) into
// `nparr`. Unit-step reads that the node's reader can decode itself go through read_slice_into;
// everything else goes through H5ARRAYread.
PyObject* array_read_array(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"start", "stop", "step", "nparr", nullptr};
    PyObject *start_obj, *stop_obj, *step_obj, *nparr_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOO:_read_array", const_cast<char**>(kwlist),
                                     &start_obj, &stop_obj, &step_obj, &nparr_obj))
        return nullptr;
    hsize_t start = 0, stop = 0, step = 0;
    if (to_hsize(start_obj, &start) < 0 || to_hsize(stop_obj, &stop) < 0 ||
        to_hsize(step_obj, &step) < 0)
        return nullptr;
    if (check_ndarray(nparr_obj, "nparr") < 0) return nullptr;
    // A zero step is refused before get_len_of_range sees it.
    if (step == 0) {
        PyErr_SetString(PyExc_ValueError, "'step' must be at least 1");
        return nullptr;
    }
    ArrayObject* self = as_array(self_obj);
    LeafObject* leaf = &self->leaf;
    LeafUse use(leaf);
    if (!use) return raise_closed_leaf(self_obj);
    auto* nparr = reinterpret_cast<PyArrayObject*>(nparr_obj);
    // nrows is the number of rows the range selects. It may be 0, and then nothing is checked
    // against the extent.
    const hsize_t nrows = get_len_of_range(start, stop, step);

    int extdim = -1;
    {
        // A missing `extdim` attribute is allowed and leaves extdim at -1. Any other error from
        // the lookup is passed on.
        PyRef e(PyObject_GetAttrString(self_obj, "extdim"));
        if (e) {
            if (to_int(e.get(), &extdim) < 0) return nullptr;
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
        } else {
            return nullptr;
        }
    }
    hsize_t dims[H5S_MAX_RANK];
    const int rank = dataset_extent(leaf->dataset_id, dims);
    if (rank < 0) return nullptr;
    hsize_t nelements = 1;
    if (rank > 0) {
        // extdim values of -1 and 0 both read along axis 0.
        const int axis = extdim > 0 ? extdim : 0;
        if (axis >= rank) {
            PyErr_Format(PyExc_ValueError, "extendable dimension %d out of range for rank %d",
                         extdim, rank);
            return nullptr;
        }
        // The last row read must exist (counting the step, not just the number of rows).
        if (nrows > 0 && (start >= dims[axis] || (nrows - 1) > (dims[axis] - 1 - start) / step)) {
            std::puts(kRangeExceeded);
            std::fflush(stdout);
            return raise_hdf5(no_stack, "Problems reading the array data.");
        }
        // Rows of unit step of deflated chunks the node's reader decodes itself: the slice
        // they make, read as a[...] reads it.
        std::shared_ptr<vx::ArrayReader> reader = step == 1 && nrows > 0 ? array_reader(self_obj)
                                                                         : nullptr;
        if (step == 1 && nrows > 0 && !reader) return nullptr;
        bool own = false;
        if (reader) {
            GilRelease nogil;
            // This query runs without the interpreter lock, because it may touch the file.
            own = reader->decodes_deflate(leaf->dataset_id, leaf->type_id);
        }
        if (own) {
            // Builds a full slice of every other dimension. For dims (10,4), axis 0, start 3 and
            // nrows 2, the slice runs from (3,0) to (5,4) with unit steps.
            hsize_t s_start[H5S_MAX_RANK] = {}, s_stop[H5S_MAX_RANK], s_step[H5S_MAX_RANK];
            for (int i = 0; i < rank; ++i) {
                s_stop[i] = dims[i];
                s_step[i] = 1;
            }
            s_start[axis] = start;
            s_stop[axis] = start + nrows;
            return read_slice_into(self_obj, rank, s_start, s_stop, s_step, nparr_obj);
        }
        // dims now holds the extent of what is read, so the product counts the elements: (10,4)
        // with 2 rows becomes (2,4), which is 8. A scalar keeps nelements at 1.
        dims[axis] = nrows;
        if (!extent_product(dims, rank, &nelements)) {
            PyErr_SetString(PyExc_OverflowError, "the selection is too large");
            return nullptr;
        }
    }
    AtomFlags flags;
    if (read_atom_flags(self_obj, flags) < 0) return nullptr;
    const bool ref = flags.reference;
    ReadTarget target;
    // `nparr` is checked against the elements about to be read before anything is read.
    if (target.prepare(nparr, leaf->type_id, nelements, ref) < 0) return nullptr;
    // The rows H5ARRAYread selects, whose chunks HDF5 reads itself: checked first.
    hsize_t sel_start[H5S_MAX_RANK] = {}, sel_step[H5S_MAX_RANK], sel_count[H5S_MAX_RANK];
    for (int i = 0; i < rank; ++i) {
        sel_step[i] = 1;
        sel_count[i] = dims[i];
    }
    if (rank > 0) {
        const int axis = extdim > 0 ? extdim : 0;
        sel_start[axis] = start;
        sel_step[axis] = step;
    }
    std::shared_ptr<vx::ArrayReader> reader = rank > 0 && nrows > 0 ? array_reader(self_obj) : nullptr;
    if (rank > 0 && nrows > 0 && !reader) return nullptr;
    herr_t ret = 0;
    {
        GilRelease nogil;
        if (reader) ret = reader->check_hyperslab(leaf->dataset_id, rank, sel_start, sel_step,
                                                  sel_count);
    }
    // The reader's -12 is taken as a memory failure, and any other negative result as a read
    // failure.
    if (ret == -12) return PyErr_NoMemory();
    if (ret < 0) return raise_hdf5("Problems reading the array data.");
    {
        GilRelease nogil;
        // InflateExpect lives only for the duration of the H5ARRAYread call, inside the lock-free
        // block.
        const vx::InflateExpect inflate(leaf->dataset_id);
        ret =
            H5ARRAYread(leaf->dataset_id, leaf->type_id, start, nrows, step, extdim, target.ptr());
    }
    if (ret < 0) return raise_hdf5("Problems reading the array data.");
    // finish runs only after a successful read, and the time fixup runs only after finish.
    if (target.finish(leaf->dataset_id, nparr) < 0) return nullptr;
    if (time_fixup_after_read(self_obj, leaf->type_id, nparr_obj, flags) < 0) return nullptr;
    Py_RETURN_NONE;
}

namespace {

// Reads the slice start:stop:step (`rank` values each, steps non-zero) into `nparr_obj`, an
// ndarray checked here against the elements read.  None, or NULL with an exception set.
PyObject* read_slice_into(PyObject* self_obj, int rank, const hsize_t* start, const hsize_t* stop,
                          const hsize_t* step, PyObject* nparr_obj) {
    // Shared by array_read_array, array_read_slice and array_read_key. It counts the elements as
    // the product of each dimension's range length, checks `nparr` against that count, and lets
    // the node's reader do the whole read.
    ArrayObject* self = as_array(self_obj);
    LeafObject* leaf = &self->leaf;
    LeafUse use(leaf);
    if (!use) return raise_closed_leaf(self_obj);
    auto* nparr = reinterpret_cast<PyArrayObject*>(nparr_obj);
    hsize_t nelements = 1;
    for (int i = 0; i < rank; ++i) {
        // The per-dimension lengths are multiplied with overflow checks, so a selection too large
        // for hsize_t raises rather than passing prepare with a wrapped count.
        if (__builtin_mul_overflow(nelements, get_len_of_range(start[i], stop[i], step[i]),
                                   &nelements)) {
            PyErr_SetString(PyExc_OverflowError, "the selection is too large");
            return nullptr;
        }
    }
    AtomFlags flags;
    if (read_atom_flags(self_obj, flags) < 0) return nullptr;
    const bool ref = flags.reference;
    ReadTarget target;
    if (target.prepare(nparr, leaf->type_id, nelements, ref) < 0) return nullptr;
    std::shared_ptr<vx::ArrayReader> reader = array_reader(self_obj);
    if (!reader) return nullptr;
    herr_t ret;
    {
        GilRelease nogil;
        // The node's blosc2_support_read field is passed on as a plain flag.
        ret = reader->read_slice(leaf->dataset_id, leaf->type_id, self->blosc2_support_read != 0,
                                 start, stop, step, target.ptr());
    }
    // Reader results are mapped in order: -12 to MemoryError, kUnreadableCode to the
    // truncated-file message, and a refused chunk to the usual read error. Any other negative code
    // is reported with its number.
    if (ret == -12) return PyErr_NoMemory();
    if (ret == kUnreadableCode) return raise_hdf5(no_stack, kUnreadableFile);
    if (ret == vx::kChunkRefused) return raise_hdf5("Problems reading the array data.");
    if (ret < 0) {
        std::fflush(stdout);
        return raise_hdf5_fmt(
            "Internal error reading the elements (H5ARRAYOreadSlice returned errorcode %i)",
            static_cast<int>(ret));
    }
    if (target.finish(leaf->dataset_id, nparr) < 0) return nullptr;
    if (time_fixup_after_read(self_obj, leaf->type_id, nparr_obj, flags) < 0) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

PyObject* array_read_slice(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"startl", "stopl", "stepl", "nparr", nullptr};
    PyObject *startl, *stopl, *stepl, *nparr_obj;
    // The indexing fast path calls with four positional arguments: take them as they are.
    if (kwds == nullptr && PyTuple_GET_SIZE(args) == 4) {
        startl = PyTuple_GET_ITEM(args, 0);
        stopl = PyTuple_GET_ITEM(args, 1);
        stepl = PyTuple_GET_ITEM(args, 2);
        nparr_obj = PyTuple_GET_ITEM(args, 3);
    } else if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOO:_g_read_slice",
                                            const_cast<char**>(kwlist), &startl, &stopl, &stepl,
                                            &nparr_obj)) {
        return nullptr;
    }
    if (check_ndarray(startl, "startl") < 0 || check_ndarray(stopl, "stopl") < 0 ||
        check_ndarray(stepl, "stepl") < 0 || check_ndarray(nparr_obj, "nparr") < 0)
        return nullptr;
    ArrayObject* self = as_array(self_obj);
    LeafObject* leaf = &self->leaf;
    LeafUse use(leaf);
    if (!use) return raise_closed_leaf(self_obj);
    // A dataset's rank never changes: the one known since opening saves a dataspace query on
    // this hot path (the reader checks the stops against the current extent itself).
    int rank = self->rank;
    if (rank <= 0 || leaf->dims == nullptr) {
        hsize_t dims[H5S_MAX_RANK];
        rank = dataset_extent(leaf->dataset_id, dims);
        if (rank < 0) return nullptr;
    }
    // Each of start, stop and step must hold exactly `rank` entries, and any zero step is refused
    // before the reader runs.
    HsizeVector start, stop, step;
    if (read_vector(startl, "startl", rank, start) < 0 ||
        read_vector(stopl, "stopl", rank, stop) < 0 ||
        read_vector(stepl, "stepl", rank, step) < 0 || refuse_zero_steps(step, "stepl") < 0)
        return nullptr;
    return read_slice_into(self_obj, rank, start.data(), stop.data(), step.data(), nparr_obj);
}

namespace {

// One dimension of a quick index: start, stop (last element + 1), step and count.
struct KeyDim {
    // `stop` is the last selected index + 1, not the slice's own stop. An empty dimension has
    // count 0 and stop equal to start.
    hsize_t start, stop, step, count;
};

// Resolves `key` against `shape` when it is a plain index: a slice (with a positive step) or
// an int for each leading dimension.  1 resolved (into `dims`, with `keep` false for the
// dimensions an int removes), 0 for any other index, which the caller leaves to the Python
// layer (and its messages); never raises.
int resolve_plain_key(PyObject* key, const hsize_t* shape, int rank, KeyDim* dims, bool* keep) {
    // A single non-tuple key is treated as a one-item tuple, so both shapes share the loop below.
    // Tuple subclasses are not unpacked; they fail as an unknown key type.
    PyObject* single[1] = {key};
    PyObject* const* items = single;
    Py_ssize_t nkeys = 1;
    if (PyTuple_CheckExact(key)) {
        items = &PyTuple_GET_ITEM(key, 0);
        nkeys = PyTuple_GET_SIZE(key);
    }
    // More keys than dimensions is left to the Python layer, which raises its own error.
    if (nkeys > rank) return 0;
    for (int d = 0; d < rank; ++d) {
        const hsize_t n = shape[d];
        // PySlice_AdjustIndices works in Py_ssize_t, so larger extents go to the Python layer.
        if (n > static_cast<hsize_t>(PY_SSIZE_T_MAX)) return 0;
        KeyDim& kd = dims[d];
        keep[d] = true;
        // Dimensions after the last key are taken whole: extent n gives {0, n, 1, n}.
        if (d >= nkeys) {
            kd = {0, n, 1, n};
            continue;
        }
        PyObject* k = items[d];
        if (Py_IS_TYPE(k, &PySlice_Type)) {
            Py_ssize_t start = 0, stop = 0, step = 0;
            // Slices whose bounds are not integers fail to unpack. The error is cleared to keep
            // the never-raises rule.
            if (PySlice_Unpack(k, &start, &stop, &step) < 0) {
                PyErr_Clear();
                return 0;
            }
            // Clamped steps are left to the Python layer, which sees the true value.
            if (step < 1 || step == PY_SSIZE_T_MAX) return 0;
            const Py_ssize_t len =
                PySlice_AdjustIndices(static_cast<Py_ssize_t>(n), &start, &stop, step);
            const auto c = static_cast<hsize_t>(len);
            const auto s = static_cast<hsize_t>(start);
            const auto st = static_cast<hsize_t>(step);
            // For n=10 and the slice 2:9:3, the adjusted start is 2 and the length is 3 (indices
            // 2, 5, 8). The stop becomes 2+2*3+1 = 9, giving {2, 9, 3, 3}.
            kd = {s, c ? s + (c - 1) * st + 1 : s, st, c};
        } else if (PyLong_CheckExact(k)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(k, &overflow);
            // Overflow sets no exception. A -1 result with an error set is a conversion failure.
            // Both are cleared and handed to the Python layer.
            if (overflow || (v == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return 0;
            }
            // A negative index counts from the end once. For n=5, -1 becomes 4, giving {4, 5, 1,
            // 1}, while -6 stays negative and is left to the Python layer.
            if (v < 0) v += static_cast<long long>(n);
            if (v < 0 || static_cast<hsize_t>(v) >= n) return 0;
            kd = {static_cast<hsize_t>(v), static_cast<hsize_t>(v) + 1, 1, 1};
            // An int index removes its dimension from the result's shape, as NumPy does.
            keep[d] = false;
        } else {
            return 0;
        }
    }
    return 1;
}

}  // namespace

// Fast indexing for keys made only of slices and ints. It answers NotImplemented for anything
// else, or for a shape that does not match the open array, so the caller can take its general
// path. Only shape conversion or the read itself can raise.
PyObject* array_read_key(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "_g_read_key() takes 3 arguments (%zd given)", nargs);
        return nullptr;
    }
    PyObject *key = args[0], *shape_obj = args[1], *dtype = args[2];
    if (!PyTuple_Check(shape_obj)) {
        PyErr_SetString(PyExc_TypeError, "'shape' must be a tuple");
        return nullptr;
    }
    if (!PyArray_DescrCheck(dtype)) {
        PyErr_SetString(PyExc_TypeError, "'dtype' must be a numpy.dtype");
        return nullptr;
    }
    const Py_ssize_t nshape = PyTuple_GET_SIZE(shape_obj);
    ArrayObject* self = as_array(self_obj);
    // Returns NotImplemented (not an error) for rank 0, ranks beyond HDF5's limit, a shape that
    // disagrees with the known rank, or a leaf whose dims are gone.
    if (nshape < 1 || nshape > H5S_MAX_RANK || nshape != self->rank || self->leaf.dims == nullptr)
        Py_RETURN_NOTIMPLEMENTED;
    const int rank = static_cast<int>(nshape);
    hsize_t shape[H5S_MAX_RANK];
    for (int d = 0; d < rank; ++d) {
        // Here a non-integer shape entry raises, unlike a bad key.
        if (to_hsize(PyTuple_GET_ITEM(shape_obj, d), &shape[d]) < 0) return nullptr;
    }
    KeyDim dims[H5S_MAX_RANK];
    bool keep[H5S_MAX_RANK];
    if (!resolve_plain_key(key, shape, rank, dims, keep)) Py_RETURN_NOTIMPLEMENTED;
    npy_intp count[H5S_MAX_RANK], out_dims[H5S_MAX_RANK];
    hsize_t start[H5S_MAX_RANK], stop[H5S_MAX_RANK], step[H5S_MAX_RANK];
    bool empty = false;
    int out_rank = 0;
    // Counts beyond NPY_MAX_INTP cannot size an ndarray, so they go to the Python layer too.
    for (int d = 0; d < rank; ++d) {
        if (dims[d].count > static_cast<hsize_t>(NPY_MAX_INTP)) Py_RETURN_NOTIMPLEMENTED;
        count[d] = static_cast<npy_intp>(dims[d].count);
        start[d] = dims[d].start;
        stop[d] = dims[d].stop;
        step[d] = dims[d].step;
        if (count[d] == 0) empty = true;
        // out_dims collects the counts of the kept dimensions. For shape (10,4) and key 3, the
        // read is (1,4) and the result (4,).
        if (keep[d]) out_dims[out_rank++] = count[d];
    }
    Py_INCREF(dtype);  // PyArray_Empty takes this reference, also on failure
    // The buffer has the full rank, one entry per dimension including those an int picked, so
    // read_slice_into sees a plain slice.
    PyRef out(PyArray_Empty(rank, count, reinterpret_cast<PyArray_Descr*>(dtype), 0));
    if (!out) return nullptr;
    // An empty selection skips the read and returns the empty array with its reshaped form.
    if (!empty && PyArray_SIZE(reinterpret_cast<PyArrayObject*>(out.get())) > 0) {
        PyRef done(read_slice_into(self_obj, rank, start, stop, step, out.get()));
        if (!done) return nullptr;
    }
    if (out_rank == rank) return out.release();
    PyArray_Dims newshape = {out_dims, out_rank};
    PyRef shaped(
        PyArray_Newshape(reinterpret_cast<PyArrayObject*>(out.get()), &newshape, NPY_CORDER));
    if (!shaped) return nullptr;
    // Any kept dimension means the reshaped array is the answer.
    if (out_rank > 0) return shaped.release();
    // Every dimension indexed by an int: the element itself, as NumPy gives it.
    return PyArray_Return(reinterpret_cast<PyArrayObject*>(shaped.release()));
}

namespace {

// The file dataspace with the points of `coords_obj` selected, one for each dataset element
// `nparr_obj` holds (`*n` of them, maybe 0); `verb` ("read" or "write") goes into the
// message for a scalar array.  An invalid dataspace with an exception set on failure.
Hid coords_selection(PyObject* self_obj, PyObject* coords_obj, PyObject* nparr_obj,
                     const char* verb, hsize_t* n) {
    // Used by both point reads and point writes. It requires a non-scalar array, counts the
    // elements `nparr_obj` holds, checks that many points from `coords_obj` against the current
    // extent, and selects them in a fresh file dataspace.
    LeafObject* leaf = &as_array(self_obj)->leaf;
    hsize_t dims[H5S_MAX_RANK];
    const int rank = dataset_extent(leaf->dataset_id, dims);
    if (rank < 0) return Hid();
    if (rank == 0) {
        PyErr_Format(PyExc_ValueError, "a scalar array has no coordinates to %s", verb);
        return Hid();
    }
    const npy_intp held = element_count(reinterpret_cast<PyArrayObject*>(nparr_obj), leaf->type_id);
    if (held < 0) return Hid();
    HsizeVector coords;
    if (read_points(coords_obj, held, rank, dims, coords) < 0) return Hid();
    Hid file_space(H5Dget_space(leaf->dataset_id));
    if (!file_space) {
        raise_hdf5("Problems getting the dataspace of the dataset.");
        return Hid();
    }
    // With no elements held, no points are selected and *n is 0. read_selected and write_selected
    // return early for that.
    if (held > 0 && select_points(file_space, held, coords) < 0) return Hid();
    *n = static_cast<hsize_t>(held);
    return file_space;
}

// The file dataspace with the perform_selection entries of `selection` applied, which must
// select as many elements as `nparr_obj` holds (`*n`); `mismatch` is the HDF5ExtError
// message when it does not.  An invalid dataspace with an exception set on failure.
Hid entries_selection(PyObject* self_obj, PyObject* selection, PyObject* nparr_obj,
                      const char* mismatch, hsize_t* n) {
    // The selection is built first, then its size is compared with what `nparr_obj` holds. The
    // mismatch message is raised without the HDF5 stack.
    Hid file_space = composed_selection(self_obj, selection);
    if (!file_space) return Hid();
    const hssize_t npoints = selected_points(file_space);
    if (npoints < 0) return Hid();
    const npy_intp held = element_count(reinterpret_cast<PyArrayObject*>(nparr_obj),
                                        as_array(self_obj)->leaf.type_id);
    if (held < 0) return Hid();
    // Equal counts are required, not merely enough room: a selection of 12 elements with an nparr
    // holding 10 fails.
    if (npoints != held) {
        raise_hdf5(no_stack, mismatch);
        return Hid();
    }
    *n = static_cast<hsize_t>(npoints);
    return file_space;
}

// Reads the selection of `file_space` (`n` elements) into `nparr` with the leaf's native
// type; closes `file_space`.  The reading twin of write_selected.
PyObject* read_selected(PyObject* self_obj, PyObject* nparr_obj, Hid& file_space, hsize_t n) {
    // nparr is prepared and checked before the n == 0 return, so a wrongly typed buffer is refused
    // even for an empty read.
    LeafObject* leaf = &as_array(self_obj)->leaf;
    auto* nparr = reinterpret_cast<PyArrayObject*>(nparr_obj);
    AtomFlags flags;
    if (read_atom_flags(self_obj, flags) < 0) return nullptr;
    ReadTarget target;
    if (target.prepare(nparr, leaf->type_id, n, flags.reference) < 0) return nullptr;
    if (n == 0) Py_RETURN_NONE;
    // The memory side is a flat run of n elements, matching the file selection in HDF5's selection
    // order.
    Hid mem_space(H5Screate_simple(1, &n, nullptr));
    if (!mem_space) return raise_hdf5("Problems creating the memory dataspace.");
    // The chunks HDF5 reads itself: checked first.
    std::shared_ptr<vx::ArrayReader> reader = array_reader(self_obj);
    if (!reader) return nullptr;
    herr_t ret;
    {
        GilRelease nogil;
        // The reader looks at the chunks the selection touches before HDF5 reads any of them; a
        // negative result stops the read.
        ret = reader->check_selection(leaf->dataset_id, file_space);
    }
    if (ret == -12) return PyErr_NoMemory();
    if (ret < 0) return raise_hdf5("Problems reading the array data.");
    {
        // Selections touching many chunks in bands (banded_read.h): HDF5 keeps what one
        // call's chunks took.
        GilRelease nogil;
        const vx::InflateExpect inflate(leaf->dataset_id);
        ret = vx::read_selection_in_bands(leaf->dataset_id, leaf->type_id, file_space, n,
                                          target.ptr());
        // A result of 1 from the banded reader means it did not take the selection. Only then does
        // the whole selection go through one H5Dread.
        if (ret == 1)
            ret = H5Dread(leaf->dataset_id, leaf->type_id, mem_space, file_space, H5P_DEFAULT,
                          target.ptr());
    }
    if (ret == -12) return PyErr_NoMemory();
    if (ret < 0) return raise_hdf5("Problems reading the array data.");
    // Both dataspaces are closed before the post-processing, so the caller's Hid is left closed on
    // success.
    mem_space.close();
    file_space.close();
    if (target.finish(leaf->dataset_id, nparr) < 0) return nullptr;
    if (time_fixup_after_read(self_obj, leaf->type_id, nparr_obj, flags) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Reads the points of `coords_obj` into `nparr_obj` through the node's reader, from the
// file's bytes, without a point selection: 0 read, 1 not for the reader (the caller reads
// through HDF5), -1 with an exception set.
int read_coords_direct(PyObject* self_obj, PyObject* coords_obj, PyObject* nparr_obj) {
    // Tried first by array_read_coords. It returns 1, leaving the read to HDF5, for scalars, for
    // an empty nparr, for reference atoms, and when the reader itself answers 1. Bad coordinates
    // raise here, before any fallback.
    ArrayObject* self = as_array(self_obj);
    LeafObject* leaf = &self->leaf;
    LeafUse use(leaf);
    if (!use) {
        raise_closed_leaf(self_obj);
        return -1;
    }
    hsize_t dims[H5S_MAX_RANK];
    const int rank = dataset_extent(leaf->dataset_id, dims);
    if (rank < 0) return -1;
    if (rank == 0) return 1;
    auto* nparr = reinterpret_cast<PyArrayObject*>(nparr_obj);
    const npy_intp held = element_count(nparr, leaf->type_id);
    if (held < 0) return -1;
    if (held == 0) return 1;
    HsizeVector coords;
    // Coordinates are checked against the current extent here, so the reader only sees points
    // inside the dataset.
    if (read_points(coords_obj, held, rank, dims, coords) < 0) return -1;
    AtomFlags flags;
    if (read_atom_flags(self_obj, flags) < 0) return -1;
    if (flags.reference) return 1;
    ReadTarget target;
    // Reference atoms returned above, so the target is prepared without the reference flag.
    if (target.prepare(nparr, leaf->type_id, static_cast<hsize_t>(held), false) < 0) return -1;
    std::shared_ptr<vx::ArrayReader> reader = array_reader(self_obj);
    if (!reader) return -1;
    herr_t ret;
    {
        GilRelease nogil;
        ret = reader->read_points(leaf->dataset_id, leaf->type_id, static_cast<size_t>(held),
                                  coords.data(), target.ptr());
    }
    // The reader declining happens after the target was prepared but before anything was read, so
    // the HDF5 path starts with the same nparr.
    if (ret == 1) return 1;
    if (ret == -12) {
        PyErr_NoMemory();
        return -1;
    }
    if (ret == kUnreadableCode) {
        raise_hdf5(no_stack, kUnreadableFile);
        return -1;
    }
    if (ret < 0) {
        raise_hdf5_fmt(
            "Internal error reading the elements (the point reader returned errorcode %i)",
            static_cast<int>(ret));
        return -1;
    }
    if (target.finish(leaf->dataset_id, nparr) < 0) return -1;
    if (time_fixup_after_read(self_obj, leaf->type_id, nparr_obj, flags) < 0) return -1;
    return 0;
}

}  // namespace

PyObject* array_read_coords(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"coords", "nparr", nullptr};
    PyObject *coords_obj, *nparr_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:_g_read_coords", const_cast<char**>(kwlist),
                                     &coords_obj, &nparr_obj))
        return nullptr;
    LeafUse use(&as_array(self_obj)->leaf);
    if (!use) return raise_closed_leaf(self_obj);
    if (check_ndarray(coords_obj, "coords") < 0 || check_ndarray(nparr_obj, "nparr") < 0)
        return nullptr;
    // Plain elements of unfiltered arrays straight from the file's bytes.
    const int direct = read_coords_direct(self_obj, coords_obj, nparr_obj);
    if (direct < 0) return nullptr;
    if (direct == 0) Py_RETURN_NONE;
    hsize_t n = 0;
    Hid file_space = coords_selection(self_obj, coords_obj, nparr_obj, "read", &n);
    if (!file_space) return nullptr;
    return read_selected(self_obj, nparr_obj, file_space, n);
}

// ---------------------------------------------------------------- selections

PyObject* array_perform_selection(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    // Applies one hyperslab to the dataspace `space_id`. Dimension `idx` uses start, count and
    // step, and every other dimension is taken whole. The hyperslab is combined with the existing
    // selection by AND or NOTB. With shape (10,4), idx 1, start 1, count 2 and step 2, the
    // hyperslab covers rows 0–9 and columns 1 and 3.
    static const char* kwlist[] = {"space_id", "start", "count", "step", "idx", "mode", nullptr};
    PyObject *space_obj, *start_obj, *count_obj, *step_obj, *idx, *mode;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOOOO:perform_selection",
                                     const_cast<char**>(kwlist), &space_obj, &start_obj, &count_obj,
                                     &step_obj, &idx, &mode))
        return nullptr;
    // Fixed room: no allocation (and so no C++ exception) on this path.
    hsize_t starts[H5S_MAX_RANK], counts[H5S_MAX_RANK], steps[H5S_MAX_RANK];
    int ndims = 0;
    PyRef shape(PyObject_GetAttrString(self_obj, "shape"));
    if (!shape) return nullptr;
    PyRef it(PyObject_GetIter(shape.get()));
    if (!it) return nullptr;
    long pos = 0;
    while (PyRef extent{PyIter_Next(it.get())}) {
        PyRef p(PyLong_FromLong(pos++));
        if (!p) return nullptr;
        // Positions are compared with `idx` through Python's !=, so `idx` may be any object that
        // compares equal to an int.
        const int other = PyObject_RichCompareBool(p.get(), idx, Py_NE);
        if (other < 0) return nullptr;
        hsize_t s = 0, c = 0, st = 1;
        if (other) {
            // Other dimensions take their whole extent as count, starting at 0 with step 1.
            if (to_hsize(extent.get(), &c) < 0) return nullptr;
        } else {
            // The values become unsigned HDF5 offsets: negative ones are refused, not wrapped.
            for (auto [obj, out, what] :
                 {std::tuple{start_obj, &s, "start"}, std::tuple{count_obj, &c, "count"},
                  std::tuple{step_obj, &st, "step"}}) {
                PyRef v(PyNumber_Index(obj));
                if (!v) return nullptr;
                const int neg =
                    PyObject_RichCompareBool(v.get(), PyRef(PyLong_FromLong(0)).get(), Py_LT);
                if (neg < 0) return nullptr;
                if (neg) {
                    PyErr_Format(PyExc_ValueError,
                                 "the selection's %s must not be negative, got %S", what, v.get());
                    return nullptr;
                }
                if (to_hsize(v.get(), out) < 0) return nullptr;
            }
            if (st == 0) {
                PyErr_SetString(PyExc_ValueError, "the selection's step must be at least 1");
                return nullptr;
            }
        }
        // Checked before writing, so a shape longer than H5S_MAX_RANK raises instead of
        // overrunning the fixed arrays.
        if (ndims == H5S_MAX_RANK) {
            PyErr_Format(PyExc_ValueError, "arrays have at most %d dimensions", H5S_MAX_RANK);
            return nullptr;
        }
        starts[ndims] = s;
        counts[ndims] = c;
        steps[ndims] = st;
        ++ndims;
    }
    // The iteration may have ended on an error rather than at the end of `shape`.
    if (PyErr_Occurred()) return nullptr;

    int op = -1;
    if (PyUnicode_Check(mode)) {
        if (PyUnicode_CompareWithASCIIString(mode, "AND") == 0)
            op = H5S_SELECT_AND;
        else if (PyUnicode_CompareWithASCIIString(mode, "NOTB") == 0)
            op = H5S_SELECT_NOTB;
    }
    // An unknown mode raises AssertionError when assertions are enabled, and KeyError naming the
    // mode otherwise.
    if (op < 0) {
        if (assertions_enabled)
            PyErr_SetNone(PyExc_AssertionError);
        else
            PyErr_SetObject(PyExc_KeyError, mode);
        return nullptr;
    }
    hid_t space = -1;
    if (to_hid(space_obj, &space) < 0) return nullptr;
    // A failed query returns a negative value, which never equals ndims, so it is reported as a
    // rank mismatch.
    if (H5Sget_simple_extent_ndims(space) != ndims) {
        PyErr_SetString(PyExc_ValueError, "the dataspace does not have the array's rank");
        return nullptr;
    }
    // Changes the dataspace in place: the caller's id holds the combined selection afterwards.
    if (H5Sselect_hyperslab(space, static_cast<H5S_seloper_t>(op), starts, steps, counts, nullptr) <
        0)
        return raise_hdf5("Problems selecting a hyperslab.");
    Py_RETURN_NONE;
}

PyObject* array_read_selection(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"selection", "nparr", nullptr};
    PyObject *selection, *nparr_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:_g_read_selection", const_cast<char**>(kwlist),
                                     &selection, &nparr_obj))
        return nullptr;
    LeafUse use(&as_array(self_obj)->leaf);
    if (!use) return raise_closed_leaf(self_obj);
    if (check_ndarray(nparr_obj, "nparr") < 0) return nullptr;
    hsize_t n = 0;
    // The selection must select exactly as many elements as nparr holds, or the read is refused.
    Hid file_space =
        entries_selection(self_obj, selection, nparr_obj, "Problems reading the array data.", &n);
    if (!file_space) return nullptr;
    return read_selected(self_obj, nparr_obj, file_space, n);
}

// ---------------------------------------------------------------- writes

PyObject* array_write_slice(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    // Writes nparr into the hyperslab given by start, step and count. With all steps 1, the node's
    // reader may first write whole chunks itself. Otherwise, or when it declines,
    // H5ARRAYwrite_records writes the data after the chunks it will touch have been looked at.
    static const char* kwlist[] = {"startl", "stepl", "countl", "nparr", nullptr};
    PyObject *startl, *stepl, *countl, *nparr_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOO:_g_write_slice", const_cast<char**>(kwlist),
                                     &startl, &stepl, &countl, &nparr_obj))
        return nullptr;
    if (check_ndarray(startl, "startl") < 0 || check_ndarray(stepl, "stepl") < 0 ||
        check_ndarray(countl, "countl") < 0 || check_ndarray(nparr_obj, "nparr") < 0)
        return nullptr;
    if (refuse_references(self_obj, "Cannot write reference types yet") < 0) return nullptr;
    ArrayObject* self = as_array(self_obj);
    LeafObject* leaf = &self->leaf;
    LeafUse use(leaf);
    if (!use) return raise_closed_leaf(self_obj);
    auto* nparr = reinterpret_cast<PyArrayObject*>(nparr_obj);
    hsize_t dims[H5S_MAX_RANK];
    const int rank = dataset_extent(leaf->dataset_id, dims);
    if (rank < 0) return nullptr;
    HsizeVector start, step, count;
    if (read_vector(startl, "startl", rank, start) < 0 ||
        read_vector(stepl, "stepl", rank, step) < 0 ||
        read_vector(countl, "countl", rank, count) < 0 || refuse_zero_steps(step, "stepl") < 0)
        return nullptr;
    // count alone gives the elements written. Counts (2,3) mean 6 elements, whatever the steps.
    hsize_t nelements = 1;
    if (!extent_product(count.data(), rank, &nelements)) {
        PyErr_SetString(PyExc_OverflowError, "the selection is too large");
        return nullptr;
    }
    if (check_write_source(nparr, leaf->type_id, nelements) < 0) return nullptr;
    if (time64_before_write(self_obj, nparr) < 0) return nullptr;
    // Only a non-scalar write with every step equal to 1 is offered to the reader.
    bool unit = rank > 0;
    for (int i = 0; i < rank; ++i) unit = unit && step[i] == 1;
    std::shared_ptr<vx::ArrayReader> reader = unit ? array_reader(self_obj) : nullptr;
    if (unit && !reader) return nullptr;
    // ret starts at 1, the same "not handled" value the reader returns, so without a reader the
    // HDF5 write runs.
    herr_t ret = 1;
    bool refused = false;
    {
        GilRelease nogil;
        const vx::InflateExpect inflate(leaf->dataset_id);
        // The chunks HDF5 reads back or rewrites, looked at first: the ones written in part
        // before anything is written, the others where HDF5 writes them too.
        const int checked = rank == 0 ? 0
                                      : vx::prepare_hyperslab_write(leaf->dataset_id, rank,
                                                                    start.data(), step.data(),
                                                                    count.data(), !reader);
        refused = checked != 0;
        // Whole chunks encoded and stored directly where that is the filter's work exactly.
        if (reader && !refused)
            ret = reader->write_slice(leaf->dataset_id, leaf->type_id, start.data(), count.data(),
                                      PyArray_DATA(nparr));
        if (reader && ret == 1 && !refused)
            refused = vx::prepare_hyperslab_write(leaf->dataset_id, rank, start.data(),
                                                  step.data(), count.data()) != 0;
        if (ret == 1 && !refused)
            ret = H5ARRAYwrite_records(
                leaf->dataset_id, leaf->type_id, rank, start.data(), step.data(), count.data(),
                PyArray_DATA(nparr),
                vx::write_transfer_list(leaf->type_id, leaf->disk_type_id, nelements));
    }
    // A refused chunk check is reported before any write result, because it means nothing was
    // written.
    if (refused) return raise_hdf5("Problems writing the array data.");
    if (ret == -12) return PyErr_NoMemory();
    if (ret < 0)
        return raise_hdf5_fmt(
            "Internal error modifying the elements (H5ARRAYwrite_records returned errorcode %i)",
            static_cast<int>(ret));
    Py_RETURN_NONE;
}

namespace {

// Writes `nparr` into the selection of `file_space` (`n` elements).
PyObject* write_selected(PyObject* self_obj, PyArrayObject* nparr, hid_t file_space, hsize_t n) {
    LeafObject* leaf = &as_array(self_obj)->leaf;
    // The source is checked, and times are converted, before the n == 0 return, so an empty write
    // still validates nparr.
    if (check_write_source(nparr, leaf->type_id, n) < 0) return nullptr;
    if (time64_before_write(self_obj, nparr) < 0) return nullptr;
    if (n == 0) Py_RETURN_NONE;
    Hid mem_space(H5Screate_simple(1, &n, nullptr));
    if (!mem_space) return raise_hdf5("Problems creating the memory dataspace.");
    herr_t ret;
    {
        GilRelease nogil;
        // The chunks HDF5 reads back or rewrites, looked at first.
        const vx::InflateExpect inflate(leaf->dataset_id);  // chunks HDF5 reads back
        // A non-zero result from the chunk check skips H5Dwrite and is reported as a write
        // failure.
        ret = vx::prepare_selection_write(leaf->dataset_id, file_space);
        if (ret == 0) {
            ret = H5Dwrite(leaf->dataset_id, leaf->type_id, mem_space, file_space,
                           vx::write_transfer_list(leaf->type_id, leaf->disk_type_id, n),
                           PyArray_DATA(nparr));
            // Called after every attempted H5Dwrite, whatever its result.
            vx::note_data_written();
        }
    }
    // Catches both a refused chunk check and a negative H5Dwrite result.
    if (ret != 0) return raise_hdf5("Problems writing the array data.");
    Py_RETURN_NONE;
}

}  // namespace

// Writes nparr's elements to the points of `coords`, one point per element, in order. Reference
// atoms are refused.
PyObject* array_write_coords(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"coords", "nparr", nullptr};
    PyObject *coords_obj, *nparr_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:_g_write_coords", const_cast<char**>(kwlist),
                                     &coords_obj, &nparr_obj))
        return nullptr;
    LeafUse use(&as_array(self_obj)->leaf);
    if (!use) return raise_closed_leaf(self_obj);
    if (check_ndarray(coords_obj, "coords") < 0 || check_ndarray(nparr_obj, "nparr") < 0)
        return nullptr;
    // The reference check comes after the ndarray checks, so argument type errors are reported
    // first.
    if (refuse_references(self_obj, "Cannot write reference types yet") < 0) return nullptr;
    hsize_t n = 0;
    Hid file_space = coords_selection(self_obj, coords_obj, nparr_obj, "write", &n);
    if (!file_space) return nullptr;
    return write_selected(self_obj, reinterpret_cast<PyArrayObject*>(nparr_obj), file_space, n);
}

// Writes nparr into the selection built from `selection`'s perform_selection entries. That
// selection must hold exactly as many elements as nparr.
PyObject* array_write_selection(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"selection", "nparr", nullptr};
    PyObject *selection, *nparr_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:_g_write_selection",
                                     const_cast<char**>(kwlist), &selection, &nparr_obj))
        return nullptr;
    LeafUse use(&as_array(self_obj)->leaf);
    if (!use) return raise_closed_leaf(self_obj);
    if (check_ndarray(nparr_obj, "nparr") < 0) return nullptr;
    if (refuse_references(self_obj, "Cannot write reference types yet") < 0) return nullptr;
    hsize_t n = 0;
    Hid file_space =
        entries_selection(self_obj, selection, nparr_obj, "Problems writing the array data.", &n);
    if (!file_space) return nullptr;
    return write_selected(self_obj, reinterpret_cast<PyArrayObject*>(nparr_obj), file_space, n);
}

}  // namespace vx::nodecore
