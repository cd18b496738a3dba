// Parts of Blosc2 (b2nd) chunks decoded from only the stored bytes their blocks need, read
// straight from the file (file_bytes.h): what a slice touching one block of a chunk costs is
// that block's bytes, not the whole stored frame read through HDF5.
//
// For each chunk it reads once the frame's header, its chunk index and its inner chunk's
// header and block starts, and keeps what it needs of them (a few hundred bytes) by chunk;
// each part then reads only the byte ranges of the blocks it touches.  Every length and
// offset taken from the file is checked against the chunk's stored size (from HDF5's chunk
// index) and against the chunk's shape and element size before it is used for I/O or
// allocation.  The decoder only ever sees bytes read from the file: the blocks read are
// gathered into a chunk of their own (the others masked out), so a damaged block start or
// length runs into the end of that buffer instead of into bytes never read.
//
// Anything it does not handle, or finds wrong, it declines (1): the caller reads that chunk
// the usual way, through HDF5, which decodes it or reports the damage.
//
// Plain functions over HDF5 identifiers, no Python object: the interpreter lock may be
// released around them.  Not thread-safe: one per reader, used under the reader's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <hdf5.h>

#include "chunk/stored_chunks.h"
#include "chunk/locations.h"

typedef struct blosc2_context_s blosc2_context;

namespace vx {

class B2ndBlockReader {
public:
    B2ndBlockReader();
    ~B2ndBlockReader();
    B2ndBlockReader(const B2ndBlockReader&) = delete;
    B2ndBlockReader& operator=(const B2ndBlockReader&) = delete;

    // Reads the part [slice_start, slice_stop) of the chunk with linear index `key` whose
    // first element is at `offset` into `dest` (the part's first element inside a C-order
    // array of shape `dest_shape`, `dest_size` bytes from `dest` on), as read_chunk_slice_b2nd
    // does.  0 read; 1 declined (file not read directly, chunk not stored, stored without the
    // filter, a frame or chunk layout it does not take, anything damaged or a failed read):
    // `dest` is then untouched or partly written, and the caller reads the part otherwise.  `*touched` (when
    // given) gets the uncompressed bytes of the blocks decoded.
    int read_part(hid_t dataset_id, std::uint64_t key, const hsize_t* offset, int rank,
                  const hsize_t* chunk_shape, std::int32_t typesize,
                  const std::int64_t* slice_start, const std::int64_t* slice_stop,
                  unsigned char* dest, const std::int64_t* dest_shape, std::int64_t dest_size,
                  std::size_t* touched = nullptr) noexcept;

    // Drops everything known of the file and its chunks: call it whenever vx::data_epoch()
    // moved (chunks may have moved, HDF5 may hold unwritten data) or the dataset changed.
    void clear() noexcept;

    // The bytes read from the file by read_part since the process started (all readers).
    static std::uint64_t bytes_read() noexcept;

    struct ChunkMap;

private:
    const ChunkMap* map_for(hid_t dataset_id, std::uint64_t key, const hsize_t* offset, int rank,
                            const hsize_t* chunk_shape, std::int32_t typesize);

    bool prepared_ = false, usable_ = false, flushed_ = false;
    DirectFile file_;
    ChunkLocations locations_;
    std::unordered_map<std::uint64_t, std::unique_ptr<ChunkMap>> maps_;
    std::size_t map_bytes_ = 0;  // what maps_ holds, roughly
    blosc2_context* dctx_ = nullptr;
    ChunkBuffer compact_, scratch_;
    std::vector<unsigned char> head_;
    std::unique_ptr<bool[]> mask_;
    std::size_t mask_size_ = 0;
};

}  // namespace vx
