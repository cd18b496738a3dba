// A set of chunk numbers, a bit each, for the checks that remember the chunks they found right
// (SkippedFilterCheck before reads, the write checks before writes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>

namespace vx {

// Bits in pages of 2^16 chunk numbers (8 KiB), made as they are first set: dense chunk numbers
// cost a bit each, far apart ones a page each.  Bounded (kMaxPages, 2 MiB): a page needed past
// it forgets every bit set so far, and the chunks are looked at again.  Not thread-safe.
class ChunkBits {
public:
    static constexpr unsigned kPageBits = 16;
    static constexpr size_t kMaxPages = 256;

    bool test(std::uint64_t n) const noexcept {
        const std::uint64_t* p = find(n >> kPageBits);
        const std::uint64_t bit = n & kBitMask;
        return p != nullptr && (p[bit / 64] >> (bit % 64) & 1) != 0;
    }
    // May throw std::bad_alloc (a page made).
    void set(std::uint64_t n);
    void clear(std::uint64_t n) noexcept;
    // Forgets every bit and gives back the pages.
    void clear() noexcept;
    // Bits set (kept across the cap: 0 after it forgot them).
    std::uint64_t count() const noexcept { return count_; }
    size_t pages() const noexcept { return pages_.size(); }

private:
    static constexpr std::uint64_t kBitMask = (std::uint64_t{1} << kPageBits) - 1;
    static constexpr std::uint64_t kPageWords = (std::uint64_t{1} << kPageBits) / 64;
    static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

    const std::uint64_t* find(std::uint64_t page) const noexcept;

    std::unordered_map<std::uint64_t, std::unique_ptr<std::uint64_t[]>> pages_;
    // The page last found (runs of near chunk numbers skip the map).
    mutable std::uint64_t last_page_ = kNone;
    mutable std::uint64_t* last_ = nullptr;
    std::uint64_t count_ = 0;
};

}  // namespace vx
