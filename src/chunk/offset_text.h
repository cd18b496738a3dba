// A chunk's first element as errors name it.
#pragma once

#include <hdf5.h>

namespace vx {

// A chunk's first element as errors name it, "(r, c, ...)".
struct ChunkOffsetText {
    ChunkOffsetText(int rank, const hsize_t* offset) noexcept;
    char text[H5S_MAX_RANK * 21 + 3];
};

}  // namespace vx
