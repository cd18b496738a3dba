// The direct Blosc2 paths of the table helpers: whole chunks read from their stored frames
// and decompressed straight into the caller's rows, whole chunks compressed here and stored
// as frames.  Stored chunks go through HDF5 (stored_chunks.h).  Every frame is checked (one
// chunk, this table's type size and chunk bytes) before it is decoded, and the decoder is
// never given more room than the destination holds.
#include "table_shared.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <blosc2.h>

#include "vellix/h5handle.h"
#include "vellix/memory.h"

#include "blosc2_filter.h"
#include "chunk/stored_chunks.h"
#include "chunk/writer.h"

namespace {

std::atomic<uint64_t> g_chunks_read{0};
std::atomic<uint64_t> g_chunks_written{0};
std::atomic<uint64_t> g_fallbacks{0};

}  // namespace

namespace vx::table {

DirectStats direct_stats() {
    return DirectStats{g_chunks_read.load(), g_chunks_written.load(), g_fallbacks.load()};
}

void count_fallback() {
    g_fallbacks.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace vx::table

// One line per failure when BLOSC_TRACE is set; `fmt` ends with the separator before the
// place ("\n " or " "), which the helpers have always reported as src/H5TB-opt.
#define VX_TB_TRACE(fmt, ...)                                                                  \
    do {                                                                                       \
        if (std::getenv("BLOSC_TRACE"))                                                        \
            std::fprintf(stderr, "[%s] - " fmt "(%s:%d)\n", "error" __VA_OPT__(, ) __VA_ARGS__, \
                         "src/H5TB-opt", __LINE__);                                            \
    } while (0)

namespace {

using vx::Hid;

struct SchunkFree {
    void operator()(blosc2_schunk* p) const noexcept { blosc2_schunk_free(p); }
};
struct CtxFree {
    void operator()(blosc2_context* p) const noexcept { blosc2_free_ctx(p); }
};
using SchunkPtr = std::unique_ptr<blosc2_schunk, SchunkFree>;
using CtxPtr = std::unique_ptr<blosc2_context, CtxFree>;

// A frame holds one chunk plus its header, offsets and trailer: a stored size this far
// beyond the chunk's bytes is not a frame of ours.
constexpr size_t kFrameSlack = 64 * 1024;

constexpr int kCorrupt = vx::table::kCorruptFrame;

// The dataset's pipeline when it is the Blosc2 filter alone on rank-1 chunks.
struct Blosc2Pipeline {
    unsigned values[7] = {};
    size_t nvalues = 7;
    hsize_t chunklen = 0;
    unsigned flags = 0;  // the filter's entry flags (H5Z_FLAG_OPTIONAL)
};

int blosc2_only_pipeline(hid_t dataset_id, Blosc2Pipeline& p) {
    Hid dcpl(H5Dget_create_plist(dataset_id));
    if (!dcpl) {
        VX_TB_TRACE("Fail getting plist ");
        return -1;
    }
    if (H5Pget_layout(dcpl) != H5D_CHUNKED || H5Pget_chunk(dcpl, 1, &p.chunklen) != 1 ||
        p.chunklen == 0)
        return -1;
    if (H5Pget_nfilters(dcpl) != 1) return -1;
    unsigned config = 0;
    char name[16];
    const H5Z_filter_t id =
        H5Pget_filter2(dcpl, 0, &p.flags, &p.nvalues, p.values, sizeof name, name, &config);
    if (id != FILTER_BLOSC2 || p.nvalues < 6) {
        if (id < 0) VX_TB_TRACE("Fail getting blosc2 params ");
        return -1;
    }
    return 0;
}

herr_t current_extent(hid_t dataset_id, hsize_t* extent) {
    Hid space(H5Dget_space(dataset_id));
    if (!space || H5Sget_simple_extent_ndims(space) != 1) return -1;
    return H5Sget_simple_extent_dims(space, extent, nullptr) < 0 ? -1 : 0;
}

// Decodes rows [first, first + rows) of the stored frame `frame` (`size` bytes) into
// `dest`, which holds exactly rows * itemsize bytes.  0; -1 when HDF5 should read the chunk
// instead (no frame it can open, another type size, the rows in several inner chunks);
// kCorrupt for a frame that does not hold exactly one chunk of this table's bytes, which no
// reader may turn into rows.
int decode_frame(blosc2_context* dctx, unsigned char* frame, size_t size, int32_t itemsize,
                 int64_t chunkbytes, int64_t first, int64_t rows, void* dest,
                 const char* filename, hsize_t nchunk) {
    if (size > static_cast<size_t>(INT64_MAX)) return -1;
    SchunkPtr schunk(blosc2_schunk_from_buffer(frame, static_cast<int64_t>(size), false));
    if (!schunk) {
        VX_TB_TRACE("Cannot open schunk in %s\n ", filename);
        return -1;
    }
    const int32_t tsize = schunk->typesize;
    const bool tsize_ok =
        tsize == itemsize || (itemsize > BLOSC_MAX_TYPESIZE && (tsize == 1 || tsize == itemsize));
    if (schunk->nbytes != chunkbytes) {
        VX_TB_TRACE("The stored frame does not hold one chunk of this table\n ");
        return kCorrupt;
    }
    // The rows split over several inner chunks: a sound frame, left to the filter.
    if (schunk->nchunks != 1) return -1;
    if (!tsize_ok) return -1;
    uint8_t* chunk = nullptr;
    bool needs_free = false;
    const int csize = blosc2_schunk_get_chunk(schunk.get(), 0, &chunk, &needs_free);
    if (csize <= 0 || chunk == nullptr) {
        VX_TB_TRACE("Cannot get lazy chunk %zd in %s\n ", static_cast<size_t>(nchunk), filename);
        return -1;
    }
    std::unique_ptr<uint8_t, void (*)(uint8_t*)> owned(needs_free ? chunk : nullptr,
                                                       [](uint8_t* c) { std::free(c); });
    int32_t nbytes = 0, cbytes = 0, blocksize = 0;
    if (blosc2_cbuffer_sizes(chunk, &nbytes, &cbytes, &blocksize) < 0 || nbytes != chunkbytes ||
        cbytes <= 0 || cbytes > csize) {
        VX_TB_TRACE("The chunk of the stored frame has wrong sizes\n ");
        return kCorrupt;
    }
    const int64_t want = rows * itemsize;
    if (first == 0 && want == chunkbytes) {
        const int got =
            blosc2_decompress_ctx(dctx, chunk, cbytes, dest, static_cast<int32_t>(want));
        if (got != want) {
            VX_TB_TRACE("Cannot decompress lazy chunk ");
            return -1;
        }
    } else {
        const int got =
            blosc2_getitem_bytes_ctx(dctx, chunk, cbytes, static_cast<int32_t>(first * itemsize),
                                     static_cast<int32_t>(want), dest, static_cast<int32_t>(want));
        if (got != want) {
            VX_TB_TRACE("Cannot get (all) items for lazychunk\n ");
            return -1;
        }
    }
    g_chunks_read.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

}  // namespace

namespace {

// Where the direct read puts the rows of each chunk: `room` gives the place for the `rows`
// rows about to be decoded (`done` rows were delivered before), `filled` hands them on once
// they are there.
class RowSink {
public:
    virtual unsigned char* room(hsize_t done, hsize_t rows) = 0;
    virtual void filled(hsize_t done, hsize_t rows) = 0;

protected:
    ~RowSink() = default;
};

// Rows [start, start + nrecords) decoded chunk by chunk into `sink`.  0; -1 or kCorrupt as
// read_records_blosc2.
herr_t read_chunks_blosc2(const char* filename, hid_t dataset_id, hid_t file_space_id,
                          hsize_t start, hsize_t nrecords, chunk_op_info chunk_op,
                          RowSink& sink) {
    if (nrecords == 0) return 0;
    const int32_t itemsize = chunk_op.itemsize;
    Blosc2Pipeline p;
    if (itemsize <= 0 || blosc2_only_pipeline(dataset_id, p) < 0) return -1;
    const hsize_t chunklen = p.chunklen;
    if (chunk_op.chunkshape != 0 && chunk_op.chunkshape != chunklen) return -1;
    if (chunklen > vx::table::kBlosc2MaxChunkBytes / static_cast<hsize_t>(itemsize)) return -1;
    const int64_t chunkbytes = static_cast<int64_t>(chunklen) * itemsize;
    hsize_t extent = 0;
    if (H5Sget_simple_extent_dims(file_space_id, &extent, nullptr) != 1) return -1;
    if (start > extent || nrecords > extent - start) return -1;

    blosc2_dparams dparams = BLOSC2_DPARAMS_DEFAULTS;
    dparams.nthreads = 1;
    CtxPtr dctx(blosc2_create_dctx(dparams));
    if (!dctx) return -1;
    vx::ChunkBuffer buffer;
    hsize_t done = 0;
    hsize_t nchunk = start / chunklen;
    hsize_t first = start % chunklen;
    while (done < nrecords) {
        const hsize_t rows = std::min(chunklen - first, nrecords - done);
        const hsize_t offset = nchunk * chunklen;
        vx::StoredChunk stored;
        // The pipeline is the Blosc2 filter (blosc2_only_pipeline above).
        const vx::ChunkStatus st = vx::read_filtered_chunk(
            dataset_id, &offset, buffer, stored, static_cast<size_t>(chunkbytes) + kFrameSlack);
        if (st != vx::ChunkStatus::ok) {
            if (st == vx::ChunkStatus::error) VX_TB_TRACE("Get chunk info failed!\n ");
            return -1;
        }
        // A chunk the optional filter skipped holds the plain rows, not a frame: HDF5 reads
        // it, unless it is too short to hold them (HDF5 would read memory nobody wrote).
        if (vx::short_unfiltered_chunk(1, &offset, 1, stored, static_cast<std::uint64_t>(chunkbytes)))
            return vx::table::kCorruptFrame;
        if (stored.filter_mask != 0) return -1;
        const int r = decode_frame(dctx.get(), buffer.data(), stored.size, itemsize, chunkbytes,
                                   static_cast<int64_t>(first), static_cast<int64_t>(rows),
                                   sink.room(done, rows), filename ? filename : "", nchunk);
        if (r < 0) return r;
        sink.filled(done, rows);
        done += rows;
        ++nchunk;
        first = 0;
    }
    return 0;
}

}  // namespace

herr_t read_records_blosc2(const char* filename, hid_t dataset_id, hid_t /*unused*/,
                           hid_t file_space_id, hsize_t start, hsize_t nrecords,
                           chunk_op_info chunk_op, void* data) {
    // Each chunk straight into its place among the caller's rows.
    struct Straight final : RowSink {
        unsigned char* data;
        size_t itemsize;
        unsigned char* room(hsize_t done, hsize_t) override { return data + done * itemsize; }
        void filled(hsize_t, hsize_t) override {}
    } sink;
    sink.data = static_cast<unsigned char*>(data);
    sink.itemsize = static_cast<size_t>(chunk_op.itemsize > 0 ? chunk_op.itemsize : 0);
    return read_chunks_blosc2(filename, dataset_id, file_space_id, start, nrecords, chunk_op,
                              sink);
}

herr_t read_field_blosc2(const char* filename, hid_t dataset_id, hid_t file_space_id,
                         hsize_t start, hsize_t nrecords, chunk_op_info chunk_op,
                         size_t field_offset, size_t field_size, void* dest) {
    if (nrecords == 0) return 0;
    const int32_t itemsize = chunk_op.itemsize;
    const hsize_t chunklen = chunk_op.chunkshape;
    if (itemsize <= 0 || chunklen == 0 || field_size == 0 ||
        field_offset > static_cast<size_t>(itemsize) ||
        field_size > static_cast<size_t>(itemsize) - field_offset ||
        chunklen > vx::table::kBlosc2MaxChunkBytes / static_cast<hsize_t>(itemsize))
        return -1;
    // One chunk of rows, decoded into a buffer small enough to stay in the core's cache
    // while its field is copied out.
    struct Field final : RowSink {
        vx::MallocPtr<unsigned char> chunk;
        size_t rowsize, offset, size;
        unsigned char* dest;
        unsigned char* room(hsize_t, hsize_t) override { return chunk.get(); }
        void filled(hsize_t done, hsize_t rows) override {
            vx::table::copy_field(chunk.get(), rowsize, offset, size, rows, dest + done * size);
        }
    } sink;
    sink.chunk = vx::malloc_ptr<unsigned char>(static_cast<size_t>(chunklen) *
                                               static_cast<size_t>(itemsize));
    if (!sink.chunk) return -1;
    sink.rowsize = static_cast<size_t>(itemsize);
    sink.offset = field_offset;
    sink.size = field_size;
    sink.dest = static_cast<unsigned char*>(dest);
    return read_chunks_blosc2(filename, dataset_id, file_space_id, start, nrecords, chunk_op,
                              sink);
}

namespace {

// A ChunkWriter made at the first chunk stored: appends of a few rows never store a whole
// chunk, and learning the dataset would cost each of them more than its write.
class LazyWriter {
public:
    explicit LazyWriter(hid_t dataset_id) noexcept : dataset_(dataset_id) {}
    // The writer, or null when the dataset could not be learned.
    vx::ChunkWriter* get() noexcept {
        if (!writer_) writer_.emplace(dataset_);
        return writer_->ok() ? &*writer_ : nullptr;
    }

private:
    hid_t dataset_;
    std::optional<vx::ChunkWriter> writer_;
};

// Compresses one whole chunk of rows into a frame and stores it (or the rows themselves,
// where the frame is exactly as long).  0/-1.
int store_chunk(LazyWriter& lazy, const Blosc2Pipeline& p, hsize_t offset, const void* rows) {
    vx::ChunkWriter* writer = lazy.get();
    if (!writer) return -1;
    const auto typesize = static_cast<int32_t>(p.values[BLOSC2_FV_TYPESIZE]);
    const int compcode = p.nvalues >= 7 ? static_cast<int>(p.values[BLOSC2_FV_COMPCODE]) : 0;
    blosc2_cparams cparams = BLOSC2_CPARAMS_DEFAULTS;
    cparams.compcode = static_cast<uint8_t>(compcode);
    cparams.clevel = static_cast<uint8_t>(p.values[BLOSC2_FV_CLEVEL]);
    cparams.typesize = typesize;
    cparams.nthreads = 1;
    cparams.blocksize = 0;
    cparams.splitmode = BLOSC_FORWARD_COMPAT_SPLIT;
    for (int i = 0; i < BLOSC2_MAX_FILTERS; ++i) {
        cparams.filters[i] = 0;
        cparams.filters_meta[i] = 0;
    }
    cparams.filters[BLOSC2_MAX_FILTERS - 1] = static_cast<uint8_t>(p.values[BLOSC2_FV_SHUFFLE]);
    blosc2_storage storage = BLOSC2_STORAGE_DEFAULTS;
    storage.contiguous = true;
    storage.urlpath = nullptr;
    storage.cparams = &cparams;
    SchunkPtr schunk(blosc2_schunk_new(&storage));
    if (!schunk) {
        VX_TB_TRACE("Failed creating superchunk ");
        return -1;
    }
    const int64_t nbytes = static_cast<int64_t>(p.chunklen) * typesize;
    if (blosc2_schunk_append_buffer(schunk.get(), rows, static_cast<int32_t>(nbytes)) < 1) {
        VX_TB_TRACE("Failed appending buffer ");
        return -1;
    }
    uint8_t* frame = nullptr;
    bool needs_free = false;
    const int64_t len = blosc2_schunk_to_buffer(schunk.get(), &frame, &needs_free);
    if (len < 1 || frame == nullptr) {
        VX_TB_TRACE("Failed converting schunk to cframe ");
        return -1;
    }
    std::unique_ptr<uint8_t, void (*)(uint8_t*)> owned(needs_free ? frame : nullptr,
                                                       [](uint8_t* f) { std::free(f); });
    // A frame exactly as long as the rows: the rows, with the (optional) filter skipped, as
    // the filter stores them, so that a frame never has the rows' size (HDF5 keeps the old
    // mask when a chunk is rewritten at the same size).
    const bool as_rows = (p.flags & H5Z_FLAG_OPTIONAL) != 0 && len == nbytes;
    const herr_t rc = as_rows ? writer->write(&offset, rows, static_cast<size_t>(nbytes), 1)
                              : writer->write(&offset, frame, static_cast<size_t>(len));
    if (rc < 0) {
        VX_TB_TRACE("Failed HDF5 writing chunk ");
        return -1;
    }
    g_chunks_written.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// The pipelines writable_pipeline found, per dataset and memory type: the last few pairs per
// thread.  A dataset's pipeline and stored type never change and HDF5 never hands out an
// identifier twice, so a pair stays what it was found to be; a small append is spared the
// copies of the creation properties and of the stored type (most of its cost in HDF5 1.10).
struct KnownPipeline {
    hid_t dataset = H5I_INVALID_HID, mem_type = H5I_INVALID_HID;
    Blosc2Pipeline p;
};
constexpr int kKnownPipelines = 4;
thread_local KnownPipeline known_pipelines[kKnownPipelines];
thread_local unsigned known_pipelines_next = 0;

// The pipeline of a dataset the direct write may serve with rows of `mem_type_id`: the
// Blosc2 filter alone, a known codec, rows in memory byte for byte as on disk.  0/-1.
int writable_pipeline(hid_t dataset_id, hid_t mem_type_id, Blosc2Pipeline& p) {
    for (const KnownPipeline& k : known_pipelines) {
        if (k.dataset == dataset_id && k.mem_type == mem_type_id) {
            p = k.p;
            return 0;
        }
    }
    if (blosc2_only_pipeline(dataset_id, p) < 0) return -1;
    const unsigned typesize = p.values[BLOSC2_FV_TYPESIZE];
    Hid disk(H5Dget_type(dataset_id));
    if (!disk || H5Tget_size(disk) != typesize || H5Tget_size(mem_type_id) != typesize ||
        H5Tequal(disk, mem_type_id) <= 0)
        return -1;
    if (p.chunklen > vx::table::kBlosc2MaxChunkBytes / typesize) return -1;
    if (p.nvalues >= 7) {
        const char* name = nullptr;
        const int code = static_cast<int>(p.values[BLOSC2_FV_COMPCODE]);
        if (code < 0 || code > 255 || blosc2_compcode_to_compname(code, &name) < 0) return -1;
    }
    if (dataset_id >= 0 && mem_type_id >= 0)
        known_pipelines[known_pipelines_next++ % kKnownPipelines] = {dataset_id, mem_type_id, p};
    return 0;
}

}  // namespace

herr_t write_records_blosc2(hid_t dataset_id, hid_t mem_type_id, hsize_t start, hsize_t nrecords,
                            const void* data) {
    if (nrecords == 0) return 0;
    Blosc2Pipeline p;
    if (writable_pipeline(dataset_id, mem_type_id, p) < 0) return -1;
    // Every row written must exist before any chunk is replaced.
    hsize_t extent = 0;
    if (current_extent(dataset_id, &extent) < 0) return -1;
    if (start > extent || nrecords > extent - start) return -1;

    const hsize_t chunklen = p.chunklen;
    const size_t rowsize = p.values[BLOSC2_FV_TYPESIZE];
    const auto* src = static_cast<const unsigned char*>(data);
    const hsize_t first = start / chunklen;
    const hsize_t last = (start + nrecords - 1) / chunklen;
    const hsize_t off = start % chunklen;
    LazyWriter writer(dataset_id);  // learns the dataset once, for every chunk stored
    for (hsize_t i = first; i <= last; ++i) {
        if (i == first) {
            if (off != 0 || nrecords < chunklen) {
                const hsize_t count = std::min(nrecords, chunklen - off);
                if (vx::table::write_rows_hdf5(dataset_id, mem_type_id, start, count, 1, src) < 0)
                    return -1;
            } else if (store_chunk(writer, p, i * chunklen, src) < 0) {
                return -1;
            }
            continue;
        }
        const hsize_t k = (chunklen - off) + (i - first - 1) * chunklen;
        const unsigned char* rows = src + k * rowsize;
        if (i == last && nrecords - k != chunklen) {
            if (vx::table::write_rows_hdf5(dataset_id, mem_type_id, start + k, nrecords - k, 1,
                                           rows) < 0)
                return -1;
        } else if (store_chunk(writer, p, i * chunklen, rows) < 0) {
            return -1;
        }
    }
    return 0;
}

herr_t insert_chunk_blosc2(hid_t dataset_id, hsize_t offset, hsize_t chunk_rows, const void* data) {
    Blosc2Pipeline p;
    if (blosc2_only_pipeline(dataset_id, p) < 0) return -1;
    if (chunk_rows != p.chunklen || offset % p.chunklen != 0) return -1;
    const unsigned typesize = p.values[BLOSC2_FV_TYPESIZE];
    if (typesize == 0 || p.chunklen > vx::table::kBlosc2MaxChunkBytes / typesize) return -1;
    hsize_t extent = 0;
    if (current_extent(dataset_id, &extent) < 0 || offset >= extent) return -1;
    LazyWriter writer(dataset_id);
    return store_chunk(writer, p, offset, data);
}
