// The lengths a stored c-blosc2 frame claims, checked against its stored bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx {

// The lengths a c-blosc2 contiguous frame claims in its header: the header's and the whole
// frame's, in bytes.
struct FrameLengths {
    size_t header = 0;
    size_t frame = 0;
};

// Reads the lengths from the header of the frame held in the `size` stored bytes at `bytes`.
// False unless the bytes start a c-blosc2 frame whose claimed lengths fit inside them
// (header <= frame <= size): a truncated or damaged chunk is refused before any decoder
// is pointed at it.
bool blosc2_frame_lengths(const unsigned char* bytes, size_t size, FrameLengths& out) noexcept;

// The most bytes a stored Blosc2 frame of one chunk of `chunk_bytes` uncompressed bytes may
// take: the chunk, c-blosc2's worst-case chunk overhead, and room for the frame's header,
// index and trailer.  0 when that does not fit in a size_t.
size_t blosc2_frame_bound(uint64_t chunk_bytes) noexcept;

}  // namespace vx
