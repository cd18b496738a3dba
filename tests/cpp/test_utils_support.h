// Shared pieces of the attribute and utility helper tests: a scratch directory with small
// HDF5 files, quiet HDF5 error printing, and Python-object conversions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vellix/h5handle.h"
#include "vellix/pyref.h"

namespace vxtest {

// A fresh directory under the system's temp dir, removed with its files afterwards.
class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vx-util-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Creates a file; `latest` uses the newest format (object header version 2: attributes move to
// dense storage beyond 8), otherwise the default, most compatible one.
inline hid_t create_file(const std::string& path, bool latest = false) {
    vx::Hid fapl(H5Pcreate(H5P_FILE_ACCESS));
    if (latest) H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
    return H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
}

// Base fixture: a scratch dir and HDF5's automatic error printing off (the expected failures
// would otherwise fill the log); the printing state is restored afterwards.
class H5Test : public ::testing::Test {
protected:
    void SetUp() override {
        H5Eget_auto2(H5E_DEFAULT, &saved_func_, &saved_data_);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }
    void TearDown() override { H5Eset_auto2(H5E_DEFAULT, saved_func_, saved_data_); }

    ScratchDir dir_;
    H5E_auto2_t saved_func_ = nullptr;
    void* saved_data_ = nullptr;
};

inline std::vector<std::string> str_list(PyObject* seq) {
    std::vector<std::string> out;
    vx::PyRef fast(PySequence_Fast(seq, "not a sequence"));
    if (!fast) return out;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
        const char* s = PyUnicode_AsUTF8(item);
        out.emplace_back(s ? s : "<not str>");
    }
    return out;
}

inline std::string py_repr(PyObject* o) {
    if (!o) return "<NULL>";
    vx::PyRef r(PyObject_Repr(o));
    const char* s = r ? PyUnicode_AsUTF8(r.get()) : nullptr;
    return s ? s : "<repr failed>";
}

// The pending Python exception's type name ("" when none), clearing it.
inline std::string take_exception_name() {
    if (!PyErr_Occurred()) return "";
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    vx::PyRef t(type), v(value), b(tb);
    return reinterpret_cast<PyTypeObject*>(type)->tp_name;
}

// "Type: message" of the pending Python exception ("" when none), clearing it.
inline std::string take_exception() {
    if (!PyErr_Occurred()) return "";
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    vx::PyRef t(type), v(value), b(tb);
    std::string out = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    if (value) {
        vx::PyRef s(PyObject_Str(value));
        const char* m = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
        if (m) out += std::string(": ") + m;
    }
    PyErr_Clear();
    return out;
}

}  // namespace vxtest
