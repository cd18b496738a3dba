// HDF5 filter 32001 "blosc": chunks compressed with c-blosc (1.x).
//
// This header does not include <blosc.h>, so it can sit next to blosc2_filter.h in one
// translation unit.
#pragma once

#include <hdf5.h>

#include <cstddef>

inline constexpr H5Z_filter_t FILTER_BLOSC = 32001;

// Positions in `blosc_filter_values`, the parameter values stored with the dataset.
// The dataset creators write 6 values (or 7 with an explicit codec); blosc_set_local
// rewrites positions 0 to 3 when the dataset is created.
enum blosc_filter_values_pos : unsigned {
    BLOSC_FV_REVISION = 0,   // creator: compression level; stored: filter revision (2)
    BLOSC_FV_VERSION = 1,    // creator: object version * 10; stored: Blosc format (2)
    BLOSC_FV_TYPESIZE = 2,   // creator: dataset kind; stored: element (base) type size
    BLOSC_FV_CHUNKSIZE = 3,  // stored: chunk size in bytes
    BLOSC_FV_CLEVEL = 4,     // compression level
    BLOSC_FV_SHUFFLE = 5,    // 0 none, 1 byte shuffle, 2 bit shuffle
    BLOSC_FV_COMPCODE = 6,   // c-blosc compressor code (only with "blosc:<codec>")
};
inline constexpr std::size_t BLOSC_FV_MAX = 8;  // values blosc_set_local works with

// Registers the filter with HDF5 for the process.  When both pointers are non-null they
// receive the linked c-blosc's version and date texts (malloc'ed; the caller frees them
// with free()), whether or not HDF5 accepted the filter.  Returns 1, or -1 when HDF5
// refused the registration (its message is then on HDF5's error stack).
int register_blosc(char** version, char** date);

// HDF5 set-local callback: completes the parameter values from the type and chunk shape.
herr_t blosc_set_local(hid_t dcpl, hid_t type, hid_t space);

// HDF5 filter callback.
size_t blosc_filter(unsigned flags, size_t cd_nelmts, const unsigned cd_values[], size_t nbytes,
                    size_t* buf_size, void** buf);
