// HDF5 filter 32026 "blosc2" over c-blosc2: b2nd frames for chunks of rank 2 to 8, plain
// one-chunk super-chunk frames otherwise.
#include "blosc2_filter.h"

#include <b2nd.h>
#include <blosc2.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "blosc2_trace.h"
#include "filter_common.h"
#include "vellix/guard.h"
#include "vellix/memory.h"

// A failure, pushed on HDF5's error stack and, when decoding, noted for the caller.
#define FILTER_FAIL(...) \
    vx::filters::report_failure(__FILE__, "blosc2_filter", __LINE__, __VA_ARGS__)

namespace {

// Deleters that let std::unique_ptr free each c-blosc2 object through its own library call, so
// every early FAIL return below releases whatever was created up to that point.
struct SchunkFree {
    void operator()(blosc2_schunk* p) const noexcept { blosc2_schunk_free(p); }
};
struct ArrayFree {
    void operator()(b2nd_array_t* p) const noexcept { b2nd_free(p); }
};
struct B2ndCtxFree {
    void operator()(b2nd_context_t* p) const noexcept { b2nd_free_ctx(p); }
};
struct CtxFree {
    void operator()(blosc2_context* p) const noexcept { blosc2_free_ctx(p); }
};
using SchunkPtr = std::unique_ptr<blosc2_schunk, SchunkFree>;
using ArrayPtr = std::unique_ptr<b2nd_array_t, ArrayFree>;
using B2ndCtxPtr = std::unique_ptr<b2nd_context_t, B2ndCtxFree>;
using CtxPtr = std::unique_ptr<blosc2_context, CtxFree>;
using MemPtr = vx::MallocPtr<uint8_t>;

// The compression parameters both frame kinds use: everything not named here is zero.
blosc2_cparams make_cparams(int compcode, int clevel, int32_t typesize, int32_t blocksize,
                            int shuffle) {
    blosc2_cparams cp{};
    cp.compcode = static_cast<uint8_t>(compcode);
    cp.clevel = static_cast<uint8_t>(clevel);
    cp.typesize = typesize;
    cp.nthreads = 1;
    cp.blocksize = blocksize;
    cp.splitmode = BLOSC_FORWARD_COMPAT_SPLIT;
    // The shuffle code goes into the last slot of the filter pipeline; every earlier slot stays
    // zero from the value initialisation above.
    cp.filters[BLOSC2_MAX_FILTERS - 1] = static_cast<uint8_t>(shuffle);
    return cp;
}

// A buffer HDF5 may free(): the frame itself.  A frame the library allocated for us is
// ours already; the in-memory frame of `schunk` (malloc'ed by the library) is taken from
// it, so that freeing the super-chunk leaves it alone: no copy of the whole frame.
uint8_t* take_frame(blosc2_schunk* schunk, uint8_t* frame, bool needs_free) {
    // When needs_free is false the frame still belongs to the super-chunk; detaching it means the
    // later deleter of `schunk` (or of the array holding it) leaves it alone. Either way the
    // returned pointer is the caller's, to be released with free().
    if (!needs_free) blosc2_schunk_avoid_cframe_free(schunk, true);
    return frame;
}

}  // namespace

int register_blosc2(char** version, char** date) {
    // Static, so the class description lives for the whole process; there is no can-apply callback
    // (nullptr), only the set-local and filter callbacks defined in this file.
    static const H5Z_class2_t filter_class = {
        H5Z_CLASS_T_VERS, FILTER_BLOSC2,          1, 1, "blosc2", nullptr,
        blosc2_set_local, blosc2_filter_function,
    };
    const int rc = vx::filters::register_filter(filter_class, "register_blosc2",
                                                "Can't register Blosc2 filter");
    // The version texts are handed out whatever rc is, so a caller gets them even when HDF5
    // refused the filter.
    vx::filters::hand_out_version(BLOSC2_VERSION_STRING, BLOSC2_VERSION_DATE, version, date);
    return rc;
}

namespace {

// Reads the values the dataset creator stored, then fills in the revision, base type size and
// chunk byte count. For chunk ranks 2 to BLOSC2_B2ND_MAX_RANK it also supplies defaults for the
// values the creator left out and appends the rank and chunk shape.
herr_t set_local(hid_t dcpl, hid_t type) {
    vx::filters::LocalValues<BLOSC2_FV_MAX> p;
    if (p.read(dcpl, type, FILTER_BLOSC2, "blosc2_set_local") < 0) return -1;
    unsigned* values = p.values;
    values[BLOSC2_FV_REVISION] = 1;
    values[BLOSC2_FV_TYPESIZE] = p.chunk.basetypesize;
    values[BLOSC2_FV_CHUNKSIZE] = p.chunk.chunkbytes;

    const int ndims = p.chunk.rank;
    if (ndims >= 2 && ndims <= BLOSC2_B2ND_MAX_RANK) {
        // The fewer values stored, the more defaults are filled: at most 4 gets level 5, byte
        // shuffle and codec 0; exactly 5 gets shuffle and codec; exactly 6 only the codec; 7 or
        // more keeps the creator's values.
        if (p.nelements <= 4) {
            values[BLOSC2_FV_CLEVEL] = 5;
            values[BLOSC2_FV_SHUFFLE] = 1;
            values[BLOSC2_FV_COMPCODE] = 0;
        } else if (p.nelements == 5) {
            values[BLOSC2_FV_SHUFFLE] = 1;
            values[BLOSC2_FV_COMPCODE] = 0;
        } else if (p.nelements == 6) {
            values[BLOSC2_FV_COMPCODE] = 0;
        }
        values[BLOSC2_FV_RANK] = static_cast<unsigned>(ndims);
        for (int i = 0; i < ndims; i++)
            values[BLOSC2_FV_CHUNKSHAPE + i] = static_cast<unsigned>(p.chunk.dims[i]);
        // The count now ends right after the shape, e.g. rank 3 gives BLOSC2_FV_CHUNKSHAPE + 3
        // values, and p.write stores exactly that many.
        p.nelements = BLOSC2_FV_CHUNKSHAPE + static_cast<size_t>(ndims);
    } else if (ndims > BLOSC2_B2ND_MAX_RANK) {
        // Only a trace: the values keep no rank, and filter_function then has no rank to build a
        // b2nd frame from.
        VX_B2_TRACE("warning",
                    "Chunk rank %d exceeds B2ND build limit %d, using plain Blosc2 instead", ndims,
                    BLOSC2_B2ND_MAX_RANK);
    }
    return p.write(dcpl, FILTER_BLOSC2);
}

}  // namespace

// vx::nothrow returns -1 in place of any exception, so none crosses into HDF5's C callback.
herr_t blosc2_set_local(hid_t dcpl, hid_t type, hid_t /*space*/) {
    return vx::nothrow(herr_t{-1}, [&] { return set_local(dcpl, type); });
}

namespace {

// Returning 0 from a filter callback is HDF5's signal that the filter failed.
#define FAIL(...)                 \
    do {                          \
        FILTER_FAIL(__VA_ARGS__); \
        return 0;                 \
    } while (0)

// The filter values, parsed once by filter_function and read by both the compressing and the
// decoding paths.
struct Params {
    int32_t blocksize = 0;
    int32_t typesize = 0;
    uint32_t chunkbytes = 0;
    int rank = -1;  // -1: the values carry no rank and shape
    int32_t chunkshape[BLOSC2_B2ND_MAX_RANK] = {};
    // typesize times the product of the chunk shape, e.g. 8 bytes with a 200 by 200 chunk gives
    // 320000.
    uint64_t expected = 0;  // bytes of a chunk as the b2nd layout expects it
};

// Writes the chunk as a b2nd frame when the values carry a rank and the input is exactly one
// chunk's worth of bytes, otherwise as a one-chunk super-chunk frame, and on success swaps HDF5's
// buffer for the frame.
size_t compress_chunk(const Params& p, unsigned flags, size_t cd_nelmts, const unsigned cd_values[],
                      size_t nbytes, size_t* buf_size, void** buf) {
    // Level and shuffle are read unconditionally below, so the values must reach past the shuffle
    // position.
    if (cd_nelmts <= BLOSC2_FV_SHUFFLE)
        FAIL("Too few filter parameters for Blosc2 compression: %d", static_cast<int>(cd_nelmts));
    const int clevel = static_cast<int>(cd_values[BLOSC2_FV_CLEVEL]);
    const int shuffle = static_cast<int>(cd_values[BLOSC2_FV_SHUFFLE]);
    int compcode = 0;
    if (cd_nelmts > BLOSC2_FV_COMPCODE) {
        compcode = static_cast<int>(cd_values[BLOSC2_FV_COMPCODE]);
        const char* complist = blosc2_list_compressors();
        const char* name = nullptr;
        // A name with a -1 result means the code is known but this build lacks the codec; no name
        // means the code itself is unknown.
        if (blosc2_compcode_to_compname(compcode, &name) == -1) {
            if (name)
                FAIL(
                    "this Blosc2 library does not have support for the '%s' compressor, but "
                    "only for: %s",
                    name, complist);
            FAIL("this Blosc2 library does not know the compressor code %d; it supports only: %s",
                 compcode, complist);
        }
    }
    if (p.typesize <= 0) FAIL("Invalid type size in filter values: %d", p.typesize);
    // The plain path appends nbytes as an int32_t, so larger chunks are refused here rather than
    // truncated.
    if (nbytes > static_cast<size_t>(INT32_MAX)) FAIL("Chunk too large for Blosc2: %zu", nbytes);

    blosc2_cparams cparams = make_cparams(compcode, clevel, p.typesize, p.blocksize, shuffle);
    blosc2_storage storage = BLOSC2_STORAGE_DEFAULTS;
    // An in-memory contiguous frame is the serialised chunk already: no copy to make one.
    storage.contiguous = true;
    storage.urlpath = nullptr;
    storage.cparams = &cparams;
    storage.dparams = nullptr;

    uint8_t* frame = nullptr;
    int64_t frame_len = 0;
    bool needs_free = false;
    uint8_t* out = nullptr;  // the frame, taken from its owner before that is freed

    // A filter earlier in the pipeline that changes the length makes nbytes differ from expected;
    // such chunks become plain frames, which the decoder tells apart by their missing b2nd
    // metalayer.
    const bool b2nd_kind = p.rank >= 2 && nbytes == p.expected;
    if (p.rank >= 2 && !b2nd_kind)
        VX_B2_TRACE("info",
                    "Filter input size %lu does not match chunk data size %lu (e.g. Fletcher32 "
                    "checksum added before compression step), using plain Blosc2 instead of B2ND",
                    static_cast<unsigned long>(nbytes), static_cast<unsigned long>(p.expected));

    if (b2nd_kind) {
        int target = p.blocksize;
        // A stored blocksize of 0 asks for the size c-blosc2 itself would choose for a chunk of
        // this many bytes.
        if (target == 0) {
            target = compute_blosc2_blocksize(static_cast<int32_t>(p.chunkbytes), p.typesize,
                                              clevel, compcode);
            if (target < 0) FAIL("Failed to compute suggested blocksize");
        }
        int32_t blockshape[BLOSC2_B2ND_MAX_RANK];
        const int block_bytes =
            compute_b2nd_block_shape(static_cast<size_t>(target), static_cast<size_t>(p.typesize),
                                     p.rank, p.chunkshape, blockshape);
        // The blocksize recorded is the byte count of the block shape actually chosen, which can
        // differ from target.
        cparams.blocksize = block_bytes;
        int64_t shape[BLOSC2_B2ND_MAX_RANK];
        for (int i = 0; i < p.rank; i++) shape[i] = p.chunkshape[i];
        char dtype[32];
        // An opaque NumPy void type of typesize bytes, e.g. "|V8" for doubles: b2nd records only
        // the element width.
        std::snprintf(dtype, sizeof dtype, "|V%d", p.typesize);
        B2ndCtxPtr ctx(b2nd_create_ctx(&storage, static_cast<int8_t>(p.rank), shape, p.chunkshape,
                                       blockshape, dtype, DTYPE_NUMPY_FORMAT, nullptr, 0));
        if (!ctx) FAIL("Cannot create B2ND context");
        b2nd_array_t* raw = nullptr;
        // ArrayPtr has not taken `raw` yet, so a partly built array is freed here by hand.
        if (b2nd_from_cbuffer(ctx.get(), &raw, *buf, static_cast<int64_t>(nbytes)) < 0) {
            b2nd_free(raw);
            FAIL("Cannot compress buffer into B2ND array");
        }
        ArrayPtr array(raw);
        // needs_free tells whether `frame` is a fresh allocation already ours or the in-memory
        // frame still owned by the array's super-chunk.
        if (b2nd_to_cframe(array.get(), &frame, &frame_len, &needs_free) < 0 || frame_len <= 0 ||
            !frame) {
            if (needs_free) std::free(frame);
            FAIL("Cannot convert B2ND array to buffer");
        }
        // Taken before `array` goes out of scope at the end of this block and frees its
        // super-chunk.
        out = take_frame(array->sc, frame, needs_free);
    } else {
        SchunkPtr schunk(blosc2_schunk_new(&storage));
        if (!schunk) FAIL("Cannot create a super-chunk");
        if (blosc2_schunk_append_buffer(schunk.get(), *buf, static_cast<int32_t>(nbytes)) < 0)
            FAIL("Cannot append buffer to super-chunk");
        frame_len = blosc2_schunk_to_buffer(schunk.get(), &frame, &needs_free);
        if (frame_len <= 0 || !frame) {
            if (needs_free) std::free(frame);
            FAIL("Cannot convert super-chunk to buffer");
        }
        out = take_frame(schunk.get(), frame, needs_free);
    }
    // A frame exactly as long as the chunk, of an optional filter: HDF5 stores the chunk
    // unfiltered.  A mandatory filter cannot be skipped and keeps the frame.
    if (vx::filters::as_long_as_input(flags, nbytes, static_cast<size_t>(frame_len))) {
        std::free(out);
        return 0;
    }
    // HDF5's input buffer is freed and replaced only on success; on every failure above it stays
    // untouched.
    std::free(*buf);
    *buf = out;
    // The allocation is exactly the frame: never report more than was allocated.
    *buf_size = static_cast<size_t>(frame_len);
    return static_cast<size_t>(frame_len);
}

// Wraps the super-chunk in a b2nd array, checks its rank, item size and shape against the filter
// values, computes its byte size with an overflow guard, and decodes the whole array into a new
// buffer handed to HDF5.
size_t decompress_b2nd(const Params& p, const vx::filters::ChunkSizes& chunk, SchunkPtr schunk,
                       size_t* buf_size, void** buf) {
    if (p.rank < 0)
        VX_B2_TRACE("warning",
                    "Auxiliary Blosc2 filter values contain no chunk rank/shape, some checks on "
                    "B2ND arrays will be disabled");
    b2nd_array_t* raw = nullptr;
    if (b2nd_from_schunk(schunk.get(), &raw) < 0 || !raw)
        FAIL("Cannot create B2ND array from super-chunk");
    // Released only after b2nd_from_schunk succeeded; on its failure SchunkPtr still frees the
    // super-chunk.
    schunk.release();  // the array owns it now
    ArrayPtr array(raw);

    if (p.rank >= 0 && array->ndim != p.rank)
        FAIL("B2ND array rank (%hhd) != filter rank (%d)", array->ndim, p.rank);
    // Checked even when the values carry no rank: it bounds the shape loop below and the `start`
    // array of B2ND_MAX_DIM zeros.
    if (array->ndim < 0 || array->ndim > B2ND_MAX_DIM)
        FAIL("Invalid B2ND array rank (%hhd)", array->ndim);
    // Size of the whole array in bytes, refusing shapes that overflow.
    const int32_t itemsize = array->sc->typesize;
    if (itemsize <= 0 || itemsize != p.typesize)
        FAIL("B2ND array type size (%d) != filter type size (%d)", itemsize, p.typesize);
    uint64_t total = static_cast<uint64_t>(itemsize);
    for (int i = 0; i < array->ndim; i++) {
        const int64_t ext = array->shape[i];
        if (p.rank >= 0 && ext != p.chunkshape[i])
            FAIL("B2ND array shape[%d] (%" PRId64 ") != filter chunkshape[%d] (%d)", i, ext, i,
                 p.chunkshape[i]);
        // Keeps total within UINT32_MAX: e.g. item size 8 with shape 200 by 200 gives 1600 then
        // 320000. An extent of 0 makes total 0, which chunk.accepts then judges.
        if (ext < 0 || (ext > 0 && total > UINT32_MAX / static_cast<uint64_t>(ext)))
            FAIL("B2ND array shape[%d] (%" PRId64 ") is out of range", i, ext);
        total *= static_cast<uint64_t>(ext);
    }
    // Checked before anything of that size is allocated.
    if (!chunk.accepts(total))
        FAIL("B2ND array size (%" PRIu64 " bytes) != the chunk size (%" PRIu64 " bytes)", total,
             chunk.first());

    // The buffer is at least chunk.capacity() bytes; whatever lies past the decoded total is
    // zeroed by zero_tail before the hand-over.
    const size_t alloc = std::max<size_t>(total, chunk.capacity());
    MemPtr out = vx::malloc_ptr<uint8_t>(alloc);
    if (!out) FAIL("Cannot allocate decompression buffer");
    int64_t start[B2ND_MAX_DIM] = {};
    // A slice from all zeros to the full shape, into a buffer of that same shape: the whole array,
    // in C order.
    if (b2nd_get_slice_cbuffer(array.get(), start, array->shape, out.get(), array->shape,
                               static_cast<int64_t>(total)) < 0)
        FAIL("Cannot decompress B2ND array into buffer");
    vx::filters::zero_tail(out.get(), total, alloc);
    vx::filters::hand_over(std::move(out), alloc, buf_size, buf);
    // The decoded size, not the allocation, is what HDF5 is told the chunk holds.
    return static_cast<size_t>(total);
}

// A plain super-chunk: every inner chunk, in order, must fill the chunk exactly.
size_t decompress_plain(const vx::filters::ChunkSizes& chunk, SchunkPtr schunk, size_t* buf_size,
                        void** buf) {
    // The uncompressed size the frame header claims, checked against the chunk before any
    // allocation.
    const int64_t total = schunk->nbytes;
    if (schunk->nchunks < 1 || total <= 0) FAIL("Cannot get chunk from super-chunk");
    // What the frame header claims is checked before anything of that size is allocated.
    if (!chunk.accepts(static_cast<uint64_t>(total)))
        FAIL("Blosc2 frame holds %" PRId64 " bytes, the chunk %" PRIu64 " bytes", total,
             chunk.first());
    const size_t alloc = std::max<size_t>(static_cast<size_t>(total), chunk.capacity());
    MemPtr out = vx::malloc_ptr<uint8_t>(alloc);
    if (!out) FAIL("Cannot allocate decompression buffer");

    blosc2_dparams dparams = BLOSC2_DPARAMS_DEFAULTS;
    dparams.nthreads = 1;
    dparams.schunk = schunk.get();
    CtxPtr dctx(blosc2_create_dctx(dparams));
    if (!dctx) FAIL("Cannot create decompression context");
    // Bytes decoded so far; each inner chunk is written at out + done.
    int64_t done = 0;
    for (int64_t i = 0; i < schunk->nchunks; i++) {
        uint8_t* src = nullptr;
        bool needs_free = false;
        // The chunk may point into the frame or be a fresh allocation (needs_free); src_owner
        // frees the latter when the iteration ends.
        const int cbytes = blosc2_schunk_get_lazychunk(schunk.get(), i, &src, &needs_free);
        if (cbytes < 0 || !src) FAIL("Cannot get chunk %" PRId64 " from super-chunk", i);
        MemPtr src_owner(needs_free ? src : nullptr);
        int32_t nbytes = 0, chunk_cbytes = 0, blocksize = 0;
        // Each inner chunk must have a full extended header, readable sizes, a compressed size
        // within the bytes fetched, and a decoded size within the room left, e.g. total 320000
        // with done 300000 allows at most 20000.
        if (cbytes < BLOSC_EXTENDED_HEADER_LENGTH ||
            blosc2_cbuffer_sizes(src, &nbytes, &chunk_cbytes, &blocksize) < 0 || nbytes < 0 ||
            chunk_cbytes > cbytes || nbytes > total - done)
            FAIL("Cannot decompress chunk %" PRId64 " into buffer", i);
        // An empty inner chunk contributes nothing and is not handed to the decompressor.
        const int size =
            nbytes == 0 ? 0
                        : blosc2_decompress_ctx(dctx.get(), src, cbytes, out.get() + done, nbytes);
        if (size != nbytes) FAIL("Cannot decompress chunk %" PRId64 " into buffer", i);
        done += size;
    }
    // Catches inner chunks whose sizes add up to less than the header's total, leaving part of the
    // buffer undecoded.
    if (done != total)
        FAIL("Blosc2 frame decodes to %" PRId64 " bytes, its header says %" PRId64, done, total);
    vx::filters::zero_tail(out.get(), static_cast<size_t>(total), alloc);
    vx::filters::hand_over(std::move(out), alloc, buf_size, buf);
    return static_cast<size_t>(total);
}

// Parses the filter values into Params and dispatches on direction. Decoding first checks the
// chunk size HDF5 expects, opens the frame in place, and picks b2nd or plain decoding by the
// frame's metalayers.
size_t filter_function(unsigned flags, size_t cd_nelmts, const unsigned cd_values[], size_t nbytes,
                       size_t* buf_size, void** buf) {
    // At least four values are needed before the block, type and chunk sizes are read
    // unconditionally below.
    if (cd_nelmts <= 3) FAIL("Too few filter parameters for B2ND: %d", static_cast<int>(cd_nelmts));
    Params p;
    p.blocksize = static_cast<int32_t>(cd_values[BLOSC2_FV_BLOCKSIZE]);
    p.typesize = static_cast<int32_t>(cd_values[BLOSC2_FV_TYPESIZE]);
    p.chunkbytes = cd_values[BLOSC2_FV_CHUNKSIZE];
    p.expected = static_cast<uint64_t>(p.typesize);
    // Without values past the rank position p.rank stays -1 and p.expected stays the type size, so
    // compress_chunk writes a plain frame.
    if (cd_nelmts > BLOSC2_FV_RANK) {
        p.rank = static_cast<int>(cd_values[BLOSC2_FV_RANK]);
        if (p.rank <= 1) FAIL("Chunk rank %d (filter value) is too small for B2ND", p.rank);
        if (p.rank > BLOSC2_B2ND_MAX_RANK)
            FAIL("Chunk rank %d (filter value) exceeds B2ND build limit %d", p.rank,
                 BLOSC2_B2ND_MAX_RANK);
        if (cd_nelmts < BLOSC2_FV_CHUNKSHAPE + static_cast<size_t>(p.rank))
            FAIL("Too few dimensions for B2ND in filter values (%zu/%d)",
                 cd_nelmts - BLOSC2_FV_CHUNKSHAPE, p.rank);
        for (int i = 0; i < p.rank; i++) {
            p.chunkshape[i] = static_cast<int32_t>(cd_values[BLOSC2_FV_CHUNKSHAPE + i]);
            // Accumulated in uint64_t, e.g. 8 bytes with a 50 by 50 by 50 chunk gives 1000000.
            p.expected *= cd_values[BLOSC2_FV_CHUNKSHAPE + i];
        }
    }

    // Idempotent; the library stays initialised for every other user in the process.
    blosc2_init();

    if (!(flags & H5Z_FLAG_REVERSE))
        return compress_chunk(p, flags, cd_nelmts, cd_values, nbytes, buf_size, buf);

    // The chunk HDF5 will copy out of what the frame decodes to (before HDF5 is queried, no
    // error is pushed).
    bool disagree = false;
    // `disagree` is set when the chunk byte count in the filter values conflicts with the
    // dataset's own chunk size.
    const vx::filters::ChunkSizes chunk =
        vx::filters::recorded_chunk_size(FILTER_BLOSC2, p.chunkbytes, &disagree);
    if (disagree)
        FAIL("Blosc2 filter values say the chunk holds %u bytes, the dataset's %" PRIu64,
             p.chunkbytes, chunk.first());
    if (chunk.empty()) FAIL("The chunk size is unknown: the filter values record none");
    // The frame length is passed to c-blosc2 as int64_t, so a larger nbytes is refused.
    if (nbytes == 0 || nbytes > static_cast<size_t>(INT64_MAX))
        FAIL("Cannot get super-chunk from buffer");
    // Opened in place: the frame is only read while `*buf` is still HDF5's.
    SchunkPtr schunk(blosc2_schunk_from_buffer(static_cast<uint8_t*>(*buf),
                                               static_cast<int64_t>(nbytes), false));
    if (!schunk) FAIL("Cannot get super-chunk from buffer");
    // blosc2_meta_exists returns the metalayer's index, so any value of 0 or more means present;
    // "caterva" frames decode the same way as "b2nd" ones.
    if (blosc2_meta_exists(schunk.get(), "b2nd") >= 0 ||
        blosc2_meta_exists(schunk.get(), "caterva") >= 0)
        return decompress_b2nd(p, chunk, std::move(schunk), buf_size, buf);
    return decompress_plain(chunk, std::move(schunk), buf_size, buf);
}

}  // namespace

size_t blosc2_filter_function(unsigned flags, size_t cd_nelmts, const unsigned cd_values[],
                              size_t nbytes, size_t* buf_size, void** buf) {
    // vx::nothrow makes any exception a 0 return, HDF5's failure value, with its text reported
    // through FILTER_FAIL.
    vx::filters::FilterCall call(flags);
    return vx::nothrow(
        size_t{0},
        [&] { return filter_function(flags, cd_nelmts, cd_values, nbytes, buf_size, buf); },
        [](const char* what) { FILTER_FAIL("Blosc2 filter failed: %s", what); });
}

// Returns the blocksize c-blosc2 picks on its own: a chunk of zeros is built with blocksize 0
// (automatic) and the chosen value is read back from its header. Negative codec codes are treated
// as 0.
int compute_blosc2_blocksize(int32_t chunksize, int32_t typesize, int clevel, int compcode) {
    blosc2_init();
    blosc2_cparams cparams =
        make_cparams(compcode > 0 ? compcode : 0, clevel, typesize, 0, BLOSC_SHUFFLE);
    // A chunk of zeros is a bare header: a per-call scratch area is enough.
    uint8_t scratch[BLOSC_EXTENDED_HEADER_LENGTH];
    // Negative chunk sizes and non-positive type sizes are refused before the library is called.
    if (chunksize < 0 || typesize <= 0 ||
        blosc2_chunk_zeros(cparams, chunksize, scratch, sizeof scratch) < 0) {
        VX_B2_TRACE("error", "Failed to create zeroed chunk for blocksize computation");
        return -1;
    }
    int32_t nbytes = 0, cbytes = 0, blocksize = 0;
    if (blosc2_cbuffer_sizes(scratch, &nbytes, &cbytes, &blocksize) < 0) {
        VX_B2_TRACE("error", "Failed to get chunk sizes for blocksize computation");
        return -1;
    }
    return blocksize;
}

// Grows a block shape towards target_bytes / typesize items and returns its size in bytes. Each
// pass walks the dimensions from last to first, doubling one where the doubled extent still fits
// in the chunk, or else jumping straight to the chunk extent, only if the item count stays within
// target. E.g. target 16384 bytes of doubles (2048 items) and a 200 by 200 chunk grow from {2,2}
// to {32,64}, giving 16384.
int compute_b2nd_block_shape(size_t target_bytes, size_t typesize, int rank,
                             const int32_t* chunk_shape, int32_t* block_shape) {
    if (rank < 1 || rank > B2ND_MAX_DIM || typesize == 0) return -1;
    const uint64_t target = target_bytes / typesize;
    uint64_t items = 1;
    for (int i = 0; i < rank; i++) {
        // A chunk extent of 1 gets a block extent of 1; any other starts at 2.
        block_shape[i] = chunk_shape[i] != 1 ? 2 : 1;
        items *= static_cast<uint64_t>(block_shape[i]);
    }
    // The starting shape is kept even when it exceeds the target, e.g. rank 8 starts at 256 items;
    // only a trace marks it.
    if (items > target)
        VX_B2_TRACE("info", "Target block size is too small (%lu items), raising to %lu items",
                    static_cast<unsigned long>(target), static_cast<unsigned long>(items));
    bool changed = true;
    // Stops once the target is reached or a full pass could grow no dimension.
    while (items < target && changed) {
        changed = false;
        for (int i = rank - 1; i >= 0; i--) {
            const uint64_t b = static_cast<uint64_t>(block_shape[i]);
            const uint64_t c = static_cast<uint64_t>(chunk_shape[i]);
            if (2 * b <= c) {
                if (items * 2 <= target) {
                    block_shape[i] = static_cast<int32_t>(2 * b);
                    items *= 2;
                    changed = true;
                }
            } else if (b < c) {
                // items is the product of the block extents, so dividing by b is exact, e.g. b 32
                // with chunk extent 50 becomes 50 only if items / 32 * 50 stays within target.
                if (items / b * c <= target) {
                    block_shape[i] = static_cast<int32_t>(c);
                    items = items / b * c;
                    changed = true;
                }
            }
        }
    }
    // The item count times typesize, the byte size that compress_chunk records as the blocksize.
    return static_cast<int>(static_cast<int32_t>(items * typesize));
}
