// Argument conversions, buffer checks and the per-object lock shared by the module's types.
#include "internal.h"

#include <climits>

namespace vx::seekcore {

// Indexed by SearchKind: entry k is the suffix of the search for kind k, so the order here must
// follow the enum from kB to kG.
const char* const kind_suffix[kNumKinds] = {"b",  "ub",  "s", "us", "i", "ui",
                                            "ll", "ull", "e", "f",  "d", "g"};

namespace {

// Always returns -1 so callers can return its result directly; for example fname "keysort", n 2
// and given 3 give "keysort() takes exactly 2 positional arguments (3 given)".
int wrong_count(const char* fname, Py_ssize_t n, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 fname, "exactly", n, n == 1 ? "" : "s", given);
    return -1;
}

}  // namespace

// Positional arguments fill the first slots in order, then each keyword fills the slot whose name
// it matches. A keyword naming a slot already filled, whether by position or by an earlier
// keyword, is an error.
int parse_required(const char* fname, PyObject* args, PyObject* kwds, const char* const* names,
                   Py_ssize_t n, PyObject** out) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // Too many positional arguments are refused before any slot is filled.
    if (nargs > n) return wrong_count(fname, n, nargs);
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
    if (kwds) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwds, &pos, &key, &value)) {
            Py_ssize_t i = 0;
            // A key matches only if it is a str equal to the ASCII name, so a non-string key runs
            // off the end and is reported as unexpected.
            while (i < n && !(PyUnicode_Check(key) &&
                              PyUnicode_CompareWithASCIIString(key, names[i]) == 0))
                ++i;
            if (i == n) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             fname, key);
                return -1;
            }
            if (out[i]) {
                PyErr_Format(PyExc_TypeError,
                             "%s() got multiple values for keyword argument '%U'", fname, key);
                return -1;
            }
            out[i] = value;
        }
    }
    // A missing argument counts the ones before it as given.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!out[i]) return wrong_count(fname, n, i);
    return 0;
}

// NPY_BOOL shares the unsigned byte kind, since both are one unsigned byte.
int32_t kind_of_type_num(int type_num) noexcept {
    switch (type_num) {
        case NPY_BYTE: return kB;
        case NPY_BOOL:
        case NPY_UBYTE: return kUB;
        case NPY_SHORT: return kS;
        case NPY_USHORT: return kUS;
        case NPY_INT: return kI;
        case NPY_UINT: return kUI;
        // The kind follows the platform's width of long: where long is 4 bytes, NPY_LONG maps to
        // kI, otherwise to kLL.
        case NPY_LONG: return sizeof(long) == 8 ? kLL : kI;
        case NPY_ULONG: return sizeof(long) == 8 ? kULL : kUI;
        case NPY_LONGLONG: return kLL;
        case NPY_ULONGLONG: return kULL;
        case NPY_HALF: return kE;
        case NPY_FLOAT: return kF;
        case NPY_DOUBLE: return kD;
        case NPY_LONGDOUBLE: return kG;
        default: return -1;
    }
}

PyRef integer_of(PyObject* obj) {
    if (PyLong_Check(obj)) return PyRef::borrow(obj);
    // Only the nb_int slot is consulted. An int subclass returned from it passes, while any other
    // result raises TypeError.
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (nb == nullptr || nb->nb_int == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return PyRef();
    }
    PyRef v(nb->nb_int(obj));
    if (v && !PyLong_Check(v.get())) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                     Py_TYPE(v.get())->tp_name);
        return PyRef();
    }
    return v;
}

int to_int32(PyObject* obj, int32_t* out) {
    PyRef v = integer_of(obj);
    if (!v) return -1;
    const long long x = PyLong_AsLongLong(v.get());
    if (x == -1 && PyErr_Occurred()) return -1;
    // Values outside the long long range already fail inside PyLong_AsLongLong with its own
    // OverflowError. This check narrows the range further, so 2**31 fails here.
    if (x < INT32_MIN || x > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    *out = static_cast<int32_t>(x);
    return 0;
}

int int32_attr(PyObject* obj, const char* name, int32_t* out) {
    PyRef v(PyObject_GetAttrString(obj, name));
    if (!v) return -1;
    return to_int32(v.get(), out);
}

int to_hsize(PyObject* obj, hsize_t* out) {
    PyRef v = integer_of(obj);
    if (!v) return -1;
    // Negativity is tested with a Python comparison before converting, so a negative value gets
    // this message instead of the one PyLong_AsUnsignedLongLong would raise.
    const int neg = PyObject_RichCompareBool(v.get(), PyRef(PyLong_FromLong(0)).get(), Py_LT);
    if (neg < 0) return -1;
    if (neg) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to hsize_t");
        return -1;
    }
    const unsigned long long x = PyLong_AsUnsignedLongLong(v.get());
    // All-ones is a valid result, 2**64-1, so only a pending exception marks a failure.
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1;
    *out = static_cast<hsize_t>(x);
    return 0;
}

// The checks run in this order: None, then the wrong type (both raise TypeError), then layout,
// then item size (both raise ValueError). The first one that fails sets the error.
PyArrayObject* checked_buffer(PyObject* obj, const char* what, npy_intp itemsize) {
    if (obj == nullptr || obj == Py_None) {
        PyErr_Format(PyExc_TypeError, "%s must be a NumPy array, not None", what);
        return nullptr;
    }
    if (!PyArray_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be a NumPy array, not %.200s", what,
                     Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    PyArrayObject* a = as_array(obj);
    if (!PyArray_ISCARRAY(a)) {
        PyErr_Format(PyExc_ValueError, "%s must be a C-contiguous, aligned and writeable array",
                     what);
        return nullptr;
    }
    if (itemsize > 0 && PyArray_ITEMSIZE(a) != itemsize) {
        PyErr_Format(PyExc_ValueError, "%s holds items of %zd bytes, %zd expected", what,
                     static_cast<Py_ssize_t>(PyArray_ITEMSIZE(a)),
                     static_cast<Py_ssize_t>(itemsize));
        return nullptr;
    }
    return a;
}

size_t h5_type_size(hid_t type_id, const char* what) {
    // Ids that are not positive are not passed to HDF5. Such an id and a failing H5Tget_size both
    // yield 0 and raise the same error.
    const size_t n = type_id > 0 ? H5Tget_size(type_id) : 0;
    if (n == 0) {
        raise_hdf5_fmt(vx::no_stack, "%s has no open element type", what);
        return 0;
    }
    return n;
}

// ---------------------------------------------------------------- the object lock

ObjectLock::ObjectLock(IndexArrayObject* obj) : obj_(obj) {
    // On every error path held_ stays false, so ok() reports the failure and the destructor
    // releases nothing.
    if (obj->lock == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the index array was not created properly");
        return;
    }
    const unsigned long me = PyThread_get_thread_ident();
    // A non-blocking attempt comes first. If it fails and this thread is the recorded owner,
    // waiting would never end, so the call is refused instead.
    if (!PyThread_acquire_lock(obj->lock, NOWAIT_LOCK)) {
        if (obj->lock_owner == me) {
            PyErr_SetString(PyExc_RuntimeError,
                            "the index array is already in use by this thread (re-entrant call)");
            return;
        }
        // Another thread holds it, possibly while reading without the interpreter lock.
        Py_BEGIN_ALLOW_THREADS PyThread_acquire_lock(obj->lock, WAIT_LOCK);
        Py_END_ALLOW_THREADS
    }
    // The owner is recorded only once the lock is actually held.
    obj->lock_owner = me;
    held_ = true;
}

// The owner is cleared before the release. Clearing it after would overwrite the id of a thread
// that took the lock in between.
ObjectLock::~ObjectLock() {
    if (!held_) return;
    obj_->lock_owner = 0;
    PyThread_release_lock(obj_->lock);
}

}  // namespace vx::seekcore
