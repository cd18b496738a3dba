// Why the last decoding call of a compression filter failed, kept per thread.
//
// A filter explains a failure by pushing a record on HDF5's error stack.  HDF5 1.10 keeps that
// record for the caller of H5Dread; HDF5 1.14 pauses the error stack around filter callbacks,
// so the caller only sees "filter returned failure during read".  A filter that fails to
// decode therefore also writes its reason in the calling thread's note, and whoever reports
// the failed read takes it from there (the HDF5ExtError raisers in modules/include/vellix,
// the C++ tests' readers).  Every decoding call forgets the note first, and every Python entry
// into the package does too (vellix/h5quiet.h): a reason never outlives the call into the
// package that produced it.
//
// Each binary (extension module, test program) holds its own copy of this header's state.  The
// helper layer's (libvellix_helpers.so, which holds the Blosc and Blosc2 filters) is the one of
// the process: process_failure_note() gives it, vellix.kitcore's error raisers read it, and
// kitcore points the glue modules' filters at it (vellix/filter_glue.h), so that one note per
// thread serves every filter HDF5 runs in the process.
#pragma once

#include <hdf5.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace vx::filters {

// Fixed sizes: a filter failing for lack of memory can still say so.
struct FailureNote {
    bool set = false;
    unsigned line = 0;
    char file[192] = {};
    char func[64] = {};
    char text[512] = {};
    // Not a failure: what a deflate stream HDF5 inflates on this thread must give (0: not
    // known), set by the reads that hand a pipeline to HDF5 (src/deflate_filter.h).
    std::size_t inflate_to = 0;
};

// Gives the calling thread's note.
using FailureNoteFn = FailureNote* (*)() noexcept;

// This binary's note of the calling thread.
inline FailureNote* own_failure_note() noexcept {
    static constinit thread_local FailureNote note;
    return &note;
}

// The helper layer's note of the calling thread (defined there, not in this header).
FailureNote* process_failure_note() noexcept;

namespace failure_detail {

// Where this binary's filters write their failures.
inline std::atomic<FailureNoteFn> note_fn{&own_failure_note};
// Whether the calling thread is inside a decoding call of one of this binary's filters.
inline constinit thread_local bool decoding = false;

inline void copy_text(char* to, std::size_t size, const char* from) noexcept {
    std::snprintf(to, size, "%s", from ? from : "");
}

}  // namespace failure_detail

// The note the filters of this binary write on the calling thread.
inline FailureNote& failure_note() noexcept {
    return *failure_detail::note_fn.load(std::memory_order_acquire)();
}

inline void forget_failure() noexcept {
    failure_note().set = false;
}

// Takes the calling thread's note: true with `out` filled when a failure was noted.
inline bool take_failure(FailureNote* out) noexcept {
    FailureNote& note = failure_note();
    if (!note.set) return false;
    *out = note;
    note.set = false;
    return true;
}

// Declared first in a filter function, for one call: a decoding call (H5Z_FLAG_REVERSE)
// forgets the note and has its failures noted; an encoding call's failures are only pushed
// (an optional filter that fails to encode leaves the chunk unfiltered: nothing failed).
class FilterCall {
public:
    explicit FilterCall(unsigned flags) noexcept : saved_(failure_detail::decoding) {
        failure_detail::decoding = (flags & H5Z_FLAG_REVERSE) != 0;
        if (failure_detail::decoding) forget_failure();
    }
    ~FilterCall() { failure_detail::decoding = saved_; }
    FilterCall(const FilterCall&) = delete;
    FilterCall& operator=(const FilterCall&) = delete;

private:
    bool saved_;
};

// A filter's failure, printf-style: pushed on HDF5's error stack as the record of `func` at
// `file`:`line`, and noted for the caller when the filter is decoding.  A trailing newline
// (for a copy printed on standard error) is dropped.
[[gnu::format(printf, 4, 5)]] inline void report_failure(const char* file, const char* func,
                                                         unsigned line, const char* fmt,
                                                         ...) noexcept {
    char text[sizeof(FailureNote::text)];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
    H5Epush2(H5E_DEFAULT, file, func, line, H5E_ERR_CLS, H5E_PLINE, H5E_CALLBACK, "%s", text);
    if (!failure_detail::decoding) return;
    FailureNote& note = failure_note();
    failure_detail::copy_text(note.file, sizeof note.file, file);
    failure_detail::copy_text(note.func, sizeof note.func, func);
    failure_detail::copy_text(note.text, sizeof note.text, text);
    note.line = line;
    note.set = true;
}

}  // namespace vx::filters
