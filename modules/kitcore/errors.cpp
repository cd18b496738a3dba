// HDF5 error stacks: the walker that HDF5ExtError uses to record the stack of a failed
// call, and the switch for HDF5's automatic error printing.
#include "kitcore.h"

#include <cstdio>

namespace kit {
namespace {

// One record of the walk as (file, line, function, description).  Runs on whatever thread
// walks the stack, so it takes the interpreter lock itself.
herr_t e_walk_cb(unsigned /*n*/, const H5E_error2_t* err, void* data) {
    vx::GilAcquire gil;
    if (err == nullptr) return -1;
    PyObject* list = static_cast<PyObject*>(data);
    int rc = -1;
    {
        vx::PyRef desc(cstr_to_pystr(err->desc ? err->desc : ""));
        vx::PyRef file(desc ? cstr_to_pystr(err->file_name ? err->file_name : "") : nullptr);
        vx::PyRef line(file ? PyLong_FromUnsignedLong(err->line) : nullptr);
        vx::PyRef func(line ? cstr_to_pystr(err->func_name ? err->func_name : "") : nullptr);
        if (func) {
            vx::PyRef entry(PyTuple_Pack(4, file.get(), line.get(), func.get(), desc.get()));
            if (entry) {
                if (PyList_Check(list))
                    rc = PyList_Append(list, entry.get());
                else
                    rc = vx::PyRef(PyObject_CallMethod(list, "append", "O", entry.get())) ? 0 : -1;
            }
        }
    }
    if (rc < 0) {
        // Skip this record and go on with the walk.
        vx::PyRef ctx(PyUnicode_FromString("vellix.kitcore.e_walk_cb"));
        PyErr_WriteUnraisable(ctx.get());
        PyErr_Clear();
    }
    return 0;
}

PyObject* dump_h5_backtrace(PyObject*, PyObject*) {
    vx::PyRef list(PyList_New(0));
    if (!list) return nullptr;
    if (H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, e_walk_cb, list.get()) < 0) Py_RETURN_NONE;
    return list.release();
}

PyObject* silence_hdf5_messages(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"silence", nullptr};
    PyObject* silence = Py_True;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:silence_hdf5_messages",
                                     const_cast<char**>(kwlist), &silence))
        return nullptr;
    int quiet = PyObject_IsTrue(silence);
    if (quiet < 0) return nullptr;
    herr_t err = quiet ? H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr)
                       : H5Eset_auto2(H5E_DEFAULT, reinterpret_cast<H5E_auto2_t>(H5Eprint2), stderr);
    if (err < 0) return raise_h5("unable to configure HDF5 internal error handling");
    // HDF5's thread-safe build keeps this setting per thread: calls on other threads
    // consult the module's flag (QuietHdf5).
    g_quiet.store(quiet != 0);
    Py_RETURN_NONE;
}

}  // namespace

PyMethodDef backtrace_methods[] = {
    {"_dump_h5_backtrace", dump_h5_backtrace, METH_NOARGS,
     "_dump_h5_backtrace()\n\nThe current HDF5 error stack as a list of (file, line, function, "
     "description) tuples, or None when it cannot be walked."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef silence_methods[] = {
    {"silence_hdf5_messages", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(silence_hdf5_messages)),
     METH_VARARGS | METH_KEYWORDS,
     "silence_hdf5_messages(silence=True)\n\nSwitch HDF5's automatic printing of error "
     "stacks off (or back on with a false value)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kit
