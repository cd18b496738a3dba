// HDF5 filter 32001 "blosc" over c-blosc 1.x.
#include "blosc_filter.h"

#include <blosc.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "filter_common.h"
#include "vellix/guard.h"
#include "vellix/memory.h"

// A failure, pushed on HDF5's error stack and, when decoding, noted for the caller.
#define FILTER_FAIL(...) \
    vx::filters::report_failure(__FILE__, "blosc_filter", __LINE__, __VA_ARGS__)

namespace {

// The compressor that blosc_compress() uses is a c-blosc global: selecting it and
// compressing must happen as one step when several threads write.
std::mutex compress_mutex;

}  // namespace

int register_blosc(char** version, char** date) {
    static const H5Z_class2_t filter_class = {
        H5Z_CLASS_T_VERS, FILTER_BLOSC, 1, 1, "blosc", nullptr, blosc_set_local, blosc_filter,
    };
    const int rc =
        vx::filters::register_filter(filter_class, "register_blosc", "Can't register Blosc filter");
    vx::filters::hand_out_version(BLOSC_VERSION_STRING, BLOSC_VERSION_DATE, version, date);
    return rc;
}

namespace {

herr_t set_local(hid_t dcpl, hid_t type) {
    vx::filters::LocalValues<BLOSC_FV_MAX> p;
    if (p.read(dcpl, type, FILTER_BLOSC, "blosc_set_local") < 0) return -1;
    p.values[BLOSC_FV_REVISION] = 2;
    p.values[BLOSC_FV_VERSION] = 2;
    // Shuffling works on items of at most 255 bytes.
    p.values[BLOSC_FV_TYPESIZE] = p.chunk.basetypesize >= 256 ? 1 : p.chunk.basetypesize;
    p.values[BLOSC_FV_CHUNKSIZE] = p.chunk.chunkbytes;
    return p.write(dcpl, FILTER_BLOSC);
}

using vx::filters::hand_over;
using Buffer = vx::MallocPtr<unsigned char>;

size_t filter(unsigned flags, size_t cd_nelmts, const unsigned cd_values[], size_t nbytes,
              size_t* buf_size, void** buf) {
    const char* compname = "blosclz";
    int clevel = 5;
    int doshuffle = 1;
    // Entries from other writers may be shorter than ours: never read past them.
    size_t typesize = cd_nelmts > BLOSC_FV_TYPESIZE ? cd_values[BLOSC_FV_TYPESIZE] : 1;
    if (typesize == 0) typesize = 1;

    if (cd_nelmts > BLOSC_FV_CLEVEL) clevel = static_cast<int>(cd_values[BLOSC_FV_CLEVEL]);
    if (cd_nelmts > BLOSC_FV_SHUFFLE) doshuffle = static_cast<int>(cd_values[BLOSC_FV_SHUFFLE]);
    if (cd_nelmts > BLOSC_FV_COMPCODE) {
        const int code = static_cast<int>(cd_values[BLOSC_FV_COMPCODE]);
        const char* complist = blosc_list_compressors();
        const char* name = nullptr;
        if (blosc_compcode_to_compname(code, &name) == -1) {
            if (name)
                FILTER_FAIL(
                    "this Blosc library does not have support for the '%s' compressor, "
                    "but only for: %s",
                    name, complist);
            else
                FILTER_FAIL(
                    "this Blosc library does not know the compressor code %d; it supports "
                    "only: %s",
                    code, complist);
            return 0;
        }
        compname = name;
    }

    if (flags & H5Z_FLAG_REVERSE) {
        // The chunk HDF5 will copy out of what the stream decodes to.  Asked first: HDF5 API
        // calls clear the error stack.
        bool disagree = false;
        const vx::filters::ChunkSizes chunk = vx::filters::recorded_chunk_size(
            FILTER_BLOSC, cd_nelmts > BLOSC_FV_CHUNKSIZE ? cd_values[BLOSC_FV_CHUNKSIZE] : 0,
            &disagree);
        if (disagree) {
            FILTER_FAIL("Blosc filter values say the chunk holds %u bytes, the dataset's %llu",
                        cd_values[BLOSC_FV_CHUNKSIZE],
                        static_cast<unsigned long long>(chunk.first()));
            return 0;
        }
        // c-blosc 1 decompresses without a source length: check the header against the
        // bytes HDF5 handed over before trusting any size in it.
        size_t outbuf_size = 0;
        if (nbytes < BLOSC_MIN_HEADER_LENGTH ||
            blosc_cbuffer_validate(*buf, nbytes, &outbuf_size) != 0 || outbuf_size == 0) {
            FILTER_FAIL("Blosc decompression error: corrupt or truncated chunk (%zu bytes)",
                        nbytes);
            return 0;
        }
        // Checked before anything of the size the header claims is allocated.
        if (chunk.empty() || !chunk.accepts(outbuf_size)) {
            FILTER_FAIL("Blosc decompression error: the stream holds %zu bytes, the chunk %llu",
                        outbuf_size, static_cast<unsigned long long>(chunk.first()));
            return 0;
        }
        const size_t alloc = std::max<size_t>(outbuf_size, chunk.capacity());
        Buffer outbuf = vx::malloc_ptr<unsigned char>(alloc);
        if (!outbuf) {
            FILTER_FAIL("Can't allocate decompression buffer");
            return 0;
        }
        const int status = blosc_decompress(*buf, outbuf.get(), outbuf_size);
        if (status <= 0 || static_cast<size_t>(status) != outbuf_size) {
            FILTER_FAIL("Blosc decompression error");
            return 0;
        }
        vx::filters::zero_tail(outbuf.get(), outbuf_size, alloc);
        hand_over(std::move(outbuf), alloc, buf_size, buf);
        return outbuf_size;
    }

    const size_t outbuf_size = *buf_size;
    Buffer outbuf = vx::malloc_ptr<unsigned char>(outbuf_size);
    if (!outbuf) {
        FILTER_FAIL("Can't allocate compression buffer");
        return 0;
    }
    // Never let c-blosc write past what was allocated.
    const size_t capacity = nbytes < outbuf_size ? nbytes : outbuf_size;
    int status;
    {
        std::lock_guard<std::mutex> lock(compress_mutex);
        blosc_set_compressor(compname);
        status = blosc_compress(clevel, doshuffle, typesize, nbytes, *buf, outbuf.get(), capacity);
    }
    if (status < 0) {
        FILTER_FAIL("Blosc compression error");
        return 0;
    }
    // Would not shrink (no compressed result fits in the input's length, or, for an optional
    // filter, one fills it exactly): HDF5 stores the chunk unfiltered where the filter is
    // optional, and fails the chunk where it is mandatory.
    if (status == 0 || vx::filters::as_long_as_input(flags, nbytes, static_cast<size_t>(status)))
        return 0;
    hand_over(std::move(outbuf), outbuf_size, buf_size, buf);
    return static_cast<size_t>(status);
}

}  // namespace

herr_t blosc_set_local(hid_t dcpl, hid_t type, hid_t /*space*/) {
    return vx::nothrow(herr_t{-1}, [&] { return set_local(dcpl, type); });
}

size_t blosc_filter(unsigned flags, size_t cd_nelmts, const unsigned cd_values[], size_t nbytes,
                    size_t* buf_size, void** buf) {
    vx::filters::FilterCall call(flags);
    return vx::nothrow(
        size_t{0}, [&] { return filter(flags, cd_nelmts, cd_values, nbytes, buf_size, buf); },
        [](const char* what) { FILTER_FAIL("Blosc filter failed: %s", what); });
}
