// HDF5 filter 307 "bzip2" over libbz2.
#include "bzip2_filter.h"

#include <bzlib.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter_common.h"
#include "vellix/guard.h"
#include "vellix/memory.h"

namespace {

// Failures are printed on stderr and also pushed on HDF5's error stack (and, when decoding,
// noted for the caller: vellix/filter_failure.h), so that the error a failed read raises says
// why.
#define FILTER_FAIL(...)                                                               \
    do {                                                                               \
        std::fprintf(stderr, __VA_ARGS__);                                             \
        vx::filters::report_failure(__FILE__, "bzip2_deflate", __LINE__, __VA_ARGS__); \
    } while (0)

using vx::filters::dup_text;
using vx::filters::hand_over;
using Buffer = vx::MallocPtr<char>;

// Ends the decompressor however the decoding loop is left.
struct Decompressor {
    bz_stream stream{};
    bool started = false;
    ~Decompressor() {
        if (started) BZ2_bzDecompressEnd(&stream);
    }
    int end() {
        started = false;
        return BZ2_bzDecompressEnd(&stream);
    }
};

size_t compress(unsigned flags, unsigned blocksize, size_t nbytes, size_t* buf_size, void** buf) {
    if (nbytes > UINT_MAX) {
        FILTER_FAIL("bzip2 compression failed: chunk of %zu bytes is too large\n", nbytes);
        return 0;
    }
    const size_t outbuf_size = nbytes + nbytes / 100 + 600;
    Buffer outbuf = vx::malloc_ptr<char>(outbuf_size);
    if (!outbuf) {
        FILTER_FAIL("memory allocation failed for bzip2 compression\n");
        return 0;
    }
    unsigned int outlen = outbuf_size > UINT_MAX ? UINT_MAX : static_cast<unsigned>(outbuf_size);
    const int ret =
        BZ2_bzBuffToBuffCompress(outbuf.get(), &outlen, static_cast<char*>(*buf),
                                 static_cast<unsigned>(nbytes), static_cast<int>(blocksize), 0, 0);
    if (ret != BZ_OK) {
        FILTER_FAIL("bzip2 compression failed with error %d\n", ret);
        return 0;
    }
    // Exactly as long as the chunk: HDF5 stores it unfiltered.
    if (vx::filters::as_long_as_input(flags, nbytes, outlen)) return 0;
    hand_over(std::move(outbuf), outbuf_size, buf_size, buf);
    return outlen;
}

// HDF5 chunks are at most 4 GiB: a stream that wants more is not one of ours.
constexpr size_t max_output = size_t{UINT32_MAX};

size_t decompress(size_t nbytes, size_t* buf_size, void** buf) {
    // The chunk HDF5 will copy out of the result (asked first: HDF5 API calls clear the error
    // stack).  Outside HDF5 nobody knows: the buffer grows to what the stream holds.
    const vx::filters::ChunkSizes chunk = vx::filters::chunk_sizes_for(FILTER_BZIP2);
    if (chunk.failed) {
        FILTER_FAIL("memory allocation failed for bzip2 decompression\n");
        return 0;
    }
    if (nbytes > UINT_MAX) {
        FILTER_FAIL("bzip2 decompression failed: chunk of %zu bytes is too large\n", nbytes);
        return 0;
    }
    // With the chunk known, one spare byte tells a longer stream from one that fills it.
    size_t outbuf_size = chunk.empty() ? 3 * nbytes + 1 : chunk.capacity() + 1;
    Buffer outbuf = vx::malloc_ptr<char>(outbuf_size);
    if (!outbuf) {
        FILTER_FAIL("memory allocation failed for bzip2 decompression\n");
        return 0;
    }
    Decompressor d;
    bz_stream& stream = d.stream;
    int ret = BZ2_bzDecompressInit(&stream, 0, 0);
    if (ret != BZ_OK) {
        FILTER_FAIL("bzip2 decompression start failed with error %d\n", ret);
        return 0;
    }
    d.started = true;
    stream.next_in = static_cast<char*>(*buf);
    stream.avail_in = static_cast<unsigned>(nbytes);
    stream.next_out = outbuf.get();
    stream.avail_out = static_cast<unsigned>(outbuf_size);
    for (;;) {
        const unsigned in_before = stream.avail_in, out_before = stream.avail_out;
        ret = BZ2_bzDecompress(&stream);
        if (ret < 0) {
            FILTER_FAIL("BUG: bzip2 decompression failed with error %d\n", ret);
            return 0;
        }
        if (ret == BZ_STREAM_END) break;
        if (stream.avail_out == 0) {
            if (!chunk.empty()) {
                FILTER_FAIL(
                    "bzip2 decompression failed: the stream holds more than the chunk's "
                    "%llu bytes\n",
                    static_cast<unsigned long long>(chunk.first()));
                return 0;
            }
            if (outbuf_size > max_output / 2) {
                FILTER_FAIL("bzip2 decompression failed: output exceeds %zu bytes\n", max_output);
                return 0;
            }
            char* bigger = static_cast<char*>(std::realloc(outbuf.get(), 2 * outbuf_size));
            if (!bigger) {
                FILTER_FAIL("memory allocation failed for bzip2 decompression\n");
                return 0;
            }
            (void)outbuf.release();  // realloc took it
            outbuf.reset(bigger);
            stream.next_out = outbuf.get() + outbuf_size;
            stream.avail_out = static_cast<unsigned>(outbuf_size);
            outbuf_size *= 2;
        } else if (stream.avail_in == 0 ||
                   (stream.avail_in == in_before && stream.avail_out == out_before)) {
            // All input used (or no progress) with room left and no end mark: truncated.
            FILTER_FAIL("bzip2 decompression failed: the compressed stream is truncated\n");
            return 0;
        }
    }
    const size_t total = stream.total_out_lo32;
    const int end = d.end();
    if (end != BZ_OK) {
        FILTER_FAIL("bzip2 compression end failed with error %d\n", end);
        return 0;
    }
    if (!chunk.empty()) {
        if (!chunk.accepts(total)) {
            FILTER_FAIL("bzip2 decompression failed: the stream holds %zu bytes, the chunk %llu\n",
                        total, static_cast<unsigned long long>(chunk.first()));
            return 0;
        }
        vx::filters::zero_tail(outbuf.get(), total, outbuf_size);
    }
    hand_over(std::move(outbuf), outbuf_size, buf_size, buf);
    return total;
}

size_t deflate(unsigned flags, size_t cd_nelmts, const unsigned cd_values[], size_t nbytes,
               size_t* buf_size, void** buf) {
    if (flags & H5Z_FLAG_REVERSE) return decompress(nbytes, buf_size, buf);
    const unsigned blocksize = cd_nelmts > BZIP2_FV_BLOCKSIZE ? cd_values[BZIP2_FV_BLOCKSIZE] : 9;
    if (blocksize < 1 || blocksize > 9) {
        FILTER_FAIL("invalid compression block size: %d\n", static_cast<int>(blocksize));
        return 0;
    }
    return compress(flags, blocksize, nbytes, buf_size, buf);
}

}  // namespace

int register_bzip2(char** version, char** date) {
    static const H5Z_class2_t filter_class = {
        H5Z_CLASS_T_VERS, FILTER_BZIP2, 1, 1, "bzip2", nullptr, nullptr, bzip2_deflate,
    };
    const int rc = H5Zregister(&filter_class) < 0 ? -1 : 1;
    if (version && date) bzip2_split_version(BZ2_bzlibVersion(), version, date);
    return rc;
}

void bzip2_split_version(const char* text, char** version, char** date) {
    // "1.0.8, 13-Jul-2019": the version before the first comma, the date after ", ".
    const char* comma = std::strchr(text, ',');
    if (!comma) {
        *version = dup_text(text);
        *date = dup_text("");
        return;
    }
    const char* rest = comma + 1;
    if (*rest == ' ') rest++;
    *version = dup_text(text, static_cast<size_t>(comma - text));
    *date = dup_text(rest);
}

size_t bzip2_deflate(unsigned flags, size_t cd_nelmts, const unsigned cd_values[], size_t nbytes,
                     size_t* buf_size, void** buf) {
    vx::filters::FilterCall call(flags);
    return vx::nothrow(
        size_t{0}, [&] { return deflate(flags, cd_nelmts, cd_values, nbytes, buf_size, buf); },
        [](const char* what) { FILTER_FAIL("bzip2 filter failed: %s\n", what); });
}
