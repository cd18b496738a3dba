// The Python-facing Blosc functions of kitcore, written once for both libraries.
//
// c-blosc and libblosc2 answer the same questions through functions of the same shapes.
// Each side (blosc1.cpp, blosc2.cpp) fills one constant BloscCalls with its own library's
// entry points and texts, in its own translation unit, and instantiates the templates below
// with it.  This header includes neither blosc.h nor blosc2.h: their macros clash.
#pragma once

#include "kitcore.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace kit {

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

struct FreeText {
    void operator()(char* p) const noexcept { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

template <const BloscCalls& L>
PyObject* set_max_threads(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"nthreads", nullptr};
    int nthreads;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, L.set_threads_format,
                                     const_cast<char**>(kwlist), &nthreads))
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
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, L.compcode_format,
                                     const_cast<char**>(kwlist), &compcode))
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
        return raise_h5(L.refused);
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

// A method-table entry for a function taking keywords.
inline PyCFunction with_keywords(PyObject* (*fn)(PyObject*, PyObject*, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace blosc_shared
}  // namespace kit
