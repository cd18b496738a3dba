// The one way to make a symbol visible outside its shared object.  Everything is built
// with hidden visibility; a module exports its PyInit_ function (through CPython's
// PyMODINIT_FUNC) and the functions others find by name, marked with VX_EXPORT.
#pragma once

#define VX_EXPORT __attribute__((visibility("default")))
// A visible symbol with C linkage (callable by name with dlsym / ctypes).
#define VX_EXPORT_C extern "C" VX_EXPORT
