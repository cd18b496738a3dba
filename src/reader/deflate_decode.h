// The reader's own decode of a deflated chunk: HDF5's shuffle and deflate undone from the
// stored bytes, the pipeline taken back from its last filter to its first, the filters the
// chunk's mask skipped left out; and the check of the pipeline's settings that HDF5's filters
// make (or should: a shuffle by another size than the element's gives wrong elements).
//
// Plain functions over bytes (zlib only), no HDF5 call: the fuzz harness (fuzz/fuzz_deflate.cpp)
// runs them as the reader does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx::reader {

// One filter of a deflate pipeline, in the order HDF5 applies them when writing: HDF5's
// filter id (H5Z_FILTER_DEFLATE or H5Z_FILTER_SHUFFLE) and, for the shuffle, its element size.
struct PipelineFilter {
    int id = 0;
    size_t shuffle_size = 0;
};

// What undo_deflate_pipeline returns for a stream that ends short of a chunk's bytes.
inline constexpr int kInflatedShort = 3;

// How many of the `n` filters the chunk's `mask` leaves applied.
int applied_filters(int n, std::uint32_t mask) noexcept;

// The stored bytes of one chunk (`size` of them, stored with `mask`) decoded through the `n`
// filters of `pipeline` into `dest` (`chunk_bytes`); every step must give exactly a chunk's
// bytes.  `stage` holds `chunk_bytes` too where more than one filter is applied (else it may
// be null).  0 done; 1 stored with every filter skipped in other than a chunk's bytes; -1 a
// step failed (HDF5 reads the chunk and says what is wrong); kInflatedShort a stream ended
// short of a chunk (`*inflated` bytes).
int undo_deflate_pipeline(const PipelineFilter* pipeline, int n, const unsigned char* bytes,
                          size_t size, std::uint32_t mask, unsigned char* dest,
                          size_t chunk_bytes, unsigned char* stage, size_t* inflated) noexcept;

// Whether the settings of one filter of a pipeline (HDF5's filter `id`, its `nvalues` client
// values) are damaged, for elements of `element` bytes: a deflate of other than one value or
// a level past 9, a shuffle of more than one value (HDF5's filters refuse these) or of
// another size than the element's (which HDF5 would undo into wrong elements).  When so,
// `text` (`size` bytes) says what is wrong.  Other filters' settings are not looked at.
bool damaged_settings(int id, size_t nvalues, const unsigned* values, size_t element,
                      char* text, size_t size) noexcept;

}  // namespace vx::reader
