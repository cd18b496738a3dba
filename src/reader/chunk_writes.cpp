// Boxes written chunk by chunk: the chunks a box covers whole are encoded here as the
// filter would (unfiltered, or Blosc) and stored with H5Dwrite_chunk, the rest in one write
// through HDF5.
#include <mutex>

#include "blosc1_chunks.h"
#include "reader_state.h"
#include "runs.h"
#include "chunk/writer.h"

using namespace vx::reader;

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
        vx::ChunkWriter writer(dataset_id);  // learns the dataset once for every chunk
        if (!writer.ok()) return -6;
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
            std::uint32_t mask = 0;
            const void* stored = nullptr;
            size_t size = s.chunk_bytes;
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
                stored = elems;
                if (s.kind == State::Kind::blosc) {
                    const long n = vx::blosc1_encode_chunk(elems, s.chunk_bytes, s.packed.data(),
                                                           s.chunk_bytes, s.b_clevel, s.b_shuffle,
                                                           s.b_typesize, s.b_compcode);
                    if (n < 0) return -6;
                    // As the filter decides: a result as long as the chunk does not count
                    // as shrunk (HDF5 keeps the old mask on a rewrite of the same size),
                    // unless the filter is mandatory, which keeps what it made.
                    const size_t len = static_cast<size_t>(n);
                    if (n > 0 && (len < s.chunk_bytes || s.b_mandatory)) {
                        stored = s.packed.data();
                        size = len;
                    } else if (s.b_mandatory) {
                        // Nothing that fits, and the filter cannot be skipped: the filter
                        // fails such a chunk in HDF5's pipeline too (where HDF5 reports it
                        // only when the chunk leaves its cache), so the write fails here
                        // (the error pushed after the last HDF5 call, which would clear it).
                        mem_space.close();
                        H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS,
                                 H5E_PLINE, H5E_CANTFILTER,
                                 "Blosc cannot shrink a chunk of %zu bytes, and the dataset's "
                                 "filter pipeline makes it mandatory (never skipped)",
                                 s.chunk_bytes);
                        return -6;
                    } else {
                        mask = 1;  // as HDF5 stores what the filter could not shrink
                    }
                }
            }
            if (stored != nullptr) {
                if (writer.write(offset.data(), stored, size, mask) < 0)
                    return -6;
                tally(tallies.written);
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
