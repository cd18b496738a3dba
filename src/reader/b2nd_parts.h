// Parts of chunks stored as b2nd frames (the Blosc2 filter's chunks of rank 2 to 8), decoded
// outside HDF5's filter pipeline from the frame's stored bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include <hdf5.h>

#include "chunk/stored_chunks.h"

namespace vx {

// Reads the part [slice_start, slice_stop) of the chunk at grid coordinates `chunk_coords`
// into `dest`, as read_chunk_slice_b2nd (array_opt.h) does, the stored bytes going through
// `buffer`; `*touched` (when given) gets the uncompressed bytes of the blocks decoded.
// 0 read; 1 the chunk holds no frame (not stored, or stored without the filter); -1 failure.
int read_b2nd_part(ChunkBuffer& buffer, hid_t dataset_id, const hsize_t* chunk_coords, int rank,
                   const hsize_t* chunk_shape, std::int32_t typesize,
                   const std::int64_t* slice_start, const std::int64_t* slice_stop, void* dest,
                   const std::int64_t* dest_shape, std::int64_t dest_size,
                   std::size_t* touched = nullptr);

// The same from stored bytes already read: `bytes`, of which `stored` tells the size and the
// filter mask.
int decode_b2nd_part(const unsigned char* bytes, const StoredChunk& stored, int rank,
                     const hsize_t* chunk_shape, std::int32_t typesize,
                     const std::int64_t* slice_start, const std::int64_t* slice_stop, void* dest,
                     const std::int64_t* dest_shape, std::int64_t dest_size,
                     std::size_t* touched = nullptr);

// Decodes the plain Blosc2 frame (a super-chunk, as the filter stores chunks that are no
// b2nd arrays) held in the `size` stored bytes at `bytes` into `dest`, which it must fill
// exactly (`dest_size` bytes, one chunk); false for anything else or a damaged frame.
bool decode_plain_frame(const unsigned char* bytes, std::size_t size, unsigned char* dest,
                        std::size_t dest_size) noexcept;

}  // namespace vx
