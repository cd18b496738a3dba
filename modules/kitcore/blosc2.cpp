// The c-blosc2 side of kitcore: filter registration, library start, thread count and
// compressor queries.  blosc2.h stays out of every translation unit that sees blosc.h.
#include "kitcore.h"

#include <blosc2.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "blosc2_filter.h"

namespace kit {
namespace {

struct FreeText {
    void operator()(char* p) const noexcept { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

PyObject* set_blosc2_max_threads(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"nthreads", nullptr};
    int nthreads;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i:set_blosc2_max_threads",
                                     const_cast<char**>(kwlist), &nthreads))
        return nullptr;
    return PyLong_FromLong(blosc2_set_nthreads(static_cast<int16_t>(nthreads)));
}

PyObject* blosc2_compressor_list(PyObject*, PyObject*) {
    vx::PyRef names(PyUnicode_DecodeUTF8(blosc2_list_compressors(),
                                         std::strlen(blosc2_list_compressors()), "strict"));
    vx::PyRef comma(names ? PyUnicode_FromString(",") : nullptr);
    if (!comma) return nullptr;
    return PyUnicode_Split(names.get(), comma.get(), -1);
}

PyObject* blosc2_compcode_to_compname_(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"compcode", nullptr};
    int compcode;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i:blosc2_compcode_to_compname_",
                                     const_cast<char**>(kwlist), &compcode))
        return nullptr;
    const char* name = "unknown (report this to developers)";
    const char* found = nullptr;
    if (blosc2_compcode_to_compname(compcode, &found) >= 0 && found) name = found;
    return PyUnicode_DecodeUTF8(name, std::strlen(name), "strict");
}

PyObject* blosc2_get_complib_info_(PyObject*, PyObject*) {
    vx::PyRef info(PyDict_New());
    if (!info) return nullptr;
    std::string list = blosc2_list_compressors();
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string name = list.substr(start, comma - start);
        start = comma + 1;
        char* complib_raw = nullptr;
        char* version_raw = nullptr;
        int rc = blosc2_get_complib_info(name.c_str(), &complib_raw, &version_raw);
        Text complib(complib_raw), version(version_raw);
        if (rc < 0 || !complib || !version) continue;
        vx::PyRef key(PyUnicode_DecodeUTF8(name.data(), name.size(), "strict"));
        vx::PyRef value(key ? Py_BuildValue("(s,s)", complib.get(), version.get()) : nullptr);
        if (!value || PyDict_SetItem(info.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return info.release();
}

}  // namespace

PyObject* register_blosc2_() {
    char* version_raw = nullptr;
    char* date_raw = nullptr;
    int rc = register_blosc2(&version_raw, &date_raw);
    Text version(version_raw), date(date_raw);
    if (rc < 0) {
        // HDF5 refused the filter: data written now would not be compressed as asked.
        return raise_h5("unable to register the blosc2 filter (32026) with HDF5");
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

void init_blosc2() { blosc2_init(); }

PyMethodDef blosc2_thread_methods[] = {
    {"set_blosc2_max_threads", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_blosc2_max_threads)),
     METH_VARARGS | METH_KEYWORDS,
     "set_blosc2_max_threads(nthreads)\n--\n\nSet the number of threads libblosc2 uses (a 16-bit"
     " count); returns the previous count."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef blosc2_query_methods[] = {
    {"blosc2_compressor_list", blosc2_compressor_list, METH_NOARGS,
     "blosc2_compressor_list()\n--\n\nThe compressor names of libblosc2."},
    {"blosc2_compcode_to_compname_", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(blosc2_compcode_to_compname_)),
     METH_VARARGS | METH_KEYWORDS,
     "blosc2_compcode_to_compname_(compcode)\n--\n\nThe libblosc2 name of a compressor code."},
    {"blosc2_get_complib_info_", blosc2_get_complib_info_, METH_NOARGS,
     "blosc2_get_complib_info_()\n--\n\n{compressor: (library, version)} for libblosc2."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kit
