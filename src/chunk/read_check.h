// The check made before HDF5 reads (or rewrites) chunks of a filtered dataset itself: a chunk
// stored with every filter skipped in fewer bytes than its elements (short_unfiltered_chunk in
// stored_chunks.h) is refused rather than handed to HDF5, which would read it as its bytes
// followed by memory nobody wrote.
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
// HDF5 answers no question about a chunk it holds changed in its chunk cache before it writes
// the chunk out and drops it, and when a filter then fails (a mandatory one that cannot shrink
// it) the chunk's new values are lost without a word.  So in a file open for writing, the
// dataset's changed chunks are written out first (write_out_changed_chunks), once per check
// that asks HDF5 anything: a filter's failure fails the read, and HDF5 keeps the chunk for the
// next flush or close to report again.  Only where a filter may fail (pipeline_may_fail) and
// after writes (write_checks.h's checked_writes moved since): a read that follows none asks
// HDF5 nothing more.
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
    // 0: none refused; 1: one refused (HDF5's stack names it); -1: HDF5 failed (its stack
    // says why); -2: memory ran out.
    int selection(hid_t dataset_id, hid_t file_space) noexcept;
    // As selection, for the hyperslab start/step/count (`rank` values each; `step` null: 1).
    int hyperslab(hid_t dataset_id, int rank, const hsize_t* start, const hsize_t* step,
                  const hsize_t* count) noexcept;
    // As selection, for the `n` points of `coords` (n rows of the dataset's rank).
    int points(hid_t dataset_id, size_t n, const hsize_t* coords) noexcept;
    // Forgets what was checked.
    void clear() noexcept;
    // What write_out_before_asking does, with what this check learned of `dataset_id`.
    bool write_out_first(hid_t dataset_id) noexcept;

    // Chunk index walks made since the process started, all checks (for tests).
    static std::uint64_t walks() noexcept;

private:
    struct Known;
    bool learn(hid_t dataset_id) noexcept;
    bool regrid(hid_t dataset_id);
    void set_grid(const hsize_t* dims) noexcept;
    int block(hid_t dataset_id, const hsize_t* start, const hsize_t* stride,
              const hsize_t* count, const hsize_t* block);
    bool maybe_walk(hid_t dataset_id, std::uint64_t touching);
    bool write_out(hid_t dataset_id) noexcept;
    int chunk(hid_t dataset_id, const hsize_t* coords);
    int points_in(hid_t dataset_id, size_t n, const hsize_t* coords);

    hid_t dataset_ = H5I_INVALID_HID;
    std::uint64_t epoch_ = 0;
    bool learned_ = false;
    bool writable_ = false;  // the file is open for writing, and a filter may fail
    // checked_writes() when the changed chunks were last written out (~0: never).
    std::uint64_t written_out_at_ = ~std::uint64_t{0};
    int rank_ = 0, nfilters_ = 0;
    bool active_ = false;  // something to check: filters, or an index read from the bytes
    std::uint32_t size_kept_ = 0;  // short_unfiltered_chunk's `size_kept`
    // What is wrong with the pipeline's settings (damaged_filter_settings; "": nothing).
    char damaged_[160] = {};
    int refuse_settings() noexcept;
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

// Before a caller asks HDF5 about one of the chunks of `dataset_id` itself (its stored size,
// its bytes, its place in the index): what SkippedFilterCheck does first, where a filter may
// fail in a file open for writing and writes came since.  False when HDF5 failed to write a
// changed chunk out (its stack says why); the question must then not be asked.
bool write_out_before_asking(hid_t dataset_id) noexcept;

// Writes out the chunks HDF5 holds changed in its chunk cache for `dataset_id` (H5Dflush,
// which keeps a chunk it failed to write), before a question about one of its chunks
// (H5Dget_chunk_storage_size, H5Dread_chunk) would write it out and drop it even when its
// filters fail.  False when HDF5 failed (its stack says why: a filter's failure, say).
bool write_out_changed_chunks(hid_t dataset_id) noexcept;

// Whether the pipeline of the dataset creation list `dcpl` can fail to store a chunk: it holds
// a mandatory filter that may refuse one (any but the shuffle and the checksum).  An optional
// filter that fails is skipped by HDF5, which then stores the chunk: nothing is dropped.
bool pipeline_may_fail(hid_t dcpl) noexcept;

}  // namespace vx
