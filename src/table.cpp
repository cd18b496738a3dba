// Table record helpers through HDF5: creation, appends, range and point reads and writes,
// removals.  The direct Blosc2 paths live in table_blosc2.cpp.
#include "table.h"
#include "table_shared.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <blosc2.h>

#include "vellix/h5compat.h"
#include "vellix/h5handle.h"
#include "vellix/memory.h"

#include "banded_read.h"
#include "blosc2_filter.h"
#include "blosc_filter.h"
#include "extent.h"
#include "chunk/stored_chunks.h"
#include "chunk/writer.h"
#include "chunk/write_epochs.h"
#include "chunk/read_check.h"
#include "deflate_filter.h"
#include "bzip2_filter.h"
#include "filter_pipeline.h"
#include "lzo_filter.h"
#include "transfer.h"
#include "chunk/write_check.h"

namespace vx::table {

bool blosc2_filter_forced() {
    const char* env = std::getenv("BLOSC2_FILTER");
    if (env == nullptr) return false;
    return static_cast<int32_t>(std::strtol(env, nullptr, 10)) != 0;
}

herr_t write_rows_hdf5(hid_t dataset_id, hid_t mem_type_id, hsize_t start, hsize_t nrecords,
                       hsize_t step, const void* data) {
    if (nrecords == 0) return 0;
    Hid space(H5Dget_space(dataset_id));
    if (!space) return -1;
    hsize_t extent = 0;
    if (H5Sget_simple_extent_ndims(space) != 1 ||
        H5Sget_simple_extent_dims(space, &extent, nullptr) < 0)
        return -1;
    if (step == 0) return -1;
    // The last row written must exist: computed without overflow.
    const hsize_t span = nrecords - 1;
    if (start >= extent || span > (extent - 1 - start) / step) return -1;
    const hsize_t stride = step;
    if (H5Sselect_hyperslab(space, H5S_SELECT_SET, &start, &stride, &nrecords, nullptr) < 0)
        return -1;
    Hid mem(H5Screate_simple(1, &nrecords, nullptr));
    if (!mem) return -1;
    const vx::InflateExpect inflate(dataset_id);  // chunks HDF5 reads back
    const vx::DataWriteNote noted;
    return H5Dwrite(dataset_id, mem_type_id, mem, space,
                    vx::dataset_write_transfer_list(dataset_id, mem_type_id, nrecords), data) < 0
               ? -1
               : 0;
}

}  // namespace vx::table

using vx::Hid;

namespace {

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// H5Dread of records; where the memory type holds variable-length sequences (columns of
// files written elsewhere, which the table shows by their lengths), the memory HDF5 allocated
// for the sequences is given back at once: nothing reads it, and every read would leak it.
herr_t read_and_release(hid_t dataset_id, hid_t mem_type_id, hid_t mem, hid_t space, void* data) {
    const vx::InflateExpect inflate(dataset_id);
    // HDF5 would read a chunk stored with its filters skipped but short as memory nobody
    // wrote: a filtered table's chunks are checked first (once each: SkippedFilterCheck).
    if (vx::check_skipped_filters(dataset_id, space) != 0) return -1;
    if (H5Dread(dataset_id, mem_type_id, mem, space, H5P_DEFAULT, data) < 0) return -1;
    const htri_t sequences = H5Tdetect_class(mem_type_id, H5T_VLEN);
    if (sequences < 0) return -1;
    if (sequences > 0 && vx_H5Treclaim(mem_type_id, mem, H5P_DEFAULT, data) < 0) return -1;
    return 0;
}

herr_t read_rows_hdf5(hid_t dataset_id, hid_t space, hid_t mem_type_id, hsize_t start,
                      hsize_t nrecords, void* data) {
    if (nrecords == 0) return 0;
    // Many chunks are read in bands of whole chunks (banded_read.h): HDF5 keeps what one
    // call's chunks took.  Fewer rows than 16 bands' worth of chunks leave a few MiB at most,
    // read at once: the chunk shape is not looked up for the ranges read most.
    hsize_t chunk = 0;
    if (nrecords > 16 * vx::kReadBandChunks && vx::chunk_shape(dataset_id, 1, &chunk)) {
        const int rc = vx::read_in_bands(1, &start, nullptr, &nrecords, &chunk, space,
                                         [&](hid_t mem, hid_t file) {
                                             return read_and_release(dataset_id, mem_type_id,
                                                                     mem, file, data);
                                         });
        if (rc <= 0) return rc;
    }
    if (H5Sselect_hyperslab(space, H5S_SELECT_SET, &start, nullptr, &nrecords, nullptr) < 0)
        return -1;
    Hid mem(H5Screate_simple(1, &nrecords, nullptr));
    if (!mem) return -1;
    return read_and_release(dataset_id, mem_type_id, mem, space, data);
}

// The Blosc2 block size stored as filter value 1: the creator's, else libblosc2's choice
// for a zero chunk; a failed computation stores 0 (libblosc2 then chooses per chunk).
unsigned blosc2_block(hsize_t block_size, uint64_t chunkbytes, int32_t typesize, int compress,
                      int compcode) {
    if (block_size != 0) return static_cast<unsigned>(block_size & 0xffffffffu);
    const int bs =
        compute_blosc2_blocksize(static_cast<int32_t>(chunkbytes), typesize, compress, compcode);
    return bs < 0 ? 0u : static_cast<unsigned>(bs);
}

// Adds the filters of `complib` at level `compress` to `dcpl` (see H5TBOmake_table).
herr_t set_table_filters(hid_t dcpl, hid_t type_id, hsize_t chunk_size, hsize_t block_size,
                         const char* version, int compress, const char* complib, int shuffle,
                         int fletcher32) {
    if (compress && shuffle && !starts_with(complib, "blosc")) {
        if (H5Pset_shuffle(dcpl) < 0) return -1;
    }
    if (compress) {
        // Value 3 (chunk bytes) is the filters' own to fill: zero here.
        unsigned values[7] = {};
        values[0] = static_cast<unsigned>(compress);
        values[1] = static_cast<unsigned>(static_cast<int>(std::atof(version) * 10.0));
        values[4] = static_cast<unsigned>(compress);
        values[5] = static_cast<unsigned>(shuffle);
        const bool b2 = std::strcmp(complib, "blosc2") == 0;
        const bool b2codec = starts_with(complib, "blosc2:");
        if (std::strcmp(complib, "zlib") == 0) {
            if (H5Pset_deflate(dcpl, static_cast<unsigned>(compress)) < 0) return -1;
        } else if (b2 || b2codec) {
            const size_t tsize = H5Tget_size(type_id);
            if (tsize == 0 || tsize > static_cast<size_t>(INT32_MAX)) return -1;
            // In 64 bits: a chunk past what the filter can compress is refused here rather
            // than stored uncompressed chunk after chunk.
            if (chunk_size > vx::table::kBlosc2MaxChunkBytes / tsize) return -1;
            const uint64_t chunkbytes = chunk_size * tsize;
            const int code = b2 ? -1 : blosc2_compname_to_compcode(complib + 7);
            values[1] =
                blosc2_block(block_size, chunkbytes, static_cast<int32_t>(tsize), compress, code);
            if (b2codec) values[6] = static_cast<unsigned>(code);
            if (H5Pset_filter(dcpl, FILTER_BLOSC2, H5Z_FLAG_OPTIONAL, b2 ? 6 : 7, values) < 0)
                return -1;
        } else if (std::strcmp(complib, "blosc") == 0) {
            if (H5Pset_filter(dcpl, FILTER_BLOSC, H5Z_FLAG_OPTIONAL, 6, values) < 0) return -1;
        } else if (starts_with(complib, "blosc:")) {
            values[6] = static_cast<unsigned>(vx::blosc1_compname_to_compcode(complib + 6));
            if (H5Pset_filter(dcpl, FILTER_BLOSC, H5Z_FLAG_OPTIONAL, 7, values) < 0) return -1;
        } else if (std::strcmp(complib, "lzo") == 0) {
            if (H5Pset_filter(dcpl, FILTER_LZO, H5Z_FLAG_OPTIONAL, 3, values) < 0) return -1;
        } else if (std::strcmp(complib, "bzip2") == 0) {
            if (H5Pset_filter(dcpl, FILTER_BZIP2, H5Z_FLAG_OPTIONAL, 3, values) < 0) return -1;
        } else {
            return -1;
        }
    }
    if (fletcher32) {
        if (H5Pset_fletcher32(dcpl) < 0) return -1;
    }
    return 0;
}

}  // namespace

hid_t H5TBOmake_table(const char* /*title*/, hid_t loc_id, const char* dset_name,
                      const char* version, const char* /*class_*/, hid_t type_id, hsize_t nrecords,
                      hsize_t chunk_size, hsize_t block_size, const void* fill_data, int compress,
                      const char* complib, int shuffle, int fletcher32, hbool_t track_times,
                      hbool_t blosc2_support, const void* data) {
    if (dset_name == nullptr || version == nullptr || complib == nullptr) return -1;
    const hsize_t maxdims = H5S_UNLIMITED;
    Hid space(H5Screate_simple(1, &nrecords, &maxdims));
    if (!space) return -1;
    Hid dcpl(H5Pcreate(H5P_DATASET_CREATE));
    if (!dcpl) return -1;
    if (H5Pset_obj_track_times(dcpl, track_times) < 0) return -1;
    if (H5Pset_chunk(dcpl, 1, &chunk_size) < 0) return -1;
    if (fill_data != nullptr) {
        if (H5Pset_fill_value(dcpl, type_id, fill_data) < 0) return -1;
    } else if (H5Pset_fill_time(dcpl, H5D_FILL_TIME_ALLOC) < 0) {
        return -1;
    }
    if (set_table_filters(dcpl, type_id, chunk_size, block_size, version, compress, complib,
                          shuffle, fletcher32) < 0)
        return -1;

    Hid dset(H5Dcreate2(loc_id, dset_name, type_id, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
    auto fail = [&]() -> hid_t {
        vx::ErrorPrintingSuspended quiet;
        dset.close();
        space.close();
        dcpl.close();
        return -1;
    };
    if (!dset) return fail();
    if (data != nullptr &&
        H5TBOappend_records(blosc2_support, dset, type_id, 0, nrecords, data) < 0)
        return fail();
    if (space.close() < 0 || dcpl.close() < 0) return fail();
    return dset.release();
}

herr_t H5TBOappend_records(hbool_t blosc2_support, hid_t dataset_id, hid_t mem_type_id,
                           hsize_t nrecords_orig, hsize_t nrecords, const void* data) {
    if (nrecords > ~hsize_t{0} - nrecords_orig) return -1;
    const hsize_t total = nrecords_orig + nrecords;
    // The partial last chunk HDF5 reads back: looked at before the extent changes.
    if (vx::prepare_extent_change(dataset_id, 1, &nrecords_orig, &total) != 0) return -1;
    if (vx::change_extent(dataset_id, &total) < 0) return -1;
    if (nrecords == 0) return 0;
    if (blosc2_support && !vx::table::blosc2_filter_forced()) {
        if (write_records_blosc2(dataset_id, mem_type_id, nrecords_orig, nrecords, data) == 0)
            return 0;
        vx::table::count_fallback();
        H5Eclear2(H5E_DEFAULT);
    }
    if (vx::table::write_rows_hdf5(dataset_id, mem_type_id, nrecords_orig, nrecords, 1, data) < 0) {
        // A failed append leaves the table as it was: the rows it added go again.
        vx::ErrorPrintingSuspended quiet;
        H5Dset_extent(dataset_id, &nrecords_orig);
        return -1;
    }
    return 0;
}

namespace {

// Writes through HDF5, in one call, the rows [start, first) and [last, total) of an append of
// rows [start, total) from `data` (either part may be empty, not both).
herr_t write_ends_hdf5(hid_t dataset_id, hid_t mem_type_id, hsize_t start, hsize_t first,
                       hsize_t last, hsize_t total, const void* data) {
    Hid space(H5Dget_space(dataset_id));
    const hsize_t nrecords = total - start;
    Hid mem(H5Screate_simple(1, &nrecords, nullptr));
    if (!space || !mem) return -1;
    H5S_seloper_t op = H5S_SELECT_SET;
    for (const auto& [at, stop] : {std::pair{start, first}, std::pair{last, total}}) {
        if (stop == at) continue;
        const hsize_t count = stop - at, in_data = at - start;
        if (H5Sselect_hyperslab(space, op, &at, nullptr, &count, nullptr) < 0 ||
            H5Sselect_hyperslab(mem, op, &in_data, nullptr, &count, nullptr) < 0)
            return -1;
        op = H5S_SELECT_OR;
    }
    const vx::DataWriteNote noted;
    return H5Dwrite(dataset_id, mem_type_id, mem, space,
                    vx::dataset_write_transfer_list(dataset_id, mem_type_id, nrecords), data) < 0
               ? -1
               : 0;
}

}  // namespace

namespace vx::table {

int64_t unfiltered_chunk_rows(hid_t dataset_id, hid_t mem_type_id) noexcept {
    Hid dcpl(H5Dget_create_plist(dataset_id));
    if (!dcpl) return -1;
    const int nfilters = H5Pget_nfilters(dcpl);
    if (nfilters < 0) return -1;
    hsize_t chunk_rows = 0;
    if (nfilters != 0 || H5Pget_layout(dcpl) != H5D_CHUNKED ||
        H5Pget_chunk(dcpl, 1, &chunk_rows) != 1 || chunk_rows == 0)
        return 0;
    Hid stored(H5Dget_type(dataset_id));
    if (!stored) return -1;
    const htri_t same = H5Tequal(stored, mem_type_id);
    if (same < 0) return -1;
    if (same == 0 || H5Tdetect_class(mem_type_id, H5T_VLEN) != 0 ||
        H5Tdetect_class(mem_type_id, H5T_REFERENCE) != 0 || H5Tis_variable_str(mem_type_id) != 0)
        return 0;
    const size_t rowsize = H5Tget_size(mem_type_id);
    // HDF5 refuses chunks of 4 GiB or more.
    if (rowsize == 0 || chunk_rows > (uint64_t{1} << 32) / rowsize) return 0;
    return static_cast<int64_t>(chunk_rows);
}

herr_t append_records_unfiltered(hid_t dataset_id, hid_t mem_type_id, hsize_t chunk_rows,
                                 hsize_t nrecords_orig, hsize_t nrecords,
                                 const void* data) noexcept {
    constexpr hsize_t kMax = ~hsize_t{0};
    if (chunk_rows == 0 || nrecords_orig > kMax - chunk_rows ||
        nrecords > kMax - chunk_rows - nrecords_orig)
        return -1;
    const hsize_t total = nrecords_orig + nrecords;
    if (H5Dset_extent(dataset_id, &total) < 0) return -1;
    if (nrecords == 0) return 0;
    const size_t rowsize = H5Tget_size(mem_type_id);
    if (rowsize == 0) return -1;
    const auto* rows = static_cast<const unsigned char*>(data);
    // Chunks [first, last) are filled whole; the rows before and after them are parts of
    // chunks that HDF5 fills (from its fill value) and completes in its chunk cache.
    const hsize_t first = (nrecords_orig + chunk_rows - 1) / chunk_rows * chunk_rows;
    const hsize_t last = total / chunk_rows * chunk_rows;
    herr_t r = 0;
    if (last <= first) {
        r = write_rows_hdf5(dataset_id, mem_type_id, nrecords_orig, nrecords, 1, data);
    } else {
        const size_t chunk_bytes = static_cast<size_t>(chunk_rows) * rowsize;
        for (hsize_t at = first; r >= 0 && at < last; at += chunk_rows) {
            const unsigned char* src = rows + static_cast<size_t>(at - nrecords_orig) * rowsize;
            r = vx::direct_write_unfiltered_chunk(dataset_id, &at, chunk_bytes, src);
        }
        vx::note_data_written();
        if (r >= 0 && (first > nrecords_orig || total > last))
            r = write_ends_hdf5(dataset_id, mem_type_id, nrecords_orig, first, last, total, data);
    }
    if (r < 0) {
        // A failed append leaves the table as it was: the rows it added go again (with the
        // chunks stored past the old end).
        vx::ErrorPrintingSuspended quiet;
        H5Dset_extent(dataset_id, &nrecords_orig);
        return -1;
    }
    return 0;
}

// -1, after closing `space` with HDF5's error stack kept as it was (closing clears it, and
// the caller raises with what it says).
herr_t refuse_keeping_stack(Hid& space) {
    const hid_t saved = H5Eget_current_stack();
    space.close();
    if (saved >= 0) H5Eset_current_stack(saved);
    return -1;
}

}  // namespace vx::table

herr_t H5TBOread_records(const char* filename, hbool_t blosc2_support, hid_t dataset_id,
                         hid_t mem_type_id, hsize_t start, hsize_t nrecords, chunk_op_info chunk_op,
                         void* data) {
    Hid space(H5Dget_space(dataset_id));
    if (!space) return -1;
    // The direct path stores rows of chunk_op.itemsize bytes: only into rows of that size
    // (the destination holds nrecords rows of the memory type).
    if (blosc2_support && !vx::table::blosc2_filter_forced() && chunk_op.itemsize > 0 &&
        H5Tget_size(mem_type_id) == static_cast<size_t>(chunk_op.itemsize)) {
        const herr_t r =
            read_records_blosc2(filename, dataset_id, -1, space, start, nrecords, chunk_op, data);
        if (r == 0) return 0;
        // A damaged frame is refused outright: the filter would not check what it decodes.
        if (r == vx::table::kCorruptFrame) return vx::table::refuse_keeping_stack(space);
        vx::table::count_fallback();
        H5Eclear2(H5E_DEFAULT);
    }
    return read_rows_hdf5(dataset_id, space, mem_type_id, start, nrecords, data);
}

namespace {

// Whether the dataset's pipeline is the Blosc2 filter alone.
bool blosc2_only_filter(hid_t dataset_id) {
    Hid dcpl(H5Dget_create_plist(dataset_id));
    if (!dcpl || H5Pget_nfilters(dcpl) != 1) return false;
    unsigned flags = 0, config = 0;
    size_t nvalues = 0;
    return H5Pget_filter2(dcpl, 0, &flags, &nvalues, nullptr, 0, nullptr, &config) == FILTER_BLOSC2;
}

// Whether rows are stored byte for byte as `mem_type_id` lays them out in memory.
bool stored_as_in_memory(hid_t dataset_id, hid_t mem_type_id) {
    vx::ErrorPrintingSuspended quiet;
    Hid disk(H5Dget_type(dataset_id));
    const bool same = disk && H5Tequal(disk, mem_type_id) > 0;
    H5Eclear2(H5E_DEFAULT);
    return same;
}

}  // namespace

herr_t H5TBOread_field(const char* filename, hid_t dataset_id, hid_t mem_type_id, hsize_t start,
                       hsize_t nrecords, chunk_op_info chunk_op, size_t field_offset,
                       size_t field_size, hsize_t block_rows, void* dest) {
    if (nrecords == 0) return 0;
    const size_t rowsize = H5Tget_size(mem_type_id);
    if (rowsize == 0 || field_size == 0 || field_offset > rowsize ||
        field_size > rowsize - field_offset || block_rows == 0)
        return -1;
    Hid space(H5Dget_space(dataset_id));
    if (!space) return -1;
    // Frames are decoded here for tables opened from a file too: chunks are read through
    // HDF5 (no file is reopened), and only where the stored rows are the memory rows.
    if (!vx::table::blosc2_filter_forced() && chunk_op.itemsize > 0 &&
        rowsize == static_cast<size_t>(chunk_op.itemsize) && blosc2_only_filter(dataset_id) &&
        stored_as_in_memory(dataset_id, mem_type_id)) {
        const herr_t r = read_field_blosc2(filename, dataset_id, space, start, nrecords, chunk_op,
                                           field_offset, field_size, dest);
        if (r == 0) return 0;
        if (r == vx::table::kCorruptFrame) return vx::table::refuse_keeping_stack(space);
        vx::table::count_fallback();
        H5Eclear2(H5E_DEFAULT);
    }
    // Blocks of rows through HDF5 into a buffer of one block (never more rows than asked
    // for), each block ending on a multiple of block_rows: whole chunks where that is a
    // multiple of the chunk length.
    const hsize_t most = std::min(block_rows, nrecords);
    if (most > SIZE_MAX / rowsize) return -1;
    auto buf = vx::malloc_ptr<unsigned char>(static_cast<size_t>(most) * rowsize);
    if (!buf) return -1;
    auto* out = static_cast<unsigned char*>(dest);
    for (hsize_t done = 0; done < nrecords;) {
        const hsize_t at = start + done;
        const hsize_t n = std::min(block_rows - at % block_rows, nrecords - done);
        if (read_rows_hdf5(dataset_id, space, mem_type_id, at, n, buf.get()) < 0) return -1;
        vx::table::copy_field(buf.get(), rowsize, field_offset, field_size, n,
                              out + done * field_size);
        done += n;
    }
    return 0;
}

herr_t H5TBOwrite_records(hbool_t blosc2_support, hid_t dataset_id, hid_t mem_type_id,
                          hsize_t start, hsize_t nrecords, hsize_t step, const void* data) {
    if (nrecords == 0) return 0;
    if (step == 0) return -1;
    // The chunks HDF5 reads back or rewrites, looked at first (before any HDF5 call that would
    // clear a refusal's stack): those written in part before anything is written, the others
    // where HDF5, not the direct path, writes them.
    const bool direct = blosc2_support && step == 1 && !vx::table::blosc2_filter_forced();
    if (vx::prepare_hyperslab_write(dataset_id, 1, &start, &step, &nrecords, !direct) != 0)
        return -1;
    if (direct) {
        if (write_records_blosc2(dataset_id, mem_type_id, start, nrecords, data) == 0) return 0;
        vx::table::count_fallback();
        H5Eclear2(H5E_DEFAULT);
        if (vx::prepare_hyperslab_write(dataset_id, 1, &start, &step, &nrecords) != 0) return -1;
    }
    return vx::table::write_rows_hdf5(dataset_id, mem_type_id, start, nrecords, step, data);
}

namespace {

herr_t point_io(hid_t dataset_id, hid_t mem_type_id, hsize_t nrecords, const hsize_t* coords,
                void* rdata, const void* wdata) {
    const vx::InflateExpect inflate(dataset_id);
    if (nrecords == 0) return 0;
    // The chunks HDF5 reads back, looked at first (before any HDF5 call that would clear a
    // refusal's stack).
    if (rdata == nullptr &&
        vx::prepare_points_write(dataset_id, static_cast<size_t>(nrecords), coords) != 0)
        return -1;
    Hid space(H5Dget_space(dataset_id));
    if (!space) return -1;
    if (H5Sselect_elements(space, H5S_SELECT_SET, static_cast<size_t>(nrecords), coords) < 0)
        return -1;
    Hid mem(H5Screate_simple(1, &nrecords, nullptr));
    if (!mem) return -1;
    const herr_t r =
        rdata ? read_and_release(dataset_id, mem_type_id, mem, space, rdata)
              : H5Dwrite(dataset_id, mem_type_id, mem, space,
                         vx::dataset_write_transfer_list(dataset_id, mem_type_id, nrecords), wdata);
    if (!rdata) vx::note_data_written();
    return r < 0 ? -1 : 0;
}

}  // namespace

herr_t H5TBOread_elements(hid_t dataset_id, hid_t mem_type_id, hsize_t nrecords,
                          const hsize_t* coords, void* data) {
    return point_io(dataset_id, mem_type_id, nrecords, coords, data, nullptr);
}

herr_t H5TBOwrite_elements(hid_t dataset_id, hid_t mem_type_id, hsize_t nrecords,
                           const hsize_t* coords, const void* data) {
    return point_io(dataset_id, mem_type_id, nrecords, coords, nullptr, data);
}

herr_t H5TBOdelete_records(const char* filename, hbool_t blosc2_support, hid_t dataset_id,
                           hid_t mem_type_id, hsize_t ntotal_records, size_t src_size,
                           chunk_op_info chunk_op, hsize_t start, hsize_t nrecords,
                           hsize_t maxtuples) {
    if (start > ntotal_records || nrecords > ntotal_records - start) return -1;
    // The chunks the rows left are moved into (HDF5 reads back the first, and rewrites the
    // others) and the new last chunk, whose cut part HDF5 fills: looked at before anything
    // is written.
    const hsize_t kept = ntotal_records - nrecords;
    if (nrecords > 0 && kept > start) {
        const hsize_t moved = kept - start;
        if (vx::prepare_hyperslab_write(dataset_id, 1, &start, nullptr, &moved) != 0) return -1;
    }
    if (vx::prepare_extent_change(dataset_id, 1, &ntotal_records, &kept) != 0) return -1;
    hsize_t read_start = start + nrecords;
    hsize_t left = ntotal_records - read_start;
    hsize_t write_start = start;
    if (left > 0) {
        // A zero block would never move anything: refused rather than looped on.
        if (maxtuples == 0 || src_size == 0) return -1;
        const hsize_t block_max = left < maxtuples ? left : maxtuples;
        if (block_max > SIZE_MAX / src_size) return -1;
        vx::MallocPtr<unsigned char> buf(
            static_cast<unsigned char*>(std::malloc(static_cast<size_t>(block_max) * src_size)));
        if (!buf) return -1;
        // A block that cannot be read after earlier blocks were moved would leave rows
        // lost and others twice: when the tail takes more than one block and its chunks go
        // through a filter (which can refuse a damaged chunk), every block is read once
        // before the first one is written.
        if (left > block_max) {
            Hid dcpl(H5Dget_create_plist(dataset_id));
            const int nfilters = dcpl ? H5Pget_nfilters(dcpl) : -1;
            if (nfilters != 0) {
                for (hsize_t at = read_start, rest = left; rest > 0;) {
                    const hsize_t block = rest < maxtuples ? rest : maxtuples;
                    if (H5TBOread_records(filename, blosc2_support, dataset_id, mem_type_id, at,
                                          block, chunk_op, buf.get()) < 0)
                        return -1;
                    at += block;
                    rest -= block;
                }
            }
        }
        while (left > 0) {
            const hsize_t block = left < maxtuples ? left : maxtuples;
            if (H5TBOread_records(filename, blosc2_support, dataset_id, mem_type_id, read_start,
                                  block, chunk_op, buf.get()) < 0)
                return -1;
            if (vx::table::write_rows_hdf5(dataset_id, mem_type_id, write_start, block, 1,
                                           buf.get()) < 0)
                return -1;
            read_start += block;
            write_start += block;
            left -= block;
        }
    }
    const hsize_t newsize = ntotal_records - nrecords;
    const vx::DataWriteNote noted;
    return H5Dset_extent(dataset_id, &newsize) < 0 ? -1 : 0;
}

herr_t fill_chunk_addrs(hid_t, hsize_t, chunk_op_info*) {
    return 0;
}

herr_t clean_chunk_addrs(chunk_op_info* chunk_op) {
    if (chunk_op != nullptr && chunk_op->addrs != nullptr) {
        std::free(chunk_op->addrs);
        chunk_op->addrs = nullptr;
    }
    return 0;
}
