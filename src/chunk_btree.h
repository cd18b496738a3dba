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
// own answer), and anything that does not check out leaves the dataset to HDF5: open() says
// no, or find() says `error` from then on.  Nodes are kept decoded up to a bound, then read
// again.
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

#include "file_bytes.h"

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
    // A node did not check out since it was opened: every lookup is HDF5's.
    bool failed() const noexcept { return failed_; }
    void close() noexcept;
    // Forgets the decoded nodes (kept open).
    void forget_nodes() noexcept;

    // The chunk whose first element is at `offset` (the dataset's rank of values, multiples
    // of the chunk shape).  `unstored` when the index holds no such chunk; `error` when a
    // node does not check out or cannot be read, and for every lookup after that (nothing
    // pushed on HDF5's stack: the caller asks HDF5 instead).
    ChunkStatus find(const hsize_t* offset, StoredLocation& out) noexcept;

    // Chunks found so, and indexes that did not check out, since the process started (tests).
    static std::uint64_t lookups() noexcept;
    static std::uint64_t refused() noexcept;

    struct Node;

private:
    const Node* node(std::uint64_t addr, int level);
    bool read_node(std::uint64_t addr, int level, Node& out);
    void forget_leaves() noexcept;
    ChunkStatus search(const std::uint64_t* target, StoredLocation& out);

    DirectFile file_;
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

}  // namespace vx
