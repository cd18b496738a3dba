// C callbacks handed to HDF5 or a codec (filter functions, iteration callbacks) must not
// let a C++ exception unwind through the library's C frames.  Wrap the body:
//
//     static size_t my_filter(unsigned flags, ...) {
//         return vx::nothrow(size_t{0}, [&] { return my_filter_body(flags, ...); });
//     }
//
// Any exception becomes the callback's failure value; `on_error`, when given, is told what
// went wrong (to push it on HDF5's error stack or print it) and must not throw.
#pragma once

#include <exception>
#include <new>
#include <utility>

namespace vx {

// What a caught exception says: "out of memory" for std::bad_alloc, what() for the others.
inline const char* exception_text(const std::exception_ptr& e) noexcept {
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown C++ exception";
    }
}

template <typename R, typename Body>
R nothrow(R failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return failure;
    }
}

template <typename R, typename Body, typename OnError>
R nothrow(R failure, Body&& body, OnError&& on_error) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        on_error(exception_text(std::current_exception()));
        return failure;
    }
}

}  // namespace vx
