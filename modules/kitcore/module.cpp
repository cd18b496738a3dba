// vellix.kitcore start-up: the process-wide initialisation of the package.
//
// Importing kitcore fixes the machine byte order and its standard HDF5 types, builds the
// type maps, registers the four compression filters with HDF5, starts both Blosc libraries,
// hooks the HDF5 error-stack walker onto HDF5ExtError and switches HDF5's error printing off.
#include "internal.h"

#include "deflate_filter.h"

#include <cstring>

#include "vellix/capi.h"
#include "vellix/errors.h"
#include "vellix/filter_glue.h"
#include "vellix/module.h"

namespace vx::kitcore {

bool float16_supported = false;

}  // namespace vx::kitcore

namespace {

int set(PyObject* d, const char* name, PyObject* value) {
    vx::PyRef v(value);
    if (!v) return -1;
    return PyDict_SetItemString(d, name, v.get());
}

int set_borrowed(PyObject* d, const char* name, PyObject* value) {
    return PyDict_SetItemString(d, name, value);
}

int import_as(PyObject* m, const char* module, const char* as) {
    return vx::add_object(m, as, PyImport_ImportModule(module));
}

PyObject* make_capsule(void* fn, const char* sig) {
    return PyCapsule_New(fn, sig, nullptr);
}

int publish_capi(PyObject* m) {
    vx::PyRef table(PyDict_New());
    if (!table) return -1;
    struct Entry {
        const char* name;
        void* fn;
        const char* sig;
    };
    const Entry entries[] = {
        {vx::kCstrToPystrName, reinterpret_cast<void*>(&vx::kitcore::cstr_to_pystr),
         vx::kCstrToPystrSig},
        {vx::kGetNativeTypeName, reinterpret_cast<void*>(&vx::kitcore::get_native_type),
         vx::kGetNativeTypeSig},
        {vx::kMallocDimsName, reinterpret_cast<void*>(&vx::kitcore::malloc_dims),
         vx::kMallocDimsSig},
        {vx::kLoadReferenceName, reinterpret_cast<void*>(&vx::kitcore::load_reference),
         vx::kLoadReferenceSig},
    };
    static_assert(std::is_same_v<decltype(&vx::kitcore::cstr_to_pystr), vx::CstrToPystrFn>);
    static_assert(std::is_same_v<decltype(&vx::kitcore::get_native_type), vx::GetNativeTypeFn>);
    static_assert(std::is_same_v<decltype(&vx::kitcore::malloc_dims), vx::MallocDimsFn>);
    static_assert(std::is_same_v<decltype(&vx::kitcore::load_reference), vx::LoadReferenceFn>);
    for (const Entry& e : entries)
        if (set(table.get(), e.name, make_capsule(e.fn, e.sig)) < 0) return -1;
    return PyModule_AddObjectRef(m, vx::kCapiTableName, table.get());
}

// The switch of HDF5's error printing, for the other modules' QuietHdf5 guards; kitcore's
// own guards use it directly.
int publish_quiet_state(PyObject* m) {
    vx::use_hdf5_quiet_state(&vx::kitcore::g_quiet_state);
    return vx::add_object(m, vx::kQuietStateAttr,
                          PyCapsule_New(&vx::kitcore::g_quiet_state, vx::kQuietStateSig, nullptr));
}

// The machine's byte order and its thirteen standard HDF5 types.
int bind_standard_types(PyObject* d, bool little) {
    struct Pair {
        const char* name;
        hid_t le, be;
    };
    const Pair pairs[] = {
        {"H5T_STD_B8", H5T_STD_B8LE, H5T_STD_B8BE},
        {"H5T_STD_I8", H5T_STD_I8LE, H5T_STD_I8BE},
        {"H5T_STD_I16", H5T_STD_I16LE, H5T_STD_I16BE},
        {"H5T_STD_I32", H5T_STD_I32LE, H5T_STD_I32BE},
        {"H5T_STD_I64", H5T_STD_I64LE, H5T_STD_I64BE},
        {"H5T_STD_U8", H5T_STD_U8LE, H5T_STD_U8BE},
        {"H5T_STD_U16", H5T_STD_U16LE, H5T_STD_U16BE},
        {"H5T_STD_U32", H5T_STD_U32LE, H5T_STD_U32BE},
        {"H5T_STD_U64", H5T_STD_U64LE, H5T_STD_U64BE},
        {"H5T_IEEE_F32", H5T_IEEE_F32LE, H5T_IEEE_F32BE},
        {"H5T_IEEE_F64", H5T_IEEE_F64LE, H5T_IEEE_F64BE},
        {"H5T_UNIX_D32", H5T_UNIX_D32LE, H5T_UNIX_D32BE},
        {"H5T_UNIX_D64", H5T_UNIX_D64LE, H5T_UNIX_D64BE},
    };
    if (set(d, "platform_byteorder", PyLong_FromLong(little ? 0 : 1)) < 0) return -1;
    for (const Pair& p : pairs) {
        hid_t id = little ? p.le : p.be;
        if (id < 0) {  // the library failed to start
            vx::raise_hdf5("unable to initialize the HDF5 library");
            return -1;
        }
        if (set(d, p.name, PyLong_FromLongLong(id)) < 0) return -1;
    }
    return 0;
}

// The type maps and their aliases (the very same objects).
int build_type_maps(PyObject* d) {
    vx::PyRef qn(PyDict_New());
    if (!qn) return -1;
    const char* const mapped[][2] = {
        {"int8", "H5T_STD_I8"},      {"uint8", "H5T_STD_U8"},   {"int16", "H5T_STD_I16"},
        {"uint16", "H5T_STD_U16"},   {"int32", "H5T_STD_I32"},  {"uint32", "H5T_STD_U32"},
        {"int64", "H5T_STD_I64"},    {"uint64", "H5T_STD_U64"}, {"float32", "H5T_IEEE_F32"},
        {"float64", "H5T_IEEE_F64"},
    };
    for (auto& kv : mapped) {
        PyObject* v = PyDict_GetItemString(d, kv[1]);  // borrowed
        if (!v || PyDict_SetItemString(qn.get(), kv[0], v) < 0) return -1;
    }
    vx::PyRef ldouble(PyLong_FromLongLong(H5T_NATIVE_LDOUBLE));
    if (!ldouble) return -1;
    if (PyDict_SetItemString(qn.get(), "float96", ldouble.get()) < 0 ||
        PyDict_SetItemString(qn.get(), "float128", ldouble.get()) < 0)
        return -1;
    for (auto& kv : {std::pair{"time32", "H5T_UNIX_D32"}, std::pair{"time64", "H5T_UNIX_D64"}}) {
        PyObject* v = PyDict_GetItemString(d, kv.second);
        if (!v || PyDict_SetItemString(qn.get(), kv.first, v) < 0) return -1;
    }

    vx::PyRef special(Py_BuildValue("[ssss]", "complex", "string", "enum", "bool"));
    if (!special) return -1;

    vx::PyRef prefixes(PyDict_New());
    if (!prefixes) return -1;
    const char* const kinds[][2] = {{"S", "string"}, {"b", "bool"},  {"i", "int"},
                                    {"u", "uint"},   {"f", "float"}, {"c", "complex"},
                                    {"t", "time"},   {"e", "enum"}};
    for (auto& kv : kinds)
        if (set(prefixes.get(), kv[0], PyUnicode_FromString(kv[1])) < 0) return -1;

    vx::PyRef classes(PyDict_New());
    if (!classes) return -1;
    const char* const class_names[] = {
        "H5T_NO_CLASS", "H5T_INTEGER",  "H5T_FLOAT",     "H5T_TIME", "H5T_STRING", "H5T_BITFIELD",
        "H5T_OPAQUE",   "H5T_COMPOUND", "H5T_REFERENCE", "H5T_ENUM", "H5T_VLEN",   "H5T_ARRAY"};
    for (int c = -1; c <= 10; ++c) {
        vx::PyRef key(PyLong_FromLong(c));
        vx::PyRef val(PyUnicode_FromString(class_names[c + 1]));
        if (!key || !val || PyDict_SetItem(classes.get(), key.get(), val.get()) < 0) return -1;
    }

    if (set_borrowed(d, "qntype_to_hdf5", qn.get()) < 0 ||
        set_borrowed(d, "qn_special_kinds", special.get()) < 0 ||
        set_borrowed(d, "npext_prefixes_to_qnkinds", prefixes.get()) < 0 ||
        set_borrowed(d, "hdf5_class_to_string", classes.get()) < 0 ||
        set_borrowed(d, "QNTypeToHDF5", qn.get()) < 0 ||
        set_borrowed(d, "QNSpecialKinds", special.get()) < 0 ||
        set_borrowed(d, "NPExtPrefixesToQNKinds", prefixes.get()) < 0 ||
        set_borrowed(d, "HDF5ClassToString", classes.get()) < 0)
        return -1;
    return 0;
}

// One optional glue module (LZO, bzip2).  Missing module: version None.  A register_()
// that raises is treated like a missing module, with a warning.  A registration that HDF5
// did not take fails the import, naming the filter.
int register_glue(PyObject* m, PyObject* d, const char* module, const char* slot,
                  const char* filter, H5Z_filter_t id) {
    vx::PyRef mod(PyImport_ImportModule(module));
    if (!mod) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) return -1;
        PyErr_Clear();
        return set_borrowed(d, slot, Py_None);
    }
    // `import vellix._xxx_glue` binds the package in the namespace.
    if (set(d, "vellix", PyImport_ImportModule("vellix")) < 0) return -1;
    // Its filter's failures are noted where the raisers look (the note of kitcore's filters).
    if (vx::redirect_failure_note(mod.get(), module, &vx::filters::process_failure_note) < 0)
        return -1;

    vx::PyRef version(PyObject_CallMethod(mod.get(), "register_", nullptr));
    if (!version) {
        if (PyErr_ExceptionMatches(PyExc_ImportError)) {
            PyErr_Clear();
        } else {
            vx::ErrorStash failure;
            const int warned =
                PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                 "%s.register_() failed (%S); the %s filter is not available",
                                 module, failure.get(), filter);
            failure.discard();  // told in the warning (or replaced by the warning's own error)
            if (warned < 0) return -1;
        }
        return set_borrowed(d, slot, Py_None);
    }
    int truth = PyObject_IsTrue(version.get());
    if (truth < 0) return -1;
    if (!truth) return set_borrowed(d, slot, Py_None);

    // register_() does not look at HDF5's answer: ask HDF5 whether the filter is there now.
    const htri_t avail = H5Zfilter_avail(id);
    if (avail <= 0) {
        PyErr_Format(PyExc_ImportError, "%s: HDF5 refused to register the %s filter (%d)",
                     PyModule_GetName(m), filter, static_cast<int>(id));
        return -1;
    }
    return set_borrowed(d, slot, version.get());
}

int exec_kitcore(PyObject* m) {
    if (vx::bind_module_namespace(m) < 0) return -1;
    PyObject* d = vx::module_namespace();  // borrowed; lives for the process

    if (_import_array() < 0) return -1;  // NumPy's C API
    if (publish_capi(m) < 0) return -1;
    if (publish_quiet_state(m) < 0) return -1;

    // Standard modules and NumPy.
    if (import_as(m, "os", "os") < 0 || import_as(m, "sys", "sys") < 0 ||
        import_as(m, "warnings", "warnings") < 0)
        return -1;
    {
        vx::PyRef zlib(PyImport_ImportModule("zlib"));
        if (zlib) {
            if (set_borrowed(d, "zlib", zlib.get()) < 0) return -1;
        } else if (PyErr_ExceptionMatches(PyExc_ImportError)) {
            PyErr_Clear();
        } else {
            return -1;
        }
        if (set_borrowed(d, "zlib_imported", zlib ? Py_True : Py_False) < 0) return -1;
    }
    if (import_as(m, "numpy", "np") < 0) return -1;

    // The package's Python layer.
    if (vx::import_names(m, "vellix.atom", {"Atom", "EnumAtom", "ReferenceAtom"}) < 0 ||
        vx::import_names(m, "vellix.utils", {"check_file_access"}) < 0 ||
        vx::import_names(m, "vellix.misc.enum", {"Enum"}) < 0 ||
        vx::import_names(m, "vellix.exceptions", {"HDF5ExtError"}) < 0 ||
        vx::import_names(m, "vellix.description", {"Description", "Col"}) < 0)
        return -1;

    // Byte order.
    {
        vx::PyRef sys(vx::global("sys"));
        if (!sys) return -1;
        vx::PyRef order(PyObject_GetAttrString(sys.get(), "byteorder"));
        if (!order) return -1;
        vx::PyRef little_text(PyUnicode_FromString("little"));
        if (!little_text) return -1;
        int little = PyObject_RichCompareBool(order.get(), little_text.get(), Py_EQ);
        if (little < 0) return -1;
        if (bind_standard_types(d, little != 0) < 0) return -1;
    }

    // Type maps.
    if (build_type_maps(d) < 0) return -1;

    // float16 support.
    {
        if (vx::import_names(m, "numpy", {"sctypeDict"}) < 0) return -1;
        vx::PyRef sct(vx::global("sctypeDict"));
        if (!sct) return -1;
        vx::PyRef key(PyUnicode_FromString("float16"));
        if (!key) return -1;
        int has = PySequence_Contains(sct.get(), key.get());
        if (has < 0) return -1;
        vx::kitcore::float16_supported = has != 0;
    }

    // NaN-aware comparisons and bisection.
    if (PyModule_AddFunctions(m, vx::kitcore::nan_aware_methods) < 0) return -1;

    // Blosc filters, then both libraries.
    if (set(d, "blosc_version", vx::kitcore::register_blosc_()) < 0) return -1;
    if (set(d, "blosc2_version", vx::kitcore::register_blosc2_()) < 0) return -1;
    vx::kitcore::init_blosc();
    vx::kitcore::init_blosc2();

    // HDF5's deflate, in the project's version: it refuses a stream that inflates short of
    // the chunk a read expects (src/deflate_filter.h).
    {
        const bool replaced = vx::register_deflate_filter();
        if (!replaced) H5Eclear2(H5E_DEFAULT);
        if (set(d, "_deflate_replaced", PyBool_FromLong(replaced ? 1 : 0)) < 0) return -1;
    }

    // Thread setters.
    if (PyModule_AddFunctions(m, vx::kitcore::blosc_thread_methods) < 0 ||
        PyModule_AddFunctions(m, vx::kitcore::blosc2_thread_methods) < 0)
        return -1;

    // Optional glue modules for LZO and bzip2.
    if (register_glue(m, d, "vellix._lzo_glue", "lzo_version", "lzo", 305) < 0) return -1;
    if (register_glue(m, d, "vellix._bzip2_glue", "bzip2_version", "bzip2", 307) < 0) return -1;

    // The error-stack walker, as a static method of HDF5ExtError.
    if (PyModule_AddFunctions(m, vx::kitcore::backtrace_methods) < 0) return -1;
    {
        vx::PyRef fn(vx::global("_dump_h5_backtrace"));
        vx::PyRef cls(vx::global("HDF5ExtError"));
        if (!fn || !cls) return -1;
        vx::PyRef sm(PyStaticMethod_New(fn.get()));
        if (!sm || PyObject_SetAttrString(cls.get(), "_dump_h5_backtrace", sm.get()) < 0) return -1;
    }

    // HDF5's automatic error printing off (on this thread now, on the others at their next call).
    if (PyModule_AddFunctions(m, vx::kitcore::silence_methods) < 0) return -1;
    {
        vx::PyRef fn(vx::global("silence_hdf5_messages"));
        if (!fn) return -1;
        vx::PyRef r(PyObject_CallNoArgs(fn.get()));
        if (!r) return -1;
    }

    // The remaining functions.
    for (PyMethodDef* defs : {vx::kitcore::probe_methods, vx::kitcore::version_methods,
                              vx::kitcore::blosc_query_methods, vx::kitcore::blosc2_query_methods,
                              vx::kitcore::enum_methods, vx::kitcore::typemap_write_methods,
                              vx::kitcore::typemap_read_methods})
        if (PyModule_AddFunctions(m, defs) < 0) return -1;
    return 0;
}

}  // namespace

VX_DEFINE_MODULE(kitcore, "vellix.kitcore",
                 "Utilities and type mapping: HDF5 types, NumPy dtypes and atoms; filters and "
                 "libraries.",
                 nullptr, VX_ENTRY(exec_kitcore))
