// HDF5 filter 305 "lzo" over liblzo2 (LZO1X-1 compression, safe decompression).
#include "lzo_filter.h"

#include <lzo/lzo1x.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "filter_common.h"
#include "vellix/guard.h"
#include "vellix/memory.h"

namespace {

// Failures are printed on stderr and also pushed on HDF5's error stack (and, when decoding,
// noted for the caller: vellix/filter_failure.h), so that the error a failed read raises says
// why.
#define FILTER_FAIL(...)                                                             \
    do {                                                                             \
        std::fprintf(stderr, __VA_ARGS__);                                           \
        vx::filters::report_failure(__FILE__, "lzo_deflate", __LINE__, __VA_ARGS__); \
    } while (0)

// Size of the last successful decompression in the process: the first output size tried,
// so that runs of equal chunks need no regrowth.  Filters run on any thread.
std::atomic<uint32_t> last_decompressed_size{0};

// HDF5 chunks are at most 4 GiB: a stream that wants more is not one of ours.
constexpr size_t max_output = size_t{UINT32_MAX};

using vx::filters::hand_over;
using Buffer = vx::MallocPtr<unsigned char>;

size_t compress(size_t nbytes, size_t* buf_size, void** buf) {
    const size_t outbuf_size = nbytes + nbytes / 8 + 131;
    Buffer outbuf = vx::malloc_ptr<unsigned char>(outbuf_size);
    if (!outbuf) {
        FILTER_FAIL("Unable to allocate lzo destination buffer.\n");
        return 0;
    }
    lzo_uint out_len = outbuf_size;
    int status;
    {
        Buffer wrkmem = vx::malloc_ptr<unsigned char>(LZO1X_1_MEM_COMPRESS);
        if (!wrkmem) {
            FILTER_FAIL("Memory allocation failed for lzo compression\n");
            return 0;
        }
        status = lzo1x_1_compress(static_cast<const lzo_bytep>(*buf), nbytes, outbuf.get(),
                                  &out_len, wrkmem.get());
    }
    if (out_len >= nbytes) return 0;  // not worth it: HDF5 stores the chunk unfiltered
    if (status != LZO_E_OK) {
        FILTER_FAIL("lzo library error in compression\n");
        return 0;
    }
    hand_over(std::move(outbuf), out_len, buf_size, buf);
    return out_len;
}

// Decoding a chunk of a known size: the buffer holds every chunk HDF5 may copy out of it,
// and the stream must fill the chunk exactly.
size_t decompress_chunk(const vx::filters::ChunkSizes& chunk, size_t nbytes, size_t* buf_size,
                        void** buf) {
    const size_t alloc = chunk.capacity();
    Buffer outbuf = vx::malloc_ptr<unsigned char>(alloc);
    if (!outbuf) {
        FILTER_FAIL("Memory allocation failed for lzo uncompression.\n");
        return 0;
    }
    lzo_uint out_len = alloc;
    const int status = lzo1x_decompress_safe(static_cast<const lzo_bytep>(*buf), nbytes,
                                             outbuf.get(), &out_len, nullptr);
    if (status == LZO_E_OUTPUT_OVERRUN) {
        FILTER_FAIL(
            "lzo decompression failed: the stream holds more than the chunk's %llu "
            "bytes\n",
            static_cast<unsigned long long>(chunk.first()));
        return 0;
    }
    if (status != LZO_E_OK) {
        FILTER_FAIL("internal error - decompression failed: %d\n", status);
        return 0;
    }
    if (!chunk.accepts(out_len)) {
        FILTER_FAIL("lzo decompression failed: the stream holds %zu bytes, the chunk %llu\n",
                    static_cast<size_t>(out_len), static_cast<unsigned long long>(chunk.first()));
        return 0;
    }
    last_decompressed_size.store(static_cast<uint32_t>(out_len), std::memory_order_relaxed);
    vx::filters::zero_tail(outbuf.get(), out_len, alloc);
    hand_over(std::move(outbuf), alloc, buf_size, buf);
    return out_len;
}

size_t decompress(size_t nbytes, size_t* buf_size, void** buf) {
    // Asked first: HDF5 API calls clear the error stack.
    const vx::filters::ChunkSizes chunk = vx::filters::chunk_sizes_for(FILTER_LZO);
    if (chunk.failed) {
        FILTER_FAIL("Memory allocation failed for lzo uncompression.\n");
        return 0;
    }
    if (!chunk.empty()) return decompress_chunk(chunk, nbytes, buf_size, buf);
    // Called outside HDF5 (no chunk to fill): as large as the stream says.
    size_t outbuf_size = last_decompressed_size.load(std::memory_order_relaxed);
    if (outbuf_size == 0) outbuf_size = *buf_size;
    if (outbuf_size == 0) outbuf_size = 1;
    Buffer outbuf = vx::malloc_ptr<unsigned char>(outbuf_size);
    if (!outbuf) {
        FILTER_FAIL("Memory allocation failed for lzo uncompression.\n");
        return 0;
    }
    for (;;) {
        lzo_uint out_len = outbuf_size;
        const int status = lzo1x_decompress_safe(static_cast<const lzo_bytep>(*buf), nbytes,
                                                 outbuf.get(), &out_len, nullptr);
        if (status == LZO_E_OK) {
            last_decompressed_size.store(static_cast<uint32_t>(out_len), std::memory_order_relaxed);
            hand_over(std::move(outbuf), outbuf_size, buf_size, buf);
            return out_len;
        }
        if (status != LZO_E_OUTPUT_OVERRUN) {
            FILTER_FAIL("internal error - decompression failed: %d\n", status);
            return 0;
        }
        if (outbuf_size > max_output / 2) {
            FILTER_FAIL("lzo decompression failed: output exceeds %zu bytes\n", max_output);
            return 0;
        }
        void* bigger = std::realloc(outbuf.get(), 2 * outbuf_size);
        if (!bigger) {
            FILTER_FAIL("Memory allocation failed for lzo uncompression\n");
            return 0;
        }
        (void)outbuf.release();  // realloc took it
        outbuf.reset(static_cast<unsigned char*>(bigger));
        outbuf_size *= 2;
    }
}

}  // namespace

int register_lzo(char** version, char** date) {
    if (lzo_init() != LZO_E_OK) {
        std::fprintf(stderr, "Problems initializing LZO library\n");
        if (version) *version = nullptr;
        if (date) *date = nullptr;
        return 0;
    }
    static const H5Z_class2_t filter_class = {
        H5Z_CLASS_T_VERS, FILTER_LZO, 1, 1, "lzo", nullptr, nullptr, lzo_deflate,
    };
    const int rc = H5Zregister(&filter_class) < 0 ? -1 : 1;
    vx::filters::hand_out_version(LZO_VERSION_STRING, LZO_VERSION_DATE, version, date);
    return rc;
}

size_t lzo_deflate(unsigned flags, size_t /*cd_nelmts*/, const unsigned /*cd_values*/[],
                   size_t nbytes, size_t* buf_size, void** buf) {
    vx::filters::FilterCall call(flags);
    return vx::nothrow(
        size_t{0},
        [&] {
            if (flags & H5Z_FLAG_REVERSE) return decompress(nbytes, buf_size, buf);
            return compress(nbytes, buf_size, buf);
        },
        [](const char* what) { FILTER_FAIL("lzo filter failed: %s\n", what); });
}
