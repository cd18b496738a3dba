// libFuzzer harness: the project's deflate filter (src/deflate_filter.cpp), which HDF5 runs
// in place of its own, decoding a stored chunk as for a read that expects a chunk's bytes
// (fuzz_input.h's layout: the values, the chunk size, the stored chunk), then encoding the
// payload and decoding it back.
#include <zlib.h>

#include "deflate_filter.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::parse(data, size);
    const H5Z_func_t filter = vx::deflate_filter_function();
    // Odd chunk sizes stand for reads that expect nothing (outside any read's scope).
    const size_t expect = in.chunk % 2 == 0 ? in.chunk : 0;
    vx::filters::failure_note().inflate_to = expect;
    size_t buf_size = in.payload_size;
    void* buf = std::malloc(buf_size ? buf_size : 1);
    if (!buf) return 0;
    if (in.payload_size) std::memcpy(buf, in.payload, in.payload_size);
    const size_t n = filter(H5Z_FLAG_REVERSE, in.values.size(), in.values.data(),
                            in.payload_size, &buf_size, &buf);
    if (n > 0) {
        // A success gives at least what the read expects, in a buffer that holds it.
        if (n < expect || buf_size < n) __builtin_trap();
        unsigned sum = 0;
        const auto* bytes = static_cast<const unsigned char*>(buf);
        for (size_t i = 0; i < n; i += 61) sum += bytes[i];
        sum += bytes[n - 1];
        __asm__ volatile("" : : "r"(sum));
    }
    std::free(buf);
    // Encoding: what HDF5's deflate gives (zlib's compress2 at the level), decoded back whole.
    if (in.values.size() == 1 && in.values[0] <= 9 && in.payload_size > 0) {
        buf_size = in.payload_size;
        buf = std::malloc(buf_size);
        if (!buf) return 0;
        std::memcpy(buf, in.payload, in.payload_size);
        const size_t packed = filter(0, 1, in.values.data(), in.payload_size, &buf_size, &buf);
        if (packed == 0) __builtin_trap();
        uLongf want_size = compressBound(in.payload_size);
        std::vector<unsigned char> want(want_size);
        if (compress2(want.data(), &want_size, in.payload, in.payload_size,
                      static_cast<int>(in.values[0])) != Z_OK ||
            want_size != packed || std::memcmp(want.data(), buf, packed) != 0)
            __builtin_trap();
        vx::filters::failure_note().inflate_to = in.payload_size;
        const size_t back = filter(H5Z_FLAG_REVERSE, 1, in.values.data(), packed, &buf_size, &buf);
        if (back != in.payload_size || std::memcmp(buf, in.payload, back) != 0) __builtin_trap();
        std::free(buf);
    }
    vx::filters::failure_note().inflate_to = 0;
    H5Eclear2(H5E_DEFAULT);
    return 0;
}
