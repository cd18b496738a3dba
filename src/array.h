// Array and variable-length-array dataset helpers (the H5ARRAY and H5VLARRAY groups):
// plain functions over HDF5 identifiers that keep no state, take no lock and touch no Python
// object, so callers may run them with the interpreter lock released.
//
// Conventions:
// - 0 on success and -1 on failure unless said otherwise; the H5VLARRAY appenders return 1 on
//   success.  Created datasets belong to the caller, who closes them.
// - Every identifier and scratch array a helper opens or allocates is released before it
//   returns; the caller's arrays are never freed.  HDF5's automatic error printing is left as
//   the process set it.
// - Byte-order outputs are caller buffers of at least 12 bytes ("little", "big",
//   "irrelevant" or "unsupported").
// - "Compression library not supported" (stderr) and "Asking for a range of rows exceeding
//   the available ones!." (stdout) are the only texts printed.
#pragma once

#include <hdf5.h>

// ---------------------------------------------------------------- H5ARRAY

// Creates the array dataset `dset_name` under `loc_id`: rank `rank`, current extent `dims`.
// With `dims_chunk` (rank entries) it is chunked, the maximum extent is unlimited in the
// extendable dimension `extdim` (negative: none) and max(dims[i], dims_chunk[i]) elsewhere,
// the fill value is `fill_data` (one element of `type_id`; null: fill at allocation time),
// and the filters are set from `compress` (level), `complib`, `shuffle` and `fletcher32`.
// Without `dims_chunk` it is contiguous, of fixed extent, and has no filters.  Object times
// are tracked when `track_times` is true, in both cases.  `data` (null: none) is written
// whole, in `type_id`.  Returns the new dataset or -1.
hid_t H5ARRAYmake(hid_t loc_id, const char* dset_name, const char* obversion, int rank,
                  const hsize_t* dims, int extdim, hid_t type_id, const hsize_t* dims_chunk,
                  const void* fill_data, int compress, const char* complib, int shuffle,
                  int fletcher32, hbool_t track_times, const void* data);

// Appends a block of extent `dims_new` (in the dimensions other than `extdim` the array's own
// extent) along `extdim`, from `data` in `type_id`.  `dims_orig` (the current extent) advances
// by dims_new[extdim] only after the write succeeded; when the write fails the dataset is set
// back to its former extent, so a failed append leaves the file as it was.  0/-1.
// `xfer_id`: the write's transfer list (vx::write_transfer_list for a small converting write).
herr_t H5ARRAYappend_records(hid_t dataset_id, hid_t type_id, int rank, hsize_t* dims_orig,
                             const hsize_t* dims_new, int extdim, const void* data,
                             hid_t xfer_id = H5P_DEFAULT);

// Writes `data` (dense, extent `count`) into the hyperslab start/step/count; a rank-0
// dataset is written whole.  0, or the failed step: -3 memory dataspace, -4 file dataspace,
// -5 selection, -6 write, -7 closing the memory dataspace, -8 closing the file dataspace.
// `xfer_id` as for H5ARRAYappend_records.
herr_t H5ARRAYwrite_records(hid_t dataset_id, hid_t type_id, int rank, const hsize_t* start,
                            const hsize_t* step, const hsize_t* count, const void* data,
                            hid_t xfer_id = H5P_DEFAULT);

// Reads `nrows` rows from `start` by `step` along the extendable dimension (dimension 0 when
// `extdim` < 1), every other dimension whole.  A rank-0 dataset is read whole.  0/-1.
herr_t H5ARRAYread(hid_t dataset_id, hid_t type_id, hsize_t start, hsize_t nrows, hsize_t step,
                   int extdim, void* data);

// Reads the strided slice start/stop/step (one entry per dimension) densely into `data`.
// 0/-1.
herr_t H5ARRAYreadSlice(hid_t dataset_id, hid_t type_id, const hsize_t* start, const hsize_t* stop,
                        const hsize_t* step, void* data);

// As H5ARRAYreadSlice for a 2-D dataset; with `notequal` non-zero it reads instead the
// elements of row start[0] that lie outside the slice.  0/-1.
herr_t H5ARRAYreadIndex(hid_t dataset_id, hid_t type_id, int notequal, const hsize_t* start,
                        const hsize_t* stop, const hsize_t* step, void* data);

// The rank of the dataset's dataspace into `*rank`.  0/-1.
herr_t H5ARRAYget_ndims(hid_t dataset_id, int* rank);

// Current and maximum extent (arrays of the rank), the class of `type_id` (stored first, kept
// even when a later step fails) and its byte order.  0/-1.
herr_t H5ARRAYget_info(hid_t dataset_id, hid_t type_id, hsize_t* dims, hsize_t* maxdims,
                       H5T_class_t* class_id, char* byteorder);

// The chunk extent (`rank` entries) into `dims_chunk`; -1 with the output untouched when the
// dataset is not chunked.
herr_t H5ARRAYget_chunkshape(hid_t dataset_id, int rank, hsize_t* dims_chunk);

// The fill-value state (H5D_fill_value_t) into `*status`; only a user-defined fill value is
// read, in `type_id`, into `value` (one element).  0/-1, or -2 (nothing read, an error on
// HDF5's stack) when the dataset's type cannot be the stored fill value's (a damaged size).
herr_t H5ARRAYget_fill_value(hid_t dataset_id, hid_t type_id, int* status, void* value);

// ---------------------------------------------------------------- H5VLARRAY

// Creates the one-dimensional, unlimited, chunked (`chunk_size` rows) dataset `dset_name`
// whose rows are variable-length sequences of `type_id` (rank 0) or of an HDF5 array type of
// `rank` dimensions `dims` over it.  Filters as for H5ARRAYmake; Blosc2 is not supported
// here.  `fill_data` is not read.  With `data` the dataset starts with one row holding one
// element read from `data`, else with none.  Returns the new dataset or -1.
hid_t H5VLARRAYmake(hid_t loc_id, const char* dset_name, const char* obversion, int rank,
                    const hsize_t* dims, hid_t type_id, hsize_t chunk_size, const void* fill_data,
                    int compress, const char* complib, int shuffle, int fletcher32,
                    hbool_t track_times, const void* data);

// Appends one row of `nobjects` elements (`data`, in the base of the variable-length memory
// type `type_id`) after the `nrecords` rows the dataset holds.  The caller counts the row.
// 1 on success, -1 on failure (also for a negative `nobjects`).
herr_t H5VLARRAYappend_records(hid_t dataset_id, hid_t type_id, int nobjects, hsize_t nrecords,
                               const void* data);

// Rewrites row `nrow` with `nobjects` elements from `data`.  1 on success, -1 on failure.
herr_t H5VLARRAYmodify_records(hid_t dataset_id, hid_t type_id, hsize_t nrow, int nobjects,
                               const void* data);

// The row count and the byte order of the rows' base element (the base of an HDF5 array
// element); "irrelevant" for classes other than integer, float, time, bitfield and compound.
// `type_id` is the dataset's variable-length type.  0/-1.
herr_t H5VLARRAYget_info(hid_t dataset_id, hid_t type_id, hsize_t* nrecords, char* base_byteorder);
