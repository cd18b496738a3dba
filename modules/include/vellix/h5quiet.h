// HDF5's automatic error printing, following vellix.kitcore's process-wide switch
// (silence_hdf5_messages) on every thread.
//
// HDF5's thread-safe build keeps the printing setting per thread: switching it off on the
// thread that imported kitcore leaves every other thread printing error stacks on standard
// error for failures the package expects and reports as exceptions.  kitcore therefore keeps
// the switch in one QuietState, published in its module attribute `_hdf5_quiet_state` (a
// capsule named by kQuietStateSig, compared byte for byte by the importer), and every native
// entry point that calls HDF5 starts with
//
//     vx::QuietHdf5 quiet;
//
// which makes the calling thread follow the switch before the first HDF5 call: a thread
// that has not yet followed the current setting has its printing switched off (remembering
// its own handler) while the switch says "silenced", and its remembered handler put back
// once the switch says "print" again.  Each thread follows once per change of the switch;
// every other entry is one compare of a thread-local copy with the switch's state word (about
// a nanosecond), so hot calls never pay for HDF5 calls or HDF5's library lock here.  The
// setting stays in place after the call, as it does on the importing thread; a thread that
// never enters the package keeps HDF5's own setting, and one that did takes up a later
// change of the switch at its next entry.
//
// Usage in a module's exec function (after vx::bind_module_namespace):
//
//   #include "vellix/h5quiet.h"
//   ...
//   if (vx::bind_hdf5_quiet() < 0) return -1;
//
// Until a module has bound the state, its guards do nothing.  The bound state is one
// variable per extension module (hidden visibility), shared by all its .cpp files.
//
// The same guard forgets the calling thread's note of a filter's failed decoding
// (vellix/filter_failure.h; kitcore keeps the one note per thread that every filter writes):
// a note is the reason of a read failed within the current call into the package, taken by
// the HDF5ExtError raisers (vellix/errors.h), never a leftover of an earlier call.
#pragma once

#include "vellix/filter_failure.h"
#include "vellix/pyref.h"
#include "vellix/typeimport.h"

#include <atomic>
#include <cstdint>

namespace vx {

// The process-wide switch, owned by vellix.kitcore.
struct QuietState {
    // (generation << 1) | kQuietSilenced.  The generation counts the switch's changes, so
    // a thread that followed one state word knows with one comparison whether it still
    // follows the switch.
    std::atomic<uint64_t> word{0};
    // Makes the calling thread's HDF5 printing setting follow `word`; returns the state word
    // it followed (a value `word` never holds when it could not, so the next entry retries).
    uint64_t (*follow)() noexcept = nullptr;
    // The calling thread's note of a filter's failed decoding.
    filters::FailureNoteFn filter_note = nullptr;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

inline constexpr uint64_t kQuietSilenced = 1;
// Never a state word: what a thread has followed before its first entry.
inline constexpr uint64_t kQuietNeverFollowed = ~uint64_t{0};

// Publisher, attribute and capsule name (the layout above, as text).
inline constexpr char kQuietStateModule[] = "vellix.kitcore";
inline constexpr char kQuietStateAttr[] = "_hdf5_quiet_state";
inline constexpr char kQuietStateSig[] =
    "vx::QuietState {std::atomic<uint64_t> word; uint64_t (*follow)() noexcept; "
    "vx::filters::FailureNote* (*filter_note)() noexcept}";

namespace h5quiet_detail {

// The bound state of this extension module (NULL until bound).
inline QuietState* state = nullptr;
// What this module knows of the calling thread: the state word it followed last, and its
// filter failure note (NULL until the thread's first entry).
struct ThreadState {
    uint64_t followed = kQuietNeverFollowed;
    filters::FailureNote* note = nullptr;
};
inline constinit thread_local ThreadState on_thread;

}  // namespace h5quiet_detail

// Takes the calling thread's filter failure note (kitcore's): true with `out` filled when a
// filter failed to decode since this thread entered the package.  False before binding.
inline bool take_filter_failure(filters::FailureNote* out) noexcept {
    QuietState* s = h5quiet_detail::state;
    if (s == nullptr) return false;
    filters::FailureNote* note = s->filter_note();
    if (!note->set) return false;
    *out = *note;
    note->set = false;
    return true;
}

// Binds this module's guards to `state` directly (kitcore, which owns it).
inline void use_hdf5_quiet_state(QuietState* state) noexcept {
    h5quiet_detail::state = state;
}

// Imports vellix.kitcore (running its start-up if it has not run yet) and binds this
// module's guards to its QuietState.  Returns 0, or -1 with an exception set (ImportError
// when the capsule is missing or named otherwise).
inline int bind_hdf5_quiet() {
    PyRef mod(PyImport_ImportModule(kQuietStateModule));
    if (!mod) return -1;
    PyRef cap(PyObject_GetAttrString(mod.get(), kQuietStateAttr));
    if (!cap) return -1;
    void* p = typeimport::capsule_pointer(cap.get(), "shared state", kQuietStateModule,
                                          kQuietStateAttr, kQuietStateSig);
    if (!p) return -1;
    auto* state = static_cast<QuietState*>(p);
    if (state->follow == nullptr || state->filter_note == nullptr) {
        PyErr_Format(PyExc_ImportError, "shared state %s.%s lacks a function",
                     kQuietStateModule, kQuietStateAttr);
        return -1;
    }
    h5quiet_detail::state = state;
    // This module's code then notes on kitcore's note too (what a read expects of a deflate
    // stream, src/deflate_filter.h, is read there by kitcore's filter).
    filters::failure_detail::note_fn.store(state->filter_note, std::memory_order_release);
    return 0;
}

// Makes the calling thread's HDF5 error printing follow kitcore's switch before the HDF5
// calls of one entry point, and forgets the thread's filter failure note (see the top of this
// file).  Declare it first in the entry point:
//     vx::QuietHdf5 quiet;
class QuietHdf5 {
public:
    QuietHdf5() noexcept {
        QuietState* s = h5quiet_detail::state;
        if (s == nullptr) [[unlikely]]
            return;
        h5quiet_detail::ThreadState& t = h5quiet_detail::on_thread;
        if (t.followed != s->word.load(std::memory_order_acquire)) [[unlikely]]
            t.followed = s->follow();
        if (t.note == nullptr) [[unlikely]]
            t.note = s->filter_note();
        t.note->set = false;
    }
    QuietHdf5(const QuietHdf5&) = delete;
    QuietHdf5& operator=(const QuietHdf5&) = delete;
};

}  // namespace vx
