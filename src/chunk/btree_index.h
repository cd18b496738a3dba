// A dataset's chunk index read from the file's own bytes, where it is a version-1 B-tree: the
// index of every chunked dataset in files of HDF5's earliest format (this library's own files,
// and most files written elsewhere).  HDF5 looks a chunk up by a search that costs thousands
// of instructions even with the index in its cache, and has no cheap way to list the chunks
// before 1.14 (H5Dget_chunk_info_by_coord walks the index from its start on 1.10); decoded
// here once, the nodes give any chunk's address, stored size and filter mask in a binary
// search per level.
//
// Only files opened read-only are read so: HDF5 then holds nothing of the index unwritten,
// and nothing changes it while they are open.  Everything is checked as it is read (the
// object header's layout message against the dataset's chunk shape and element size; each
// node's signature, type, level, entry count and key order; the first chunk against HDF5's
// own answer).  What the reader cannot follow (another header layout, a first chunk HDF5
// places elsewhere) leaves the dataset to HDF5: open() says no.  What proves the index
// damaged (a node's signature, type, level, entry count, keys out of order or not on the
// chunk grid, an element offset other than 0, an undefined child, a node or chunk past the
// end of the file HDF5 reads) is noted for the dataset (note_damaged_chunk_index): from then
// on every read of it is refused, never handed to HDF5, which would read intact chunks as
// their fill value or crash.  Nodes are kept decoded up to a bound, then read again.
//
// Plain functions over HDF5 identifiers and a descriptor, no Python object.  Not thread-safe:
// one per reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <hdf5.h>

#include "chunk/locations.h"

namespace vx {

class ChunkBtree {
public:
    // `max_entries`: the decoded entries kept at most (about 40 bytes each at rank 2); past
    // that the nodes are dropped and read again as lookups need them.
    explicit ChunkBtree(size_t max_entries = size_t{1} << 16);
    ~ChunkBtree();
    ChunkBtree(const ChunkBtree&) = delete;
    ChunkBtree& operator=(const ChunkBtree&) = delete;

    // Prepares to find the chunks of `dataset_id` (chunked, its file read-only) in `file`'s
    // bytes.  false, holding nothing, when its index is another kind, the file is writable or
    // not read directly, or what was read does not check out (counted by refused()).
    bool open(hid_t dataset_id, const DirectFile& file) noexcept;
    bool is_open() const noexcept { return rank_ > 0; }
    // A node did not check out since it was opened: no lookup is made here any more (the
    // index is damaged, and its dataset refused: refuse_damaged_chunk_index).
    bool failed() const noexcept { return failed_; }
    void close() noexcept;
    // Forgets the decoded nodes (kept open).
    void forget_nodes() noexcept;

    // The chunk whose first element is at `offset` (the dataset's rank of values, multiples
    // of the chunk shape).  `unstored` when the index holds no such chunk; `error` when a
    // node does not check out or cannot be read, and for every lookup after that (nothing
    // pushed on HDF5's stack; the damage is noted: refuse_damaged_chunk_index).
    ChunkStatus find(const hsize_t* offset, StoredLocation& out) noexcept;

    // Chunks found so, and indexes that did not check out, since the process started (tests).
    static std::uint64_t lookups() noexcept;
    static std::uint64_t refused() noexcept;

    struct Node;

private:
    void proved_damaged() noexcept;
    const Node* node(std::uint64_t addr, int level);
    bool read_node(std::uint64_t addr, int level, Node& out);
    void forget_leaves() noexcept;
    ChunkStatus search(const std::uint64_t* target, StoredLocation& out);

    DirectFile file_;
    hid_t dataset_ = H5I_INVALID_HID;
    std::uint64_t eoa_ = 0;       // the end of the file HDF5 reads (relative to the base)
    const char* why_ = nullptr;   // what the last node that did not check out showed
    int rank_ = 0;  // of the dataset; the keys have one more (the element's bytes)
    unsigned sizeof_addr_ = 8;
    unsigned two_k_ = 0;  // the most entries a node holds
    std::uint64_t root_ = 0;
    bool empty_ = false;   // no chunk was ever stored
    bool failed_ = false;  // a node did not check out: everything is HDF5's
    int root_level_ = 0;
    std::uint64_t chunk_[H5S_MAX_RANK + 1] = {};  // the last: the element's size
    std::unordered_map<std::uint64_t, std::unique_ptr<Node>> nodes_;
    size_t held_entries_ = 0, max_entries_;
    std::vector<unsigned char> buffer_;
};

// Datasets whose chunk index read from the file's bytes proved damaged, by identifier (HDF5
// never hands an identifier out twice in a process), shared by every reader and check.
void note_damaged_chunk_index(hid_t dataset_id, const char* why) noexcept;
// Whether `dataset_id` was noted so; if it was, an error naming the dataset and the damage is
// pushed on HDF5's stack (the caller refuses the read).  No lock while nothing was noted.
bool refuse_damaged_chunk_index(hid_t dataset_id) noexcept;

}  // namespace vx
