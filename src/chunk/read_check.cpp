#include "chunk/read_check.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "chunk/checked_bits.h"
#include "chunk/btree_index.h"
#include "chunk/stored_chunks.h"
#include "chunk/write_epochs.h"
#include "chunk/filter_settings.h"
#include "chunk/locations.h"
#include "chunk/selection_walk.h"
#include "vellix/h5handle.h"
#include "chunk/write_check.h"

namespace vx {

namespace {

// A walk is made once a dataset's lookups, counted with the chunks a read is about to touch,
// reach this fraction of its chunks: a walk costs about what a third to a quarter of them
// looked up one by one would (HDF5 1.14: 0.2 against 0.7 us a chunk, index not yet read), so
// reads of a few chunks at a time never pay much more than the walk before it is made.
constexpr std::uint64_t kWalkFraction = 4;

std::atomic<std::uint64_t> g_walks{0};

}  // namespace

// What a check learned of its dataset's chunks.
struct SkippedFilterCheck::Known {
    // Chunks looked up one by one and found right, a bit each by linear chunk number.
    ChunkBits right;
    std::uint64_t looked_up = 0;  // chunks looked up one by one

    enum class Walk { untried, walked, impossible } walk = Walk::untried;
    // What the walk found refused (a damaged file): by linear chunk number.
    std::unordered_map<std::uint64_t, StoredChunk> refused;

    std::vector<unsigned char> buffer;  // a chunk's bytes, read for its mask

    // The chunk index read from the file's bytes, where it can be (a read-only file): sizes
    // and masks then come from its keys, with no HDF5 call and no walk.
    // Its nodes are read again rather than kept long: what was checked is remembered in
    // `right`, a bit a chunk.
    enum class Index { untried, open, none } index_state = Index::untried;
    ChunkBtree index{size_t{1} << 13};

    void forget() noexcept {
        right.clear();
        looked_up = 0;
        walk = Walk::untried;
        refused.clear();
        index_state = Index::untried;
        index.close();
    }

    bool reads_index(hid_t dataset_id) noexcept {
        if (index_state == Index::untried) {
            DirectFile file;
            index_state = open_direct_file(dataset_id, file) && !file.writable &&
                                  index.open(dataset_id, file)
                              ? Index::open
                              : Index::none;
        }
        return index_state == Index::open;
    }
};

SkippedFilterCheck::SkippedFilterCheck() = default;
SkippedFilterCheck::~SkippedFilterCheck() = default;

std::uint64_t SkippedFilterCheck::walks() noexcept {
    return g_walks.load(std::memory_order_relaxed);
}

void SkippedFilterCheck::clear() noexcept {
    dataset_ = H5I_INVALID_HID;
    written_out_at_ = ~std::uint64_t{0};
    learned_ = false;
    if (known_) known_->forget();
}

bool SkippedFilterCheck::learn(hid_t dataset_id) noexcept {
    const std::uint64_t now = masked_chunk_epoch();
    if (learned_ && dataset_ == dataset_id && epoch_ == now) return true;
    clear();
    nfilters_ = 0;
    damaged_[0] = '\0';
    Hid dcpl(H5Dget_create_plist(dataset_id));
    Hid type(H5Dget_type(dataset_id));
    Hid space(H5Dget_space(dataset_id));
    if (!dcpl || !type || !space) return false;
    const int nfilters = H5Pget_nfilters(dcpl);
    if (nfilters < 0) return false;
    hsize_t dims[H5S_MAX_RANK];
    const int rank = H5Sget_simple_extent_dims(space, dims, nullptr);
    if (rank < 0) return false;
    std::uint64_t bytes = H5Tget_size(type);
    active_ = false;
    if (rank > 0 && H5Pget_layout(dcpl) == H5D_CHUNKED &&
        H5Pget_chunk(dcpl, rank, chunk_) == rank && bytes > 0) {
        bool ok = true;
        for (int i = 0; i < rank && ok; ++i)
            ok = chunk_[i] > 0 && !__builtin_mul_overflow(bytes, chunk_[i], &bytes);
        if (ok) {
            nfilters_ = nfilters;
            size_kept_ = size_keeping_filters(dcpl);
            damaged_filter_settings(dcpl, H5Tget_size(type), damaged_, sizeof damaged_);
            rank_ = rank;
            chunk_bytes_ = bytes;
            try {
                if (!known_) known_ = std::make_unique<Known>();
            } catch (...) {
                return false;
            }
            set_grid(dims);
            // Without filters, only where the index is read from the file's bytes: the
            // chunks HDF5 is to read are looked up in it first, so that an index proved
            // damaged is refused before HDF5 searches it.
            active_ = nfilters > 0 || known_->reads_index(dataset_id);
        }
    }
    writable_ = false;
    if (nfilters_ > 0 && pipeline_may_fail(dcpl)) {
        Hid file(H5Iget_file_id(dataset_id));
        unsigned intent = 0;
        if (!file || H5Fget_intent(file, &intent) < 0) return false;
        writable_ = (intent & H5F_ACC_RDWR) != 0;
    }
    dataset_ = dataset_id;
    epoch_ = now;
    learned_ = true;
    return true;
}

void SkippedFilterCheck::set_grid(const hsize_t* dims) noexcept {
    nchunks_ = 1;
    for (int d = 0; d < rank_; ++d) {
        grid_[d] = (dims[d] + chunk_[d] - 1) / chunk_[d];
        if (__builtin_mul_overflow(nchunks_, grid_[d], &nchunks_)) nchunks_ = 0;
    }
    if (known_) known_->forget();  // chunk numbers count in the grid
}

namespace {

struct WalkState {
    int rank = 0;
    const hsize_t* chunk = nullptr;
    const hsize_t* grid = nullptr;
    int nfilters = 0;
    std::uint32_t size_kept = 0;
    std::uint64_t chunk_bytes = 0;
    std::unordered_map<std::uint64_t, StoredChunk>* refused = nullptr;
    bool failed = false;
};

#if H5_VERSION_GE(1, 14, 0)
int walk_one(const hsize_t* offset, unsigned mask, haddr_t, hsize_t size, void* data) noexcept {
    auto& w = *static_cast<WalkState*>(data);
    try {
        const std::uint32_t all =
            w.nfilters >= 32 ? 0xffffffffu : (std::uint32_t{1} << w.nfilters) - 1;
        if (size == 0 || size >= w.chunk_bytes || (~mask & all & ~w.size_kept) != 0) return 0;
        std::uint64_t key = 0;
        for (int i = 0; i < w.rank; ++i) {
            if (offset[i] % w.chunk[i] != 0) {
                w.failed = true;
                return -1;
            }
            const hsize_t c = offset[i] / w.chunk[i];
            if (c >= w.grid[i]) return 0;  // past the extent (it shrank): never read
            key = key * w.grid[i] + c;
        }
        StoredChunk stored;
        stored.size = static_cast<size_t>(size);
        stored.filter_mask = mask;
        w.refused->insert_or_assign(key, stored);
        return 0;
    } catch (...) {
        w.failed = true;
        return -1;
    }
}
#endif

}  // namespace

// Before this check asks HDF5 about a chunk, in a file open for writing whose filters may
// fail: when writes came since the changed chunks were last written out.
bool SkippedFilterCheck::write_out(hid_t dataset_id) noexcept {
    if (!writable_) return true;
    const std::uint64_t now = checked_writes();
    if (written_out_at_ == now) return true;
    if (!write_out_changed_chunks(dataset_id)) return false;
    written_out_at_ = now;
    return true;
}

// Walks the whole chunk index once, where HDF5 can and the reads so far and to come
// (`touching` chunks) make it pay.  False when HDF5 failed to write out changed chunks.
bool SkippedFilterCheck::maybe_walk(hid_t dataset_id, std::uint64_t touching) {
    Known& k = *known_;
    if (k.walk != Known::Walk::untried) return true;
    if (nchunks_ == 0 || nfilters_ == 0 || !ChunkLocations::walks() || k.reads_index(dataset_id)) {
        k.walk = Known::Walk::impossible;
        return true;
    }
    std::uint64_t due = 0;
    if (__builtin_add_overflow(k.looked_up, touching, &due) ||
        __builtin_mul_overflow(due, kWalkFraction, &due))
        due = std::numeric_limits<std::uint64_t>::max();
    if (due < nchunks_) return true;
#if H5_VERSION_GE(1, 14, 0)
    if (!write_out(dataset_id)) return false;
    k.walk = Known::Walk::impossible;
    if (!ChunkLocations::walks(dataset_id)) return true;  // an extensible array's index
    WalkState w;
    w.rank = rank_;
    w.chunk = chunk_;
    w.grid = grid_;
    w.nfilters = nfilters_;
    w.size_kept = size_kept_;
    w.chunk_bytes = chunk_bytes_;
    w.refused = &k.refused;
    k.refused.clear();
    if (H5Dchunk_iter(dataset_id, H5P_DEFAULT, walk_one, &w) < 0 || w.failed) {
        H5Eclear2(H5E_DEFAULT);
        k.refused.clear();
        return true;  // looked up chunk by chunk
    }
    g_walks.fetch_add(1, std::memory_order_relaxed);
    k.walk = Known::Walk::walked;
    k.right.clear();
#else
    (void)dataset_id;
    k.walk = Known::Walk::impossible;
#endif
    return true;
}

int SkippedFilterCheck::chunk(hid_t dataset_id, const hsize_t* coords) {
    Known& k = *known_;
    std::uint64_t key = 0;
    bool keyed = nchunks_ != 0;  // chunk numbers fit in 64 bits
    hsize_t offset[H5S_MAX_RANK];
    for (int i = 0; i < rank_; ++i) {
        keyed = keyed && coords[i] < grid_[i];
        key = key * grid_[i] + coords[i];  // meaningful only when keyed
        if (__builtin_mul_overflow(coords[i], chunk_[i], &offset[i])) return 0;
    }
    if (keyed && k.walk == Known::Walk::walked) {
        auto it = k.refused.find(key);
        if (it == k.refused.end()) return 0;
        return short_unfiltered_chunk(rank_, offset, nfilters_, it->second, chunk_bytes_,
                                      size_kept_)
                   ? 1
                   : 0;
    }
    if (keyed && k.right.test(key)) return 0;
    ++k.looked_up;
    if (k.reads_index(dataset_id)) {
        StoredLocation at;
        switch (k.index.find(offset, at)) {
        case ChunkStatus::ok: {
            StoredChunk stored;
            stored.size = static_cast<size_t>(at.size);
            stored.filter_mask = at.filter_mask;
            if (short_unfiltered_chunk(rank_, offset, nfilters_, stored, chunk_bytes_,
                                       size_kept_))
                return 1;
            if (keyed) k.right.set(key);
            return 0;
        }
        case ChunkStatus::unstored:
            if (keyed) k.right.set(key);
            return 0;
        case ChunkStatus::error:
            // A damaged index is refused (its error pushed); HDF5 is asked from now on
            // otherwise.
            if (refuse_damaged_chunk_index(dataset_id)) return 1;
            k.index_state = Known::Index::none;
            break;
        }
    } else if (refuse_damaged_chunk_index(dataset_id)) {
        return 1;  // proved damaged as the index was opened
    }
    if (nfilters_ == 0) {  // nothing HDF5 could read as memory nobody wrote
        if (keyed) k.right.set(key);
        return 0;
    }
    if (!write_out(dataset_id)) return -1;
    hsize_t size = 0;
    // Failing for an unstored chunk (HDF5 then reads the fill value) or a failing index (HDF5's
    // own read then fails too): nothing HDF5 could read as memory nobody wrote.
    if (H5Dget_chunk_storage_size(dataset_id, offset, &size) < 0) {
        H5Eclear2(H5E_DEFAULT);
        size = 0;
    }
    // Only a chunk shorter than its elements can be the one refused: its mask is read.
    if (size != 0 && size < chunk_bytes_) {
        std::uint32_t mask = 0;
        if (k.buffer.size() < size) k.buffer.resize(static_cast<size_t>(size));
        if (H5Dread_chunk(dataset_id, H5P_DEFAULT, offset, &mask, k.buffer.data()) < 0) {
            H5Eclear2(H5E_DEFAULT);
            return 0;
        }
        StoredChunk stored;
        stored.size = static_cast<size_t>(size);
        stored.filter_mask = mask;
        if (short_unfiltered_chunk(rank_, offset, nfilters_, stored, chunk_bytes_, size_kept_))
            return 1;
    }
    if (keyed) k.right.set(key);
    return 0;
}

// The grid again, from the extent: it grew since it was learned (appends need not move the
// data epoch).  False when HDF5 failed.
bool SkippedFilterCheck::regrid(hid_t dataset_id) {
    Hid space(H5Dget_space(dataset_id));
    hsize_t dims[H5S_MAX_RANK];
    if (!space || H5Sget_simple_extent_dims(space, dims, nullptr) != rank_) {
        H5Eclear2(H5E_DEFAULT);
        return false;
    }
    set_grid(dims);
    return true;
}

int SkippedFilterCheck::block(hid_t dataset_id, const hsize_t* start, const hsize_t* stride,
                              const hsize_t* count, const hsize_t* block) {
    ChunksAlong touched[H5S_MAX_RANK];
    std::uint64_t touching = 1;
    for (int d = 0; d < rank_; ++d) {
        chunks_along(start[d], stride[d], count[d], block[d], chunk_[d], 0, touched[d]);
        if (touched[d].chunks.empty()) return 0;
        if (__builtin_mul_overflow(touching, touched[d].chunks.size(), &touching))
            touching = std::numeric_limits<std::uint64_t>::max();
    }
    // Past the grid learned: the extent grew since.
    bool past = false;
    for (int d = 0; d < rank_; ++d) past = past || touched[d].chunks.back() >= grid_[d];
    if (past && !regrid(dataset_id)) return 0;  // HDF5's own read reports what is wrong
    if (!maybe_walk(dataset_id, touching)) return -1;
    if (known_->walk == Known::Walk::walked && known_->refused.empty()) return 0;
    return visit_chunks(rank_, touched,
                        [&](const hsize_t* coords, bool) { return chunk(dataset_id, coords); });
}

int SkippedFilterCheck::refuse_settings() noexcept {
    H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_PLINE, H5E_BADVALUE,
             "%s (a damaged file)", damaged_);
    return 1;
}

int SkippedFilterCheck::hyperslab(hid_t dataset_id, int rank, const hsize_t* start,
                                  const hsize_t* step, const hsize_t* count) noexcept {
    try {
        if (refuse_damaged_chunk_index(dataset_id)) return 1;
        if (!learn(dataset_id)) {
            H5Eclear2(H5E_DEFAULT);
            return 0;
        }
        if (refuse_damaged_chunk_index(dataset_id)) return 1;
        if (!active_ || rank != rank_) return 0;
        if (damaged_[0] != '\0') return refuse_settings();
        ErrorPrintingSuspended quiet;  // failures of the size queries are expected
        hsize_t ones[H5S_MAX_RANK];
        for (int i = 0; i < rank; ++i) ones[i] = 1;
        return block(dataset_id, start, step ? step : ones, count, ones);
    } catch (...) {
        return -2;
    }
}

int SkippedFilterCheck::points(hid_t dataset_id, size_t n, const hsize_t* coords) noexcept {
    try {
        if (refuse_damaged_chunk_index(dataset_id)) return 1;
        if (!learn(dataset_id)) {
            H5Eclear2(H5E_DEFAULT);
            return 0;
        }
        if (refuse_damaged_chunk_index(dataset_id)) return 1;
        if (!active_) return 0;
        if (damaged_[0] != '\0') return refuse_settings();
        ErrorPrintingSuspended quiet;  // failures of the size queries are expected
        return points_in(dataset_id, n, coords);
    } catch (...) {
        return -2;
    }
}

int SkippedFilterCheck::points_in(hid_t dataset_id, size_t n, const hsize_t* coords) {
    if (!maybe_walk(dataset_id, n)) return -1;
    hsize_t ones[H5S_MAX_RANK];
    for (int i = 0; i < rank_; ++i) ones[i] = 1;
    return visit_point_chunks(
        rank_, n, coords, chunk_, [&](const hsize_t* c, const hsize_t* at) {
            bool inside = true;
            for (int i = 0; i < rank_; ++i) inside = inside && c[i] < grid_[i];
            // Outside the grid learned: looked at as a block, which learns it again.
            return inside ? chunk(dataset_id, c) : block(dataset_id, at, ones, ones, ones);
        });
}

int SkippedFilterCheck::selection(hid_t dataset_id, hid_t file_space) noexcept {
    try {
        if (refuse_damaged_chunk_index(dataset_id)) return 1;
        if (!learn(dataset_id)) {
            H5Eclear2(H5E_DEFAULT);
            return 0;
        }
        if (refuse_damaged_chunk_index(dataset_id)) return 1;
        if (!active_ || H5Sget_simple_extent_ndims(file_space) != rank_) return 0;
        if (damaged_[0] != '\0') return refuse_settings();
        ErrorPrintingSuspended quiet;  // failures of the size queries are expected
        return visit_selection(
            file_space, rank_,
            [&](const hsize_t* start, const hsize_t* stride, const hsize_t* count,
                const hsize_t* blk) { return block(dataset_id, start, stride, count, blk); },
            [&](size_t n, const hsize_t* at) { return points_in(dataset_id, n, at); });
    } catch (...) {
        return -2;
    }
}

namespace {

// Runs `check` on the SkippedFilterCheck kept for `dataset_id`: those of the datasets read
// lately, by identifier (a few dozen at most: forgotten all at once past that).
std::mutex g_kept_checks_mutex;
auto* const g_kept_checks = new std::unordered_map<hid_t, std::unique_ptr<SkippedFilterCheck>>();

template <class Check>
int with_kept_check(hid_t dataset_id, Check check) noexcept {
    constexpr size_t kMaxDatasets = 64;
    auto* const checks = g_kept_checks;
    try {
        std::lock_guard<std::mutex> lock(g_kept_checks_mutex);
        if (checks->size() >= kMaxDatasets && checks->count(dataset_id) == 0) checks->clear();
        auto& slot = (*checks)[dataset_id];
        if (!slot) slot = std::make_unique<SkippedFilterCheck>();
        return check(*slot);
    } catch (...) {
        return -2;
    }
}

}  // namespace

bool write_out_changed_chunks(hid_t dataset_id) noexcept {
    return H5Dflush(dataset_id) >= 0;
}

bool pipeline_may_fail(hid_t dcpl) noexcept {
    const int n = H5Pget_nfilters(dcpl);
    for (int i = 0; i < n; ++i) {
        unsigned flags = 0;
        size_t nvalues = 0;
        const H5Z_filter_t id = H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &nvalues,
                                               nullptr, 0, nullptr, nullptr);
        if (id < 0) return true;
        if ((flags & H5Z_FLAG_OPTIONAL) == 0 && id != H5Z_FILTER_SHUFFLE &&
            id != H5Z_FILTER_FLETCHER32)
            return true;
    }
    return n < 0;
}

void forget_skipped_filter_check(hid_t dataset_id) noexcept {
    std::lock_guard<std::mutex> lock(g_kept_checks_mutex);
    g_kept_checks->erase(dataset_id);
}

bool write_out_before_asking(hid_t dataset_id) noexcept {
    const int rc = with_kept_check(dataset_id, [&](SkippedFilterCheck& c) {
        return c.write_out_first(dataset_id) ? 0 : -1;
    });
    return rc == 0;
}

bool SkippedFilterCheck::write_out_first(hid_t dataset_id) noexcept {
    if (!learn(dataset_id)) {
        H5Eclear2(H5E_DEFAULT);
        return true;  // the question itself meets what is wrong
    }
    return write_out(dataset_id);
}

int check_skipped_filters(hid_t dataset_id, hid_t file_space) noexcept {
    return with_kept_check(dataset_id, [&](SkippedFilterCheck& c) {
        return c.selection(dataset_id, file_space);
    });
}

int check_skipped_filters(hid_t dataset_id, int rank, const hsize_t* start, const hsize_t* step,
                          const hsize_t* count) noexcept {
    return with_kept_check(dataset_id, [&](SkippedFilterCheck& c) {
        return c.hyperslab(dataset_id, rank, start, step, count);
    });
}

int check_skipped_filters_at(hid_t dataset_id, size_t n, const hsize_t* coords) noexcept {
    return with_kept_check(dataset_id, [&](SkippedFilterCheck& c) {
        return c.points(dataset_id, n, coords);
    });
}

}  // namespace vx
