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

#include <hdf5.h>

#include "chunk/stored_chunks.h"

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
// -9 closing the memory dataspace, -10 closing the dataspace, -11 reading a scalar dataset,
// vx::kChunkRefused a chunk stored with its filter skipped in fewer bytes than its elements
// (never read through HDF5, which would read it as memory nobody wrote).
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

// Reads the box [file_start, file_start + count) of the dataset through HDF5 into the box at
// `dest_start` of the C-order array of shape `out_shape` at `data`.  0/-1.
int read_box_through_hdf5(hid_t dataset_id, hid_t type_id, int rank, const hsize_t* file_start,
                          const hsize_t* count, const hsize_t* dest_start,
                          const hsize_t* out_shape, void* data);
}  // namespace vx
