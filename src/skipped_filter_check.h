// The check made before HDF5 reads (or rewrites) chunks of a filtered dataset itself: a chunk
// stored with every filter skipped in fewer bytes than its elements (short_unfiltered_chunk in
// chunk_frame.h) is refused rather than handed to HDF5, which would read it as its bytes
// followed by memory nobody wrote.  chunk_frame.h includes this header.
//
// Plain functions over HDF5 identifiers, no Python object: callers may release the
// interpreter lock around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <hdf5.h>

namespace vx {

// What HDF5's own read (H5Dread) of a chunked dataset with filters may meet: a chunk that
// short_unfiltered_chunk refuses, which only the chunk's filter mask tells.  Every chunk a
// selection touches is looked up before HDF5 reads it, in one of two ways:
//  - where HDF5 lists every chunk of the index in one walk (1.14's H5Dchunk_iter; never an
//    extensible array's index, whose walk a damaged header makes endless), once a dataset's
//    reads have touched a quarter of its chunks (a whole read at once): the walk gives every
//    stored chunk's size and mask for about a third of what looking them up one by one costs,
//    and nothing more is asked until the dataset changes;
//  - otherwise chunk by chunk: its stored size (a search of the chunk index) and, for one
//    shorter than its elements, its mask (H5Dread_chunk; H5Dget_chunk_info_by_coord walks the
//    whole index on HDF5 1.10).  Chunks found right are remembered, a bit each.
// What was learned holds while the dataset identifier, its extent's chunk grid and
// masked_chunk_epoch() stay the same: a selection read again costs no HDF5 call.  (Neither
// HDF5's writes nor the writers of this library store such a chunk: only bytes and a mask a
// caller gives, which note_masked_chunk_written counts.)  Datasets without a filter are checked
// only where their index is read from the file's bytes (ChunkBtree), for an index proved
// damaged; datasets not chunked never.  A dataset whose index proved damaged is refused by
// every check (refuse_damaged_chunk_index).  Not thread-safe: one per reader.
class SkippedFilterCheck {
public:
    SkippedFilterCheck();
    ~SkippedFilterCheck();
    SkippedFilterCheck(const SkippedFilterCheck&) = delete;
    SkippedFilterCheck& operator=(const SkippedFilterCheck&) = delete;

    // Checks the chunks the selection of `file_space` (a dataspace of the dataset) touches.
    // 0: none refused; 1: one refused (HDF5's stack names it); -1: HDF5 failed.
    int selection(hid_t dataset_id, hid_t file_space) noexcept;
    // As selection, for the hyperslab start/step/count (`rank` values each; `step` null: 1).
    int hyperslab(hid_t dataset_id, int rank, const hsize_t* start, const hsize_t* step,
                  const hsize_t* count) noexcept;
    // As selection, for the `n` points of `coords` (n rows of the dataset's rank).
    int points(hid_t dataset_id, size_t n, const hsize_t* coords) noexcept;
    // Forgets what was checked.
    void clear() noexcept;

    // Chunk index walks made since the process started, all checks (for tests).
    static std::uint64_t walks() noexcept;

private:
    struct Known;
    bool learn(hid_t dataset_id) noexcept;
    bool regrid(hid_t dataset_id);
    void set_grid(const hsize_t* dims) noexcept;
    int block(hid_t dataset_id, const hsize_t* start, const hsize_t* stride,
              const hsize_t* count, const hsize_t* block);
    void maybe_walk(hid_t dataset_id, std::uint64_t touching);
    int chunk(hid_t dataset_id, const hsize_t* coords);

    hid_t dataset_ = H5I_INVALID_HID;
    std::uint64_t epoch_ = 0;
    bool learned_ = false;
    int rank_ = 0, nfilters_ = 0;
    bool active_ = false;  // something to check: filters, or an index read from the bytes
    std::uint64_t chunk_bytes_ = 0;
    std::uint64_t nchunks_ = 0;  // of the grid (0: too many to count)
    hsize_t chunk_[H5S_MAX_RANK] = {}, grid_[H5S_MAX_RANK] = {};
    std::unique_ptr<Known> known_;
};

// SkippedFilterCheck's checks for callers that keep no reader of their own (tables): one
// check per dataset identifier, kept for the datasets read lately, shared by all threads.
int check_skipped_filters(hid_t dataset_id, hid_t file_space) noexcept;
int check_skipped_filters(hid_t dataset_id, int rank, const hsize_t* start, const hsize_t* step,
                          const hsize_t* count) noexcept;
int check_skipped_filters_at(hid_t dataset_id, size_t n, const hsize_t* coords) noexcept;
// Drops what those keep of `dataset_id`: call it before the identifier is closed.
void forget_skipped_filter_check(hid_t dataset_id) noexcept;

}  // namespace vx
