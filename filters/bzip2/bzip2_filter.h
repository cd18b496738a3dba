// HDF5 filter 307 "bzip2" (libbz2).
#pragma once

#include <hdf5.h>

#include <cstddef>

#include "vellix/export.h"

inline constexpr H5Z_filter_t FILTER_BZIP2 = 307;

// Parameter value 0 is the bzip2 block size (1 to 9, units of 100 000 bytes); the
// dataset creators store the compression level there.  Without values: 9.
inline constexpr unsigned BZIP2_FV_BLOCKSIZE = 0;

// Registers the filter with HDF5.  When both pointers are non-null they receive the
// running libbz2's version and date texts (malloc'ed; free() them): the version text up to
// its first comma and what follows the comma and a blank (no comma: the whole text and "").
// Returns 1, or -1 when HDF5 refused the registration (the texts are handed out anyway).
// This and bzip2_deflate are visible symbols (C names) of the module that compiles them in.
VX_EXPORT_C int register_bzip2(char** version, char** date);

// The split register_bzip2 applies to a libbz2 version text (both results malloc'ed).
void bzip2_split_version(const char* text, char** version, char** date);

// HDF5 filter callback.
VX_EXPORT_C size_t bzip2_deflate(unsigned flags, size_t cd_nelmts, const unsigned cd_values[],
                                 size_t nbytes, size_t* buf_size, void** buf);
