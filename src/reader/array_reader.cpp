// The array reader's entry points, and the choice it makes for every chunk a read touches
// (read_chunks): a part of a chunk it keeps decoded is copied; an unfiltered chunk (or a
// contiguous dataset) in a file read directly is read from the file's bytes; a chunk the
// slice covers whole is decoded straight into the result; a part of a chunk asked for again
// soon is read whole into the kept chunks; a part of a Blosc2 chunk is decoded block by
// block (from its blocks' bytes alone where the file is read directly); anything else, and
// whatever those paths decline, goes through HDF5.  Unfiltered chunks that are not read from
// the file's bytes are read through HDF5 a slice at a time, or kept (read_raw_kept).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include <blosc2.h>

#include "b2nd_parts.h"
#include "banded_read.h"
#include "deflate_filter.h"
#include "blosc2_trace.h"
#include "reader_state.h"
#include "runs.h"
#include "utils.h"

using namespace vx::reader;

namespace {
// A box inside a chunk: one bound per dimension, in elements of the chunk.
using Part = std::array<std::uint64_t, H5S_MAX_RANK>;

// Copies the box [in_start, in_stop) of a chunk of shape `chunk` that the kept chunks hold
// (`held`: the whole chunk, or a part of it holding that box) into the box at `dest_start`
// of the C-order array of shape `out_shape` at `out`.
void copy_held(const KeptChunks::Held& held, const hsize_t* chunk, const std::int64_t* in_start,
               const std::int64_t* in_stop, unsigned char* out, const hsize_t* out_shape,
               const hsize_t* dest_start, int rank, size_t elsize) {
    if (held.lo == nullptr) {
        copy_box(held.data, chunk, in_start, in_stop, out, out_shape, dest_start, rank, elsize);
        return;
    }
    Dims shape{};
    Dims64 from{}, to{};
    for (int i = 0; i < rank; ++i) {
        shape[i] = held.hi[i] - held.lo[i];
        from[i] = in_start[i] - static_cast<std::int64_t>(held.lo[i]);
        to[i] = in_stop[i] - static_cast<std::int64_t>(held.lo[i]);
    }
    copy_box(held.data, shape.data(), from.data(), to.data(), out, out_shape, dest_start, rank,
             elsize);
}
}  // namespace

vx::reader::Tallies vx::reader::tallies;

vx::ArrayReadCounters vx::array_read_counters() noexcept {
    auto get = [](const std::atomic<std::uint64_t>& c) {
        return c.load(std::memory_order_relaxed);
    };
    ArrayReadCounters c;
    c.cache_hits = get(tallies.hits);
    c.cached = get(tallies.cached);
    c.whole_direct = get(tallies.whole);
    c.b2nd_partial = get(tallies.partial);
    c.hdf5_parts = get(tallies.hdf5_parts);
    c.hdf5_reads = get(tallies.hdf5_reads);
    c.chunks_written = get(tallies.written);
    c.file_parts = get(tallies.file_parts);
    c.file_chunks = get(tallies.file_chunks);
    c.file_points = get(tallies.file_points);
    c.b2nd_from_file = get(tallies.from_file);
    c.b2nd_file_bytes = vx::B2ndBlockReader::bytes_read();
    return c;
}

int vx::ArrayReader::State::read_chunks(hid_t dataset_id, hid_t type_id, const hsize_t* start,
                                        const hsize_t* stop, void* data) {
    Dims out_shape{}, first{}, ntouched{}, visit{};
    Dims64 out_shape64{};
    std::int64_t out_bytes = static_cast<std::int64_t>(elsize);
    if (kind != Kind::raw && kind != Kind::contig && !write_out_changed(dataset_id)) return -1;
    for (int i = 0; i < rank; ++i) {
        if (stop[i] <= start[i]) return 0;
        out_shape[i] = stop[i] - start[i];
        out_shape64[i] = static_cast<std::int64_t>(out_shape[i]);
        out_bytes *= out_shape64[i];
        first[i] = start[i] / chunk[i];
        ntouched[i] = (stop[i] + chunk[i] - 1) / chunk[i] - first[i];
    }
    if (kind == Kind::blosc2 || kind == Kind::blosc2_plain) blosc2_init();
    // Unfiltered chunks and contiguous datasets only from the file's bytes (read_slice).
    const bool from_file =
        (kind == Kind::contig || (kind == Kind::raw && few_chunks)) && direct_ready(dataset_id);
    if ((kind == Kind::contig || kind == Kind::raw) && !from_file) return -1;
    auto* const out = static_cast<unsigned char*>(data);

    // Compressed chunks read whole are remembered, to be kept when read whole again, only
    // when every chunk of the read fits the budget: a read larger than that would only push
    // out of the reader's memory the chunks its parts come back to.
    std::uint64_t nchunks = 1;
    for (int i = 0; i < rank; ++i) nchunks *= ntouched[i];
    const bool keep_whole = (decodes_whole() || kind == Kind::blosc2) &&
                            nchunks <= kept.budget() / std::max<size_t>(chunk_bytes, 1);

    // Filled up to `rank` for each chunk (zeroing them all whole, for each chunk, cost more than
    // the rest of a part's copy from the kept chunks).
    Dims coords, file_start, count_, dest_start;
    Dims64 in_start, in_stop;
    Part part_lo, part_hi;
    for (;;) {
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
            part_lo[i] = lo - cs;
            part_hi[i] = hi - cs;
            file_start[i] = lo;
            count_[i] = hi - lo;
            dest_start[i] = lo - start[i];
            dest_offset = dest_offset * out_shape64[i] + static_cast<std::int64_t>(dest_start[i]);
            key = key * grid[i] + coords[i];
        }
        dest_offset *= static_cast<std::int64_t>(elsize);
        int rc = 0;
        const unsigned char* decoded = nullptr;
        found_unstored = false;
        // A part of an unfiltered chunk kept in part (KeptChunks::keep_part) serves too.
        if (const KeptChunks::Held held =
                kept.find_part(key, rank, part_lo.data(), part_hi.data());
            held.data != nullptr) {
            copy_held(held, chunk.data(), in_start.data(), in_stop.data(), out,
                      out_shape.data(), dest_start.data(), rank, elsize);
            tally(tallies.hits);
        } else if (decodes_whole() && unstored.count(key) != 0) {
            rc = 1;  // unstored when last asked (nothing written since): HDF5 reads the fill
        } else if (from_file && (rc = read_from_file(dataset_id, coords.data(), key, whole,
                                                     in_start.data(), in_stop.data(), out,
                                                     out_shape.data(), dest_start.data())) != 1) {
            // Read from the file's bytes (or failed).
        } else if (kind == Kind::raw) {
            // Not stored as a chunk's plain elements (not stored at all, most often): HDF5
            // reads the part (or refuses it).
            rc = 1;
        } else if (whole && keep_whole &&
                   (decoded = chunk_read_again(dataset_id, coords.data(), key, &rc))) {
            copy_box(decoded, chunk.data(), in_start.data(), in_stop.data(), out,
                     out_shape.data(), dest_start.data(), rank, elsize);
        } else if (whole) {
            rc = read_whole(dataset_id, coords.data(), in_start.data(), in_stop.data(), out,
                            out_shape.data(), out_shape64.data(), out_bytes, dest_start.data(),
                            dest_offset);
            if (rc == 0) {
                tally(tallies.whole);
                // Remembered as read (nothing spent on parts): read whole again, it is kept.
                if (keep_whole) kept.spent_on(key, 0);
            }
        } else if ((decoded = chunk_for_part(dataset_id, coords.data(), key, &rc))) {
            copy_box(decoded, chunk.data(), in_start.data(), in_stop.data(), out, out_shape.data(),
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
                tally(tallies.from_file);
            } else {
                rc = vx::read_b2nd_part(src.buffer, dataset_id, coords.data(), rank, chunk.data(),
                                        static_cast<std::int32_t>(elsize), in_start.data(),
                                        in_stop.data(), out + dest_offset, out_shape64.data(),
                                        out_bytes - dest_offset, &touched);
            }
            if (rc == 0) {
                tally(tallies.partial);
                kept.spent_on(key, touched);
            }
        }
        if (rc == kUnreadable || rc == vx::kChunkRefused) return rc;
        if (rc < 0) return -1;
        if (found_unstored && rc == 1) {
            if (unstored.size() >= kMaxUnstored) unstored.clear();
            unstored.insert(key);
        }
        if (rc > 0) {
            if (vx::read_box_through_hdf5(dataset_id, type_id, rank, file_start.data(), count_.data(),
                                       dest_start.data(), out_shape.data(), data) < 0)
                return -1;
            tally(tallies.hdf5_parts);
        }
        int d = rank - 1;
        for (; d >= 0; --d) {
            if (++visit[d] < ntouched[d]) break;
            visit[d] = 0;
        }
        if (d < 0) return 0;
    }
}

// HDF5 (1.10 markedly) maps every chunk a read touches before reading any, each with a
// selection of its own, and a call covering thousands of chunks costs more per chunk than one
// covering a few dozen: a slice of many chunks goes in bands of whole chunk rows along the
// first dimension, of about kBandChunks chunks each.  The memory space (the slice's extent)
// is left selected whole again.
namespace {
constexpr std::uint64_t kBandChunks = 64;
}

int vx::ArrayReader::State::read_in_bands(hid_t dataset_id, hid_t type_id, const hsize_t* start,
                                          const hsize_t* count, void* data) {
    std::uint64_t per_row = 1;  // chunks of one chunk row of the slice
    for (int i = 1; i < rank; ++i)
        per_row *= (start[i] + count[i] - 1) / chunk[i] - start[i] / chunk[i] + 1;
    const hsize_t band = chunk[0] * std::max<std::uint64_t>(1, kBandChunks / per_row);
    const hsize_t stop0 = start[0] + count[0];
    // One band, or a slice of no more chunks than a band (split where it crosses a band's
    // edge, a small slice would pay a second HDF5 call for nothing): the slice as it is.
    const std::uint64_t rows = (stop0 - 1) / chunk[0] - start[0] / chunk[0] + 1;
    if (stop0 - start[0] <= band - start[0] % band || rows * per_row <= kBandChunks) {
        if (H5Dread(dataset_id, type_id, mem_space, space, H5P_DEFAULT, data) < 0) return -8;
        return 0;
    }
    Dims file_at{}, mem_at{}, n{};
    for (int i = 0; i < rank; ++i) {
        file_at[i] = start[i];
        n[i] = count[i];
    }
    int rc = 0;
    for (hsize_t row = start[0]; row < stop0 && rc == 0;) {
        const hsize_t next = std::min<hsize_t>(stop0, (row / band + 1) * band);
        file_at[0] = row;
        mem_at[0] = row - start[0];
        n[0] = next - row;
        if (H5Sselect_hyperslab(space, H5S_SELECT_SET, file_at.data(), nullptr, n.data(),
                                nullptr) < 0 ||
            H5Sselect_hyperslab(mem_space, H5S_SELECT_SET, mem_at.data(), nullptr, n.data(),
                                nullptr) < 0)
            rc = -6;
        else if (H5Dread(dataset_id, type_id, mem_space, space, H5P_DEFAULT, data) < 0)
            rc = -8;
        row = next;
    }
    if (H5Sselect_all(mem_space) < 0) {
        mem_rank = -1;  // made again at the next read
        mem_space.close();
    }
    return rc;
}

// Unfiltered chunks whose places the reader does not look up are read through HDF5, a slice
// in one call (read_in_bands); parts read again come from the kept chunks instead, read into
// them through HDF5's element path, which copies only a chunk's elements whatever a damaged
// chunk index records (never H5Dread_chunk, which copies the recorded size).  A slice no
// larger than a chunk, over chunks of at most kFirstTouchBytes, keeps what it reads at its
// first touch: HDF5 reads the slice in one call, as any slice, and the part of each chunk
// it took is copied from the result into the kept chunks (KeptChunks::keep_part), so that
// reads coming back copy it from there (a second pass of 10x10 slices takes a fifth of
// h5py's time).  Reading the chunks whole into the kept ones at once instead cost an HDF5
// read per chunk and a copy of each chunk out of HDF5's chunk cache (a first pass took a
// quarter to a half longer).  Another part of a chunk kept in part reads it whole into it,
// once (HDF5's chunk cache holds it by then, most often).
// Larger chunks, and larger parts, are read whole when a part of them comes back soon after
// (KeptChunks::recent_soon), as the file's-bytes path does.  Either only while kept chunks
// get used again (KeptChunks::keeping_pays).  A slice the kept chunks cannot serve so goes
// to HDF5 whole: split chunk by chunk it would cost an HDF5 call per chunk.
namespace {
constexpr size_t kFirstTouchBytes = size_t{32} << 10;
}

bool vx::ArrayReader::State::read_raw_chunk(hid_t dataset_id, hid_t type_id,
                                            const hsize_t* coords, unsigned char* dest) {
    Dims offset{}, count{};
    bool edge = false;
    for (int i = 0; i < rank; ++i) {
        offset[i] = coords[i] * chunk[i];
        count[i] = std::min(chunk[i], dims[i] - offset[i]);
        edge = edge || count[i] < chunk[i];
    }
    if (!chunk_space) {
        chunk_space.reset(H5Screate_simple(rank, chunk.data(), nullptr));
        chunk_space_part = false;
        if (!chunk_space) return false;
    }
    if (edge) {
        // The part past the extent is zeroed (copied nowhere, but never left unwritten).
        const Dims zero{};
        std::memset(dest, 0, chunk_bytes);
        chunk_space_part = true;
        if (H5Sselect_hyperslab(chunk_space, H5S_SELECT_SET, zero.data(), nullptr, count.data(),
                                nullptr) < 0)
            return false;
    } else if (chunk_space_part) {
        if (H5Sselect_all(chunk_space) < 0) return false;
        chunk_space_part = false;
    }
    return H5Sselect_hyperslab(space, H5S_SELECT_SET, offset.data(), nullptr, count.data(),
                               nullptr) >= 0 &&
           H5Dread(dataset_id, type_id, chunk_space, space, H5P_DEFAULT, dest) >= 0;
}

namespace {
// Whether HDF5 prints the errors of this thread's calls (yes when it cannot tell).  Where it
// does not (vellix switches it off unless asked), a read that may fail needs no
// ErrorPrintingSuspended, whose four calls every first touch of a small slice would pay.
bool hdf5_prints() {
    unsigned v2 = 1;
    H5E_auto2_t fn = nullptr;
    void* fn_data = nullptr;
    return H5Eauto_is_v2(H5E_DEFAULT, &v2) < 0 || v2 == 0 ||
           H5Eget_auto2(H5E_DEFAULT, &fn, &fn_data) < 0 || fn != nullptr;
}

// The chunks the box [start, stop) (unit steps, not empty) of the dataset `s` views touches,
// in C order of the grid: `fn(key, coords)` for each until it returns false (false then).
template <class Fn>
bool each_chunk(const vx::ArrayReader::State& s, const hsize_t* start, const hsize_t* stop,
                Fn&& fn) {
    Dims visit{}, coords{};
    for (;;) {
        std::uint64_t key = 0;
        for (int i = 0; i < s.rank; ++i) {
            coords[i] = start[i] / s.chunk[i] + visit[i];
            key = key * s.grid[i] + coords[i];
        }
        if (!fn(key, coords)) return false;
        int d = s.rank - 1;
        for (; d >= 0; --d) {
            if (coords[d] + 1 < (stop[d] + s.chunk[d] - 1) / s.chunk[d]) {
                ++visit[d];
                break;
            }
            visit[d] = 0;
        }
        if (d < 0) return true;
    }
}
}  // namespace

bool vx::ArrayReader::State::fits_kept(const hsize_t* start, const hsize_t* stop) const {
    const size_t fits = chunk_bytes == 0 ? 0 : kept.budget() / chunk_bytes;
    std::uint64_t n = 1;
    for (int i = 0; i < rank; ++i) {
        if (stop[i] <= start[i]) return false;
        n *= (stop[i] - 1) / chunk[i] - start[i] / chunk[i] + 1;  // at most the grid's chunks
    }
    return n <= fits;
}

void vx::ArrayReader::State::remember_parts(const hsize_t* start, const hsize_t* stop) {
    // A read of more chunks than are kept would only push out those its parts come back to.
    if (!fits_kept(start, stop)) return;
    each_chunk(*this, start, stop, [&](std::uint64_t key, const Dims&) {
        kept.spent_on(key, 0);
        return true;
    });
}

int vx::ArrayReader::State::read_raw_kept(hid_t dataset_id, hid_t type_id, const hsize_t* start,
                                          const hsize_t* stop, void* data) {
    if (!fits_kept(start, stop)) return 1;
    Dims out_shape{};
    bool small = true, one_whole = true;
    for (int i = 0; i < rank; ++i) {
        out_shape[i] = stop[i] - start[i];
        small = small && out_shape[i] <= chunk[i];
        one_whole = one_whole && start[i] % chunk[i] == 0 &&
                    (out_shape[i] == chunk[i] || stop[i] == dims[i]);
    }
    // A slice of one whole chunk is read straight into the result, never kept first.
    const bool first_touch = small && !one_whole && chunk_bytes <= kFirstTouchBytes;
    // The box [lo, hi) the slice takes of the chunk at `coords`, in elements of the chunk.
    Part lo{}, hi{};
    auto part_of = [&](const Dims& coords) {
        for (int i = 0; i < rank; ++i) {
            const hsize_t cs = coords[i] * chunk[i];
            lo[i] = std::max(cs, start[i]) - cs;
            hi[i] = std::min(cs + chunk[i], stop[i]) - cs;
        }
    };
    auto* const out = static_cast<unsigned char*>(data);
    // Copies the part of the chunk at `coords`, kept at `held`, into the result.
    auto copy_out = [&](const KeptChunks::Held& held, const Dims& coords) {
        Dims dest_start{};
        Dims64 in_start{}, in_stop{};
        for (int i = 0; i < rank; ++i) {
            in_start[i] = static_cast<std::int64_t>(lo[i]);
            in_stop[i] = static_cast<std::int64_t>(hi[i]);
            dest_start[i] = coords[i] * chunk[i] + lo[i] - start[i];
        }
        copy_held(held, chunk.data(), in_start.data(), in_stop.data(), out, out_shape.data(),
                  dest_start.data(), rank, elsize);
    };
    if (first_touch && rank <= KeptChunks::kMaxPartRank) {
        // Copied from the kept chunks if they hold every part; else what was copied HDF5
        // reads again with the rest.
        std::uint64_t hits = 0;
        const bool all_kept = each_chunk(*this, start, stop, [&](std::uint64_t key,
                                                                  const Dims& coords) {
            part_of(coords);
            const KeptChunks::Held held = kept.find_part(key, rank, lo.data(), hi.data());
            if (held.data == nullptr) return false;
            copy_out(held, coords);
            ++hits;
            return true;
        });
        if (!all_kept) return kept.keeping_pays() ? kKeepParts : 1;
        tallies.hits.fetch_add(hits, std::memory_order_relaxed);
        return 0;
    }
    int pays = -1;  // kept.keeping_pays(), asked once
    const bool served = each_chunk(*this, start, stop, [&](std::uint64_t key, const Dims& coords) {
        part_of(coords);
        if (kept.holds(key, rank, lo.data(), hi.data())) return true;
        if (!first_touch && kept.recent_soon(key) == nullptr) return false;
        if (pays < 0) pays = kept.keeping_pays() ? 1 : 0;
        return pays == 1;
    });
    if (!served) return 1;
    int rc = 0;
    // A chunk HDF5 fails to read here is the slice's read's to report.
    std::optional<vx::ErrorPrintingSuspended> quiet;
    bool asked_quiet = false;
    each_chunk(*this, start, stop, [&](std::uint64_t key, const Dims& coords) {
        part_of(coords);
        KeptChunks::Held held = kept.find_part(key, rank, lo.data(), hi.data());
        if (held.data != nullptr) {
            tally(tallies.hits);
        } else {
            if (!asked_quiet) {
                asked_quiet = true;
                if (hdf5_prints()) quiet.emplace();
            }
            // Read whole (in place of a part of it kept): not kept after all (no memory), or
            // HDF5 failed, HDF5 reads the slice whole (and reports what is wrong).
            Bytes room(kept.make_room());
            if (!room || !read_raw_chunk(dataset_id, type_id, coords.data(), room.get())) {
                rc = 1;
                return false;
            }
            held = KeptChunks::Held{room.get()};
            kept.keep(key, room.release());
            tally(tallies.cached);
        }
        copy_out(held, coords);
        return true;
    });
    if (rc != 0) H5Eclear2(H5E_DEFAULT);
    return rc;
}

void vx::ArrayReader::State::keep_parts(hid_t dataset_id, hid_t type_id, const hsize_t* start,
                                        const hsize_t* stop, const void* data) {
    Dims out_shape{};
    for (int i = 0; i < rank; ++i) out_shape[i] = stop[i] - start[i];
    const auto* const in = static_cast<const unsigned char*>(data);
    std::optional<vx::ErrorPrintingSuspended> quiet;
    bool asked_quiet = false;
    // What there is no memory for is not kept: the slice was read all the same.
    try {
        each_chunk(*this, start, stop, [&](std::uint64_t key, const Dims& coords) {
            Part lo{}, hi{};
            Dims64 in_start{}, in_stop{};
            for (int i = 0; i < rank; ++i) {
                const hsize_t cs = coords[i] * chunk[i];
                lo[i] = std::max(cs, start[i]) - cs;
                hi[i] = std::min(cs + chunk[i], stop[i]) - cs;
                in_start[i] = static_cast<std::int64_t>(cs + lo[i] - start[i]);
                in_stop[i] = static_cast<std::int64_t>(cs + hi[i] - start[i]);
            }
            const int has = kept.holding(key, rank, lo.data(), hi.data());
            if (has == 2) return true;
            if (has == 1) {
                // Another part of a chunk kept in part: the chunk is read whole in its
                // place (HDF5 holds it in its chunk cache), once.
                if (!asked_quiet) {
                    asked_quiet = true;
                    if (hdf5_prints()) quiet.emplace();
                }
                Bytes room(kept.make_room());
                if (!room) return false;  // nothing more can be kept
                if (read_raw_chunk(dataset_id, type_id, coords.data(), room.get())) {
                    kept.keep(key, room.release());
                    tally(tallies.cached);
                } else {
                    H5Eclear2(H5E_DEFAULT);
                }
                return true;
            }
            // The part alone, from the result.
            Dims shape{}, zero{};
            size_t bytes = elsize;
            for (int i = 0; i < rank; ++i) {
                shape[i] = hi[i] - lo[i];
                bytes *= shape[i];
            }
            Bytes room(kept.make_room(bytes));
            if (!room) return false;  // nothing more can be kept
            copy_box(in, out_shape.data(), in_start.data(), in_stop.data(), room.get(),
                     shape.data(), zero.data(), rank, elsize);
            kept.keep_part(key, room.release(), rank, lo.data(), hi.data());
            tally(tallies.cached);
            return true;
        });
    } catch (const std::bad_alloc&) {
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
        // A damaged index: the caller's read through HDF5 is refused by its check first.
        if (vx::refuse_damaged_chunk_index(dataset_id)) {
            H5Eclear2(H5E_DEFAULT);
            return 1;
        }
        if (!s.direct_ready(dataset_id)) return 1;
        s.used_fd = false;
        const int rc = s.read_points(dataset_id, n, coords, static_cast<unsigned char*>(data));
        if (s.used_fd && retired_meanwhile()) {
            state_.reset();
            return kClosedMeanwhile;
        }
        if (rc == vx::kChunkRefused) {
            // A damaged index: the caller's read through HDF5 is refused by its check first.
            H5Eclear2(H5E_DEFAULT);
            return 1;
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

bool vx::ArrayReader::decodes_deflate(hid_t dataset_id, hid_t type_id) noexcept {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!state_) state_ = std::make_unique<State>();
        if (!state_->ready(dataset_id, type_id)) {
            H5Eclear2(H5E_DEFAULT);
            return false;
        }
        return state_->kind == State::Kind::deflate;
    } catch (...) {
        return false;
    }
}

namespace {
// What a SkippedFilterCheck's answer makes of a read.  HDF5 failing (writing out the chunks
// it held changed, whose filter failed) is raised with HDF5's stack as a refused chunk is:
// never read otherwise, which would read what HDF5 then dropped.
herr_t checked_code(int checked) noexcept {
    return checked == 0 ? 0 : checked > 0 || checked == -1 ? vx::kChunkRefused : -12;
}
}  // namespace

herr_t vx::ArrayReader::check_selection(hid_t dataset_id, hid_t file_space) noexcept {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!state_) state_ = std::make_unique<State>();
        return checked_code(state_->skipped.selection(dataset_id, file_space));
    } catch (...) {
        return -12;
    }
}

herr_t vx::ArrayReader::check_hyperslab(hid_t dataset_id, int rank, const hsize_t* start,
                                        const hsize_t* step, const hsize_t* count) noexcept {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!state_) state_ = std::make_unique<State>();
        return checked_code(state_->skipped.hyperslab(dataset_id, rank, start, step, count));
    } catch (...) {
        return -12;
    }
}

herr_t vx::ArrayReader::read_slice(hid_t dataset_id, hid_t type_id, bool blosc2_direct,
                                   const hsize_t* start, const hsize_t* stop, const hsize_t* step,
                                   void* data) noexcept {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!state_) state_ = std::make_unique<State>();
        State& s = *state_;
        if (!s.ready(dataset_id, type_id)) return s.rank < 0 ? -2 : -1;
        const vx::InflateExpect inflate(dataset_id);
        // An index proved damaged (by any reader of the dataset) is refused on every path.
        if (vx::refuse_damaged_chunk_index(dataset_id)) return vx::kChunkRefused;
        const int rank = s.rank;
        if (rank == 0) {
            if (H5Dread(dataset_id, type_id, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0) return -11;
            return 0;
        }
        Dims count_{};
        bool unit = true, small = true, one_whole = true;
        std::uint64_t touched = 1;  // chunks, for unit steps
        for (int i = 0; i < rank; ++i) {
            count_[i] = get_len_of_range(start[i], stop[i], step[i]);
            if (stop[i] > s.dims[i]) {
                std::puts(kRangeExceeded);
                return -4;
            }
            if (step[i] != 1) unit = false;
            if (s.kind != State::Kind::raw) continue;
            if (stop[i] > start[i])
                touched *= (stop[i] - 1) / s.chunk[i] - start[i] / s.chunk[i] + 1;
            small = small && stop[i] - start[i] <= s.chunk[i];
            one_whole = one_whole && start[i] % s.chunk[i] == 0 &&
                        (stop[i] - start[i] == s.chunk[i] || stop[i] == s.dims[i]);
        }
        // Of a dataset of more chunks than HDF5 1.10 lets the reader locate, slices that
        // read_raw_kept keeps in parts at their first touch never call for the walk of the
        // chunk index: their re-reads come from memory there, where after the walk the parts
        // first touched would be read from the file's bytes again, and a few hundred of them
        // would pay the walk inside their first pass.
        if (s.kind == State::Kind::raw && small && !one_whole &&
            rank <= KeptChunks::kMaxPartRank && s.chunk_bytes <= kFirstTouchBytes &&
            s.nchunks > kMaxLocatedChunks && !s.reads_index)
            touched = 0;
        // A contiguous dataset is read by this reader only from the file's bytes, and so are
        // unfiltered chunks, where their places can be found (State::few_chunks) once finding
        // them pays (State::locating_pays).  Anywhere else HDF5 reads the slice in one call,
        // straight into the result, through its chunk cache (which keeps what the reader
        // would): its element path copies only elements, never the size a chunk index records
        // (which H5Dread_chunk copies, and a damaged file may set beyond the chunk), and chunk
        // by chunk a read would cost an HDF5 call per chunk.
        bool own = unit && s.kind != State::Kind::hdf5 &&
                   (s.kind != State::Kind::raw || (s.few_chunks && s.locating_pays(touched))) &&
                   ((s.kind != State::Kind::contig && s.kind != State::Kind::raw) ||
                    s.direct_ready(dataset_id));
        if (own && (s.kind == State::Kind::blosc2 || s.kind == State::Kind::blosc2_plain)) {
            own = blosc2_direct;
            if (const char* env = std::getenv("BLOSC2_FILTER")) {
                if (static_cast<int>(std::strtol(env, nullptr, 10)) != 0) own = false;
            }
        }
        if (own) {
            s.used_fd = false;
            const std::uint64_t b2_bytes = vx::B2ndBlockReader::bytes_read();
            const std::uint64_t parts = s.parts_from_file;
            const int rc = s.read_chunks(dataset_id, type_id, start, stop, data);
            if ((s.used_fd || vx::B2ndBlockReader::bytes_read() != b2_bytes) &&
                retired_meanwhile()) {
                state_.reset();
                return kClosedMeanwhile;
            }
            if (rc == 0) {
                // Small slices keep the parts they read, as read_raw_kept does at a first
                // touch: read again, they come from memory (chunks found in the index's bytes
                // only, which serve such slices however many chunks there are).
                if (s.parts_from_file != parts && s.kind == State::Kind::raw && s.reads_index &&
                    small && !one_whole &&
                    rank <= KeptChunks::kMaxPartRank && s.chunk_bytes <= kFirstTouchBytes &&
                    s.fits_kept(start, stop) && s.kept.keeping_pays())
                    s.keep_parts(dataset_id, type_id, start, stop, data);
                return 0;
            }
            if (rc == kUnreadable || rc == vx::kChunkRefused) return rc;
            VX_B2_TRACE("info", "Chunk-wise read failed, reading through HDF5");
            vx::ErrorPrintingSuspended quiet;
            H5Eclear2(H5E_DEFAULT);
        }
        // HDF5 would read a chunk stored with its filters skipped but short as memory nobody
        // wrote: filtered datasets' chunks are checked first (once each: SkippedFilterCheck),
        // and those of unfiltered ones where the index is read from the file's bytes (an
        // index proved damaged is refused, never searched by HDF5).
        if (s.kind != State::Kind::contig) {
            const int checked =
                checked_code(s.skipped.hyperslab(dataset_id, rank, start, step, count_.data()));
            if (checked != 0) return checked;
        }
        bool keep_parts = false;
        if (!own && unit && s.kind == State::Kind::raw) {
            const int rc = s.read_raw_kept(dataset_id, type_id, start, stop, data);
            if (rc <= 0) return rc;
            keep_parts = rc == State::kKeepParts;
        }
        // What HDF5 reads of unfiltered chunks is remembered, to be kept when it comes back.
        if (unit && s.kind == State::Kind::raw) s.remember_parts(start, stop);
        tally(tallies.hdf5_reads);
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
        if (unit && s.kind == State::Kind::raw) {
            const int rc = s.read_in_bands(dataset_id, type_id, start, count_.data(), data);
            if (rc == 0 && keep_parts) s.keep_parts(dataset_id, type_id, start, stop, data);
            return rc;
        }
        // Filtered chunks too, in bands of whole chunks when many are touched (banded_read.h).
        if (s.kind != State::Kind::raw && s.kind != State::Kind::contig) {
            const int rc = vx::read_in_bands(
                rank, start, step, count_.data(), s.chunk.data(), s.space,
                [&](hid_t mem, hid_t file) {
                    return H5Dread(dataset_id, type_id, mem, file, H5P_DEFAULT, data) < 0 ? -8 : 0;
                });
            if (rc <= 0) return rc == -1 ? -6 : rc;
        }
        if (H5Dread(dataset_id, type_id, s.mem_space, s.space, H5P_DEFAULT, data) < 0) return -8;
        return 0;
    } catch (const std::bad_alloc&) {
        return -12;
    } catch (...) {
        return -12;
    }
}
