// The chunk writer: chunks stored with H5Dwrite_chunk, HDF5's flaws around filter masks
// mended (writer.cpp, with the probes that learn them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>

#include <hdf5.h>

#include "chunk/stored_chunks.h"

namespace vx {

// Stores chunks of one dataset with H5Dwrite_chunk, after which HDF5 reads each back by the
// mask it was written with on every HDF5 release (chunk_write.cpp).  What a write needs of the
// dataset (pipeline, grid, chunk index) is learned once, when the writer is made: make one per
// loop of writes, during which nothing else changes the dataset's extent.  Learning costs
// several HDF5 calls (a search of the chunk index among them): a loop that may store no chunk
// at all (a small append) makes its writer at the first chunk it stores.  A write asks HDF5
// no more than a few searches of the chunk index (and, to overwrite a chunk by one of the same
// stored size, reads the old one back), however many chunks are stored; a chunk written with
// every filter applied into a dataset that had no chunk when the writer was made asks nothing
// more than its write.
class ChunkWriter {
public:
    explicit ChunkWriter(hid_t dataset_id) noexcept;
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    // False when the dataset could not be learned (HDF5's error stack says why): every write
    // then fails.
    bool ok() const noexcept { return ok_; }
    // As write_stored_chunk.
    herr_t write(const hsize_t* offset, const void* data, size_t size,
                 uint32_t filter_mask = 0) noexcept;
    // H5Dwrite_chunk itself, mended (no size check, no note of the write).
    herr_t write_chunk(uint32_t filter_mask, const hsize_t* offset, size_t size,
                       const void* data) noexcept;

private:
    bool learn() noexcept;
    bool stored_size(const hsize_t* offset, hsize_t* size) noexcept;
    bool stored_mask(const hsize_t* offset, hsize_t size, uint32_t* mask) noexcept;
    bool index_mask(const hsize_t* offset, hsize_t size, uint32_t* mask) noexcept;
    bool forget(const hsize_t* offset) noexcept;
    bool lookup_mask_kept(const hsize_t* offset, bool stored, hsize_t old_size,
                          uint32_t filter_mask) noexcept;
    bool first_write_of_unstored(const hsize_t* offset);

    hid_t dataset_;
    bool ok_ = false;
    bool stale_mask_ = false;  // HDF5's flaws this writer mends for this dataset
    bool same_size_ = false;
    bool single_stale_ = false;
    bool single_refused_ = false;  // ... and one it cannot: an unstored chunk is not written
    bool memo_may_differ_ = true;  // HDF5's memo of a chunk's mask may not be the index's
    int nfilters_ = 0;
    int rank_ = 0;
    uint64_t chunk_bytes_ = 0;  // one chunk's elements, in bytes
    hsize_t dims_[H5S_MAX_RANK] = {}, chunk_[H5S_MAX_RANK] = {};
    // How HDF5 is made to forget the chunk it looked up last (chunk_write.cpp): by looking
    // up the chunk at the written one's offset but `past_` in dimension `past_dim_`, which
    // HDF5 cannot hold in its chunk cache; by reading a neighbour back whole; or not at all
    // (a fixed array of one chunk: a write is refused where the memo would keep another mask).
    enum class Forget { past, neighbour, impossible } forget_ = Forget::impossible;
    int past_dim_ = 0;
    hsize_t past_ = 0;
    // No chunk was stored when the writer was made: a chunk is then unstored until written
    // here (linear chunk numbers written so far).
    bool fresh_ = false;
    std::unordered_set<uint64_t> written_;
    ChunkBuffer scratch_;
};

// H5Dwrite_chunk (same arguments and result) through a ChunkWriter made for this one chunk:
// for callers storing a single chunk.
herr_t direct_write_chunk(hid_t dataset_id, uint32_t filter_mask, const hsize_t* offset,
                          size_t size, const void* data) noexcept;

// direct_write_chunk for a dataset the caller knows to have no filter: both flaws concern
// filter masks, which mean nothing there, so the write is H5Dwrite_chunk alone (no lookup
// per chunk).  `size` must be exactly one chunk's bytes.
herr_t direct_write_unfiltered_chunk(hid_t dataset_id, const hsize_t* offset, size_t size,
                                     const void* data) noexcept;

}  // namespace vx
