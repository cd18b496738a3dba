// Chunks stored with H5Dwrite_chunk, mended for flaws of HDF5 (found by a probe of the library
// loaded, so releases without them pay nothing):
//
// - HDF5 remembers, per dataset, the last chunk it looked up (address, size, filter mask).
//   H5Dwrite_chunk updates that memo with the new address and size but the mask its own
//   lookup found (the old chunk's, or 0 where the chunk was unstored or in the chunk cache),
//   so until another chunk is looked up every read of the chunk just written (H5Dread,
//   H5Dread_chunk) undoes the filters by that mask: a chunk stored with a filter skipped is
//   handed to that filter and the read fails.  A lookup forgets the memo only when HDF5 asks
//   the chunk index: a chunk held clean in the chunk cache (read, or written and flushed, in
//   this session) is answered from the cache and leaves the memo as it was.  So the chunk
//   looked up to forget is one the cache cannot hold: past the extent.  (1.10 and 1.14.)
//   A fixed array of one chunk (fixed dimensions, each within one chunk) has nothing else
//   to look up, and a lookup past its entries would read past them: its memo cannot be made
//   to forget, so a chunk is stored there only with the mask that lookup finds; any other
//   write is refused before anything is written.
// - The index of a single chunk (newest-format files, a dataset of one chunk) answers an
//   unstored chunk with every filter skipped: H5Dwrite_chunk into it leaves that mask in the
//   memo whatever mask it wrote, so HDF5's reads, and its read of the chunk before a partial
//   write, take the stored bytes as elements (1.10), and a partial write then stores them
//   filtered for good.  The same lookup elsewhere mends it.
// - Overwriting a chunk with bytes of the same stored size keeps the old mask in the chunk
//   index itself (on disk).  Such a chunk is first replaced by one of another size, so HDF5
//   records the new entry whole.  Whether it is the same mask is asked of the index, never
//   of the memo: HDF5's own same-size rewrite leaves the memo holding the mask it wrote, the
//   index the old one.
//
// Neither flaw can show where the mask written is the one the memo and the index hold: a new
// chunk written with every filter applied (mask 0, the common case) of a dataset indexed by
// more than its one chunk needs no extra call.  On HDF5 1.10 and 1.14
// H5Dget_chunk_info_by_coord walks the whole chunk index, so it is asked only where the index
// holds one chunk: the stored size comes from H5Dget_chunk_storage_size (a search of the
// index), the stored mask, needed only for a same-size overwrite, from H5Dread_chunk (once the
// memo was made to forget the chunk, where HDF5's own rewrites can make the two differ).
#include <cstdlib>
#include <cstring>
#include <memory>

#include "blosc2_filter.h"
#include "blosc_filter.h"
#include "bzip2_filter.h"
#include "chunk/stored_chunks.h"
#include "chunk/writer.h"
#include "chunk/probe_files.h"
#include "chunk/write_epochs.h"
#include "chunk/offset_text.h"
#include "lzo_filter.h"
#include "vellix/h5handle.h"

namespace vx {

namespace {

// What a probe could not find out stays on the safe side: a flaw mended (what that costs is
// a lookup or a rewrite more), never a shortcut taken.
struct WriteFlaws {
    bool stale_mask = true;  // the lookup memo keeps the old mask after H5Dwrite_chunk
    bool same_size = true;   // a same-size overwrite keeps the old mask in the index
    // H5Dget_chunk_storage_size fails for an unstored chunk, so that its answer of 0 means
    // that no chunk index was made yet.
    bool unstored_fails = false;
    // After H5Dwrite_chunk into the unstored chunk of a single-chunk index, the memo holds
    // another mask than the one written; and whether a lookup past the extent mends that.
    bool single_stale = true;
    bool single_mended = true;
};

// Writes the unstored chunk of a dataset with a single-chunk index (in an in-memory file of
// the newest format) and reads back the mask HDF5 reports, before and after a lookup past
// the extent.
void probe_single_chunk_flaw(WriteFlaws& flaws) noexcept {
    Hid fapl(H5Pcreate(H5P_FILE_ACCESS));
    if (!fapl || H5Pset_fapl_core(fapl, 4096, 0) < 0 ||
        H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST) < 0)
        return;
    const InMemoryFileName name("single-chunk-write-probe");
    Hid file(H5Fcreate(name.text, H5F_ACC_EXCL, H5P_DEFAULT, fapl));
    const hsize_t dims[1] = {8};
    Hid space(H5Screate_simple(1, dims, nullptr));
    Hid dcpl(H5Pcreate(H5P_DATASET_CREATE));
    if (!file || !space || !dcpl || H5Pset_chunk(dcpl, 1, dims) < 0 || H5Pset_shuffle(dcpl) < 0)
        return;
    Hid dset(H5Dcreate2(file, "d", H5T_NATIVE_UCHAR, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
    H5D_chunk_index_t index = H5D_CHUNK_IDX_BTREE;
    if (!dset || H5Dget_chunk_index_type(dset, &index) < 0) return;
    if (index != H5D_CHUNK_IDX_SINGLE) {  // this HDF5 makes no such index
        flaws.single_stale = false;
        return;
    }
    unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8}, back[8];
    const hsize_t origin[1] = {0}, past[1] = {8};
    uint32_t mask = 0;
    if (H5Dwrite_chunk(dset, H5P_DEFAULT, 0, origin, sizeof bytes, bytes) < 0 ||
        H5Dread_chunk(dset, H5P_DEFAULT, origin, &mask, back) < 0)
        return;
    flaws.single_stale = mask != 0;
    if (!flaws.single_stale) return;
    hsize_t size = 0;
    H5Dget_chunk_storage_size(dset, past, &size);
    if (H5Dread_chunk(dset, H5P_DEFAULT, origin, &mask, back) >= 0) flaws.single_mended = mask == 0;
}

// Writes two chunks into a dataset of an in-memory file and reads back what HDF5 reports.
WriteFlaws probe_write_flaws() noexcept {
    WriteFlaws flaws;
    ErrorPrintingSuspended quiet;
    Hid dset(make_probe_dataset("chunk-write-probe"));
    if (!dset) return flaws;
    unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8}, back[8];
    const hsize_t first[1] = {0}, second[1] = {8};
    uint32_t mask = 0;
    if (H5Dwrite_chunk(dset, H5P_DEFAULT, 1, first, sizeof bytes, bytes) < 0 ||
        H5Dread_chunk(dset, H5P_DEFAULT, first, &mask, back) < 0)
        return flaws;
    flaws.stale_mask = mask != 1;
    hsize_t size = 0;
    // Forgets the first chunk's lookup.
    flaws.unstored_fails = H5Dget_chunk_storage_size(dset, second, &size) < 0;
    unsigned index_mask = 0;
    haddr_t addr = HADDR_UNDEF;
    if (H5Dwrite_chunk(dset, H5P_DEFAULT, 0, first, sizeof bytes, bytes) < 0 ||
        H5Dget_chunk_info_by_coord(dset, first, &index_mask, &addr, &size) < 0)
        return flaws;
    flaws.same_size = index_mask != 0;
    probe_single_chunk_flaw(flaws);
    H5Eclear2(H5E_DEFAULT);
    return flaws;
}

const WriteFlaws& write_flaws() noexcept {
    static const WriteFlaws flaws = probe_write_flaws();
    return flaws;
}

}  // namespace

ChunkWriter::ChunkWriter(hid_t dataset_id) noexcept : dataset_(dataset_id) {
    ok_ = learn();
}

bool ChunkWriter::learn() noexcept {
    Hid dcpl(H5Dget_create_plist(dataset_));
    if (!dcpl) return false;
    nfilters_ = H5Pget_nfilters(dcpl);
    Hid space(H5Dget_space(dataset_));
    Hid type(H5Dget_type(dataset_));
    if (nfilters_ < 0 || !space || !type) return false;
    hsize_t maxdims[H5S_MAX_RANK];
    rank_ = H5Sget_simple_extent_dims(space, dims_, maxdims);
    if (rank_ <= 0 || H5Pget_chunk(dcpl, rank_, chunk_) != rank_) return false;
    chunk_bytes_ = H5Tget_size(type);
    for (int i = 0; i < rank_; ++i) {
        if (chunk_[i] == 0 || __builtin_mul_overflow(chunk_bytes_, chunk_[i], &chunk_bytes_))
            return false;
    }
    const WriteFlaws& flaws = write_flaws();
    if (nfilters_ == 0) return true;  // masks mean nothing without filters
    stale_mask_ = flaws.stale_mask;
    same_size_ = flaws.same_size;
    H5D_chunk_index_t index = H5D_CHUNK_IDX_BTREE;
    if (flaws.single_stale) {
        if (H5Dget_chunk_index_type(dataset_, &index) < 0) return false;
        single_stale_ = index == H5D_CHUNK_IDX_SINGLE;
        single_refused_ = single_stale_ && !flaws.single_mended;
    }
    if (!stale_mask_ && !same_size_ && !single_stale_) return true;
    ErrorPrintingSuspended quiet;
    // Whether HDF5's own rewrite of a chunk may keep its stored size under another mask
    // (recorded in its memo, not in the index): not with one optional filter of this
    // library, which never leaves a result as long as the raw chunk.
    if (same_size_) {
        unsigned flags = 0;
        size_t nvalues = 0;
        const H5Z_filter_t id =
            nfilters_ == 1
                ? H5Pget_filter2(dcpl, 0, &flags, &nvalues, nullptr, 0, nullptr, nullptr)
                : H5Z_FILTER_ERROR;
        memo_may_differ_ = (flags & H5Z_FLAG_OPTIONAL) == 0 ||
                           (id != FILTER_BLOSC && id != FILTER_BLOSC2 && id != FILTER_LZO &&
                            id != FILTER_BZIP2);
    }
    // The first chunk past the extent, in a dimension whose maximum extent has room for it:
    // within the grid of every chunk index, and never in the chunk cache (HDF5 holds chunks
    // inside the extent only).
    for (int i = rank_ - 1; i >= 0 && forget_ == Forget::impossible; --i) {
        const hsize_t past = (dims_[i] + chunk_[i] - 1) / chunk_[i] * chunk_[i];
        if (maxdims[i] == H5S_UNLIMITED || past < maxdims[i]) {
            forget_ = Forget::past;
            past_dim_ = i;
            past_ = past;
        }
    }
    if (forget_ == Forget::impossible) {
        // Fixed dimensions, filled: a version 1 B-tree searches for any coordinates, and the
        // index of a single chunk ignores them; a fixed array would read past its entries, so
        // there a neighbour inside the extent is looked up and read back.
        if (!flaws.single_stale && H5Dget_chunk_index_type(dataset_, &index) < 0) return false;
        if (index == H5D_CHUNK_IDX_BTREE || index == H5D_CHUNK_IDX_SINGLE) {
            forget_ = Forget::past;
            past_dim_ = 0;
            past_ = (dims_[0] + chunk_[0] - 1) / chunk_[0] * chunk_[0];
        } else {
            // A fixed array: a neighbour inside the extent, unless it holds one chunk.
            for (int i = 0; i < rank_ && forget_ == Forget::impossible; ++i)
                if (dims_[i] > chunk_[i]) forget_ = Forget::neighbour;
        }
    }
    // A chunk index not yet made holds no chunk (the query then answers 0, no error).
    const hsize_t origin[H5S_MAX_RANK] = {};
    hsize_t size = 1;
    fresh_ = flaws.unstored_fails &&
             H5Dget_chunk_storage_size(dataset_, origin, &size) >= 0 && size == 0;
    H5Eclear2(H5E_DEFAULT);
    return true;
}

// Whether the chunk at `offset` is certainly unstored and now written for the first time.
bool ChunkWriter::first_write_of_unstored(const hsize_t* offset) {
    if (!fresh_) return false;
    uint64_t n = 0;
    for (int i = 0; i < rank_; ++i) {
        const uint64_t grid = dims_[i] / chunk_[i] + 2;  // room for one chunk past the extent
        n = n * grid + offset[i] / chunk_[i];
    }
    return written_.insert(n).second;
}

// The chunk's stored size into `*size`; false when it is not stored (or HDF5 fails).
bool ChunkWriter::stored_size(const hsize_t* offset, hsize_t* size) noexcept {
    *size = 0;
    const bool found = H5Dget_chunk_storage_size(dataset_, offset, size) >= 0 && *size > 0;
    H5Eclear2(H5E_DEFAULT);
    return found;
}

// The filter mask of the chunk stored at `offset` with `size` bytes, read back whole (a
// search of the index and one chunk's bytes, where the index walk would grow with the count).
bool ChunkWriter::stored_mask(const hsize_t* offset, hsize_t size, uint32_t* mask) noexcept {
    if (size > SIZE_MAX || !scratch_.reserve(static_cast<size_t>(size))) return false;
    return H5Dread_chunk(dataset_, H5P_DEFAULT, offset, mask, scratch_.data()) >= 0;
}

// The filter mask the chunk index records for the chunk stored at `offset` with `size` bytes
// (HDF5's memo of it may hold another).
bool ChunkWriter::index_mask(const hsize_t* offset, hsize_t size, uint32_t* mask) noexcept {
    if (forget(offset)) return stored_mask(offset, size, mask);
    // Nothing else to look up: the index holds this one chunk, and its walk is one entry.
    unsigned index_mask = 0;
    haddr_t addr = HADDR_UNDEF;
    hsize_t index_size = 0;
    if (H5Dget_chunk_info_by_coord(dataset_, offset, &index_mask, &addr, &index_size) < 0)
        return false;
    *mask = index_mask;
    return true;
}

bool ChunkWriter::forget(const hsize_t* offset) noexcept {
    hsize_t other[H5S_MAX_RANK];
    for (int i = 0; i < rank_; ++i) other[i] = offset[i];
    hsize_t size = 0;
    if (forget_ == Forget::past) {
        other[past_dim_] = past_;
        stored_size(other, &size);  // unstored: 1.10 fails it, having looked it up
        return true;
    }
    if (forget_ != Forget::neighbour) return false;
    bool found = false;
    for (int i = 0; i < rank_ && !found; ++i) {
        if (offset[i] >= chunk_[i]) {
            other[i] = offset[i] - chunk_[i];
            found = true;
        } else if (offset[i] + chunk_[i] < dims_[i]) {
            other[i] = offset[i] + chunk_[i];
            found = true;
        }
    }
    if (!found) return false;  // one chunk in a fixed array: nothing else to look up
    // A neighbour held in the chunk cache is answered from there: reading it back takes it
    // out of the cache and asks the index.  Its size first: H5Dread_chunk copies it whole.
    const bool stored = stored_size(other, &size);
    uint32_t mask = 0;
    if (stored) {
        stored_mask(other, size, &mask);
    } else if (scratch_.reserve(1)) {
        // Unstored (and, after the size query, clean if cached): the read fails before it
        // copies anything, having asked the index.
        H5Dread_chunk(dataset_, H5P_DEFAULT, other, &mask, scratch_.data());
    }
    H5Eclear2(H5E_DEFAULT);
    return true;
}

// Where HDF5 cannot be made to forget its memo of a chunk (a fixed array of one chunk), the
// memo keeps the mask HDF5's lookup finds before the write: 0 for an unstored chunk, else
// what H5Dread_chunk reports (the size query took the chunk out of the chunk cache).  Only a
// chunk written with that mask then reads back right: any other is refused, before anything
// is written.  False when refused (HDF5's stack says why) or HDF5 failed.
bool ChunkWriter::lookup_mask_kept(const hsize_t* offset, bool stored, hsize_t old_size,
                                   uint32_t filter_mask) noexcept {
    if (!stale_mask_ || forget_ != Forget::impossible) return true;
    uint32_t lookup = 0;
    if (stored && !stored_mask(offset, old_size, &lookup)) return false;
    if (lookup == filter_mask) return true;
    ChunkOffsetText where(rank_, offset);
    H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_DATASET,
             H5E_UNSUPPORTED,
             "this HDF5 library would read the chunk at %s back by filter mask %u, not %u, "
             "until the file is reopened (a dataset of one chunk in a fixed array): nothing "
             "was written; store it with filter mask %u, or through an ordinary write",
             where.text, static_cast<unsigned>(lookup), static_cast<unsigned>(filter_mask),
             static_cast<unsigned>(lookup));
    return false;
}

herr_t ChunkWriter::write_chunk(uint32_t filter_mask, const hsize_t* offset, size_t size,
                                const void* data) noexcept {
    if (!ok_) return -1;
    if (nfilters_ == 0 || (!stale_mask_ && !same_size_ && !single_stale_))
        return H5Dwrite_chunk(dataset_, H5P_DEFAULT, filter_mask, offset, size, data);
    ErrorPrintingSuspended quiet;
    bool stored = false, known_mask = false;
    try {
        if (first_write_of_unstored(offset)) {
            if (!lookup_mask_kept(offset, false, 0, filter_mask)) return -1;
        } else {
            hsize_t old_size = 0;
            stored = stored_size(offset, &old_size);
            if (!lookup_mask_kept(offset, stored, old_size, filter_mask)) return -1;
            if (stored && same_size_ && old_size == size) {
                uint32_t old_mask = 0;
                if (!(memo_may_differ_ ? index_mask(offset, old_size, &old_mask)
                                       : stored_mask(offset, old_size, &old_mask)))
                    return -1;
                known_mask = old_mask == filter_mask;
                if (!known_mask) {
                    // A byte longer, every filter applied (any length is then taken as it
                    // is): a stand-in whose place the chunk then takes, recorded anew.
                    if (!scratch_.reserve(size + 1)) return -1;
                    std::memcpy(scratch_.data(), data, size);
                    scratch_.data()[size] = 0;
                    if (H5Dwrite_chunk(dataset_, H5P_DEFAULT, 0, offset, size + 1,
                                       scratch_.data()) < 0)
                        return -1;
                }
            }
        }
    } catch (...) {  // the set of chunks written could not grow
        return -1;
    }
    H5Eclear2(H5E_DEFAULT);
    if (single_refused_ && !stored) {
        H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_DATASET,
                 H5E_UNSUPPORTED,
                 "this HDF5 library reads the single chunk of this dataset wrongly once it is "
                 "first stored with H5Dwrite_chunk: store it through an ordinary write first");
        return -1;
    }
    const herr_t rc = H5Dwrite_chunk(dataset_, H5P_DEFAULT, filter_mask, offset, size, data);
    // The memo holds the mask found before the write: the stored chunk's (unless it was read
    // back with the mask written now), 0 for an unstored one (every filter skipped where a
    // single-chunk index answers for it).
    if (rc >= 0 && ((stale_mask_ && ((stored && !known_mask) || (!stored && filter_mask != 0))) ||
                    (single_stale_ && !stored)))
        forget(offset);
    return rc;
}

herr_t ChunkWriter::write(const hsize_t* offset, const void* data, size_t size,
                          uint32_t filter_mask) noexcept {
    if (!ok_ || data == nullptr || size == 0) return -1;
    // Without any filter applied, HDF5 takes every chunk to be exactly the chunk's size and
    // copies it as such: any other size would overrun its buffers.
    const uint32_t all = nfilters_ >= 32 ? ~uint32_t{0} : (uint32_t{1} << nfilters_) - 1;
    if ((nfilters_ == 0 || (filter_mask & all) == all) && chunk_bytes_ != size) return -1;
    const herr_t rc = write_chunk(filter_mask, offset, size, data);
    note_data_written();  // also after a failure: part of the chunk may have changed
    return rc < 0 ? -1 : 0;
}

herr_t direct_write_chunk(hid_t dataset_id, uint32_t filter_mask, const hsize_t* offset,
                          size_t size, const void* data) noexcept {
    ChunkWriter writer(dataset_id);
    return writer.write_chunk(filter_mask, offset, size, data);
}

herr_t direct_write_unfiltered_chunk(hid_t dataset_id, const hsize_t* offset, size_t size,
                                     const void* data) noexcept {
    return H5Dwrite_chunk(dataset_id, H5P_DEFAULT, 0, offset, size, data);
}

}  // namespace vx
