#include "chunk/btree_index.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "vellix/h5handle.h"

namespace vx {

namespace {

std::atomic<std::uint64_t> g_lookups{0};
std::atomic<std::uint64_t> g_refused{0};

// The datasets whose index proved damaged: what it showed, by identifier.  `g_damaged` counts
// them, so that the readers' check costs one load while there are none.
std::mutex g_damaged_mutex;
auto* const g_damaged_indexes = new std::unordered_map<hid_t, std::string>();
std::atomic<size_t> g_damaged{0};
// Kept for the process's life (HDF5 never hands an identifier out twice), up to a bound.
constexpr size_t kMaxDamaged = 4096;

constexpr std::uint64_t kUndefined = ~std::uint64_t{0};
// Bounds on what an object header may make this read: a damaged one must not send it
// through gigabytes or around a loop of continuations.
constexpr size_t kMaxHeaderBlock = size_t{1} << 20;
constexpr int kMaxHeaderBlocks = 64;
constexpr int kMaxLevel = 48;

constexpr unsigned kLayoutMessage = 0x0008;
constexpr unsigned kContinuationMessage = 0x0010;

// Little-endian unsigned integer of `n` bytes (1 to 8).
std::uint64_t get_le(const unsigned char* p, unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = n; i-- > 0;) v = (v << 8) | p[i];
    return v;
}
// A little-endian unsigned integer of T's width, read at once.
template <class T>
T load_le(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    if constexpr (sizeof v == 8) v = __builtin_bswap64(v);
    else v = __builtin_bswap32(v);
#endif
    return v;
}
std::uint64_t get_le64(const unsigned char* p) { return load_le<std::uint64_t>(p); }
std::uint32_t get_le32(const unsigned char* p) { return load_le<std::uint32_t>(p); }

// An address of `n` bytes; all ones (of its width) is HDF5's "undefined".
std::uint64_t get_addr(const unsigned char* p, unsigned n) {
    const std::uint64_t v = get_le(p, n);
    const std::uint64_t ones = n >= 8 ? kUndefined : (std::uint64_t{1} << (8 * n)) - 1;
    return v == ones ? kUndefined : v;
}

// The object header's address of `dataset_id` (relative to the base, as HDF5 keeps it).
bool header_address(hid_t dataset_id, std::uint64_t& out) {
#if H5_VERSION_GE(1, 12, 0)
    H5O_info2_t info;
    haddr_t addr = HADDR_UNDEF;
    if (H5Oget_info3(dataset_id, &info, H5O_INFO_BASIC) < 0 ||
        H5VLnative_token_to_addr(dataset_id, info.token, &addr) < 0)
        return false;
    out = addr;
#else
    H5O_info_t info;
    if (H5Oget_info2(dataset_id, &info, H5O_INFO_BASIC) < 0) return false;
    out = info.addr;
#endif
    return out != HADDR_UNDEF;
}

// Reads the layout message of the object header at `addr`: its bytes into `out`.  Both header
// versions; their messages may continue in further blocks.
class HeaderReader {
public:
    HeaderReader(const DirectFile& file, unsigned sizeof_addr, unsigned sizeof_size)
        : file_(file), sa_(sizeof_addr), ss_(sizeof_size) {}

    bool layout(std::uint64_t addr, std::vector<unsigned char>& out) {
        unsigned char first[16];
        if (!read_file_bytes(file_, addr, first, 4)) return false;
        if (std::memcmp(first, "OHDR", 4) == 0) return v2(addr, out);
        if (!read_file_bytes(file_, addr, first, 16) || first[0] != 1) return false;
        const std::uint64_t size = get_le(first + 8, 4);  // the first block's size
        pending_.push_back({addr + 16, size});
        return messages(out, 1);
    }

private:
    struct Block {
        std::uint64_t addr, size;
    };

    bool v2(std::uint64_t addr, std::vector<unsigned char>& out) {
        unsigned char head[6 + 16 + 4 + 8];
        if (!read_file_bytes(file_, addr, head, 6) || head[4] != 2) return false;
        const unsigned flags = head[5];
        size_t at = 6;
        if (flags & 0x20) at += 16;  // times
        if (flags & 0x10) at += 4;   // attribute phase change values
        const unsigned width = 1u << (flags & 3);
        if (!read_file_bytes(file_, addr, head, at + width)) return false;
        const std::uint64_t size = get_le(head + at, width);
        order_ = (flags & 0x04) != 0;
        pending_.push_back({addr + at + width, size});
        return messages(out, 2);
    }

    // Goes through the blocks of messages, continuations appended as they are met.
    bool messages(std::vector<unsigned char>& out, int version) {
        int blocks = 0;
        std::unordered_set<std::uint64_t> seen;
        while (!pending_.empty()) {
            const Block b = pending_.front();
            pending_.erase(pending_.begin());
            if (++blocks > kMaxHeaderBlocks || b.size > kMaxHeaderBlock || !seen.insert(b.addr).second)
                return false;
            block_.resize(static_cast<size_t>(b.size));
            if (b.size > 0 && !read_file_bytes(file_, b.addr, block_.data(), block_.size()))
                return false;
            size_t at = 0, end = block_.size();
            if (version == 2) {
                // A continuation block starts with its signature; every block ends with a
                // checksum.
                if (blocks > 1) {
                    if (end < 8 || std::memcmp(block_.data(), "OCHK", 4) != 0) return false;
                    at = 4;
                }
                if (blocks > 1) end -= 4;
            }
            const size_t header = version == 1 ? 8 : (order_ ? 6 : 4);
            while (at + header <= end) {
                const unsigned char* m = block_.data() + at;
                unsigned type, size, mflags;
                if (version == 1) {
                    type = static_cast<unsigned>(get_le(m, 2));
                    size = static_cast<unsigned>(get_le(m + 2, 2));
                    mflags = m[4];
                } else {
                    type = m[0];
                    size = static_cast<unsigned>(get_le(m + 1, 2));
                    mflags = m[3];
                }
                at += header;
                if (size > end - at) return false;
                const unsigned char* data = block_.data() + at;
                if (type == kLayoutMessage) {
                    if (mflags & 0x02) return false;  // shared: never for a layout
                    out.assign(data, data + size);
                    return true;
                }
                if (type == kContinuationMessage) {
                    if (size < sa_ + ss_) return false;
                    const std::uint64_t addr = get_addr(data, sa_);
                    const std::uint64_t length = get_le(data + sa_, ss_);
                    if (addr == kUndefined) return false;
                    pending_.push_back({addr, length});
                }
                at += size;
            }
        }
        return false;
    }

    const DirectFile& file_;
    unsigned sa_, ss_;
    bool order_ = false;  // version 2 messages carry their creation order
    std::vector<Block> pending_;
    std::vector<unsigned char> block_;
};

}  // namespace

// One node, decoded: n children and n + 1 keys (chunk offsets in chunks, the element's
// bytes last); key i is the least chunk of child i, key n bounds the last one.
struct ChunkBtree::Node {
    int level = 0;
    unsigned n = 0;
    std::vector<std::uint64_t> keys;  // (n + 1) x (rank + 1)
    std::vector<std::uint64_t> child;
    std::vector<std::uint32_t> size, mask;  // of leaves' chunks
};

ChunkBtree::ChunkBtree(size_t max_entries) : max_entries_(std::max<size_t>(max_entries, 1024)) {}
ChunkBtree::~ChunkBtree() = default;

std::uint64_t ChunkBtree::lookups() noexcept { return g_lookups.load(std::memory_order_relaxed); }
std::uint64_t ChunkBtree::refused() noexcept { return g_refused.load(std::memory_order_relaxed); }

void ChunkBtree::close() noexcept {
    rank_ = 0;
    dataset_ = H5I_INVALID_HID;
    why_ = nullptr;
    failed_ = empty_ = false;
    file_ = DirectFile{};
    forget_nodes();
}

void ChunkBtree::forget_nodes() noexcept {
    nodes_.clear();
    held_entries_ = 0;
}

bool ChunkBtree::open(hid_t dataset_id, const DirectFile& file) noexcept {
    close();
    if (!file.valid() || file.writable) return false;
    // VELLIX_INDEX_BYTES=0 leaves every lookup to HDF5 (the tests of those paths use it).
    if (const char* env = std::getenv("VELLIX_INDEX_BYTES"); env != nullptr && std::strcmp(env, "0") == 0)
        return false;
    ErrorPrintingSuspended quiet;
    bool counted = false;  // a B-tree index whose bytes did not check out
    bool damaged = false;  // a node it read proved the index damaged
    try {
        do {
            H5D_chunk_index_t index = H5D_CHUNK_IDX_NTYPES;
            if (H5Dget_chunk_index_type(dataset_id, &index) < 0 || index != H5D_CHUNK_IDX_BTREE)
                break;
            Hid dcpl(H5Dget_create_plist(dataset_id));
            Hid type(H5Dget_type(dataset_id));
            Hid space(H5Dget_space(dataset_id));
            Hid fileid(H5Iget_file_id(dataset_id));
            if (!dcpl || !type || !space || !fileid) break;
            Hid fcpl(H5Fget_create_plist(fileid));
            const int rank = H5Sget_simple_extent_ndims(space);
            size_t sa = 0, ss = 0;
            unsigned ik = 0;
            haddr_t eoa = HADDR_UNDEF;
            if (!fcpl || rank <= 0 || rank > H5S_MAX_RANK || H5Pget_layout(dcpl) != H5D_CHUNKED ||
                H5Pget_sizes(fcpl, &sa, &ss) < 0 || H5Pget_istore_k(fcpl, &ik) < 0 ||
                H5Fget_eoa(fileid, &eoa) < 0 || eoa == HADDR_UNDEF)
                break;
            hsize_t chunk[H5S_MAX_RANK];
            const size_t elsize = H5Tget_size(type);
            if (H5Pget_chunk(dcpl, rank, chunk) != rank || elsize == 0) break;
            counted = true;
            if (sa < 2 || sa > 8 || ss < 2 || ss > 8 || ik == 0 || ik > 32768) break;
            std::uint64_t header = 0;
            if (!header_address(dataset_id, header)) break;
            // The layout message: version 3, chunked, the chunk's shape with the element's
            // bytes last, and the B-tree's address.
            std::vector<unsigned char> layout;
            HeaderReader reader(file, static_cast<unsigned>(sa), static_cast<unsigned>(ss));
            if (!reader.layout(header, layout)) break;
            const size_t ndims = static_cast<size_t>(rank) + 1;
            if (layout.size() < 3 + sa + 4 * ndims || layout[0] != 3 || layout[1] != 2 ||
                layout[2] != ndims)
                break;
            const std::uint64_t root = get_addr(layout.data() + 3, static_cast<unsigned>(sa));
            bool same = true;
            for (size_t i = 0; i < ndims; ++i) {
                chunk_[i] = get_le(layout.data() + 3 + sa + 4 * i, 4);
                const std::uint64_t want = i < ndims - 1 ? chunk[i] : elsize;
                same = same && chunk_[i] == want && want != 0;
            }
            if (!same) break;
            file_ = file;
            dataset_ = dataset_id;
            eoa_ = eoa;
            rank_ = rank;
            sizeof_addr_ = static_cast<unsigned>(sa);
            two_k_ = 2 * ik;
            root_ = root;
            // The root, the leftmost leaf and a leaf besides fit in what is kept, whatever
            // the file's K: the nodes of one search are never dropped during it.
            max_entries_ = std::max<size_t>(max_entries_, 4 * (size_t{two_k_} + 1));
            empty_ = root == kUndefined;
            auto first = std::make_unique<Node>();
            if (!empty_) {
                if (!read_node(root, -1, *first)) {
                    damaged = true;
                    break;
                }
                // A root leaf without entries: every chunk was removed since.
                empty_ = first->level == 0 && first->n == 0;
            }
            if (empty_) {
                // Nothing stored, as HDF5 must agree (a header read wrongly would otherwise
                // make every chunk read as its fill value).
                if (H5Dget_storage_size(dataset_id) != 0) break;
                nodes_.clear();
                held_entries_ = 0;
                return true;
            }
            // The root's level, then the first chunk against what HDF5 says of it: an
            // address counted from elsewhere, or keys read wrongly, show there.
            root_level_ = first->level;
            held_entries_ = first->n + 1;
            const Node* at = nodes_.emplace(root, std::move(first)).first->second.get();
            while (at != nullptr && at->level > 0)
                at = at->n > 0 ? node(at->child[0], at->level - 1) : nullptr;
            if (at == nullptr || at->n == 0 || failed_) {
                damaged = failed_;
                break;
            }
            hsize_t offset[H5S_MAX_RANK];
            std::uint64_t target[H5S_MAX_RANK + 1];
            std::copy(at->keys.begin(), at->keys.begin() + rank + 1, target);
            for (int i = 0; i < rank; ++i) offset[i] = target[i] * chunk_[i];
            StoredLocation ours, hdf5;
            const ChunkStatus found = search(target, ours);
            if (found == ChunkStatus::error) {
                damaged = true;
                break;
            }
            if (found != ChunkStatus::ok ||
                locate_stored_chunk(dataset_id, offset, hdf5) != ChunkStatus::ok ||
                ours.addr != hdf5.addr || ours.size != hdf5.size ||
                ours.filter_mask != hdf5.filter_mask)
                break;
            H5Eclear2(H5E_DEFAULT);
            return true;
        } while (false);
    } catch (...) {
    }
    if (counted) g_refused.fetch_add(1, std::memory_order_relaxed);
    if (damaged) proved_damaged();
    close();
    H5Eclear2(H5E_DEFAULT);
    return false;
}

// Reads and checks the node at `addr`, of `level` (-1: any, for the root).
bool ChunkBtree::read_node(std::uint64_t addr, int level, Node& out) {
    const size_t sa = sizeof_addr_;
    const size_t nkey = static_cast<size_t>(rank_) + 1;
    const size_t key_bytes = 8 + 8 * nkey;
    const size_t head = 8 + 2 * sa;
    const size_t full = head + two_k_ * sa + (two_k_ + 1) * key_bytes;
    why_ = "an undefined child address";
    if (addr == kUndefined) return false;
    // HDF5 reads a node whole, and nothing past the end of the file it knows.
    why_ = "a node past the end of the file";
    if (addr > eoa_ || full > eoa_ - addr) return false;
    // Nodes are stored at their full size: one read, unless the file ends before.
    buffer_.resize(full);
    if (!read_file_bytes(file_, addr, buffer_.data(), full)) {
        if (!read_file_bytes(file_, addr, buffer_.data(), head)) return false;
        const size_t n = static_cast<size_t>(get_le(buffer_.data() + 6, 2));
        if (n > two_k_) return false;
        const size_t used = head + n * sa + (n + 1) * key_bytes;
        if (!read_file_bytes(file_, addr + head, buffer_.data() + head, used - head)) return false;
    }
    const unsigned char* p = buffer_.data();
    why_ = "a node's signature or type";
    if (std::memcmp(p, "TREE", 4) != 0 || p[4] != 1) return false;
    // (A node of a huge K is decoded, then its bytes are not kept.)
    struct Shrink {
        std::vector<unsigned char>& b;
        ~Shrink() {
            if (b.capacity() > (size_t{1} << 20)) std::vector<unsigned char>().swap(b);
        }
    } shrink{buffer_};
    const int lv = p[5];
    const unsigned n = static_cast<unsigned>(get_le(p + 6, 2));
    why_ = "a node's level";
    if ((level >= 0 && lv != level) || lv > kMaxLevel) return false;
    why_ = "a node's entry count";
    if (n > two_k_ || (n == 0 && level >= 0)) return false;
    out.level = lv;
    out.n = n;
    out.keys.assign((n + 1) * nkey, 0);
    out.child.assign(n, 0);
    if (lv == 0) {
        out.size.assign(n, 0);
        out.mask.assign(n, 0);
    } else {
        out.size.clear();
        out.mask.clear();
    }
    p += head;
    for (unsigned i = 0; i <= n; ++i) {
        const std::uint32_t size = get_le32(p);
        const std::uint32_t mask = get_le32(p + 4);
        std::uint64_t* key = &out.keys[i * nkey];
        for (size_t d = 0; d < nkey; ++d) {
            const std::uint64_t offset = get_le64(p + 8 + 8 * d);
            why_ = "a key off the chunk grid";
            if (offset % chunk_[d] != 0) return false;
            key[d] = offset / chunk_[d];
        }
        // Every chunk's key counts from the element's first byte; only the last key (the
        // bound past the last chunk) may say otherwise.
        why_ = "a key's element offset other than 0";
        if (i < n && key[nkey - 1] != 0) return false;
        why_ = "keys out of order";
        if (i > 0 && !std::lexicographical_compare(key - nkey, key, key, key + nkey)) return false;
        p += key_bytes;
        if (i == n) break;
        out.child[i] = sa == 8 ? get_le64(p) : get_addr(p, static_cast<unsigned>(sa));
        why_ = "an undefined child address";
        if (out.child[i] == kUndefined) return false;
        if (lv == 0) {
            // A chunk HDF5 would refuse to read ("addr overflow").
            why_ = "a chunk past the end of the file";
            if (out.child[i] > eoa_ || size > eoa_ - out.child[i]) return false;
            out.size[i] = size;
            out.mask[i] = mask;
        }
        p += sa;
    }
    return true;
}

const ChunkBtree::Node* ChunkBtree::node(std::uint64_t addr, int level) {
    if (auto it = nodes_.find(addr); it != nodes_.end()) {
        if (it->second->level == level) return it->second.get();
        why_ = "a node reached at two levels";
        failed_ = true;
        return nullptr;
    }
    auto fresh = std::make_unique<Node>();
    if (!read_node(addr, level, *fresh)) {
        failed_ = true;
        return nullptr;
    }
    if (held_entries_ + fresh->n + 1 > max_entries_) forget_leaves();
    held_entries_ += fresh->n + 1;
    return nodes_.emplace(addr, std::move(fresh)).first->second.get();
}

// Drops the leaves kept (a search holds only inner nodes while it reads a leaf): inner nodes,
// a fraction of the leaves in number, stay for the searches to come.  Should they alone pass
// the bound, everything goes but the root.
void ChunkBtree::forget_leaves() noexcept {
    held_entries_ = 0;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
        if (it->second->level == 0) {
            it = nodes_.erase(it);
        } else {
            held_entries_ += it->second->n + 1;
            ++it;
        }
    }
    if (held_entries_ > max_entries_ / 2) {
        for (auto it = nodes_.begin(); it != nodes_.end();) {
            if (it->first != root_) {
                held_entries_ -= it->second->n + 1;
                it = nodes_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

ChunkStatus ChunkBtree::search(const std::uint64_t* target, StoredLocation& out) {
    const size_t nkey = static_cast<size_t>(rank_) + 1;
    const Node* at = node(root_, root_level_);
    for (int depth = 0; at != nullptr; ++depth) {
        // The child whose keys hold the target: key[i] <= target < key[i + 1].
        unsigned lo = 0, hi = at->n;
        while (lo < hi) {
            const unsigned mid = (lo + hi) / 2;
            const std::uint64_t* k = &at->keys[(mid + 1) * nkey];
            if (std::lexicographical_compare(target, target + nkey, k, k + nkey))
                hi = mid;
            else
                lo = mid + 1;
        }
        // lo: the first child whose bound lies past the target.
        if (lo >= at->n) return ChunkStatus::unstored;
        const std::uint64_t* key = &at->keys[lo * nkey];
        if (std::lexicographical_compare(target, target + nkey, key, key + nkey))
            return ChunkStatus::unstored;
        if (at->level == 0) {
            if (!std::equal(target, target + nkey, key)) return ChunkStatus::unstored;
            out.addr = at->child[lo];
            out.size = at->size[lo];
            out.filter_mask = at->mask[lo];
            return ChunkStatus::ok;
        }
        at = node(at->child[lo], at->level - 1);
    }
    return ChunkStatus::error;
}

void ChunkBtree::proved_damaged() noexcept {
    failed_ = true;
    note_damaged_chunk_index(dataset_, why_ != nullptr ? why_ : "a node does not check out");
}

ChunkStatus ChunkBtree::find(const hsize_t* offset, StoredLocation& out) noexcept {
    out = StoredLocation{};
    if (rank_ == 0 || failed_) return ChunkStatus::error;
    if (empty_) return ChunkStatus::unstored;
    try {
        std::uint64_t target[H5S_MAX_RANK + 1];
        for (int i = 0; i < rank_; ++i) {
            if (offset[i] % chunk_[i] != 0) return ChunkStatus::error;
            target[i] = offset[i] / chunk_[i];
        }
        target[rank_] = 0;
        const ChunkStatus status = search(target, out);
        if (status == ChunkStatus::error) {
            proved_damaged();
            g_refused.fetch_add(1, std::memory_order_relaxed);
            out = StoredLocation{};
        } else {
            g_lookups.fetch_add(1, std::memory_order_relaxed);
        }
        return status;
    } catch (...) {
        failed_ = true;
        out = StoredLocation{};
        return ChunkStatus::error;
    }
}

void note_damaged_chunk_index(hid_t dataset_id, const char* why) noexcept {
    try {
        std::lock_guard<std::mutex> lock(g_damaged_mutex);
        if (g_damaged_indexes->size() >= kMaxDamaged &&
            g_damaged_indexes->count(dataset_id) == 0)
            return;
        g_damaged_indexes->emplace(dataset_id, why);
        g_damaged.store(g_damaged_indexes->size(), std::memory_order_release);
    } catch (...) {
    }
}

bool refuse_damaged_chunk_index(hid_t dataset_id) noexcept {
    if (g_damaged.load(std::memory_order_acquire) == 0) return false;
    std::string why;
    try {
        std::lock_guard<std::mutex> lock(g_damaged_mutex);
        auto it = g_damaged_indexes->find(dataset_id);
        if (it == g_damaged_indexes->end()) return false;
        why = it->second;
    } catch (...) {
        why = "a node does not check out";
    }
    char name[256] = "?";
    if (H5Iget_name(dataset_id, name, sizeof name) <= 0) {
        H5Eclear2(H5E_DEFAULT);
        std::strcpy(name, "?");
    }
    H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_DATASET, H5E_BADVALUE,
             "the chunk index of dataset %s is damaged (%s): none of its chunks is read", name,
             why.c_str());
    return true;
}

}  // namespace vx
