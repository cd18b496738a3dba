#include "kept_chunks.h"

#include <algorithm>

namespace vx::reader {

void KeptChunks::reset(std::size_t chunk_bytes, std::size_t budget) {
    clear();
    chunk_bytes_ = chunk_bytes;
    budget_ = budget;
    const std::size_t fits = chunk_bytes == 0 ? 0 : budget / chunk_bytes;
    recent_cap_ = std::clamp(2 * fits, kMinRecent, kMaxRecent);
    // Room in the index for what a first pass of small slices keeps, without growing it
    // again and again (bounded: a node that never keeps anything pays little).
    index_.reserve(std::min<std::size_t>(fits, 256));
}

void KeptChunks::clear() {
    index_.clear();
    lru_.clear();
    spare_.reset();
    used_ = 0;
    // The slots grow with what is remembered: clearing costs what was used.
    if (!recent_.empty()) std::fill(slots_.begin(), slots_.end(), -1);
    recent_.clear();
    recent_at_ = 0;
    met_ = 0;
    useful_ = wasted_ = declined_ = 0;
}

const unsigned char* KeptChunks::find(std::uint64_t key) {
    auto it = index_.find(key);
    if (it == index_.end() || it->second->part_rank != 0) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    ++it->second->hits;
    return it->second->data.get();
}

bool KeptChunks::Entry::within(int rank, const std::uint64_t* lo,
                               const std::uint64_t* hi) const {
    if (part_rank == 0) return true;
    if (rank != static_cast<int>(part_rank)) return false;
    for (int i = 0; i < rank; ++i) {
        if (lo[i] < part[i] || hi[i] > part[kMaxPartRank + i]) return false;
    }
    return true;
}

KeptChunks::Held KeptChunks::find_part(std::uint64_t key, int rank, const std::uint64_t* lo,
                                       const std::uint64_t* hi) {
    auto it = index_.find(key);
    if (it == index_.end() || !it->second->within(rank, lo, hi)) return Held{};
    Entry& e = *it->second;
    lru_.splice(lru_.begin(), lru_, it->second);
    ++e.hits;
    if (e.part_rank == 0) return Held{e.data.get()};
    return Held{e.data.get(), e.part.data(), e.part.data() + kMaxPartRank};
}

bool KeptChunks::holds(std::uint64_t key, int rank, const std::uint64_t* lo,
                       const std::uint64_t* hi) const {
    auto it = index_.find(key);
    return it != index_.end() && it->second->within(rank, lo, hi);
}

int KeptChunks::holding(std::uint64_t key, int rank, const std::uint64_t* lo,
                        const std::uint64_t* hi) const {
    auto it = index_.find(key);
    if (it == index_.end()) return 0;
    return it->second->within(rank, lo, hi) ? 2 : 1;  // a whole chunk holds any box
}

bool KeptChunks::partial(std::uint64_t key) const {
    auto it = index_.find(key);
    return it != index_.end() && it->second->part_rank != 0;
}

unsigned char* KeptChunks::make_room(std::size_t bytes) {
    if (chunk_bytes_ == 0 || chunk_bytes_ > budget_) return nullptr;
    while (!lru_.empty() && used_ + chunk_bytes_ > budget_) {
        ++(lru_.back().hits ? useful_ : wasted_);
        if (useful_ + wasted_ >= 64) {
            useful_ /= 2;
            wasted_ /= 2;
        }
        index_.erase(lru_.back().key);
        // A whole chunk's buffer is used again: a fresh one of this size would cost page
        // faults.  (A part's is smaller.)
        if (!spare_ && lru_.back().part_rank == 0) spare_ = std::move(lru_.back().data);
        lru_.pop_back();
        used_ -= chunk_bytes_;
    }
    if (bytes != 0 && bytes != chunk_bytes_) return static_cast<unsigned char*>(std::malloc(bytes));
    if (spare_) return spare_.release();
    return static_cast<unsigned char*>(std::malloc(chunk_bytes_));
}

void KeptChunks::keep(std::uint64_t key, unsigned char* bytes) { keep_entry(key, bytes); }

KeptChunks::Entry& KeptChunks::keep_entry(std::uint64_t key, unsigned char* bytes) {
    Bytes held(bytes);
    auto it = index_.find(key);
    if (it != index_.end()) {
        // A part of it kept before: the whole chunk takes its place (and its room).
        Entry& e = *it->second;
        if (!spare_ && e.part_rank == 0) spare_ = std::move(e.data);
        e.data = std::move(held);
        e.part_rank = 0;
        lru_.splice(lru_.begin(), lru_, it->second);
        return e;
    }
    // The index's entry first: whichever allocation fails, nothing is half kept.
    const auto slot = index_.emplace(key, lru_.end()).first;
    try {
        lru_.push_front(Entry{key, std::move(held), 0, 0, {}});
    } catch (...) {
        index_.erase(slot);
        throw;
    }
    slot->second = lru_.begin();
    used_ += chunk_bytes_;
    return lru_.front();
}

void KeptChunks::keep_part(std::uint64_t key, unsigned char* bytes, int rank,
                           const std::uint64_t* lo, const std::uint64_t* hi) {
    if (rank <= 0 || rank > kMaxPartRank) {  // never asked: not a box an entry holds
        std::free(bytes);
        return;
    }
    Entry& e = keep_entry(key, bytes);
    e.part_rank = static_cast<std::uint32_t>(rank);
    std::copy(lo, lo + rank, e.part.begin());
    std::copy(hi, hi + rank, e.part.begin() + kMaxPartRank);
}

bool KeptChunks::keeping_pays() {
    if (wasted_ <= useful_ + 4) return true;
    if (++declined_ >= 256) {
        declined_ = 0;
        wasted_ /= 2;
    }
    return false;
}

std::size_t KeptChunks::slot_of(std::uint64_t key) const {
    std::size_t i = home(key);
    while (slots_[i] >= 0 && recent_[static_cast<std::size_t>(slots_[i])].key != key)
        i = (i + 1) & (slots_.size() - 1);
    return i;
}

KeptChunks::Recent* KeptChunks::recent_entry(std::uint64_t key) {
    if (slots_.empty()) return nullptr;
    const std::int32_t at = slots_[slot_of(key)];
    return at < 0 ? nullptr : &recent_[static_cast<std::size_t>(at)];
}

void KeptChunks::forget(std::uint64_t key) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = slot_of(key);
    if (slots_[hole] < 0) return;
    // Backward shift: entries after the hole that may not stand before their home move in.
    for (std::size_t j = (hole + 1) & mask; slots_[j] >= 0; j = (j + 1) & mask) {
        const std::size_t h = home(recent_[static_cast<std::size_t>(slots_[j])].key);
        const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
        if (!stays) {
            slots_[hole] = slots_[j];
            hole = j;
        }
    }
    slots_[hole] = -1;
}

void KeptChunks::spent_on(std::uint64_t key, std::size_t bytes) {
    if (Recent* r = recent_entry(key)) {
        r->spent += bytes;
        // Met again after kSoon others: from now on it counts as met soon again (as it did
        // when the memory held kSoon chunks and it came back after it had gone).
        if (met_ - r->met >= kSoon) r->met = ++met_;
        return;
    }
    const Recent fresh{key, bytes, ++met_};
    // At most half full, so that probes stay short.
    if (2 * (recent_.size() + 1) > slots_.size()) {
        slots_.assign(std::max<std::size_t>(128, 2 * slots_.size()), -1);
        for (std::size_t i = 0; i < recent_.size(); ++i)
            slots_[slot_of(recent_[i].key)] = static_cast<std::int32_t>(i);
    }
    std::size_t at = recent_.size();
    if (at < recent_cap_) {
        recent_.push_back(fresh);
    } else {
        at = recent_at_;
        forget(recent_[at].key);
        recent_[at] = fresh;
        recent_at_ = (recent_at_ + 1) % recent_cap_;
    }
    slots_[slot_of(key)] = static_cast<std::int32_t>(at);
}

}  // namespace vx::reader
