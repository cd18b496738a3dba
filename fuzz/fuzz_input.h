// What every decoder harness shares: the layout of a fuzzer input and the call of a filter
// function in decompress mode (H5Z_FLAG_REVERSE) with the contract checked afterwards.
//
// Input layout (little-endian):
//   byte 0            number of parameter values n (taken modulo 17)
//   4 * n bytes       the values (value 3 is the Blosc filters' chunk size)
//   4 bytes           the dataset's chunk size, which HDF5 would copy out (taken modulo
//                     kMaxChunk, plus 1): what an open dataset tells the decoders
//   the rest          the stored chunk handed to the filter
// Missing bytes read as zero.  make_seeds.py writes inputs in this layout.
#pragma once

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "filter_common.h"

namespace fuzz {

// Datasets with larger chunks are not tried: a chunk really that large makes any reader
// allocate it, so only the parsing is of interest.  Parameter values and stream headers
// may claim any size.
inline constexpr uint32_t kMaxChunk = 1u << 20;

struct Input {
    std::vector<unsigned> values;
    uint32_t chunk = 0;  // what HDF5 would copy out (bzip2, LZO)
    const uint8_t* payload = nullptr;
    size_t payload_size = 0;
};

inline uint32_t take_u32(const uint8_t*& p, size_t& left) {
    uint8_t b[4] = {};
    const size_t n = left < 4 ? left : 4;
    std::memcpy(b, p, n);
    p += n;
    left -= n;
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

inline Input parse(const uint8_t* data, size_t size) {
    Input in;
    const uint8_t* p = data;
    size_t left = size;
    unsigned n = 0;
    if (left > 0) {
        n = *p % 17;
        p++;
        left--;
    }
    for (unsigned i = 0; i < n; i++) in.values.push_back(take_u32(p, left));
    in.chunk = take_u32(p, left) % kMaxChunk + 1;
    in.payload = p;
    in.payload_size = left;
    return in;
}

// Runs `fn` in decompress mode on the payload (a malloc'ed copy, as HDF5 hands it over), as
// for a dataset whose chunk is `in.chunk` bytes, and checks what a success promises: a
// buffer of at least the chunk, every byte of it readable, and a decoded size the chunk
// accepts.
inline void decode(H5Z_func_t fn, const Input& in) {
    const uint64_t expected = in.chunk;
    vx::filters::KnownChunkSize known(expected);
    size_t buf_size = in.payload_size;
    void* buf = std::malloc(buf_size ? buf_size : 1);
    if (!buf) return;
    if (in.payload_size) std::memcpy(buf, in.payload, in.payload_size);
    const size_t n =
        fn(H5Z_FLAG_REVERSE, in.values.size(), in.values.data(), in.payload_size, &buf_size, &buf);
#ifdef FUZZ_TRACE
    std::fprintf(stderr, "decoded %zu bytes (expected %llu)\n", n,
                 static_cast<unsigned long long>(expected));
#endif
    if (n > 0) {
        vx::filters::ChunkSizes chunk;
        chunk.sizes.push_back(expected);
        if (buf_size < n || buf_size < expected || !chunk.accepts(n)) __builtin_trap();
        // HDF5 copies the whole chunk out: every byte must be there.
        const size_t readable = expected > n ? expected : n;
        unsigned sum = 0;
        const auto* bytes = static_cast<const unsigned char*>(buf);
        for (size_t i = 0; i < readable; i += 61) sum += bytes[i];
        sum += bytes[readable - 1];
        __asm__ volatile("" : : "r"(sum));  // the reads must happen
    }
    std::free(buf);
    H5Eclear2(H5E_DEFAULT);
}

// Once per process: HDF5 quiet (the filters push their messages on its error stack).
inline void start() {
    H5open();
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

}  // namespace fuzz
