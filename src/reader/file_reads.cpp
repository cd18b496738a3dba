// Where the reader finds bytes outside HDF5's I/O: the runs of a part of an unfiltered chunk
// or of a contiguous dataset, and the elements at points, read with pread from the file's
// own descriptor at the addresses HDF5 reports (file_bytes.h says which files qualify).
// Whether a read may come here at all is direct_ready's answer; anything it declines goes
// through HDF5.
#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <unordered_map>

#include "reader_state.h"
#include "runs.h"

using namespace vx::reader;

namespace {
// The facts of the files lately read, by the number HDF5 gives a file when it opens it (a
// number never given to another file while the process lives: a closed file's entry is
// never found again, and goes when the table is full).
constexpr size_t kFilesKept = 64;
std::mutex g_files_mutex;
std::unordered_map<unsigned long, FileFacts> g_files;

bool file_number(hid_t dataset_id, unsigned long& out) {
#if H5_VERSION_GE(1, 12, 0)
    H5O_info2_t info;
    if (H5Oget_info3(dataset_id, &info, H5O_INFO_BASIC) < 0) return false;
#else
    H5O_info_t info;
    if (H5Oget_info2(dataset_id, &info, H5O_INFO_BASIC) < 0) return false;
#endif
    out = info.fileno;
    return true;
}

// The chunk-cache size the file was opened with.
size_t file_cache_bytes(hid_t dataset_id) {
    vx::Hid file(H5Iget_file_id(dataset_id));
    if (!file) return 0;
    vx::Hid fapl(H5Fget_access_plist(file));
    size_t nslots = 0, nbytes = 0;
    double w0 = 0;
    int mdc = 0;
    if (!fapl || H5Pget_cache(fapl, &mdc, &nslots, &nbytes, &w0) < 0) return 0;
    return nbytes;
}

// Bytes between two runs read (into a scratch buffer) rather than paid for with another
// system call, and the most bytes one read of points spans.
constexpr size_t kGapBytes = 4096;
constexpr size_t kSpanBytes = size_t{16} << 10;
constexpr size_t kPointSpan = size_t{1} << 18;
}  // namespace

bool vx::reader::file_facts(hid_t dataset_id, FileFacts& out) {
    vx::ErrorPrintingSuspended quiet;
    unsigned long number = 0;
    if (!file_number(dataset_id, number)) {
        H5Eclear2(H5E_DEFAULT);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_files_mutex);
        if (auto it = g_files.find(number); it != g_files.end()) {
            out = it->second;
            return true;
        }
    }
    FileFacts facts;
    facts.direct = vx::open_direct_file(dataset_id, facts.file);
    facts.cache_bytes = file_cache_bytes(dataset_id);
    H5Eclear2(H5E_DEFAULT);
    std::lock_guard<std::mutex> lock(g_files_mutex);
    if (g_files.size() >= kFilesKept) g_files.clear();
    g_files[number] = facts;
    out = facts;
    return true;
}

// Whether this read may go to the file's bytes: the file is looked up once per dataset
// identifier (it cannot change while the dataset is open), and HDF5's unwritten data for the
// dataset (dirty chunks, the sieve buffer) is flushed once after each load.  In a file open
// for writing, the first read after a load (so after any write) goes through HDF5 instead:
// where writes and reads alternate, flushing before every read would cost more than reading
// directly saves.  A contiguous dataset whose elements cannot be read so is read through HDF5
// (until the next load).
bool vx::ArrayReader::State::direct_ready(hid_t dataset_id) {
    if (file_ok && flushed) return true;  // every read but the first ones after a load
    vx::ErrorPrintingSuspended quiet;
    if (file_of != dataset_id) {
        file_of = dataset_id;
        FileFacts facts;
        file_ok = file_facts(dataset_id, facts) && facts.direct;
        file = file_ok ? facts.file : vx::DirectFile{};
    }
    if (file_ok && !flushed) {
        if (file.writable && !deferred) {
            deferred = true;
            return false;
        }
        vx::StoredLocation at;
        if (!vx::flush_for_direct_reads(dataset_id, file)) {
            H5Eclear2(H5E_DEFAULT);
            return false;  // HDF5 reads what it holds; the next read tries again
        }
        // Storage not allocated yet or external (unstored), or not of the extent's size:
        // HDF5 reads it until the next load.
        if (kind == Kind::contig && (vx::locate_contiguous(dataset_id, at) != vx::ChunkStatus::ok ||
                                     at.size != chunk_bytes)) {
            H5Eclear2(H5E_DEFAULT);
            kind = Kind::hdf5;
            return false;
        }
        contig_at = at;
        flushed = true;
    }
    if (!file_ok && kind == Kind::contig) kind = Kind::hdf5;
    return file_ok && flushed;
}

// Reads the box [in_start, in_stop) of the C-order block of shape `shape` whose elements are
// stored at HDF5 address `addr` into the box at `dest_start` of the C-order array of shape
// `out_shape` at `out`.  Runs contiguous on both sides go as one; runs close together in the
// file go in one system call, the bytes between them read into a scratch buffer.  0, or
// kUnreadable.
int vx::ArrayReader::State::read_box(std::uint64_t addr, const hsize_t* shape,
                                     const std::int64_t* in_start, const std::int64_t* in_stop,
                                     unsigned char* out, const hsize_t* out_shape,
                                     const hsize_t* dest_start) {
    used_fd = true;
    if (!gap.reserve(std::max(kGapBytes, kSpanBytes))) throw std::bad_alloc();
    // Runs spanning few bytes in all (a small part of a chunk) are read in one system call
    // into the scratch buffer and copied from there: the kernel copies each buffer of a
    // scattered read on its own, at a cost that outweighs the bytes between the runs.
    {
        std::uint64_t lo = std::numeric_limits<std::uint64_t>::max(), hi = 0;
        size_t runs = 0;
        for_each_run(shape, in_start, in_stop, out_shape, dest_start, rank, elsize,
                     [&](std::uint64_t at, size_t, size_t run) {
                         lo = std::min(lo, at);
                         hi = std::max<std::uint64_t>(hi, at + run);
                         ++runs;
                         return true;
                     });
        if (runs > 1 && hi - lo <= kSpanBytes) {
            if (!vx::read_file_bytes(file, addr + lo, gap.data(), static_cast<size_t>(hi - lo)))
                return kUnreadable;
            for_each_run(shape, in_start, in_stop, out_shape, dest_start, rank, elsize,
                         [&](std::uint64_t at, size_t dof, size_t run) {
                             std::memcpy(out + dof, gap.data() + (at - lo), run);
                             return true;
                         });
            return 0;
        }
    }
    iov.clear();
    std::uint64_t seg_start = 0, seg_end = 0;
    auto flush = [&] {
        const bool ok = iov.empty() || vx::read_file_scatter(file, seg_start, iov.data(),
                                                             iov.size(), seg_end - seg_start);
        iov.clear();
        return ok;
    };
    const bool ok = for_each_run(
        shape, in_start, in_stop, out_shape, dest_start, rank, elsize,
        [&](std::uint64_t at, size_t dof, size_t run) {
            const std::uint64_t so = addr + at;
            unsigned char* dest = out + dof;
            bool added = false;
            if (!iov.empty()) {
                const std::uint64_t between = so - seg_end;
                struct iovec& last = iov.back();
                if (between == 0 &&
                    static_cast<unsigned char*>(last.iov_base) + last.iov_len == dest) {
                    last.iov_len += run;
                    added = true;
                } else if (between <= kGapBytes && iov.size() + 2 <= IOV_MAX) {
                    if (between > 0) iov.push_back({gap.data(), static_cast<size_t>(between)});
                    iov.push_back({dest, run});
                    added = true;
                } else if (!flush()) {
                    return false;
                }
            }
            if (!added) {
                seg_start = so;
                iov.push_back({dest, run});
            }
            seg_end = so + run;
            return true;
        });
    return ok && flush() ? 0 : kUnreadable;
}

// The part [in_start, in_stop) of chunk `key` (the whole chunk when `whole`), of an
// unfiltered chunked or a contiguous dataset, read from the file's bytes: straight into the
// result, or, for a part of an unfiltered chunk asked for again soon after (while kept chunks
// get used again), by reading the chunk whole into those kept.  0 read; 1 not (the chunk is
// not stored as its plain elements: HDF5 reads it); kThroughHdf5 (HDF5 reads it, the part
// possibly written already); kUnreadable.
int vx::ArrayReader::State::read_from_file(hid_t dataset_id, const hsize_t* coords,
                                           std::uint64_t key, bool whole,
                                           const std::int64_t* in_start,
                                           const std::int64_t* in_stop, unsigned char* out,
                                           const hsize_t* out_shape, const hsize_t* dest_start) {
    vx::StoredLocation at = contig_at;
    if (kind == Kind::raw) {
        Dims offset{};
        for (int i = 0; i < rank; ++i) offset[i] = coords[i] * chunk[i];
        switch (locations.find(dataset_id, key, offset.data(), at)) {
            case vx::ChunkStatus::ok: break;
            case vx::ChunkStatus::unstored: return 1;
            case vx::ChunkStatus::error:
                H5Eclear2(H5E_DEFAULT);
                // A damaged index is never handed to HDF5.
                return vx::refuse_damaged_chunk_index(dataset_id) ? vx::kChunkRefused : 1;
        }
        // Anything but a chunk's worth of plain elements is HDF5's to read (or refuse).
        if (at.size != chunk_bytes || at.filter_mask != 0) return 1;
        if (!whole && kept.recent_soon(key) != nullptr && kept.keeping_pays()) {
            if (unsigned char* room = kept.make_room()) {
                Bytes held(room);
                used_fd = true;
                if (!vx::read_file_bytes(file, at.addr, room, chunk_bytes))
                    return unreadable(kThroughHdf5);
                kept.keep(key, held.release());
                tally(tallies.cached);
                tally(tallies.file_chunks);
                copy_box(room, chunk.data(), in_start, in_stop, out, out_shape, dest_start, rank,
                         elsize);
                return 0;
            }
        }
    }
    const int rc = read_box(at.addr, chunk.data(), in_start, in_stop, out, out_shape, dest_start);
    if (rc != 0) return unreadable(kThroughHdf5);
    if (whole) {
        tally(tallies.whole);
        tally(tallies.file_chunks);
    } else {
        if (kind == Kind::raw) kept.spent_on(key, 0);
        ++parts_from_file;
        tally(tallies.file_parts);
    }
    return 0;
}

// The elements at the `n` points of `coords` into `out`, from the file's bytes: their
// addresses sorted, neighbours read together.  0; 1 some point is not in a chunk stored as
// plain elements, or past the end of a file open for writing (HDF5 reads them all);
// kUnreadable.
int vx::ArrayReader::State::read_points(hid_t dataset_id, size_t n, const hsize_t* coords,
                                        unsigned char* out) {
    points.resize(n);
    std::uint64_t last_key = std::numeric_limits<std::uint64_t>::max();
    vx::StoredLocation at = contig_at;
    bool sorted = true;
    for (size_t p = 0; p < n; ++p) {
        const hsize_t* x = coords + p * static_cast<size_t>(rank);
        std::uint64_t key = 0, within = 0;
        Dims offset{};
        for (int d = 0; d < rank; ++d) {
            if (x[d] >= dims[d]) return 1;
            const hsize_t c = x[d] / chunk[d];
            offset[d] = c * chunk[d];
            key = key * grid[d] + c;
            within = within * chunk[d] + (x[d] - offset[d]);
        }
        if (kind == Kind::raw && key != last_key) {
            switch (locations.find(dataset_id, key, offset.data(), at)) {
                case vx::ChunkStatus::ok: break;
                case vx::ChunkStatus::unstored: return 1;
                case vx::ChunkStatus::error:
                    H5Eclear2(H5E_DEFAULT);
                    return vx::refuse_damaged_chunk_index(dataset_id) ? vx::kChunkRefused : 1;
            }
            if (at.size != chunk_bytes || at.filter_mask != 0) return 1;
            last_key = key;
        }
        points[p] = {at.addr + within * elsize, p};
        if (p > 0 && points[p].first < points[p - 1].first) sorted = false;
    }
    if (!sorted) std::sort(points.begin(), points.end());
    if (!gap.reserve(std::max(kPointSpan, kGapBytes))) throw std::bad_alloc();
    used_fd = true;
    for (size_t i = 0; i < n;) {
        // Neighbours (close enough, the span not too large) in one read.
        const std::uint64_t first = points[i].first;
        std::uint64_t end = first + elsize;
        size_t j = i + 1;
        while (j < n && points[j].first <= end + kGapBytes &&
               points[j].first + elsize - first <= kPointSpan) {
            end = std::max<std::uint64_t>(end, points[j].first + elsize);
            ++j;
        }
        if (j == i + 1) {
            if (!vx::read_file_bytes(file, first, out + points[i].second * elsize, elsize))
                return unreadable(1);
        } else {
            if (!vx::read_file_bytes(file, first, gap.data(), static_cast<size_t>(end - first)))
                return unreadable(1);
            for (size_t k = i; k < j; ++k)
                std::memcpy(out + points[k].second * elsize, gap.data() + (points[k].first - first),
                            elsize);
        }
        i = j;
    }
    tally(tallies.file_points);
    return 0;
}
