// What an array reader keeps between reads: decoded chunks, most recently used first, within
// the dataset's chunk-cache budget, and what the chunks lately read in part have cost (so
// that a chunk read in parts again and again is decoded whole once and kept instead).
//
// Not thread-safe: one per reader, used under the reader's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

namespace vx::reader {

struct FreeBytes {
    void operator()(unsigned char* p) const noexcept { std::free(p); }
};
using Bytes = std::unique_ptr<unsigned char, FreeBytes>;

class KeptChunks {
public:
    // Chunks of `chunk_bytes` each, at most `budget` bytes of them; drops everything kept.
    void reset(std::size_t chunk_bytes, std::size_t budget);
    void clear();

    // The decoded chunk `key` (made the most recently used), or null when it is not kept.
    const unsigned char* find(std::uint64_t key);
    // Whether chunk `key` is kept (nothing else changes).
    bool holds(std::uint64_t key) const { return index_.count(key) != 0; }

    // Room for one more chunk (the least recently used ones go); null when one cannot be
    // kept.  The caller owns the room until it hands it to keep() (or frees it).
    unsigned char* make_room();
    void keep(std::uint64_t key, unsigned char* bytes);

    // Whether keeping chunks has paid lately: kept chunks that were used again before they
    // went, against those that were not.  When the slices move over more chunks than the
    // budget holds, decoding chunks whole to keep them only costs, so parts are read on
    // their own until that changes (the counts decay, so keeping is tried again now and then).
    bool keeping_pays();

    // The chunks lately read in part (or read whole), with the bytes their parts cost.
    // recent_entry finds one among all those remembered; recent_soon only among the last
    // kSoon chunks first met (what an unfiltered chunk, cheap to read in parts, needs to be
    // worth reading whole: a working set larger than the budget must not make every part of
    // it read a whole chunk).
    struct Recent {
        std::uint64_t key;
        std::size_t spent;
        std::uint64_t met;  // the count of chunks first met when this one was
    };
    static constexpr std::uint64_t kSoon = 64;
    Recent* recent_entry(std::uint64_t key);
    Recent* recent_soon(std::uint64_t key) {
        Recent* r = recent_entry(key);
        return r != nullptr && met_ - r->met < kSoon ? r : nullptr;
    }
    void spent_on(std::uint64_t key, std::size_t bytes);

    std::size_t budget() const { return budget_; }

private:
    struct Entry {
        std::uint64_t key;
        Bytes data;
        std::uint32_t hits = 0;
    };
    std::size_t chunk_bytes_ = 0, budget_ = 0, used_ = 0;
    std::list<Entry> lru_;
    std::unordered_map<std::uint64_t, std::list<Entry>::iterator> index_;
    Bytes spare_;  // the last dropped chunk's buffer, for the next one kept
    // The chunks lately read in part, oldest overwritten first: room for twice as many as
    // the budget keeps, so that a working set the budget could hold is seen coming back
    // (a few dozen entries forgot each chunk of a set of a hundred before it came back).
    static constexpr std::size_t kMinRecent = 64, kMaxRecent = std::size_t{1} << 16;
    // recent_ holds them, recent_at_ the next one overwritten once it is full; slots_ finds
    // them by key (open addressing, linear probing: positions in recent_, or -1), so that
    // remembering one more chunk allocates nothing.
    std::vector<Recent> recent_;
    std::vector<std::int32_t> slots_;
    std::size_t recent_cap_ = kMinRecent, recent_at_ = 0;
    std::size_t home(std::uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
    }
    std::size_t slot_of(std::uint64_t key) const;  // its slot, or an empty one
    void forget(std::uint64_t key);
    std::uint64_t met_ = 0;
    std::uint32_t useful_ = 0, wasted_ = 0, declined_ = 0;
};

}  // namespace vx::reader
