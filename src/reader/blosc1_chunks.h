// Whole chunks of the c-blosc filter decoded and encoded by the array reader itself, with
// exactly the filter's settings and bytes.  This header does not include <blosc.h>: the
// reader's other files include <blosc2.h>, and the two never meet in one translation unit.
#pragma once

#include <cstddef>

namespace vx {

// Decodes the c-blosc buffer of `size` stored bytes at `src` into `dest`, which it must fill
// exactly (`dest_size` bytes, one chunk); false for anything else or a damaged buffer.
bool blosc1_decode_chunk(const void* src, std::size_t size, void* dest,
                         std::size_t dest_size) noexcept;

// Compresses the chunk of `nbytes` at `src` into `dest` (`capacity` bytes) as the Blosc filter
// does with the same settings (`compcode` negative: its default compressor), so that the bytes
// are the filter's own.  The compressed size, 0 when it would not shrink (the filter then
// leaves the chunk unfiltered), -1 on failure.
long blosc1_encode_chunk(const void* src, std::size_t nbytes, void* dest, std::size_t capacity,
                         int clevel, int shuffle, std::size_t typesize, int compcode) noexcept;

}  // namespace vx
