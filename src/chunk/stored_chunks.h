// Stored chunks read and written as they are in the file, outside HDF5's filter pipeline,
// through HDF5 itself (H5Dget_chunk_storage_size, H5Dread_chunk, H5Dwrite_chunk): the unit
// the direct chunk paths that ask HDF5 (arrays' Blosc2 slices, tables' whole-chunk reads and
// writes, the checks before reads and writes) go through.  The cost does not grow with the
// chunk's position in the dataset, every file driver, user block and unflushed write is
// handled by HDF5, and what is read stays coherent with HDF5's chunk cache.  (Where a file is
// read directly, chunks are also found in the index read from its bytes: locations.h,
// btree_index.h.)  No file is ever reopened by name and no frame header's lengths are
// trusted for I/O: the stored size comes from HDF5.
//
// Plain functions over HDF5 identifiers, no Python object: callers may release the
// interpreter lock around them.
#pragma once

#include <cstddef>
#include <cstdint>

#include <hdf5.h>


namespace vx {

enum class ChunkStatus {
    ok,        // the stored bytes were read; check `filter_mask` before decoding
    unstored,  // no chunk is stored there (the fill value stands for it)
    error,     // HDF5 failed (its error stack says why)
};

// A buffer for stored chunks, grown as needed and reused from chunk to chunk.
class ChunkBuffer {
public:
    ChunkBuffer() = default;
    ChunkBuffer(const ChunkBuffer&) = delete;
    ChunkBuffer& operator=(const ChunkBuffer&) = delete;
    ~ChunkBuffer();

    // Makes room for `n` bytes; false when the allocation fails (the old bytes are kept).
    bool reserve(size_t n) noexcept;
    unsigned char* data() noexcept { return data_; }
    const unsigned char* data() const noexcept { return data_; }
    size_t capacity() const noexcept { return capacity_; }

private:
    unsigned char* data_ = nullptr;
    size_t capacity_ = 0;
};

// One stored chunk: its bytes in `buffer`, `size` of them, and the filter mask HDF5 stored
// with it (bit i set: filter i of the pipeline was skipped for this chunk).
struct StoredChunk {
    size_t size = 0;
    uint32_t filter_mask = 0;
};

// Reads the stored bytes of the chunk whose first element is at `offset` (element
// coordinates, one per dimension, a multiple of the chunk shape, inside the extent) into
// `buffer`.  A stored size above `max_size` is refused as an error before anything is
// allocated (a damaged index cannot make the reader allocate what it claims).  `unstored`
// only when the chunk index has no entry there: an offset outside the extent, or a failing
// index, is an error.
ChunkStatus read_stored_chunk(hid_t dataset_id, const hsize_t* offset, ChunkBuffer& buffer,
                              StoredChunk& out, size_t max_size) noexcept;

// As read_stored_chunk, for a dataset whose pipeline the caller found to hold a filter (so
// that the stored size HDF5 reports is what H5Dread_chunk copies): the pipeline is not looked
// up again for every chunk.
ChunkStatus read_filtered_chunk(hid_t dataset_id, const hsize_t* offset, ChunkBuffer& buffer,
                                StoredChunk& out, size_t max_size) noexcept;

// As read_stored_chunk, into the caller's `dest` of `dest_size` bytes: a stored size above
// `dest_size` is refused as an error before anything is read.  Chunks of datasets without
// filters are read through HDF5's element path (never more than one chunk's elements, whatever
// a damaged chunk index records).
ChunkStatus read_stored_chunk_into(hid_t dataset_id, const hsize_t* offset, void* dest,
                                   size_t dest_size, StoredChunk& out) noexcept;

// The stored size of the chunk at `offset`: for a dataset with filters, what H5Dread_chunk
// will copy (the size the chunk index records); for one without, the layout's chunk size
// (what read_stored_chunk_into writes; H5Dread_chunk would copy what the index records, which
// only H5Dget_chunk_info_by_coord tells, walking the whole index on HDF5 1.10, and a damaged
// file sets to anything).  `unstored` when nothing is stored there; `*zero` (when given)
// tells that HDF5 answered 0 bytes itself (a chunk it holds unwritten, or a damaged index)
// rather than failing as for an unstored chunk.
ChunkStatus checked_chunk_storage_size(hid_t dataset_id, const hsize_t* offset,
                                       hsize_t* stored, bool* zero = nullptr) noexcept;

// Whether a chunk read with H5Dread_chunk, `stored` (size and filter mask), is stored with
// every one of the pipeline's `nfilters` filters skipped in fewer bytes than its elements
// (`chunk_bytes`): HDF5 reads such a chunk as its bytes followed by memory nobody wrote (a
// damaged file; HDF5 itself never stores one).  When so, an error naming the chunk (its first
// element, `offset`, `rank` values) and what is wrong is pushed on HDF5's stack: callers
// refuse the read rather than hand the chunk to HDF5.  `size_kept` marks (a bit per place
// in the pipeline) the filters that give as many bytes as they take (the shuffle): a chunk
// whose mask leaves only such filters applied is refused the same way when stored short.
bool short_unfiltered_chunk(int rank, const hsize_t* offset, int nfilters,
                            const StoredChunk& stored, std::uint64_t chunk_bytes,
                            std::uint32_t size_kept = 0) noexcept;
// What the readers return when they refused such a chunk (never handed to HDF5 instead).
inline constexpr int kChunkRefused = -20;

// Writes `size` bytes as the stored chunk whose first element is at `offset`, with
// `filter_mask` (0: every filter of the pipeline applied).  Where no filter is applied (none
// in the pipeline, or every one masked) the bytes must be exactly one chunk's: HDF5 would
// overrun its buffers with any other size.  0, or -1 on failure.  A loop storing many chunks
// of one dataset uses a ChunkWriter instead, which learns the dataset once.
herr_t write_stored_chunk(hid_t dataset_id, const hsize_t* offset, const void* data, size_t size,
                          uint32_t filter_mask = 0) noexcept;

}  // namespace vx
