// A dataset's selection (a file dataspace of rank `rank`) taken apart into what the checks
// before reads and writes look at chunk by chunk: boxes of a regular pattern
// (`box(start, stride, count, block)`, as H5Sselect_hyperslab takes them: the whole extent,
// a regular hyperslab, or each block of an irregular one with a count of 1) or points
// (`points(n, coords)`, n rows of `rank` coordinates).  Returns the first non-zero result of
// a callback, 0 when all gave 0, or -1 when HDF5 failed (or the selection is of another kind).
#pragma once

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

}  // namespace vx
