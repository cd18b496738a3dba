// Internal declarations shared by the translation units of vellix.kitcore.
#pragma once

#include "vellix/pyref.h"

// One NumPy C-API table for the whole module; module.cpp imports it.
#define PY_ARRAY_UNIQUE_SYMBOL vx_kitcore_ARRAY_API
#ifndef KITCORE_IMPORTS_ARRAY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <atomic>

#include "h5handle.h"

namespace kit {

// ---------------------------------------------------------------- module state
// kitcore is initialised once per process; its namespace lives for the rest of it.

// The module's namespace (strong reference, set at the start of exec).
extern PyObject* g_dict;

// True when NumPy knows "float16": 16-bit HDF5 floats then map onto the system's own
// half-precision type.  Written once during start-up.
extern bool float16_supported;

// What silence_hdf5_messages asked for last.  HDF5's thread-safe build keeps the automatic
// printing setting per thread, so calls that expect failures consult this flag and silence
// the calling thread for their own duration (QuietHdf5).
extern std::atomic<bool> g_quiet;

// Suspends HDF5's automatic error printing on the calling thread for one scope when the
// module's setting is "silenced" (through whichever error interface is in effect).
class QuietHdf5 {
public:
    QuietHdf5() noexcept {
        if (!g_quiet.load(std::memory_order_relaxed)) return;
        unsigned is_v2 = 1;
        if (H5Eauto_is_v2(H5E_DEFAULT, &is_v2) < 0) return;
        v2_ = is_v2 != 0;
        if (v2_ ? H5Eget_auto2(H5E_DEFAULT, &f2_, &data_) < 0 : H5Eget_auto1(&f1_, &data_) < 0)
            return;
        active_ = (v2_ ? H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr) : H5Eset_auto1(nullptr, nullptr)) >= 0;
    }
    ~QuietHdf5() {
        if (!active_) return;
        if (v2_)
            H5Eset_auto2(H5E_DEFAULT, f2_, data_);
        else
            H5Eset_auto1(f1_, data_);
    }
    QuietHdf5(const QuietHdf5&) = delete;
    QuietHdf5& operator=(const QuietHdf5&) = delete;

private:
    bool active_ = false;
    bool v2_ = true;
    H5E_auto2_t f2_ = nullptr;
    H5E_auto1_t f1_ = nullptr;
    void* data_ = nullptr;
};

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
