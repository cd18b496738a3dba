// vellix._bzip2_glue: registers HDF5 filter 307 "bzip2" and reports libbz2's version.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bzip2_filter.h"
#include "vellix/module.h"

namespace {

struct FreeText {
    void operator()(char* p) const noexcept { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

bool started = false;

PyObject* ascii_text(const char* s) {
    return PyUnicode_DecodeASCII(s, static_cast<Py_ssize_t>(std::strlen(s)), "strict");
}

PyObject* register_(PyObject* /*module*/, PyObject* /*unused*/) {
    char* version_raw = nullptr;
    char* date_raw = nullptr;
    const int rc = register_bzip2(&version_raw, &date_raw);
    Text version(version_raw), date(date_raw);
    if (rc < 0) {
        PyErr_SetString(PyExc_RuntimeError,
                        "HDF5 refused to register the bzip2 compression filter (307)");
        return nullptr;
    }
    if (!version || !date) return PyErr_NoMemory();
    vx::PyRef v(ascii_text(version.get()));
    if (!v) return nullptr;
    vx::PyRef d(ascii_text(date.get()));
    if (!d) return nullptr;
    return PyTuple_Pack(2, v.get(), d.get());
}

int exec_module(PyObject* m) {
    return vx::module_start(m, "vellix._bzip2_glue", &started);
}

PyMethodDef methods[] = {
    {"register_", register_, METH_NOARGS,
     "register_()\n--\n\nRegister the bzip2 HDF5 filter (307); return (version, date) of libbz2."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {VX_MODULE_SLOTS(exec_module)};

PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT, "vellix._bzip2_glue", "HDF5 bzip2 compression filter.", 0, methods,
    slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__bzip2_glue(void) { return PyModuleDef_Init(&moduledef); }
