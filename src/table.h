// Table record helpers (the H5TBO group): the one-dimensional, chunked, extendable dataset
// of a table's fixed-size records, and appends, reads, overwrites and removals by row range
// or row list.  Beside HDF5's filter pipeline, tables compressed with the Blosc2 filter
// alone have a direct path: whole chunks read from their stored Blosc2 frames and
// decompressed here, whole chunks compressed here and stored as frames.  Stored chunks are
// found, read and written through HDF5 (stored_chunks.h); the file is never reopened.
//
// Plain functions over HDF5 identifiers, no Python object: callers may release the
// interpreter lock around them.  Results: 0 (or a dataset identifier) on success, -1 on
// failure.  Every direct-path failure is answered by doing the whole operation again
// through HDF5, so the caller sees only the final result.
//
// These are visible symbols of vellix.rowcore (C names); the module compiles this unit into
// its own objects so that the export survives the static helper library's hidden symbols.
#pragma once

#include <cstddef>
#include <cstdint>

#include <hdf5.h>

#include "vellix/export.h"

#include "table_shared.h"

// Creates the table dataset `dset_name` under `loc_id`: rank 1, `nrecords` rows, unlimited,
// chunked by `chunk_size` rows, element type `type_id`, filters chosen by `complib` and
// `compress` (0: none), fill value `fill_data` (one row, or null), and writes `data`
// (nrecords rows, or null).  `title` and `class_` are not used.  Returns the new dataset or -1.
VX_EXPORT_C hid_t H5TBOmake_table(const char* title, hid_t loc_id, const char* dset_name,
                                  const char* version, const char* class_, hid_t type_id,
                                  hsize_t nrecords, hsize_t chunk_size, hsize_t block_size,
                                  const void* fill_data, int compress, const char* complib,
                                  int shuffle, int fletcher32, hbool_t track_times,
                                  hbool_t blosc2_support, const void* data);

// Extends the dataset from `nrecords_orig` to nrecords_orig + nrecords rows and writes the
// new rows from `data`.
VX_EXPORT_C herr_t H5TBOappend_records(hbool_t blosc2_support, hid_t dataset_id, hid_t mem_type_id,
                                       hsize_t nrecords_orig, hsize_t nrecords, const void* data);

namespace vx::table {

// Rows per chunk of a table whose appends may store the chunks they fill whole straight from
// the caller's rows (H5Dwrite_chunk): a chunked dataset without filters whose stored type is
// `mem_type_id` itself, of fixed size (rows in memory are then byte for byte the stored
// rows).  0 for any other table, -1 when HDF5 failed.  Callers look once per dataset and
// memory type: neither changes.
int64_t unfiltered_chunk_rows(hid_t dataset_id, hid_t mem_type_id) noexcept;

// H5TBOappend_records for a table unfiltered_chunk_rows answered `chunk_rows` (> 0) for: the
// chunks the new rows fill whole are stored as they are, without a copy through HDF5's chunk
// cache; the rows of partly filled chunks go through HDF5.
herr_t append_records_unfiltered(hid_t dataset_id, hid_t mem_type_id, hsize_t chunk_rows,
                                 hsize_t nrecords_orig, hsize_t nrecords,
                                 const void* data) noexcept;

}  // namespace vx::table

// Reads rows [start, start + nrecords) into `data`.  `filename` is not used (chunks are read
// through HDF5).
VX_EXPORT_C herr_t H5TBOread_records(const char* filename, hbool_t blosc2_support, hid_t dataset_id,
                                     hid_t mem_type_id, hsize_t start, hsize_t nrecords,
                                     chunk_op_info chunk_op, void* data);

// Reads the bytes [field_offset, field_offset + field_size) of rows [start, start + nrecords)
// (one column, a cell of field_size bytes a row) into `dest`, one cell after the other.  Rows
// go through a buffer of at most `block_rows` rows, read in blocks that end on multiples of
// `block_rows` (whole chunks where that is a multiple of the chunk length).  A table whose
// pipeline is the Blosc2 filter alone and whose rows are stored as they lie in memory has its
// frames decoded here, one chunk at a time, whether this process created it or opened it
// (unless BLOSC2_FILTER asks for HDF5); a frame that cannot be decoded so sends the read
// through HDF5, a damaged one fails it.  The field must lie inside a row of `mem_type_id`.
VX_EXPORT_C herr_t H5TBOread_field(const char* filename, hid_t dataset_id, hid_t mem_type_id,
                                   hsize_t start, hsize_t nrecords, chunk_op_info chunk_op,
                                   size_t field_offset, size_t field_size, hsize_t block_rows,
                                   void* dest);

// Writes `nrecords` rows from `data` at start, start + step, ...; fails without writing when
// the last one lies beyond the extent.  The direct path is used for step 1 only.
VX_EXPORT_C herr_t H5TBOwrite_records(hbool_t blosc2_support, hid_t dataset_id, hid_t mem_type_id,
                                      hsize_t start, hsize_t nrecords, hsize_t step,
                                      const void* data);

// Reads / writes the rows listed in `coords` (nrecords row numbers).
VX_EXPORT_C herr_t H5TBOread_elements(hid_t dataset_id, hid_t mem_type_id, hsize_t nrecords,
                                      const hsize_t* coords, void* data);
VX_EXPORT_C herr_t H5TBOwrite_elements(hid_t dataset_id, hid_t mem_type_id, hsize_t nrecords,
                                       const hsize_t* coords, const void* data);

// Removes rows [start, start + nrecords) of `ntotal_records`: moves the rows behind the gap
// forward in blocks of at most `maxtuples` rows of `src_size` bytes, then shrinks the
// extent.  A zero block length with rows to move fails.
VX_EXPORT_C herr_t H5TBOdelete_records(const char* filename, hbool_t blosc2_support,
                                       hid_t dataset_id, hid_t mem_type_id, hsize_t ntotal_records,
                                       size_t src_size, chunk_op_info chunk_op, hsize_t start,
                                       hsize_t nrecords, hsize_t maxtuples);

// Placeholder of a chunk-address cache: always 0, changes nothing.
VX_EXPORT_C herr_t fill_chunk_addrs(hid_t dataset_id, hsize_t nchunks, chunk_op_info* chunk_op);
// Frees `addrs` (when set) and sets it to null; always 0.
VX_EXPORT_C herr_t clean_chunk_addrs(chunk_op_info* chunk_op);
