// Whole chunks of the c-blosc filter decoded straight into the array reader's buffers.  Its
// own translation unit: blosc.h (c-blosc) and blosc2.h never meet in one.
#include <algorithm>

#include <blosc.h>

#include "blosc1_chunks.h"

bool vx::blosc1_decode_chunk(const void* src, size_t size, void* dest, size_t dest_size) noexcept {
    // c-blosc decompresses without a source length: the header is checked against the bytes
    // HDF5 returned before any size in it is trusted, and it must claim exactly one chunk.
    size_t nbytes = 0;
    if (src == nullptr || dest == nullptr || size < BLOSC_MIN_HEADER_LENGTH ||
        dest_size > static_cast<size_t>(BLOSC_MAX_BUFFERSIZE) ||
        blosc_cbuffer_validate(src, size, &nbytes) != 0 || nbytes != dest_size)
        return false;
    return blosc_decompress_ctx(src, dest, dest_size, 1) == static_cast<int>(dest_size);
}

long vx::blosc1_encode_chunk(const void* src, size_t nbytes, void* dest, size_t capacity,
                             int clevel, int shuffle, size_t typesize, int compcode) noexcept {
    if (src == nullptr || dest == nullptr || nbytes > static_cast<size_t>(BLOSC_MAX_BUFFERSIZE))
        return -1;
    const char* name = "blosclz";
    if (compcode >= 0 && blosc_compcode_to_compname(compcode, &name) == -1) return -1;
    // What the filter does (blosc_compress with the same settings, automatic block size),
    // through a context of our own: the same bytes, without its global lock.
    return blosc_compress_ctx(clevel, shuffle, typesize == 0 ? 1 : typesize, nbytes, src, dest,
                              std::min(nbytes, capacity), name, 0, 1);
}
