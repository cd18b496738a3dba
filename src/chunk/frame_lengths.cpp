#include "chunk/frame_lengths.h"

#include <cstring>
#include <limits>

#include <blosc2.h>

namespace vx {

namespace {

// The fixed start of a c-blosc2 frame header (MessagePack): a fixarray marker, the magic
// "b2frame\0" as an 8-byte fixstr, the header length as a big-endian int32 and the frame
// length as a big-endian uint64.
constexpr unsigned char kMagic[] = {0xa8, 'b', '2', 'f', 'r', 'a', 'm', 'e', 0};
constexpr size_t kMagicAt = 1, kHeaderLenAt = 11, kFrameLenAt = 16, kFixedStart = 24;

uint64_t big_endian(const unsigned char* p, int n) noexcept {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// c-blosc2's worst-case overhead of one compressed chunk, and a generous allowance for what a
// frame adds around its chunk: the header with
// its metalayers (a b2nd one of 8 dimensions takes a few hundred bytes), the chunk index
// and the trailer.
constexpr uint64_t kChunkOverhead = BLOSC2_MAX_OVERHEAD;
constexpr uint64_t kFrameOverhead = 64 * 1024;

}  // namespace

bool blosc2_frame_lengths(const unsigned char* bytes, size_t size, FrameLengths& out) noexcept {
    if (bytes == nullptr || size < kFixedStart) return false;
    if ((bytes[0] & 0xf0) != 0x90) return false;
    if (std::memcmp(bytes + kMagicAt, kMagic, sizeof kMagic) != 0) return false;
    if (bytes[kHeaderLenAt - 1] != 0xd2 || bytes[kFrameLenAt - 1] != 0xcf) return false;
    const uint64_t header = big_endian(bytes + kHeaderLenAt, 4);
    const uint64_t frame = big_endian(bytes + kFrameLenAt, 8);
    if (header < kFixedStart || header > frame || frame > size) return false;
    out.header = static_cast<size_t>(header);
    out.frame = static_cast<size_t>(frame);
    return true;
}

size_t blosc2_frame_bound(uint64_t chunk_bytes) noexcept {
    constexpr uint64_t extra = kChunkOverhead + kFrameOverhead;
    if (chunk_bytes > std::numeric_limits<size_t>::max() - extra) return 0;
    return static_cast<size_t>(chunk_bytes + extra);
}

}  // namespace vx
