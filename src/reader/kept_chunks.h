// What an array reader keeps between reads: decoded chunks, most recently used first, within
// the dataset's chunk-cache budget, and what the chunks lately read in part have cost (so
// that a chunk read in parts again and again is decoded whole once and kept instead).
//
// Not thread-safe: one per reader, used under the reader's lock.
#pragma once

#include <array>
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

    // The decoded chunk `key` (made the most recently used), or null when it is not kept
    // whole.
    const unsigned char* find(std::uint64_t key);

    // A chunk may be kept in part: only its box [lo, hi) (one bound per dimension, `rank` of
    // them, at most kMaxPartRank, in elements of the chunk), the part the first small slice
    // that touched an unfiltered chunk read of it, held on its own (C order, the box's
    // shape): the chunk's whole buffer would cost its memory, and page faults, for a part.
    static constexpr int kMaxPartRank = 4;
    // What find_part found: `data` (null: nothing), a whole chunk (`lo` null), or the box
    // [lo, hi) of one.
    struct Held {
        const unsigned char* data = nullptr;
        const std::uint64_t* lo = nullptr;
        const std::uint64_t* hi = nullptr;
    };
    // The chunk `key` (made the most recently used) when it is kept whole or its part holds
    // the box [lo, hi); holds: whether it is so (nothing else changes); partial: whether
    // only a part of it is kept.
    Held find_part(std::uint64_t key, int rank, const std::uint64_t* lo, const std::uint64_t* hi);
    bool holds(std::uint64_t key, int rank, const std::uint64_t* lo,
               const std::uint64_t* hi) const;
    bool partial(std::uint64_t key) const;
    // holds() and partial() in one search: 2 when it holds the box, 1 when another part of
    // it is kept, 0 when nothing of it is.
    int holding(std::uint64_t key, int rank, const std::uint64_t* lo,
                const std::uint64_t* hi) const;

    // Room for one more chunk (the least recently used ones go), of `bytes` (0: a whole
    // chunk's); null when one cannot be kept.  The caller owns the room until it hands it
    // to keep() or keep_part() (or frees it).
    unsigned char* make_room(std::size_t bytes = 0);
    // Keeps `bytes` as chunk `key` whole (in place of any part of it kept), or as its box
    // [lo, hi) of `rank` bounds each (`bytes` of make_room(the box's size)).
    void keep(std::uint64_t key, unsigned char* bytes);
    void keep_part(std::uint64_t key, unsigned char* bytes, int rank, const std::uint64_t* lo,
                   const std::uint64_t* hi);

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
        // The box kept of a chunk kept in part: its bounds lo then hi, `part_rank` each (0:
        // the chunk is whole).
        std::uint32_t part_rank = 0;
        std::array<std::uint64_t, 2 * kMaxPartRank> part{};
        bool within(int rank, const std::uint64_t* lo, const std::uint64_t* hi) const;
    };
    Entry& keep_entry(std::uint64_t key, unsigned char* bytes);  // keep(), its entry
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
