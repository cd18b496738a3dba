// Reads through HDF5 that touch many chunks, made in bands of whole chunks.
//
// HDF5's H5Dread builds a selection for every chunk the read touches and, when the read ends,
// keeps that memory in its free lists for good: a read of a whole dataset of 262,144 chunks
// leaves about a gigabyte in the process (HDF5 1.10 and 1.14 alike).  Read in bands of a few
// hundred chunks, the same read leaves a few MiB and takes no longer (less: HDF5's per-chunk
// bookkeeping grows with the chunks of one call).  Bands hold whole chunks, so that no chunk
// is read (and decompressed) twice.
#pragma once

#include <cstdint>

#include <hdf5.h>

#include "vellix/h5handle.h"

namespace vx {

// The chunks one band touches at most.
inline constexpr std::uint64_t kReadBandChunks = 256;

// Calls `read(mem_space, file_space)` once per band of the hyperslab start/step/count (`rank`
// values each; `step` null: 1) of a chunked dataset (chunk shape `chunk`), with `file_space`
// (a dataspace of the dataset) selecting the band and `mem_space` (extent `count`, made
// here) selecting where its elements go in the dense result; both are left selecting the band.
// 1 when one band holds the whole hyperslab (nothing called: the caller reads it in one call),
// 0 when every band was read, the first negative value `read` returned, or -1 when HDF5
// failed.
template <class Read>
int read_in_bands(int rank, const hsize_t* start, const hsize_t* step, const hsize_t* count,
                  const hsize_t* chunk, hid_t file_space, Read&& read);

// The chunk shape of `dataset_id` into `chunk` (`rank` values): false when it is not chunked
// (or HDF5 failed).
bool chunk_shape(hid_t dataset_id, int rank, hsize_t* chunk) noexcept;

// Reads the selection of `file_space` (a dataspace of the dataset: points, or hyperslabs of
// any shape), `n` elements, into `data` (dense, in the order one H5Dread with a memory
// dataspace of `n` elements would give), in bands of about kReadBandChunks chunks: points a group
// of chunks at a time (each chunk's points together, put back in their order); hyperslabs a
// band of whole chunk rows of the first dimension at a time (HDF5 gives them in the order of their coordinates, first dimension
// outermost).  `file_space`'s selection is changed.  1 when the selection touches too few
// chunks for bands to matter (or is another kind; nothing read: the caller reads it in one
// call), 0 read, -12 memory ran out, -1 HDF5 failed.
int read_selection_in_bands(hid_t dataset_id, hid_t type_id, hid_t file_space, hsize_t n,
                            void* data) noexcept;

// The plan of the bands: where each starts (in the selection's elements, per dimension) and
// how many elements it holds.  See read_in_bands.
class Bands {
public:
    // False when one band holds it all (or it is empty).
    bool plan(int rank, const hsize_t* start, const hsize_t* step, const hsize_t* count,
              const hsize_t* chunk, std::uint64_t band_chunks = kReadBandChunks);
    // The next band into `first` and `n` (the selection's indices, `rank` each); false after
    // the last.
    bool next(hsize_t* first, hsize_t* n);

private:
    int rank_ = 0, split_ = 0;
    hsize_t start_[H5S_MAX_RANK] = {}, step_[H5S_MAX_RANK] = {}, count_[H5S_MAX_RANK] = {};
    hsize_t chunk_[H5S_MAX_RANK] = {}, group_[H5S_MAX_RANK] = {};  // chunks a band spans
    hsize_t at_[H5S_MAX_RANK] = {};  // the next band's first index, dimensions <= split_
    bool done_ = true;
    hsize_t segment_end(int d, hsize_t k) const;
};

template <class Read>
int read_in_bands(int rank, const hsize_t* start, const hsize_t* step, const hsize_t* count,
                  const hsize_t* chunk, hid_t file_space, Read&& read) {
    Bands bands;
    if (!bands.plan(rank, start, step, count, chunk)) return 1;
    Hid mem_space(H5Screate_simple(rank, count, nullptr));
    if (!mem_space) return -1;
    hsize_t first[H5S_MAX_RANK], n[H5S_MAX_RANK], file_at[H5S_MAX_RANK], stride[H5S_MAX_RANK];
    int rc = 0;
    while (rc == 0 && bands.next(first, n)) {
        for (int d = 0; d < rank; ++d) {
            stride[d] = step ? step[d] : 1;
            file_at[d] = start[d] + first[d] * stride[d];
        }
        if (H5Sselect_hyperslab(file_space, H5S_SELECT_SET, file_at, stride, n, nullptr) < 0 ||
            H5Sselect_hyperslab(mem_space, H5S_SELECT_SET, first, nullptr, n, nullptr) < 0)
            rc = -1;
        else
            rc = read(mem_space, file_space);
        if (rc > 0) rc = 0;
    }
    return rc;
}

}  // namespace vx
