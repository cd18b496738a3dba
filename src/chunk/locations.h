// Stored bytes read straight from the file, outside HDF5's I/O: for the readers that know
// exactly which bytes of a stored chunk (or of a contiguous dataset) they need, one pread of
// those bytes replaces HDF5 reading the whole chunk and copying it again.
//
// Only files opened with the default POSIX driver (sec2) and no page buffer qualify: HDF5
// then keeps no raw data of its own but the chunk cache and the sieve buffer of datasets
// written through this process, and flush_for_direct_reads writes those out.  Everything
// else (other drivers, external or virtual storage, unstored chunks) is for the caller to
// read through HDF5.
//
// Addresses here are relative to the file's base address (the end of the user block), as HDF5
// keeps them inside; DirectFile adds that base itself.  HDF5's chunk queries do not agree on
// this across releases (1.10 reports chunk addresses relative to the base, later 1.14 ones
// from the start of the file): chunk_address_rules() finds out once, by a probe of the
// library actually loaded, and every chunk address is brought to one meaning here.  No
// address or size read from the file is trusted for anything but a read: a short read (the
// file ends earlier) is a failure.
//
// Plain functions over HDF5 identifiers and a descriptor, no Python object: callers may
// release the interpreter lock around them.  The descriptor belongs to HDF5 and stays valid
// as long as the dataset the DirectFile was taken from is open.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include <hdf5.h>

#include "chunk/stored_chunks.h"

namespace vx {

class ChunkBtree;

// The file of one dataset, as direct reads see it.
struct DirectFile {
    int fd = -1;
    std::uint64_t base = 0;  // the user block's size: added to every HDF5 address
    bool writable = false;   // opened for writing: flush_for_direct_reads is needed after writes

    bool valid() const noexcept { return fd >= 0; }
};

// Fills `out` when the file of `dataset_id` can be read directly (sec2 driver, no page
// buffer); false otherwise, with HDF5's error stack cleared.
bool open_direct_file(hid_t dataset_id, DirectFile& out) noexcept;

// Makes what HDF5 holds unwritten for `dataset_id` (dirty chunks in its chunk cache, its
// sieve buffer) reach the file, so that direct reads see the data HDF5 would return.  A file
// opened read-only has nothing unwritten: true at once.  Call it before the first direct read
// after any write through this process.  false when HDF5 failed.
bool flush_for_direct_reads(hid_t dataset_id, const DirectFile& file) noexcept;

// Reads exactly `n` bytes at HDF5 address `addr` into `dest`.  false on an I/O error, an
// address past what a file offset can hold, or a file that ends earlier.
bool read_file_bytes(const DirectFile& file, std::uint64_t addr, void* dest, size_t n) noexcept;

// Reads the `n` bytes at `addr` into the buffers of `iov` (`iovcnt` of them, in order, their
// lengths adding up to `n`), in as few system calls as it can.  false as read_file_bytes.
bool read_file_scatter(const DirectFile& file, std::uint64_t addr, const struct iovec* iov,
                       size_t iovcnt, size_t n) noexcept;

// Where a dataset's bytes are stored: an HDF5 address (relative to the base, as HDF5 keeps
// it), the stored size, and for chunks the filter mask they were stored with.
struct StoredLocation {
    std::uint64_t addr = 0;
    std::uint64_t size = 0;
    std::uint32_t filter_mask = 0;
};

// The location of the chunk whose first element is at `offset` (a multiple of the chunk
// shape, inside the extent).  `unstored` when nothing is stored there; an error when its
// bytes would run past what a file offset can hold (a damaged address).
ChunkStatus locate_stored_chunk(hid_t dataset_id, const hsize_t* offset,
                                StoredLocation& out) noexcept;

// The location of a contiguous dataset's elements (`size` is the storage size).  `unstored`
// when its storage is not allocated yet, or lies outside the file (external storage); an
// error for any other layout, or a damaged address as locate_stored_chunk.
ChunkStatus locate_contiguous(hid_t dataset_id, StoredLocation& out) noexcept;

// How the loaded HDF5 reports chunks, found once per process by writing a small file with a
// user block in memory and finding the chunks' bytes in its image.
struct ChunkAddressRules {
    bool known = false;           // the probe worked: chunk addresses can be trusted
    bool info_from_start = false;  // H5Dget_chunk_info_by_coord counts from the file's start
    bool can_walk = false;         // H5Dchunk_iter is there and reports as the probe expects
    bool walk_from_start = false;  // H5Dchunk_iter's addresses count from the file's start
};
const ChunkAddressRules& chunk_address_rules() noexcept;

// checked_chunk_storage_size as the public chunk queries (chunk_info, read_chunk) answer it,
// right also for chunks HDF5 holds in its chunk cache: a dirty chunk of a single-chunk index,
// which HDF5 (1.10 and 1.14) calls unstored until it is written out (the dataset is flushed
// and asked again), and an unstored chunk of a dataset without filters indexed by an
// extensible array, which HDF5 1.10 calls stored once its own read holds it (the chunk is
// read with H5Dread_chunk, which drops it from the cache, and asked again: a read of one
// chunk's bytes where it is stored).
ChunkStatus public_chunk_storage_size(hid_t dataset_id, const hsize_t* offset,
                                      hsize_t* stored) noexcept;

// H5Dget_chunk_info_by_coord with the address counted from the file's start (user block
// included) on every HDF5 release, HADDR_UNDEF for a chunk not stored.  Negative when HDF5
// failed, or when the address rules could not be found out (with an error pushed).
herr_t chunk_info_by_coord(hid_t dataset_id, const hsize_t* offset, unsigned* filter_mask,
                           haddr_t* file_address, hsize_t* size) noexcept;

// Whether the chunk index of `dataset_id` (chunked) is an extensible array (or its kind cannot
// be learned).  Its walks (H5Dchunk_iter, and H5Dget_chunk_info_by_coord for a chunk it does
// not find) cover every entry its header claims, calling back only for stored ones: a damaged
// count (hundreds of billions) spins inside HDF5 where no callback can stop it, while HDF5's
// own reads look each chunk up directly.  Such datasets are never located chunk by chunk.
bool extensible_array_index(hid_t dataset_id) noexcept;

// Chunk locations of one dataset looked up once each: the reader holding it drops it
// (clear()) whenever vx::data_epoch() moved, as chunks may have been stored elsewhere.
// In a file open read-only whose dataset is indexed by a version-1 B-tree, the index is read
// from the file's bytes (ChunkBtree): any chunk is found at the cost of a search in memory,
// whatever their number.  Otherwise, where HDF5 can list every chunk in one walk of the chunk
// index (1.14's H5Dchunk_iter), the first lookup lists them all; failing that, each chunk is
// looked up on its own, which HDF5 1.10 does by walking the index from its start (callers
// bound the number of chunks then).
class ChunkLocations {
public:
    ChunkLocations();
    ~ChunkLocations();
    ChunkLocations(const ChunkLocations&) = delete;
    ChunkLocations& operator=(const ChunkLocations&) = delete;

    // Whether the chunks of `dataset_id` are found in the index's bytes (ChunkBtree), tried
    // once per dataset identifier: a caller may then locate any number of chunks.
    bool reads_index(hid_t dataset_id) noexcept;
    // The location of the chunk with linear index `key` (row-major over the grid of chunks
    // covering the current extent) whose first element is at `offset`.
    ChunkStatus find(hid_t dataset_id, std::uint64_t key, const hsize_t* offset,
                     StoredLocation& out) noexcept;
    // What the index's bytes gave stays valid: only read-only files are read so.
    void clear() noexcept;
    // Whether a lookup was made since the last clear() (and so the walk, where HDF5 walks).
    bool tried() const noexcept { return tried_; }
    // The most chunks one walk lists; a dataset with more is looked up chunk by chunk.
    static constexpr std::uint64_t kMaxWalked = std::uint64_t{1} << 20;
    // Whether chunks are found in one walk of the index with this HDF5 (of this dataset's
    // index: never an extensible array's, whose walk a damaged header makes endless).
    static bool walks() noexcept;
    static bool walks(hid_t dataset_id) noexcept;
    // Chunks listed by walks, since the process started (for tests).
    static std::uint64_t walked_chunks() noexcept;

private:
    struct Known {
        StoredLocation where;
        bool stored;
    };
    bool walk(hid_t dataset_id) noexcept;
    std::unordered_map<std::uint64_t, Known> known_;
    bool walked_ = false;  // known_ lists every stored chunk: a chunk not in it is unstored
    bool tried_ = false;   // a walk was tried since the last clear()
    std::unique_ptr<ChunkBtree> btree_;  // open: chunks are found in the index's bytes
    hid_t btree_of_ = H5I_INVALID_HID;   // the dataset it was tried for
};

}  // namespace vx
