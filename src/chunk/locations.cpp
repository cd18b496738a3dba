#include "chunk/locations.h"

#include <climits>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "chunk/btree_index.h"
#include "chunk/stored_chunks.h"
#include "chunk/probe_files.h"
#include "vellix/h5handle.h"

namespace {

constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// The file offset of HDF5 address `addr` with `n` bytes after it; false when it does not fit.
bool file_offset(const vx::DirectFile& file, std::uint64_t addr, size_t n, off_t& out) {
    std::uint64_t at = 0, end = 0;
    if (__builtin_add_overflow(addr, file.base, &at) || __builtin_add_overflow(at, n, &end) ||
        end > kMaxOffset)
        return false;
    out = static_cast<off_t>(at);
    return true;
}

// Whether `size` bytes at HDF5 address `addr` lie within what a file offset can hold: a
// damaged address near the top of the address space would otherwise wrap, an element's
// offset added, to the file's first bytes.
bool addressable(std::uint64_t addr, std::uint64_t size) {
    return addr <= kMaxOffset && size <= kMaxOffset - addr;
}

// The user block's size: what HDF5 adds to its addresses to find them in the file.
bool base_address(hid_t file_id, std::uint64_t& out) {
    vx::Hid fcpl(H5Fget_create_plist(file_id));
    hsize_t size = 0;
    if (!fcpl || H5Pget_userblock(fcpl, &size) < 0) return false;
    out = size;
    return true;
}

// --- how the loaded HDF5 reports chunk addresses ------------------------------------------

constexpr hsize_t kProbeUserBlock = 512;
constexpr size_t kProbeChunk = 64;
constexpr size_t kProbeChunks = 3;

// The bytes the probe stores: every chunk and the contiguous dataset get their own pattern,
// unlike anything else in a small HDF5 file.
unsigned char probe_byte(size_t which, size_t i) {
    return static_cast<unsigned char>((which * 97 + i * 31 + 0x5b) ^ (i >> 2));
}
std::vector<unsigned char> probe_pattern(size_t which) {
    std::vector<unsigned char> v(kProbeChunk);
    for (size_t i = 0; i < kProbeChunk; ++i) v[i] = probe_byte(which, i);
    return v;
}

// Where `pattern` starts in `image`, or SIZE_MAX when it is not there exactly once.
size_t find_once(const std::vector<unsigned char>& image, const std::vector<unsigned char>& pattern) {
    size_t found = SIZE_MAX;
    if (image.size() < pattern.size()) return found;
    for (size_t at = 0; at + pattern.size() <= image.size(); ++at) {
        if (std::memcmp(image.data() + at, pattern.data(), pattern.size()) != 0) continue;
        if (found != SIZE_MAX) return SIZE_MAX;
        found = at;
    }
    return found;
}

#if H5_VERSION_GE(1, 14, 0)
struct WalkedChunk {
    hsize_t offset;
    haddr_t addr;
};
int collect_probe_chunk(const hsize_t* offset, unsigned, haddr_t addr, hsize_t, void* data) {
    auto* out = static_cast<std::vector<WalkedChunk>*>(data);
    if (out->size() >= kProbeChunks) return -1;
    out->push_back(WalkedChunk{offset[0], addr});
    return 0;
}
#endif

// Writes, in memory, a file with a user block holding a contiguous dataset and a chunked one,
// then compares what HDF5 reports with where the bytes are in the file's image.  The
// contiguous dataset's offset (counted from the file's start on every release) tells where
// the image starts; each chunk's pattern tells where it really is.
vx::ChunkAddressRules probe_chunk_addresses() {
    vx::ChunkAddressRules rules;
    vx::ErrorPrintingSuspended quiet;
    do {
        vx::Hid fcpl(H5Pcreate(H5P_FILE_CREATE));
        vx::Hid fapl(H5Pcreate(H5P_FILE_ACCESS));
        if (!fcpl || !fapl || H5Pset_userblock(fcpl, kProbeUserBlock) < 0 ||
            H5Pset_fapl_core(fapl, 64 * 1024, 0) < 0)
            break;
        const vx::InMemoryFileName name("chunk-address-probe");
        vx::Hid file(H5Fcreate(name.text, H5F_ACC_EXCL, fcpl, fapl));
        if (!file) break;
        const hsize_t one = kProbeChunk, all = kProbeChunk * kProbeChunks;
        vx::Hid space_one(H5Screate_simple(1, &one, nullptr));
        vx::Hid space_all(H5Screate_simple(1, &all, nullptr));
        vx::Hid dcpl(H5Pcreate(H5P_DATASET_CREATE));
        if (!space_one || !space_all || !dcpl || H5Pset_chunk(dcpl, 1, &one) < 0) break;
        vx::Hid contig(H5Dcreate2(file, "contiguous", H5T_NATIVE_UCHAR, space_one, H5P_DEFAULT,
                                  H5P_DEFAULT, H5P_DEFAULT));
        vx::Hid chunked(H5Dcreate2(file, "chunked", H5T_NATIVE_UCHAR, space_all, H5P_DEFAULT,
                                   dcpl, H5P_DEFAULT));
        if (!contig || !chunked) break;
        std::vector<unsigned char> data;
        for (size_t k = 0; k < kProbeChunks; ++k) {
            const auto p = probe_pattern(k + 1);
            data.insert(data.end(), p.begin(), p.end());
        }
        const auto contig_pattern = probe_pattern(0);
        if (H5Dwrite(contig, H5T_NATIVE_UCHAR, H5S_ALL, H5S_ALL, H5P_DEFAULT,
                     contig_pattern.data()) < 0 ||
            H5Dwrite(chunked, H5T_NATIVE_UCHAR, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()) < 0 ||
            H5Fflush(file, H5F_SCOPE_LOCAL) < 0)
            break;
        const ssize_t image_size = H5Fget_file_image(file, nullptr, 0);
        if (image_size <= 0) break;
        std::vector<unsigned char> image(static_cast<size_t>(image_size));
        if (H5Fget_file_image(file, image.data(), image.size()) != image_size) break;
        const haddr_t contig_addr = H5Dget_offset(contig);
        const size_t contig_at = find_once(image, contig_pattern);
        if (contig_addr == HADDR_UNDEF || contig_at == SIZE_MAX || contig_addr < contig_at) break;
        // What the image's first byte is counted as in the file (0 if it holds the user block).
        const std::uint64_t image_start = contig_addr - contig_at;
        // Where chunk k really is, counted from the file's start.
        std::array<std::uint64_t, kProbeChunks> real{};
        bool all_found = true;
        for (size_t k = 0; k < kProbeChunks; ++k) {
            const size_t at = find_once(image, probe_pattern(k + 1));
            if (at == SIZE_MAX) all_found = false;
            real[k] = image_start + at;
        }
        if (!all_found) break;
        // Which meaning an address reported for chunk k has: 1 from the start, 0 from the
        // base, -1 neither.
        auto meaning = [&](size_t k, haddr_t addr) {
            if (addr == real[k]) return 1;
            if (addr + kProbeUserBlock == real[k]) return 0;
            return -1;
        };
        int info = -2;
        for (size_t k = 0; k < kProbeChunks; ++k) {
            const hsize_t offset = k * kProbeChunk;
            unsigned mask = 0;
            haddr_t addr = HADDR_UNDEF;
            hsize_t size = 0;
            if (H5Dget_chunk_info_by_coord(chunked, &offset, &mask, &addr, &size) < 0 ||
                size != kProbeChunk)
                info = -1;
            const int m = meaning(k, addr);
            if (info == -2) info = m;
            if (m != info) info = -1;
        }
        if (info < 0) break;
        rules.known = true;
        rules.info_from_start = info == 1;
#if H5_VERSION_GE(1, 14, 0)
        std::vector<WalkedChunk> walked;
        walked.reserve(kProbeChunks);
        int walk = -2;
        if (H5Dchunk_iter(chunked, H5P_DEFAULT, collect_probe_chunk, &walked) < 0 ||
            walked.size() != kProbeChunks)
            walk = -1;
        for (const WalkedChunk& w : walked) {
            // Offsets are in elements: a chunk's offset says which chunk it is.
            if (w.offset % kProbeChunk != 0 || w.offset / kProbeChunk >= kProbeChunks) {
                walk = -1;
                break;
            }
            const int m = meaning(static_cast<size_t>(w.offset / kProbeChunk), w.addr);
            if (walk == -2) walk = m;
            if (m != walk) walk = -1;
        }
        if (walk >= 0) {
            rules.can_walk = true;
            rules.walk_from_start = walk == 1;
        }
#endif
    } while (false);
    H5Eclear2(H5E_DEFAULT);
    return rules;
}

// A chunk address as HDF5 reported it (`from_start` says how), made relative to the base.
bool to_base_relative(haddr_t addr, bool from_start, std::uint64_t base, std::uint64_t& out) {
    if (!from_start) {
        out = addr;
        return true;
    }
    if (addr < base) return false;
    out = addr - base;
    return true;
}

std::atomic<std::uint64_t> g_walked_chunks{0};

// The end of the file HDF5 reads of `dataset_id`'s file (relative to the base): HDF5 reads
// nothing past it ("addr overflow"), where the file itself may go on (a damaged superblock).
bool end_of_file(hid_t dataset_id, std::uint64_t& out) {
    vx::Hid file(H5Iget_file_id(dataset_id));
    haddr_t eoa = HADDR_UNDEF;
    if (!file || H5Fget_eoa(file, &eoa) < 0 || eoa == HADDR_UNDEF) return false;
    out = eoa;
    return true;
}

bool within(std::uint64_t addr, std::uint64_t size, std::uint64_t eoa) {
    return addr <= eoa && size <= eoa - addr;
}

}  // namespace

namespace vx {

const ChunkAddressRules& chunk_address_rules() noexcept {
    static const ChunkAddressRules rules = probe_chunk_addresses();
    return rules;
}

namespace {

H5D_chunk_index_t chunk_index_kind(hid_t dataset_id) noexcept {
    H5D_chunk_index_t index = H5D_CHUNK_IDX_BTREE;
    if (H5Dget_chunk_index_type(dataset_id, &index) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return H5D_CHUNK_IDX_NTYPES;  // not known
    }
    return index;
}

// Whether the chunk at `offset` of a dataset without filters indexed by an extensible array,
// which H5Dget_chunk_storage_size calls stored (`stored` bytes), really is: HDF5 1.10 answers
// so for an unstored chunk its own read holds in its chunk cache.  H5Dread_chunk drops the
// chunk from the cache (writing it out were it dirty) before it looks the chunk up, and
// copies the layout's chunk size (what such an index records for every chunk): 1 stored, 0
// not, -1 failure.
int unfiltered_chunk_stored(hid_t dataset_id, const hsize_t* offset, hsize_t stored) noexcept {
    Hid dcpl(H5Dget_create_plist(dataset_id));
    Hid type(H5Dget_type(dataset_id));
    if (!dcpl || !type) return -1;
    hsize_t chunk[H5S_MAX_RANK];
    const int rank = H5Pget_chunk(dcpl, H5S_MAX_RANK, chunk);
    std::uint64_t bytes = H5Tget_size(type);
    for (int i = 0; i < rank; ++i) {
        if (__builtin_mul_overflow(bytes, chunk[i], &bytes)) bytes = 0;
    }
    if (rank <= 0 || bytes == 0 || bytes != stored || bytes > SIZE_MAX) {
        H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_DATASET,
                 H5E_BADVALUE, "the chunk index records %llu bytes for a chunk of %llu",
                 static_cast<unsigned long long>(stored), static_cast<unsigned long long>(bytes));
        return -1;
    }
    ChunkBuffer scratch;
    if (!scratch.reserve(static_cast<size_t>(bytes))) {
        H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_RESOURCE,
                 H5E_NOSPACE, "no memory for a chunk of %llu bytes",
                 static_cast<unsigned long long>(bytes));
        return -1;
    }
    std::uint32_t mask = 0;
    {
        ErrorPrintingSuspended quiet;  // an unstored chunk fails the read
        if (H5Dread_chunk(dataset_id, H5P_DEFAULT, offset, &mask, scratch.data()) >= 0) return 1;
    }
    H5Eclear2(H5E_DEFAULT);
    hsize_t again = 0;
    switch (checked_chunk_storage_size(dataset_id, offset, &again)) {
    case ChunkStatus::unstored: return 0;
    case ChunkStatus::error: return -1;
    default: break;
    }
    H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_DATASET, H5E_READERROR,
             "the chunk index calls the chunk stored, but it cannot be read");
    return -1;
}

}  // namespace

ChunkStatus public_chunk_storage_size(hid_t dataset_id, const hsize_t* offset,
                                      hsize_t* stored) noexcept {
    *stored = 0;
    // The public chunk queries refuse an index the readers proved damaged, as reads do.
    if (refuse_damaged_chunk_index(dataset_id)) return ChunkStatus::error;
    const ChunkStatus status = checked_chunk_storage_size(dataset_id, offset, stored);
    if (status == ChunkStatus::unstored) {
        if (chunk_index_kind(dataset_id) != H5D_CHUNK_IDX_SINGLE) return status;
        // A dirty chunk of a single-chunk index is unstored for the query until written out
        // (a read-only file holds none).
        Hid file(H5Iget_file_id(dataset_id));
        unsigned intent = 0;
        if (!file || H5Fget_intent(file, &intent) < 0) return ChunkStatus::error;
        if ((intent & H5F_ACC_RDWR) == 0) return status;
        if (H5Dflush(dataset_id) < 0) return ChunkStatus::error;
        return checked_chunk_storage_size(dataset_id, offset, stored);
    }
    if (status != ChunkStatus::ok || chunk_index_kind(dataset_id) != H5D_CHUNK_IDX_EARRAY)
        return status;
    Hid dcpl(H5Dget_create_plist(dataset_id));
    const int nfilters = dcpl ? H5Pget_nfilters(dcpl) : -1;
    if (nfilters < 0) return ChunkStatus::error;
    if (nfilters > 0) return status;  // the query drops a cached chunk of a filtered dataset
    switch (unfiltered_chunk_stored(dataset_id, offset, *stored)) {
    case 1: return status;
    case 0: *stored = 0; return ChunkStatus::unstored;
    default: *stored = 0; return ChunkStatus::error;
    }
}

herr_t chunk_info_by_coord(hid_t dataset_id, const hsize_t* offset, unsigned* filter_mask,
                           haddr_t* file_address, hsize_t* size) noexcept {
    const ChunkAddressRules& rules = chunk_address_rules();
    if (!rules.known) {
        H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_DATASET,
                 H5E_CANTGET,
                 "cannot tell how this HDF5 library counts chunk addresses");
        return -1;
    }
    // An unstored chunk is known by a search of the index (public_chunk_storage_size); the
    // walk, which stops at a chunk it finds, is asked only for one the search calls stored (a
    // damaged extensible array claims entries without end past the stored ones).
    hsize_t stored = 0;
    switch (public_chunk_storage_size(dataset_id, offset, &stored)) {
    case ChunkStatus::error:
        return -1;
    case ChunkStatus::unstored:
        *filter_mask = 0;
        *file_address = HADDR_UNDEF;
        *size = 0;
        return 0;
    default:
        break;
    }
    haddr_t addr = HADDR_UNDEF;
    if (H5Dget_chunk_info_by_coord(dataset_id, offset, filter_mask, &addr, size) < 0) return -1;
    if (addr != HADDR_UNDEF && !rules.info_from_start) {
        Hid file(H5Iget_file_id(dataset_id));
        std::uint64_t base = 0;
        if (!file || !base_address(file, base)) return -1;
        if (__builtin_add_overflow(addr, base, &addr) || addr == HADDR_UNDEF) {
            H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_DATASET,
                     H5E_BADVALUE, "the chunk's stored address is out of range");
            return -1;
        }
    }
    *file_address = addr;
    return 0;
}

bool open_direct_file(hid_t dataset_id, DirectFile& out) noexcept {
    out = DirectFile{};
    ErrorPrintingSuspended quiet;
    bool ok = false;
    do {
        Hid file(H5Iget_file_id(dataset_id));
        if (!file) break;
        Hid fapl(H5Fget_access_plist(file));
        if (!fapl || H5Pget_driver(fapl) != H5FD_SEC2) break;
        // A page buffer would hold raw data HDF5 has not written yet.
        size_t page = 0;
        unsigned min_meta = 0, min_raw = 0;
        if (H5Pget_page_buffer_size(fapl, &page, &min_meta, &min_raw) < 0 || page != 0) break;
        unsigned intent = 0;
        if (H5Fget_intent(file, &intent) < 0) break;
        // SWMR readers see a file another process is writing: HDF5 refreshes what it reads.
        if (intent & H5F_ACC_SWMR_READ) break;
        void* handle = nullptr;
        if (H5Fget_vfd_handle(file, fapl, &handle) < 0 || handle == nullptr) break;
        // Addresses the loaded HDF5 reports in a way the probe could not tell are never read.
        if (!chunk_address_rules().known) break;
        std::uint64_t base = 0;
        if (!base_address(file, base)) break;
        out.fd = *static_cast<int*>(handle);
        out.base = base;
        out.writable = (intent & H5F_ACC_RDWR) != 0;
        ok = out.fd >= 0;
    } while (false);
    if (!ok) {
        out = DirectFile{};
        H5Eclear2(H5E_DEFAULT);
    }
    return ok;
}

bool flush_for_direct_reads(hid_t dataset_id, const DirectFile& file) noexcept {
    if (!file.writable) return true;
    return H5Dflush(dataset_id) >= 0;
}

bool read_file_bytes(const DirectFile& file, std::uint64_t addr, void* dest, size_t n) noexcept {
    off_t at = 0;
    if (!file.valid() || !file_offset(file, addr, n, at)) return false;
    auto* p = static_cast<unsigned char*>(dest);
    while (n > 0) {
        const ssize_t got = ::pread(file.fd, p, std::min<size_t>(n, SSIZE_MAX), at);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return false;  // the file ends before the bytes do
        p += got;
        at += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool read_file_scatter(const DirectFile& file, std::uint64_t addr, const struct iovec* iov,
                       size_t iovcnt, size_t n) noexcept {
    off_t at = 0;
    if (!file.valid() || !file_offset(file, addr, n, at)) return false;
    if (iovcnt == 1) return read_file_bytes(file, addr, iov[0].iov_base, iov[0].iov_len);
    // preadv takes at most IOV_MAX buffers and may stop short: what is left goes again from
    // a copy of the buffer that was cut.
    constexpr size_t kMax = IOV_MAX;
    std::array<struct iovec, kMax> batch;
    size_t i = 0, done_in_first = 0, total = 0;
    while (i < iovcnt) {
        size_t k = 0;
        for (; k < kMax && i + k < iovcnt; ++k) batch[k] = iov[i + k];
        batch[0].iov_base = static_cast<unsigned char*>(batch[0].iov_base) + done_in_first;
        batch[0].iov_len -= done_in_first;
        const ssize_t got = ::preadv(file.fd, batch.data(), static_cast<int>(k), at);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return false;
        at += got;
        total += static_cast<size_t>(got);
        // Step past the buffers filled.
        size_t left = static_cast<size_t>(got);
        while (left > 0 && i < iovcnt) {
            const size_t room = iov[i].iov_len - done_in_first;
            if (left >= room) {
                left -= room;
                ++i;
                done_in_first = 0;
            } else {
                done_in_first += left;
                left = 0;
            }
        }
        while (i < iovcnt && iov[i].iov_len == 0) ++i;
    }
    return total == n;
}

ChunkStatus locate_stored_chunk(hid_t dataset_id, const hsize_t* offset,
                                StoredLocation& out) noexcept {
    out = StoredLocation{};
    const ChunkAddressRules& rules = chunk_address_rules();
    if (!rules.known) return ChunkStatus::error;
    unsigned mask = 0;
    haddr_t addr = HADDR_UNDEF;
    hsize_t size = 0;
    if (H5Dget_chunk_info_by_coord(dataset_id, offset, &mask, &addr, &size) < 0)
        return ChunkStatus::error;
    if (addr == HADDR_UNDEF || size == 0) return ChunkStatus::unstored;
    std::uint64_t base = 0;
    if (rules.info_from_start) {
        Hid file(H5Iget_file_id(dataset_id));
        if (!file || !base_address(file, base)) return ChunkStatus::error;
    }
    std::uint64_t eoa = 0;
    if (!to_base_relative(addr, rules.info_from_start, base, out.addr) ||
        !addressable(out.addr, size) || !end_of_file(dataset_id, eoa) ||
        !within(out.addr, size, eoa)) {
        out = StoredLocation{};
        return ChunkStatus::error;
    }
    // HDF5's reads find a chunk by a search of the index, where the chunk-info query pairs
    // each key it walks past with the child beside it: a damaged index (keys out of order)
    // answers the two differently, and HDF5's reads go by the search.  (On 1.10 the query
    // walks the index anyway: the search costs a small part of it.)
    hsize_t searched = 0;
    if (checked_chunk_storage_size(dataset_id, offset, &searched) != ChunkStatus::ok ||
        searched != size) {
        // In a file open read-only nothing unwritten explains it: the index is damaged, and
        // HDF5 itself answers its reads differently from one to the next.  Refused from
        // now on, on every path.
        Hid file(H5Iget_file_id(dataset_id));
        unsigned intent = 0;
        if (file && H5Fget_intent(file, &intent) >= 0 && (intent & H5F_ACC_RDWR) == 0)
            note_damaged_chunk_index(dataset_id,
                                     "HDF5's search and its chunk query place a chunk apart");
        H5Eclear2(H5E_DEFAULT);
        out = StoredLocation{};
        return ChunkStatus::error;
    }
    out.size = size;
    out.filter_mask = mask;
    return ChunkStatus::ok;
}

ChunkStatus locate_contiguous(hid_t dataset_id, StoredLocation& out) noexcept {
    out = StoredLocation{};
    {
        Hid dcpl(H5Dget_create_plist(dataset_id));
        if (!dcpl || H5Pget_layout(dcpl) != H5D_CONTIGUOUS) return ChunkStatus::error;
        const int nexternal = H5Pget_external_count(dcpl);
        if (nexternal < 0) return ChunkStatus::error;
        if (nexternal > 0) return ChunkStatus::unstored;
    }
    const haddr_t addr = H5Dget_offset(dataset_id);
    if (addr == HADDR_UNDEF) {
        // Not allocated yet; H5Dget_offset reports that as a failure too.
        H5Eclear2(H5E_DEFAULT);
        return ChunkStatus::unstored;
    }
    // H5Dget_offset counts from the start of the file, user block included.
    Hid file(H5Iget_file_id(dataset_id));
    std::uint64_t base = 0;
    if (!file || !base_address(file, base) || addr < base) return ChunkStatus::error;
    out.addr = addr - base;
    out.size = H5Dget_storage_size(dataset_id);
    if (!addressable(out.addr, out.size)) return ChunkStatus::error;
    return ChunkStatus::ok;
}

#if H5_VERSION_GE(1, 14, 0)
namespace {

// What one walk of a dataset's chunk index needs, and what it fills.
struct Walk {
    int rank = 0;
    hsize_t dims[H5S_MAX_RANK] = {};
    hsize_t chunk[H5S_MAX_RANK] = {};
    std::uint64_t stride[H5S_MAX_RANK] = {};  // of the chunk grid, row-major
    std::uint64_t base = 0;
    std::uint64_t eoa = 0;
    bool from_start = false;
    bool failed = false;
    // A version-1 B-tree of a file open read-only, walked in the order of its keys: a key out
    // of order proves it damaged (HDF5's walk and its search then place chunks apart).
    bool ordered = false;
    bool disordered = false;
    bool first = true;
    hsize_t last[H5S_MAX_RANK] = {};
    std::uint64_t count = 0;
    std::unordered_map<std::uint64_t, StoredLocation>* found = nullptr;
};

int walk_one(const hsize_t* offset, unsigned mask, haddr_t addr, hsize_t size, void* data) noexcept {
    auto& w = *static_cast<Walk*>(data);
    try {
        if (w.ordered) {
            if (!w.first && !std::lexicographical_compare(w.last, w.last + w.rank, offset,
                                                          offset + w.rank)) {
                w.failed = w.disordered = true;
                return -1;
            }
            std::copy(offset, offset + w.rank, w.last);
            w.first = false;
        }
        std::uint64_t key = 0;
        for (int i = 0; i < w.rank; ++i) {
            if (offset[i] >= w.dims[i]) return 0;  // past the extent (it shrank): not read
            if (offset[i] % w.chunk[i] != 0) {
                w.failed = true;
                return -1;
            }
            key += offset[i] / w.chunk[i] * w.stride[i];
        }
        if (addr == HADDR_UNDEF || size == 0) return 0;
        StoredLocation at;
        // A damaged address ends the walk: the chunk-by-chunk lookup then refuses just it.
        if (!to_base_relative(addr, w.from_start, w.base, at.addr) || !addressable(at.addr, size) ||
            !within(at.addr, size, w.eoa) || ++w.count > ChunkLocations::kMaxWalked) {
            w.failed = true;
            return -1;
        }
        at.size = size;
        at.filter_mask = mask;
        w.found->insert_or_assign(key, at);
        return 0;
    } catch (...) {
        w.failed = true;
        return -1;
    }
}

}  // namespace
#endif

bool ChunkLocations::walks() noexcept {
#if H5_VERSION_GE(1, 14, 0)
    return chunk_address_rules().can_walk;
#else
    // No one-pass walk before 1.14: the probe (an in-memory file made once per process) is
    // left to the reads that need chunk addresses, not paid by every first read.
    return false;
#endif
}

bool extensible_array_index(hid_t dataset_id) noexcept {
    const H5D_chunk_index_t index = chunk_index_kind(dataset_id);
    return index == H5D_CHUNK_IDX_EARRAY || index == H5D_CHUNK_IDX_NTYPES;  // not known: unsafe
}

bool ChunkLocations::walks(hid_t dataset_id) noexcept {
    return walks() && !extensible_array_index(dataset_id);
}

std::uint64_t ChunkLocations::walked_chunks() noexcept {
    return g_walked_chunks.load(std::memory_order_relaxed);
}

bool ChunkLocations::walk(hid_t dataset_id) noexcept {
#if H5_VERSION_GE(1, 14, 0)
    ErrorPrintingSuspended quiet;
    if (!walks(dataset_id)) return false;
    const ChunkAddressRules& rules = chunk_address_rules();
    bool ok = false;
    try {
        do {
            Walk w;
            Hid space(H5Dget_space(dataset_id));
            Hid dcpl(H5Dget_create_plist(dataset_id));
            if (!space || !dcpl || H5Pget_layout(dcpl) != H5D_CHUNKED) break;
            w.rank = H5Sget_simple_extent_ndims(space);
            if (w.rank <= 0 || w.rank > H5S_MAX_RANK ||
                H5Sget_simple_extent_dims(space, w.dims, nullptr) != w.rank ||
                H5Pget_chunk(dcpl, w.rank, w.chunk) != w.rank)
                break;
            std::uint64_t nchunks = 1;
            bool fits = true;
            for (int i = w.rank - 1; i >= 0; --i) {
                if (w.chunk[i] == 0) fits = false;
                if (!fits) break;
                w.stride[i] = nchunks;
                const std::uint64_t n = std::max<hsize_t>((w.dims[i] + w.chunk[i] - 1) / w.chunk[i], 1);
                if (__builtin_mul_overflow(nchunks, n, &nchunks)) fits = false;
            }
            if (!fits || nchunks > kMaxWalked) break;
            w.from_start = rules.walk_from_start;
            if (chunk_index_kind(dataset_id) == H5D_CHUNK_IDX_BTREE) {
                Hid file(H5Iget_file_id(dataset_id));
                unsigned intent = 0;
                w.ordered = file && H5Fget_intent(file, &intent) >= 0 &&
                            (intent & H5F_ACC_RDWR) == 0;
            }
            if (!end_of_file(dataset_id, w.eoa)) break;
            if (w.from_start) {
                Hid file(H5Iget_file_id(dataset_id));
                if (!file || !base_address(file, w.base)) break;
            }
            std::unordered_map<std::uint64_t, StoredLocation> found;
            w.found = &found;
            if (H5Dchunk_iter(dataset_id, H5P_DEFAULT, walk_one, &w) < 0 || w.failed) {
                if (w.disordered) note_damaged_chunk_index(dataset_id, "keys out of order");
                break;
            }
            known_.clear();
            known_.reserve(found.size());
            for (const auto& [key, at] : found) known_.emplace(key, Known{at, true});
            g_walked_chunks.fetch_add(found.size(), std::memory_order_relaxed);
            ok = true;
        } while (false);
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        known_.clear();
        H5Eclear2(H5E_DEFAULT);
    }
    return ok;
#else
    (void)dataset_id;
    return false;
#endif
}

ChunkLocations::ChunkLocations() = default;
ChunkLocations::~ChunkLocations() = default;

void ChunkLocations::clear() noexcept {
    known_.clear();
    walked_ = tried_ = false;
}

bool ChunkLocations::reads_index(hid_t dataset_id) noexcept {
    if (btree_of_ == dataset_id) return btree_ && btree_->is_open() && !btree_->failed();
    btree_of_ = dataset_id;
    try {
        if (!btree_) btree_ = std::make_unique<ChunkBtree>();
    } catch (...) {
        return false;
    }
    // Opened read-only: nothing of the index is left unwritten in HDF5's caches.  A file open
    // for writing is told apart first, by its intent alone: open_direct_file's questions (a
    // copy of the access properties among them) cost a read of a fresh node some 30 us.
    {
        ErrorPrintingSuspended quiet;
        Hid owner(H5Iget_file_id(dataset_id));
        unsigned intent = 0;
        const bool writing = owner && H5Fget_intent(owner, &intent) >= 0 &&
                             (intent & H5F_ACC_RDWR) != 0;
        H5Eclear2(H5E_DEFAULT);
        if (writing) {
            btree_->close();
            return false;
        }
    }
    DirectFile file;
    if (!open_direct_file(dataset_id, file) || file.writable) {
        btree_->close();
        return false;
    }
    return btree_->open(dataset_id, file);
}

ChunkStatus ChunkLocations::find(hid_t dataset_id, std::uint64_t key, const hsize_t* offset,
                                 StoredLocation& out) noexcept {
    // A node that does not check out makes every lookup an error: HDF5 then reads those
    // chunks itself, as the callers do for an error, and never chunk by chunk here.
    if (btree_of_ != dataset_id) reads_index(dataset_id);
    if (btree_ && btree_->is_open()) return btree_->find(offset, out);
    // Proved damaged as it was opened (or by another reader): HDF5 is not asked.
    if (refuse_damaged_chunk_index(dataset_id)) {
        out = StoredLocation{};
        return ChunkStatus::error;
    }
    try {
        if (!tried_) {
            tried_ = true;
            walked_ = walk(dataset_id);
            if (!walked_ && refuse_damaged_chunk_index(dataset_id)) {
                out = StoredLocation{};
                return ChunkStatus::error;
            }
        }
        if (auto it = known_.find(key); it != known_.end()) {
            out = it->second.where;
            return it->second.stored ? ChunkStatus::ok : ChunkStatus::unstored;
        }
        if (walked_) {
            out = StoredLocation{};
            return ChunkStatus::unstored;
        }
        const ChunkStatus status = locate_stored_chunk(dataset_id, offset, out);
        if (status == ChunkStatus::error) return status;
        // Bounded: a reader walking a huge dataset starts over rather than growing forever.
        if (known_.size() >= (size_t{1} << 20)) known_.clear();
        known_.emplace(key, Known{out, status == ChunkStatus::ok});
        return status;
    } catch (...) {
        return locate_stored_chunk(dataset_id, offset, out);
    }
}

}  // namespace vx
