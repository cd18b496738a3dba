/*
 * Grows a reusable chunk buffer and reads or writes one stored chunk directly through HDF5. A read
 * asks HDF5 for the chunk's stored size, refuses anything above the caller's cap, grows the buffer
 * to that size, then copies the raw bytes and mask.
 */
#include "chunk_frame.h"

#include <cstdlib>

#include "vellix/h5handle.h"

namespace vx {

ChunkBuffer::~ChunkBuffer() { std::free(data_); }

bool ChunkBuffer::reserve(size_t n) noexcept {
    if (n <= capacity_) return true;
    // With `data_` still null, realloc allocates afresh; on failure `data_` and `capacity_` stay
    // as they were.
    void* grown = std::realloc(data_, n);
    if (grown == nullptr) return false;
    data_ = static_cast<unsigned char*>(grown);
    capacity_ = n;
    return true;
}

ChunkStatus read_stored_chunk(hid_t dataset_id, const hsize_t* offset, ChunkBuffer& buffer,
                              StoredChunk& out, size_t max_size) noexcept {
    hsize_t stored = 0;
    {
        // An unstored chunk makes the size query fail on some HDF5 versions and return 0
        // on others: both mean "not stored", and neither is an error worth printing.
        ErrorPrintingSuspended quiet;
        if (H5Dget_chunk_storage_size(dataset_id, offset, &stored) < 0) {
            H5Eclear2(H5E_DEFAULT);
            stored = 0;
        }
    }
    if (stored == 0) return ChunkStatus::unstored;
    // Checked before reserve, so a damaged index's size never reaches an allocation.
    if (stored > max_size) return ChunkStatus::error;
    if (!buffer.reserve(static_cast<size_t>(stored))) return ChunkStatus::error;
    uint32_t mask = 0;
    if (H5Dread_chunk(dataset_id, H5P_DEFAULT, offset, &mask, buffer.data()) < 0)
        return ChunkStatus::error;
    // `out` is filled only after the read succeeds; on any error it keeps its earlier values.
    out.size = static_cast<size_t>(stored);
    out.filter_mask = mask;
    return ChunkStatus::ok;
}

herr_t write_stored_chunk(hid_t dataset_id, const hsize_t* offset, const void* data,
                          size_t size, uint32_t filter_mask) noexcept {
    // Every negative HDF5 result becomes -1.
    return H5Dwrite_chunk(dataset_id, H5P_DEFAULT, filter_mask, offset, size, data) < 0 ? -1 : 0;
}

}  // namespace vx
