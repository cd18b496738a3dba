// The public raw-chunk queries of a dataset (a leaf's chunk_info and read_chunk): where a
// chunk is stored, and its stored bytes, as they are in the file.
//
// What a dataset needs is learned once per identifier (its rank, chunk shape, pipeline, chunk
// index, file), never per chunk; in a file open for writing, its extent again for an offset
// past the one known.
// Where the index is a version-1 B-tree in a file read directly, the index is read from the
// file's bytes (ChunkBtree): a chunk is located by a search in memory and its bytes read at
// the address found, so that read_chunk returns exactly the bytes at the address chunk_info
// names, at the cost of a search however many chunks there are.  In a file open for writing,
// HDF5's unwritten data of the dataset is written out before the index is read, and read
// again once something was written (vx::data_epoch moved): only for datasets whose writers
// all note their writes in this copy of the helpers.  Otherwise HDF5 answers: its search and
// H5Dread_chunk (with the mask) for read_chunk, H5Dget_chunk_info_by_coord for chunk_info
// (the only way to an address there; a walk of the index on HDF5 1.10, as it is for h5py).
//
// A stored size that cannot be right is refused before anything is allocated or read, with
// an error naming the chunk: an unfiltered chunk (no filter, or every one skipped) of other
// than its elements' bytes, or a chunk running past the end of the file.
//
// Plain functions over HDF5 identifiers, no Python object: callers may release the
// interpreter lock around them.  One query at a time per dataset (a mutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <hdf5.h>

#include "chunk/locations.h"

namespace vx {

class ChunkQueries {
public:
    // `writes_noted`: every write to the dataset in this process moves vx::data_epoch() as
    // this copy of the helpers counts it (written through this module).  Else, in a file
    // open for writing, HDF5 answers every query, its unwritten data written out first.
    explicit ChunkQueries(bool writes_noted);
    ~ChunkQueries();
    ChunkQueries(const ChunkQueries&) = delete;
    ChunkQueries& operator=(const ChunkQueries&) = delete;

    // The dataset's rank (learned on first use); -1 when HDF5 failed (its stack says why).
    int rank(hid_t dataset_id) noexcept;

    // Where the chunk whose first element is at `offset` is stored: its address counted from
    // the file's start (user block included), stored size and filter mask.  `unstored` when no
    // chunk is stored there; `error` with HDF5's error stack saying why (an offset that is not
    // a chunk's first element inside the extent among them).
    ChunkStatus info(hid_t dataset_id, const hsize_t* offset, StoredLocation& out) noexcept;

    // What read() gives.
    enum class Read { ok, unstored, error, too_short };
    // Reads the stored bytes of the chunk at `offset` into `dest` (`room` bytes; `too_short`
    // when they do not fit, `out.size` telling how many they are), or, `dest` null, into
    // memory malloc'd for them (`*owned`, for the caller to free: null for 0 bytes).  `out`:
    // the chunk's size and filter mask.  `error`: HDF5's stack says why.
    Read read(hid_t dataset_id, const hsize_t* offset, void* dest, size_t room, void** owned,
              StoredLocation& out) noexcept;

    // Marks the dataset as closing (before its identifier is closed): a read from the file's
    // descriptor running meanwhile then fails rather than return bytes of another file.
    void retire() noexcept;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The queries kept for `dataset_id` (made on first use, `writes_noted` as ChunkQueries');
// null when memory ran out.  Keep the reference while using it; forget_chunk_queries (before
// the identifier is closed) retires and drops it.
std::shared_ptr<ChunkQueries> chunk_queries(hid_t dataset_id, bool writes_noted) noexcept;
void forget_chunk_queries(hid_t dataset_id) noexcept;

}  // namespace vx
