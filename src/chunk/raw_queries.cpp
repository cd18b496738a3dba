#include "chunk/raw_queries.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "chunk/btree_index.h"
#include "vellix/h5handle.h"
#include "chunk/offset_text.h"
#include "chunk/write_epochs.h"

namespace vx {

namespace {

// Decoded index entries one dataset's queries keep at most (about 40 bytes each at rank 2):
// a dataset of as many chunks is searched in memory alone.
constexpr size_t kKeptEntries = size_t{1} << 16;

// The error pushed for a chunk whose address is out of range.
void address_out_of_range(int rank, const hsize_t* offset) noexcept {
    ChunkOffsetText where(rank, offset);
    H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_DATASET, H5E_BADVALUE,
             "the chunk at %s has an address out of range (a damaged file)", where.text);
}

}  // namespace

struct ChunkQueries::State {
    std::mutex mutex;
    std::atomic<bool> retired{false};

    hid_t dataset = H5I_INVALID_HID;
    bool learned = false;
    int rank = 0;
    hsize_t dims[H5S_MAX_RANK] = {}, chunk[H5S_MAX_RANK] = {};
    int nfilters = 0;
    std::uint64_t chunk_bytes = 0;  // one chunk's elements as stored (0: not known)
    H5D_chunk_index_t kind = H5D_CHUNK_IDX_NTYPES;
    bool writable = false;
    bool writes_noted = false;    // every write to the dataset moves this copy's data_epoch()
    std::uint64_t epoch = 0;      // vx::data_epoch() when last learned
    std::uint64_t base = 0;       // the user block's size
    std::uint64_t file_end = 0;   // the file's size, as last asked
    DirectFile file;
    ChunkBtree btree{kKeptEntries};
    bool use_btree = false;
    ChunkBuffer searched, at_address;  // a chunk found both ways (searched_alike)

    bool learn(hid_t dataset_id) noexcept;
    bool facts(hid_t dataset_id, const char*& wrong) noexcept;
    bool extent(hid_t dataset_id) noexcept;
    bool index_bytes(hid_t dataset_id) noexcept;
    // Writes out what HDF5 holds unwritten of a dataset written where this copy of the
    // helpers does not note it, in a file open for writing (HDF5 answers those: the search of
    // HDF5 1.10 before H5Dread_chunk would not see a chunk its cache holds rewritten).
    bool unwritten_out(hid_t dataset_id) noexcept {
        if (!writable || writes_noted || H5Dflush(dataset_id) >= 0) return true;
        return false;
    }
    bool check_offset(hid_t dataset_id, const hsize_t* offset) noexcept;
    bool within_file(hid_t dataset_id, std::uint64_t end) noexcept;
    bool check_unfiltered(const hsize_t* offset, std::uint64_t size,
                          std::uint32_t mask) const noexcept;
    bool check_in_file(hid_t dataset_id, const hsize_t* offset, std::uint64_t size,
                       std::uint64_t end) noexcept;
    ChunkStatus hdf5_info(hid_t dataset_id, const hsize_t* offset, StoredLocation& out) noexcept;
    // A version-1 B-tree index of a dataset without filters: HDF5's size query answers the
    // chunk's elements, not what the entry records (and H5Dread_chunk copies).
    bool unsized() const noexcept { return kind == H5D_CHUNK_IDX_BTREE && nfilters == 0; }
    // What the index read from the file's bytes says of the chunk at `offset`: `ok` (found,
    // its address relative to the base), `unstored`, or `hdf5`: HDF5 is to answer (no such
    // index, or one that did not check out).
    enum class Found { ok, unstored, hdf5, damaged };
    ChunkStatus zero_size(hid_t dataset_id, const hsize_t* offset) noexcept;
    ChunkStatus searched_alike(hid_t dataset_id, const hsize_t* offset,
                               const StoredLocation& walked) noexcept;
    Found locate(const hsize_t* offset, StoredLocation& out) noexcept;
};

bool ChunkQueries::State::extent(hid_t dataset_id) noexcept {
    bool same_rank = false;
    {
        Hid space(H5Dget_space(dataset_id));
        if (!space) return false;
        same_rank = H5Sget_simple_extent_ndims(space) == rank &&
                    H5Sget_simple_extent_dims(space, dims, nullptr) == rank;
    }  // closed before the error is pushed: any HDF5 call clears the stack
    if (!same_rank)
        H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_DATASET,
                 H5E_BADVALUE, "the extent of the dataset changed rank");
    return same_rank;
}

// learn's look-ups of the dataset and its file; false when HDF5 failed, or with `wrong`
// saying what cannot be right.
bool ChunkQueries::State::facts(hid_t dataset_id, const char*& wrong) noexcept {
    Hid space(H5Dget_space(dataset_id));
    Hid dcpl(H5Dget_create_plist(dataset_id));
    Hid type(H5Dget_type(dataset_id));
    Hid fid(H5Iget_file_id(dataset_id));
    if (!space || !dcpl || !type || !fid) return false;
    if (H5Pget_layout(dcpl) != H5D_CHUNKED) {
        wrong = "the dataset is not chunked";
        return false;
    }
    rank = H5Sget_simple_extent_ndims(space);
    if (rank <= 0 || rank > H5S_MAX_RANK || H5Sget_simple_extent_dims(space, dims, nullptr) != rank ||
        H5Pget_chunk(dcpl, rank, chunk) != rank)
        return false;
    nfilters = H5Pget_nfilters(dcpl);
    const size_t elsize = H5Tget_size(type);
    if (nfilters < 0 || elsize == 0) return false;
    chunk_bytes = elsize;
    for (int i = 0; i < rank; ++i) {
        if (chunk[i] == 0 || __builtin_mul_overflow(chunk_bytes, chunk[i], &chunk_bytes)) {
            wrong = "the dataset's chunk shape cannot be right (a damaged file)";
            return false;
        }
    }
    // Variable-length data and references are stored in other sizes than HDF5 gives them in
    // memory (the file's address width): the stored elements' bytes are not known here.
    const htri_t vlen = H5Tdetect_class(type, H5T_VLEN);
    const htri_t ref = H5Tdetect_class(type, H5T_REFERENCE);
    const htri_t vstr = H5Tget_class(type) == H5T_STRING ? H5Tis_variable_str(type) : 0;
    if (vlen < 0 || ref < 0 || vstr < 0) return false;
    if (vlen > 0 || ref > 0 || vstr > 0) chunk_bytes = 0;
    if (H5Dget_chunk_index_type(dataset_id, &kind) < 0) return false;
    unsigned intent = 0;
    hsize_t userblock = 0, size = 0;
    Hid fcpl(H5Fget_create_plist(fid));
    if (!fcpl || H5Pget_userblock(fcpl, &userblock) < 0 || H5Fget_intent(fid, &intent) < 0 ||
        H5Fget_filesize(fid, &size) < 0)
        return false;
    base = userblock;
    writable = (intent & H5F_ACC_RDWR) != 0;
    file_end = size;
    return true;
}

// What the queries need of the dataset, looked up once per identifier; its extent again once
// something was written (only a file open for writing changes).
bool ChunkQueries::State::learn(hid_t dataset_id) noexcept {
    // In a file open for writing, what was learned of the extent and the index holds until
    // something is written (vx::data_epoch; taken before anything is asked).
    const std::uint64_t now = data_epoch();
    if (learned && dataset == dataset_id) {
        if (!writable || epoch == now) return true;
        epoch = now;
        return extent(dataset_id) && index_bytes(dataset_id);
    }
    epoch = now;
    learned = use_btree = false;
    btree.close();
    file = DirectFile{};
    const char* wrong = nullptr;  // pushed once the handles are closed (a close clears it)
    if (!facts(dataset_id, wrong)) {
        if (wrong != nullptr)
            H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_DATASET,
                     H5E_BADVALUE, "%s", wrong);
        return false;
    }
    if (kind == H5D_CHUNK_IDX_BTREE && !open_direct_file(dataset_id, file)) file = DirectFile{};
    dataset = dataset_id;
    learned = true;
    return index_bytes(dataset_id);
}

// Opens the index read from the file's bytes where it can be (a version-1 B-tree, a file
// read directly).  In a file open for writing, HDF5's unwritten chunks and index nodes of the
// dataset are written out first, and the index is read again whenever something was written
// (learn): nothing else changes it in between.  false only when that flush failed.
bool ChunkQueries::State::index_bytes(hid_t dataset_id) noexcept {
    use_btree = false;
    btree.close();
    if (!file.valid() || (writable && !writes_noted)) return true;
    if (writable && H5Dflush(dataset_id) < 0) return false;
    DirectFile settled = file;
    settled.writable = false;  // flushed: the index's bytes are all in the file
    use_btree = btree.open(dataset_id, settled);
    return true;
}

bool ChunkQueries::State::check_offset(hid_t dataset_id, const hsize_t* offset) noexcept {
    bool asked = !writable;
    for (int i = 0; i < rank; ++i) {
        if (offset[i] >= dims[i] && !asked) {
            // The extent may have grown since: asked again once.
            if (!extent(dataset_id)) return false;
            asked = true;
        }
        if (offset[i] % chunk[i] != 0 || offset[i] >= dims[i]) {
            ChunkOffsetText where(rank, offset);
            H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_DATASET,
                     H5E_BADRANGE,
                     "%s is not the first element of a chunk within the dataset's extent",
                     where.text);
            return false;
        }
    }
    return true;
}

// Whether the file holds `end` bytes (counted from its start): its size is asked again only
// when what was known falls short.
bool ChunkQueries::State::within_file(hid_t dataset_id, std::uint64_t end) noexcept {
    if (end <= file_end) return true;
    if (file.valid()) {
        struct stat st;
        if (::fstat(file.fd, &st) == 0 && st.st_size >= 0)
            file_end = std::max<std::uint64_t>(file_end, static_cast<std::uint64_t>(st.st_size));
    } else {
        Hid fid(H5Iget_file_id(dataset_id));
        hsize_t size = 0;
        if (fid && H5Fget_filesize(fid, &size) >= 0)
            file_end = std::max<std::uint64_t>(file_end, size);
        H5Eclear2(H5E_DEFAULT);
    }
    return end <= file_end;
}

// Whether a chunk stored in `size` bytes with filter `mask` can be right: one of a dataset
// without filters holds exactly its elements, one stored with every filter skipped at least
// them (what HDF5 reads of it).
bool ChunkQueries::State::check_unfiltered(const hsize_t* offset, std::uint64_t size,
                                           std::uint32_t mask) const noexcept {
    if (nfilters > 0) {
        StoredChunk stored;
        stored.size = static_cast<size_t>(size);
        stored.filter_mask = mask;
        return !short_unfiltered_chunk(rank, offset, nfilters, stored, chunk_bytes);
    }
    if (size == chunk_bytes || (chunk_bytes == 0 && size > 0)) return true;
    ChunkOffsetText where(rank, offset);
    H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_DATASET, H5E_BADVALUE,
             "the chunk index records %llu bytes for the chunk at %s of a dataset without "
             "filters, whose elements take %llu bytes (a damaged file)",
             static_cast<unsigned long long>(size), where.text,
             static_cast<unsigned long long>(chunk_bytes));
    return false;
}

// Whether a chunk of `size` bytes ending at `end` of the file (counted from its start; 0: not
// known, the size alone is checked) can be there.
bool ChunkQueries::State::check_in_file(hid_t dataset_id, const hsize_t* offset,
                                        std::uint64_t size, std::uint64_t end) noexcept {
    if (size != 0 && within_file(dataset_id, end != 0 ? end : size)) return true;
    ChunkOffsetText where(rank, offset);
    H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_DATASET, H5E_BADVALUE,
             "the chunk index records %llu bytes for the chunk at %s, which the file does not "
             "hold (a damaged file)",
             static_cast<unsigned long long>(size), where.text);
    return false;
}

ChunkStatus ChunkQueries::State::hdf5_info(hid_t dataset_id, const hsize_t* offset,
                                           StoredLocation& out) noexcept {
    if (kind != H5D_CHUNK_IDX_BTREE) {
        // The other indexes' quirks (a dirty single chunk, a damaged extensible array's
        // count) are mended there.
        unsigned mask = 0;
        haddr_t addr = HADDR_UNDEF;
        hsize_t size = 0;
        if (chunk_info_by_coord(dataset_id, offset, &mask, &addr, &size) < 0)
            return ChunkStatus::error;
        if (addr == HADDR_UNDEF) return ChunkStatus::unstored;
        out.addr = addr;
        out.size = size;
        out.filter_mask = mask;
        return ChunkStatus::ok;
    }
    const ChunkAddressRules& rules = chunk_address_rules();
    if (!rules.known) {
        H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_DATASET,
                 H5E_CANTGET, "cannot tell how this HDF5 library counts chunk addresses");
        return ChunkStatus::error;
    }
    // Chunks HDF5 holds written in its cache have no address until written out (not every
    // writer notes its writes: written out every time).
    if (writable && H5Dflush(dataset_id) < 0) return ChunkStatus::error;
    unsigned mask = 0;
    haddr_t addr = HADDR_UNDEF;
    hsize_t size = 0;
    if (H5Dget_chunk_info_by_coord(dataset_id, offset, &mask, &addr, &size) < 0)
        return ChunkStatus::error;
    if (addr == HADDR_UNDEF) return ChunkStatus::unstored;
    if (!rules.info_from_start && (__builtin_add_overflow(addr, base, &addr) || addr == HADDR_UNDEF)) {
        address_out_of_range(rank, offset);
        return ChunkStatus::error;
    }
    out.addr = addr;
    out.size = size;
    out.filter_mask = mask;
    return ChunkStatus::ok;
}

// What a chunk HDF5's search says is stored in 0 bytes is: HDF5 1.10 answers so for any chunk
// of an index that never held one, and a damaged entry records it.  The entry itself tells
// (a walk of the index, which holds nothing in the first case): `unstored`, or `error` with
// the damage named.
ChunkStatus ChunkQueries::State::zero_size(hid_t dataset_id, const hsize_t* offset) noexcept {
    StoredLocation at;
    ChunkStatus st;
    {
        ErrorPrintingSuspended quiet;
        st = hdf5_info(dataset_id, offset, at);
    }
    if (st != ChunkStatus::ok) return st;
    check_in_file(dataset_id, offset, 0, 0);  // pushes the error naming the chunk
    return ChunkStatus::error;
}

// `ok` when HDF5's search of the index (what read_chunk and HDF5's reads go by) finds the
// stored chunk `walked` (what H5Dget_chunk_info_by_coord's walk found, its address from the
// file's start): the same size, mask and, in a file read directly, bytes; an error naming the
// chunk otherwise (a damaged index leading them apart).  Without filters the read goes by the
// walk itself (unsized): nothing to compare.
ChunkStatus ChunkQueries::State::searched_alike(hid_t dataset_id, const hsize_t* offset,
                                                const StoredLocation& walked) noexcept {
    if (nfilters == 0) return ChunkStatus::ok;
    hsize_t stored = 0;
    const ChunkStatus st = kind == H5D_CHUNK_IDX_SINGLE || kind == H5D_CHUNK_IDX_EARRAY ||
                                   kind == H5D_CHUNK_IDX_NTYPES
                               ? public_chunk_storage_size(dataset_id, offset, &stored)
                               : checked_chunk_storage_size(dataset_id, offset, &stored);
    if (st == ChunkStatus::error) return st;
    if (st == ChunkStatus::ok && stored == walked.size) {
        // Found alike, unless the file read directly holds other bytes at the address walked
        // (a damaged index may lead the two to chunks of the same size).
        if (!file.valid()) return ChunkStatus::ok;
        if (!check_in_file(dataset_id, offset, walked.size, walked.addr + walked.size))
            return ChunkStatus::error;
        const auto n = static_cast<size_t>(walked.size);
        std::uint32_t mask = 0;
        if (!searched.reserve(n) || !at_address.reserve(n) ||
            H5Dread_chunk(dataset_id, H5P_DEFAULT, offset, &mask, searched.data()) < 0 ||
            walked.addr < base || !read_file_bytes(file, walked.addr - base, at_address.data(), n))
            return ChunkStatus::error;
        if (mask == walked.filter_mask && std::memcmp(searched.data(), at_address.data(), n) == 0)
            return ChunkStatus::ok;
    }
    ChunkOffsetText where(rank, offset);
    H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_DATASET, H5E_BADVALUE,
             "the chunk index holds the chunk at %s otherwise where walked (%llu bytes) than "
             "where searched (%llu bytes) (a damaged file)",
             where.text, static_cast<unsigned long long>(walked.size),
             static_cast<unsigned long long>(stored));
    return ChunkStatus::error;
}

ChunkQueries::State::Found ChunkQueries::State::locate(const hsize_t* offset,
                                                      StoredLocation& out) noexcept {
    if (!use_btree) return Found::hdf5;
    const ChunkStatus st = btree.find(offset, out);
    if (st == ChunkStatus::ok) return Found::ok;
    if (st == ChunkStatus::unstored) return Found::unstored;
    out = StoredLocation{};
    // An index proved damaged is refused for good (ChunkBtree noted it); one that could not
    // be read otherwise leaves the answers to HDF5 from now on.
    if (btree.failed()) return Found::damaged;
    use_btree = false;
    btree.close();
    return Found::hdf5;
}

ChunkQueries::ChunkQueries(bool writes_noted) : state_(std::make_unique<State>()) {
    state_->writes_noted = writes_noted;
}
ChunkQueries::~ChunkQueries() = default;

void ChunkQueries::retire() noexcept {
    state_->retired.store(true, std::memory_order_seq_cst);
}

int ChunkQueries::rank(hid_t dataset_id) noexcept {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.learn(dataset_id) ? s.rank : -1;
}

ChunkStatus ChunkQueries::info(hid_t dataset_id, const hsize_t* offset,
                               StoredLocation& out) noexcept {
    State& s = *state_;
    out = StoredLocation{};
    try {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (refuse_damaged_chunk_index(dataset_id) || !s.learn(dataset_id) ||
            !s.unwritten_out(dataset_id) || !s.check_offset(dataset_id, offset))
            return ChunkStatus::error;
        switch (s.locate(offset, out)) {
        case State::Found::unstored: return ChunkStatus::unstored;
        case State::Found::damaged:
            refuse_damaged_chunk_index(dataset_id);  // its error pushed
            return ChunkStatus::error;
        case State::Found::ok:
            if (__builtin_add_overflow(out.addr, s.base, &out.addr)) {
                address_out_of_range(s.rank, offset);
                return ChunkStatus::error;
            }
            return ChunkStatus::ok;
        default: break;
        }
        ChunkStatus st;
        {
            ErrorPrintingSuspended quiet;
            st = s.hdf5_info(dataset_id, offset, out);
        }
        return st == ChunkStatus::ok ? s.searched_alike(dataset_id, offset, out) : st;
    } catch (...) {
        return ChunkStatus::error;
    }
}

ChunkQueries::Read ChunkQueries::read(hid_t dataset_id, const hsize_t* offset, void* dest,
                                      size_t room, void** owned, StoredLocation& out) noexcept {
    State& s = *state_;
    out = StoredLocation{};
    *owned = nullptr;
    try {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (refuse_damaged_chunk_index(dataset_id) || !s.learn(dataset_id) ||
            !s.unwritten_out(dataset_id) || !s.check_offset(dataset_id, offset))
            return Read::error;
        // Where the bytes are: the index read from the file's bytes, or HDF5's search.
        bool from_file = false;
        switch (s.locate(offset, out)) {
        case State::Found::unstored: return Read::unstored;
        case State::Found::damaged:
            refuse_damaged_chunk_index(dataset_id);  // its error pushed
            return Read::error;
        case State::Found::ok: {
                std::uint64_t end = 0;
                if (__builtin_add_overflow(out.addr, s.base, &end) ||
                    __builtin_add_overflow(end, out.size, &end)) {
                    address_out_of_range(s.rank, offset);
                    return Read::error;
                }
                if (!s.check_unfiltered(offset, out.size, out.filter_mask) ||
                    !s.check_in_file(dataset_id, offset, out.size, end))
                    return Read::error;
                from_file = true;
                break;
            }
        default: break;
        }
        if (!from_file && s.unsized()) {
            // H5Dread_chunk copies what a version-1 B-tree records for a chunk without filters,
            // which its size query does not tell (it answers the chunk's elements): only the
            // entry itself does, found by a walk of the index (HDF5 1.10).
            ErrorPrintingSuspended quiet;
            const ChunkStatus st = s.hdf5_info(dataset_id, offset, out);
            if (st == ChunkStatus::unstored) return Read::unstored;
            if (st != ChunkStatus::ok || !s.check_unfiltered(offset, out.size, 0) ||
                !s.check_in_file(dataset_id, offset, out.size, out.addr + out.size))
                return Read::error;
        } else if (!from_file) {
            hsize_t stored = 0;
            bool zero = false;
            const ChunkStatus st = s.kind == H5D_CHUNK_IDX_SINGLE || s.kind == H5D_CHUNK_IDX_EARRAY ||
                                           s.kind == H5D_CHUNK_IDX_NTYPES
                                       ? public_chunk_storage_size(dataset_id, offset, &stored)
                                       : checked_chunk_storage_size(dataset_id, offset, &stored, &zero);
            if (zero && s.zero_size(dataset_id, offset) != ChunkStatus::unstored)
                return Read::error;
            if (st == ChunkStatus::unstored) return Read::unstored;
            if (st != ChunkStatus::ok) return Read::error;
            out.size = stored;
            // The mask is known once read: an unfiltered dataset's chunk is checked now, one
            // with every filter skipped after the read (its bytes fit: no larger than this).
            if ((s.nfilters == 0 && !s.check_unfiltered(offset, stored, 0)) ||
                !s.check_in_file(dataset_id, offset, stored, 0))
                return Read::error;
        }
        if (out.size > SIZE_MAX) return Read::error;
        const auto size = static_cast<size_t>(out.size);
        if (dest != nullptr && size > room) return Read::too_short;
        void* buf = dest;
        if (buf == nullptr) {
            buf = std::malloc(size);
            if (buf == nullptr) {
                H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_RESOURCE,
                         H5E_NOSPACE, "no memory for a chunk of %llu bytes",
                         static_cast<unsigned long long>(size));
                return Read::error;
            }
        }
        struct Drop {
            void* p;
            ~Drop() { std::free(p); }
        } drop{dest == nullptr ? buf : nullptr};
        if (from_file) {
            if (!read_file_bytes(s.file, out.addr, buf, size)) {
                ChunkOffsetText where(s.rank, offset);
                H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_DATASET,
                         H5E_READERROR,
                         "the %llu bytes of the chunk at %s could not be read from the file "
                         "(is it truncated?)",
                         static_cast<unsigned long long>(out.size), where.text);
                return Read::error;
            }
            if (s.retired.load(std::memory_order_seq_cst)) {
                H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_DATASET,
                         H5E_CLOSEERROR, "the dataset was closed during the read");
                return Read::error;
            }
        } else {
            std::uint32_t mask = 0;
            if (H5Dread_chunk(dataset_id, H5P_DEFAULT, offset, &mask, buf) < 0) return Read::error;
            out.filter_mask = mask;
            if (s.nfilters > 0 && !s.check_unfiltered(offset, out.size, mask))
                return Read::error;
        }
        drop.p = nullptr;
        if (dest == nullptr) *owned = buf;
        return Read::ok;
    } catch (...) {
        return Read::error;
    }
}

namespace {

std::mutex g_queries_mutex;
auto* const g_queries = new std::unordered_map<hid_t, std::shared_ptr<ChunkQueries>>();

}  // namespace

std::shared_ptr<ChunkQueries> chunk_queries(hid_t dataset_id, bool writes_noted) noexcept {
    try {
        std::lock_guard<std::mutex> lock(g_queries_mutex);
        auto& slot = (*g_queries)[dataset_id];
        if (!slot) slot = std::make_shared<ChunkQueries>(writes_noted);
        return slot;
    } catch (...) {
        return nullptr;
    }
}

void forget_chunk_queries(hid_t dataset_id) noexcept {
    std::lock_guard<std::mutex> lock(g_queries_mutex);
    auto it = g_queries->find(dataset_id);
    if (it == g_queries->end()) return;
    it->second->retire();
    g_queries->erase(it);
}

}  // namespace vx
