// Stored chunks read and written as they are in the file, outside HDF5's filter pipeline:
// the unit every direct chunk path (arrays' Blosc2 slices, tables' whole-chunk reads and
// writes) goes through.
//
// Chunks are found and read through HDF5 itself (H5Dget_chunk_storage_size, H5Dread_chunk,
// H5Dwrite_chunk): the cost does not grow with the chunk's position in the dataset, every
// file driver, user block and unflushed write is handled by HDF5, and what is read stays
// coherent with HDF5's chunk cache.  No file is ever reopened by name and no frame header's
// lengths are trusted for I/O: the stored size comes from HDF5.
//
// Plain functions over HDF5 identifiers, no Python object: callers may release the
// interpreter lock around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>

#include <hdf5.h>

#include "skipped_filter_check.h"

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

// A chunk's first element as errors name it, "(r, c, ...)".
struct ChunkOffsetText {
    ChunkOffsetText(int rank, const hsize_t* offset) noexcept;
    char text[H5S_MAX_RANK * 21 + 3];
};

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
// The bits of short_unfiltered_chunk's `size_kept` for the pipeline of `dcpl`: 0 where HDF5
// cannot say.
std::uint32_t size_keeping_filters(hid_t dcpl) noexcept;
// Whether the settings of HDF5's deflate or shuffle in the pipeline of `dcpl` are damaged:
// those HDF5's filters refuse (a deflate level past 9, other than one value; a shuffle of
// more than one value), and a shuffle by another element size than the type's (`element`
// bytes), which HDF5 would undo into wrong elements.  When so, `text` (`size` bytes) says
// what is wrong.
bool damaged_filter_settings(hid_t dcpl, size_t element, char* text, size_t size) noexcept;

// What the readers return when they refused such a chunk (never handed to HDF5 instead).
inline constexpr int kChunkRefused = -20;

// Writes `size` bytes as the stored chunk whose first element is at `offset`, with
// `filter_mask` (0: every filter of the pipeline applied).  Where no filter is applied (none
// in the pipeline, or every one masked) the bytes must be exactly one chunk's: HDF5 would
// overrun its buffers with any other size.  0, or -1 on failure.  A loop storing many chunks
// of one dataset uses a ChunkWriter instead, which learns the dataset once.
herr_t write_stored_chunk(hid_t dataset_id, const hsize_t* offset, const void* data, size_t size,
                          uint32_t filter_mask = 0) noexcept;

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

// The name of a file held in memory only, for one probe or scratch use (`purpose`): unique in
// the process (its id, this copy of the helpers, and a count of the names made here), since
// HDF5 makes a file of a name already open in no way, and a probe that cannot make its file
// learns nothing.
struct InMemoryFileName {
    explicit InMemoryFileName(const char* purpose) noexcept;
    char text[160];
};

// A dataset of 16 bytes in chunks of 8 with the shuffle filter, in a file held in memory only
// (open until the dataset is closed, named for `purpose`): what the probes of how the loaded
// HDF5 behaves write and query.  H5I_INVALID_HID when it could not be made; a probe then
// answers on the safe side.
hid_t make_probe_dataset(const char* purpose) noexcept;

// H5Dwrite_chunk (same arguments and result) through a ChunkWriter made for this one chunk:
// for callers storing a single chunk.
herr_t direct_write_chunk(hid_t dataset_id, uint32_t filter_mask, const hsize_t* offset,
                          size_t size, const void* data) noexcept;

// direct_write_chunk for a dataset the caller knows to have no filter: both flaws concern
// filter masks, which mean nothing there, so the write is H5Dwrite_chunk alone (no lookup
// per chunk).  `size` must be exactly one chunk's bytes.
herr_t direct_write_unfiltered_chunk(hid_t dataset_id, const hsize_t* offset, size_t size,
                                     const void* data) noexcept;

// The lengths a c-blosc2 contiguous frame claims in its header: the header's and the whole
// frame's, in bytes.
struct FrameLengths {
    size_t header = 0;
    size_t frame = 0;
};

// Reads the lengths from the header of the frame held in the `size` stored bytes at `bytes`.
// False unless the bytes start a c-blosc2 frame whose claimed lengths fit inside them
// (header <= frame <= size): a truncated or damaged chunk is refused before any decoder
// is pointed at it.
bool blosc2_frame_lengths(const unsigned char* bytes, size_t size, FrameLengths& out) noexcept;

// The most bytes a stored Blosc2 frame of one chunk of `chunk_bytes` uncompressed bytes may
// take: the chunk, c-blosc2's worst-case chunk overhead, and room for the frame's header,
// index and trailer.  0 when that does not fit in a size_t.
size_t blosc2_frame_bound(uint64_t chunk_bytes) noexcept;

// A count of the writes made to datasets through this module's copy of the helpers (every
// write, append and extent change of the array helpers and write_stored_chunk count, and
// callers writing through HDF5 themselves call note_data_written after they did).  What a
// reader keeps from a dataset (decoded chunks, its extent) is valid only while the count
// stays what it was when the reader took it: read the count before reading the data.
std::uint64_t data_epoch() noexcept;
void note_data_written() noexcept;

// Notes a write (note_data_written) when it goes out of scope: after the write it guards,
// whether that succeeded or not.
struct DataWriteNote {
    DataWriteNote() = default;
    DataWriteNote(const DataWriteNote&) = delete;
    DataWriteNote& operator=(const DataWriteNote&) = delete;
    ~DataWriteNote() { note_data_written(); }
};

// A count of the chunks stored with a filter mask and bytes a caller gave (write_stored_chunk
// with a mask, and callers storing such chunks themselves call note_masked_chunk_written):
// what SkippedFilterCheck keeps is valid while it stays the same.
std::uint64_t masked_chunk_epoch() noexcept;
void note_masked_chunk_written() noexcept;

}  // namespace vx
