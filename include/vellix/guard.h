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
    } catch (const std::bad_alloc&) {
        on_error("out of memory");
    } catch (const std::exception& x) {
        on_error(x.what());
    } catch (...) {
        on_error("unknown C++ exception");
    }
    return failure;
}

}  // namespace vx
