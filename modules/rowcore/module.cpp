// vellix.rowcore start-up: the Table type on top of nodecore's Leaf, the types and native
// method lists it uses from nodecore and keepcore, kitcore's native functions, and the
// module statements.
#define VX_NUMPY_IMPORTS
#include "internal.h"
#include "row.h"

#include "vellix/h5quiet.h"
#include "vellix/module.h"
#include "vellix/typeimport.h"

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

// join_path(parent, name): the column path of `name` under `parent` ("" at the top).
PyObject* join_path(PyObject*, PyObject* args) {
    PyObject *parent, *name;
    if (!PyArg_ParseTuple(args, "UU:join_path", &parent, &name)) return nullptr;
    if (PyUnicode_GetLength(parent) == 0) return Py_NewRef(name);
    return PyUnicode_FromFormat("%S/%S", parent, name);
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
        import_names(m, "vellix.exceptions", {"HDF5ExtError"}) < 0 ||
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
    VX_METHOD("join_path", join_path, METH_VARARGS,
              "join_path(parent, name)\n--\n\nThe column path of `name` under `parent`."),
    VX_METHOD_END,
};

}  // namespace vx::rowcore

VX_DEFINE_MODULE(rowcore, "vellix.rowcore",
                 "Table nodes of fixed-size records: creation, opening, appends, reads, updates "
                 "and removals.",
                 vx::rowcore::module_functions, vx::rowcore::exec_rowcore)
