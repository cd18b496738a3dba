// How the reader decodes a chunk, or a part of one, outside HDF5's filter pipeline: the
// stored bytes come from HDF5 (H5Dread_chunk, stored_chunks.h); Blosc chunks (blosc1_chunks.h)
// and plain Blosc2 frames (b2nd_parts.h) decoded whole, b2nd frames decoded whole or block by
// block (b2nd_parts.h).  Chunks the reader should keep are decoded whole into the kept ones.
// (Unfiltered chunks never come here: the reader reads them from the file's bytes, or HDF5
// reads the slice.)
#include <cstring>
#include <limits>

#include "b2nd_parts.h"
#include "blosc1_chunks.h"
#include "deflate_decode.h"
#include "reader_state.h"
#include "runs.h"
#include "chunk/frame_lengths.h"
#include "chunk/offset_text.h"

using namespace vx::reader;

int vx::ArrayReader::State::read_chunk(hid_t dataset_id, const hsize_t* offset,
                                       unsigned char* dest) {
    vx::StoredChunk stored;
    // The kinds with their one filter, and deflate's pipeline: not looked up again.
    const int nfilters = kind == Kind::deflate ? npipeline : 1;
    if (kind == Kind::deflate) {
        if (damaged_settings[0] != '\0') {
            H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_PLINE,
                     H5E_BADVALUE, "%s (a damaged file)", damaged_settings);
            return vx::kChunkRefused;
        }
        // Found in the chunk index's bytes (reads_index), read from the file's.
        std::uint64_t key = 0;
        for (int i = 0; i < rank; ++i) key = key * grid[i] + offset[i] / chunk[i];
        vx::StoredLocation at;
        switch (locations.find(dataset_id, key, offset, at)) {
            case vx::ChunkStatus::ok: break;
            case vx::ChunkStatus::unstored: found_unstored = true; return 1;
            case vx::ChunkStatus::error:
                H5Eclear2(H5E_DEFAULT);
                return vx::refuse_damaged_chunk_index(dataset_id) ? vx::kChunkRefused : -1;
        }
        if (at.size == 0 || at.size > stored_bound() || !direct_ready(dataset_id) ||
            !src.buffer.reserve(static_cast<size_t>(at.size)))
            return -1;
        used_fd = true;
        if (!vx::read_file_bytes(file, at.addr, src.buffer.data(), static_cast<size_t>(at.size)))
            return unreadable(-1);
        stored.size = static_cast<size_t>(at.size);
        stored.filter_mask = at.filter_mask;
    } else {
        switch (vx::read_filtered_chunk(dataset_id, offset, src.buffer, stored, stored_bound())) {
            case vx::ChunkStatus::ok: break;
            case vx::ChunkStatus::unstored: found_unstored = true; return 1;
            case vx::ChunkStatus::error: return -1;
        }
    }
    std::uint32_t size_kept = 0;
    if (kind == Kind::deflate)
        for (int i = 0; i < npipeline; ++i)
            if (pipeline[static_cast<size_t>(i)].id == H5Z_FILTER_SHUFFLE)
                size_kept |= std::uint32_t{1} << i;
    if (vx::short_unfiltered_chunk(rank, offset, nfilters, stored, chunk_bytes, size_kept))
        return vx::kChunkRefused;
    const int rc = decode_stored(src.buffer.data(), stored, dest);
    if (rc == kInflatedShort) {
        const vx::ChunkOffsetText where(rank, offset);
        H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_DATASET,
                 H5E_BADVALUE,
                 "the chunk at %s inflates to %llu bytes, fewer than the %llu bytes of its "
                 "elements (a damaged file)",
                 where.text, static_cast<unsigned long long>(inflated_short),
                 static_cast<unsigned long long>(chunk_bytes));
        return vx::kChunkRefused;
    }
    return rc;
}

size_t vx::ArrayReader::State::stored_bound() const {
    if (kind == Kind::blosc2 || kind == Kind::blosc2_plain)
        return vx::blosc2_frame_bound(chunk_bytes);
    // Neither Blosc nor deflate grows a chunk much.
    return chunk_bytes + chunk_bytes / 8 + 1024;
}

// The pipeline undone from its last filter to its first, those the chunk's mask skipped left
// out (deflate_decode.h).
int vx::ArrayReader::State::decode_deflate(const unsigned char* bytes,
                                           const vx::StoredChunk& stored, unsigned char* dest) {
    unsigned char* between = nullptr;
    if (applied_filters(npipeline, stored.filter_mask) > 1) {
        if (!stage.reserve(chunk_bytes)) return -1;
        between = stage.data();
    }
    return undo_deflate_pipeline(pipeline.data(), npipeline, bytes, stored.size,
                                 stored.filter_mask, dest, chunk_bytes, between, &inflated_short);
}

int vx::ArrayReader::State::decode_stored(const unsigned char* bytes,
                                          const vx::StoredChunk& stored, unsigned char* dest) {
    if (kind == Kind::deflate) return decode_deflate(bytes, stored, dest);
    if (stored.filter_mask != 0) {
        // Stored with the filter skipped (it could not make the chunk smaller): the bytes
        // are the elements, when there are exactly a chunk's worth.
        if (stored.size != chunk_bytes) return 1;
        std::memcpy(dest, bytes, chunk_bytes);
        return 0;
    }
    if (kind == Kind::blosc2_plain)
        return vx::decode_plain_frame(bytes, stored.size, dest, chunk_bytes) ? 0 : -1;
    return vx::blosc1_decode_chunk(bytes, stored.size, dest, chunk_bytes) ? 0 : -1;
}

int vx::ArrayReader::State::read_whole(hid_t dataset_id, const hsize_t* coords,
                                       const std::int64_t* in_start, const std::int64_t* in_stop,
                                       unsigned char* out, const hsize_t* out_shape,
                                       const std::int64_t* out_shape64, std::int64_t out_bytes,
                                       const hsize_t* dest_start, std::int64_t dest_offset) {
    if (kind == Kind::blosc2) {
        return read_chunk_slice_b2nd(src, dataset_id, coords, rank, chunk.data(),
                                     static_cast<std::int32_t>(elsize), in_start, in_stop,
                                     out + dest_offset, out_shape64, out_bytes - dest_offset);
    }
    Dims offset{};
    bool contiguous = true;
    for (int i = 0; i < rank; ++i) {
        offset[i] = coords[i] * chunk[i];
        if (i > 0 && chunk[i] != out_shape[i]) contiguous = false;
    }
    unsigned char* dest = out + dest_offset;
    if (!contiguous) {
        if (!scratch.reserve(chunk_bytes)) return -1;
        dest = scratch.data();
    }
    const int rc = read_chunk(dataset_id, offset.data(), dest);
    if (rc != 0) return rc;
    if (!contiguous)
        copy_box(dest, chunk.data(), in_start, in_stop, out, out_shape, dest_start, rank, elsize);
    return 0;
}

const unsigned char* vx::ArrayReader::State::chunk_for_part(hid_t dataset_id, const hsize_t* coords,
                                                            std::uint64_t key, int* rc) {
    *rc = 1;
    if (kind == Kind::blosc2) {
        KeptChunks::Recent* r = kept.recent_entry(key);
        // Decoding a chunk whole costs more per byte than the blocks of a part (the blocks
        // are put in C order too): the parts must have decoded a few chunks' worth first.
        if (r == nullptr || r->spent / 4 < chunk_bytes || !kept.keeping_pays()) return nullptr;
        r->spent = 0;  // once it is dropped again, its parts must pay for it anew
    }
    return decode_and_keep(dataset_id, coords, key, rc);
}

const unsigned char* vx::ArrayReader::State::chunk_read_again(hid_t dataset_id,
                                                              const hsize_t* coords,
                                                              std::uint64_t key, int* rc) {
    *rc = 1;
    // A compressed chunk read whole a second time, while kept chunks get used: decoded into
    // those kept (one copy more than decoding it straight into the result), so that whole
    // reads of what fits the budget, read again, copy instead of decoding.
    if (kept.recent_entry(key) == nullptr || !kept.keeping_pays()) return nullptr;
    return decode_and_keep(dataset_id, coords, key, rc);
}

const unsigned char* vx::ArrayReader::State::decode_and_keep(hid_t dataset_id,
                                                             const hsize_t* coords,
                                                             std::uint64_t key, int* rc) {
    *rc = 1;
    Bytes room(kept.make_room());
    if (!room) return nullptr;
    if (kind != Kind::blosc2) {
        Dims offset{};
        for (int i = 0; i < rank; ++i) offset[i] = coords[i] * chunk[i];
        *rc = read_chunk(dataset_id, offset.data(), room.get());
        if (*rc != 0) return nullptr;
    } else {
        Dims64 zero{};
        *rc = read_chunk_slice_b2nd(src, dataset_id, coords, rank, chunk.data(),
                                    static_cast<std::int32_t>(elsize), zero.data(), chunk64.data(),
                                    room.get(), chunk64.data(),
                                    static_cast<std::int64_t>(chunk_bytes));
        if (*rc != 0) return nullptr;
    }
    *rc = 0;
    unsigned char* bytes = room.release();
    kept.keep(key, bytes);
    tally(tallies.cached);
    return bytes;
}
