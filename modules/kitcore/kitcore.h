// Internal declarations shared by the translation units of vellix.kitcore.
#pragma once

#include "vellix/pyref.h"

// One NumPy C-API table for the whole module; module.cpp imports it.
#define PY_ARRAY_UNIQUE_SYMBOL vx_kitcore_ARRAY_API
#ifndef KITCORE_IMPORTS_ARRAY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include "vellix/h5handle.h"
#include "vellix/h5quiet.h"

namespace kit {

// ---------------------------------------------------------------- module state
// kitcore is initialised once per process; its namespace lives for the rest of it.

// The module's namespace (strong reference, set at the start of exec).
extern PyObject* g_dict;

// True when NumPy knows "float16": 16-bit HDF5 floats then map onto the system's own
// half-precision type.  Written once during start-up.
extern bool float16_supported;

// The switch of silence_hdf5_messages, shared with the package's other modules through the
// module attribute `_hdf5_quiet_state`.  HDF5's thread-safe build keeps the automatic
// printing setting per thread, so every function that calls HDF5 starts with a QuietHdf5,
// which makes the calling thread follow the switch (vellix/h5quiet.h).
extern vx::QuietState g_quiet_state;
using vx::QuietHdf5;

// ---------------------------------------------------------------- helpers

// New reference to the module global `name`, looked up at call time; NULL with NameError
// set when it is missing.
PyObject* global(const char* name);

// Raises HDF5ExtError(msg) (the module's HDF5ExtError, so the HDF5 error stack is recorded
// now: call before any cleanup that calls HDF5).  Always returns NULL.
PyObject* raise_h5(const char* msg);

// Takes the pending exception off the interpreter (normalised instance, new reference).
PyObject* fetch_exception();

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

}  // namespace kit
