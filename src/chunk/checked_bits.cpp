/*
 * Implements the paged bit set. find remembers the last page it found, so runs of nearby chunk
 * numbers skip the hash map. set makes a zeroed page the first time one is needed, and when
 * kMaxPages pages already exist it forgets them all first. count_ changes only when a bit actually
 * flips.
 */
#include "chunk/checked_bits.h"

namespace vx {

const std::uint64_t* ChunkBits::find(std::uint64_t page) const noexcept {
    if (page == last_page_) return last_;
    auto it = pages_.find(page);
    if (it == pages_.end()) return nullptr;
    last_page_ = page;
    last_ = it->second.get();
    return last_;
}

void ChunkBits::set(std::uint64_t n) {
    const std::uint64_t at = n >> kPageBits;
    std::uint64_t* p = const_cast<std::uint64_t*>(find(at));
    if (p == nullptr) {
        // At the cap every page and the remembered page are dropped, and the new page starts a
        // fresh set.
        if (pages_.size() >= kMaxPages) clear();
        auto fresh = std::make_unique<std::uint64_t[]>(kPageWords);  // zeroed
        p = fresh.get();
        pages_.emplace(at, std::move(fresh));
        last_page_ = at;
        last_ = p;
    }
    // For example, n = 70000 is page 1, bit 4464 within it, which is bit 48 of word 69.
    const std::uint64_t bit = n & kBitMask, word = std::uint64_t{1} << (bit % 64);
    // Counts only a bit that was clear, so setting the same number twice counts once.
    count_ += (p[bit / 64] & word) == 0;
    p[bit / 64] |= word;
}

void ChunkBits::clear(std::uint64_t n) noexcept {
    std::uint64_t* p = const_cast<std::uint64_t*>(find(n >> kPageBits));
    if (p == nullptr) return;
    const std::uint64_t bit = n & kBitMask, word = std::uint64_t{1} << (bit % 64);
    count_ -= (p[bit / 64] & word) != 0;
    p[bit / 64] &= ~word;
}

void ChunkBits::clear() noexcept {
    pages_.clear();
    last_page_ = kNone;
    last_ = nullptr;
    count_ = 0;
}

}  // namespace vx
