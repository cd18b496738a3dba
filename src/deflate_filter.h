// HDF5's deflate filter, replaced in this process by one that compresses exactly as HDF5's
// does (the same zlib call and output bound, so files stay byte for byte what HDF5 writes)
// and, decoding, refuses a stream that inflates short of what the read in progress expects
// of it: HDF5 would hand the chunk on as its inflated bytes followed by memory nobody wrote.
//
// A filter is told neither the dataset nor the chunk's size, only the stored bytes: the
// reads that let HDF5 run the pipeline say what a chunk's deflate stream must inflate to
// with an InflateExpect scope around their HDF5 calls.  Reads outside such a scope inflate
// as HDF5's own filter does.
#pragma once

#include <cstddef>

#include <hdf5.h>

namespace vx {

// Registers the filter in place of HDF5's (once per process; kitcore's start-up).  true when
// it is in place; false, with HDF5's stack saying why, when HDF5's own stays.
bool register_deflate_filter() noexcept;
// Whether it is in place.
bool deflate_filter_replaced() noexcept;
// The filter function itself (the fuzz harness runs it as HDF5 would).
H5Z_func_t deflate_filter_function() noexcept;

// What a stream of the pipeline of `dataset_id` must inflate to: a chunk's bytes where the
// deflate is the pipeline's only one and only shuffles come before it (which keep a
// chunk's size), and the stored type has a fixed size; 0 where that is not known.
std::size_t expected_inflated_size(hid_t dataset_id) noexcept;

// For the calling thread while it lives: deflate streams HDF5 inflates must give exactly a
// chunk's bytes of `dataset_id` (nothing asked where that is not known).  Scopes nest.
class InflateExpect {
public:
    explicit InflateExpect(hid_t dataset_id) noexcept;
    ~InflateExpect();
    InflateExpect(const InflateExpect&) = delete;
    InflateExpect& operator=(const InflateExpect&) = delete;

private:
    std::size_t saved_;
};

}  // namespace vx
