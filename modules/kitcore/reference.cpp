// Object references: a buffer of HDF5 object references becomes NumPy arrays holding the
// referenced datasets, references to references resolved to nested arrays.
#include "internal.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "array.h"
#include "chunk/stored_chunks.h"
#include "chunk/read_check.h"
#include "utils.h"

namespace vx::kitcore {
namespace {

// References to references are followed at most this deep: a dataset that refers to
// itself (directly or through others) ends in an error instead of exhausting the stack.
constexpr int kMaxReferenceDepth = 32;

// The element at flat (C-order) position `i` of `arr`.
char* flat_item(PyArrayObject* arr, npy_intp i) {
    char* p = static_cast<char*>(PyArray_DATA(arr));
    for (int d = PyArray_NDIM(arr) - 1; d >= 0; --d) {
        const npy_intp dim = PyArray_DIM(arr, d);
        p += (i % dim) * PyArray_STRIDE(arr, d);
        i /= dim;
    }
    return p;
}

int load_one(hid_t dataset_id, const hobj_ref_t* ref, size_t item_size, PyArrayObject* nparr,
             npy_intp i, int depth);

int load(hid_t dataset_id, hobj_ref_t* refbuf, size_t item_size, PyArrayObject* nparr, int depth) {
    if (nparr == nullptr || !PyArray_Check(vx::as_object(nparr))) {
        PyErr_SetString(PyExc_TypeError, "load_reference needs a NumPy array");
        return -1;
    }
    const npy_intp n = PyArray_SIZE(nparr);
    if (refbuf == nullptr) {
        PyErr_SetString(PyExc_ValueError, "Invalid reference buffer");
        return -1;
    }
    if (n == 0) return 0;
    if (PyArray_TYPE(nparr) != NPY_OBJECT) {
        PyErr_SetString(PyExc_TypeError,
                        "load_reference needs an array of Python objects to store the results");
        return -1;
    }
    if (depth >= kMaxReferenceDepth) {
        PyErr_Format(PyExc_RecursionError,
                     "object references nested more than %d levels deep (does a dataset refer to "
                     "itself?)",
                     kMaxReferenceDepth);
        return -1;
    }
    for (npy_intp i = 0; i < n; ++i)
        if (load_one(dataset_id, &refbuf[i], item_size, nparr, i, depth) < 0) return -1;
    return 0;
}

int load_one(hid_t dataset_id, const hobj_ref_t* ref, size_t item_size, PyArrayObject* nparr,
             npy_intp i, int depth) {
    // The referenced object, which must be a dataset.  H5Rdereference2 is the call for
    // hobj_ref_t references on every version: 1.12's H5Ropen_object takes its own H5R_ref_t
    // only, and its headers keep H5Rdereference2 out of the deprecated symbols.
    vx::Hid obj(H5Rdereference2(dataset_id, H5P_DEFAULT, H5R_OBJECT, ref));
    const int id_type = obj ? static_cast<int>(H5Iget_type(obj)) : -1;
    if (id_type != H5I_DATASET) {
        PyErr_Format(PyExc_ValueError, "Invalid reference type %d %zu", id_type, item_size);
        return -1;
    }

    // Stored and native types.
    vx::Hid disk_type(H5Dget_type(obj));
    if (!disk_type) {
        raise_hdf5("Problems getting the type of the referenced dataset.");
        return -1;
    }
    vx::Hid native_type(get_native_type(disk_type));
    if (!native_type) {
        if (!PyErr_Occurred())
            raise_hdf5("Problems getting the native type of the referenced dataset.");
        return -1;
    }

    // Rank, extents and the axis to read along.
    int rank = 0;
    if (H5ARRAYget_ndims(obj, &rank) < 0 || rank < 0) {
        raise_hdf5("Problems getting ndims!");
        return -1;
    }
    std::vector<hsize_t> dims(static_cast<size_t>(rank) + 1, 0);
    std::vector<hsize_t> maxdims(static_cast<size_t>(rank) + 1, 0);
    H5T_class_t cls;
    char byteorder[16];
    if (H5ARRAYget_info(obj, disk_type, dims.data(), maxdims.data(), &cls, byteorder) < 0) {
        raise_hdf5("Unable to get array info.");
        return -1;
    }
    int extdim = rank > 0 ? rank - 1 : 0;
    for (int d = 0; d < rank; ++d)
        if (maxdims[static_cast<size_t>(d)] == H5S_UNLIMITED) {
            extdim = d;
            break;
        }
    const hsize_t nrows = rank > 0 ? dims[static_cast<size_t>(extdim)] : 1;
    hsize_t npoints = 1;
    for (int d = 0; d < rank; ++d) npoints *= dims[static_cast<size_t>(d)];

    // Element type and NumPy dtype.
    vx::PyRef to_np(global("hdf5_to_np_ext_type"));
    if (!to_np) return -1;
    vx::PyRef targs(Py_BuildValue("(L)", static_cast<long long>(native_type.get())));
    vx::PyRef tkw(targs ? Py_BuildValue("{s:O,s:O}", "pure_numpy_types", Py_True, "atom", Py_True)
                        : nullptr);
    vx::PyRef mapped(tkw ? PyObject_Call(to_np.get(), targs.get(), tkw.get()) : nullptr);
    if (!mapped) return -1;
    vx::PyRef pair(PySequence_Fast(mapped.get(), "cannot unpack non-iterable object"));
    if (!pair) return -1;
    if (PySequence_Fast_GET_SIZE(pair.get()) != 2) {
        PyErr_SetString(PyExc_ValueError, "hdf5_to_np_ext_type must return a pair");
        return -1;
    }
    PyObject* type = PySequence_Fast_GET_ITEM(pair.get(), 0);
    PyObject* elshape = PySequence_Fast_GET_ITEM(pair.get(), 1);
    vx::PyRef ref_text(PyUnicode_FromString("_ref_"));
    const int is_ref = ref_text ? PyObject_RichCompareBool(type, ref_text.get(), Py_EQ) : -1;
    if (is_ref < 0) return -1;
    vx::PyRef base(is_ref ? PyUnicode_FromString("O") : vx::PyRef::borrow(type).release());
    if (!base) return -1;
    const Py_ssize_t elrank = PyObject_Length(elshape);
    if (elrank < 0) return -1;
    vx::PyRef dtype(elrank == 0 ? vx::PyRef::borrow(base.get()).release()
                                : PyTuple_Pack(2, base.get(), elshape));
    if (!dtype) return -1;

    // The new array, shaped like the dataset (full 64-bit extents).
    vx::PyRef shape(PyTuple_New(rank));
    if (!shape) return -1;
    for (int d = 0; d < rank; ++d) {
        PyObject* v = PyLong_FromUnsignedLongLong(dims[static_cast<size_t>(d)]);
        if (!v) return -1;
        PyTuple_SET_ITEM(shape.get(), d, v);
    }
    vx::PyRef np(global("np"));
    vx::PyRef empty(np ? PyObject_GetAttrString(np.get(), "empty") : nullptr);
    vx::PyRef noargs(PyTuple_New(0));
    vx::PyRef ekw(empty && noargs
                      ? Py_BuildValue("{s:O,s:O}", "dtype", dtype.get(), "shape", shape.get())
                      : nullptr);
    vx::PyRef created(ekw ? PyObject_Call(empty.get(), noargs.get(), ekw.get()) : nullptr);
    if (!created) return -1;
    if (!PyArray_Check(created.get())) {
        PyErr_SetString(PyExc_TypeError, "numpy.empty did not return an array");
        return -1;
    }
    PyArrayObject* arr = vx::as_array(created.get());

    // Item i of nparr becomes [array].
    vx::PyRef holder(PyList_New(1));
    if (!holder) return -1;
    PyList_SET_ITEM(holder.get(), 0, created.newref());
    if (PyArray_SETITEM(nparr, flat_item(nparr, i), holder.get()) < 0) return -1;

    // The read buffer.  HDF5 writes native-size elements: the buffer must match exactly.
    const size_t native_size = H5Tget_size(native_type);
    vx::MallocPtr<void> refs;
    void* buffer;
    if (is_ref) {
        if (native_size != item_size || item_size != sizeof(hobj_ref_t)) {
            PyErr_Format(PyExc_ValueError,
                         "object references of %zu bytes cannot be read with an item size of %zu",
                         native_size, item_size);
            return -1;
        }
        if (npoints > 0 && npoints > SIZE_MAX / item_size) {
            PyErr_NoMemory();
            return -1;
        }
        refs.reset(std::malloc(npoints > 0 ? static_cast<size_t>(npoints) * item_size : 1));
        if (!refs) {
            PyErr_NoMemory();
            return -1;
        }
        buffer = refs.get();
    } else {
        const hsize_t needed = npoints * native_size;
        if (native_size == 0 || (npoints > 0 && needed / npoints != native_size) ||
            static_cast<hsize_t>(PyArray_NBYTES(arr)) != needed) {
            PyErr_Format(PyExc_ValueError,
                         "the referenced dataset's elements (%zu bytes in memory) do not match "
                         "their NumPy type %S (%zd bytes)",
                         native_size, dtype.get(), static_cast<Py_ssize_t>(PyArray_ITEMSIZE(arr)));
            return -1;
        }
        buffer = PyArray_DATA(arr);
    }

    // Read the whole dataset without the interpreter lock.
    if (npoints > 0) {
        herr_t ret;
        vx::Hid space;  // closed after the error is raised: a close clears HDF5's stack
        {
            vx::GilRelease nogil;
            // A chunk stored with its filters skipped but short would be read as memory
            // nobody wrote: refused first (nothing is kept of `obj`, closed after this read).
            vx::SkippedFilterCheck check;
            space.reset(H5Dget_space(obj));
            ret = space && check.selection(obj, space) == 0
                      ? H5ARRAYread(obj, native_type, 0, nrows, 1, extdim, buffer)
                      : -1;
        }
        if (ret < 0) {
            raise_hdf5("Problems reading the array data.");
            return -1;
        }
    }

    // Nested references.
    if (is_ref && load(obj, static_cast<hobj_ref_t*>(buffer), item_size, arr, depth + 1) < 0)
        return -1;
    return 0;
}

}  // namespace

// Called by the other modules' entry points: no C++ exception leaves (failure: -1 with a
// Python exception set), and HDF5's expected failures print nothing.
int load_reference(hid_t dataset_id, hobj_ref_t* refbuf, size_t item_size, PyArrayObject* nparr) {
    QuietHdf5 quiet;
    return vx::py_nothrow(-1, [&] { return load(dataset_id, refbuf, item_size, nparr, 0); });
}

}  // namespace vx::kitcore
