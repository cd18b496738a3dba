// Chunks looked at before HDF5's own writes (write_checks.h).
#include "chunk/write_check.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "blosc2_filter.h"
#include "blosc_filter.h"
#include "bzip2_filter.h"
#include "chunk/checked_bits.h"
#include "chunk/stored_chunks.h"
#include "chunk/writer.h"
#include "chunk/probe_files.h"
#include "chunk/write_epochs.h"
#include "chunk/read_check.h"
#include "lzo_filter.h"
#include "chunk/selection_walk.h"
#include "vellix/h5handle.h"

namespace vx {

namespace {

class ScratchFile;

class WriteCheck {
public:
    int hyperslab(hid_t dataset_id, int rank, const hsize_t* start, const hsize_t* step,
                  const hsize_t* count, const hsize_t* block, bool whole_chunks);
    int points(hid_t dataset_id, size_t n, const hsize_t* coords);
    int selection(hid_t dataset_id, hid_t file_space);
    int extent_change(hid_t dataset_id, int rank, const hsize_t* old_dims,
                      const hsize_t* new_dims);
    int extent_change_looks(hid_t dataset_id, const hsize_t* old_dims, const hsize_t* new_dims);

    // Before each call from outside: the writer a mend stores through is made anew (the
    // extent may have changed since the last call), and mends encode in `scratch`, the
    // call's own.
    void begin(ScratchFile& scratch) noexcept {
        writer_.reset();
        scratch_ = &scratch;
    }

private:
    bool learn(hid_t dataset_id);
    bool learn_pipeline(hid_t dcpl);
    bool learn_extent(hid_t dataset_id);
    int chunk(hid_t dataset_id, const hsize_t* coords, bool partial);
    bool mend(hid_t dataset_id, const hsize_t* offset);

    hid_t dataset_ = H5I_INVALID_HID;
    std::uint64_t epoch_ = 0;
    bool learned_ = false;
    // Which chunks HDF5 may hold changed in its chunk cache, never looked at here since: any,
    // until the first look (writes made before this check learned the dataset); those past
    // `grown_from_` (the extent before it grew: an append's rows go there); those past the grid.
    bool unknown_history_ = true;
    bool may_fail_ = false;  // pipeline_may_fail: otherwise nothing is dropped
    bool grown_ = false;
    hsize_t grown_from_[H5S_MAX_RANK] = {};
    int rank_ = 0, nfilters_ = 0;  // nfilters_ 0: nothing to look at
    std::uint64_t chunk_bytes_ = 0;
    hsize_t chunk_[H5S_MAX_RANK] = {}, dims_[H5S_MAX_RANK] = {};
    hsize_t grid_[H5S_MAX_RANK] = {};  // the keys' (learn_extent)
    int order_[H5S_MAX_RANK] = {};      // the keys' dimensions, outermost first
    // The mask bit of the one filter of the pipeline that changes a chunk's size when it is
    // one of this library's compressors, optional: never as long as its input, so a chunk
    // stored with it skipped and rewritten with it applied always changes its size.
    std::uint32_t safe_skip_ = 0;
    ChunkBits seen_;  // by key
    ChunkBuffer buffer_;
    // What mends use, made at the first: how the chunks are encoded (in scratch_), and the
    // writer storing them.
    Hid scratch_dcpl_, scratch_space_;
    std::vector<unsigned char> fill_;  // one element; empty: zeros
    ScratchFile* scratch_ = nullptr;
    std::optional<ChunkWriter> writer_;
};

// The in-memory file where the mends of one call have HDF5 encode chunks, each in a dataset
// of its own (unnamed, gone when closed): made at the call's first mend, closed when the
// call ends (no file stays open behind the caller's back).  One per call, so that calls for
// different datasets encode at the same time.
class ScratchFile {
public:
    ScratchFile() = default;
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    // Keeps a refusal's stack (closing clears it).
    ~ScratchFile() {
        if (id_ < 0) return;
        const hid_t stack = H5Eget_current_stack();
        H5Fclose(id_);
        if (stack >= 0) H5Eset_current_stack(stack);
    }

    hid_t get() noexcept {
        if (id_ < 0) {
            Hid fapl(H5Pcreate(H5P_FILE_ACCESS));
            if (!fapl || H5Pset_fapl_core(fapl, 64 * 1024, 0) < 0) return H5I_INVALID_HID;
            const InMemoryFileName name("write-check-encode");
            id_ = H5Fcreate(name.text, H5F_ACC_EXCL, H5P_DEFAULT, fapl);
        }
        return id_;
    }

private:
    hid_t id_ = H5I_INVALID_HID;
};

// Filters that keep a chunk's size (the shuffle) or add to it what does not depend on the
// data (the checksum).
bool keeps_size(H5Z_filter_t id) {
    return id == H5Z_FILTER_SHUFFLE || id == H5Z_FILTER_FLETCHER32;
}

bool WriteCheck::learn_pipeline(hid_t dcpl) {
    safe_skip_ = 0;
    may_fail_ = pipeline_may_fail(dcpl);
    const int n = H5Pget_nfilters(dcpl);
    if (n < 0 || n > 32) return n >= 0;
    int sized = -1;
    for (int i = 0; i < n; ++i) {
        unsigned flags = 0, config = 0;
        size_t nvalues = 0;
        const H5Z_filter_t id =
            H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &nvalues, nullptr, 0, nullptr,
                           &config);
        if (id < 0) return false;
        if (keeps_size(id)) continue;
        if (sized >= 0) return true;  // two that change the size: none is safe
        const bool ours = id == FILTER_BLOSC || id == FILTER_BLOSC2 || id == FILTER_LZO ||
                          id == FILTER_BZIP2;
        if (!ours || (flags & H5Z_FLAG_OPTIONAL) == 0) return true;
        sized = i;
    }
    if (sized >= 0) safe_skip_ = std::uint32_t{1} << sized;
    return true;
}

bool WriteCheck::learn(hid_t dataset_id) {
    const std::uint64_t now = masked_chunk_epoch();
    if (learned_ && dataset_ == dataset_id && epoch_ == now) return true;
    learned_ = false;
    nfilters_ = 0;
    seen_.clear();
    unknown_history_ = true;
    grown_ = false;
    writer_.reset();
    scratch_space_.close();
    scratch_dcpl_.close();
    Hid dcpl(H5Dget_create_plist(dataset_id));
    Hid type(H5Dget_type(dataset_id));
    if (!dcpl || !type || !learn_pipeline(dcpl)) return false;
    const int nfilters = H5Pget_nfilters(dcpl);
    if (nfilters < 0) return false;
    Hid space(H5Dget_space(dataset_id));
    if (!space) return false;
    const int rank = H5Sget_simple_extent_ndims(space);
    std::uint64_t bytes = H5Tget_size(type);
    bool checked = nfilters > 0 && H5Pget_layout(dcpl) == H5D_CHUNKED && rank > 0 && bytes > 0 &&
                   H5Pget_chunk(dcpl, rank, chunk_) == rank;
    for (int i = 0; i < rank && checked; ++i)
        checked = chunk_[i] > 0 && !__builtin_mul_overflow(bytes, chunk_[i], &bytes);
    if (checked) {
        rank_ = rank;
        chunk_bytes_ = bytes;
        if (!learn_extent(dataset_id)) return false;
        nfilters_ = nfilters;
    }
    dataset_ = dataset_id;
    epoch_ = now;
    learned_ = true;
    return true;
}

// The extent, and the grid the keys of the chunks seen count in: that of the maximum extent
// (an unlimited dimension: room for 2^32 chunks), so that a key stays the chunk's while the
// dataset grows or shrinks.
bool WriteCheck::learn_extent(hid_t dataset_id) {
    Hid space(H5Dget_space(dataset_id));
    hsize_t maxdims[H5S_MAX_RANK];
    if (!space || H5Sget_simple_extent_dims(space, dims_, maxdims) != rank_) return false;
    int n = 0;
    for (int i = 0; i < rank_; ++i) {
        grid_[i] = maxdims[i] == H5S_UNLIMITED ? hsize_t{1} << 32
                                                : (maxdims[i] + chunk_[i] - 1) / chunk_[i];
        if (maxdims[i] == H5S_UNLIMITED) order_[n++] = i;
    }
    // The dimensions of a bounded extent count innermost: the keys of the chunks stored then
    // lie close together (ChunkBits' pages), whichever dimension grows.
    for (int i = 0; i < rank_; ++i)
        if (maxdims[i] != H5S_UNLIMITED) order_[n++] = i;
    return true;
}

// Looks at the chunk whose grid coordinates are `coords`, which the write changes in part
// (`partial`) or whole.  0/1/-1 as prepare_hyperslab_write.
int WriteCheck::chunk(hid_t dataset_id, const hsize_t* coords, bool partial) {
    std::uint64_t key = 0;
    bool keyed = true;
    hsize_t offset[H5S_MAX_RANK];
    for (int j = 0; j < rank_; ++j) {
        const int i = order_[j];
        keyed = keyed && coords[i] < grid_[i] && !__builtin_mul_overflow(key, grid_[i], &key) &&
                !__builtin_add_overflow(key, coords[i], &key);
    }
    for (int i = 0; i < rank_; ++i)
        if (__builtin_mul_overflow(coords[i], chunk_[i], &offset[i])) return 0;
    if (keyed && seen_.test(key)) return 0;
    ErrorPrintingSuspended quiet;  // failures of the size queries are expected
    // The query would write out and drop a chunk HDF5 holds changed, even when its filters
    // fail: such chunks are written out first, kept by HDF5 on failure
    // (skipped_filter_check.h).  Chunks this check looked at before HDF5 wrote them are
    // never asked about again: only what was written without a look may be held so.
    bool changed = may_fail_ && (unknown_history_ || !keyed);
    for (int i = 0; i < rank_ && may_fail_ && !changed && grown_; ++i)
        changed = offset[i] + chunk_[i] > grown_from_[i];
    if (changed) {
        if (!write_out_changed_chunks(dataset_id)) return -1;
        unknown_history_ = grown_ = false;
    }
    hsize_t size = 0;
    // An unstored chunk (or a failing index, which fails HDF5's own write too) holds nothing
    // HDF5 could read as memory nobody wrote, nor a mask.
    if (H5Dget_chunk_storage_size(dataset_id, offset, &size) < 0) {
        H5Eclear2(H5E_DEFAULT);
        size = 0;
    }
    if (size != 0) {
        std::uint32_t mask = 0;
        if (!buffer_.reserve(static_cast<size_t>(size))) return -1;
        if (H5Dread_chunk(dataset_id, H5P_DEFAULT, offset, &mask, buffer_.data()) < 0) {
            H5Eclear2(H5E_DEFAULT);
            return 0;  // HDF5's own write reports what is wrong
        }
        const std::uint32_t all =
            nfilters_ >= 32 ? 0xffffffffu : (std::uint32_t{1} << nfilters_) - 1;
        StoredChunk stored;
        stored.size = static_cast<size_t>(size);
        stored.filter_mask = mask;
        if (stored.size < chunk_bytes_ && (mask & all) == all) {
            // Damaged: refused where HDF5 reads it back; a chunk rewritten whole is left to
            // HDF5's write (its elements cannot be read to be encoded again).
            if (partial && short_unfiltered_chunk(rank_, offset, nfilters_, stored, chunk_bytes_))
                return 1;
        } else if ((mask & all & ~safe_skip_) != 0 && !mend(dataset_id, offset)) {
            return -1;
        }
    }
    if (keyed) {
        // Bounded: past a quarter million chunks (or ChunkBits' pages, for keys far apart),
        // looked at again as they are written.
        if (seen_.count() >= (std::uint64_t{1} << 18)) {
            seen_.clear();
            unknown_history_ = true;
        }
        seen_.set(key);
    }
    return 0;
}

// What HDF5 puts in a chunk it makes before any element is written (what an edge chunk
// keeps past the extent), one element of `type` as the creation properties `dcpl` give it:
// the fill value, unless none is written (then zeros: `fill` left empty).
bool learn_fill(hid_t dcpl, hid_t type, std::vector<unsigned char>& fill) {
    fill.clear();
    H5D_fill_time_t when = H5D_FILL_TIME_IFSET;
    H5D_fill_value_t status = H5D_FILL_VALUE_UNDEFINED;
    if (H5Pget_fill_time(dcpl, &when) < 0 || H5Pfill_value_defined(dcpl, &status) < 0)
        return false;
    if (when == H5D_FILL_TIME_NEVER || status != H5D_FILL_VALUE_USER_DEFINED) return true;
    const size_t size = H5Tget_size(type);
    if (size == 0) return false;
    fill.resize(size);
    return H5Pget_fill_value(dcpl, type, fill.data()) >= 0;
}

// Stores the chunk at `offset` again with the mask HDF5's own write gives it: its elements
// read through HDF5 over the fill value (learn_fill), encoded by HDF5 in a one-chunk
// dataset of an in-memory file with the same creation properties, and stored through a
// ChunkWriter (which has the chunk index record the new entry whole).  Elements that point
// into the file (variable-length data, references) cannot be encoded elsewhere: such a
// chunk is left as it is.
bool WriteCheck::mend(hid_t dataset_id, const hsize_t* offset) {
    Hid type(H5Dget_type(dataset_id));
    if (!type) return false;
    if (H5Tdetect_class(type, H5T_VLEN) != 0 || H5Tdetect_class(type, H5T_REFERENCE) != 0 ||
        H5Tis_variable_str(type) != 0)
        return true;
    if (chunk_bytes_ > SIZE_MAX) return false;
    hsize_t count[H5S_MAX_RANK], zero[H5S_MAX_RANK] = {};
    for (int i = 0; i < rank_; ++i) {
        if (offset[i] >= dims_[i]) return true;  // outside the extent: nothing HDF5 keeps
        count[i] = std::min(chunk_[i], dims_[i] - offset[i]);
    }
    if (!scratch_space_) {
        // Two chunks: HDF5 1.10 answers nothing for the chunk of a single-chunk index that it
        // holds in its cache.
        hsize_t two[H5S_MAX_RANK];
        std::copy(chunk_, chunk_ + rank_, two);
        two[0] *= 2;
        Hid dcpl(H5Dget_create_plist(dataset_id));
        scratch_space_.reset(H5Screate_simple(rank_, two, nullptr));
        if (!dcpl || !scratch_space_ ||
            H5Sselect_hyperslab(scratch_space_, H5S_SELECT_SET, zero, nullptr, chunk_,
                                nullptr) < 0 ||
            !learn_fill(dcpl, type, fill_))
            return false;
        scratch_dcpl_ = std::move(dcpl);
    }
    std::vector<unsigned char> elems(static_cast<size_t>(chunk_bytes_));
    if (!fill_.empty() && elems.size() % fill_.size() == 0) {
        for (size_t at = 0; at < elems.size(); at += fill_.size())
            std::memcpy(elems.data() + at, fill_.data(), fill_.size());
    }
    Hid mem(H5Screate_simple(rank_, chunk_, nullptr));
    Hid file_space(H5Dget_space(dataset_id));
    if (!mem || !file_space ||
        H5Sselect_hyperslab(mem, H5S_SELECT_SET, zero, nullptr, count, nullptr) < 0 ||
        H5Sselect_hyperslab(file_space, H5S_SELECT_SET, offset, nullptr, count, nullptr) < 0 ||
        H5Dread(dataset_id, type, mem, file_space, H5P_DEFAULT, elems.data()) < 0)
        return false;
    const hid_t file = scratch_ ? scratch_->get() : H5I_INVALID_HID;
    if (file < 0) return false;
    // A dataset of its own for every chunk: one chunk rewritten in place at the same size
    // would keep its first mask.
    Hid scratch(H5Dcreate_anon(file, type, scratch_space_, scratch_dcpl_, H5P_DEFAULT));
    Hid whole(H5Screate_simple(rank_, chunk_, nullptr));
    hsize_t size = 0;
    std::uint32_t mask = 0;
    if (!scratch || !whole ||
        H5Dwrite(scratch, type, whole, scratch_space_, H5P_DEFAULT, elems.data()) < 0 ||
        H5Dflush(scratch) < 0 || H5Dget_chunk_storage_size(scratch, zero, &size) < 0 ||
        size == 0 || !buffer_.reserve(static_cast<size_t>(size)) ||
        H5Dread_chunk(scratch, H5P_DEFAULT, zero, &mask, buffer_.data()) < 0)
        return false;
    scratch.close();
    if (!writer_) writer_.emplace(dataset_id);
    const herr_t rc = writer_->ok() ? writer_->write_chunk(mask, offset,
                                                           static_cast<size_t>(size),
                                                           buffer_.data())
                                    : -1;
    note_data_written();
    return rc >= 0;
}

int WriteCheck::hyperslab(hid_t dataset_id, int rank, const hsize_t* start, const hsize_t* step,
                          const hsize_t* count, const hsize_t* block, bool whole_chunks) {
    if (!learn(dataset_id)) return -1;
    if (nfilters_ == 0 || rank != rank_) return 0;
    bool past = false;
    for (int d = 0; d < rank_; ++d) {
        const hsize_t b = block ? block[d] : 1, s = step ? step[d] : 1;
        if (count[d] == 0 || b == 0) return 0;
        past = past || start[d] + (count[d] - 1) * std::max(s, b) + b - 1 >= dims_[d];
    }
    // Past the extent learned: it grew since.
    if (past && !learn_extent(dataset_id)) return -1;
    ChunksAlong touched[H5S_MAX_RANK];
    for (int d = 0; d < rank_; ++d)
        chunks_along(start[d], step ? step[d] : 1, count[d], block ? block[d] : 1, chunk_[d],
                     dims_[d], touched[d]);
    return visit_chunks(rank_, touched, [&](const hsize_t* coords, bool whole) {
        return !whole || whole_chunks ? chunk(dataset_id, coords, !whole) : 0;
    });
}

int WriteCheck::points(hid_t dataset_id, size_t n, const hsize_t* coords) {
    if (!learn(dataset_id)) return -1;
    if (nfilters_ == 0) return 0;
    bool single = true;  // chunks of one element are written whole
    for (int i = 0; i < rank_; ++i) single = single && chunk_[i] == 1;
    return visit_point_chunks(rank_, n, coords, chunk_, [&](const hsize_t* c, const hsize_t* at) {
        bool inside = true;
        for (int i = 0; i < rank_; ++i) inside = inside && at[i] < dims_[i];
        if (!inside && !learn_extent(dataset_id)) return -1;  // the extent grew since
        return chunk(dataset_id, c, !single);
    });
}

int WriteCheck::selection(hid_t dataset_id, hid_t file_space) {
    if (!learn(dataset_id)) return -1;
    if (nfilters_ == 0 || H5Sget_simple_extent_ndims(file_space) != rank_) return 0;
    // Each block of an irregular selection is a box of its own: a chunk that only several of
    // them cover whole is looked at as written in part.
    return visit_selection(
        file_space, rank_,
        [&](const hsize_t* start, const hsize_t* stride, const hsize_t* count,
            const hsize_t* blk) {
            return hyperslab(dataset_id, rank_, start, stride, count, blk, true);
        },
        [&](size_t n, const hsize_t* at) { return points(dataset_id, n, at); });
}

int WriteCheck::extent_change(hid_t dataset_id, int rank, const hsize_t* old_dims,
                              const hsize_t* new_dims) {
    if (!learn(dataset_id)) return -1;
    if (nfilters_ == 0 || rank != rank_) return 0;
    const int rc = extent_change_looks(dataset_id, old_dims, new_dims);
    // What HDF5 then writes past the old extent (an append's rows) is not looked at here.
    for (int d = 0; d < rank_ && rc == 0; ++d) {
        if (new_dims[d] <= old_dims[d]) continue;
        for (int i = 0; i < rank_; ++i)
            grown_from_[i] = grown_ ? std::min(grown_from_[i], old_dims[i]) : old_dims[i];
        grown_ = true;
        break;
    }
    return rc;
}

int WriteCheck::extent_change_looks(hid_t dataset_id, const hsize_t* old_dims,
                                    const hsize_t* new_dims) {
    // The extent now is the old one (the caller's, read from the file): no need to ask.
    std::copy(old_dims, old_dims + rank_, dims_);
    hsize_t start[H5S_MAX_RANK], count[H5S_MAX_RANK];
    for (int d = 0; d < rank_; ++d) {
        const hsize_t cut = std::min(old_dims[d], new_dims[d]);
        if (old_dims[d] == new_dims[d] || cut % chunk_[d] == 0) continue;
        // The chunks holding the last element kept in dimension d: written in part.
        for (int i = 0; i < rank_; ++i) {
            start[i] = 0;
            count[i] = std::min(old_dims[i], new_dims[i]);
        }
        if (std::find(count, count + rank_, hsize_t{0}) != count + rank_) return 0;
        start[d] = cut - 1;
        count[d] = 1;
        const int rc = hyperslab(dataset_id, rank_, start, nullptr, count, nullptr, true);
        if (rc != 0) return rc;
    }
    return 0;
}

// A dataset's check and the lock its calls take: one call at a time looks at a dataset's
// chunks (what it remembers, its buffers, its writer), while other datasets' go on.
struct CheckSlot {
    std::mutex mutex;
    WriteCheck check;
};

// The checks, one per dataset identifier, kept for the datasets written lately (a few dozen
// at most: forgotten all at once past that).  g_mutex guards the map only: a slot a call
// holds outlives its removal.
std::mutex g_mutex;
auto* const g_checks = new std::unordered_map<hid_t, std::shared_ptr<CheckSlot>>();
std::atomic<std::uint64_t> g_checked_writes{0};

template <class Check>
int with_check(hid_t dataset_id, Check check) noexcept {
    constexpr size_t kMaxDatasets = 64;
    try {
        std::shared_ptr<CheckSlot> slot;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_checks->size() >= kMaxDatasets && g_checks->count(dataset_id) == 0)
                g_checks->clear();
            auto& kept = (*g_checks)[dataset_id];
            if (!kept) kept = std::make_shared<CheckSlot>();
            slot = kept;
        }
        std::lock_guard<std::mutex> lock(slot->mutex);
        ScratchFile scratch;  // closed after the check, before its lock is given back
        slot->check.begin(scratch);
        g_checked_writes.fetch_add(1, std::memory_order_relaxed);
        return check(slot->check);
    } catch (...) {
        return -1;
    }
}

}  // namespace

int prepare_hyperslab_write(hid_t dataset_id, int rank, const hsize_t* start, const hsize_t* step,
                            const hsize_t* count, bool whole_chunks) noexcept {
    return with_check(dataset_id, [&](WriteCheck& c) {
        return c.hyperslab(dataset_id, rank, start, step, count, nullptr, whole_chunks);
    });
}

int prepare_selection_write(hid_t dataset_id, hid_t file_space) noexcept {
    return with_check(dataset_id, [&](WriteCheck& c) { return c.selection(dataset_id, file_space); });
}

int prepare_points_write(hid_t dataset_id, size_t n, const hsize_t* coords) noexcept {
    return with_check(dataset_id, [&](WriteCheck& c) { return c.points(dataset_id, n, coords); });
}

int prepare_extent_change(hid_t dataset_id, int rank, const hsize_t* old_dims,
                          const hsize_t* new_dims) noexcept {
    return with_check(dataset_id, [&](WriteCheck& c) {
        return c.extent_change(dataset_id, rank, old_dims, new_dims);
    });
}

std::uint64_t checked_writes() noexcept {
    return g_checked_writes.load(std::memory_order_relaxed);
}

void forget_write_checks(hid_t dataset_id) noexcept {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_checks->erase(dataset_id);
}

}  // namespace vx
