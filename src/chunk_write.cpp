// Chunks stored with H5Dwrite_chunk, mended for two flaws of HDF5 1.10 (found by a probe of
// the library loaded, so releases without them pay nothing):
//
// - HDF5 remembers, per dataset, the last chunk it looked up (address, size, filter mask).
//   H5Dwrite_chunk updates that memo with the new address and size but the chunk's old
//   mask, so until another chunk is looked up every read of the chunk just written
//   (H5Dread, H5Dread_chunk) undoes the filters by the wrong mask: a chunk stored with a
//   filter skipped is handed to that filter and the read fails.  Looking up another chunk
//   afterwards makes HDF5 forget it.
// - Overwriting a chunk with bytes of the same stored size keeps the old mask in the chunk
//   index itself (on disk).  Such a chunk is first replaced by one of another size, so HDF5
//   records the new entry whole.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "chunk_frame.h"
#include "vellix/h5handle.h"

namespace vx {

namespace {

struct WriteFlaws {
    bool stale_mask = false;  // the lookup memo keeps the old mask after H5Dwrite_chunk
    bool same_size = false;   // a same-size overwrite keeps the old mask in the index
};

// Writes two chunks into a dataset of an in-memory file and reads back what HDF5 reports.
WriteFlaws probe_write_flaws() noexcept {
    WriteFlaws flaws;
    ErrorPrintingSuspended quiet;
    Hid fapl(H5Pcreate(H5P_FILE_ACCESS));
    if (!fapl || H5Pset_fapl_core(fapl, 4096, 0) < 0) return flaws;
    Hid file(H5Fcreate("vellix-chunk-write-probe", H5F_ACC_TRUNC, H5P_DEFAULT, fapl));
    if (!file) return flaws;
    const hsize_t dims[1] = {16}, chunk[1] = {8};
    Hid space(H5Screate_simple(1, dims, nullptr));
    Hid dcpl(H5Pcreate(H5P_DATASET_CREATE));
    if (!space || !dcpl || H5Pset_chunk(dcpl, 1, chunk) < 0 || H5Pset_shuffle(dcpl) < 0)
        return flaws;
    Hid dset(H5Dcreate2(file, "d", H5T_NATIVE_UCHAR, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
    if (!dset) return flaws;
    unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8}, back[8];
    const hsize_t first[1] = {0}, second[1] = {8};
    uint32_t mask = 0;
    if (H5Dwrite_chunk(dset, H5P_DEFAULT, 1, first, sizeof bytes, bytes) < 0 ||
        H5Dread_chunk(dset, H5P_DEFAULT, first, &mask, back) < 0)
        return flaws;
    flaws.stale_mask = mask != 1;
    hsize_t size = 0;
    H5Dget_chunk_storage_size(dset, second, &size);  // forgets the first chunk's lookup
    unsigned index_mask = 0;
    haddr_t addr = HADDR_UNDEF;
    if (H5Dwrite_chunk(dset, H5P_DEFAULT, 0, first, sizeof bytes, bytes) < 0 ||
        H5Dget_chunk_info_by_coord(dset, first, &index_mask, &addr, &size) < 0)
        return flaws;
    flaws.same_size = index_mask != 0;
    H5Eclear2(H5E_DEFAULT);
    return flaws;
}

const WriteFlaws& write_flaws() noexcept {
    static const WriteFlaws flaws = probe_write_flaws();
    return flaws;
}

// What a write needs to know of the dataset: its filters, rank, extents and chunk shape.
struct ChunkGrid {
    int nfilters = 0;
    int rank = 0;
    hsize_t dims[H5S_MAX_RANK] = {}, maxdims[H5S_MAX_RANK] = {}, chunk[H5S_MAX_RANK] = {};
};

bool chunk_grid(hid_t dataset_id, ChunkGrid& g) noexcept {
    Hid dcpl(H5Dget_create_plist(dataset_id));
    if (!dcpl) return false;
    g.nfilters = H5Pget_nfilters(dcpl);
    Hid space(H5Dget_space(dataset_id));
    if (g.nfilters < 0 || !space) return false;
    g.rank = H5Sget_simple_extent_dims(space, g.dims, g.maxdims);
    return g.rank > 0 && H5Pget_chunk(dcpl, g.rank, g.chunk) == g.rank;
}

// Whether HDF5 may be asked about the chunk just past the one chunk the dataset can ever
// have: a chunk index of version-1 B-tree (old object headers only) searches for it, the
// one-chunk index of a dataset exactly one chunk large ignores the coordinates; a fixed
// array (newer files) would read past its one entry.
bool may_look_past_single_chunk(hid_t dataset_id, const ChunkGrid& g) noexcept {
    bool exact = true;
    for (int i = 0; i < g.rank; ++i) exact = exact && g.dims[i] == g.chunk[i];
    if (exact) return true;
    unsigned version = 0;
    return vx_get_obj_header_version(dataset_id, &version) >= 0 && version == 1;
}

// Makes HDF5 forget its memo of the chunk at `offset` by looking up another one: a
// neighbour inside the grid of the dataset's maximum extent where there is one.
void forget_chunk_lookup(hid_t dataset_id, const ChunkGrid& g, const hsize_t* offset) noexcept {
    hsize_t other[H5S_MAX_RANK];
    bool found = false;
    for (int i = 0; i < g.rank; ++i) other[i] = offset[i];
    for (int i = 0; i < g.rank && !found; ++i) {
        const hsize_t next = offset[i] + g.chunk[i];
        if (offset[i] >= g.chunk[i]) {
            other[i] = offset[i] - g.chunk[i];
            found = true;
        } else if (g.maxdims[i] == H5S_UNLIMITED || next < g.maxdims[i]) {
            other[i] = next;
            found = true;
        }
    }
    if (!found) {
        if (!may_look_past_single_chunk(dataset_id, g)) return;
        other[0] = offset[0] + g.chunk[0];
    }
    hsize_t size = 0;
    H5Dget_chunk_storage_size(dataset_id, other, &size);  // 1.10 fails it for unstored chunks
    H5Eclear2(H5E_DEFAULT);
}

}  // namespace

herr_t direct_write_chunk(hid_t dataset_id, uint32_t filter_mask, const hsize_t* offset,
                          size_t size, const void* data) noexcept {
    const WriteFlaws& flaws = write_flaws();
    ChunkGrid g;
    const bool mend = (flaws.stale_mask || flaws.same_size) && chunk_grid(dataset_id, g) &&
                      g.nfilters > 0;
    H5Eclear2(H5E_DEFAULT);
    if (mend && flaws.same_size) {
        ErrorPrintingSuspended quiet;
        unsigned old_mask = 0;
        haddr_t addr = HADDR_UNDEF;
        hsize_t old_size = 0;
        if (H5Dget_chunk_info_by_coord(dataset_id, offset, &old_mask, &addr, &old_size) >= 0 &&
            addr != HADDR_UNDEF && old_size == size && old_mask != filter_mask) {
            // A byte longer, every filter applied (any length is then taken as it is): a
            // stand-in whose place the chunk then takes, recorded anew.
            std::unique_ptr<unsigned char, decltype(&std::free)> longer(
                static_cast<unsigned char*>(std::calloc(size + 1, 1)), &std::free);
            if (!longer) return -1;
            std::memcpy(longer.get(), data, size);
            if (H5Dwrite_chunk(dataset_id, H5P_DEFAULT, 0, offset, size + 1, longer.get()) < 0)
                return -1;
        }
        H5Eclear2(H5E_DEFAULT);
    }
    const herr_t rc = H5Dwrite_chunk(dataset_id, H5P_DEFAULT, filter_mask, offset, size, data);
    if (rc >= 0 && mend && flaws.stale_mask) {
        ErrorPrintingSuspended quiet;
        forget_chunk_lookup(dataset_id, g, offset);
    }
    return rc;
}

herr_t direct_write_unfiltered_chunk(hid_t dataset_id, const hsize_t* offset, size_t size,
                                     const void* data) noexcept {
    return H5Dwrite_chunk(dataset_id, H5P_DEFAULT, 0, offset, size, data);
}

}  // namespace vx
