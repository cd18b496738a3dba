// What HDF5's own writes (H5Dwrite, and H5Dset_extent where it cuts a chunk) must not meet in
// a chunked dataset with filters: they read back every chunk they change only in part, and
// they rewrite chunks whose index entry they may leave as it was.
//
// - A chunk stored with every filter skipped but in fewer bytes than its elements (a damaged
//   file, vx::short_unfiltered_chunk) is read by HDF5 as its bytes followed by memory nobody
//   wrote: a partial write stores heap bytes, or overruns HDF5's buffer.  Refused, with the
//   error the reads give, before anything is written.
// - HDF5 records a rewritten chunk in the chunk index only when its stored size changed: a
//   chunk stored with a filter skipped (filter mask) and rewritten, filtered, in as many bytes
//   keeps its old mask, and its filtered bytes are read back as values.  Before HDF5 rewrites
//   such a chunk it is stored again with the mask HDF5's own write gives it (encoded by HDF5,
//   in a dataset of an in-memory file with the same pipeline), through a ChunkWriter, which
//   has the index record it anew.  Not where the one filter skipped is the pipeline's only
//   compressor, one of this library's, optional: its result is never as long as its input,
//   so the rewrite changes the size whenever it changes the mask.
//
// A chunk is looked at once (its stored size, a search of the chunk index, then its bytes,
// read with H5Dread_chunk for its mask) and then remembered as fine while the dataset
// identifier and masked_chunk_epoch() stay the same: HDF5's writes and this library's
// writers never store such a chunk; only bytes and a mask a caller gives, which that epoch
// counts.  Remembering matters for cost: HDF5 writes a chunk it holds changed in its cache
// before it answers any question about it, so asking again before every small write into one
// chunk would encode the chunk each time.  Datasets without a filter (or not chunked) are
// never looked at.  Shared by all threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include <hdf5.h>

namespace vx {

// Before HDF5 writes the hyperslab start/step/count (`rank` values each; `step` null: 1) of a
// dataset.  `whole_chunks`: whether the chunks it covers whole are rewritten by HDF5 too (and
// so mended); false where the caller stores those itself through a ChunkWriter.  0: go on;
// 1: a chunk was refused (HDF5's stack names it); -1: HDF5 failed.
int prepare_hyperslab_write(hid_t dataset_id, int rank, const hsize_t* start, const hsize_t* step,
                            const hsize_t* count, bool whole_chunks = true) noexcept;

// As prepare_hyperslab_write, for the selection of `file_space` (a dataspace of the dataset).
int prepare_selection_write(hid_t dataset_id, hid_t file_space) noexcept;

// As prepare_hyperslab_write, for the `n` points of `coords` (n rows of the dataset's rank).
int prepare_points_write(hid_t dataset_id, size_t n, const hsize_t* coords) noexcept;

// Before the extent of a dataset of `rank` dimensions changes from `old_dims` to `new_dims`
// (HDF5 fills what a smaller extent cuts off a chunk, reading the chunk back; an append writes
// into the partial last chunk).  The chunks ending inside the smaller of the two extents, in a
// dimension where they differ, are looked at as partly written.  As prepare_hyperslab_write.
int prepare_extent_change(hid_t dataset_id, int rank, const hsize_t* old_dims,
                          const hsize_t* new_dims) noexcept;

// Drops what is remembered of `dataset_id`: call it before the identifier is closed.
void forget_write_checks(hid_t dataset_id) noexcept;

// A count of the checks above made since the process started: every write HDF5 makes into a
// filtered dataset's chunks (which it may then hold changed in its chunk cache) comes after
// one.  While it stays the same, nothing was written so since the count was read.
std::uint64_t checked_writes() noexcept;

}  // namespace vx
