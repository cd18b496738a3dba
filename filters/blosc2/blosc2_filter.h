// HDF5 filter 32026 "blosc2": chunks stored as c-blosc2 contiguous frames, b2nd arrays for
// chunks of rank 2 to 8 and plain one-chunk super-chunks otherwise; plus the block-size
// and block-shape computations shared with the dataset creators.
//
// This header does not include <blosc2.h>, so it can sit next to blosc_filter.h in one
// translation unit.
#pragma once

#include <hdf5.h>

#include <cstddef>
#include <cstdint>

inline constexpr H5Z_filter_t FILTER_BLOSC2 = 32026;

// Positions in `blosc2_filter_values`, the parameter values stored with the dataset.
// The dataset creators write 6 values (or 7 with an explicit codec); blosc2_set_local
// rewrites positions 0, 2 and 3 and, for chunks of rank 2 to 8, fills 4 to 7+rank.
enum blosc2_filter_values_pos : unsigned {
    BLOSC2_FV_REVISION = 0,    // creator: compression level; stored: filter revision (1)
    BLOSC2_FV_BLOCKSIZE = 1,   // block size in bytes (0: let the filter / libblosc2 choose)
    BLOSC2_FV_TYPESIZE = 2,    // creator: dataset kind; stored: element (base) type size
    BLOSC2_FV_CHUNKSIZE = 3,   // stored: chunk size in bytes
    BLOSC2_FV_CLEVEL = 4,      // compression level
    BLOSC2_FV_SHUFFLE = 5,     // libblosc2 filter code in the last slot: 0, 1 shuffle, 2 bitshuffle
    BLOSC2_FV_COMPCODE = 6,    // libblosc2 compressor code (only with "blosc2:<codec>")
    BLOSC2_FV_RANK = 7,        // chunk rank (rank 2 to 8 only)
    BLOSC2_FV_CHUNKSHAPE = 8,  // chunk dimensions follow (rank 2 to 8 only)
};
inline constexpr std::size_t BLOSC2_FV_MAX = 16;  // values blosc2_set_local works with
inline constexpr int BLOSC2_B2ND_MAX_RANK = 8;    // chunk ranks stored as b2nd arrays

// Registers the filter with HDF5 for the process.  When both pointers are non-null they
// receive the linked c-blosc2's version and date texts (malloc'ed; the caller frees them
// with free()), whether or not HDF5 accepted the filter.  Returns 1, or -1 when HDF5
// refused the registration (its message is then on HDF5's error stack).
int register_blosc2(char** version, char** date);

// HDF5 set-local callback.
herr_t blosc2_set_local(hid_t dcpl, hid_t type, hid_t space);

// HDF5 filter callback.
size_t blosc2_filter_function(unsigned flags, size_t cd_nelmts, const unsigned cd_values[],
                              size_t nbytes, size_t* buf_size, void** buf);

// The block size (bytes) libblosc2 picks for a chunk of `chunksize` bytes with this type
// size, level and compressor (a code of 0 or below means BloscLZ), or -1.  Thread-safe.
int compute_blosc2_blocksize(int32_t chunksize, int32_t typesize, int clevel, int compcode);

// Fills `block_shape` (rank entries) with a b2nd block shape of at most `target_bytes`
// (where the chunk allows) inside `chunk_shape`; returns the block's size in bytes.
int compute_b2nd_block_shape(size_t target_bytes, size_t typesize, int rank,
                             const int32_t* chunk_shape, int32_t* block_shape);
