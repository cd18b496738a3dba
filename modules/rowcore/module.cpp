// vellix.rowcore start-up: the Table type on top of nodecore's Leaf, the types and native
// method lists it uses from nodecore and keepcore, kitcore's native functions, and the
// module statements.
#include "internal.h"
#include "row.h"

#include "chunk/btree_index.h"
#include "chunk/locations.h"
#include "vellix/h5quiet.h"
#include "vellix/module.h"
#include "vellix/typeimport.h"

#include <cstring>

namespace vx::rowcore {

nodecore::Types nc;
keepcore::Types kc;

namespace {

// _direct_stats(): (chunks read from frames, chunks stored as frames, direct attempts that
// went through HDF5 instead), counted since the process started.  Lets tests and benchmarks
// see which path served them.
PyObject* direct_stats(PyObject*, PyObject*) {
    const table::DirectStats s = table::direct_stats();
    return Py_BuildValue("(KKK)", static_cast<unsigned long long>(s.chunks_read),
                         static_cast<unsigned long long>(s.chunks_written),
                         static_cast<unsigned long long>(s.fallbacks));
}

// _file_read_stats(): (parts, whole chunks) of tables read straight from the file's bytes
// since the process started (table_reader.cpp): lets tests see which path served them.
PyObject* file_read_stats(PyObject*, PyObject*) {
    const vx::ArrayReadCounters c = vx::array_read_counters();
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(c.file_parts),
                         static_cast<unsigned long long>(c.file_chunks));
}

// _read_counters(): {path: count} of the slice reader this module's table reads use (its own
// copy of the helpers), as nodecore._array_read_counters() gives them for arrays.
PyObject* read_counters(PyObject*, PyObject*) {
    const vx::ArrayReadCounters c = vx::array_read_counters();
    const std::pair<const char*, std::uint64_t> counts[] = {
        {"file_parts", c.file_parts},     {"file_chunks", c.file_chunks},
        {"cache_hits", c.cache_hits},     {"cached", c.cached},
        {"whole_direct", c.whole_direct}, {"hdf5_parts", c.hdf5_parts},
        {"hdf5_reads", c.hdf5_reads},     {"walked_chunks", vx::ChunkLocations::walked_chunks()},
        {"index_lookups", vx::ChunkBtree::lookups()}, {"index_refused", vx::ChunkBtree::refused()},
    };
    PyRef out(PyDict_New());
    if (!out) return nullptr;
    for (const auto& [name, count] : counts) {
        PyRef value(PyLong_FromUnsignedLongLong(count));
        if (!value || PyDict_SetItemString(out.get(), name, value.get()) < 0) return nullptr;
    }
    return out.release();
}

// join_path(parent, name): the column path of `name` under `parent` ("" at the top).
PyObject* join_path(PyObject*, PyObject* args) {
    PyObject *parent, *name;
    if (!PyArg_ParseTuple(args, "UU:join_path", &parent, &name)) return nullptr;
    if (PyUnicode_GetLength(parent) == 0) return Py_NewRef(name);
    return PyUnicode_FromFormat("%S/%S", parent, name);
}

// The high bit of each byte of `w` set when that byte is not zero.
inline uint64_t nonzero_bytes(uint64_t w) {
    constexpr uint64_t low7 = 0x7f7f7f7f7f7f7f7fULL;
    return (((w & low7) + low7) | w) & ~low7;
}

// The rows of `src` (`n` of them, `stride` bytes apart) whose mask byte is not zero, copied
// in order to `dst`, `cell` bytes each.  K is the cell size when known at compile time (a
// fixed-size copy the compiler inlines), 0 otherwise.  Eight selected rows in a row that lie
// next to each other go in one copy.
template <int K>
void copy_selected(char* dst, const char* src, int64_t stride, int64_t cell,
                   const unsigned char* m, int64_t n) {
    const int64_t size = K ? K : cell;
    auto copy_one = [&](int64_t i) {
        std::memcpy(dst, src + i * stride, static_cast<size_t>(size));
        dst += size;
    };
    const bool packed = stride == size;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, m + i, 8);
        if (w == 0) continue;
        uint64_t nz = nonzero_bytes(w);
        if (packed && nz == 0x8080808080808080ULL) {
            std::memcpy(dst, src + i * stride, static_cast<size_t>(8 * size));
            dst += 8 * size;
            continue;
        }
        while (nz) {
            copy_one(i + (__builtin_ctzll(nz) >> 3));
            nz &= nz - 1;
        }
    }
    for (; i < n; ++i)
        if (m[i]) copy_one(i);
}

// _take_selected(out, at, rows, mask): copies the rows of `rows` whose `mask` item is true,
// in order, into out[at:], and returns how many.  `out` is a C-contiguous writable array of
// the same item type and cell shape as `rows`, whose cells must each be contiguous; `mask`
// is a contiguous boolean array of one item per row.  A query's selected rows go straight
// into its growing result this way, with no intermediate array per buffer.
PyObject* take_selected(PyObject*, PyObject* args) {
    PyObject *out_obj, *rows_obj, *mask_obj;
    long long at;
    if (!PyArg_ParseTuple(args, "OLOO:_take_selected", &out_obj, &at, &rows_obj, &mask_obj))
        return nullptr;
    if (!PyArray_Check(out_obj) || !PyArray_Check(rows_obj) || !PyArray_Check(mask_obj)) {
        PyErr_SetString(PyExc_TypeError, "_take_selected takes NumPy arrays");
        return nullptr;
    }
    auto* out = reinterpret_cast<PyArrayObject*>(out_obj);
    auto* rows = reinterpret_cast<PyArrayObject*>(rows_obj);
    auto* mask = reinterpret_cast<PyArrayObject*>(mask_obj);
    const int nd = PyArray_NDIM(rows);
    if (nd < 1 || PyArray_NDIM(out) != nd || !PyArray_ISCARRAY(out) ||
        !PyArray_EquivTypes(PyArray_DESCR(out), PyArray_DESCR(rows)) ||
        PyDataType_REFCHK(PyArray_DESCR(rows))) {
        PyErr_SetString(PyExc_ValueError,
                        "_take_selected copies rows into a contiguous writable array of their type");
        return nullptr;
    }
    // The bytes of one row's cell, laid out contiguously in both arrays.
    int64_t cell = PyArray_ITEMSIZE(rows);
    for (int d = nd - 1; d >= 1; --d) {
        if (PyArray_DIM(out, d) != PyArray_DIM(rows, d) ||
            (PyArray_DIM(rows, d) > 1 && PyArray_STRIDE(rows, d) != cell)) {
            PyErr_SetString(PyExc_ValueError, "_take_selected needs rows of contiguous cells");
            return nullptr;
        }
        cell *= PyArray_DIM(rows, d);
    }
    const int64_t n = PyArray_DIM(rows, 0);
    if (PyArray_NDIM(mask) != 1 || PyArray_DIM(mask, 0) != n || !PyArray_ISBOOL(mask) ||
        !PyArray_ISCARRAY_RO(mask)) {
        PyErr_SetString(PyExc_ValueError,
                        "_take_selected needs a contiguous boolean mask of one item per row");
        return nullptr;
    }
    const auto* m = static_cast<const unsigned char*>(PyArray_DATA(mask));
    int64_t count = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, m + i, 8);
        // One bit per byte, at the bottom of each: their sum lands in the top byte.
        count += static_cast<int64_t>(((nonzero_bytes(w) >> 7) * 0x0101010101010101ULL) >> 56);
    }
    for (; i < n; ++i) count += m[i] != 0;
    if (at < 0 || at > PyArray_DIM(out, 0) || count > PyArray_DIM(out, 0) - at) {
        PyErr_Format(PyExc_ValueError, "%lld selected rows do not fit at row %lld of %lld",
                     static_cast<long long>(count), at,
                     static_cast<long long>(PyArray_DIM(out, 0)));
        return nullptr;
    }
    char* dst = static_cast<char*>(PyArray_DATA(out)) + at * cell;
    const char* src = static_cast<const char*>(PyArray_DATA(rows));
    const int64_t stride = PyArray_STRIDE(rows, 0);
    switch (cell) {
        case 1: copy_selected<1>(dst, src, stride, cell, m, n); break;
        case 2: copy_selected<2>(dst, src, stride, cell, m, n); break;
        case 4: copy_selected<4>(dst, src, stride, cell, m, n); break;
        case 8: copy_selected<8>(dst, src, stride, cell, m, n); break;
        case 12: copy_selected<12>(dst, src, stride, cell, m, n); break;
        case 16: copy_selected<16>(dst, src, stride, cell, m, n); break;
        case 24: copy_selected<24>(dst, src, stride, cell, m, n); break;
        case 32: copy_selected<32>(dst, src, stride, cell, m, n); break;
        default: copy_selected<0>(dst, src, stride, cell, m, n); break;
    }
    return PyLong_FromLongLong(count);
}

// The part of a bool the code relies on: an int's fixed part (bools are read through the
// int API only).  3.12 gave bool instances no digit slot in their basic size, so the whole
// PyLongObject (32 bytes with its first digit) would refuse every bool there.
#if PY_VERSION_HEX >= 0x030C0000
constexpr size_t kBoolSize = offsetof(PyLongObject, long_value.ob_digit);
#else
constexpr size_t kBoolSize = offsetof(PyLongObject, ob_digit);
#endif

// Builtins, NumPy and keepcore/nodecore types checked for their instance size.
int check_types() {
    PyRef builtins(PyImport_ImportModule("builtins"));
    if (!builtins) return -1;
    struct T {
        const char* name;
        size_t size;
    };
    for (const T& t : {T{"type", sizeof(PyHeapTypeObject)}, T{"bool", kBoolSize},
                       T{"complex", sizeof(PyComplexObject)}}) {
        if (!typeimport::import_type(builtins.get(), "builtins", t.name, t.size)) return -1;
    }
    PyRef np(PyImport_ImportModule("numpy"));
    if (!np) return -1;
    for (const T& t : {T{"dtype", sizeof(PyArray_Descr)}, T{"flatiter", sizeof(PyArrayIterObject)},
                       T{"broadcast", sizeof(PyArrayMultiIterObject)},
                       T{"ndarray", sizeof(PyArrayObject_fields)}, T{"generic", sizeof(PyObject)},
                       T{"number", sizeof(PyObject)}, T{"integer", sizeof(PyObject)},
                       T{"signedinteger", sizeof(PyObject)}, T{"unsignedinteger", sizeof(PyObject)},
                       T{"inexact", sizeof(PyObject)}, T{"floating", sizeof(PyObject)},
                       T{"complexfloating", sizeof(PyObject)}, T{"flexible", sizeof(PyObject)},
                       T{"character", sizeof(PyObject)}, T{"ufunc", sizeof(PyObject)}}) {
        if (!typeimport::import_type(np.get(), "numpy", t.name, t.size)) return -1;
    }
    return 0;
}

int exec_rowcore(PyObject* m) {
    if (vx::bind_module_namespace(m) < 0) return -1;
    if (_import_array() < 0) return -1;

    if (nodecore::import_types(nc) < 0) return -1;
    table_native_methods.leaf = *nc.leaf_methods;
    TableType.tp_base = nc.Leaf;
    if (add_type(m, &TableType, "Table") < 0) return -1;
    if (typeimport::publish_native_methods(&TableType, kNativeMethodsAttr, &table_native_methods,
                                           kTableMethodsCapsule) < 0)
        return -1;

    if (add_type(m, &RowType, "Row") < 0) return -1;
    if (typeimport::publish_native_methods(&RowType, kNativeMethodsAttr, &row_native_methods,
                                           kRowMethodsCapsule) < 0)
        return -1;

    if (check_types() < 0) return -1;
    if (keepcore::import_types(kc) < 0) return -1;
    if (vx::bind_kitcore(vx::kitcore_api, vx::kCapiCstrToPystr | vx::kCapiGetNativeType) < 0)
        return -1;
    if (vx::bind_hdf5_quiet() < 0) return -1;

    // Module constants.
    if (add_object(m, "QN_DEFAULT_B2_BLOCKSIZE",
                   Py_BuildValue("(ss)", "QN_DEFAULT_B2_BLOCKSIZE", "0")) < 0 ||
        add_object(m, "_full_slice", PySlice_New(nullptr, nullptr, nullptr)) < 0 ||
        add_object(m, "_row_iter_defaults", Py_BuildValue("(iiiOO)", 0, 0, 1, Py_None, Py_None)) <
            0)
        return -1;

    // The module statements.
    for (const char* mod : {"os", "sys", "math", "platform"}) {
        if (add_object(m, mod, PyImport_ImportModule(mod)) < 0) return -1;
    }
    if (import_names(m, "time", {"time"}) < 0) return -1;
    if (add_object(m, "np", PyImport_ImportModule("numpy")) < 0) return -1;
    if (import_names(m, "vellix.utils", {"SizeType"}) < 0 ||
        import_names(m, "vellix.conditions", {"call_on_recarr"}) < 0 ||
        import_names(m, "vellix.exceptions", {"HDF5ExtError", "ClosedNodeError"}) < 0 ||
        import_names(m, "vellix.description", {"Col"}) < 0 ||
        import_names(
            m, "vellix.kitcore",
            {"get_nested_field", "atom_from_hdf5_type", "create_nested_type", "hdf5_to_np_ext_type",
             "platform_byteorder", "qntype_to_hdf5", "qn_special_kinds",
             "npext_prefixes_to_qnkinds", "hdf5_class_to_string", "H5T_STD_I64"}) < 0)
        return -1;
    return 0;
}

}  // namespace

PyMethodDef module_functions[] = {
    VX_METHOD("_direct_stats", direct_stats, METH_NOARGS,
              "_direct_stats()\n--\n\n(chunks read from Blosc2 frames, chunks stored as frames, "
              "direct attempts answered through HDF5) since the process started."),
    VX_METHOD("_file_read_stats", file_read_stats, METH_NOARGS,
              "_file_read_stats()\n--\n\n(parts, whole chunks) of tables read from the file's "
              "bytes since the process started."),
    VX_METHOD("_read_counters", read_counters, METH_NOARGS,
              "_read_counters()\n--\n\n{path: count} of the slice reader table reads use, since "
              "the process started."),
    VX_METHOD("_take_selected", take_selected, METH_VARARGS,
              "_take_selected(out, at, rows, mask)\n--\n\nCopy the rows whose mask item is true "
              "into out[at:]; return how many."),
    VX_METHOD("join_path", join_path, METH_VARARGS,
              "join_path(parent, name)\n--\n\nThe column path of `name` under `parent`."),
    VX_METHOD_END,
};

}  // namespace vx::rowcore

VX_DEFINE_MODULE(rowcore, "vellix.rowcore",
                 "Table nodes of fixed-size records: creation, opening, appends, reads, updates "
                 "and removals.",
                 vx::rowcore::module_functions, vx::rowcore::exec_rowcore)
