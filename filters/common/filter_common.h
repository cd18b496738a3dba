// What the HDF5 filters share: the version texts handed to the registering caller, the
// registration itself, and what a set-local callback reads from the dataset creation
// property list and the type before completing its parameter values.
//
// Plain C++ over HDF5: it includes no codec header, so that blosc.h and blosc2.h each stay
// in their own filter's translation unit.
#pragma once

#include <hdf5.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "vellix/h5handle.h"
#include "vellix/memory.h"

namespace vx::filters {

// A malloc'ed, NUL-terminated copy of the first `n` bytes of `s` (the caller frees it with
// free()), or null when out of memory.
inline char* dup_text(const char* s, std::size_t n) noexcept {
    char* d = static_cast<char*>(std::malloc(n + 1));
    if (d) {
        std::memcpy(d, s, n);
        d[n] = '\0';
    }
    return d;
}

inline char* dup_text(const char* s) noexcept { return dup_text(s, std::strlen(s)); }

// A filter's success: frees HDF5's buffer and hands over `out` (`size` bytes allocated) in
// its place.
template <typename T>
void hand_over(vx::MallocPtr<T> out, std::size_t size, std::size_t* buf_size,
               void** buf) noexcept {
    std::free(*buf);
    *buf = out.release();
    *buf_size = size;
}

// Hands copies of the library's version and date texts to a registering caller that asked
// for them (both pointers non-null).
inline void hand_out_version(const char* version_text, const char* date_text, char** version,
                             char** date) noexcept {
    if (version && date) {
        *version = dup_text(version_text);
        *date = dup_text(date_text);
    }
}

// Registers `filter_class` with HDF5: 1, or -1 with `refused` pushed on HDF5's error stack
// under the name `func`.
inline int register_filter(const H5Z_class2_t& filter_class, const char* func,
                           const char* refused) noexcept {
    if (H5Zregister(&filter_class) >= 0) return 1;
    H5Epush2(H5E_DEFAULT, __FILE__, func, __LINE__, H5E_ERR_CLS, H5E_PLINE, H5E_CANTREGISTER,
             "%s", refused);
    return -1;
}

// The chunk a set-local callback sizes its parameters for.
struct ChunkLayout {
    int rank = 0;
    hsize_t dims[H5S_MAX_RANK] = {};
    unsigned typesize = 0;      // bytes of one element
    unsigned basetypesize = 0;  // bytes of an array type's base element, else `typesize`
    unsigned chunkbytes = 0;    // bytes of one chunk
};

// The parameter entry of a filter (at most N values) that its set-local callback completes
// from the type and the chunk shape:
//   vx::filters::LocalValues<N> p;
//   if (p.read(dcpl, type, FILTER_X, "x_set_local") < 0) return -1;
//   p.values[...] = ...;  // from p.chunk
//   return p.write(dcpl, FILTER_X);
template <std::size_t N>
struct LocalValues {
    static_assert(N >= 4);
    unsigned flags = 0;
    // The count written back: what the entry holds (HDF5 may report more than N), and at
    // least the four values set-local fills in.
    std::size_t nelements = N;
    unsigned values[N] = {};
    ChunkLayout chunk;

    // Reads the entry of filter `id` from `dcpl`, the chunk shape and the sizes of `type`.
    // `func` names the callback in a message pushed on HDF5's error stack.  0, or -1.
    int read(hid_t dcpl, hid_t type, H5Z_filter_t id, const char* func) noexcept {
        nelements = N;
        if (H5Pget_filter_by_id2(dcpl, id, &flags, &nelements, values, 0, nullptr, nullptr) < 0)
            return -1;
        if (nelements > N) nelements = N;
        if (nelements < 4) nelements = 4;
        return read_chunk(dcpl, type, func);
    }

    // Stores the values back: 1 (what a set-local callback returns), or -1.
    herr_t write(hid_t dcpl, H5Z_filter_t id) const noexcept {
        return H5Pmodify_filter(dcpl, id, flags, nelements, values) < 0 ? -1 : 1;
    }

private:
    int read_chunk(hid_t dcpl, hid_t type, const char* func) noexcept {
        const int rank = H5Pget_chunk(dcpl, H5S_MAX_RANK, chunk.dims);
        if (rank < 0) return -1;
        if (rank > H5S_MAX_RANK) {
            H5Epush2(H5E_DEFAULT, __FILE__, func, __LINE__, H5E_ERR_CLS, H5E_PLINE, H5E_CALLBACK,
                     "Chunk rank exceeds HDF5 limit");
            return -1;
        }
        chunk.rank = rank;

        chunk.typesize = static_cast<unsigned>(H5Tget_size(type));
        if (chunk.typesize == 0) return -1;
        chunk.basetypesize = chunk.typesize;
        if (H5Tget_class(type) == H5T_ARRAY) {
            Hid super(H5Tget_super(type));
            if (!super) return -1;
            chunk.basetypesize = static_cast<unsigned>(H5Tget_size(super));
            if (chunk.basetypesize == 0) return -1;
        }

        unsigned bytes = chunk.typesize;
        for (int i = 0; i < rank; i++) bytes *= static_cast<unsigned>(chunk.dims[i]);
        chunk.chunkbytes = bytes;
        return 0;
    }
};

}  // namespace vx::filters
