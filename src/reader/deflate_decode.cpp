#include "deflate_decode.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include <zlib.h>

namespace vx::reader {

namespace {

// HDF5's filter ids (H5Zpublic.h), kept here so that this file needs no HDF5 header.
constexpr int kDeflate = 1;
constexpr int kShuffle = 2;

// HDF5's shuffle undone: `n` bytes of `size`-byte elements, stored byte plane by byte plane
// (what does not make a whole element left as it is, at the end).
void unshuffle(const unsigned char* in, size_t n, size_t size, unsigned char* out) {
    const size_t count = size > 1 ? n / size : 0;
    if (count <= 1) {
        std::memcpy(out, in, n);
        return;
    }
    for (size_t b = 0; b < size; ++b) {
        const unsigned char* plane = in + b * count;
        unsigned char* to = out + b;
        for (size_t i = 0; i < count; ++i, to += size) *to = plane[i];
    }
    std::memcpy(out + count * size, in + count * size, n - count * size);
}

// A zlib stream that must inflate to exactly `n` bytes into `out`: 0 it does, kInflatedShort
// it ends before (`*got` bytes), -1 anything else (HDF5 reads it and says what is wrong).
int inflate_exactly(const unsigned char* in, size_t in_size, unsigned char* out, size_t n,
                    size_t* got) {
    *got = 0;
    if (in_size > std::numeric_limits<uInt>::max() || n > std::numeric_limits<uInt>::max())
        return -1;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return -1;
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(in_size);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(n);
    const int rc = inflate(&z, Z_FINISH);
    *got = z.total_out;
    inflateEnd(&z);
    if (rc == Z_STREAM_END) return *got == n ? 0 : kInflatedShort;
    return -1;
}

}  // namespace

int applied_filters(int n, std::uint32_t mask) noexcept {
    int applied = 0;
    for (int i = 0; i < n && i < 32; ++i) applied += (mask & (1u << i)) == 0;
    return applied;
}

int undo_deflate_pipeline(const PipelineFilter* pipeline, int n, const unsigned char* bytes,
                          size_t size, std::uint32_t mask, unsigned char* dest,
                          size_t chunk_bytes, unsigned char* stage, size_t* inflated) noexcept {
    if (n < 0 || n > 32) return -1;
    const int applied = applied_filters(n, mask);
    if (applied == 0) {
        if (size != chunk_bytes) return 1;
        std::memcpy(dest, bytes, chunk_bytes);
        return 0;
    }
    if (applied > 1 && stage == nullptr) return -1;
    const unsigned char* in = bytes;
    int left = applied;
    for (int i = n - 1; i >= 0; --i) {
        if ((mask & (1u << i)) != 0) continue;
        // The first filter of the pipeline undone last: into `dest`; before that, alternately
        // into `stage` and `dest`, so that the last step ends in `dest`.
        --left;
        unsigned char* out = (left % 2 == 0) ? dest : stage;
        const PipelineFilter& f = pipeline[i];
        if (f.id == kDeflate) {
            size_t got = 0;
            const int rc = inflate_exactly(in, size, out, chunk_bytes, &got);
            if (rc == kInflatedShort) {
                // HDF5 (1.10) would copy a whole chunk out of the shorter buffer it inflated:
                // memory nobody wrote.  Refused, as a chunk stored short with its filters
                // skipped is.
                *inflated = got;
                return kInflatedShort;
            }
            if (rc != 0) return -1;
        } else if (f.id == kShuffle) {
            if (size != chunk_bytes) return -1;
            unshuffle(in, size, f.shuffle_size, out);
        } else {
            return -1;
        }
        in = out;
        size = chunk_bytes;
    }
    return 0;
}

bool damaged_settings(int id, size_t nvalues, const unsigned* values, size_t element,
                      char* text, size_t size) noexcept {
    const unsigned first = nvalues > 0 ? values[0] : 0u;
    if (id == kDeflate && (nvalues != 1 || first > 9)) {
        std::snprintf(text, size, "the deflate filter's settings are damaged (%zu values, level %u)",
                      nvalues, first);
        return true;
    }
    // (A shuffle of no value, as the pipelines of some files hold, shuffles by the element's
    // size: HDF5 reads it.)
    if (id == kShuffle && (nvalues > 1 || (nvalues == 1 && first != element))) {
        std::snprintf(text, size, "the shuffle filter's settings are damaged (%zu values, "
                      "element size %u where the type's is %zu)",
                      nvalues, first, element);
        return true;
    }
    return false;
}

}  // namespace vx::reader
