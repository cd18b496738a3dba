#include "banded_read.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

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

namespace {

// Reads the `n` points of `file_space` (chunk shape `chunk`) a group of about kReadBandChunks
// chunks at a time: the points taken in the order of their chunks (each chunk read once, as
// one call would), read into a buffer and put where one call would have put them.  1 when
// they touch too few chunks for groups to matter (nothing read).
int read_points_in_bands(hid_t dataset_id, hid_t type_id, hid_t file_space, int rank, hsize_t n,
                         const hsize_t* chunk, void* data) {
    // The box of chunks around the points: few, and one call reads them.
    hsize_t lo[H5S_MAX_RANK], hi[H5S_MAX_RANK];
    if (H5Sget_select_bounds(file_space, lo, hi) < 0) return -1;
    std::uint64_t around = 1;
    for (int d = 0; d < rank; ++d) {
        if (__builtin_mul_overflow(around, hi[d] / chunk[d] - lo[d] / chunk[d] + 1, &around))
            around = std::numeric_limits<std::uint64_t>::max();
    }
    if (around <= kReadBandChunks) return 1;
    const size_t count = static_cast<size_t>(n), elsize = H5Tget_size(type_id);
    if (elsize == 0) return -1;
    std::vector<hsize_t> coords(count * rank);
    if (H5Sget_select_elem_pointlist(file_space, 0, n, coords.data()) < 0) return -1;
    auto same_chunk = [&](size_t i, size_t j) {
        for (int d = 0; d < rank; ++d) {
            if (coords[i * rank + d] / chunk[d] != coords[j * rank + d] / chunk[d]) return false;
        }
        return true;
    };
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t i, size_t j) {
        for (int d = 0; d < rank; ++d) {
            const hsize_t a = coords[i * rank + d] / chunk[d], b = coords[j * rank + d] / chunk[d];
            if (a != b) return a < b;
        }
        return false;
    });
    // Where each group starts in `order`.
    std::vector<size_t> groups{0};
    std::uint64_t chunks = 1;
    for (size_t i = 1; i < count; ++i) {
        if (same_chunk(order[i - 1], order[i])) continue;
        if (++chunks > kReadBandChunks) {
            groups.push_back(i);
            chunks = 1;
        }
    }
    if (groups.size() == 1) return 1;
    groups.push_back(count);
    std::vector<hsize_t> picked;
    std::vector<unsigned char> got;
    for (size_t g = 0; g + 1 < groups.size(); ++g) {
        const size_t first = groups[g];
        const hsize_t k = groups[g + 1] - first;
        picked.resize(static_cast<size_t>(k) * rank);
        got.resize(static_cast<size_t>(k) * elsize);
        for (size_t j = 0; j < k; ++j)
            std::copy_n(&coords[order[first + j] * rank], rank, &picked[j * rank]);
        Hid mem_space(H5Screate_simple(1, &k, nullptr));
        if (!mem_space ||
            H5Sselect_elements(file_space, H5S_SELECT_SET, static_cast<size_t>(k),
                               picked.data()) < 0 ||
            H5Dread(dataset_id, type_id, mem_space, file_space, H5P_DEFAULT, got.data()) < 0)
            return -1;
        auto* out = static_cast<unsigned char*>(data);
        for (size_t j = 0; j < k; ++j)
            std::memcpy(out + order[first + j] * elsize, &got[j * elsize], elsize);
    }
    return 0;
}

}  // namespace

int read_selection_in_bands(hid_t dataset_id, hid_t type_id, hid_t file_space, hsize_t n,
                            void* data) noexcept {
    try {
        const H5S_sel_type kind = H5Sget_select_type(file_space);
        if (n <= kReadBandChunks || (kind != H5S_SEL_POINTS && kind != H5S_SEL_HYPERSLABS)) return 1;
        const int rank = H5Sget_simple_extent_ndims(file_space);
        hsize_t chunk[H5S_MAX_RANK], dims[H5S_MAX_RANK];
        if (rank <= 0 || rank > H5S_MAX_RANK ||
            H5Sget_simple_extent_dims(file_space, dims, nullptr) != rank ||
            !chunk_shape(dataset_id, rank, chunk)) {
            H5Eclear2(H5E_DEFAULT);
            return 1;
        }
        if (kind == H5S_SEL_POINTS)
            return read_points_in_bands(dataset_id, type_id, file_space, rank, n, chunk, data);
        Hid mem_space(H5Screate_simple(1, &n, nullptr));
        if (!mem_space) return -1;
        // Hyperslabs: bands of whole chunk rows, as many as hold about kReadBandChunks chunks.
        hsize_t lo[H5S_MAX_RANK], hi[H5S_MAX_RANK];
        if (H5Sget_select_bounds(file_space, lo, hi) < 0) return -1;
        std::uint64_t per_row = 1;
        for (int d = 1; d < rank; ++d) {
            const std::uint64_t c = hi[d] / chunk[d] - lo[d] / chunk[d] + 1;
            if (__builtin_mul_overflow(per_row, c, &per_row))
                per_row = std::numeric_limits<std::uint64_t>::max();
        }
        const hsize_t first_row = lo[0] / chunk[0], last_row = hi[0] / chunk[0];
        const std::uint64_t rows_per_band = std::max<std::uint64_t>(1, kReadBandChunks / per_row);
        if (last_row - first_row < rows_per_band) return 1;  // one band
        const hssize_t nblocks = H5Sget_select_hyper_nblocks(file_space);
        if (nblocks < 0) return -1;
        std::vector<hsize_t> corners(static_cast<size_t>(nblocks) * 2 * rank);
        if (nblocks > 0 && H5Sget_select_hyper_blocklist(file_space, 0,
                                                         static_cast<hsize_t>(nblocks),
                                                         corners.data()) < 0)
            return -1;
        // The blocks reaching into each band.
        const hsize_t band_height = rows_per_band * chunk[0];
        const hsize_t base = first_row * chunk[0];
        const size_t nbands = static_cast<size_t>((last_row - first_row) / rows_per_band + 1);
        std::vector<std::vector<size_t>> in_band(nbands);
        for (size_t b = 0; b < static_cast<size_t>(nblocks); ++b) {
            const hsize_t* c = &corners[b * 2 * rank];
            for (size_t band = static_cast<size_t>((c[0] - base) / band_height);
                 band <= static_cast<size_t>((c[rank] - base) / band_height); ++band)
                in_band[band].push_back(b);
        }
        hsize_t done = 0;
        for (size_t band = 0; band < nbands; ++band) {
            if (in_band[band].empty()) continue;
            const hsize_t top = base + band * band_height, bottom = top + band_height - 1;
            bool first = true;
            for (size_t b : in_band[band]) {
                const hsize_t* c = &corners[b * 2 * rank];
                hsize_t start[H5S_MAX_RANK], count[H5S_MAX_RANK];
                for (int d = 0; d < rank; ++d) {
                    start[d] = c[d];
                    count[d] = c[rank + d] - c[d] + 1;
                }
                start[0] = std::max(c[0], top);
                count[0] = std::min(c[rank], bottom) - start[0] + 1;
                if (H5Sselect_hyperslab(file_space, first ? H5S_SELECT_SET : H5S_SELECT_OR,
                                        start, nullptr, count, nullptr) < 0)
                    return -1;
                first = false;
            }
            const hssize_t k = H5Sget_select_npoints(file_space);
            if (k < 0 || static_cast<hsize_t>(k) > n - done) return -1;
            const hsize_t got = static_cast<hsize_t>(k);
            if (H5Sselect_hyperslab(mem_space, H5S_SELECT_SET, &done, nullptr, &got, nullptr) < 0 ||
                H5Dread(dataset_id, type_id, mem_space, file_space, H5P_DEFAULT, data) < 0)
                return -1;
            done += got;
        }
        return done == n ? 0 : -1;
    } catch (const std::bad_alloc&) {
        return -12;
    } catch (...) {
        return -1;
    }
}

}  // namespace vx
