// Optimised array access: H5ARRAYOmake, the slice reader with its direct Blosc2 path, and
// the index readers.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "array_opt.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <blosc2.h>
#include <b2nd.h>

#include "b2nd_blocks.h"
#include "blosc2_filter.h"
#include "blosc2_trace.h"
#include "chunk_frame.h"
#include "file_bytes.h"
#include "filter_pipeline.h"
#include "vellix/h5handle.h"
#include "utils.h"

namespace {

using Dims = std::array<hsize_t, H5S_MAX_RANK>;
using Dims64 = std::array<std::int64_t, H5S_MAX_RANK>;

constexpr H5Z_filter_t kFilterBlosc = 32001;  // the c-blosc filter's registered id

constexpr const char* kRangeExceeded = "Asking for a range of rows exceeding the available ones!.";

std::atomic<std::uint64_t> g_direct_chunk_reads{0};

struct B2ndFree {
    void operator()(b2nd_array_t* a) const noexcept { b2nd_free(a); }
};
using B2ndPtr = std::unique_ptr<b2nd_array_t, B2ndFree>;

// Whether the stored bytes are the elements of `type_id` as they are: same type, no
// variable-length parts, and the size the Blosc2 filter recorded.
bool stored_as_memory_type(hid_t dataset_id, hid_t type_id, std::uint32_t typesize) {
    if (H5Tget_size(type_id) != typesize) return false;
    if (H5Tdetect_class(type_id, H5T_VLEN) != 0 || H5Tis_variable_str(type_id) != 0) return false;
    vx::Hid stored(H5Dget_type(dataset_id));
    return stored && H5Tequal(stored, type_id) > 0;
}

// Reads the box [file_start, file_start + count) of the dataset through HDF5 into the box at
// `dest_start` of the output (shape `out_shape`).
int read_part_through_hdf5(hid_t dataset_id, hid_t type_id, int rank, const hsize_t* file_start,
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

}  // namespace

std::uint64_t vx::b2nd_direct_chunk_reads() noexcept {
    return g_direct_chunk_reads.load(std::memory_order_relaxed);
}

hid_t H5ARRAYOmake(hid_t loc_id, const char* dset_name, const char* obversion, int rank,
                   const hsize_t* dims, int extdim, hid_t type_id, const hsize_t* dims_chunk,
                   std::uint64_t block_size, const void* fill_data, int compress,
                   const char* complib, int shuffle, int fletcher32, hbool_t track_times,
                   const void* data) {
    vx::ArrayCreation a =
        vx::array_creation(loc_id, dset_name, obversion, rank, dims, extdim, type_id, dims_chunk,
                           fill_data, compress, complib, shuffle, fletcher32, track_times, data);
    a.quiet_cleanup = true;
    a.pipeline.blosc2 = vx::Blosc2Values::block_size;
    a.pipeline.blosc2_blocksize = block_size;
    return vx::create_array_dataset(a);
}

namespace {
// The part [slice_start, slice_stop) of the b2nd frame stored in `bytes` (`stored`), decoded
// into `dest` as read_chunk_slice_b2nd does once it has the stored bytes.
int decode_b2nd_part(const unsigned char* bytes, const vx::StoredChunk& stored, int rank,
                     const hsize_t* chunk_shape, std::int32_t typesize,
                     const std::int64_t* slice_start, const std::int64_t* slice_stop, void* dest,
                     const std::int64_t* dest_shape, std::int64_t dest_size,
                     size_t* touched = nullptr);

// read_chunk_slice_b2nd, also giving the bytes of the blocks the part needed in `*touched`.
int read_b2nd_part(vx::B2ndChunkSource& src, hid_t dataset_id, const hsize_t* chunk_coords,
                   int rank, const hsize_t* chunk_shape, std::int32_t typesize,
                   const std::int64_t* slice_start, const std::int64_t* slice_stop, void* dest,
                   const std::int64_t* dest_shape, std::int64_t dest_size, size_t* touched);
}  // namespace

int read_chunk_slice_b2nd(vx::B2ndChunkSource& src, hid_t dataset_id, const hsize_t* chunk_coords,
                          int rank, const hsize_t* chunk_shape, std::int32_t typesize,
                          const std::int64_t* slice_start, const std::int64_t* slice_stop,
                          void* dest, const std::int64_t* dest_shape, std::int64_t dest_size) {
    return read_b2nd_part(src, dataset_id, chunk_coords, rank, chunk_shape, typesize, slice_start,
                          slice_stop, dest, dest_shape, dest_size, nullptr);
}

namespace {

int read_b2nd_part(vx::B2ndChunkSource& src, hid_t dataset_id, const hsize_t* chunk_coords,
                   int rank, const hsize_t* chunk_shape, std::int32_t typesize,
                   const std::int64_t* slice_start, const std::int64_t* slice_stop, void* dest,
                   const std::int64_t* dest_shape, std::int64_t dest_size, size_t* touched) {
    if (rank < 1 || rank > B2ND_MAX_DIM || typesize <= 0) return -1;
    Dims offset{};
    std::uint64_t chunk_bytes = static_cast<std::uint64_t>(typesize);
    for (int i = 0; i < rank; ++i) {
        if (chunk_shape[i] == 0 ||
            __builtin_mul_overflow(chunk_coords[i], chunk_shape[i], &offset[i]) ||
            __builtin_mul_overflow(chunk_bytes, chunk_shape[i], &chunk_bytes))
            return -1;
    }
    const size_t bound = vx::blosc2_frame_bound(chunk_bytes);
    if (bound == 0) return -1;

    vx::StoredChunk stored;
    switch (vx::read_stored_chunk(dataset_id, offset.data(), src.buffer, stored, bound)) {
        case vx::ChunkStatus::ok: break;
        case vx::ChunkStatus::unstored: return 1;  // HDF5 supplies the fill values
        case vx::ChunkStatus::error:
            VX_B2_TRACE("error", "Cannot read the stored chunk (too large, or HDF5 failed)");
            return -1;
    }
    return decode_b2nd_part(src.buffer.data(), stored, rank, chunk_shape, typesize, slice_start,
                            slice_stop, dest, dest_shape, dest_size, touched);
}

int decode_b2nd_part(const unsigned char* bytes, const vx::StoredChunk& stored, int rank,
                     const hsize_t* chunk_shape, std::int32_t typesize,
                     const std::int64_t* slice_start, const std::int64_t* slice_stop, void* dest,
                     const std::int64_t* dest_shape, std::int64_t dest_size, size_t* touched) {
    // Stored with the one filter skipped: no frame, the bytes are the elements.
    if (stored.filter_mask != 0) return 1;

    // The frame must fit in what HDF5 returned before the decoder sees it: a truncated chunk
    // claims more bytes than are there.
    vx::FrameLengths lengths;
    if (!vx::blosc2_frame_lengths(bytes, stored.size, lengths)) {
        VX_B2_TRACE("error", "Stored chunk (%zu bytes) holds no complete Blosc2 frame",
                    stored.size);
        return -1;
    }
    b2nd_array_t* raw = nullptr;
    // The frame is only read (copy false): the decoder never writes into it.
    const int rc = b2nd_from_cframe(const_cast<unsigned char*>(bytes),
                                    static_cast<std::int64_t>(lengths.frame), false, &raw);
    B2ndPtr array(raw);
    if (rc < 0 || !array) {
        VX_B2_TRACE("error", "Cannot open B2ND array from the stored chunk");
        return -1;
    }
    if (array->ndim != rank) {
        VX_B2_TRACE("error", "B2ND array rank (%hhd) != chunk rank (%d)", array->ndim, rank);
        return -1;
    }
    for (int i = 0; i < rank; ++i) {
        if (array->shape[i] != static_cast<std::int64_t>(chunk_shape[i]) ||
            array->chunkshape[i] != static_cast<std::int32_t>(chunk_shape[i])) {
            VX_B2_TRACE("error", "B2ND array shape[%d] (%ld) != chunk shape[%d] (%lu)", i,
                        static_cast<long>(array->shape[i]), i,
                        static_cast<unsigned long>(chunk_shape[i]));
            return -1;
        }
    }
    // One chunk of one super-chunk, as the filter writes it (its size padded to whole
    // blocks, so not compared with the chunk's).
    if (array->sc == nullptr || array->sc->typesize != typesize || array->sc->nchunks != 1) {
        VX_B2_TRACE("error", "B2ND array type size or chunk count differ from the chunk's (%d)",
                    typesize);
        return -1;
    }
    if (touched != nullptr) {
        size_t n = static_cast<size_t>(typesize);
        for (int i = 0; i < rank; ++i) {
            const std::int64_t b = std::max<std::int64_t>(array->blockshape[i], 1);
            const std::int64_t nb = (slice_stop[i] + b - 1) / b - slice_start[i] / b;
            n *= static_cast<size_t>(std::max<std::int64_t>(nb, 0) * b);
        }
        *touched = n;
    }
    // A whole chunk into a buffer of its own shape: decoded in one go.
    bool whole = dest_size == static_cast<std::int64_t>(array->sc->typesize) * array->nitems;
    for (int i = 0; i < rank && whole; ++i) {
        whole = slice_start[i] == 0 && slice_stop[i] == array->shape[i] &&
                dest_shape[i] == array->shape[i];
    }
    if (whole) {
        if (b2nd_to_cbuffer(array.get(), dest, dest_size) != 0) {
            VX_B2_TRACE("error", "Failed decoding the B2ND array of the stored chunk");
            return -1;
        }
        g_direct_chunk_reads.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    // Straight into the output, decoding only the blocks the part touches.
    if (b2nd_get_slice_cbuffer_into(array.get(), slice_start, slice_stop, dest, dest_shape,
                                    dest_size) != 0) {
        VX_B2_TRACE("error", "Failed getting slice of B2ND array from the stored chunk");
        return -1;
    }
    g_direct_chunk_reads.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

}  // namespace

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

    std::array<unsigned, 7> values{};
    {
        // Most datasets have no Blosc2 filter: asking must print nothing.
        vx::ErrorPrintingSuspended quiet;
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
    if (H5Pget_nfilters(dcpl) != 1) {
        VX_B2_TRACE("info", "Filters besides Blosc2, reading through HDF5");
        return fail(-12);
    }
    if (rank < 2 || rank > BLOSC2_B2ND_MAX_RANK) return fail(-15);
    Dims chunk{}, dims{};
    if (H5Pget_chunk(dcpl, rank, chunk.data()) != rank) return fail(-4);
    if (dcpl.close() < 0) return fail(-4);
    if (H5Sget_simple_extent_dims(space, dims.data(), nullptr) < 0) return fail(-1);

    vx::B2ndChunkSource src;
    if (typesize == 0 || !stored_as_memory_type(dataset_id, type_id, typesize)) return fail(-14);

    // The output: shape stop - start, C order.
    Dims out_shape{}, first{}, ntouched{}, visit{};
    Dims64 out_shape64{};
    std::int64_t out_bytes = typesize;
    bool empty = false;
    for (int i = 0; i < rank; ++i) {
        if (stop[i] > dims[i]) return fail(-16);
    }
    for (int i = 0; i < rank; ++i) {
        if (stop[i] <= start[i]) {
            empty = true;
            break;
        }
        out_shape[i] = stop[i] - start[i];
        out_shape64[i] = static_cast<std::int64_t>(out_shape[i]);
        out_bytes *= out_shape64[i];
        first[i] = start[i] / chunk[i];
        ntouched[i] = (stop[i] + chunk[i] - 1) / chunk[i] - first[i];
    }
    if (!empty) {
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
                const hsize_t ce = std::min(cs + chunk[i], dims[i]);
                const hsize_t lo = std::max(cs, start[i]);
                const hsize_t hi = std::min(ce, stop[i]);
                in_start[i] = static_cast<std::int64_t>(lo - cs);
                in_stop[i] = static_cast<std::int64_t>(hi - cs);
                file_start[i] = lo;
                count[i] = hi - lo;
                dest_start[i] = lo - start[i];
                dest_offset =
                    dest_offset * out_shape64[i] + static_cast<std::int64_t>(dest_start[i]);
            }
            dest_offset *= typesize;
            const int rc = read_chunk_slice_b2nd(src, dataset_id, coords.data(), rank, chunk.data(),
                                                 static_cast<std::int32_t>(typesize),
                                                 in_start.data(), in_stop.data(), out + dest_offset,
                                                 out_shape64.data(), out_bytes - dest_offset);
            if (rc < 0) return fail(-51);
            if (rc > 0 &&
                read_part_through_hdf5(dataset_id, type_id, rank, file_start.data(), count.data(),
                                       dest_start.data(), out_shape.data(), data) < 0)
                return fail(-51);
            // Next chunk in row-major order of the touched block.
            int d = rank - 1;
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
    const int rank = H5Sget_simple_extent_dims(space, dims.data(), nullptr);
    if (rank < 0 || rank > H5S_MAX_RANK) return fail(-2);
    if (rank == 0) {
        if (H5Dread(dataset_id, type_id, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0) return fail(-11);
        space.close();
        return 0;
    }
    bool direct = blosc2_support != 0;
    for (int i = 0; i < rank; ++i) {
        count[i] = get_len_of_range(start[i], stop[i], step[i]);
        if (stop[i] > dims[i]) {
            std::puts(kRangeExceeded);
            return fail(-4);
        }
        if (step[i] != 1) direct = false;
    }
    if (direct) {
        if (const char* env = std::getenv("BLOSC2_FILTER")) {
            if (static_cast<int>(std::strtol(env, nullptr, 10)) != 0) direct = false;
        }
    }
    if (direct) {
        const int rc = get_blosc2_slice(filename, dataset_id, type_id, rank, start, stop, data);
        if (rc == 0) return space.close() < 0 ? fail(-5) : 0;
        VX_B2_TRACE("info", "Direct B2ND read failed (%d), reading through HDF5", rc);
    }
    if (H5Sselect_hyperslab(space, H5S_SELECT_SET, start, step, count.data(), nullptr) < 0)
        return fail(-6);
    mem_space.reset(H5Screate_simple(rank, count.data(), nullptr));
    if (!mem_space) return fail(-7);
    if (H5Dread(dataset_id, type_id, mem_space, space, H5P_DEFAULT, data) < 0) return fail(-8);
    if (mem_space.close() < 0) return fail(-9);
    if (space.close() < 0) return fail(-10);
    return 0;
}

// ---------------------------------------------------------------- the node's slice reader

namespace {

std::atomic<std::uint64_t> g_hits{0}, g_cached{0}, g_whole{0}, g_partial{0}, g_hdf5_parts{0},
    g_hdf5_reads{0}, g_written{0}, g_file_parts{0}, g_file_chunks{0}, g_file_points{0},
    g_from_file{0};

// What the reads from the file's bytes return when the file could not be read where the
// elements are stored (it ends earlier, or an I/O error): never retried through HDF5, which
// reads the missing bytes of a file under the POSIX driver as zeros.  Only in a file open
// for reading: in one open for writing, storage HDF5 allocated but has not written yet may
// lie past the file's end until the file is flushed, and HDF5 reads those bytes (as zeros).
constexpr int kUnreadable = -13;
// What read_from_file returns for a part HDF5 must read.
constexpr int kThroughHdf5 = 2;
// Bytes between two runs read (into a scratch buffer) rather than paid for with another
// system call, and the most bytes one read of points spans.
constexpr size_t kGapBytes = 4096;
// The most chunks a dataset read from the file's bytes may have where HDF5 cannot list them
// in one walk (1.10): it finds a chunk's address by walking the dataset's chunk index from
// its start, so looking up every chunk of a dataset costs the square of their number
// (seconds for tens of thousands), where reading through HDF5 looks each one up in its index
// directly.  Where it can (1.14), one walk lists them all (vx::ChunkLocations).
constexpr std::uint64_t kMaxLocatedChunks = 1024;
std::uint64_t max_located_chunks() {
    return vx::ChunkLocations::walks() ? vx::ChunkLocations::kMaxWalked : kMaxLocatedChunks;
}
constexpr size_t kPointSpan = size_t{1} << 18;

void tally(std::atomic<std::uint64_t>& c) {
    c.fetch_add(1, std::memory_order_relaxed);
}

// What the readers return when the dataset a read from the file's bytes was for was retired
// while it ran (or before: a caller may hold its identifier without the interpreter lock
// while another thread closes the node): a failed read.
constexpr int kClosedMeanwhile = -8;

// Visits the runs of the box [in_start, in_stop) of a C-order block of shape `shape` that
// goes into the box at `dest_start` of the C-order array of shape `out_shape`: `fn(src,
// dest, bytes)` gets each run's byte offsets in the block and in the array, in C order;
// trailing dimensions the box spans whole on both sides make one run.  Stops, false, at the
// first run `fn` refuses.
template <class Fn>
bool for_each_run(const hsize_t* shape, const std::int64_t* in_start, const std::int64_t* in_stop,
                  const hsize_t* out_shape, const hsize_t* dest_start, int rank, size_t elsize,
                  Fn&& fn) {
    Dims sstride{}, dstride{}, n{}, idx{};
    sstride[rank - 1] = dstride[rank - 1] = elsize;
    for (int d = rank - 2; d >= 0; --d) {
        sstride[d] = sstride[d + 1] * shape[d + 1];
        dstride[d] = dstride[d + 1] * out_shape[d + 1];
    }
    std::uint64_t s0 = 0;
    size_t d0 = 0;
    for (int d = 0; d < rank; ++d) {
        s0 += static_cast<std::uint64_t>(in_start[d]) * sstride[d];
        d0 += dest_start[d] * dstride[d];
        n[d] = static_cast<hsize_t>(in_stop[d] - in_start[d]);
    }
    int inner = rank - 1;
    size_t run = n[inner] * elsize;
    while (inner > 0 && n[inner] == shape[inner] && n[inner] == out_shape[inner]) {
        --inner;
        run *= n[inner];
    }
    for (;;) {
        std::uint64_t so = s0;
        size_t dof = d0;
        for (int d = 0; d < inner; ++d) {
            so += idx[d] * sstride[d];
            dof += idx[d] * dstride[d];
        }
        if (!fn(so, dof, run)) return false;
        int d = inner - 1;
        for (; d >= 0; --d) {
            if (++idx[d] < n[d]) break;
            idx[d] = 0;
        }
        if (d < 0) return true;
    }
}

// Copies the box [in_start, in_stop) of a C-order chunk of shape `chunk` at `src` into the
// box at `dest_start` of the C-order array of shape `out_shape` at `out`.
void copy_box(const unsigned char* src, const hsize_t* chunk, const std::int64_t* in_start,
              const std::int64_t* in_stop, unsigned char* out, const hsize_t* out_shape,
              const hsize_t* dest_start, int rank, size_t elsize) {
    for_each_run(chunk, in_start, in_stop, out_shape, dest_start, rank, elsize,
                 [&](std::uint64_t so, size_t dof, size_t run) {
                     std::memcpy(out + dof, src + so, run);
                     return true;
                 });
}

struct FreeBytes {
    void operator()(unsigned char* p) const noexcept { std::free(p); }
};
using Bytes = std::unique_ptr<unsigned char, FreeBytes>;

}  // namespace

vx::ArrayReadCounters vx::array_read_counters() noexcept {
    auto get = [](const std::atomic<std::uint64_t>& c) {
        return c.load(std::memory_order_relaxed);
    };
    ArrayReadCounters c;
    c.cache_hits = get(g_hits);
    c.cached = get(g_cached);
    c.whole_direct = get(g_whole);
    c.b2nd_partial = get(g_partial);
    c.hdf5_parts = get(g_hdf5_parts);
    c.hdf5_reads = get(g_hdf5_reads);
    c.chunks_written = get(g_written);
    c.file_parts = get(g_file_parts);
    c.file_chunks = get(g_file_chunks);
    c.file_points = get(g_file_points);
    c.b2nd_from_file = get(g_from_file);
    c.b2nd_file_bytes = vx::B2ndBlockReader::bytes_read();
    return c;
}

namespace {}  // namespace

struct vx::ArrayReader::State {
    // contig: a contiguous dataset, read from the file's bytes as one chunk of its extent.
    enum class Kind { hdf5, raw, blosc, blosc2, contig };

    hid_t dataset = H5I_INVALID_HID, type = H5I_INVALID_HID;
    std::uint64_t epoch = 0;
    bool loaded = false;
    int rank = 0;
    Dims dims{}, chunk{}, grid{};
    Dims64 chunk64{};
    vx::Hid space;      // the file dataspace, extent `dims`
    vx::Hid mem_space;  // the last memory dataspace, extent mem_count
    Dims mem_count{};
    int mem_rank = -1;
    Kind kind = Kind::hdf5;
    size_t elsize = 0, chunk_bytes = 0, budget = 0;
    // The Blosc filter's settings (kind blosc): level, shuffle, item size, compressor code
    // (negative: the filter's default).
    int b_clevel = 5, b_shuffle = 1, b_compcode = -1;
    size_t b_typesize = 1;
    vx::ChunkBuffer packed;

    // Decoded chunks, most recently used first, by linear chunk index.
    struct Entry {
        std::uint64_t key;
        Bytes data;
        std::uint32_t hits = 0;
    };
    std::list<Entry> lru;
    std::unordered_map<std::uint64_t, std::list<Entry>::iterator> index;
    size_t used = 0;
    Bytes spare;  // the last dropped chunk's buffer, for the next one kept
    // Blosc2 chunks lately read in part: asked for again, they are decoded whole and kept.
    // The Blosc2 chunks lately read in part, with the bytes of blocks decoded for them: a
    // chunk is decoded whole and kept once its parts have cost about as much as that would
    // (then keeping it costs at most about twice what the best choice in hindsight would).
    struct Recent {
        std::uint64_t key;
        size_t spent;
    };
    std::array<Recent, 64> recent{};
    size_t nrecent = 0, recent_at = 0;
    // Kept chunks that were used again before they went, and those that were not: when the
    // slices move over more chunks than the cache holds, decoding Blosc2 chunks whole to keep
    // them only costs, so parts are decoded block by block until that changes (the counts
    // decay, so the reader tries keeping chunks again now and then).
    std::uint32_t useful = 0, wasted = 0, declined = 0;
    vx::B2ndChunkSource src;
    vx::ChunkBuffer scratch;
    // Reads from the file's bytes (unfiltered chunks, contiguous datasets): the file, looked
    // up once per dataset identifier (`file_of`; `file_ok` when it may be read so); whether
    // HDF5's unwritten data was flushed since the last load (and a read deferred to HDF5
    // before that); where the chunks (or the contiguous elements) are; the buffers of a read.
    vx::DirectFile file;
    hid_t file_of = H5I_INVALID_HID;
    bool file_ok = false, flushed = false, deferred = false;
    vx::ChunkLocations locations;
    vx::StoredLocation contig_at;
    std::vector<struct iovec> iov;
    vx::ChunkBuffer gap;
    std::vector<std::pair<std::uint64_t, size_t>> points;
    // Whether this read went to the file's descriptor (see read_outlived_dataset).
    bool used_fd = false;
    // Whether a chunked dataset has few enough chunks for their stored bytes to be located
    // and read directly (max_located_chunks): unfiltered chunks, Blosc2 blocks.
    bool few_chunks = false;

    // Blosc2 parts read from their blocks' stored bytes alone (the file read directly).
    vx::B2ndBlockReader b2blocks;

    void clear() {
        flushed = deferred = false;
        locations.clear();
        b2blocks.clear();
        index.clear();
        lru.clear();
        spare.reset();
        used = 0;
        nrecent = recent_at = 0;
        useful = wasted = declined = 0;
    }
    bool keeping_pays() {
        if (wasted <= useful + 4) return true;
        if (++declined >= 256) {
            declined = 0;
            wasted /= 2;
        }
        return false;
    }

    // What a read from the file's bytes that came up short returns: kUnreadable, or, in a
    // file open for writing, `through_hdf5` (see kUnreadable).
    int unreadable(int through_hdf5) const { return file.writable ? through_hdf5 : kUnreadable; }
    bool load(hid_t dataset_id, hid_t type_id);
    // Loads the dataset again unless what is kept is still for it, for `type_id` and for the
    // current data epoch (taken before anything is read: a write noted from then on drops
    // what this read keeps).  false when the load failed (HDF5's error stack says why).
    bool ready(hid_t dataset_id, hid_t type_id) {
        const std::uint64_t now = vx::data_epoch();
        if (loaded && dataset == dataset_id && type == type_id && epoch == now) return true;
        loaded = false;
        if (!load(dataset_id, type_id)) {
            vx::ErrorPrintingSuspended quiet;
            space.close();
            return false;
        }
        dataset = dataset_id;
        type = type_id;
        epoch = now;
        loaded = true;
        return true;
    }
    bool load_contiguous();
    bool direct_ready(hid_t dataset_id);
    int read_box(std::uint64_t addr, const hsize_t* shape, const std::int64_t* in_start,
                 const std::int64_t* in_stop, unsigned char* out, const hsize_t* out_shape,
                 const hsize_t* dest_start);
    int read_from_file(hid_t dataset_id, const hsize_t* coords, std::uint64_t key, bool whole,
                       const std::int64_t* in_start, const std::int64_t* in_stop,
                       unsigned char* out, const hsize_t* out_shape, const hsize_t* dest_start);
    int read_points(hid_t dataset_id, size_t n, const hsize_t* coords, unsigned char* out);
    // The chunk at element `offset`, unfiltered or Blosc, into `dest` (chunk_bytes): 0 read,
    // 1 not stored or stored with its filter skipped (HDF5 reads it), -1 failure.
    int read_chunk(hid_t dataset_id, const hsize_t* offset, unsigned char* dest) {
        vx::StoredChunk stored;
        if (kind == Kind::raw) {
            switch (vx::read_stored_chunk_into(dataset_id, offset, dest, chunk_bytes, stored)) {
                case vx::ChunkStatus::ok: return stored.size == chunk_bytes ? 0 : -1;
                case vx::ChunkStatus::unstored: return 1;
                case vx::ChunkStatus::error: return -1;
            }
            return -1;
        }
        switch (vx::read_stored_chunk(dataset_id, offset, src.buffer, stored, stored_bound())) {
            case vx::ChunkStatus::ok: break;
            case vx::ChunkStatus::unstored: return 1;
            case vx::ChunkStatus::error: return -1;
        }
        return decode_stored(src.buffer.data(), stored, dest);
    }
    // The most stored bytes one chunk may take.
    size_t stored_bound() const {
        if (kind == Kind::raw) return chunk_bytes;
        if (kind == Kind::blosc2) return vx::blosc2_frame_bound(chunk_bytes);
        return chunk_bytes + chunk_bytes / 8 + 1024;  // Blosc never grows a chunk much
    }
    // The stored bytes of one unfiltered or Blosc chunk, `stored`, as its elements into
    // `dest` (chunk_bytes): 0, 1 (stored in a way HDF5 must read) or -1.
    int decode_stored(const unsigned char* bytes, const vx::StoredChunk& stored,
                      unsigned char* dest) {
        if (kind == Kind::raw || stored.filter_mask != 0) {
            // Unfiltered, or stored with the filter skipped (it could not make the chunk
            // smaller): the bytes are the elements, when there are exactly a chunk's worth.
            if (stored.size != chunk_bytes) return kind == Kind::raw ? -1 : 1;
            std::memcpy(dest, bytes, chunk_bytes);
            return 0;
        }
        return vx::blosc1_decode_chunk(bytes, stored.size, dest, chunk_bytes) ? 0 : -1;
    }
    int read_chunks(hid_t dataset_id, hid_t type_id, const hsize_t* start, const hsize_t* stop,
                    void* data);
    int read_whole(hid_t dataset_id, const hsize_t* coords, const std::int64_t* in_start,
                   const std::int64_t* in_stop, unsigned char* out, const hsize_t* out_shape,
                   const std::int64_t* out_shape64, std::int64_t out_bytes,
                   const hsize_t* dest_start, std::int64_t dest_offset);
    const unsigned char* chunk_for_part(hid_t dataset_id, const hsize_t* coords, std::uint64_t key,
                                        int* rc);
    Recent* recent_entry(std::uint64_t key) {
        for (size_t i = 0; i < nrecent; ++i) {
            if (recent[i].key == key) return &recent[i];
        }
        return nullptr;
    }
    void spent_on(std::uint64_t key, size_t bytes) {
        if (Recent* r = recent_entry(key)) {
            r->spent += bytes;
            return;
        }
        recent[recent_at] = Recent{key, bytes};
        recent_at = (recent_at + 1) % recent.size();
        nrecent = std::min(nrecent + 1, recent.size());
    }
    // Room for one more chunk (the least recently used ones go); null when it cannot be kept.
    unsigned char* make_room() {
        if (chunk_bytes == 0 || chunk_bytes > budget) return nullptr;
        while (!lru.empty() && used + chunk_bytes > budget) {
            ++(lru.back().hits ? useful : wasted);
            if (useful + wasted >= 64) {
                useful /= 2;
                wasted /= 2;
            }
            index.erase(lru.back().key);
            // The buffer is used again: a fresh one of this size would cost page faults.
            if (!spare) spare = std::move(lru.back().data);
            lru.pop_back();
            used -= chunk_bytes;
        }
        if (spare) return spare.release();
        return static_cast<unsigned char*>(std::malloc(chunk_bytes));
    }
    void keep(std::uint64_t key, unsigned char* bytes) {
        lru.push_front(Entry{key, Bytes(bytes)});
        index[key] = lru.begin();
        used += chunk_bytes;
    }
};

// The chunk-cache size the dataset was opened with (its own setting, else its file's).
static size_t chunk_cache_bytes(hid_t dataset_id) {
    size_t nslots = 0, nbytes = 0;
    double w0 = 0;
    vx::Hid dapl(H5Dget_access_plist(dataset_id));
    if (!dapl || H5Pget_chunk_cache(dapl, &nslots, &nbytes, &w0) < 0) return 0;
    if (nbytes != H5D_CHUNK_CACHE_NBYTES_DEFAULT) return nbytes;
    vx::Hid file(H5Iget_file_id(dataset_id));
    if (!file) return 0;
    vx::Hid fapl(H5Fget_access_plist(file));
    int mdc = 0;
    if (!fapl || H5Pget_cache(fapl, &mdc, &nslots, &nbytes, &w0) < 0) return 0;
    return nbytes;
}

bool vx::ArrayReader::State::load(hid_t dataset_id, hid_t type_id) {
    clear();
    mem_space.close();
    mem_rank = -1;
    kind = Kind::hdf5;
    space.reset(H5Dget_space(dataset_id));
    if (!space) return false;
    rank = H5Sget_simple_extent_dims(space, dims.data(), nullptr);
    if (rank < 0 || rank > H5S_MAX_RANK) return false;
    if (rank == 0) return true;
    vx::Hid dcpl(H5Dget_create_plist(dataset_id));
    if (!dcpl) return false;
    const H5D_layout_t layout = H5Pget_layout(dcpl);
    if (layout != H5D_CONTIGUOUS &&
        (layout != H5D_CHUNKED || H5Pget_chunk(dcpl, rank, chunk.data()) != rank))
        return true;
    // Elements copied as stored: the memory type must be the stored one, of fixed size.
    {
        vx::Hid stored(H5Dget_type(dataset_id));
        if (!stored || H5Tequal(stored, type_id) <= 0) return true;
        const H5T_class_t cls = H5Tget_class(type_id);
        if (cls == H5T_REFERENCE || cls == H5T_VLEN || H5Tdetect_class(type_id, H5T_VLEN) != 0 ||
            H5Tis_variable_str(type_id) != 0)
            return true;
    }
    elsize = H5Tget_size(type_id);
    if (elsize == 0) return true;
    if (layout == H5D_CONTIGUOUS) return load_contiguous();
    std::uint64_t bytes = elsize, nchunks = 1;
    for (int i = 0; i < rank; ++i) {
        if (chunk[i] == 0 || __builtin_mul_overflow(bytes, chunk[i], &bytes)) return true;
        chunk64[i] = static_cast<std::int64_t>(chunk[i]);
        grid[i] = (dims[i] + chunk[i] - 1) / chunk[i];
        if (__builtin_mul_overflow(nchunks, std::max<hsize_t>(grid[i], 1), &nchunks)) return true;
    }
    few_chunks = nchunks <= max_located_chunks();
    if (bytes > std::numeric_limits<size_t>::max() / 2) return true;
    chunk_bytes = static_cast<size_t>(bytes);
    const int nfilters = H5Pget_nfilters(dcpl);
    if (nfilters == 0) {
        kind = Kind::raw;
    } else if (nfilters == 1) {
        std::array<unsigned, 7> values{};
        size_t nvalues = values.size();
        unsigned flags = 0;
        const H5Z_filter_t id =
            H5Pget_filter2(dcpl, 0, &flags, &nvalues, values.data(), 0, nullptr, nullptr);
        if (id == FILTER_BLOSC2 && rank >= 2 && rank <= BLOSC2_B2ND_MAX_RANK &&
            std::min(nvalues, values.size()) >= 3 && values[2] == elsize)
            kind = Kind::blosc2;
        // c-blosc 1 compresses at most 2 GB at once.
        else if (id == kFilterBlosc && chunk_bytes <= (size_t{1} << 31) - 256) {
            kind = Kind::blosc;
            // The filter's own defaults where the entries stop short.
            const size_t n = std::min(nvalues, values.size());
            b_typesize = n > 2 && values[2] != 0 ? values[2] : 1;
            b_clevel = n > 4 ? static_cast<int>(values[4]) : 5;
            b_shuffle = n > 5 ? static_cast<int>(values[5]) : 1;
            b_compcode = n > 6 ? static_cast<int>(values[6]) : -1;
        }
    }
    budget = chunk_cache_bytes(dataset_id);
    return true;
}

// A contiguous dataset as one chunk of its whole extent, read from the file's bytes only
// (whether the file allows it is known at the first read).
bool vx::ArrayReader::State::load_contiguous() {
    std::uint64_t bytes = elsize;
    for (int i = 0; i < rank; ++i) {
        if (dims[i] == 0) return true;  // nothing stored, nothing to read
        if (__builtin_mul_overflow(bytes, dims[i], &bytes)) return true;
        chunk[i] = dims[i];
        chunk64[i] = static_cast<std::int64_t>(dims[i]);
        grid[i] = 1;
    }
    if (bytes > std::numeric_limits<size_t>::max() / 2) return true;
    chunk_bytes = static_cast<size_t>(bytes);
    kind = Kind::contig;
    budget = 0;  // never kept: parts are read as they are asked for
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
        file_ok = vx::open_direct_file(dataset_id, file);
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
    if (!gap.reserve(kGapBytes)) throw std::bad_alloc();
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
            case vx::ChunkStatus::error: H5Eclear2(H5E_DEFAULT); return 1;
        }
        // Anything but a chunk's worth of plain elements is HDF5's to read (or refuse).
        if (at.size != chunk_bytes || at.filter_mask != 0) return 1;
        if (!whole && recent_entry(key) != nullptr && keeping_pays()) {
            if (unsigned char* room = make_room()) {
                Bytes held(room);
                used_fd = true;
                if (!vx::read_file_bytes(file, at.addr, room, chunk_bytes))
                    return unreadable(kThroughHdf5);
                keep(key, held.release());
                tally(g_cached);
                tally(g_file_chunks);
                copy_box(room, chunk.data(), in_start, in_stop, out, out_shape, dest_start, rank,
                         elsize);
                return 0;
            }
        }
    }
    const int rc = read_box(at.addr, chunk.data(), in_start, in_stop, out, out_shape, dest_start);
    if (rc != 0) return unreadable(kThroughHdf5);
    if (whole) {
        tally(g_whole);
        tally(g_file_chunks);
    } else {
        if (kind == Kind::raw) spent_on(key, 0);
        tally(g_file_parts);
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
                case vx::ChunkStatus::error: H5Eclear2(H5E_DEFAULT); return 1;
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
    tally(g_file_points);
    return 0;
}

int vx::ArrayReader::State::read_whole(hid_t dataset_id, const hsize_t* coords,
                                       const std::int64_t* in_start, const std::int64_t* in_stop,
                                       unsigned char* out, const hsize_t* out_shape,
                                       const std::int64_t* out_shape64, std::int64_t out_bytes,
                                       const hsize_t* dest_start, std::int64_t dest_offset) {
    if (kind == Kind::blosc2) {
        return read_chunk_slice_b2nd(src, dataset_id, coords, rank, chunk.data(),
                                     static_cast<std::int32_t>(elsize), in_start, in_stop,
                                     out + dest_offset, out_shape64, out_bytes - dest_offset);
    }
    Dims offset{};
    bool contiguous = true;
    for (int i = 0; i < rank; ++i) {
        offset[i] = coords[i] * chunk[i];
        if (i > 0 && chunk[i] != out_shape[i]) contiguous = false;
    }
    unsigned char* dest = out + dest_offset;
    if (!contiguous) {
        if (!scratch.reserve(chunk_bytes)) return -1;
        dest = scratch.data();
    }
    const int rc = read_chunk(dataset_id, offset.data(), dest);
    if (rc != 0) return rc;
    if (!contiguous)
        copy_box(dest, chunk.data(), in_start, in_stop, out, out_shape, dest_start, rank, elsize);
    return 0;
}

const unsigned char* vx::ArrayReader::State::chunk_for_part(hid_t dataset_id, const hsize_t* coords,
                                                            std::uint64_t key, int* rc) {
    *rc = 1;
    if (kind == Kind::blosc2) {
        Recent* r = recent_entry(key);
        // Decoding a chunk whole costs more per byte than the blocks of a part (the blocks
        // are put in C order too): the parts must have decoded a few chunks' worth first.
        if (r == nullptr || r->spent / 4 < chunk_bytes || !keeping_pays()) return nullptr;
        r->spent = 0;  // once it is dropped again, its parts must pay for it anew
    }
    Bytes room(make_room());
    if (!room) return nullptr;
    if (kind != Kind::blosc2) {
        Dims offset{};
        for (int i = 0; i < rank; ++i) offset[i] = coords[i] * chunk[i];
        *rc = read_chunk(dataset_id, offset.data(), room.get());
        if (*rc != 0) return nullptr;
    } else {
        Dims64 zero{};
        *rc = read_chunk_slice_b2nd(src, dataset_id, coords, rank, chunk.data(),
                                    static_cast<std::int32_t>(elsize), zero.data(), chunk64.data(),
                                    room.get(), chunk64.data(),
                                    static_cast<std::int64_t>(chunk_bytes));
        if (*rc != 0) return nullptr;
    }
    *rc = 0;
    unsigned char* bytes = room.release();
    keep(key, bytes);
    tally(g_cached);
    return bytes;
}

int vx::ArrayReader::State::read_chunks(hid_t dataset_id, hid_t type_id, const hsize_t* start,
                                        const hsize_t* stop, void* data) {
    Dims out_shape{}, first{}, ntouched{}, visit{};
    Dims64 out_shape64{};
    std::int64_t out_bytes = static_cast<std::int64_t>(elsize);
    for (int i = 0; i < rank; ++i) {
        if (stop[i] <= start[i]) return 0;
        out_shape[i] = stop[i] - start[i];
        out_shape64[i] = static_cast<std::int64_t>(out_shape[i]);
        out_bytes *= out_shape64[i];
        first[i] = start[i] / chunk[i];
        ntouched[i] = (stop[i] + chunk[i] - 1) / chunk[i] - first[i];
    }
    if (kind == Kind::blosc2) blosc2_init();
    // Unfiltered chunks from the file's bytes where the file allows it; contiguous datasets
    // only so.
    const bool from_file =
        (kind == Kind::contig || (kind == Kind::raw && few_chunks)) && direct_ready(dataset_id);
    if (kind == Kind::contig && !from_file) return -1;
    auto* const out = static_cast<unsigned char*>(data);

    for (;;) {
        Dims coords{}, file_start{}, count_{}, dest_start{};
        Dims64 in_start{}, in_stop{};
        std::int64_t dest_offset = 0;
        std::uint64_t key = 0;
        bool whole = true;
        for (int i = 0; i < rank; ++i) {
            coords[i] = first[i] + visit[i];
            const hsize_t cs = coords[i] * chunk[i];
            const hsize_t lo = std::max(cs, start[i]);
            const hsize_t hi = std::min(cs + chunk[i], stop[i]);
            if (lo != cs || hi != cs + chunk[i]) whole = false;
            in_start[i] = static_cast<std::int64_t>(lo - cs);
            in_stop[i] = static_cast<std::int64_t>(hi - cs);
            file_start[i] = lo;
            count_[i] = hi - lo;
            dest_start[i] = lo - start[i];
            dest_offset = dest_offset * out_shape64[i] + static_cast<std::int64_t>(dest_start[i]);
            key = key * grid[i] + coords[i];
        }
        dest_offset *= static_cast<std::int64_t>(elsize);
        int rc = 0;
        if (auto it = index.find(key); it != index.end()) {
            lru.splice(lru.begin(), lru, it->second);
            ++it->second->hits;
            copy_box(it->second->data.get(), chunk.data(), in_start.data(), in_stop.data(), out,
                     out_shape.data(), dest_start.data(), rank, elsize);
            tally(g_hits);
        } else if (from_file && (rc = read_from_file(dataset_id, coords.data(), key, whole,
                                                     in_start.data(), in_stop.data(), out,
                                                     out_shape.data(), dest_start.data())) != 1) {
            // Read from the file's bytes (or failed).
        } else if (whole) {
            rc = read_whole(dataset_id, coords.data(), in_start.data(), in_stop.data(), out,
                            out_shape.data(), out_shape64.data(), out_bytes, dest_start.data(),
                            dest_offset);
            if (rc == 0) tally(g_whole);
        } else if (const unsigned char* kept =
                       chunk_for_part(dataset_id, coords.data(), key, &rc)) {
            copy_box(kept, chunk.data(), in_start.data(), in_stop.data(), out, out_shape.data(),
                     dest_start.data(), rank, elsize);
        } else if (rc == 1 && kind == Kind::blosc2) {
            size_t touched = 0;
            // The blocks' bytes alone where the file can be read directly and the chunks are
            // few enough to be found (max_located_chunks); the whole stored frame through HDF5
            // where that is declined.
            Dims offset{};
            for (int i = 0; i < rank; ++i) offset[i] = coords[i] * chunk[i];
            rc = few_chunks
                     ? b2blocks.read_part(dataset_id, key, offset.data(), rank, chunk.data(),
                                          static_cast<std::int32_t>(elsize), in_start.data(),
                                          in_stop.data(), out + dest_offset, out_shape64.data(),
                                          out_bytes - dest_offset, &touched)
                     : 1;
            if (rc == 0) {
                tally(g_from_file);
            } else {
                rc = read_b2nd_part(src, dataset_id, coords.data(), rank, chunk.data(),
                                    static_cast<std::int32_t>(elsize), in_start.data(),
                                    in_stop.data(), out + dest_offset, out_shape64.data(),
                                    out_bytes - dest_offset, &touched);
            }
            if (rc == 0) {
                tally(g_partial);
                spent_on(key, touched);
            }
        }
        if (rc == kUnreadable) return rc;
        if (rc < 0) return -1;
        if (rc > 0) {
            if (read_part_through_hdf5(dataset_id, type_id, rank, file_start.data(), count_.data(),
                                       dest_start.data(), out_shape.data(), data) < 0)
                return -1;
            tally(g_hdf5_parts);
        }
        int d = rank - 1;
        for (; d >= 0; --d) {
            if (++visit[d] < ntouched[d]) break;
            visit[d] = 0;
        }
        if (d < 0) return 0;
    }
}

herr_t vx::ArrayReader::write_slice(hid_t dataset_id, hid_t type_id, const hsize_t* start,
                                    const hsize_t* count, const void* data) noexcept {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!state_) state_ = std::make_unique<State>();
        State& s = *state_;
        if (!s.ready(dataset_id, type_id)) return 1;
        if (s.kind != State::Kind::raw && s.kind != State::Kind::blosc) return 1;
        const int rank = s.rank;
        Dims first{}, ntouched{}, visit{};
        hsize_t total = 1, in_whole = 0;
        for (int i = 0; i < rank; ++i) {
            if (count[i] == 0 || start[i] + count[i] > s.dims[i]) return 1;
            total *= count[i];
            first[i] = start[i] / s.chunk[i];
            ntouched[i] = (start[i] + count[i] + s.chunk[i] - 1) / s.chunk[i] - first[i];
        }
        // Worth it only when most of the box is in whole chunks: the parts of the others go
        // through HDF5, which then reads and rewrites those chunks anyway.
        {
            hsize_t whole_elems = 1;
            for (int i = 0; i < rank; ++i) {
                const hsize_t lo = (start[i] + s.chunk[i] - 1) / s.chunk[i] * s.chunk[i];
                const hsize_t hi = (start[i] + count[i]) / s.chunk[i] * s.chunk[i];
                whole_elems *= hi > lo ? hi - lo : 0;
            }
            in_whole = whole_elems;
        }
        if (in_whole == 0 || in_whole * 2 < total) return 1;

        const auto* src = static_cast<const unsigned char*>(data);
        if (!s.scratch.reserve(s.chunk_bytes)) return -12;
        if (s.kind == State::Kind::blosc && !s.packed.reserve(s.chunk_bytes)) return -12;
        vx::Hid mem_space(H5Screate_simple(rank, count, nullptr));
        if (!mem_space) return -3;
        if (H5Sselect_none(mem_space) < 0 || H5Sselect_none(s.space) < 0) return -5;
        bool partial = false;
        for (;;) {
            Dims coords{}, file_start{}, part{}, src_start{}, offset{};
            Dims64 box_start{}, box_stop{};
            bool whole = true, contiguous = true;
            for (int i = 0; i < rank; ++i) {
                coords[i] = first[i] + visit[i];
                const hsize_t cs = coords[i] * s.chunk[i];
                const hsize_t lo = std::max(cs, start[i]);
                const hsize_t hi = std::min(cs + s.chunk[i], start[i] + count[i]);
                if (lo != cs || hi != cs + s.chunk[i]) whole = false;
                if (i > 0 && s.chunk[i] != count[i]) contiguous = false;
                offset[i] = cs;
                file_start[i] = lo;
                part[i] = hi - lo;
                src_start[i] = lo - start[i];
                box_start[i] = static_cast<std::int64_t>(src_start[i]);
                box_stop[i] = static_cast<std::int64_t>(src_start[i] + part[i]);
            }
            if (whole) {
                const unsigned char* elems;
                if (contiguous) {
                    size_t at = 0;
                    for (int i = 0; i < rank; ++i) at = at * count[i] + src_start[i];
                    elems = src + at * s.elsize;
                } else {
                    Dims zero{};
                    copy_box(src, count, box_start.data(), box_stop.data(), s.scratch.data(),
                             s.chunk.data(), zero.data(), rank, s.elsize);
                    elems = s.scratch.data();
                }
                const void* stored = elems;
                size_t size = s.chunk_bytes;
                std::uint32_t mask = 0;
                if (s.kind == State::Kind::blosc) {
                    const long n = vx::blosc1_encode_chunk(elems, s.chunk_bytes, s.packed.data(),
                                                           s.chunk_bytes, s.b_clevel, s.b_shuffle,
                                                           s.b_typesize, s.b_compcode);
                    if (n < 0) return -6;
                    if (n > 0) {
                        stored = s.packed.data();
                        size = static_cast<size_t>(n);
                    } else {
                        mask = 1;  // as HDF5 stores what the filter could not shrink
                    }
                }
                if (vx::write_stored_chunk(dataset_id, offset.data(), stored, size, mask) < 0)
                    return -6;
                tally(g_written);
            } else {
                if (H5Sselect_hyperslab(s.space, H5S_SELECT_OR, file_start.data(), nullptr,
                                        part.data(), nullptr) < 0 ||
                    H5Sselect_hyperslab(mem_space, H5S_SELECT_OR, src_start.data(), nullptr,
                                        part.data(), nullptr) < 0)
                    return -5;
                partial = true;
            }
            int d = rank - 1;
            for (; d >= 0; --d) {
                if (++visit[d] < ntouched[d]) break;
                visit[d] = 0;
            }
            if (d < 0) break;
        }
        if (partial) {
            const herr_t rc = H5Dwrite(dataset_id, type_id, mem_space, s.space, H5P_DEFAULT, data);
            vx::note_data_written();
            if (rc < 0) return -6;
        }
        if (mem_space.close() < 0) return -7;
        return 0;
    } catch (...) {
        return -12;
    }
}

vx::ArrayReader::ArrayReader() = default;
vx::ArrayReader::~ArrayReader() = default;

herr_t vx::ArrayReader::read_points(hid_t dataset_id, hid_t type_id, size_t n,
                                    const hsize_t* coords, void* data) noexcept {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!state_) state_ = std::make_unique<State>();
        State& s = *state_;
        if (!s.ready(dataset_id, type_id)) {
            H5Eclear2(H5E_DEFAULT);  // HDF5 reads the points and reports what is wrong
            return 1;
        }
        if (n == 0 || s.rank == 0 ||
            (s.kind != State::Kind::contig && (s.kind != State::Kind::raw || !s.few_chunks)))
            return 1;
        if (!s.direct_ready(dataset_id)) return 1;
        s.used_fd = false;
        const int rc = s.read_points(dataset_id, n, coords, static_cast<unsigned char*>(data));
        if (s.used_fd && retired_meanwhile()) {
            state_.reset();
            return kClosedMeanwhile;
        }
        return rc;
    } catch (const std::bad_alloc&) {
        return -12;
    } catch (...) {
        return -12;
    }
}

// Whether retire() was called before this point of a read.  The descriptor belongs to the
// dataset's file: the node's closing retires the reader before it closes the dataset (and so
// maybe the file, whose descriptor's number another file may then take), so a read whose
// bytes came from such a reused descriptor sees the flag.  The fence orders the system calls
// that read those bytes before the flag's load.
bool vx::ArrayReader::retired_meanwhile() const noexcept {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return retired_.load(std::memory_order_seq_cst);
}

void vx::ArrayReader::reset() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    vx::ErrorPrintingSuspended quiet;
    state_.reset();
}

herr_t vx::ArrayReader::read_slice(hid_t dataset_id, hid_t type_id, bool blosc2_direct,
                                   const hsize_t* start, const hsize_t* stop, const hsize_t* step,
                                   void* data) noexcept {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!state_) state_ = std::make_unique<State>();
        State& s = *state_;
        if (!s.ready(dataset_id, type_id)) return s.rank < 0 ? -2 : -1;
        const int rank = s.rank;
        if (rank == 0) {
            if (H5Dread(dataset_id, type_id, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0) return -11;
            return 0;
        }
        Dims count_{};
        bool unit = true;
        for (int i = 0; i < rank; ++i) {
            count_[i] = get_len_of_range(start[i], stop[i], step[i]);
            if (stop[i] > s.dims[i]) {
                std::puts(kRangeExceeded);
                return -4;
            }
            if (step[i] != 1) unit = false;
        }
        // A contiguous dataset is read by this reader only from the file's bytes.
        bool own = unit && s.kind != State::Kind::hdf5 &&
                   (s.kind != State::Kind::contig || s.direct_ready(dataset_id));
        if (own && s.kind == State::Kind::blosc2) {
            own = blosc2_direct;
            if (const char* env = std::getenv("BLOSC2_FILTER")) {
                if (static_cast<int>(std::strtol(env, nullptr, 10)) != 0) own = false;
            }
        }
        if (own) {
            s.used_fd = false;
            const std::uint64_t b2_bytes = vx::B2ndBlockReader::bytes_read();
            const int rc = s.read_chunks(dataset_id, type_id, start, stop, data);
            if ((s.used_fd || vx::B2ndBlockReader::bytes_read() != b2_bytes) &&
                retired_meanwhile()) {
                state_.reset();
                return kClosedMeanwhile;
            }
            if (rc == 0) return 0;
            if (rc == kUnreadable) return kUnreadable;
            VX_B2_TRACE("info", "Chunk-wise read failed, reading through HDF5");
            vx::ErrorPrintingSuspended quiet;
            H5Eclear2(H5E_DEFAULT);
        }
        tally(g_hdf5_reads);
        if (H5Sselect_hyperslab(s.space, H5S_SELECT_SET, start, step, count_.data(), nullptr) < 0)
            return -6;
        if (s.mem_rank != rank ||
            !std::equal(count_.begin(), count_.begin() + rank, s.mem_count.begin())) {
            s.mem_rank = -1;
            s.mem_space.reset(H5Screate_simple(rank, count_.data(), nullptr));
            if (!s.mem_space) return -7;
            s.mem_count = count_;
            s.mem_rank = rank;
        }
        if (H5Dread(dataset_id, type_id, s.mem_space, s.space, H5P_DEFAULT, data) < 0) return -8;
        return 0;
    } catch (const std::bad_alloc&) {
        return -12;
    } catch (...) {
        return -12;
    }
}

// ---------------------------------------------------------------- index readers

herr_t H5ARRAYOinit_readSlice(hid_t dataset_id, hid_t* mem_space_id, hsize_t count) {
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
    if (stop < start) return -1;
    space.reset(H5Dget_space(dataset_id));
    if (!space) return fail();
    const hsize_t offset[2] = {row, start};
    const hsize_t stride[2] = {1, 1};
    const hsize_t count[2] = {1, stop - start};
    if (H5Sselect_hyperslab(space, H5S_SELECT_SET, offset, stride, count, nullptr) < 0)
        return fail();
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
    return read_row_part(dataset_id, H5I_INVALID_HID, type_id, row, start, stop, data);
}

herr_t H5ARRAYOread_readSortedSlice(hid_t dataset_id, hid_t mem_space_id, hid_t type_id,
                                    hsize_t row, hsize_t start, hsize_t stop, void* data) {
    // H5S_ALL (0) would make HDF5 read the whole dataset into the caller's slice buffer.
    if (mem_space_id <= 0) return -1;
    return read_row_part(dataset_id, mem_space_id, type_id, row, start, stop, data);
}

herr_t H5ARRAYOread_readBoundsSlice(hid_t dataset_id, hid_t mem_space_id, hid_t type_id,
                                    hsize_t row, hsize_t start, hsize_t stop, void* data) {
    // H5S_ALL (0) would make HDF5 read the whole dataset into the caller's slice buffer.
    if (mem_space_id <= 0) return -1;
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
    const hsize_t count = stop - start;
    if (H5Sselect_hyperslab(space, H5S_SELECT_SET, &start, &stride, &count, nullptr) < 0)
        return fail();
    mem_space.reset(H5Screate_simple(1, &count, nullptr));
    if (!mem_space) return fail();
    if (H5Dread(dataset_id, type_id, mem_space, space, H5P_DEFAULT, data) < 0) return fail();
    if (mem_space.close() < 0 || space.close() < 0) return fail();
    return 0;
}
