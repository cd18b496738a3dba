// The slice reader an array node keeps (vx::ArrayReader), apart from the plain helper
// functions of array_opt.h.  Its parts, each in a file of its own in this folder:
//
//   array_reader.cpp   the entry points, and the choice made for every chunk of a read:
//                      kept decoded, the file's bytes, decoded here, or HDF5
//   dataset_view.cpp   what it looks up once per dataset (layout, chunk shape, filter, budget)
//   file_reads.cpp     where it finds bytes outside HDF5: runs of unfiltered chunks and
//                      contiguous datasets, and points, read from the file's descriptor;
//                      and what a file allows, found once per file (file_facts.h)
//   kept_chunks.*      what it keeps: decoded chunks within the chunk-cache budget, and the
//                      chunks lately read in part
//   chunk_decode.cpp   how it decodes a chunk or a part: Blosc, Blosc2 frames
//   b2nd_parts.*       parts of a b2nd frame decoded block by block (also the helpers'
//                      path), and plain Blosc2 frames decoded whole
//   b2nd_blocks.*      parts of a b2nd frame from the bytes of their blocks alone
//   blosc1_chunks.*    whole Blosc chunks decoded and encoded as the filter does
//   chunk_writes.cpp   boxes of whole chunks encoded here and stored with H5Dwrite_chunk
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <hdf5.h>

namespace vx {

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
// For chunked datasets whose elements need no conversion, stored with Blosc alone, or with
// Blosc2 alone (`blosc2_direct` true), slices of unit steps are read chunk by chunk: parts
// from chunks it holds are copied; chunks the slice covers whole are read and decoded
// straight into the result (a compressed chunk read whole again is decoded into the kept
// chunks instead, while they get used); a part of a chunk not held is read from the chunk
// read and decoded whole into the kept chunks (Blosc and plain Blosc2 chunks), or, for b2nd
// chunks, decoded block by block (from the stored bytes of those blocks alone, read straight
// from files under the POSIX driver: b2nd_blocks.h), the chunk being decoded whole and kept
// once its parts have cost a few chunks' decoding.  Everything else, and any chunk that is
// not stored or was stored with its filters skipped, goes through HDF5 (and its chunk cache);
// a chunk stored with its filters skipped in fewer bytes than its elements is refused, here
// and, checked first (vx::SkippedFilterCheck), before HDF5 reads a filtered dataset itself
// (in bands of whole chunks when the slice touches many: banded_read.h).
//
// Unfiltered chunks (where the reader can find where each is stored: State::few_chunks) and
// contiguous datasets in a file read directly (file_bytes.h) are read from the file's bytes:
// just the runs of a part (or of a whole chunk) straight into the result, an unfiltered
// chunk asked for again soon after being read whole and kept instead (while kept chunks get
// used).  Slices of unfiltered datasets read otherwise go through HDF5 whole, in one call,
// but for parts of chunks kept, or read whole into the kept chunks through HDF5's element
// path: at once for a slice no larger than a chunk (of chunks of at most 32 KiB), or when
// asked for again soon after.
// In a file open for writing, the first read after a write goes through HDF5, and HDF5's
// unwritten data for the dataset is flushed before the next one.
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
    // earlier; in a file open for writing, such parts are read through HDF5;
    // vx::kChunkRefused when a chunk is stored with its filters skipped in fewer bytes than
    // its elements, HDF5's error stack naming it: never handed to HDF5, which would read it
    // as memory nobody wrote).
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

    // Whether the reader decodes the deflated chunks of `dataset_id` itself (HDF5's deflate and
    // shuffle, the chunk index read from the file's bytes): false too when it cannot tell.
    bool decodes_deflate(hid_t dataset_id, hid_t type_id) noexcept;
    // Before HDF5's own read of the selection of `file_space` (a dataspace of the dataset):
    // refuses a chunk it touches that HDF5 would read as its bytes and memory nobody wrote
    // (vx::SkippedFilterCheck: chunks checked are remembered).  0, or
    // vx::kChunkRefused (HDF5's error stack names the chunk), -12 when memory ran out.
    herr_t check_selection(hid_t dataset_id, hid_t file_space) noexcept;
    // As check_selection, for the hyperslab start/step/count (the dataset's rank each).
    herr_t check_hyperslab(hid_t dataset_id, int rank, const hsize_t* start, const hsize_t* step,
                           const hsize_t* count) noexcept;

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
