// The H5ARRAY group: n-dimensional array datasets.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "array.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "banded_read.h"
#include "chunk/stored_chunks.h"
#include "chunk/write_epochs.h"
#include "extent.h"
#include "filter_pipeline.h"
#include "vellix/h5handle.h"
#include "utils.h"

namespace {

using Dims = std::array<hsize_t, H5S_MAX_RANK>;

constexpr const char* kRangeExceeded = "Asking for a range of rows exceeding the available ones!.";

bool valid_rank(int rank) {
    return rank >= 0 && rank <= H5S_MAX_RANK;
}

// Reads the selection `file_space` (already selected) into a dense memory dataspace of
// extent `count`.
herr_t read_selection(hid_t dataset_id, hid_t type_id, hid_t file_space, int rank,
                      const hsize_t* count, void* data) {
    vx::Hid mem_space(H5Screate_simple(rank, count, nullptr));
    if (!mem_space) return -1;
    if (H5Dread(dataset_id, type_id, mem_space, file_space, H5P_DEFAULT, data) < 0) return -1;
    return mem_space.close() < 0 ? -1 : 0;
}

// Counts a write for the readers that keep decoded chunks (vx::data_epoch) when it goes out
// of scope: after the write, whether it succeeded or not.
struct WriteNote {
    WriteNote() = default;
    WriteNote(const WriteNote&) = delete;
    WriteNote& operator=(const WriteNote&) = delete;
    ~WriteNote() { vx::note_data_written(); }
};

}  // namespace

hid_t H5ARRAYmake(hid_t loc_id, const char* dset_name, const char* obversion, int rank,
                  const hsize_t* dims, int extdim, hid_t type_id, const hsize_t* dims_chunk,
                  const void* fill_data, int compress, const char* complib, int shuffle,
                  int fletcher32, hbool_t track_times, const void* data) {
    vx::ArrayCreation a =
        vx::array_creation(loc_id, dset_name, obversion, rank, dims, extdim, type_id, dims_chunk,
                           fill_data, compress, complib, shuffle, fletcher32, track_times, data);
    a.pipeline.blosc2 = vx::Blosc2Values::version_number;
    return vx::create_array_dataset(a);
}

herr_t H5ARRAYappend_records(hid_t dataset_id, hid_t type_id, int rank, hsize_t* dims_orig,
                             const hsize_t* dims_new, int extdim, const void* data, hid_t xfer_id) {
    if (rank < 1 || rank > H5S_MAX_RANK || extdim < 0 || extdim >= rank) return -1;
    WriteNote note;
    Dims new_dims{}, start{};
    for (int i = 0; i < rank; ++i) new_dims[i] = dims_orig[i];
    new_dims[extdim] += dims_new[extdim];
    if (vx::change_extent(dataset_id, new_dims.data()) < 0) return -1;

    // From here on a failure sets the extent back: no phantom fill-value rows.
    auto undo = [&]() -> herr_t {
        H5Dset_extent(dataset_id, dims_orig);
        return -1;
    };
    {
        vx::Hid mem_space(H5Screate_simple(rank, dims_new, nullptr));
        if (!mem_space) return undo();
        vx::Hid file_space(H5Dget_space(dataset_id));
        if (!file_space) return undo();
        start[extdim] = dims_orig[extdim];
        if (H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start.data(), nullptr, dims_new,
                                nullptr) < 0)
            return undo();
        if (H5Dwrite(dataset_id, type_id, mem_space, file_space, xfer_id, data) < 0) {
            mem_space.close();
            file_space.close();
            return undo();
        }
        dims_orig[extdim] += dims_new[extdim];
        if (mem_space.close() < 0 || file_space.close() < 0) return -1;
    }
    return 0;
}

herr_t H5ARRAYwrite_records(hid_t dataset_id, hid_t type_id, int rank, const hsize_t* start,
                            const hsize_t* step, const hsize_t* count, const void* data,
                            hid_t xfer_id) {
    if (!valid_rank(rank)) return -3;
    WriteNote note;
    vx::Hid mem_space(H5Screate_simple(rank, count, nullptr));
    if (!mem_space) return -3;
    vx::Hid file_space(H5Dget_space(dataset_id));
    if (!file_space) return -4;
    if (rank > 0 &&
        H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start, step, count, nullptr) < 0)
        return -5;
    if (H5Dwrite(dataset_id, type_id, mem_space, file_space, xfer_id, data) < 0) return -6;
    if (mem_space.close() < 0) return -7;
    if (file_space.close() < 0) return -8;
    return 0;
}

herr_t H5ARRAYread(hid_t dataset_id, hid_t type_id, hsize_t start, hsize_t nrows, hsize_t step,
                   int extdim, void* data) {
    vx::Hid space(H5Dget_space(dataset_id));
    if (!space) return -1;
    const int rank = H5Sget_simple_extent_ndims(space);
    if (!valid_rank(rank)) return -1;
    if (rank == 0) {
        if (H5Dread(dataset_id, type_id, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0) return -1;
        return space.close() < 0 ? -1 : 0;
    }
    const int axis = extdim > 0 ? extdim : 0;
    if (axis >= rank) return -1;
    Dims dims{}, offset{}, stride{}, count{};
    if (H5Sget_simple_extent_dims(space, dims.data(), nullptr) < 0) return -1;
    if (start + nrows > dims[axis]) {
        std::puts(kRangeExceeded);
        return -1;
    }
    for (int i = 0; i < rank; ++i) {
        stride[i] = 1;
        count[i] = dims[i];
    }
    offset[axis] = start;
    stride[axis] = step;
    count[axis] = nrows;
    if (H5Sselect_hyperslab(space, H5S_SELECT_SET, offset.data(), stride.data(), count.data(),
                            nullptr) < 0)
        return -1;
    // Many chunks are read in bands of whole chunks (banded_read.h): HDF5 keeps what one
    // call's chunks took.
    hsize_t elements = 1;
    for (int i = 0; i < rank; ++i) {
        if (__builtin_mul_overflow(elements, count[i], &elements)) elements = ~hsize_t{0};
    }
    Dims chunk{};
    if (elements > vx::kReadBandChunks && vx::chunk_shape(dataset_id, rank, chunk.data())) {
        const int rc = vx::read_in_bands(
            rank, offset.data(), stride.data(), count.data(), chunk.data(), space,
            [&](hid_t mem, hid_t file) {
                return H5Dread(dataset_id, type_id, mem, file, H5P_DEFAULT, data) < 0 ? -1 : 0;
            });
        if (rc <= 0) return rc < 0 || space.close() < 0 ? -1 : 0;
    }
    if (read_selection(dataset_id, type_id, space, rank, count.data(), data) < 0) return -1;
    return space.close() < 0 ? -1 : 0;
}

namespace {

// Shared by H5ARRAYreadSlice and H5ARRAYreadIndex: the dataspace with the slice selected,
// the counts and the extent; -1 when a stop passes the extent (after the message) or HDF5
// fails.  Rank 0 reads the whole dataset and answers 1.
int select_slice(hid_t dataset_id, hid_t type_id, const hsize_t* start, const hsize_t* stop,
                 const hsize_t* step, void* data, vx::Hid& space, int& rank, Dims& count,
                 Dims& dims) {
    space.reset(H5Dget_space(dataset_id));
    if (!space) return -1;
    rank = H5Sget_simple_extent_ndims(space);
    if (!valid_rank(rank)) return -1;
    if (rank == 0) {
        if (H5Dread(dataset_id, type_id, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0) return -1;
        return 1;
    }
    if (H5Sget_simple_extent_dims(space, dims.data(), nullptr) < 0) return -1;
    for (int i = 0; i < rank; ++i) {
        count[i] = get_len_of_range(start[i], stop[i], step[i]);
        if (stop[i] > dims[i]) {
            std::puts(kRangeExceeded);
            return -1;
        }
    }
    if (H5Sselect_hyperslab(space, H5S_SELECT_SET, start, step, count.data(), nullptr) < 0)
        return -1;
    return 0;
}

}  // namespace

herr_t H5ARRAYreadSlice(hid_t dataset_id, hid_t type_id, const hsize_t* start, const hsize_t* stop,
                        const hsize_t* step, void* data) {
    return H5ARRAYreadIndex(dataset_id, type_id, 0, start, stop, step, data);
}

herr_t H5ARRAYreadIndex(hid_t dataset_id, hid_t type_id, int notequal, const hsize_t* start,
                        const hsize_t* stop, const hsize_t* step, void* data) {
    vx::Hid space;
    int rank = 0;
    Dims count{}, dims{};
    const int r =
        select_slice(dataset_id, type_id, start, stop, step, data, space, rank, count, dims);
    if (r < 0) return -1;
    if (r == 0) {
        if (notequal) {
            if (rank != 2) return -1;
            // The rest of the row: the row's hyperslab minus the slice.
            const hsize_t row_start[2] = {start[0], 0};
            const hsize_t row_count[2] = {count[0], dims[1]};
            if (H5Sselect_hyperslab(space, H5S_SELECT_NOTA, row_start, step, row_count, nullptr) <
                0)
                return -1;
            count[0] = 1;
            count[1] = dims[1] - count[1];
        }
        if (read_selection(dataset_id, type_id, space, rank, count.data(), data) < 0) return -1;
    }
    return space.close() < 0 ? -1 : 0;
}

herr_t H5ARRAYget_ndims(hid_t dataset_id, int* rank) {
    vx::Hid space(H5Dget_space(dataset_id));
    if (!space) return -1;
    const int r = H5Sget_simple_extent_ndims(space);
    if (r < 0) return -1;
    *rank = r;
    return space.close() < 0 ? -1 : 0;
}

herr_t H5ARRAYget_info(hid_t dataset_id, hid_t type_id, hsize_t* dims, hsize_t* maxdims,
                       H5T_class_t* class_id, char* byteorder) {
    const H5T_class_t cls = H5Tget_class(type_id);
    *class_id = cls;
    if (cls == H5T_NO_CLASS) return -1;
    vx::Hid space(H5Dget_space(dataset_id));
    if (!space) return -1;
    if (H5Sget_simple_extent_dims(space, dims, maxdims) < 0) return -1;
    switch (cls) {
        case H5T_INTEGER:
        case H5T_FLOAT:
        case H5T_TIME:
        case H5T_BITFIELD:
        case H5T_COMPOUND:
        case H5T_ENUM:
        case H5T_ARRAY: get_order(type_id, byteorder); break;
        default: std::strcpy(byteorder, "irrelevant"); break;
    }
    return space.close() < 0 ? -1 : 0;
}

herr_t H5ARRAYget_chunkshape(hid_t dataset_id, int rank, hsize_t* dims_chunk) {
    vx::Hid dcpl(H5Dget_create_plist(dataset_id));
    if (!dcpl) return -1;
    if (H5Pget_layout(dcpl) != H5D_CHUNKED) return -1;
    if (!valid_rank(rank)) return -1;
    // H5Pget_chunk writes at most `rank` entries; read into scratch so a dataset of another
    // rank never leaves the output half-written.
    Dims chunk{};
    const int r = H5Pget_chunk(dcpl, rank, chunk.data());
    if (r < 0) return -1;
    for (int i = 0; i < rank; ++i) dims_chunk[i] = chunk[i];
    return dcpl.close() < 0 ? -1 : 0;
}

namespace {

// Whether the dataset's own type (whose size HDF5 takes for the stored fill value's when it
// reads it) can be the fill value's: a fill value is held in one object header message, of
// at most 64 KiB, and a number's bytes are its precision and offset, not many bytes more.  A
// damaged type size would make HDF5 read that many bytes from the stored value's buffer.
// 1 yes, 0 no (an error pushed), -1 HDF5 failed.
int fill_value_fits_type(hid_t dataset_id) {
    size_t size = 0, bits = 0;
    H5T_class_t cls = H5T_NO_CLASS;
    {
        vx::Hid type(H5Dget_type(dataset_id));
        if (!type) return -1;
        size = H5Tget_size(type);
        cls = H5Tget_class(type);
        if (size == 0 || cls == H5T_NO_CLASS) return -1;
        if (cls == H5T_INTEGER || cls == H5T_FLOAT || cls == H5T_BITFIELD) {
            const size_t precision = H5Tget_precision(type);
            const int offset = H5Tget_offset(type);
            if (precision == 0 || offset < 0) return -1;
            bits = precision + static_cast<size_t>(offset);
        }
    }  // closed before the error is pushed: any HDF5 call clears the stack
    constexpr size_t kMaxMessage = 65535;
    // Numbers: no more than 8 bytes past their bits (HDF5's own types pad a few at most).
    const bool fits = size <= kMaxMessage && (bits == 0 || size <= (bits + 7) / 8 + 8);
    if (!fits)
        H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_DATATYPE,
                 H5E_BADVALUE,
                 "the dataset's type takes %zu bytes%s, which its stored fill value cannot "
                 "(a damaged file)",
                 size, bits != 0 ? " for fewer bits" : "");
    return fits ? 1 : 0;
}

}  // namespace

herr_t H5ARRAYget_fill_value(hid_t dataset_id, hid_t type_id, int* status, void* value) {
    H5D_fill_value_t state;
    {
        vx::Hid dcpl(H5Dget_create_plist(dataset_id));
        if (!dcpl || H5Pfill_value_defined(dcpl, &state) < 0) return -1;
    }
    *status = static_cast<int>(state);
    if (state != H5D_FILL_VALUE_USER_DEFINED) return 0;
    switch (fill_value_fits_type(dataset_id)) {
    case 0: return -2;
    case 1: break;
    default: return -1;
    }
    vx::Hid dcpl(H5Dget_create_plist(dataset_id));
    if (!dcpl || H5Pget_fill_value(dcpl, type_id, value) < 0) return -1;
    return dcpl.close() < 0 ? -1 : 0;
}
