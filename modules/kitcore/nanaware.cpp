// An order in which NaN has a place: NaN (anything unequal to itself) sorts after every
// other value and equal to every other NaN; everything else keeps its own order.
#include "internal.h"

#include <climits>

namespace vx::kitcore {
namespace {

// Each comparison is a short-circuit chain of rich comparisons that returns the object of
// the last comparison it evaluated, as the Python expression would.
enum class Link { Or, And };

// `first` or/and `next()`: returns `first` when the chain stops there, else next().
template <typename Next>
PyObject* chain(PyObject* first, Link link, Next next) {
    if (!first) return nullptr;
    vx::PyRef r(first);
    int t = PyObject_IsTrue(r.get());
    if (t < 0) return nullptr;
    if ((link == Link::Or) == (t != 0)) return r.release();
    return next();
}

PyObject* lt(PyObject* a, PyObject* b) {
    // a < b or (b != b and a == a)
    return chain(PyObject_RichCompare(a, b, Py_LT), Link::Or, [&] {
        return chain(PyObject_RichCompare(b, b, Py_NE), Link::And,
                     [&] { return PyObject_RichCompare(a, a, Py_EQ); });
    });
}

PyObject* le(PyObject* a, PyObject* b) {
    // a <= b or b != b
    return chain(PyObject_RichCompare(a, b, Py_LE), Link::Or,
                 [&] { return PyObject_RichCompare(b, b, Py_NE); });
}

PyObject* gt(PyObject* a, PyObject* b) {
    // a > b or (a != a and b == b)
    return chain(PyObject_RichCompare(a, b, Py_GT), Link::Or, [&] {
        return chain(PyObject_RichCompare(a, a, Py_NE), Link::And,
                     [&] { return PyObject_RichCompare(b, b, Py_EQ); });
    });
}

PyObject* ge(PyObject* a, PyObject* b) {
    // a >= b or a != a
    return chain(PyObject_RichCompare(a, b, Py_GE), Link::Or,
                 [&] { return PyObject_RichCompare(a, a, Py_NE); });
}

template <PyObject* (*Cmp)(PyObject*, PyObject*)>
PyObject* compare(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"a", "b", nullptr};
    PyObject *a, *b;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO", const_cast<char**>(kwlist), &a, &b))
        return nullptr;
    return Cmp(a, b);
}

// `lo` is accepted as an int for compatibility; the search always covers the whole sequence.
int check_lo(PyObject* lo) {
    if (lo == nullptr) return 0;
    if (!PyIndex_Check(lo)) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return -1;
    }
    vx::PyRef idx(PyNumber_Index(lo));
    if (!idx) return -1;
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(idx.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return -1;
    if (overflow || v > INT_MAX || v < INT_MIN) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    return 0;
}

// Lengths and indexes are Py_ssize_t: sequences of any length are searched without wrapping.
template <bool Right>
PyObject* bisect(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"a", "x", "lo", nullptr};
    PyObject *a, *x, *lo_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O", const_cast<char**>(kwlist), &a, &x,
                                     &lo_arg))
        return nullptr;
    if (check_lo(lo_arg) < 0) return nullptr;
    Py_ssize_t hi = PyObject_Size(a);
    if (hi < 0) return nullptr;
    Py_ssize_t lo = 0;
    while (lo < hi) {
        Py_ssize_t mid = lo + (hi - lo) / 2;
        vx::PyRef item(PySequence_GetItem(a, mid));
        if (!item) return nullptr;
        vx::PyRef r(Right ? lt(x, item.get()) : lt(item.get(), x));
        if (!r) return nullptr;
        int t = PyObject_IsTrue(r.get());
        if (t < 0) return nullptr;
        if (Right) {
            if (t)
                hi = mid;
            else
                lo = mid + 1;
        } else {
            if (t)
                lo = mid + 1;
            else
                hi = mid;
        }
    }
    return PyLong_FromSsize_t(lo);
}

#define KIT_CMP(name, fn)                                      \
    VX_METHOD(name, compare<fn>, METH_VARARGS | METH_KEYWORDS, \
              name "(a, b)\n--\n\nNaN-aware comparison: NaN sorts after every other value.")

}  // namespace

PyMethodDef nan_aware_methods[] = {
    KIT_CMP("nan_aware_lt", lt),
    KIT_CMP("nan_aware_le", le),
    KIT_CMP("nan_aware_gt", gt),
    KIT_CMP("nan_aware_ge", ge),
    VX_METHOD("bisect_left", bisect<false>, METH_VARARGS | METH_KEYWORDS,
              "Return the index where to insert item x in list a, assuming a is sorted.\n\n"
              "  The return value i is such that all e in a[:i] have e < x, and all e in\n"
              "  a[i:] have e >= x.  So if x already appears in the list, i points just\n"
              "  before the leftmost x already there.\n\n  "),
    VX_METHOD("bisect_right", bisect<true>, METH_VARARGS | METH_KEYWORDS,
              "Return the index where to insert item x in list a, assuming a is sorted.\n\n"
              "  The return value i is such that all e in a[:i] have e <= x, and all e in\n"
              "  a[i:] have e > x.  So if x already appears in the list, i points just\n"
              "  beyond the rightmost x already there.\n\n  "),
    VX_METHOD_END,
};

}  // namespace vx::kitcore
