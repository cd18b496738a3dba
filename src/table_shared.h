// What the table helpers (table.cpp) and their direct Blosc2 paths (table_blosc2.cpp) both
// need, so that neither source includes the other's header: the chunk description handed
// to the helpers, the direct paths, and the HDF5 path and switches they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <hdf5.h>

#include "vellix/export.h"

// A table's row size, rows per chunk and cached chunk addresses (never filled: chunks are
// found through HDF5).  Passed by value to the helpers; the owner frees `addrs` with
// clean_chunk_addrs.
struct chunk_op_info {
    int32_t itemsize;
    hsize_t chunkshape;
    haddr_t* addrs;
};

// The direct Blosc2 paths (table_blosc2.cpp).  -1 whenever the stored chunks are not what
// they must be (another pipeline, a chunk stored unfiltered or missing, a frame that cannot
// be opened): the caller then goes through HDF5.  read_records_blosc2 returns
// vx::table::kCorruptFrame for a frame that opens but does not hold exactly one chunk of this
// table's bytes: such a chunk is refused, since no reader can tell which rows it holds.
VX_EXPORT_C herr_t read_records_blosc2(const char* filename, hid_t dataset_id, hid_t unused,
                                       hid_t file_space_id, hsize_t start, hsize_t nrecords,
                                       chunk_op_info chunk_op, void* data);
// As read_records_blosc2, but only the bytes [field_offset, field_offset + field_size) of
// each row reach `dest` (field_size bytes a row, one row after the other): each chunk is
// decoded into a buffer of one chunk and the field copied out of it.
VX_EXPORT_C herr_t read_field_blosc2(const char* filename, hid_t dataset_id, hid_t file_space_id,
                                     hsize_t start, hsize_t nrecords, chunk_op_info chunk_op,
                                     size_t field_offset, size_t field_size, void* dest);
VX_EXPORT_C herr_t write_records_blosc2(hid_t dataset_id, hid_t mem_type_id, hsize_t start,
                                        hsize_t nrecords, const void* data);
VX_EXPORT_C herr_t insert_chunk_blosc2(hid_t dataset_id, hsize_t offset, hsize_t chunk_rows,
                                       const void* data);

namespace vx::table {

// Whether BLOSC2_FILTER asks for the HDF5 path (set to a non-zero number).
bool blosc2_filter_forced();

// Counters of the direct paths (process-wide, for tests and benchmarks): chunks decoded
// from their frames, chunks stored as frames, and direct attempts that fell back to HDF5.
struct DirectStats {
    uint64_t chunks_read;
    uint64_t chunks_written;
    uint64_t fallbacks;
};
DirectStats direct_stats();
void count_fallback();

// Writes `nrecords` rows at `start` through HDF5 (hyperslab of the dataset's dataspace).
herr_t write_rows_hdf5(hid_t dataset_id, hid_t mem_type_id, hsize_t start, hsize_t nrecords,
                       hsize_t step, const void* data);

inline constexpr herr_t kCorruptFrame = -2;

// Copies the bytes [offset, offset + size) of each of `n` rows of `rowsize` bytes at `rows`
// to `dest`, one after the other.  The usual cell sizes get a copy of a fixed size, which the
// compiler turns into plain loads and stores.
inline void copy_field(const unsigned char* rows, size_t rowsize, size_t offset, size_t size,
                       hsize_t n, unsigned char* dest) {
    const unsigned char* src = rows + offset;
    auto fixed = [&](auto width) {
        constexpr size_t w = decltype(width)::value;
        for (hsize_t i = 0; i < n; ++i, src += rowsize, dest += w) std::memcpy(dest, src, w);
    };
    switch (size) {
        case 1: fixed(std::integral_constant<size_t, 1>{}); break;
        case 2: fixed(std::integral_constant<size_t, 2>{}); break;
        case 4: fixed(std::integral_constant<size_t, 4>{}); break;
        case 8: fixed(std::integral_constant<size_t, 8>{}); break;
        case 16: fixed(std::integral_constant<size_t, 16>{}); break;
        default:
            for (hsize_t i = 0; i < n; ++i, src += rowsize, dest += size)
                std::memcpy(dest, src, size);
    }
}

// Largest chunk, in bytes, the Blosc2 filter can compress.
inline constexpr uint64_t kBlosc2MaxChunkBytes = 2147483647u - 32u;

}  // namespace vx::table
