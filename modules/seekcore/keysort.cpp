// keysort(array1, array2): sorts the keys of array1 in place and moves the records of array2
// with them.  One iterative quicksort (median-of-three pivots, insertion sort for spans of
// at most 16 keys, the larger side of every partition set aside) serves every key type;
// key types differ only in width and less-than relation.  Keys and records are moved with
// memcpy of their width, so unaligned data are safe and fixed widths compile to single moves.
#include "internal.h"

#include <cmath>
#include <cstring>

namespace vx::seekcore {

const char keysort_doc[] =
    "Sort array1 in-place. array2 is also sorted following the array1 order.\n"
    "\n"
    "    array1 can be of any type, except complex or string.  array2 may be made of\n"
    "    elements on any size.\n"
    "\n"
    "    ";

namespace {

// ---------------------------------------------------------------- key access

template <typename T>
inline T load(const char* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}
template <typename T>
inline void store(char* p, const T& v) noexcept {
    std::memcpy(p, &v, sizeof(T));
}

// The machine less-than of the key type (floating keys: see NanLess).
struct Less {
    template <typename T>
    bool operator()(T a, T b) const noexcept {
        return a < b;
    }
};

// Numeric keys of type T, compared with Cmp.  The pivot and the key being inserted live
// in locals.
template <typename T, typename Cmp>
struct NumKeys {
    char* base;
    T pivot{}, tmp{};
    Cmp lt{};
    T at(npy_intp i) const noexcept { return load<T>(base + i * static_cast<npy_intp>(sizeof(T))); }
    void put(npy_intp i, T v) noexcept { store<T>(base + i * static_cast<npy_intp>(sizeof(T)), v); }
    bool less(npy_intp i, npy_intp j) const noexcept { return lt(at(i), at(j)); }
    bool less_pivot(npy_intp i) const noexcept { return lt(at(i), pivot); }
    bool pivot_less(npy_intp j) const noexcept { return lt(pivot, at(j)); }
    void set_pivot(npy_intp i) noexcept { pivot = at(i); }
    void swap(npy_intp i, npy_intp j) noexcept {
        T a = at(i);
        put(i, at(j));
        put(j, a);
    }
    void save(npy_intp i) noexcept { tmp = at(i); }
    bool saved_less(npy_intp j) const noexcept { return lt(tmp, at(j)); }
    void move(npy_intp dst, npy_intp src) noexcept { put(dst, at(src)); }
    void restore(npy_intp i) noexcept { put(i, tmp); }
};

// Fixed-width byte strings compared with strncmp; pivot and inserted key in scratch buffers.
struct StrKeys {
    char* base;
    size_t width;
    char* pivot;
    char* tmp;
    char* swapbuf;
    char* at(npy_intp i) const noexcept { return base + i * static_cast<npy_intp>(width); }
    bool less(npy_intp i, npy_intp j) const noexcept {
        return std::strncmp(at(i), at(j), width) < 0;
    }
    bool less_pivot(npy_intp i) const noexcept { return std::strncmp(at(i), pivot, width) < 0; }
    bool pivot_less(npy_intp j) const noexcept { return std::strncmp(pivot, at(j), width) < 0; }
    void set_pivot(npy_intp i) noexcept { std::memcpy(pivot, at(i), width); }
    void swap(npy_intp i, npy_intp j) noexcept {
        std::memcpy(swapbuf, at(i), width);
        std::memcpy(at(i), at(j), width);
        std::memcpy(at(j), swapbuf, width);
    }
    void save(npy_intp i) noexcept { std::memcpy(tmp, at(i), width); }
    bool saved_less(npy_intp j) const noexcept { return std::strncmp(tmp, at(j), width) < 0; }
    void move(npy_intp dst, npy_intp src) noexcept { std::memmove(at(dst), at(src), width); }
    void restore(npy_intp i) noexcept { std::memcpy(at(i), tmp, width); }
};

// ---------------------------------------------------------------- record access

// Records of a fixed width W (2, 4, 8: one machine word; 1 and 16 too).
template <size_t W>
struct FixedRecs {
    char* base;
    unsigned char tmp[W];
    char* at(npy_intp i) const noexcept { return base + i * static_cast<npy_intp>(W); }
    void swap(npy_intp i, npy_intp j) noexcept {
        unsigned char a[W];
        std::memcpy(a, at(i), W);
        std::memcpy(at(i), at(j), W);
        std::memcpy(at(j), a, W);
    }
    void save(npy_intp i) noexcept { std::memcpy(tmp, at(i), W); }
    void move(npy_intp dst, npy_intp src) noexcept { std::memcpy(at(dst), at(src), W); }
    void restore(npy_intp i) noexcept { std::memcpy(at(i), tmp, W); }
};

// Records of any other width, moved as runs of bytes through scratch buffers.
struct AnyRecs {
    char* base;
    size_t width;
    char* tmp;
    char* swapbuf;
    char* at(npy_intp i) const noexcept { return base + i * static_cast<npy_intp>(width); }
    void swap(npy_intp i, npy_intp j) noexcept {
        std::memcpy(swapbuf, at(i), width);
        std::memcpy(at(i), at(j), width);
        std::memcpy(at(j), swapbuf, width);
    }
    void save(npy_intp i) noexcept { std::memcpy(tmp, at(i), width); }
    void move(npy_intp dst, npy_intp src) noexcept { std::memmove(at(dst), at(src), width); }
    void restore(npy_intp i) noexcept { std::memcpy(at(i), tmp, width); }
};

// ---------------------------------------------------------------- the sort

constexpr int kStackSpans = 64;  // more than log2 of any size that fits in memory

template <typename Keys, typename Recs>
void quicksort(Keys& k, Recs& r, npy_intp n) noexcept {
    auto exchange = [&](npy_intp i, npy_intp j) {
        k.swap(i, j);
        r.swap(i, j);
    };
    npy_intp stack[2 * kStackSpans];
    int top = 0;
    npy_intp first = 0, last = n - 1;
    for (;;) {
        while (last - first > 15) {
            const npy_intp mid = first + (last - first) / 2;
            if (k.less(mid, first)) exchange(mid, first);
            if (k.less(last, mid)) exchange(last, mid);
            if (k.less(mid, first)) exchange(mid, first);
            k.set_pivot(mid);
            exchange(mid, last - 1);
            npy_intp i = first, j = last - 1;
            for (;;) {
                do ++i;
                while (k.less_pivot(i));
                do --j;
                while (k.pivot_less(j));
                if (i >= j) break;
                exchange(i, j);
            }
            exchange(i, last - 1);
            if (i - first < last - i) {
                stack[top++] = i + 1;
                stack[top++] = last;
                last = i - 1;
            } else {
                stack[top++] = first;
                stack[top++] = i - 1;
                first = i + 1;
            }
        }
        for (npy_intp m = first + 1; m <= last; ++m) {
            k.save(m);
            r.save(m);
            npy_intp p = m;
            while (p > first && k.saved_less(p - 1)) {
                k.move(p, p - 1);
                r.move(p, p - 1);
                --p;
            }
            k.restore(p);
            r.restore(p);
        }
        if (top == 0) return;
        last = stack[--top];
        first = stack[--top];
    }
}

// Scratch memory of one call (freed on every return).
struct Scratch {
    MallocPtr<char> a, b, c, d;
};

// Records of the common sizes move as fixed-size blocks the compiler can inline.
template <size_t N, typename Keys>
int sort_fixed(Keys& keys, char* recs, npy_intp n) {
    FixedRecs<N> r{recs, {}};
    quicksort(keys, r, n);
    return 0;
}

template <typename Keys>
int sort_with_records(Keys& keys, char* recs, size_t elsize2, npy_intp n, Scratch& s) {
    switch (elsize2) {
        case 1: return sort_fixed<1>(keys, recs, n);
        case 2: return sort_fixed<2>(keys, recs, n);
        case 4: return sort_fixed<4>(keys, recs, n);
        case 8: return sort_fixed<8>(keys, recs, n);
        case 16: return sort_fixed<16>(keys, recs, n);
        default: break;
    }
    s.a = malloc_ptr<char>(elsize2);
    s.b = malloc_ptr<char>(elsize2);
    if (!s.a || !s.b) {
        PyErr_NoMemory();
        return -1;
    }
    AnyRecs r{recs, elsize2, s.a.get(), s.b.get()};
    quicksort(keys, r, n);
    return 0;
}

template <typename T, typename Cmp>
int sort_numeric(char* keys, char* recs, size_t elsize2, npy_intp n) {
    Scratch s;
    NumKeys<T, Cmp> k{keys};
    return sort_with_records(k, recs, elsize2, n, s);
}

// Floating keys: a NaN is above every other key and equivalent to another NaN, so NaNs
// gather at the end; their records move as the sort moves any equal keys.
struct NanLess {
    template <typename T>
    bool operator()(T a, T b) const noexcept {
        return a < b || (b != b && a == a);
    }
};

template <typename T>
int sort_floats(char* keys, char* recs, size_t elsize2, npy_intp n) {
    return sort_numeric<T, NanLess>(keys, recs, elsize2, n);
}

int sort_strings(char* keys, size_t elsize1, char* recs, size_t elsize2, npy_intp n) {
    Scratch s;
    s.c = malloc_ptr<char>(3 * elsize1);
    if (!s.c) {
        PyErr_NoMemory();
        return -1;
    }
    StrKeys k{keys, elsize1, s.c.get(), s.c.get() + elsize1, s.c.get() + 2 * elsize1};
    return sort_with_records(k, recs, elsize2, n, s);
}

// "Argument 'x' has incorrect type" unless obj is an ndarray (None passes, as the argument
// test of the interface lets it; the layout checks then refuse it).
bool array_argument(PyObject* obj, const char* name) {
    if (obj == Py_None || PyArray_Check(obj)) return true;
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 PyArray_Type.tp_name, Py_TYPE(obj)->tp_name);
    return false;
}

}  // namespace

PyObject* keysort(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* const names[] = {"array1", "array2"};
    PyObject* got[2];
    if (parse_required("keysort", args, kwds, names, 2, got) < 0) return nullptr;
    PyObject *o1 = got[0], *o2 = got[1];
    if (!array_argument(o1, "array1") || !array_argument(o2, "array2")) return nullptr;
    if (o1 == Py_None || o2 == Py_None) {
        PyErr_Format(PyExc_TypeError, "keysort() needs two arrays, got None for %s",
                     o1 == Py_None ? "array1" : "array2");
        return nullptr;
    }
    PyArrayObject* a1 = as_array(o1);
    PyArrayObject* a2 = as_array(o2);
    const int type_num = PyArray_TYPE(a1);
    const npy_intp size = PyArray_MultiplyList(PyArray_DIMS(a1), PyArray_NDIM(a1));
    const size_t elsize1 = static_cast<size_t>(PyArray_ITEMSIZE(a1));
    const size_t elsize2 = static_cast<size_t>(PyArray_ITEMSIZE(a2));

    int width = 0;  // key width of the numeric routines
    switch (type_num) {
        case NPY_BOOL:
        case NPY_UBYTE:
        case NPY_BYTE: width = 1; break;
        case NPY_SHORT:
        case NPY_USHORT:
        case NPY_HALF: width = 2; break;
        case NPY_INT:
        case NPY_UINT:
        case NPY_FLOAT: width = 4; break;
        case NPY_LONG:
        case NPY_ULONG:
        case NPY_DOUBLE: width = 8; break;
        case NPY_LONGDOUBLE: width = static_cast<int>(sizeof(long double)); break;
        case NPY_STRING: width = -1; break;
        default: PyErr_SetString(PyExc_ValueError, "Unknown array datatype"); return nullptr;
    }
    if ((type_num == NPY_LONG || type_num == NPY_ULONG) && sizeof(long) != 8) {
        PyErr_SetString(PyExc_ValueError, "Unknown array datatype");
        return nullptr;
    }
    // The routines walk both arrays as dense runs from their data start and write them.
    for (auto [a, name] : {std::pair{a1, "array1"}, std::pair{a2, "array2"}}) {
        if (!PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISWRITEABLE(a)) {
            PyErr_Format(PyExc_ValueError, "keysort() needs %s C-contiguous and writeable", name);
            return nullptr;
        }
    }
    if (width > 0 && elsize1 != static_cast<size_t>(width)) {
        PyErr_SetString(PyExc_ValueError, "keysort(): the keys' item size does not fit their type");
        return nullptr;
    }
    if (width < 0 && elsize1 == 0) {
        PyErr_SetString(PyExc_ValueError, "keysort() cannot sort strings of length 0");
        return nullptr;
    }
    if (elsize2 == 0) {
        PyErr_SetString(PyExc_ValueError, "keysort() cannot move records of size 0");
        return nullptr;
    }
    if (PyArray_SIZE(a2) < size) {
        PyErr_Format(PyExc_ValueError, "keysort(): array2 holds %zd records, %zd keys to sort",
                     static_cast<Py_ssize_t>(PyArray_SIZE(a2)), static_cast<Py_ssize_t>(size));
        return nullptr;
    }
    if (size < 2) Py_RETURN_NONE;
    char* k = PyArray_BYTES(a1);
    char* r = PyArray_BYTES(a2);
    int rc = 0;
    switch (type_num) {
        case NPY_BOOL:
        case NPY_UBYTE: rc = sort_numeric<uint8_t, Less>(k, r, elsize2, size); break;
        case NPY_BYTE: rc = sort_numeric<int8_t, Less>(k, r, elsize2, size); break;
        case NPY_SHORT: rc = sort_numeric<int16_t, Less>(k, r, elsize2, size); break;
        case NPY_USHORT:
        case NPY_HALF: rc = sort_numeric<uint16_t, Less>(k, r, elsize2, size); break;
        case NPY_INT: rc = sort_numeric<int32_t, Less>(k, r, elsize2, size); break;
        case NPY_UINT: rc = sort_numeric<uint32_t, Less>(k, r, elsize2, size); break;
        case NPY_LONG: rc = sort_numeric<int64_t, Less>(k, r, elsize2, size); break;
        case NPY_ULONG: rc = sort_numeric<uint64_t, Less>(k, r, elsize2, size); break;
        case NPY_FLOAT: rc = sort_floats<float>(k, r, elsize2, size); break;
        case NPY_DOUBLE: rc = sort_floats<double>(k, r, elsize2, size); break;
        case NPY_LONGDOUBLE: rc = sort_floats<long double>(k, r, elsize2, size); break;
        case NPY_STRING: rc = sort_strings(k, elsize1, r, elsize2, size); break;
        default: break;
    }
    if (rc < 0) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace vx::seekcore
