// What the filters of a pipeline are known to do to a chunk's size, and settings of HDF5's
// own filters that HDF5 refuses (a damaged file).
#pragma once

#include <cstddef>
#include <cstdint>

#include <hdf5.h>

namespace vx {

// The bits of short_unfiltered_chunk's `size_kept` for the pipeline of `dcpl`: 0 where HDF5
// cannot say.
std::uint32_t size_keeping_filters(hid_t dcpl) noexcept;
// Whether the settings of HDF5's deflate or shuffle in the pipeline of `dcpl` are damaged:
// those HDF5's filters refuse (a deflate level past 9, other than one value; a shuffle of
// more than one value), and a shuffle by another element size than the type's (`element`
// bytes), which HDF5 would undo into wrong elements.  When so, `text` (`size` bytes) says
// what is wrong.
bool damaged_filter_settings(hid_t dcpl, size_t element, char* text, size_t size) noexcept;

}  // namespace vx
