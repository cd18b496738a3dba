// HDF5 error stacks: the walker that HDF5ExtError uses to record the stack of a failed
// call, and the switch for HDF5's automatic error printing, which every thread follows.
#include "internal.h"

#include <cstdio>

namespace vx::kitcore {
namespace {

// ---------------------------------------------------------------- printing per thread

// How one thread's printing follows the switch: whether it is switched off on the switch's
// behalf, and the handler it had before (put back when the switch says "print" again).
struct ThreadPrinting {
    bool silenced = false;
    bool v2 = true;
    H5E_auto2_t f2 = nullptr;
    H5E_auto1_t f1 = nullptr;
    void* data = nullptr;
};
constinit thread_local ThreadPrinting t_printing;

// Switches the calling thread's printing off, through whichever error interface is in
// effect on it, remembering its handler.  False when HDF5 refused.
bool silence_thread(ThreadPrinting& t) noexcept {
    unsigned is_v2 = 1;
    if (H5Eauto_is_v2(H5E_DEFAULT, &is_v2) < 0) return false;
    t.v2 = is_v2 != 0;
    t.f1 = nullptr;
    t.f2 = nullptr;
    t.data = nullptr;
    if (t.v2 ? H5Eget_auto2(H5E_DEFAULT, &t.f2, &t.data) < 0 : H5Eget_auto1(&t.f1, &t.data) < 0)
        return false;
    bool nothing_to_do = t.v2 ? t.f2 == nullptr : t.f1 == nullptr;
    if (!nothing_to_do &&
        (t.v2 ? H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr) : H5Eset_auto1(nullptr, nullptr)) < 0)
        return false;
    t.silenced = true;
    return true;
}

// Puts the handler silence_thread remembered back.  False when HDF5 refused.
bool restore_thread(ThreadPrinting& t) noexcept {
    herr_t err = t.v2 ? H5Eset_auto2(H5E_DEFAULT, t.f2, t.data) : H5Eset_auto1(t.f1, t.data);
    if (err < 0) return false;
    t.silenced = false;
    return true;
}

uint64_t follow_quiet_state() noexcept {
    uint64_t word = g_quiet_state.word.load(std::memory_order_acquire);
    ThreadPrinting& t = t_printing;
    bool quiet = (word & vx::kQuietSilenced) != 0;
    if (quiet != t.silenced && !(quiet ? silence_thread(t) : restore_thread(t)))
        return vx::kQuietNeverFollowed;  // the next entry tries again
    return word;
}

// ---------------------------------------------------------------- error stacks

// One record of the walk as (file, line, function, description).  Runs on whatever thread
// walks the stack, so it takes the interpreter lock itself.
// C++ failures stop the walk with HDF5's failure value and a Python exception set.
herr_t e_walk_record(const H5E_error2_t* err, PyObject* list) {
    if (err == nullptr) return -1;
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

herr_t e_walk_cb(unsigned /*n*/, const H5E_error2_t* err, void* data) noexcept {
    vx::GilAcquire gil;
    return vx::py_nothrow(herr_t{-1},
                          [&] { return e_walk_record(err, static_cast<PyObject*>(data)); });
}

PyObject* dump_h5_backtrace(PyObject*, PyObject*) {
    vx::PyRef list(PyList_New(0));
    if (!list) return nullptr;
    if (H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, e_walk_cb, list.get()) < 0) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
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
    // The calling thread now: off (remembering its handler, unless it is already off on the
    // switch's behalf), or printing on standard error.
    ThreadPrinting& t = t_printing;
    bool done;
    if (quiet) {
        done = t.silenced ? H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr) >= 0 : silence_thread(t);
    } else {
        done = H5Eset_auto2(H5E_DEFAULT, reinterpret_cast<H5E_auto2_t>(H5Eprint2), stderr) >= 0;
        if (done) t.silenced = false;
    }
    if (!done) return raise_hdf5("unable to configure HDF5 internal error handling");
    // HDF5's thread-safe build keeps this setting per thread: every other thread follows the
    // new state word at its next entry into the package (QuietHdf5).
    uint64_t old = g_quiet_state.word.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        next = (((old >> 1) + 1) << 1) | (quiet ? vx::kQuietSilenced : 0);
        if (next == vx::kQuietNeverFollowed) next = quiet ? vx::kQuietSilenced : 0;
    } while (!g_quiet_state.word.compare_exchange_weak(old, next, std::memory_order_acq_rel,
                                                       std::memory_order_relaxed));
    Py_RETURN_NONE;
}

}  // namespace

// Every filter of the process writes its failures in the helper layer's note
// (vellix/filter_glue.h).
vx::QuietState g_quiet_state{{0}, &follow_quiet_state, &vx::filters::process_failure_note};

PyMethodDef backtrace_methods[] = {
    VX_METHOD(
        "_dump_h5_backtrace", dump_h5_backtrace, METH_NOARGS,
        "_dump_h5_backtrace()\n\nThe current HDF5 error stack as a list of (file, line, function, "
        "description) tuples, or None when it cannot be walked."),
    VX_METHOD_END,
};

PyMethodDef silence_methods[] = {
    VX_METHOD("silence_hdf5_messages", silence_hdf5_messages, METH_VARARGS | METH_KEYWORDS,
              "silence_hdf5_messages(silence=True)\n\nSwitch HDF5's automatic printing of error "
              "stacks off (or back on with a false value)."),
    VX_METHOD_END,
};

}  // namespace vx::kitcore
