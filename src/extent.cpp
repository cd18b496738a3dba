// Changing a dataset's extent where HDF5 cannot do it as it stands.  See extent.h.
#include "extent.h"

#include "chunk/stored_chunks.h"
#include "chunk/write_epochs.h"

#include <cstdlib>
#include <memory>

#include "utils.h"
#include "vellix/h5handle.h"

namespace vx {

namespace {

// The identifiers of the datasets last found to need no first write, per thread.  HDF5 never
// hands out an identifier twice in a process, and a dataset that needs none never comes to
// need one (its index, once made, stays), so a remembered identifier is never wrong.
struct Settled {
    static constexpr unsigned kSize = 8;
    hid_t ids[kSize] = {};
    unsigned next = 0;

    bool has(hid_t id) const noexcept {
        for (hid_t known : ids)
            if (known == id) return true;
        return false;
    }
    void add(hid_t id) noexcept {
        ids[next] = id;
        next = (next + 1) % kSize;
    }
};

thread_local Settled settled;

// Keeps HDF5's error stack of a failure past the closing of the identifiers declared after
// it (closing clears the stack, and the caller raises with what it says).
class StackKept {
public:
    StackKept() noexcept = default;
    StackKept(const StackKept&) = delete;
    StackKept& operator=(const StackKept&) = delete;
    ~StackKept() {
        if (saved_ >= 0) H5Eset_current_stack(saved_);  // closes the saved copy
    }
    template <typename T>
    T fail(T value) noexcept {
        if (saved_ < 0) saved_ = H5Eget_current_stack();
        return value;
    }

private:
    hid_t saved_ = H5I_INVALID_HID;
};

enum class Need { nothing, later, first_write, failed };

// Whether growing the dataset to `dims` needs the first write now (`later`: not now, but a
// later change may, so nothing is remembered).
Need first_write_needed(hid_t dataset_id, const hsize_t* dims) noexcept {
    StackKept kept;
    Hid dcpl(H5Dget_create_plist(dataset_id));
    if (!dcpl) return kept.fail(Need::failed);
    const H5D_layout_t layout = H5Pget_layout(dcpl);
    if (layout < 0) return kept.fail(Need::failed);
    if (layout != H5D_CHUNKED) return Need::nothing;
    const int nfilters = H5Pget_nfilters(dcpl);
    unsigned opts = 0;
    if (nfilters < 0 || H5Pget_chunk_opts(dcpl, &opts) < 0) return kept.fail(Need::failed);
    if (nfilters == 0 || (opts & H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS) == 0) return Need::nothing;
    Hid space(H5Dget_space(dataset_id));
    if (!space) return kept.fail(Need::failed);
    hsize_t now[H5S_MAX_RANK];
    const int rank = H5Sget_simple_extent_dims(space, now, nullptr);
    if (rank < 0) return kept.fail(Need::failed);
    if (rank == 0) return Need::nothing;
    {
        // Asked of a chunk index not yet made, HDF5 (1.10 and 1.14) answers 0 without an
        // error; of a made one, it fails for an unstored chunk.
        ErrorPrintingSuspended quiet;
        const hsize_t origin[H5S_MAX_RANK] = {};
        hsize_t size = 0;
        const bool made = H5Dget_chunk_storage_size(dataset_id, origin, &size) < 0 || size > 0;
        H5Eclear2(H5E_DEFAULT);
        if (made) return Need::nothing;
    }
    bool grows = false, empty = false;
    for (int i = 0; i < rank; ++i) {
        grows = grows || dims[i] > now[i];
        empty = empty || now[i] == 0;
    }
    // Without an element there is no old chunk to look up.
    return grows && !empty ? Need::first_write : Need::later;
}

// Reads the dataset's first element and writes it back: HDF5 stores its chunk and makes the
// chunk index.  The value is what a read of it gives (the fill value, nothing being stored).
herr_t write_first_element(hid_t dataset_id) noexcept {
    StackKept kept;
    Hid stored(H5Dget_type(dataset_id));
    if (!stored) return kept.fail(-1);
    const htri_t vlen = H5Tdetect_class(stored, H5T_VLEN);
    const htri_t vstr = H5Tis_variable_str(stored);
    if (vlen < 0 || vstr < 0) return kept.fail(-1);
    // Variable-length data are read into memory sequences; other types as they are stored.
    Hid mem(vlen > 0 || vstr > 0 ? H5Tget_native_type(stored, H5T_DIR_DEFAULT)
                                 : H5Tcopy(stored));
    if (!mem) return kept.fail(-1);
    const size_t size = H5Tget_size(mem);
    if (size == 0) return kept.fail(-1);
    std::unique_ptr<void, decltype(&std::free)> element(std::calloc(1, size), &std::free);
    if (!element) return -1;
    Hid file_space(H5Dget_space(dataset_id));
    Hid mem_space(H5Screate(H5S_SCALAR));
    hsize_t start[H5S_MAX_RANK] = {}, count[H5S_MAX_RANK];
    for (hsize_t& c : count) c = 1;
    herr_t r = -1;
    if (file_space && mem_space &&
        H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start, nullptr, count, nullptr) >= 0 &&
        H5Dread(dataset_id, mem, mem_space, file_space, H5P_DEFAULT, element.get()) >= 0) {
        r = H5Dwrite(dataset_id, mem, mem_space, file_space, H5P_DEFAULT, element.get());
        if (r < 0) kept.fail(r);
        // The sequences read are freed whatever the write did.
        if ((vlen > 0 || vstr > 0) &&
            vx_H5Treclaim(mem, mem_space, H5P_DEFAULT, element.get()) < 0 && r >= 0)
            r = kept.fail(-1);
        return r;
    }
    return kept.fail(r);
}

}  // namespace

herr_t change_extent(hid_t dataset_id, const hsize_t* dims) noexcept {
    if (!settled.has(dataset_id)) {
        switch (first_write_needed(dataset_id, dims)) {
            case Need::failed: return -1;
            case Need::first_write:
                if (write_first_element(dataset_id) < 0) return -1;
                settled.add(dataset_id);
                break;
            case Need::nothing: settled.add(dataset_id); break;
            case Need::later: break;
        }
    }
    const DataWriteNote noted;
    return H5Dset_extent(dataset_id, dims);
}

}  // namespace vx
