// Transfer property lists for small writes that convert types.
#pragma once

#include <cstddef>

#include "vellix/h5compat.h"

namespace vx {

// The transfer list for an H5Dwrite of `nelements` elements from `mem_type` into a dataset of
// `file_type`: H5P_DEFAULT when the types are equal or the write is large, else a list whose
// type-conversion buffer holds the whole write.  HDF5 1.10's default buffer is 1 MiB, taken
// from the system (and for variable-length and compound types a background buffer of the
// same size zeroed) on every converting write; for a write of a few bytes that is most of its
// cost.  On 1.14 the default list is the faster one: there the answer is always H5P_DEFAULT.  The
// buffer always holds the whole write, so HDF5 never converts in strips.  The lists are made
// once, one per size class, when the module is loaded, and live until HDF5 shuts down.
// Never fails: on any trouble the answer is H5P_DEFAULT.
hid_t write_transfer_list(hid_t mem_type, hid_t file_type, hsize_t nelements) noexcept;

// The same for a write to `dataset_id`, whose file type it looks up.
hid_t dataset_write_transfer_list(hid_t dataset_id, hid_t mem_type, hsize_t nelements) noexcept;

// The same for `nelements` elements whose larger type (memory or file) takes `type_size`
// bytes, the types known to differ.
hid_t write_transfer_list(std::size_t type_size, hsize_t nelements) noexcept;

}  // namespace vx
