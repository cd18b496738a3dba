// Start-up pattern shared by every extension module of the package.
//
// Each module uses multi-phase initialisation with these rules:
//  - it is initialised once per process: a second execution (a reload, a second
//    interpreter) fails the import; a start-up that failed counts for nothing, so the next
//    import runs it again (and fails for its own reason, or succeeds);
//  - it refuses sub-interpreters (declared through the slot on 3.12+, checked by hand on
//    older interpreters);
//  - it declares that it needs the interpreter lock (the Py_mod_gil slot on 3.13+, so a
//    free-threaded interpreter enables the lock when it is imported);
//  - it warns when the running interpreter's version differs from the one it was built for.
//
//   static int exec_mymod(PyObject* m) {
//       if (vx::bind_module_namespace(m) < 0) return -1;
//       ...   // the module's own steps (the shared checks ran before exec_mymod)
//   }
//   VX_DEFINE_MODULE(mymod, "vellix.mymod", "What it holds.", mymod_methods, exec_mymod)
#pragma once

#include "vellix/pyref.h"

#include <initializer_list>

#if PY_VERSION_HEX >= 0x030C0000
#define VX_SLOT_INTERPRETERS \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define VX_SLOT_INTERPRETERS
#endif
#if PY_VERSION_HEX >= 0x030D0000
#define VX_SLOT_GIL {Py_mod_gil, Py_MOD_GIL_USED},
#else
#define VX_SLOT_GIL
#endif

#define VX_MODULE_SLOTS(exec_fn)                                                        \
    {Py_mod_exec, reinterpret_cast<void*>(exec_fn)}, VX_SLOT_INTERPRETERS VX_SLOT_GIL { \
        0, nullptr                                                                      \
    }

// The module's slots, its definition and its exported PyInit_<cname>, at global scope:
//   VX_DEFINE_MODULE(mymod, "vellix.mymod", "What it holds.", mymod_methods, exec_mymod)
// `methods` is a PyMethodDef table or nullptr; `exec_fn` (int(PyObject*), may be a
// qualified name or a VX_ENTRY) runs inside vx::run_module_exec, under the module's own
// once-per-process flag.
#define VX_DEFINE_MODULE(cname, fullname, doc, methods, exec_fn)                                   \
    static int vx_module_exec_##cname(PyObject* m) {                                               \
        static bool started = false;                                                               \
        return ::vx::run_module_exec(m, fullname, &started, exec_fn);                              \
    }                                                                                              \
    static PyModuleDef_Slot vx_module_slots_##cname[] = {VX_MODULE_SLOTS(vx_module_exec_##cname)}; \
    static PyModuleDef vx_module_def_##cname = {                                                   \
        PyModuleDef_HEAD_INIT,   fullname, doc,     0,      methods,                               \
        vx_module_slots_##cname, nullptr,  nullptr, nullptr};                                      \
    PyMODINIT_FUNC PyInit_##cname(void) {                                                          \
        return PyModuleDef_Init(&vx_module_def_##cname);                                           \
    }

namespace vx {

// The common start-up checks; `started` is the module's own once-per-process flag, set
// here.  Returns 0, or -1 with an exception set.
inline int start_checks(PyObject* /*module*/, const char* name, bool* started) {
    if (*started) {
        PyErr_Format(PyExc_ImportError, "%s cannot be initialised twice in one process", name);
        return -1;
    }
#if PY_VERSION_HEX < 0x030C0000
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_Format(PyExc_ImportError, "%s does not support sub-interpreters", name);
        return -1;
    }
#endif
    constexpr unsigned long built = PY_VERSION_HEX & 0xFFFF0000UL;
    const unsigned long running = static_cast<unsigned long>(Py_Version) & 0xFFFF0000UL;
    if (running != built) {
        if (PyErr_WarnFormat(
                PyExc_RuntimeWarning, 1, "%s was built for Python %d.%d but runs on %lu.%lu", name,
                PY_MAJOR_VERSION, PY_MINOR_VERSION, running >> 24, (running >> 16) & 0xFF) < 0)
            return -1;
    }
    *started = true;
    return 0;
}

// The module's exec slot: the common checks, then the module's own steps `exec_fn`.  A
// failed start-up clears the flag again: the import system drops the half-made module, and
// every step of a start-up binds the process-wide state anew rather than adding to it, so a
// later import may run it again.  Left set, the flag would hide the first failure behind
// "initialised twice" for the rest of the process.
template <typename ExecFn>
int run_module_exec(PyObject* m, const char* name, bool* started, ExecFn exec_fn) {
    if (start_checks(m, name, started) < 0) return -1;
    if (exec_fn(m) == 0) return 0;
    *started = false;
    return -1;
}

// Adds `value` (a new reference, may be NULL on a failed build) under `name`.
inline int add_object(PyObject* m, const char* name, PyObject* value) {
    PyRef v(value);
    if (!v) return -1;
    return PyModule_AddObjectRef(m, name, v.get());
}

// Readies a static extension type and adds it to the module under `name`.
inline int add_type(PyObject* m, PyTypeObject* type, const char* name) {
    if (PyType_Ready(type) < 0) return -1;
    return PyModule_AddObjectRef(m, name, reinterpret_cast<PyObject*>(type));
}

// `from <module> import <names...>` into the module's namespace.
inline int import_names(PyObject* m, const char* module, std::initializer_list<const char*> names) {
    PyRef mod(PyImport_ImportModule(module));
    if (!mod) return -1;
    for (const char* n : names)
        if (add_object(m, n, PyObject_GetAttrString(mod.get(), n)) < 0) return -1;
    return 0;
}

// The interpreter's __debug__ (whether `assert` statements run): 1 or 0; -1 with an
// exception set.
inline int debug_flag() {
    PyObject* debug = PyDict_GetItemString(PyEval_GetBuiltins(), "__debug__");  // borrowed
    if (debug == nullptr) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "the builtins hold no __debug__");
        return -1;
    }
    return PyObject_IsTrue(debug);
}

}  // namespace vx
