// Parts of a chunk stored as a b2nd frame (the Blosc2 filter's chunks of rank 2 to 8),
// decoded outside HDF5's filter pipeline: the frame's stored bytes read through HDF5, its
// header checked against them and against the chunk, then only the blocks the part touches
// decoded, straight into the caller's array.  The helpers' direct path (read_chunk_slice_b2nd)
// and the array reader both come here.
#include "b2nd_parts.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>

#include <blosc2.h>
#include <b2nd.h>

#include "blosc2_trace.h"
#include "chunk/frame_lengths.h"

namespace {

std::atomic<std::uint64_t> g_direct_chunk_reads{0};

struct B2ndFree {
    void operator()(b2nd_array_t* a) const noexcept { b2nd_free(a); }
};
using B2ndPtr = std::unique_ptr<b2nd_array_t, B2ndFree>;

}  // namespace

namespace vx {

std::uint64_t b2nd_direct_chunk_reads() noexcept {
    return g_direct_chunk_reads.load(std::memory_order_relaxed);
}

int read_b2nd_part(ChunkBuffer& buffer, hid_t dataset_id, const hsize_t* chunk_coords,
                   int rank, const hsize_t* chunk_shape, std::int32_t typesize,
                   const std::int64_t* slice_start, const std::int64_t* slice_stop, void* dest,
                   const std::int64_t* dest_shape, std::int64_t dest_size, size_t* touched) {
    if (rank < 1 || rank > B2ND_MAX_DIM || typesize <= 0) return -1;
    std::array<hsize_t, H5S_MAX_RANK> offset{};
    std::uint64_t chunk_bytes = static_cast<std::uint64_t>(typesize);
    for (int i = 0; i < rank; ++i) {
        if (chunk_shape[i] == 0 ||
            __builtin_mul_overflow(chunk_coords[i], chunk_shape[i], &offset[i]) ||
            __builtin_mul_overflow(chunk_bytes, chunk_shape[i], &chunk_bytes))
            return -1;
    }
    const size_t bound = vx::blosc2_frame_bound(chunk_bytes);
    if (bound == 0) return -1;

    vx::StoredChunk stored;
    switch (vx::read_stored_chunk(dataset_id, offset.data(), buffer, stored, bound)) {
        case vx::ChunkStatus::ok: break;
        case vx::ChunkStatus::unstored: return 1;  // HDF5 supplies the fill values
        case vx::ChunkStatus::error:
            VX_B2_TRACE("error", "Cannot read the stored chunk (too large, or HDF5 failed)");
            return -1;
    }
    // The one filter skipped (the Blosc2 filter alone makes b2nd frames).
    if (vx::short_unfiltered_chunk(rank, offset.data(), 1, stored, chunk_bytes))
        return vx::kChunkRefused;
    return decode_b2nd_part(buffer.data(), stored, rank, chunk_shape, typesize, slice_start,
                            slice_stop, dest, dest_shape, dest_size, touched);
}

int decode_b2nd_part(const unsigned char* bytes, const vx::StoredChunk& stored, int rank,
                     const hsize_t* chunk_shape, std::int32_t typesize,
                     const std::int64_t* slice_start, const std::int64_t* slice_stop, void* dest,
                     const std::int64_t* dest_shape, std::int64_t dest_size, size_t* touched) {
    // Stored with the one filter skipped: no frame, the bytes are the elements.
    if (stored.filter_mask != 0) return 1;

    // The frame must fit in what HDF5 returned before the decoder sees it: a truncated chunk
    // claims more bytes than are there.
    vx::FrameLengths lengths;
    if (!vx::blosc2_frame_lengths(bytes, stored.size, lengths)) {
        VX_B2_TRACE("error", "Stored chunk (%zu bytes) holds no complete Blosc2 frame",
                    stored.size);
        return -1;
    }
    b2nd_array_t* raw = nullptr;
    // The frame is only read (copy false): the decoder never writes into it.
    const int rc = b2nd_from_cframe(const_cast<unsigned char*>(bytes),
                                    static_cast<std::int64_t>(lengths.frame), false, &raw);
    B2ndPtr array(raw);
    if (rc < 0 || !array) {
        VX_B2_TRACE("error", "Cannot open B2ND array from the stored chunk");
        return -1;
    }
    if (array->ndim != rank) {
        VX_B2_TRACE("error", "B2ND array rank (%hhd) != chunk rank (%d)", array->ndim, rank);
        return -1;
    }
    for (int i = 0; i < rank; ++i) {
        if (array->shape[i] != static_cast<std::int64_t>(chunk_shape[i]) ||
            array->chunkshape[i] != static_cast<std::int32_t>(chunk_shape[i])) {
            VX_B2_TRACE("error", "B2ND array shape[%d] (%ld) != chunk shape[%d] (%lu)", i,
                        static_cast<long>(array->shape[i]), i,
                        static_cast<unsigned long>(chunk_shape[i]));
            return -1;
        }
    }
    // One chunk of one super-chunk, as the filter writes it (its size padded to whole
    // blocks, so not compared with the chunk's).
    if (array->sc == nullptr || array->sc->typesize != typesize || array->sc->nchunks != 1) {
        VX_B2_TRACE("error", "B2ND array type size or chunk count differ from the chunk's (%d)",
                    typesize);
        return -1;
    }
    if (touched != nullptr) {
        size_t n = static_cast<size_t>(typesize);
        for (int i = 0; i < rank; ++i) {
            const std::int64_t b = std::max<std::int64_t>(array->blockshape[i], 1);
            const std::int64_t nb = (slice_stop[i] + b - 1) / b - slice_start[i] / b;
            n *= static_cast<size_t>(std::max<std::int64_t>(nb, 0) * b);
        }
        *touched = n;
    }
    // A whole chunk into a buffer of its own shape: decoded in one go.
    bool whole = dest_size == static_cast<std::int64_t>(array->sc->typesize) * array->nitems;
    for (int i = 0; i < rank && whole; ++i) {
        whole = slice_start[i] == 0 && slice_stop[i] == array->shape[i] &&
                dest_shape[i] == array->shape[i];
    }
    if (whole) {
        if (b2nd_to_cbuffer(array.get(), dest, dest_size) != 0) {
            VX_B2_TRACE("error", "Failed decoding the B2ND array of the stored chunk");
            return -1;
        }
        g_direct_chunk_reads.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    // Straight into the output, decoding only the blocks the part touches.
    if (b2nd_get_slice_cbuffer_into(array.get(), slice_start, slice_stop, dest, dest_shape,
                                    dest_size) != 0) {
        VX_B2_TRACE("error", "Failed getting slice of B2ND array from the stored chunk");
        return -1;
    }
    g_direct_chunk_reads.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

bool decode_plain_frame(const unsigned char* bytes, size_t size, unsigned char* dest,
                        size_t dest_size) noexcept {
    // The frame must fit in what HDF5 returned before the decoder sees it.
    FrameLengths lengths;
    if (dest == nullptr || !blosc2_frame_lengths(bytes, size, lengths)) return false;
    struct SchunkFree {
        void operator()(blosc2_schunk* s) const noexcept { blosc2_schunk_free(s); }
    };
    // Opened in place (copy false): the frame is only read.
    std::unique_ptr<blosc2_schunk, SchunkFree> schunk(blosc2_schunk_from_buffer(
        const_cast<unsigned char*>(bytes), static_cast<std::int64_t>(lengths.frame), false));
    if (!schunk || schunk->nchunks < 1 || schunk->nbytes != static_cast<std::int64_t>(dest_size))
        return false;
    blosc2_dparams dparams = BLOSC2_DPARAMS_DEFAULTS;
    dparams.nthreads = 1;
    dparams.schunk = schunk.get();
    struct CtxFree {
        void operator()(blosc2_context* c) const noexcept { blosc2_free_ctx(c); }
    };
    std::unique_ptr<blosc2_context, CtxFree> dctx(blosc2_create_dctx(dparams));
    if (!dctx) return false;
    // As the filter decodes it, every inner chunk's header checked against what is left.
    std::int64_t done = 0;
    for (std::int64_t i = 0; i < schunk->nchunks; i++) {
        std::uint8_t* src = nullptr;
        bool needs_free = false;
        const int cbytes = blosc2_schunk_get_lazychunk(schunk.get(), i, &src, &needs_free);
        std::unique_ptr<std::uint8_t, decltype(&std::free)> owner(needs_free ? src : nullptr,
                                                                  &std::free);
        std::int32_t nbytes = 0, chunk_cbytes = 0, blocksize = 0;
        if (cbytes < BLOSC_EXTENDED_HEADER_LENGTH || src == nullptr ||
            blosc2_cbuffer_sizes(src, &nbytes, &chunk_cbytes, &blocksize) < 0 || nbytes < 0 ||
            chunk_cbytes > cbytes || nbytes > schunk->nbytes - done)
            return false;
        if (nbytes > 0 && blosc2_decompress_ctx(dctx.get(), src, cbytes, dest + done, nbytes) !=
                              nbytes)
            return false;
        done += nbytes;
    }
    return done == static_cast<std::int64_t>(dest_size);
}

}  // namespace vx
