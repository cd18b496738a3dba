// What the filter glue modules (vellix._bzip2_glue, vellix._lzo_glue) share: their
// `register_()` function, which registers an HDF5 filter and reports the codec library's
// version and date; and the switch through which vellix.kitcore has their filter's failures
// noted where it keeps its own (vellix/filter_failure.h).
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>

#include "vellix/filter_failure.h"
#include "vellix/pyref.h"
#include "vellix/typeimport.h"

namespace vx {

// Calls `register_fn(&version, &date)`, a filter's registration that hands out malloc'ed
// version and date texts and returns 1 when registered, 0 when its library did not start
// (nothing registered) or negative when HDF5 refused the filter.  Returns the tuple
// (version, date) of str, None for 0, or null with RuntimeError(`refused`) when HDF5
// refused.
inline PyObject* register_filter_glue(int (*register_fn)(char** version, char** date),
                                      const char* refused) {
    struct FreeText {
        void operator()(char* p) const noexcept { std::free(p); }
    };
    using Text = std::unique_ptr<char, FreeText>;
    auto ascii_text = [](const char* s) {
        return PyUnicode_DecodeASCII(s, static_cast<Py_ssize_t>(std::strlen(s)), "strict");
    };

    char* version_raw = nullptr;
    char* date_raw = nullptr;
    const int rc = register_fn(&version_raw, &date_raw);
    Text version(version_raw), date(date_raw);
    if (rc < 0) {
        PyErr_SetString(PyExc_RuntimeError, refused);
        return nullptr;
    }
    if (rc == 0) Py_RETURN_NONE;
    if (!version || !date) return PyErr_NoMemory();
    PyRef v(ascii_text(version.get()));
    if (!v) return nullptr;
    PyRef d(ascii_text(date.get()));
    if (!d) return nullptr;
    return PyTuple_Pack(2, v.get(), d.get());
}

// A glue module's attribute holding where its filter notes failures (a capsule named by
// kFailureNoteSig, compared byte for byte).
inline constexpr char kFailureNoteAttr[] = "_filter_failure_note";
inline constexpr char kFailureNoteSig[] =
    "std::atomic<vx::filters::FailureNote* (*)() noexcept>";

// In a glue module's exec function: publishes the switch.  0, or -1 with an exception set.
inline int publish_failure_note(PyObject* m) {
    PyRef cap(PyCapsule_New(&filters::failure_detail::note_fn, kFailureNoteSig, nullptr));
    if (!cap) return -1;
    return PyObject_SetAttrString(m, kFailureNoteAttr, cap.get());
}

// In kitcore, for an imported glue module: its filter notes failures through `note` from now
// on.  A module without the attribute (not one of ours) is left alone.  0, or -1 with an
// exception set (ImportError for a capsule of another layout).
inline int redirect_failure_note(PyObject* glue, const char* glue_name,
                                 filters::FailureNoteFn note) {
    PyRef cap(PyObject_GetAttrString(glue, kFailureNoteAttr));
    if (!cap) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    void* p = typeimport::capsule_pointer(cap.get(), "shared state", glue_name, kFailureNoteAttr,
                                          kFailureNoteSig);
    if (!p) return -1;
    static_cast<std::atomic<filters::FailureNoteFn>*>(p)->store(note, std::memory_order_release);
    return 0;
}

}  // namespace vx
