#include "kept_chunks.h"

#include <algorithm>

namespace vx::reader {

void KeptChunks::reset(std::size_t chunk_bytes, std::size_t budget) {
    clear();
    chunk_bytes_ = chunk_bytes;
    budget_ = budget;
    const std::size_t fits = chunk_bytes == 0 ? 0 : budget / chunk_bytes;
    recent_cap_ = std::clamp(2 * fits, kMinRecent, kMaxRecent);
}

void KeptChunks::clear() {
    index_.clear();
    lru_.clear();
    spare_.reset();
    used_ = 0;
    recent_.clear();
    recent_at_key_.clear();
    recent_at_ = 0;
    met_ = 0;
    useful_ = wasted_ = declined_ = 0;
}

const unsigned char* KeptChunks::find(std::uint64_t key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    ++it->second->hits;
    return it->second->data.get();
}

unsigned char* KeptChunks::make_room() {
    if (chunk_bytes_ == 0 || chunk_bytes_ > budget_) return nullptr;
    while (!lru_.empty() && used_ + chunk_bytes_ > budget_) {
        ++(lru_.back().hits ? useful_ : wasted_);
        if (useful_ + wasted_ >= 64) {
            useful_ /= 2;
            wasted_ /= 2;
        }
        index_.erase(lru_.back().key);
        // The buffer is used again: a fresh one of this size would cost page faults.
        if (!spare_) spare_ = std::move(lru_.back().data);
        lru_.pop_back();
        used_ -= chunk_bytes_;
    }
    if (spare_) return spare_.release();
    return static_cast<unsigned char*>(std::malloc(chunk_bytes_));
}

void KeptChunks::keep(std::uint64_t key, unsigned char* bytes) {
    lru_.push_front(Entry{key, Bytes(bytes)});
    index_[key] = lru_.begin();
    used_ += chunk_bytes_;
}

bool KeptChunks::keeping_pays() {
    if (wasted_ <= useful_ + 4) return true;
    if (++declined_ >= 256) {
        declined_ = 0;
        wasted_ /= 2;
    }
    return false;
}

KeptChunks::Recent* KeptChunks::recent_entry(std::uint64_t key) {
    auto it = recent_at_key_.find(key);
    return it == recent_at_key_.end() ? nullptr : &recent_[it->second];
}

void KeptChunks::spent_on(std::uint64_t key, std::size_t bytes) {
    if (Recent* r = recent_entry(key)) {
        r->spent += bytes;
        return;
    }
    const Recent fresh{key, bytes, ++met_};
    if (recent_.size() < recent_cap_) {
        recent_at_key_[key] = recent_.size();
        recent_.push_back(fresh);
        return;
    }
    recent_at_key_.erase(recent_[recent_at_].key);
    recent_[recent_at_] = fresh;
    recent_at_key_[key] = recent_at_;
    recent_at_ = (recent_at_ + 1) % recent_cap_;
}

}  // namespace vx::reader
