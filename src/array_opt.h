// Optimised array access: the array creator of the Array type, the n-dimensional slice
// reader with its direct Blosc2 path, and the index readers of the column indexes.
//
// Plain functions over HDF5 identifiers; no state between calls, no Python object, so
// callers may release the interpreter lock around them.  On failure each closes what it
// opened with HDF5's automatic error printing suspended.
//
// The signatures of the five index readers (H5ARRAYOinit_readSlice ... H5ARRAYOreadSliceLR)
// are an interface to the index module seekcore: change them only together with it.
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>

#include <hdf5.h>

#include "chunk_frame.h"

// Creates the array dataset `dset_name` under `loc_id` (see H5ARRAYmake in array.h for the
// extents, chunking, fill value, filters and initial data).  For Blosc2 the filter's block
// size is `block_size` (bytes, low 32 bits stored), or, when it is 0, the block size
// libblosc2 would choose for one chunk.  Returns the new dataset (the caller closes it) or -1.
hid_t H5ARRAYOmake(hid_t loc_id, const char* dset_name, const char* obversion, int rank,
                   const hsize_t* dims, int extdim, hid_t type_id, const hsize_t* dims_chunk,
                   std::uint64_t block_size, const void* fill_data, int compress,
                   const char* complib, int shuffle, int fletcher32, hbool_t track_times,
                   const void* data);

// Reads the slice start/stop/step (one entry per dimension) of `dataset_id` densely, in C
// order, into `data`, elements in `type_id`.  With `blosc2_support` true, every step 1 and
// the environment variable BLOSC2_FILTER unset or 0, it first reads the Blosc2 chunks'
// stored frames through HDF5 and decodes them itself; whenever that path cannot be used, or
// a chunk's frame is refused, it reads through HDF5's filter.  `filename` is not used (kept
// for the callers).  0, or a negative code: -1 dataspace, -2 rank, -3 extent, -4 a stop
// beyond the extent ("Asking for a range of rows exceeding the available ones!." on stdout),
// -5 closing the dataspace after a direct read, -6 selection, -7 memory dataspace, -8 read,
// -9 closing the memory dataspace, -10 closing the dataspace, -11 reading a scalar dataset.
herr_t H5ARRAYOreadSlice(const char* filename, hbool_t blosc2_support, hid_t dataset_id,
                         hid_t type_id, const hsize_t* start, const hsize_t* stop,
                         const hsize_t* step, void* data);

// The direct Blosc2 read of the slice [start, stop) (rank entries each) into `data` (dense,
// shape stop - start).  Only for datasets whose one filter is Blosc2, with chunks stored as
// b2nd arrays and elements needing no conversion into `type_id`; any file driver.  Chunks
// that are not stored, or were stored without the Blosc2 filter, are read through HDF5.
// `filename` is not used (kept for the callers).  0, or a negative code (the caller then
// reads through HDF5; with BLOSC_TRACE set the reason is printed on stderr): -1 dataspace,
// -2 creation property list, -3 no Blosc2 entry or fewer than 3 values, -4 chunk shape,
// -8 closing the dataspace, -12 other filters in the pipeline, -14 elements that need a
// conversion, -15 a rank whose chunks are not b2nd arrays, -16 a stop beyond the extent,
// -51 a chunk could not be read or its frame was refused.
int get_blosc2_slice(const char* filename, hid_t dataset_id, hid_t type_id, int rank,
                     const hsize_t* start, const hsize_t* stop, void* data);

namespace vx {
// What the direct path keeps from chunk to chunk of one read: the buffer its stored frames
// are read into through HDF5 (vx::read_stored_chunk).
struct B2ndChunkSource {
    ChunkBuffer buffer;

    B2ndChunkSource() = default;
    B2ndChunkSource(const B2ndChunkSource&) = delete;
    B2ndChunkSource& operator=(const B2ndChunkSource&) = delete;
};
}  // namespace vx

// Reads the part [slice_start, slice_stop) of the chunk at grid coordinates `chunk_coords`
// (the chunk covering chunk_coords[i] * chunk_shape[i] ...) into `dest`: the first element
// of a box inside a C-order array of shape `dest_shape` that runs `dest_size` bytes from
// `dest`.  The chunk's stored bytes are read through HDF5 into `src`'s buffer (a stored size
// beyond what a frame of this chunk can take is refused before allocating), the frame's
// header is checked against the stored size, the chunk shape and `typesize` (the element
// size), and only the blocks the part touches are decoded, straight into `dest`.  0 read;
// 1 the chunk holds no frame (not stored, or stored without the Blosc2 filter); -1 failure,
// `dest` possibly part-written (with BLOSC_TRACE set, printed on stderr).
int read_chunk_slice_b2nd(vx::B2ndChunkSource& src, hid_t dataset_id, const hsize_t* chunk_coords,
                          int rank, const hsize_t* chunk_shape, std::int32_t typesize,
                          const std::int64_t* slice_start, const std::int64_t* slice_stop,
                          void* dest, const std::int64_t* dest_shape, std::int64_t dest_size);

// ---------------------------------------------------------------- index readers

// Creates the 2-D memory dataspace (1, count) into `*mem_space_id` (the caller closes it).
// 0/-1.
herr_t H5ARRAYOinit_readSlice(hid_t dataset_id, hid_t* mem_space_id, hsize_t count);

// Reads elements [start, stop) of row `row` of a 2-D dataset into `data`.  0/-1.
herr_t H5ARRAYOread_readSlice(hid_t dataset_id, hid_t type_id, hsize_t row, hsize_t start,
                              hsize_t stop, void* data);

// As H5ARRAYOread_readSlice, through the caller's memory dataspace `mem_space_id` (which
// holds stop - start elements and stays open).  0/-1.
herr_t H5ARRAYOread_readSortedSlice(hid_t dataset_id, hid_t mem_space_id, hid_t type_id,
                                    hsize_t row, hsize_t start, hsize_t stop, void* data);

// The same as H5ARRAYOread_readSortedSlice.  0/-1.
herr_t H5ARRAYOread_readBoundsSlice(hid_t dataset_id, hid_t mem_space_id, hid_t type_id,
                                    hsize_t row, hsize_t start, hsize_t stop, void* data);

// Reads elements [start, stop) of a 1-D dataset into `data`.  0/-1.
herr_t H5ARRAYOreadSliceLR(hid_t dataset_id, hid_t type_id, hsize_t start, hsize_t stop,
                           void* data);

namespace vx {
// Chunks read by the direct Blosc2 path since the process started (all threads).
std::uint64_t b2nd_direct_chunk_reads() noexcept;

// Decodes the c-blosc buffer of `size` stored bytes at `src` into `dest`, which it must fill
// exactly (`dest_size` bytes, one chunk); false for anything else or a damaged buffer.
bool blosc1_decode_chunk(const void* src, size_t size, void* dest, size_t dest_size) noexcept;

// Compresses the chunk of `nbytes` at `src` into `dest` (`capacity` bytes) as the Blosc filter
// does with the same settings (`compcode` negative: its default compressor), so that the bytes
// are the filter's own.  The compressed size, 0 when it would not shrink (the filter then
// leaves the chunk unfiltered), -1 on failure.
long blosc1_encode_chunk(const void* src, size_t nbytes, void* dest, size_t capacity, int clevel,
                         int shuffle, size_t typesize, int compcode) noexcept;

// How ArrayReader's reads went since the process started (all threads, all readers), in
// chunks unless said otherwise: what tests check to know which path ran.
struct ArrayReadCounters {
    std::uint64_t cache_hits = 0;      // parts copied from the reader's decoded chunks
    std::uint64_t cached = 0;          // chunks read (and decoded) whole into them
    std::uint64_t whole_direct = 0;    // chunks the slice covers, decoded straight into it
    std::uint64_t b2nd_partial = 0;    // parts decoded block by block by the b2nd path
    std::uint64_t hdf5_parts = 0;      // parts read through HDF5 (unstored chunks...)
    std::uint64_t hdf5_reads = 0;      // whole slices read through HDF5 (reads, not chunks)
    std::uint64_t chunks_written = 0;  // whole chunks written by write_slice (encoded here)
    // Read from the file's bytes with pread, outside HDF5's I/O (files under the POSIX
    // driver): parts of unfiltered chunks or of contiguous datasets straight into the result,
    // whole unfiltered chunks (into the result or the kept chunks), and point reads (calls).
    std::uint64_t file_parts = 0;
    std::uint64_t file_chunks = 0;
    std::uint64_t file_points = 0;
    std::uint64_t b2nd_from_file = 0;   // b2nd parts decoded from their blocks' bytes alone,
                                        // read straight from the file (also in b2nd_partial)
    std::uint64_t b2nd_file_bytes = 0;  // the bytes those parts read (bytes, not chunks)
};
ArrayReadCounters array_read_counters() noexcept;

// The slice reader one array node keeps: what does not change between its reads (the
// dataset's extent, its dataspace, layout, chunk shape and filter) is looked up once, and
// recently read chunks are kept decoded, up to the dataset's chunk-cache size.
//
// For chunked datasets whose elements need no conversion, stored without filters, with
// Blosc alone, or with Blosc2 alone (b2nd chunks, `blosc2_direct` true), slices of unit steps are read chunk by
// chunk: parts from chunks it holds are copied; chunks the slice covers whole are read and
// decoded straight into the result (not kept); a part of a chunk not held is read from the
// chunk read (and decoded) whole into the cache (unfiltered and Blosc chunks), or, for Blosc2, decoded block by
// block (from the stored bytes of those blocks alone, read straight from files under the
// POSIX driver: b2nd_blocks.h), the chunk being decoded whole into the cache only when it is
// asked for again soon after.  Everything else, and any chunk that is not stored or was stored with its filters
// skipped, goes through HDF5 (and its chunk cache).
//
// Unfiltered chunks and contiguous datasets in a file read directly (file_bytes.h) are read
// from the file's bytes instead: just the runs of a part (or of a whole chunk) straight into
// the result, an unfiltered chunk asked for again soon after being read whole and kept
// instead (while kept chunks get used).  In a file open for writing, the first read after a
// write goes through HDF5, and HDF5's unwritten data for the dataset is flushed before the
// next one.
//
// Everything kept is dropped whenever vx::data_epoch() moved since it was taken (any write,
// append or extent change through the helpers or noted by the caller), or the dataset or
// memory type identifiers differ from the last read's.  One read at a time (a mutex): the
// interpreter lock may be released around read_slice.
class ArrayReader {
public:
    ArrayReader();
    ~ArrayReader();
    ArrayReader(const ArrayReader&) = delete;
    ArrayReader& operator=(const ArrayReader&) = delete;

    // As H5ARRAYOreadSlice (same arguments, same codes; -12 when memory ran out, -13 when
    // a file open for reading could not be read where the elements are stored: it ends
    // earlier; in a file open for writing, such parts are read through HDF5).
    herr_t read_slice(hid_t dataset_id, hid_t type_id, bool blosc2_direct, const hsize_t* start,
                      const hsize_t* stop, const hsize_t* step, void* data) noexcept;

    // Writes `data` (dense, extent `count`) into the box at `start` (unit steps) of a chunked
    // dataset stored without filters or with Blosc alone, elements needing no conversion:
    // chunks the box covers whole are encoded here as the filter would and stored through
    // H5Dwrite_chunk, the rest in one write through HDF5.  1 when it did not write (any other
    // dataset or box, or too little of it in whole chunks: the caller writes through HDF5),
    // 0 written, or H5ARRAYwrite_records's codes (-12: memory ran out).
    herr_t write_slice(hid_t dataset_id, hid_t type_id, const hsize_t* start, const hsize_t* count,
                       const void* data) noexcept;

    // Reads the elements at the `n` points of `coords` (n rows of the dataset's rank) into
    // `data`, in that order, elements in `type_id`, from the file's bytes: for unfiltered
    // chunked and contiguous datasets whose elements need no conversion, in a file read
    // directly (see file_bytes.h), every point in a stored chunk.  1 when it did not read (the
    // caller reads through HDF5), 0 read, -13 a file open for reading could not be read where
    // the elements are stored (it ends earlier: truncated), -12 memory ran out, other negative codes as
    // read_slice's.
    herr_t read_points(hid_t dataset_id, hid_t type_id, size_t n, const hsize_t* coords,
                       void* data) noexcept;

    // Drops everything kept (the next read looks the dataset up again).
    void reset() noexcept;

    // Marks the reader's dataset as closing: call it before its identifier is closed.  A read
    // from the file's bytes running meanwhile without the interpreter lock (or started later
    // with the identifier taken before) then fails rather than returning what it read, as the
    // file's descriptor may be another file's by then.
    void retire() noexcept { retired_.store(true, std::memory_order_seq_cst); }

    struct State;

private:
    std::mutex mutex_;
    std::atomic<bool> retired_{false};
    bool retired_meanwhile() const noexcept;
    std::unique_ptr<State> state_;
};
}  // namespace vx
