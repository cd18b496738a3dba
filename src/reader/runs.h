// Boxes of C-order blocks walked run by run: what copies a part of a chunk into a result,
// and what turns a part into the file reads of its runs.
#pragma once

#include <cstdint>
#include <cstring>

#include "reader_state.h"

namespace vx::reader {

// Visits the runs of the box [in_start, in_stop) of a C-order block of shape `shape` that
// goes into the box at `dest_start` of the C-order array of shape `out_shape`: `fn(src,
// dest, bytes)` gets each run's byte offsets in the block and in the array, in C order;
// trailing dimensions the box spans whole on both sides make one run.  Stops, false, at the
// first run `fn` refuses.
template <class Fn>
bool for_each_run(const hsize_t* shape, const std::int64_t* in_start, const std::int64_t* in_stop,
                  const hsize_t* out_shape, const hsize_t* dest_start, int rank, size_t elsize,
                  Fn&& fn) {
    Dims sstride{}, dstride{}, n{}, idx{};
    sstride[rank - 1] = dstride[rank - 1] = elsize;
    for (int d = rank - 2; d >= 0; --d) {
        sstride[d] = sstride[d + 1] * shape[d + 1];
        dstride[d] = dstride[d + 1] * out_shape[d + 1];
    }
    std::uint64_t s0 = 0;
    size_t d0 = 0;
    for (int d = 0; d < rank; ++d) {
        s0 += static_cast<std::uint64_t>(in_start[d]) * sstride[d];
        d0 += dest_start[d] * dstride[d];
        n[d] = static_cast<hsize_t>(in_stop[d] - in_start[d]);
    }
    int inner = rank - 1;
    size_t run = n[inner] * elsize;
    while (inner > 0 && n[inner] == shape[inner] && n[inner] == out_shape[inner]) {
        --inner;
        run *= n[inner];
    }
    for (;;) {
        std::uint64_t so = s0;
        size_t dof = d0;
        for (int d = 0; d < inner; ++d) {
            so += idx[d] * sstride[d];
            dof += idx[d] * dstride[d];
        }
        if (!fn(so, dof, run)) return false;
        int d = inner - 1;
        for (; d >= 0; --d) {
            if (++idx[d] < n[d]) break;
            idx[d] = 0;
        }
        if (d < 0) return true;
    }
}

// Copies the box [in_start, in_stop) of a C-order chunk of shape `chunk` at `src` into the
// box at `dest_start` of the C-order array of shape `out_shape` at `out`.
inline void copy_box(const unsigned char* src, const hsize_t* chunk, const std::int64_t* in_start,
              const std::int64_t* in_stop, unsigned char* out, const hsize_t* out_shape,
              const hsize_t* dest_start, int rank, size_t elsize) {
    for_each_run(chunk, in_start, in_stop, out_shape, dest_start, rank, elsize,
                 [&](std::uint64_t so, size_t dof, size_t run) {
                     std::memcpy(out + dof, src + so, run);
                     return true;
                 });
}

}  // namespace vx::reader
