// Optimised array access: H5ARRAYOmake, the slice reader with its direct Blosc2 path, and
// the index readers: plain functions over HDF5 identifiers.  The reader an array node keeps
// between reads (vx::ArrayReader) is in reader/.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "array_opt.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <blosc2.h>

#include "b2nd_parts.h"
#include "blosc2_filter.h"
#include "blosc2_trace.h"
#include "chunk/stored_chunks.h"
#include "filter_pipeline.h"
#include "vellix/h5handle.h"
#include "utils.h"

namespace {

using Dims = std::array<hsize_t, H5S_MAX_RANK>;
using Dims64 = std::array<std::int64_t, H5S_MAX_RANK>;

// Printed on stdout by H5ARRAYOreadSlice when a stop lies beyond the extent; puts adds the
// trailing newline.
constexpr const char* kRangeExceeded = "Asking for a range of rows exceeding the available ones!.";

// Whether the stored bytes are the elements of `type_id` as they are: same type, no
// variable-length parts, and the size the Blosc2 filter recorded.
bool stored_as_memory_type(hid_t dataset_id, hid_t type_id, std::uint32_t typesize) {
    // typesize is the element size the Blosc2 filter recorded (its third value), so a memory type
    // of another size cannot match the stored bytes.
    if (H5Tget_size(type_id) != typesize) return false;
    // Variable-length members and strings are stored as references to heap data, so their stored
    // bytes are not the elements themselves.
    if (H5Tdetect_class(type_id, H5T_VLEN) != 0 || H5Tis_variable_str(type_id) != 0) return false;
    vx::Hid stored(H5Dget_type(dataset_id));
    // A negative H5Tequal result (an error) counts as not equal, which sends the caller back to
    // HDF5.
    return stored && H5Tequal(stored, type_id) > 0;
}

}  // namespace

// File and memory selections share `count`, so HDF5 copies the box element for element into
// position dest_start of the whole output buffer described by out_shape.
int vx::read_box_through_hdf5(hid_t dataset_id, hid_t type_id, int rank, const hsize_t* file_start,
                              const hsize_t* count, const hsize_t* dest_start,
                              const hsize_t* out_shape, void* data) {
    vx::Hid file_space(H5Dget_space(dataset_id));
    if (!file_space) return -1;
    if (H5Sselect_hyperslab(file_space, H5S_SELECT_SET, file_start, nullptr, count, nullptr) < 0)
        return -1;
    vx::Hid mem_space(H5Screate_simple(rank, out_shape, nullptr));
    if (!mem_space) return -1;
    if (H5Sselect_hyperslab(mem_space, H5S_SELECT_SET, dest_start, nullptr, count, nullptr) < 0)
        return -1;
    if (H5Dread(dataset_id, type_id, mem_space, file_space, H5P_DEFAULT, data) < 0) return -1;
    return 0;
}

// Builds the same creation description H5ARRAYmake uses, then changes only the Blosc2 block size
// before creating the dataset.
hid_t H5ARRAYOmake(hid_t loc_id, const char* dset_name, const char* obversion, int rank,
                   const hsize_t* dims, int extdim, hid_t type_id, const hsize_t* dims_chunk,
                   std::uint64_t block_size, const void* fill_data, int compress,
                   const char* complib, int shuffle, int fletcher32, hbool_t track_times,
                   const void* data) {
    vx::ArrayCreation a =
        vx::array_creation(loc_id, dset_name, obversion, rank, dims, extdim, type_id, dims_chunk,
                           fill_data, compress, complib, shuffle, fletcher32, track_times, data);
    a.quiet_cleanup = true;
    // Tells the pipeline to take the Blosc2 block size from blosc2_blocksize; header: 0 there
    // means libblosc2's own choice for one chunk.
    a.pipeline.blosc2 = vx::Blosc2Values::block_size;
    a.pipeline.blosc2_blocksize = block_size;
    return vx::create_array_dataset(a);
}


int read_chunk_slice_b2nd(vx::B2ndChunkSource& src, hid_t dataset_id, const hsize_t* chunk_coords,
                          int rank, const hsize_t* chunk_shape, std::int32_t typesize,
                          const std::int64_t* slice_start, const std::int64_t* slice_stop,
                          void* dest, const std::int64_t* dest_shape, std::int64_t dest_size) {
    // Passes the source's buffer so every chunk of one read reuses the same storage for its stored
    // frame.
    return vx::read_b2nd_part(src.buffer, dataset_id, chunk_coords, rank, chunk_shape, typesize,
                              slice_start, slice_stop, dest, dest_shape, dest_size);
}

int get_blosc2_slice(const char* /*filename*/, hid_t dataset_id, hid_t type_id, int rank,
                     const hsize_t* start, const hsize_t* stop, void* data) {
    vx::Hid space, dcpl;
    auto fail = [&](int code) {
        vx::ErrorPrintingSuspended quiet;
        dcpl.close();
        space.close();
        return code;
    };
    space.reset(H5Dget_space(dataset_id));
    if (!space) return fail(-1);
    dcpl.reset(H5Dget_create_plist(dataset_id));
    if (!dcpl) return fail(-2);

    // Seven slots; values beyond the seventh are not copied.
    std::array<unsigned, 7> values{};
    {
        // Most datasets have no Blosc2 filter: asking must print nothing.
        vx::ErrorPrintingSuspended quiet;
        // nvalues goes in as the room in `values` and comes back as the filter's full value count.
        size_t nvalues = values.size();
        unsigned flags = 0;
        if (H5Pget_filter_by_id2(dcpl, FILTER_BLOSC2, &flags, &nvalues, values.data(), 0, nullptr,
                                 nullptr) < 0)
            return fail(-3);
        // HDF5 reports how many values the filter has, which may exceed what it copied.
        nvalues = std::min(nvalues, values.size());
        if (nvalues < 3) return fail(-3);
    }
    const std::uint32_t typesize = values[2];
    // The direct decode reproduces only Blosc2, so any second filter (shuffle, checksum, another
    // compressor) forces the HDF5 path.
    if (H5Pget_nfilters(dcpl) != 1) {
        VX_B2_TRACE("info", "Filters besides Blosc2, reading through HDF5");
        return fail(-12);
    }
    // Rank 1 and ranks beyond what b2nd supports are refused, since only these chunks are decoded
    // as b2nd arrays.
    if (rank < 2 || rank > BLOSC2_B2ND_MAX_RANK) return fail(-15);
    Dims chunk{}, dims{};
    // H5Pget_chunk returns the chunk rank; a contiguous dataset or a rank mismatch gives -4.
    if (H5Pget_chunk(dcpl, rank, chunk.data()) != rank) return fail(-4);
    if (dcpl.close() < 0) return fail(-4);
    if (H5Sget_simple_extent_dims(space, dims.data(), nullptr) < 0) return fail(-1);

    vx::B2ndChunkSource src;
    // A zero recorded size would make every byte count below zero-sized, so it is refused together
    // with types needing conversion.
    if (typesize == 0 || !stored_as_memory_type(dataset_id, type_id, typesize)) return fail(-14);

    // The output: shape stop - start, C order.
    Dims out_shape{}, first{}, ntouched{}, visit{};
    Dims64 out_shape64{};
    std::int64_t out_bytes = typesize;
    bool empty = false;
    for (int i = 0; i < rank; ++i) {
        // All stops are checked before looking for an empty dimension, so an out-of-range stop
        // gives -16 even when the slice is empty.
        if (stop[i] > dims[i]) return fail(-16);
    }
    for (int i = 0; i < rank; ++i) {
        // An empty dimension reads nothing; the function then just closes the dataspace and
        // returns 0.
        if (stop[i] <= start[i]) {
            empty = true;
            break;
        }
        out_shape[i] = stop[i] - start[i];
        out_shape64[i] = static_cast<std::int64_t>(out_shape[i]);
        out_bytes *= out_shape64[i];
        first[i] = start[i] / chunk[i];
        // First and count of touched chunks along each dimension: start 5, stop 25, chunk 10 gives
        // first 0 and (25 + 9) / 10 - 0 = 3 chunks.
        ntouched[i] = (stop[i] + chunk[i] - 1) / chunk[i] - first[i];
    }
    if (!empty) {
        // Called before the first decode of this read; the loop below runs only for non-empty
        // slices.
        blosc2_init();
        char* const out = static_cast<char*>(data);
        for (;;) {
            // The chunk at grid coordinates first + visit, and its overlap with the slice.
            Dims coords{}, file_start{}, count{}, dest_start{};
            Dims64 in_start{}, in_stop{};
            std::int64_t dest_offset = 0;
            for (int i = 0; i < rank; ++i) {
                coords[i] = first[i] + visit[i];
                const hsize_t cs = coords[i] * chunk[i];
                // Edge chunks are clipped to the dataset extent, so lo..hi never runs past the
                // data.
                const hsize_t ce = std::min(cs + chunk[i], dims[i]);
                const hsize_t lo = std::max(cs, start[i]);
                const hsize_t hi = std::min(ce, stop[i]);
                // Continuing the example, chunk 2 has cs 20, lo 20, hi 25: in-chunk part [0, 5),
                // file box at 20 with count 5, destination index 15.
                in_start[i] = static_cast<std::int64_t>(lo - cs);
                in_stop[i] = static_cast<std::int64_t>(hi - cs);
                file_start[i] = lo;
                count[i] = hi - lo;
                dest_start[i] = lo - start[i];
                // Row-major element offset of the box's first element in the output: out_shape (4,
                // 20) and dest_start (2, 15) give 2 * 20 + 15 = 55.
                dest_offset =
                    dest_offset * out_shape64[i] + static_cast<std::int64_t>(dest_start[i]);
            }
            // Elements to bytes: 55 elements of 8 bytes start 440 bytes into `data`.
            dest_offset *= typesize;
            // The decoder gets the bytes left after dest_offset so it can bound its writes inside
            // the caller's buffer.
            const int rc = read_chunk_slice_b2nd(src, dataset_id, coords.data(), rank, chunk.data(),
                                                 static_cast<std::int32_t>(typesize),
                                                 in_start.data(), in_stop.data(), out + dest_offset,
                                                 out_shape64.data(), out_bytes - dest_offset);
            if (rc == vx::kChunkRefused) return fail(rc);  // never handed to HDF5
            if (rc < 0) return fail(-51);
            // A positive result means the chunk has no Blosc2 frame; that one box is read through
            // HDF5 and the walk continues.
            if (rc > 0 &&
                vx::read_box_through_hdf5(dataset_id, type_id, rank, file_start.data(), count.data(),
                                       dest_start.data(), out_shape.data(), data) < 0)
                return fail(-51);
            // Next chunk in row-major order of the touched block.
            int d = rank - 1;
            // Odometer step: the last dimension advances first, and a dimension that wraps resets
            // to 0 and carries left; when dimension 0 wraps, d ends at -1 and every chunk has been
            // visited.
            for (; d >= 0; --d) {
                if (++visit[d] < ntouched[d]) break;
                visit[d] = 0;
            }
            if (d < 0) break;
        }
    }
    if (space.close() < 0) return fail(-8);
    return 0;
}

herr_t H5ARRAYOreadSlice(const char* filename, hbool_t blosc2_support, hid_t dataset_id,
                         hid_t type_id, const hsize_t* start, const hsize_t* stop,
                         const hsize_t* step, void* data) {
    vx::Hid space, mem_space;
    auto fail = [&](herr_t code) {
        vx::ErrorPrintingSuspended quiet;
        mem_space.close();
        space.close();
        return code;
    };
    space.reset(H5Dget_space(dataset_id));
    if (!space) return fail(-1);
    // Every HDF5 call costs its library lock and context on this path, which small reads
    // take thousands of times: the extent query gives the rank as well.
    Dims dims{}, count{};
    // A negative result is an error; ranks beyond H5S_MAX_RANK would overflow the fixed arrays.
    const int rank = H5Sget_simple_extent_dims(space, dims.data(), nullptr);
    if (rank < 0 || rank > H5S_MAX_RANK) return fail(-2);
    // A scalar dataset has no selection to make and is read whole.
    if (rank == 0) {
        if (H5Dread(dataset_id, type_id, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0) return fail(-11);
        space.close();
        return 0;
    }
    bool direct = blosc2_support != 0;
    for (int i = 0; i < rank; ++i) {
        count[i] = get_len_of_range(start[i], stop[i], step[i]);
        // Only stop is compared with the extent, after its count is taken.
        if (stop[i] > dims[i]) {
            std::puts(kRangeExceeded);
            return fail(-4);
        }
        // The b2nd part reader copies contiguous boxes, so any stride other than 1 disables the
        // direct path.
        if (step[i] != 1) direct = false;
    }
    if (direct) {
        // A value that does not parse as a number gives 0 and keeps the direct path.
        if (const char* env = std::getenv("BLOSC2_FILTER")) {
            if (static_cast<int>(std::strtol(env, nullptr, 10)) != 0) direct = false;
        }
    }
    if (direct) {
        const int rc = get_blosc2_slice(filename, dataset_id, type_id, rank, start, stop, data);
        if (rc == 0) return space.close() < 0 ? fail(-5) : 0;
        // A refused chunk is returned as is; every other failure falls through to the HDF5 read
        // below with no output expected from the direct attempt.
        if (rc == vx::kChunkRefused) return fail(rc);
        VX_B2_TRACE("info", "Direct B2ND read failed (%d), reading through HDF5", rc);
    }
    // The fallback path: a strided file selection read into a dense memory dataspace of the
    // per-dimension counts.
    if (H5Sselect_hyperslab(space, H5S_SELECT_SET, start, step, count.data(), nullptr) < 0)
        return fail(-6);
    mem_space.reset(H5Screate_simple(rank, count.data(), nullptr));
    if (!mem_space) return fail(-7);
    if (H5Dread(dataset_id, type_id, mem_space, space, H5P_DEFAULT, data) < 0) return fail(-8);
    if (mem_space.close() < 0) return fail(-9);
    if (space.close() < 0) return fail(-10);
    return 0;
}

// ---------------------------------------------------------------- index readers

herr_t H5ARRAYOinit_readSlice(hid_t dataset_id, hid_t* mem_space_id, hsize_t count) {
    // The dataset's dataspace is opened only to check the dataset has one; the new (1, count)
    // memory dataspace is meant for the readers that take mem_space_id.
    vx::Hid space(H5Dget_space(dataset_id));
    auto fail = [&]() {
        vx::ErrorPrintingSuspended quiet;
        space.close();
        return -1;
    };
    if (!space) return fail();
    const hsize_t shape[2] = {1, count};
    const hid_t mem = H5Screate_simple(2, shape, nullptr);
    if (mem < 0) return fail();
    // On this failure the new memory dataspace is closed too and `*mem_space_id` is left as it
    // was.
    if (space.close() < 0) {
        vx::ErrorPrintingSuspended quiet;
        H5Sclose(mem);
        return -1;
    }
    *mem_space_id = mem;
    return 0;
}

namespace {

// Reads row `row`, elements [start, stop), of a 2-D dataset through `mem_space` (or a memory
// dataspace of its own when that is negative).
herr_t read_row_part(hid_t dataset_id, hid_t mem_space_id, hid_t type_id, hsize_t row,
                     hsize_t start, hsize_t stop, void* data) {
    vx::Hid space, own_mem;
    auto fail = [&]() {
        vx::ErrorPrintingSuspended quiet;
        own_mem.close();
        space.close();
        return -1;
    };
    // Checked before opening anything, so nothing needs closing; stop == start gives a
    // zero-element read.
    if (stop < start) return -1;
    space.reset(H5Dget_space(dataset_id));
    if (!space) return fail();
    const hsize_t offset[2] = {row, start};
    const hsize_t stride[2] = {1, 1};
    // Row 3, start 10, stop 25 selects offset (3, 10) with count (1, 15), fifteen elements.
    const hsize_t count[2] = {1, stop - start};
    if (H5Sselect_hyperslab(space, H5S_SELECT_SET, offset, stride, count, nullptr) < 0)
        return fail();
    // A negative identifier asks for a memory dataspace made for this call only and closed here.
    if (mem_space_id < 0) {
        own_mem.reset(H5Screate_simple(2, count, nullptr));
        if (!own_mem) return fail();
        mem_space_id = own_mem;
    }
    if (H5Dread(dataset_id, type_id, mem_space_id, space, H5P_DEFAULT, data) < 0) return fail();
    if (own_mem.close() < 0 || space.close() < 0) return fail();
    return 0;
}

}  // namespace

herr_t H5ARRAYOread_readSlice(hid_t dataset_id, hid_t type_id, hsize_t row, hsize_t start,
                              hsize_t stop, void* data) {
    // H5I_INVALID_HID is negative, so each call builds and closes its own memory dataspace.
    return read_row_part(dataset_id, H5I_INVALID_HID, type_id, row, start, stop, data);
}

herr_t H5ARRAYOread_readSortedSlice(hid_t dataset_id, hid_t mem_space_id, hid_t type_id,
                                    hsize_t row, hsize_t start, hsize_t stop, void* data) {
    // H5S_ALL (0) would make HDF5 read the whole dataset into the caller's slice buffer.
    if (mem_space_id <= 0) return -1;
    // HDF5 fails the read unless the caller's dataspace holds exactly stop - start elements, as
    // one from H5ARRAYOinit_readSlice with that count does.
    return read_row_part(dataset_id, mem_space_id, type_id, row, start, stop, data);
}

herr_t H5ARRAYOread_readBoundsSlice(hid_t dataset_id, hid_t mem_space_id, hid_t type_id,
                                    hsize_t row, hsize_t start, hsize_t stop, void* data) {
    // H5S_ALL (0) would make HDF5 read the whole dataset into the caller's slice buffer.
    if (mem_space_id <= 0) return -1;
    // Identical to the sorted reader; the two names serve separate callers.
    return read_row_part(dataset_id, mem_space_id, type_id, row, start, stop, data);
}

herr_t H5ARRAYOreadSliceLR(hid_t dataset_id, hid_t type_id, hsize_t start, hsize_t stop,
                           void* data) {
    vx::Hid space, mem_space;
    auto fail = [&]() {
        vx::ErrorPrintingSuspended quiet;
        mem_space.close();
        space.close();
        return -1;
    };
    if (stop < start) return -1;
    space.reset(H5Dget_space(dataset_id));
    if (!space) return fail();
    const hsize_t stride = 1;
    // start 4 and stop 10 select six consecutive elements from position 4.
    const hsize_t count = stop - start;
    if (H5Sselect_hyperslab(space, H5S_SELECT_SET, &start, &stride, &count, nullptr) < 0)
        return fail();
    mem_space.reset(H5Screate_simple(1, &count, nullptr));
    if (!mem_space) return fail();
    if (H5Dread(dataset_id, type_id, mem_space, space, H5P_DEFAULT, data) < 0) return fail();
    if (mem_space.close() < 0 || space.close() < 0) return fail();
    return 0;
}

