// A dataset's selection (a file dataspace of rank `rank`) taken apart into what the checks
// before reads and writes look at chunk by chunk: boxes of a regular pattern
// (`box(start, stride, count, block)`, as H5Sselect_hyperslab takes them: the whole extent,
// a regular hyperslab, or each block of an irregular one with a count of 1) or points
// (`points(n, coords)`, n rows of `rank` coordinates).  Returns the first non-zero result of
// a callback, 0 when all gave 0, or -1 when HDF5 failed (or the selection is of another kind).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include <hdf5.h>

namespace vx {

template <class Box, class Points>
int visit_selection(hid_t file_space, int rank, Box&& box, Points&& points) {
    hsize_t start[H5S_MAX_RANK] = {}, stride[H5S_MAX_RANK], count[H5S_MAX_RANK],
        blk[H5S_MAX_RANK];
    for (int i = 0; i < rank; ++i) stride[i] = count[i] = 1;
    switch (H5Sget_select_type(file_space)) {
        case H5S_SEL_NONE: return 0;
        case H5S_SEL_ALL:
            if (H5Sget_simple_extent_dims(file_space, blk, nullptr) != rank) return -1;
            return box(start, stride, count, blk);
        case H5S_SEL_POINTS: {
            const hssize_t n = H5Sget_select_elem_npoints(file_space);
            if (n < 0) return -1;
            std::vector<hsize_t> at(static_cast<size_t>(n) * rank);
            if (n > 0 && H5Sget_select_elem_pointlist(file_space, 0, static_cast<hsize_t>(n),
                                                      at.data()) < 0)
                return -1;
            return points(static_cast<size_t>(n), at.data());
        }
        case H5S_SEL_HYPERSLABS: {
            if (H5Sis_regular_hyperslab(file_space) > 0) {
                if (H5Sget_regular_hyperslab(file_space, start, stride, count, blk) < 0)
                    return -1;
                return box(start, stride, count, blk);
            }
            const hssize_t n = H5Sget_select_hyper_nblocks(file_space);
            if (n < 0) return -1;
            std::vector<hsize_t> corners(static_cast<size_t>(n) * 2 * rank);
            if (n > 0 && H5Sget_select_hyper_blocklist(file_space, 0, static_cast<hsize_t>(n),
                                                       corners.data()) < 0)
                return -1;
            for (hssize_t b = 0; b < n; ++b) {
                const hsize_t* lo = &corners[static_cast<size_t>(b) * 2 * rank];
                for (int i = 0; i < rank; ++i) blk[i] = lo[rank + i] - lo[i] + 1;
                const int rc = box(lo, stride, count, blk);
                if (rc != 0) return rc;
            }
            return 0;
        }
        default: return -1;
    }
}

// Along one dimension of chunks of `ch` elements, the chunks holding an element of the blocks
// start + k * step (k < count) of `block` elements each, in order, each found directly from
// the last (a step past a chunk skips it); and whether the blocks cover each chunk whole
// inside the extent `extent`.  What the checks before reads and writes walk per dimension.
struct ChunksAlong {
    std::vector<hsize_t> chunks;
    std::vector<char> whole;
};

inline void chunks_along(hsize_t start, hsize_t step, hsize_t count, hsize_t block, hsize_t ch,
                         hsize_t extent, ChunksAlong& out) {
    out.chunks.clear();
    out.whole.clear();
    if (count == 0 || block == 0) return;
    if (step < block) step = block;  // overlapping blocks: as HDF5 takes them
    if (step == block) {             // one run of count * block elements
        block *= count;
        count = 1;
    }
    for (hsize_t k = 0; k < count;) {
        const hsize_t lo = start + k * step, hi = lo + block - 1;
        hsize_t c = lo / ch;
        if (!out.chunks.empty() && out.chunks.back() >= c) c = out.chunks.back() + 1;
        for (; c <= hi / ch; ++c) {
            const hsize_t cs = c * ch;
            out.chunks.push_back(c);
            out.whole.push_back(lo <= cs && hi >= cs + ch - 1 && cs + ch <= extent);
        }
        // The first block reaching into the chunk after the last one touched.
        const hsize_t next = (hi / ch + 1) * ch;
        const hsize_t reach = next - std::min<hsize_t>(next, start + block - 1);
        const hsize_t k2 = (reach + step - 1) / step;
        k = std::max(k + 1, k2);
    }
}

// Every chunk of the product of `rank` dimensions' chunks_along, the last dimension fastest:
// `visit(coords, whole)` with its grid coordinates and whether it is covered whole in every
// dimension.  The first non-zero result of `visit`, or 0.
template <class Visit>
int visit_chunks(int rank, const ChunksAlong* along, Visit&& visit) {
    for (int d = 0; d < rank; ++d)
        if (along[d].chunks.empty()) return 0;
    size_t at[H5S_MAX_RANK] = {};
    hsize_t coords[H5S_MAX_RANK];
    for (;;) {
        bool whole = true;
        for (int d = 0; d < rank; ++d) {
            coords[d] = along[d].chunks[at[d]];
            whole = whole && along[d].whole[at[d]];
        }
        const int rc = visit(static_cast<const hsize_t*>(coords), whole);
        if (rc != 0) return rc;
        int d = rank - 1;
        for (; d >= 0; --d) {
            if (++at[d] < along[d].chunks.size()) break;
            at[d] = 0;
        }
        if (d < 0) return 0;
    }
}

// For each of the `n` points of `coords` (n rows of `rank` coordinates), `visit(grid, point)`
// with the grid coordinates of the chunk (of `chunk` elements) holding it.  The first
// non-zero result of `visit`, or 0.
template <class Visit>
int visit_point_chunks(int rank, size_t n, const hsize_t* coords, const hsize_t* chunk,
                       Visit&& visit) {
    hsize_t grid[H5S_MAX_RANK];
    for (size_t p = 0; p < n; ++p) {
        const hsize_t* point = coords + p * static_cast<size_t>(rank);
        for (int i = 0; i < rank; ++i) grid[i] = point[i] / chunk[i];
        const int rc = visit(static_cast<const hsize_t*>(grid), point);
        if (rc != 0) return rc;
    }
    return 0;
}

}  // namespace vx
