// The H5VLARRAY group: one-dimensional datasets of variable-length rows.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <utility>

#include "array.h"
#include "chunk/stored_chunks.h"
#include "chunk/write_epochs.h"
#include "extent.h"
#include "filter_pipeline.h"
#include "transfer.h"
#include "vellix/h5handle.h"
#include "utils.h"
#include "chunk/write_check.h"

namespace {

// A row is one variable-length element (an hvl_t in memory, a few bytes of heap reference in
// the file): HDF5's default 1 MiB conversion and background buffers, allocated and zeroed for
// every write, cost most of a row's write; the smallest shared buffer holds it.
hid_t row_transfer_list(hid_t mem_type) {
    return vx::write_transfer_list(H5Tget_size(mem_type), 1);
}

}  // namespace

hid_t H5VLARRAYmake(hid_t loc_id, const char* dset_name, const char* obversion, int rank,
                    const hsize_t* dims, hid_t type_id, hsize_t chunk_size,
                    const void* /*fill_data*/, int compress, const char* complib, int shuffle,
                    int fletcher32, hbool_t track_times, const void* data) {
    vx::Hid vltype;
    if (rank == 0) {
        vltype.reset(H5Tvlen_create(type_id));
    } else {
        if (rank < 0 || rank > H5S_MAX_RANK || dims == nullptr) return -1;
        vx::Hid atype(H5Tarray_create2(type_id, static_cast<unsigned>(rank), dims));
        if (!atype) return -1;
        vltype.reset(H5Tvlen_create(atype));
    }
    if (!vltype) return -1;

    const hsize_t cur = data != nullptr ? 1 : 0;
    const hsize_t maxdim = H5S_UNLIMITED;
    vx::Hid space(H5Screate_simple(1, &cur, &maxdim));
    if (!space) return -1;
    vx::Hid dcpl(H5Pcreate(H5P_DATASET_CREATE));
    if (!dcpl) return -1;
    if (H5Pset_obj_track_times(dcpl, track_times) < 0) return -1;
    if (H5Pset_chunk(dcpl, 1, &chunk_size) < 0) return -1;

    vx::PipelineSettings p;
    p.obversion = obversion;
    p.kind = vx::DatasetKind::vlarray;
    p.complevel = compress;
    p.complib = complib;
    p.shuffle = shuffle;
    p.fletcher32 = fletcher32;
    p.blosc2 = vx::Blosc2Values::refused;
    if (vx::set_filter_pipeline(dcpl, p) < 0) return -1;

    vx::Hid dset(H5Dcreate2(loc_id, dset_name, vltype, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
    if (!dset) return -1;
    if (data != nullptr) {
        hvl_t row;
        row.len = 1;
        row.p = const_cast<void*>(data);
        if (H5Dwrite(dset, vltype, H5S_ALL, H5S_ALL, row_transfer_list(vltype), &row) < 0)
            return -1;
    }
    if (space.close() < 0 || vltype.close() < 0 || dcpl.close() < 0) return -1;
    return dset.release();
}

namespace {

// Writes one row (`nobjects` elements at `data`) at index `row`; `check`: the chunk HDF5
// reads back is looked at first (no HDF5 call after a refusal clears its stack).
herr_t write_row(hid_t dataset_id, hid_t type_id, hsize_t row, int nobjects, const void* data,
                 bool check) {
    const hsize_t one = 1;
    if (check && vx::prepare_hyperslab_write(dataset_id, 1, &row, nullptr, &one) != 0)
        return -1;
    vx::Hid mem_space(H5Screate_simple(1, &one, nullptr));
    if (!mem_space) return -1;
    vx::Hid file_space(H5Dget_space(dataset_id));
    if (!file_space) return -1;
    if (H5Sselect_hyperslab(file_space, H5S_SELECT_SET, &row, nullptr, &one, nullptr) < 0)
        return -1;
    hvl_t wdata;
    wdata.len = static_cast<size_t>(nobjects);
    wdata.p = const_cast<void*>(data);
    const vx::DataWriteNote noted;
    if (H5Dwrite(dataset_id, type_id, mem_space, file_space, row_transfer_list(type_id), &wdata) <
        0)
        return -1;
    if (file_space.close() < 0 || mem_space.close() < 0) return -1;
    return 1;
}

}  // namespace

herr_t H5VLARRAYappend_records(hid_t dataset_id, hid_t type_id, int nobjects, hsize_t nrecords,
                               const void* data) {
    // A negative count would make HDF5 read far past the caller's buffer.
    if (nobjects < 0) return -1;
    const hsize_t size = nrecords + 1;
    // The partial last chunk HDF5 reads back: looked at before the extent changes (the row
    // goes there, or into a new chunk).
    if (vx::prepare_extent_change(dataset_id, 1, &nrecords, &size) != 0) return -1;
    if (vx::change_extent(dataset_id, &size) < 0) return -1;
    return write_row(dataset_id, type_id, nrecords, nobjects, data, false);
}

herr_t H5VLARRAYmodify_records(hid_t dataset_id, hid_t type_id, hsize_t nrow, int nobjects,
                               const void* data) {
    if (nobjects < 0) return -1;
    return write_row(dataset_id, type_id, nrow, nobjects, data, true);
}

herr_t H5VLARRAYget_info(hid_t dataset_id, hid_t type_id, hsize_t* nrecords, char* base_byteorder) {
    vx::Hid space(H5Dget_space(dataset_id));
    if (!space) return -1;
    if (H5Sget_simple_extent_ndims(space) != 1) return -1;
    if (H5Sget_simple_extent_dims(space, nrecords, nullptr) < 0) return -1;
    if (space.close() < 0) return -1;

    vx::Hid base(H5Tget_super(type_id));
    if (!base) return -1;
    H5T_class_t cls = H5Tget_class(base);
    if (cls == H5T_ARRAY) {
        vx::Hid inner(H5Tget_super(base));
        if (!inner) return -1;
        base = std::move(inner);
        cls = H5Tget_class(base);
    }
    switch (cls) {
        case H5T_INTEGER:
        case H5T_FLOAT:
        case H5T_TIME:
        case H5T_BITFIELD:
        case H5T_COMPOUND: get_order(base, base_byteorder); break;
        case H5T_NO_CLASS: return -1;
        default: std::strcpy(base_byteorder, "irrelevant"); break;
    }
    return base.close() < 0 ? -1 : 0;
}
