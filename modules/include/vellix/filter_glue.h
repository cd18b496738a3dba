// What the filter glue modules (vellix._bzip2_glue, vellix._lzo_glue) share: their
// `register_()` function, which registers an HDF5 filter and reports the codec library's
// version and date.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>

#include "vellix/pyref.h"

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

}  // namespace vx
