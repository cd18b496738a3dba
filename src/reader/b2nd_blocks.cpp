// Parts of b2nd chunks decoded from the bytes of their blocks alone, read from the file.
#include "b2nd_blocks.h"
#include "file_facts.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <blosc2.h>
#include <b2nd.h>

#include "blosc2_trace.h"
#include "vellix/h5handle.h"
#include "chunk/frame_lengths.h"

// A chunk whose frame is not read here (the line says which check refused it).
#define VX_B2_DECLINE()                                                                \
    do {                                                                               \
        VX_B2_TRACE("info", "Stored frame not read block by block, reading it whole"); \
        return nullptr;                                                                \
    } while (0)

namespace {

using Shape32 = std::array<std::int32_t, B2ND_MAX_DIM>;

std::atomic<std::uint64_t> g_bytes_read{0};

// Where a contiguous frame keeps what is read here: fixed places in its MessagePack header
// (a marker byte before each big-endian value), then the map of metalayers.
constexpr size_t kNbytesAt = 30, kCbytesAt = 39, kTypesizeAt = 48, kChunksizeAt = 58;
constexpr size_t kMetalayersAt = 87, kMetaMapAt = 91, kMetaEntriesAt = 94;
constexpr unsigned char kInt32 = 0xd2, kInt64 = 0xd3, kFixArray3 = 0x93, kUint16 = 0xcd,
                        kMap16 = 0xde, kBin32 = 0xc6;

constexpr size_t kChunkHeader = BLOSC_EXTENDED_HEADER_LENGTH;
// The first read of a chunk's frame: its header, and where the frame's one chunk follows it
// at once (the usual case), that chunk's header and block starts too.
constexpr size_t kFirstRead = 4096;
// The chunk index of a one-chunk frame is a tiny chunk of its own: more is damage.
constexpr size_t kMaxIndexChunk = 4096;
// Blocks whose bytes are this close in the file are read in one go (the bytes between are
// read too: one system call costs about as much as copying this many bytes).
constexpr std::uint64_t kMergeGap = 4096;
// The blocks decoded in one go at most, in bytes (more are decoded group by group).
constexpr size_t kGroupBytes = 256 * 1024;
// Chunk layouts kept at most, in number and in bytes (then they are all dropped and read
// again as needed).
constexpr size_t kMaxMaps = size_t{1} << 16;
constexpr size_t kMaxMapBytes = size_t{32} << 20;

std::uint64_t big_endian(const unsigned char* p, int n) noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

std::uint32_t little32(const unsigned char* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_little32(unsigned char* p, std::uint32_t v) noexcept {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// The block grid coordinates [lo, hi) a part touches, visited in C order.
bool next_index(int rank, const Shape32& lo, const Shape32& hi, Shape32& at) noexcept {
    for (int d = rank - 1; d >= 0; --d) {
        if (++at[d] < hi[d]) return true;
        at[d] = lo[d];
    }
    return false;
}

}  // namespace

namespace vx {

// What one stored chunk's frame says about its blocks.
struct B2ndBlockReader::ChunkMap {
    bool usable = false;
    std::uint64_t addr = 0;  // HDF5 address of the frame's inner chunk
    std::array<unsigned char, kChunkHeader> header{};
    std::int32_t nbytes = 0, blocksize = 0, cbytes = 0, nblocks = 0;
    Shape32 block{}, grid{};  // block shape, blocks per dimension
    // Each block's bytes in the inner chunk: [starts[j], ends[j]).
    std::vector<std::int32_t> starts, ends;
};

B2ndBlockReader::B2ndBlockReader() = default;

B2ndBlockReader::~B2ndBlockReader() {
    if (dctx_ != nullptr) blosc2_free_ctx(dctx_);
}

void B2ndBlockReader::clear() noexcept {
    prepared_ = usable_ = flushed_ = false;
    file_ = DirectFile{};
    locations_.clear();
    maps_.clear();
    map_bytes_ = 0;
}

std::uint64_t B2ndBlockReader::bytes_read() noexcept {
    return g_bytes_read.load(std::memory_order_relaxed);
}

const B2ndBlockReader::ChunkMap* B2ndBlockReader::map_for(hid_t dataset_id, std::uint64_t key,
                                                          const hsize_t* offset, int rank,
                                                          const hsize_t* chunk_shape,
                                                          std::int32_t typesize) {
    if (auto it = maps_.find(key); it != maps_.end())
        return it->second->usable ? it->second.get() : nullptr;
    StoredLocation loc;
    if (locations_.find(dataset_id, key, offset, loc) != ChunkStatus::ok) return nullptr;
    if (maps_.size() >= kMaxMaps || map_bytes_ >= kMaxMapBytes) {
        maps_.clear();
        map_bytes_ = 0;
    }
    // Remembered as declined until it is known good: every early return below leaves it so.
    ChunkMap& m = *maps_.emplace(key, std::make_unique<ChunkMap>()).first->second;
    if (loc.filter_mask != 0) VX_B2_DECLINE();  // the elements themselves: HDF5 reads them

    std::uint64_t chunk_bytes = static_cast<std::uint64_t>(typesize);
    for (int i = 0; i < rank; ++i) {
        if (__builtin_mul_overflow(chunk_bytes, chunk_shape[i], &chunk_bytes)) VX_B2_DECLINE();
    }
    const size_t bound = blosc2_frame_bound(chunk_bytes);
    if (bound == 0 || loc.size > bound || loc.size < kMetaEntriesAt) VX_B2_DECLINE();
    const size_t stored = static_cast<size_t>(loc.size);

    // The frame's header (its lengths checked against the stored size before more is read).
    size_t have = std::min(stored, kFirstRead);
    head_.resize(have);
    if (!read_file_bytes(file_, loc.addr, head_.data(), have)) VX_B2_DECLINE();
    FrameLengths lengths;
    if (!blosc2_frame_lengths(head_.data(), stored, lengths)) VX_B2_DECLINE();
    const size_t hlen = lengths.header, flen = lengths.frame;
    if (hlen < kMetaEntriesAt) VX_B2_DECLINE();
    if (hlen > have) {
        head_.resize(hlen);
        if (!read_file_bytes(file_, loc.addr + have, head_.data() + have, hlen - have))
            VX_B2_DECLINE();
        have = hlen;
    }
    const unsigned char* h = head_.data();
    if (h[kNbytesAt - 1] != kInt64 || h[kCbytesAt - 1] != kInt64 || h[kTypesizeAt - 1] != kInt32 ||
        h[kChunksizeAt - 1] != kInt32)
        VX_B2_DECLINE();
    const std::uint64_t nbytes = big_endian(h + kNbytesAt, 8);
    const std::uint64_t cbytes = big_endian(h + kCbytesAt, 8);
    const std::uint64_t chunksize = big_endian(h + kChunksizeAt, 4);
    // One chunk holding this chunk's elements, its bytes between the header and the end.
    if (big_endian(h + kTypesizeAt, 4) != static_cast<std::uint64_t>(typesize) || nbytes == 0 ||
        chunksize == 0 || nbytes > chunksize || cbytes < kChunkHeader || cbytes > flen - hlen)
        VX_B2_DECLINE();

    // The b2nd metalayer: its entry in the map of metalayers gives where its content is.
    if (h[kMetalayersAt] != kFixArray3 || h[kMetalayersAt + 1] != kUint16 ||
        h[kMetaMapAt] != kMap16)
        VX_B2_DECLINE();
    const std::uint64_t nmeta = big_endian(h + kMetaMapAt + 1, 2);
    size_t p = kMetaEntriesAt, meta_at = 0;
    for (std::uint64_t k = 0; k < nmeta; ++k) {
        if (p >= hlen || (h[p] & 0xe0) != 0xa0) VX_B2_DECLINE();
        const size_t name_len = h[p] & 0x1f;
        if (hlen - p < 1 + name_len + 5) VX_B2_DECLINE();
        const bool b2nd = name_len == 4 && std::memcmp(h + p + 1, "b2nd", 4) == 0;
        p += 1 + name_len;
        if (h[p] != kInt32) VX_B2_DECLINE();
        const std::uint64_t at = big_endian(h + p + 1, 4);
        p += 5;
        if (b2nd) meta_at = static_cast<size_t>(at);
    }
    if (meta_at == 0 || meta_at >= hlen || hlen - meta_at < 5 || h[meta_at] != kBin32)
        VX_B2_DECLINE();
    const std::uint64_t meta_len = big_endian(h + meta_at + 1, 4);
    if (meta_len == 0 || meta_len > hlen - meta_at - 5) VX_B2_DECLINE();
    std::int8_t ndim = 0;
    std::array<std::int64_t, B2ND_MAX_DIM> shape{};
    Shape32 chunkshape{};
    if (b2nd_deserialize_meta_inline(h + meta_at + 5, static_cast<std::int32_t>(meta_len), &ndim,
                                     shape.data(), chunkshape.data(), m.block.data(), nullptr,
                                     nullptr) < 0 ||
        ndim != rank)
        VX_B2_DECLINE();
    // The frame's array is this chunk, cut into blocks (the chunk padded to whole blocks).
    std::uint64_t ext_items = 1, block_items = 1, nblocks = 1;
    for (int i = 0; i < rank; ++i) {
        const std::int64_t c = static_cast<std::int64_t>(chunk_shape[i]);
        if (shape[i] != c || chunkshape[i] != c || m.block[i] < 1 || m.block[i] > c)
            VX_B2_DECLINE();
        m.grid[i] = static_cast<std::int32_t>((c + m.block[i] - 1) / m.block[i]);
        ext_items *= static_cast<std::uint64_t>(m.grid[i]) * static_cast<std::uint64_t>(m.block[i]);
        block_items *= static_cast<std::uint64_t>(m.block[i]);
        nblocks *= static_cast<std::uint64_t>(m.grid[i]);
        if (ext_items > INT32_MAX) VX_B2_DECLINE();
    }
    const std::uint64_t ext_bytes = ext_items * static_cast<std::uint64_t>(typesize);
    const std::uint64_t block_bytes = block_items * static_cast<std::uint64_t>(typesize);
    if (ext_bytes > BLOSC2_MAX_BUFFERSIZE || nbytes != ext_bytes) VX_B2_DECLINE();

    // The chunk index: a small chunk right after the data, holding the chunk's offset.
    const std::uint64_t index_at = hlen + cbytes;
    if (index_at > flen || flen - index_at < kChunkHeader) VX_B2_DECLINE();
    std::array<unsigned char, kMaxIndexChunk> index;
    const size_t index_room = static_cast<size_t>(std::min<std::uint64_t>(flen - index_at, 256));
    if (!read_file_bytes(file_, loc.addr + index_at, index.data(), index_room)) VX_B2_DECLINE();
    const std::uint32_t index_cbytes = little32(index.data() + BLOSC2_CHUNK_CBYTES);
    if (index_cbytes < kChunkHeader || index_cbytes > flen - index_at ||
        index_cbytes > kMaxIndexChunk || little32(index.data() + BLOSC2_CHUNK_NBYTES) != 8)
        VX_B2_DECLINE();
    if (index_cbytes > index_room &&
        !read_file_bytes(file_, loc.addr + index_at + index_room, index.data() + index_room,
                         index_cbytes - index_room))
        VX_B2_DECLINE();
    std::int64_t chunk_offset = -1;
    if (blosc2_getitem_ctx(dctx_, index.data(), static_cast<std::int32_t>(index_cbytes), 0, 1,
                           &chunk_offset, sizeof chunk_offset) != 8)
        VX_B2_DECLINE();
    // A negative offset stands for a chunk of special values: not one of blocks.
    if (chunk_offset < 0 || static_cast<std::uint64_t>(chunk_offset) > cbytes - kChunkHeader)
        VX_B2_DECLINE();
    const std::uint64_t chunk_at = hlen + static_cast<std::uint64_t>(chunk_offset);
    const std::uint64_t chunk_room = hlen + cbytes - chunk_at;  // to the end of the data

    // The inner chunk's header and block starts.
    if (nblocks > (chunk_room - kChunkHeader) / 4) VX_B2_DECLINE();
    const size_t need = kChunkHeader + 4 * static_cast<size_t>(nblocks);
    std::vector<unsigned char> own;
    const unsigned char* c;
    if (chunk_at + need <= have) {
        c = h + chunk_at;
    } else {
        own.resize(need);
        if (!read_file_bytes(file_, loc.addr + chunk_at, own.data(), need)) VX_B2_DECLINE();
        c = own.data();
    }
    const unsigned char flags = c[BLOSC2_CHUNK_FLAGS];
    const std::uint32_t chunk_cbytes = little32(c + BLOSC2_CHUNK_CBYTES);
    // Blocks of compressed streams only: no plain copy, dictionary, special values, lazy or
    // variable-length blocks (those are few and read whole through HDF5).
    if ((flags & (BLOSC_DOSHUFFLE | BLOSC_DOBITSHUFFLE)) !=
            (BLOSC_DOSHUFFLE | BLOSC_DOBITSHUFFLE) ||
        (flags & BLOSC_MEMCPYED) != 0 || c[BLOSC2_CHUNK_BLOSC2_FLAGS] != 0 ||
        c[BLOSC2_CHUNK_BLOSC2_FLAGS2] != 0 || little32(c + BLOSC2_CHUNK_NBYTES) != ext_bytes ||
        little32(c + BLOSC2_CHUNK_BLOCKSIZE) != block_bytes || chunk_cbytes < need ||
        chunk_cbytes > chunk_room)
        VX_B2_DECLINE();
    // Delta decodes each block against the chunk's first block, as decoded into the output:
    // with that block masked out, against whatever the buffer held.
    for (int i = 0; i < BLOSC2_MAX_FILTERS; ++i) {
        if (c[BLOSC2_CHUNK_FILTER_CODES + i] == BLOSC_DELTA) VX_B2_DECLINE();
    }
    m.starts.resize(nblocks);
    m.ends.resize(nblocks);
    map_bytes_ += sizeof(ChunkMap) + 2 * nblocks * sizeof(std::int32_t);
    for (size_t j = 0; j < nblocks; ++j) {
        const std::uint32_t s = little32(c + kChunkHeader + 4 * j);
        if (s < need || s >= chunk_cbytes) VX_B2_DECLINE();
        m.starts[j] = static_cast<std::int32_t>(s);
    }
    // Blocks lie one after another, in any order: each runs to the next start, the last to
    // the end of the chunk.
    std::vector<std::int32_t> sorted(m.starts);
    std::sort(sorted.begin(), sorted.end());
    for (size_t j = 0; j < nblocks; ++j) {
        const auto next = std::upper_bound(sorted.begin(), sorted.end(), m.starts[j]);
        m.ends[j] = next == sorted.end() ? static_cast<std::int32_t>(chunk_cbytes) : *next;
    }
    std::memcpy(m.header.data(), c, kChunkHeader);
    m.addr = loc.addr + chunk_at;
    m.nbytes = static_cast<std::int32_t>(ext_bytes);
    m.blocksize = static_cast<std::int32_t>(block_bytes);
    m.cbytes = static_cast<std::int32_t>(chunk_cbytes);
    m.nblocks = static_cast<std::int32_t>(nblocks);
    m.usable = true;
    return &m;
}

int B2ndBlockReader::read_part(hid_t dataset_id, std::uint64_t key, const hsize_t* offset, int rank,
                               const hsize_t* chunk_shape, std::int32_t typesize,
                               const std::int64_t* slice_start, const std::int64_t* slice_stop,
                               unsigned char* dest, const std::int64_t* dest_shape,
                               std::int64_t dest_size, size_t* touched) noexcept {
    try {
        if (rank < 1 || rank > B2ND_MAX_DIM || typesize <= 0) return 1;
        if (!prepared_) {
            prepared_ = true;
            reader::FileFacts facts;
            usable_ = reader::file_facts(dataset_id, facts) && facts.direct;
            file_ = usable_ ? facts.file : DirectFile{};
            if (!usable_)
                VX_B2_TRACE("info",
                            "The file cannot be read directly, Blosc2 parts read through HDF5");
        }
        if (!usable_) return 1;
        if (!flushed_) {
            // Before the first direct read since the reader (re)loaded: HDF5 may hold chunks
            // written through this process that the file does not have yet.
            if (!flush_for_direct_reads(dataset_id, file_)) {
                ErrorPrintingSuspended quiet;
                H5Eclear2(H5E_DEFAULT);
                usable_ = false;
                return 1;
            }
            flushed_ = true;
        }
        if (dctx_ == nullptr) {
            blosc2_dparams dparams = BLOSC2_DPARAMS_DEFAULTS;
            dparams.nthreads = 1;
            dctx_ = blosc2_create_dctx(dparams);
            if (dctx_ == nullptr) return 1;
        }

        // The output box: inside the chunk and inside `dest`.
        std::array<std::int64_t, B2ND_MAX_DIM> dstride{};
        std::int64_t last = typesize;
        dstride[rank - 1] = typesize;
        for (int d = rank - 2; d >= 0; --d) dstride[d] = dstride[d + 1] * dest_shape[d + 1];
        for (int d = 0; d < rank; ++d) {
            if (slice_start[d] < 0 || slice_stop[d] <= slice_start[d] ||
                slice_stop[d] > static_cast<std::int64_t>(chunk_shape[d]) ||
                slice_stop[d] - slice_start[d] > dest_shape[d])
                return 1;
            last += (slice_stop[d] - slice_start[d] - 1) * dstride[d];
        }
        if (last > dest_size) return 1;

        const ChunkMap* m = map_for(dataset_id, key, offset, rank, chunk_shape, typesize);
        if (m == nullptr) return 1;

        // The blocks the part touches, their bytes merged into runs of the file.
        Shape32 lo{}, hi{}, at{};
        for (int d = 0; d < rank; ++d) {
            lo[d] = static_cast<std::int32_t>(slice_start[d] / m->block[d]);
            hi[d] = static_cast<std::int32_t>((slice_stop[d] - 1) / m->block[d] + 1);
        }
        const size_t nblocks = static_cast<size_t>(m->nblocks);
        if (mask_size_ < nblocks) {
            mask_.reset(new bool[nblocks]);
            mask_size_ = nblocks;
        }
        std::fill(mask_.get(), mask_.get() + nblocks, true);
        std::vector<std::pair<std::int32_t, std::int32_t>> runs;
        at = lo;
        size_t ntouched = 0;
        do {
            size_t j = 0;
            for (int d = 0; d < rank; ++d) j = j * static_cast<size_t>(m->grid[d]) + at[d];
            mask_[j] = false;
            runs.emplace_back(m->starts[j], m->ends[j]);
            ++ntouched;
        } while (next_index(rank, lo, hi, at));
        // Every block of several: nothing to save on reading, and the whole frame through
        // HDF5 decodes large parts faster (measured).
        if (ntouched == nblocks && nblocks > 1) return 1;
        std::sort(runs.begin(), runs.end());
        size_t nruns = 0;
        for (const auto& r : runs) {
            if (nruns > 0 && static_cast<std::uint64_t>(r.first) <=
                                 static_cast<std::uint64_t>(runs[nruns - 1].second) + kMergeGap) {
                runs[nruns - 1].second = std::max(runs[nruns - 1].second, r.second);
            } else {
                runs[nruns++] = r;
            }
        }
        runs.resize(nruns);

        // A chunk of the blocks read alone: the header (its size made the new one's), the
        // block starts moved to where the runs land, the runs.  Masked blocks point at the
        // first run: never decoded, but a valid place.
        const size_t data_at = kChunkHeader + 4 * nblocks;
        size_t total = data_at;
        for (const auto& r : runs) total += static_cast<size_t>(r.second - r.first);
        if (total > static_cast<size_t>(m->cbytes) || !compact_.reserve(total) ||
            !scratch_.reserve(static_cast<size_t>(m->nbytes)))
            return 1;
        unsigned char* const buf = compact_.data();
        std::memcpy(buf, m->header.data(), kChunkHeader);
        put_little32(buf + BLOSC2_CHUNK_CBYTES, static_cast<std::uint32_t>(total));
        std::vector<size_t> run_at(nruns);
        size_t pos = data_at;
        for (size_t r = 0; r < nruns; ++r) {
            const size_t len = static_cast<size_t>(runs[r].second - runs[r].first);
            if (!read_file_bytes(file_, m->addr + static_cast<std::uint64_t>(runs[r].first),
                                 buf + pos, len))
                return 1;
            run_at[r] = pos;
            pos += len;
        }
        g_bytes_read.fetch_add(total - data_at, std::memory_order_relaxed);
        for (size_t j = 0; j < nblocks; ++j) {
            size_t where = data_at;
            if (!mask_[j]) {
                const std::int32_t s = m->starts[j];
                const auto it = std::upper_bound(
                    runs.begin(), runs.end(), s,
                    [](std::int32_t v, const std::pair<std::int32_t, std::int32_t>& r) {
                        return v < r.first;
                    });
                const size_t r = static_cast<size_t>(it - runs.begin()) - 1;
                where = run_at[r] + static_cast<size_t>(s - runs[r].first);
            }
            put_little32(buf + kChunkHeader + 4 * j, static_cast<std::uint32_t>(where));
        }

        // Decoded a few blocks at a time, each group copied out while it is still in the
        // processor's cache.
        std::fill(mask_.get(), mask_.get() + nblocks, true);
        std::array<std::int64_t, B2ND_MAX_DIM> sstride{};
        sstride[rank - 1] = typesize;
        for (int d = rank - 2; d >= 0; --d) sstride[d] = sstride[d + 1] * m->block[d + 1];
        const size_t per_group =
            std::max<size_t>(1, kGroupBytes / static_cast<size_t>(m->blocksize));
        std::vector<Shape32> group;
        group.reserve(std::min(per_group, ntouched));
        auto block_index = [&](const Shape32& g) {
            size_t j = 0;
            for (int d = 0; d < rank; ++d) j = j * static_cast<size_t>(m->grid[d]) + g[d];
            return j;
        };
        auto decode_group = [&]() {
            for (const Shape32& g : group) mask_[block_index(g)] = false;
            int got = -1;
            if (blosc2_set_maskout(dctx_, mask_.get(), static_cast<int>(nblocks)) >= 0)
                got = blosc2_decompress_ctx(dctx_, buf, static_cast<std::int32_t>(total),
                                            scratch_.data(), m->nbytes);
            for (const Shape32& g : group) mask_[block_index(g)] = true;
            // libblosc2 counts the masked blocks in, or not, depending on its version.
            if (got != m->nbytes &&
                (got < 0 || static_cast<size_t>(got) != group.size() * m->blocksize)) {
                VX_B2_TRACE("info",
                            "Blocks read from the file not decoded (%d), reading the "
                            "frame whole",
                            got);
                return false;
            }
            // Each block's part of the box, from the decoded block (C order in the block
            // shape) into `dest`.
            for (const Shape32& g : group) {
                std::array<std::int64_t, B2ND_MAX_DIM> blo{}, bhi{}, idx{};
                std::int64_t origin_out = 0;
                for (int d = 0; d < rank; ++d) {
                    const std::int64_t origin = static_cast<std::int64_t>(g[d]) * m->block[d];
                    blo[d] = std::max(origin, slice_start[d]) - origin;
                    bhi[d] = std::min(origin + m->block[d], slice_stop[d]) - origin;
                    idx[d] = blo[d];
                    origin_out += (origin - slice_start[d]) * dstride[d];
                }
                const unsigned char* src =
                    scratch_.data() + block_index(g) * static_cast<size_t>(m->blocksize);
                const size_t run = static_cast<size_t>((bhi[rank - 1] - blo[rank - 1]) * typesize);
                for (;;) {
                    std::int64_t so = 0, dof = origin_out;
                    for (int d = 0; d < rank; ++d) {
                        so += idx[d] * sstride[d];
                        dof += idx[d] * dstride[d];
                    }
                    std::memcpy(dest + dof, src + so, run);
                    int d = rank - 2;
                    for (; d >= 0; --d) {
                        if (++idx[d] < bhi[d]) break;
                        idx[d] = blo[d];
                    }
                    if (d < 0) break;
                }
            }
            group.clear();
            return true;
        };
        at = lo;
        do {
            group.push_back(at);
            if (group.size() == per_group && !decode_group()) return 1;
        } while (next_index(rank, lo, hi, at));
        if (!group.empty() && !decode_group()) return 1;
        if (touched != nullptr) *touched = ntouched * static_cast<size_t>(m->blocksize);
        return 0;
    } catch (...) {
        return 1;
    }
}

}  // namespace vx
