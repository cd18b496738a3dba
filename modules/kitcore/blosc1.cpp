// The c-blosc (1.x) side of kitcore: filter registration, library start, thread count and
// compressor queries.  blosc.h stays out of every translation unit that sees blosc2.h.
#include "kitcore.h"

#include <blosc.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "blosc_filter.h"

namespace kit {
namespace {

struct FreeText {
    void operator()(char* p) const noexcept { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

PyObject* set_blosc_max_threads(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"nthreads", nullptr};
    int nthreads;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i:set_blosc_max_threads",
                                     const_cast<char**>(kwlist), &nthreads))
        return nullptr;
    return PyLong_FromLong(blosc_set_nthreads(nthreads));
}

PyObject* blosc_compressor_list(PyObject*, PyObject*) {
    vx::PyRef names(PyUnicode_DecodeUTF8(blosc_list_compressors(),
                                         std::strlen(blosc_list_compressors()), "strict"));
    vx::PyRef comma(names ? PyUnicode_FromString(",") : nullptr);
    if (!comma) return nullptr;
    return PyUnicode_Split(names.get(), comma.get(), -1);
}

PyObject* blosc_compcode_to_compname_(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"compcode", nullptr};
    int compcode;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i:blosc_compcode_to_compname_",
                                     const_cast<char**>(kwlist), &compcode))
        return nullptr;
    const char* name = "unknown (report this to developers)";
    const char* found = nullptr;
    if (blosc_compcode_to_compname(compcode, &found) >= 0 && found) name = found;
    return PyUnicode_DecodeUTF8(name, std::strlen(name), "strict");
}

PyObject* blosc_get_complib_info_(PyObject*, PyObject*) {
    vx::PyRef info(PyDict_New());
    if (!info) return nullptr;
    std::string list = blosc_list_compressors();
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string name = list.substr(start, comma - start);
        start = comma + 1;
        char* complib_raw = nullptr;
        char* version_raw = nullptr;
        int rc = blosc_get_complib_info(name.c_str(), &complib_raw, &version_raw);
        Text complib(complib_raw), version(version_raw);
        if (rc < 0 || !complib || !version) continue;
        vx::PyRef key(PyUnicode_DecodeUTF8(name.data(), name.size(), "strict"));
        vx::PyRef value(key ? Py_BuildValue("(s,s)", complib.get(), version.get()) : nullptr);
        if (!value || PyDict_SetItem(info.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return info.release();
}

}  // namespace

PyObject* register_blosc_() {
    char* version_raw = nullptr;
    char* date_raw = nullptr;
    int rc = register_blosc(&version_raw, &date_raw);
    Text version(version_raw), date(date_raw);
    if (rc < 0) {
        // HDF5 refused the filter: data written now would not be compressed as asked.
        return raise_h5("unable to register the blosc filter (32001) with HDF5");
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

void init_blosc() { blosc_init(); }

PyMethodDef blosc_thread_methods[] = {
    {"set_blosc_max_threads", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_blosc_max_threads)),
     METH_VARARGS | METH_KEYWORDS,
     "set_blosc_max_threads(nthreads)\n--\n\nSet the number of threads c-blosc uses; returns "
     "the previous count."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef blosc_query_methods[] = {
    {"blosc_compressor_list", blosc_compressor_list, METH_NOARGS,
     "blosc_compressor_list()\n--\n\nThe compressor names of c-blosc."},
    {"blosc_compcode_to_compname_", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(blosc_compcode_to_compname_)),
     METH_VARARGS | METH_KEYWORDS,
     "blosc_compcode_to_compname_(compcode)\n--\n\nThe c-blosc name of a compressor code."},
    {"blosc_get_complib_info_", blosc_get_complib_info_, METH_NOARGS,
     "blosc_get_complib_info_()\n--\n\n{compressor: (library, version)} for c-blosc."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kit
