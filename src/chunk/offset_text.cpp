/*
 * Builds a chunk's first element as text, "(r, c, ...)", for error messages, over at most
 * H5S_MAX_RANK dimensions.
 */
#include "chunk/offset_text.h"

#include <cstdio>

namespace vx {

ChunkOffsetText::ChunkOffsetText(int rank, const hsize_t* offset) noexcept {
    size_t at = 0;
    text[at++] = '(';
    for (int i = 0; i < rank && i < H5S_MAX_RANK; ++i) {
        const int n = std::snprintf(text + at, sizeof text - at, i == 0 ? "%llu" : ", %llu",
                                    static_cast<unsigned long long>(offset[i]));
        // A negative or truncated result stops the loop with `at` unchanged, so ")" follows the
        // last whole number.
        if (n < 0 || static_cast<size_t>(n) >= sizeof text - at) break;
        at += static_cast<size_t>(n);
    }
    std::snprintf(text + at, sizeof text - at, ")");
}

}  // namespace vx
