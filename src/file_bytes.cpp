#include "file_bytes.h"

#include <climits>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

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

}  // namespace

namespace vx {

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
    unsigned mask = 0;
    haddr_t addr = HADDR_UNDEF;
    hsize_t size = 0;
    if (H5Dget_chunk_info_by_coord(dataset_id, offset, &mask, &addr, &size) < 0)
        return ChunkStatus::error;
    if (addr == HADDR_UNDEF || size == 0) return ChunkStatus::unstored;
    if (!addressable(addr, size)) return ChunkStatus::error;
    out.addr = addr;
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

ChunkStatus ChunkLocations::find(hid_t dataset_id, std::uint64_t key, const hsize_t* offset,
                                 StoredLocation& out) noexcept {
    try {
        if (auto it = known_.find(key); it != known_.end()) {
            out = it->second.where;
            return it->second.stored ? ChunkStatus::ok : ChunkStatus::unstored;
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
