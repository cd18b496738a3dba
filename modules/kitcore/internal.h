// Internal declarations shared by the translation units of vellix.kitcore.
#pragma once

#include "vellix/toolkit.h"
#include "vellix/errors.h"

#include "vellix/npcompat.h"

#include "vellix/h5handle.h"
#include "vellix/h5quiet.h"

#include <cstring>
#include <string>

namespace vx::kitcore {

// ---------------------------------------------------------------- module state
// kitcore is initialised once per process; its namespace lives for the rest of it.

// True when NumPy knows "float16": 16-bit HDF5 floats then map onto the system's own
// half-precision type.  Written once during start-up.
extern bool float16_supported;

// The switch of silence_hdf5_messages, shared with the package's other modules through the
// module attribute `_hdf5_quiet_state`.  HDF5's thread-safe build keeps the automatic
// printing setting per thread, so every entry point (VX_ENTRY and friends) starts with a
// QuietHdf5, which makes the calling thread follow the switch (vellix/h5quiet.h).
extern vx::QuietState g_quiet_state;

// ---------------------------------------------------------------- helpers

// Decodes a native text as UTF-8 (strict); "" gives the shared empty str.
PyObject* cstr_to_pystr(const char* text);

// ---------------------------------------------------------------- native functions
hid_t get_native_type(hid_t type_id);
hsize_t* malloc_dims(PyObject* seq);
int load_reference(hid_t dataset_id, hobj_ref_t* refbuf, size_t item_size, PyArrayObject* nparr);

// Filter registration and library start (blosc1.cpp and blosc2.cpp keep blosc.h and
// blosc2.h apart).  Each returns the (version, date) tuple or NULL with an exception set.
PyObject* register_blosc_();
PyObject* register_blosc2_();
void init_blosc();
void init_blosc2();

// ---------------------------------------------------------------- Python functions
// Grouped by the point of the start-up that adds them to the module.
extern PyMethodDef nan_aware_methods[];      // comparisons and bisection
extern PyMethodDef blosc_thread_methods[];   // set_blosc_max_threads
extern PyMethodDef blosc2_thread_methods[];  // set_blosc2_max_threads
extern PyMethodDef backtrace_methods[];      // _dump_h5_backtrace
extern PyMethodDef silence_methods[];        // silence_hdf5_messages

// The remaining functions, defined together at the end of start-up, by area.
extern PyMethodDef probe_methods[];
extern PyMethodDef version_methods[];
extern PyMethodDef blosc_query_methods[];
extern PyMethodDef blosc2_query_methods[];
extern PyMethodDef typemap_read_methods[];
extern PyMethodDef typemap_write_methods[];
extern PyMethodDef enum_methods[];

}  // namespace vx::kitcore

// ---------------------------------------------------------------- Blosc functions
// The Python-facing Blosc functions, written once for both libraries.  c-blosc and
// libblosc2 answer the same questions through functions of the same shapes: each side
// (blosc1.cpp, blosc2.cpp) fills one constant BloscCalls with its own library's entry points
// and texts, in its own translation unit, and instantiates the templates below with it.
// Nothing here includes blosc.h or blosc2.h: their macros clash.

namespace vx::kitcore {

struct BloscCalls {
    // Argument formats, naming the Python function in argument errors.
    const char* set_threads_format;  // "i:set_blosc_max_threads"
    const char* compcode_format;     // "i:blosc_compcode_to_compname_"
    // The HDF5ExtError text when HDF5 refuses the library's filter.
    const char* refused;
    // The library's entry points.
    int (*set_nthreads)(int);  // the count in force before
    const char* (*list_compressors)();
    int (*compcode_to_compname)(int, const char**);
    int (*get_complib_info)(const char*, char**, char**);
    int (*register_filter)(char** version, char** date);  // the filter library's register_*
};

namespace blosc_shared {

// Texts the libraries return from malloc.
using Text = vx::MallocPtr<char>;

template <const BloscCalls& L>
PyObject* set_max_threads(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"nthreads", nullptr};
    int nthreads;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, L.set_threads_format, const_cast<char**>(kwlist),
                                     &nthreads))
        return nullptr;
    return PyLong_FromLong(L.set_nthreads(nthreads));
}

template <const BloscCalls& L>
PyObject* compressor_list(PyObject*, PyObject*) {
    const char* list = L.list_compressors();
    vx::PyRef names(PyUnicode_DecodeUTF8(list, std::strlen(list), "strict"));
    vx::PyRef comma(names ? PyUnicode_FromString(",") : nullptr);
    if (!comma) return nullptr;
    return PyUnicode_Split(names.get(), comma.get(), -1);
}

template <const BloscCalls& L>
PyObject* compcode_to_compname(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"compcode", nullptr};
    int compcode;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, L.compcode_format, const_cast<char**>(kwlist),
                                     &compcode))
        return nullptr;
    const char* name = "unknown (report this to developers)";
    const char* found = nullptr;
    if (L.compcode_to_compname(compcode, &found) >= 0 && found) name = found;
    return PyUnicode_DecodeUTF8(name, std::strlen(name), "strict");
}

template <const BloscCalls& L>
PyObject* get_complib_info(PyObject*, PyObject*) {
    vx::PyRef info(PyDict_New());
    if (!info) return nullptr;
    std::string list = L.list_compressors();
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string name = list.substr(start, comma - start);
        start = comma + 1;
        char* complib_raw = nullptr;
        char* version_raw = nullptr;
        int rc = L.get_complib_info(name.c_str(), &complib_raw, &version_raw);
        Text complib(complib_raw), version(version_raw);
        if (rc < 0 || !complib || !version) continue;
        vx::PyRef key(PyUnicode_DecodeUTF8(name.data(), name.size(), "strict"));
        vx::PyRef value(key ? Py_BuildValue("(s,s)", complib.get(), version.get()) : nullptr);
        if (!value || PyDict_SetItem(info.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return info.release();
}

// Registers the library's filter with HDF5; the (version, date) tuple of str, or NULL with
// an exception set.
template <const BloscCalls& L>
PyObject* register_filter() {
    char* version_raw = nullptr;
    char* date_raw = nullptr;
    int rc = L.register_filter(&version_raw, &date_raw);
    Text version(version_raw), date(date_raw);
    if (rc < 0) {
        // HDF5 refused the filter: data written now would not be compressed as asked.
        return vx::raise_hdf5(L.refused);
    }
    if (!version || !date) return PyErr_NoMemory();
    vx::PyRef v(PyBytes_FromString(version.get()));
    vx::PyRef d(v ? PyBytes_FromString(date.get()) : nullptr);
    if (!d) return nullptr;
    version.reset();
    date.reset();
    vx::PyRef vs(PyUnicode_FromEncodedObject(v.get(), "ascii", "strict"));
    vx::PyRef ds(vs ? PyUnicode_FromEncodedObject(d.get(), "ascii", "strict") : nullptr);
    if (!ds) return nullptr;
    return PyTuple_Pack(2, vs.get(), ds.get());
}

}  // namespace blosc_shared
}  // namespace vx::kitcore
