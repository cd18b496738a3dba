// _bisect_left / _bisect_right: insertion points in a sorted Python sequence, with Python's
// own comparisons.  The two ends are tested first, so a value outside the sequence costs one
// or two comparisons.
#include "internal.h"

namespace vx::seekcore {

const char bisect_left_doc[] =
    "Return the index where to insert item x in list a, assuming a is sorted.\n"
    "\n"
    "  The return value i is such that all e in a[:i] have e < x, and all e in\n"
    "  a[i:] have e >= x.  So if x already appears in the list, i points just\n"
    "  before the leftmost x already there.\n"
    "\n"
    "  ";

const char bisect_right_doc[] =
    "Return the index where to insert item x in list a, assuming a is sorted.\n"
    "\n"
    "  The return value i is such that all e in a[:i] have e <= x, and all e in\n"
    "  a[i:] have e > x.  So if x already appears in the list, i points just\n"
    "  beyond the rightmost x already there.\n"
    "\n"
    "  ";

namespace {

// PySequence_GetItem adds the length to a negative index only for sequences; a[-1] of any
// indexable object goes through the mapping protocol instead.
int compare_last(PyObject* a, PyObject* x, int op, bool x_first) {
    PyRef minus1(PyLong_FromLong(-1));
    if (!minus1) return -1;
    PyRef item(PyObject_GetItem(a, minus1.get()));
    if (!item) return -1;
    return x_first ? PyObject_RichCompareBool(x, item.get(), op)
                   : PyObject_RichCompareBool(item.get(), x, op);
}

int compare_at(PyObject* a, Py_ssize_t i, PyObject* x, int op, bool x_first) {
    PyRef idx(PyLong_FromSsize_t(i));
    if (!idx) return -1;
    PyRef item(PyObject_GetItem(a, idx.get()));
    if (!item) return -1;
    return x_first ? PyObject_RichCompareBool(x, item.get(), op)
                   : PyObject_RichCompareBool(item.get(), x, op);
}

int parse(PyObject* args, PyObject* kwds, const char* fname, PyObject** a, PyObject** x,
          int32_t* hi) {
    static const char* const names[] = {"a", "x", "hi"};
    PyObject* got[3];
    if (parse_required(fname, args, kwds, names, 3, got) < 0) return -1;
    *a = got[0];
    *x = got[1];
    return to_int32(got[2], hi);
}

}  // namespace

PyObject* bisect_left_seq(PyObject*, PyObject* args, PyObject* kwds) {
    PyObject *a, *x;
    int32_t hi = 0;
    if (parse(args, kwds, "_bisect_left", &a, &x, &hi) < 0) return nullptr;
    int c = compare_at(a, 0, x, Py_LE, true);  // x <= a[0]
    if (c < 0) return nullptr;
    if (c) return PyLong_FromLong(0);
    c = compare_last(a, x, Py_LT, false);  // a[-1] < x
    if (c < 0) return nullptr;
    if (c) return PyLong_FromLong(hi);
    int32_t lo = 0;
    while (lo < hi) {
        const int32_t mid = static_cast<int32_t>((static_cast<int64_t>(lo) + hi) / 2);
        c = compare_at(a, mid, x, Py_LT, false);  // a[mid] < x
        if (c < 0) return nullptr;
        if (c)
            lo = mid + 1;
        else
            hi = mid;
    }
    return PyLong_FromLong(lo);
}

PyObject* bisect_right_seq(PyObject*, PyObject* args, PyObject* kwds) {
    PyObject *a, *x;
    int32_t hi = 0;
    if (parse(args, kwds, "_bisect_right", &a, &x, &hi) < 0) return nullptr;
    int c = compare_at(a, 0, x, Py_LT, true);  // x < a[0]
    if (c < 0) return nullptr;
    if (c) return PyLong_FromLong(0);
    c = compare_last(a, x, Py_LE, false);  // a[-1] <= x
    if (c < 0) return nullptr;
    if (c) return PyLong_FromLong(hi);
    int32_t lo = 0;
    while (lo < hi) {
        const int32_t mid = static_cast<int32_t>((static_cast<int64_t>(lo) + hi) / 2);
        c = compare_at(a, mid, x, Py_LT, true);  // x < a[mid]
        if (c < 0) return nullptr;
        if (c)
            hi = mid;
        else
            lo = mid + 1;
    }
    return PyLong_FromLong(lo);
}

}  // namespace vx::seekcore
