// Owning pointers for memory that C libraries hand out or take back.
#pragma once

#include <cstdlib>
#include <memory>

#include <hdf5.h>

namespace vx {

// Memory from malloc/calloc/realloc (the system's allocator: buffers that helpers and the
// exported native functions return, HDF5's variable-length attribute strings).
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// Memory that HDF5 allocated for the caller (member names, filter names): H5free_memory.
struct H5FreeDeleter {
    void operator()(void* p) const noexcept {
        if (p != nullptr) H5free_memory(p);
    }
};
template <typename T>
using H5MemPtr = std::unique_ptr<T, H5FreeDeleter>;

// malloc(n) as a MallocPtr<T>; empty on failure (the caller reports it).
template <typename T>
MallocPtr<T> malloc_ptr(size_t nbytes) noexcept {
    return MallocPtr<T>(static_cast<T*>(std::malloc(nbytes == 0 ? 1 : nbytes)));
}

}  // namespace vx
