#include "chunk/stored_chunks.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chunk/btree_index.h"
#include "chunk/offset_text.h"
#include "chunk/probe_files.h"
#include "chunk/write_epochs.h"
#include "chunk/writer.h"
#include "vellix/h5handle.h"

namespace vx {

ChunkBuffer::~ChunkBuffer() {
    std::free(data_);
}

bool ChunkBuffer::reserve(size_t n) noexcept {
    if (n <= capacity_) return true;
    void* grown = std::realloc(data_, n);
    if (grown == nullptr) return false;
    data_ = static_cast<unsigned char*>(grown);
    capacity_ = n;
    return true;
}

namespace {
bool unstored_chunk(hid_t dataset_id, const hsize_t* offset) noexcept;

// HDF5 (1.10 and 1.14 alike) fails H5Dget_chunk_storage_size for a chunk that is not stored,
// as it does for a real failure.  The two are told apart by the error stack: the ones an
// unstored chunk leaves are learned once, from a dataset of an in-memory file, so that no
// message text is assumed.  (Asking the chunk index instead walks it whole, per chunk, and
// never ends on an index that claims more entries than it holds.)
struct ErrorEntry {
    hid_t major = H5I_INVALID_HID, minor = H5I_INVALID_HID;
    char func[64] = {}, desc[96] = {};
};

struct ErrorStackShape {
    ssize_t depth = 0;
    ErrorEntry innermost;
};

herr_t keep_innermost(unsigned n, const H5E_error2_t* err, void* data) noexcept {
    if (n != 0 || err == nullptr) return 0;
    auto* e = static_cast<ErrorEntry*>(data);
    e->major = err->maj_num;
    e->minor = err->min_num;
    std::snprintf(e->func, sizeof e->func, "%s", err->func_name ? err->func_name : "");
    std::snprintf(e->desc, sizeof e->desc, "%s", err->desc ? err->desc : "");
    return 0;
}

bool current_error_stack(ErrorStackShape& out) noexcept {
    out.depth = H5Eget_num(H5E_DEFAULT);
    return out.depth > 0 &&
           H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, keep_innermost, &out.innermost) >= 0;
}

bool same_stack(const ErrorStackShape& want, const ErrorStackShape& now) noexcept {
    return want.depth > 0 && now.depth == want.depth &&
           now.innermost.major == want.innermost.major &&
           now.innermost.minor == want.innermost.minor &&
           std::strcmp(now.innermost.func, want.innermost.func) == 0 &&
           std::strcmp(now.innermost.desc, want.innermost.desc) == 0;
}

// The stacks an unstored chunk leaves: one while HDF5 holds nothing of it, and one once HDF5
// holds it in its chunk cache (read there as the fill value: the query drops it from the cache
// first, writing it out were it dirty, and then finds no address).  Depth 0 where HDF5 answers
// such a query without failing, or the probe could not run: such a failure is then an error,
// which the readers leave to HDF5's own read.
struct UnstoredStacks {
    ErrorStackShape uncached, cached;
};

// The stack the size query of the unstored chunk at `offset` of `dset` leaves (depth 0: none).
ErrorStackShape unstored_query_stack(hid_t dset, const hsize_t* offset) noexcept {
    ErrorStackShape shape;
    hsize_t size = 0;
    if (H5Dget_chunk_storage_size(dset, offset, &size) < 0 && !current_error_stack(shape))
        shape = ErrorStackShape{};
    H5Eclear2(H5E_DEFAULT);
    return shape;
}

UnstoredStacks probe_unstored_failures() noexcept {
    UnstoredStacks stacks;
    ErrorPrintingSuspended quiet;
    Hid dset(make_probe_dataset("unstored-chunk-probe"));
    const unsigned char bytes[8] = {};
    const hsize_t first[1] = {0}, second[1] = {8}, count[1] = {8};
    if (!dset || H5Dwrite_chunk(dset, H5P_DEFAULT, 0, first, sizeof bytes, bytes) < 0)
        return stacks;
    stacks.uncached = unstored_query_stack(dset, second);
    // The second chunk read through HDF5, which then holds it (clean) in its chunk cache.
    Hid fspace(H5Dget_space(dset));
    Hid mspace(H5Screate_simple(1, count, nullptr));
    unsigned char back[8];
    if (fspace && mspace &&
        H5Sselect_hyperslab(fspace, H5S_SELECT_SET, second, nullptr, count, nullptr) >= 0 &&
        H5Dread(dset, H5T_NATIVE_UCHAR, mspace, fspace, H5P_DEFAULT, back) >= 0)
        stacks.cached = unstored_query_stack(dset, second);
    H5Eclear2(H5E_DEFAULT);
    return stacks;
}

const UnstoredStacks& unstored_failures() noexcept {
    static const UnstoredStacks stacks = probe_unstored_failures();
    return stacks;
}

// Whether HDF5's error stack is one a query of an unstored chunk leaves.
bool failed_as_unstored() noexcept {
    const UnstoredStacks& want = unstored_failures();
    ErrorStackShape now;
    return current_error_stack(now) &&
           (same_stack(want.uncached, now) || same_stack(want.cached, now));
}

// The stored size of the chunk at `offset` into `*stored` (0: not stored); `*zero` set when
// HDF5 answered 0 bytes itself rather than failing as for an unstored chunk.
bool stored_size(hid_t dataset_id, const hsize_t* offset, hsize_t* stored,
                 bool* zero = nullptr) noexcept {
    unstored_failures();  // probed before the query, whose error stack it would clear
    ErrorPrintingSuspended quiet;  // neither outcome is an error worth printing
    if (H5Dget_chunk_storage_size(dataset_id, offset, stored) < 0) {
        if (!failed_as_unstored() || !unstored_chunk(dataset_id, offset)) return false;
        H5Eclear2(H5E_DEFAULT);
        *stored = 0;
    } else if (*stored == 0 && zero != nullptr) {
        *zero = true;
    }
    return true;
}
}  // namespace

namespace {

// The dataset's creation properties into `dcpl`, and whether its pipeline has no filter (1),
// has some (0), or HDF5 failed (-1).
//
// Without a filter, HDF5 reads a chunk's elements as the layout's chunk size, and
// H5Dget_chunk_storage_size may answer that size too; H5Dread_chunk, however, copies as many
// bytes as the chunk index records, which a damaged file sets to anything.  Stored chunks of
// such datasets are therefore read through HDF5's element path, which never writes more than
// the chunk's elements (unfiltered stored bytes are the elements).
int unfiltered(hid_t dataset_id, Hid& dcpl) noexcept {
    dcpl.reset(H5Dget_create_plist(dataset_id));
    if (!dcpl) return -1;
    const int n = H5Pget_nfilters(dcpl);
    return n < 0 ? -1 : n == 0 ? 1 : 0;
}

// The elements of the unfiltered chunk at `offset` of the dataset whose creation properties
// are `dcpl` (one whole chunk in C order; the part past the extent of an edge chunk zeroed)
// into `dest` of `dest_size` bytes; their size into `*bytes`.  false when they would not fit,
// or HDF5 failed.
bool read_unfiltered_chunk(hid_t dataset_id, hid_t dcpl, const hsize_t* offset, void* dest,
                           size_t dest_size, size_t* bytes) noexcept {
    Hid type(H5Dget_type(dataset_id));
    Hid fspace(H5Dget_space(dataset_id));
    if (!type || !fspace) return false;
    hsize_t chunk[H5S_MAX_RANK], dims[H5S_MAX_RANK], count[H5S_MAX_RANK];
    const int rank = H5Pget_chunk(dcpl, H5S_MAX_RANK, chunk);
    if (rank <= 0 || H5Sget_simple_extent_dims(fspace, dims, nullptr) != rank) return false;
    uint64_t total = H5Tget_size(type);
    bool edge = false;
    for (int i = 0; i < rank; ++i) {
        if (chunk[i] == 0 || offset[i] % chunk[i] != 0) {
            H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_DATASET,
                     H5E_BADVALUE, "a chunk's offset must be a multiple of the chunk shape");
            return false;
        }
        if (offset[i] >= dims[i] || __builtin_mul_overflow(total, chunk[i], &total)) return false;
        count[i] = std::min<hsize_t>(chunk[i], dims[i] - offset[i]);
        edge = edge || count[i] < chunk[i];
    }
    if (total == 0 || total > dest_size) return false;
    // The memory space is the whole chunk, selected all but for an edge chunk.
    Hid mspace(H5Screate_simple(rank, chunk, nullptr));
    const hsize_t zero[H5S_MAX_RANK] = {};
    if (!mspace ||
        H5Sselect_hyperslab(fspace, H5S_SELECT_SET, offset, nullptr, count, nullptr) < 0 ||
        (edge && H5Sselect_hyperslab(mspace, H5S_SELECT_SET, zero, nullptr, count, nullptr) < 0))
        return false;
    if (edge) std::memset(dest, 0, static_cast<size_t>(total));
    if (H5Dread(dataset_id, type, mspace, fspace, H5P_DEFAULT, dest) < 0) return false;
    *bytes = static_cast<size_t>(total);
    return true;
}

// read_stored_chunk_into once the chunk is known to be stored (`stored` bytes, as HDF5
// reports them), `plain` telling whether the pipeline of the dataset (creation properties
// `dcpl`) has no filter (1) or has some (0).
ChunkStatus read_stored_into(hid_t dataset_id, hid_t dcpl, int plain, const hsize_t* offset,
                             hsize_t stored, void* dest, size_t dest_size,
                             StoredChunk& out) noexcept {
    if (plain == 1) {
        size_t bytes = 0;
        if (!read_unfiltered_chunk(dataset_id, dcpl, offset, dest, dest_size, &bytes))
            return ChunkStatus::error;
        out.size = bytes;
        out.filter_mask = 0;
        return ChunkStatus::ok;
    }
    if (stored > dest_size) return ChunkStatus::error;
    uint32_t mask = 0;
    if (H5Dread_chunk(dataset_id, H5P_DEFAULT, offset, &mask, dest) < 0) return ChunkStatus::error;
    out.size = static_cast<size_t>(stored);
    out.filter_mask = mask;
    return ChunkStatus::ok;
}

// read_stored_chunk, where `plain` tells whether the pipeline of the dataset (creation
// properties `dcpl`, needed when it has no filter) has no filter (1) or has some (0).
ChunkStatus read_chunk_of(hid_t dataset_id, hid_t dcpl, int plain, const hsize_t* offset,
                          ChunkBuffer& buffer, StoredChunk& out, size_t max_size) noexcept {
    hsize_t stored = 0;
    if (!stored_size(dataset_id, offset, &stored)) return ChunkStatus::error;
    if (stored == 0) return ChunkStatus::unstored;
    if (stored > max_size) return ChunkStatus::error;
    if (!buffer.reserve(static_cast<size_t>(stored))) return ChunkStatus::error;
    return read_stored_into(dataset_id, dcpl, plain, offset, stored, buffer.data(),
                            buffer.capacity(), out);
}

}  // namespace

ChunkStatus read_stored_chunk_into(hid_t dataset_id, const hsize_t* offset, void* dest,
                                   size_t dest_size, StoredChunk& out) noexcept {
    hsize_t stored = 0;
    if (dest == nullptr || !stored_size(dataset_id, offset, &stored)) return ChunkStatus::error;
    if (stored == 0) return ChunkStatus::unstored;
    Hid dcpl;
    const int plain = unfiltered(dataset_id, dcpl);
    if (plain != 1) dcpl.close();  // not needed: closed before HDF5 may leave an error stack
    if (plain < 0) return ChunkStatus::error;
    return read_stored_into(dataset_id, dcpl, plain, offset, stored, dest, dest_size, out);
}

ChunkStatus read_stored_chunk(hid_t dataset_id, const hsize_t* offset, ChunkBuffer& buffer,
                              StoredChunk& out, size_t max_size) noexcept {
    Hid dcpl;
    const int plain = unfiltered(dataset_id, dcpl);
    if (plain != 1) dcpl.close();  // not needed: closed before HDF5 may leave an error stack
    if (plain < 0) return ChunkStatus::error;
    return read_chunk_of(dataset_id, dcpl, plain, offset, buffer, out, max_size);
}

ChunkStatus read_filtered_chunk(hid_t dataset_id, const hsize_t* offset, ChunkBuffer& buffer,
                                StoredChunk& out, size_t max_size) noexcept {
    // A chunk index proved damaged is never searched by HDF5 (1.10 may crash in it).
    if (refuse_damaged_chunk_index(dataset_id)) {
        out = StoredChunk{};
        return ChunkStatus::error;
    }
    return read_chunk_of(dataset_id, H5I_INVALID_HID, 0, offset, buffer, out, max_size);
}

ChunkStatus checked_chunk_storage_size(hid_t dataset_id, const hsize_t* offset,
                                       hsize_t* stored, bool* zero) noexcept {
    *stored = 0;
    if (zero != nullptr) *zero = false;
    if (!stored_size(dataset_id, offset, stored, zero)) return ChunkStatus::error;
    return *stored == 0 ? ChunkStatus::unstored : ChunkStatus::ok;
}

bool short_unfiltered_chunk(int rank, const hsize_t* offset, int nfilters,
                            const StoredChunk& stored, std::uint64_t chunk_bytes,
                            std::uint32_t size_kept) noexcept {
    if (nfilters <= 0 || stored.size >= chunk_bytes) return false;
    const std::uint32_t all = nfilters >= 32 ? 0xffffffffu : (std::uint32_t{1} << nfilters) - 1;
    const std::uint32_t applied = ~stored.filter_mask & all;
    if ((applied & ~size_kept) != 0) return false;
    ChunkOffsetText where(rank, offset);
    if (applied != 0) {
        H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_DATASET,
                 H5E_BADVALUE,
                 "the chunk at %s is stored with filters skipped (filter mask %u) in %llu bytes, "
                 "fewer than the %llu bytes its remaining filters need (a damaged file)",
                 where.text, static_cast<unsigned>(stored.filter_mask),
                 static_cast<unsigned long long>(stored.size),
                 static_cast<unsigned long long>(chunk_bytes));
        return true;
    }
    H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_DATASET, H5E_BADVALUE,
             "the chunk at %s is stored with every filter skipped (filter mask %u) in %llu "
             "bytes, fewer than the %llu bytes of its elements (a damaged file)",
             where.text, static_cast<unsigned>(stored.filter_mask),
             static_cast<unsigned long long>(stored.size),
             static_cast<unsigned long long>(chunk_bytes));
    return true;
}

herr_t write_stored_chunk(hid_t dataset_id, const hsize_t* offset, const void* data, size_t size,
                          uint32_t filter_mask) noexcept {
    if (filter_mask != 0) note_masked_chunk_written();
    ChunkWriter writer(dataset_id);
    return writer.write(offset, data, size, filter_mask);
}

namespace {

// Whether the chunk at `offset`, for which H5Dget_chunk_storage_size failed as for an
// unstored chunk, is one: inside the extent.  The chunk index is never asked
// (H5Dget_chunk_info_by_coord walks all of it, per chunk): any other failure is an error.
bool unstored_chunk(hid_t dataset_id, const hsize_t* offset) noexcept {
    Hid space(H5Dget_space(dataset_id));
    if (!space) return false;
    hsize_t dims[H5S_MAX_RANK];
    const int rank = H5Sget_simple_extent_dims(space, dims, nullptr);
    if (rank <= 0) return false;
    for (int i = 0; i < rank; ++i) {
        if (offset[i] >= dims[i]) return false;
    }
    return true;
}

}  // namespace

}  // namespace vx
