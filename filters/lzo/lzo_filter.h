// HDF5 filter 305 "lzo" (liblzo2, LZO1X-1).  No parameter value is read.
#pragma once

#include <hdf5.h>

#include <cstddef>

#include "vellix/export.h"

inline constexpr H5Z_filter_t FILTER_LZO = 305;

// Initialises liblzo2 and registers the filter with HDF5.  When both pointers are non-null
// they receive the version and date texts of the LZO release built against (malloc'ed;
// free() them).  Returns 1; 0 when liblzo2 fails to initialise (nothing registered, both
// texts NULL; "Problems initializing LZO library" is printed on stderr); -1 when HDF5
// refused the registration (the texts are handed out anyway).
// This and lzo_deflate are visible symbols (C names) of the module that compiles them in.
VX_EXPORT_C int register_lzo(char** version, char** date);

// HDF5 filter callback.
VX_EXPORT_C size_t lzo_deflate(unsigned flags, size_t cd_nelmts, const unsigned cd_values[],
                               size_t nbytes, size_t* buf_size, void** buf);
