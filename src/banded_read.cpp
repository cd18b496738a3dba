#include "banded_read.h"

#include <algorithm>
#include <limits>

namespace vx {

bool chunk_shape(hid_t dataset_id, int rank, hsize_t* chunk) noexcept {
    Hid dcpl(H5Dget_create_plist(dataset_id));
    return dcpl && H5Pget_layout(dcpl) == H5D_CHUNKED && H5Pget_chunk(dcpl, rank, chunk) == rank;
}

bool Bands::plan(int rank, const hsize_t* start, const hsize_t* step, const hsize_t* count,
                 const hsize_t* chunk, std::uint64_t band_chunks) {
    done_ = true;
    if (rank <= 0 || rank > H5S_MAX_RANK || band_chunks == 0) return false;
    rank_ = rank;
    // The chunks the selection touches per dimension (at most).
    std::uint64_t touched[H5S_MAX_RANK], total = 1;
    for (int d = 0; d < rank; ++d) {
        start_[d] = start[d];
        step_[d] = step && step[d] != 0 ? step[d] : 1;
        count_[d] = count[d];
        chunk_[d] = chunk[d];
        if (count[d] == 0 || chunk[d] == 0) return false;
        hsize_t last = 0;
        if (__builtin_mul_overflow(count[d] - 1, step_[d], &last) ||
            __builtin_add_overflow(last, start[d], &last))
            return false;
        touched[d] = last / chunk[d] - start[d] / chunk[d] + 1;
        if (__builtin_mul_overflow(total, touched[d], &total))
            total = std::numeric_limits<std::uint64_t>::max();
    }
    if (total <= band_chunks) return false;
    // The outermost dimensions are walked a chunk at a time, the one at split_ in groups of
    // chunks, the inner ones whole: as few bands as hold at most band_chunks each.
    std::uint64_t inner = 1;
    split_ = rank - 1;
    for (int d = rank - 1; d >= 0; --d) {
        if (inner * touched[d] > band_chunks) {
            split_ = d;
            break;
        }
        inner *= touched[d];
    }
    for (int d = 0; d < rank; ++d) {
        group_[d] = d < split_ ? 1 : std::max<std::uint64_t>(1, band_chunks / inner);
        at_[d] = 0;
    }
    done_ = false;
    return true;
}

// The end of the band of dimension `d` starting at index `k`: the first index past the group
// of chunks it starts in.
hsize_t Bands::segment_end(int d, hsize_t k) const {
    if (d > split_) return count_[d];
    const hsize_t c = (start_[d] + k * step_[d]) / chunk_[d];
    hsize_t boundary = 0;
    if (__builtin_add_overflow(c, group_[d], &boundary) ||
        __builtin_mul_overflow(boundary, chunk_[d], &boundary))
        return count_[d];
    const hsize_t end = (boundary - start_[d] + step_[d] - 1) / step_[d];
    return std::min(count_[d], std::max(end, k + 1));
}

bool Bands::next(hsize_t* first, hsize_t* n) {
    if (done_) return false;
    for (int d = 0; d < rank_; ++d) {
        first[d] = d <= split_ ? at_[d] : 0;
        n[d] = segment_end(d, first[d]) - first[d];
    }
    // The odometer over the dimensions up to split_: the innermost moves on past this band,
    // an outer one past its own segment when the ones inside it start over.
    int d = split_;
    for (; d >= 0; --d) {
        at_[d] = first[d] + n[d];
        if (at_[d] < count_[d]) break;
        at_[d] = 0;
    }
    done_ = d < 0;
    return true;
}

}  // namespace vx
