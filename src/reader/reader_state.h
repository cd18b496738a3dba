// What one ArrayReader holds between reads, shared by the files of this folder (see
// array_reader.h for which file does what).  Internal to the reader.
#pragma once

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include <hdf5.h>

#include "array_opt.h"
#include "array_reader.h"
#include "b2nd_blocks.h"
#include "chunk/btree_index.h"
#include "chunk/stored_chunks.h"
#include "chunk/write_epochs.h"
#include "chunk/read_check.h"
#include "deflate_decode.h"
#include "chunk/locations.h"
#include "file_facts.h"
#include "kept_chunks.h"
#include "vellix/h5handle.h"

namespace vx::reader {

using Dims = std::array<hsize_t, H5S_MAX_RANK>;
using Dims64 = std::array<std::int64_t, H5S_MAX_RANK>;

inline constexpr const char* kRangeExceeded =
    "Asking for a range of rows exceeding the available ones!.";

// What the reads from the file's bytes return when the file could not be read where the
// elements are stored (it ends earlier, or an I/O error): never retried through HDF5, which
// reads the missing bytes of a file under the POSIX driver as zeros.  Only in a file open
// for reading: in one open for writing, storage HDF5 allocated but has not written yet may
// lie past the file's end until the file is flushed, and HDF5 reads those bytes (as zeros).
inline constexpr int kUnreadable = -13;
// What read_from_file returns for a part HDF5 must read.
inline constexpr int kThroughHdf5 = 2;
// What the readers return when the dataset a read from the file's bytes was for was retired
// while it ran (or before: a caller may hold its identifier without the interpreter lock
// while another thread closes the node): a failed read.
inline constexpr int kClosedMeanwhile = -8;
// The most chunks a dataset read from the file's bytes may have where HDF5 cannot list them
// in one walk (1.10; dataset_view.cpp says why).
inline constexpr std::uint64_t kMaxLocatedChunks = 1024;

// The counters behind vx::array_read_counters().
struct Tallies {
    std::atomic<std::uint64_t> hits{0}, cached{0}, whole{0}, partial{0}, hdf5_parts{0},
        hdf5_reads{0}, written{0}, file_parts{0}, file_chunks{0}, file_points{0}, from_file{0};
};
extern Tallies tallies;

inline void tally(std::atomic<std::uint64_t>& c) {
    c.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace vx::reader

struct vx::ArrayReader::State {
    // How the reader reads the dataset's chunks (dataset_view.cpp decides at each load):
    // hdf5: through HDF5 only; raw: unfiltered chunks; blosc, blosc2 (b2nd frames),
    // blosc2_plain (plain frames: chunks of rank 1, or above b2nd's 8): one filter, decoded
    // here; deflate: HDF5's own deflate and shuffle filters, decoded here from the stored
    // bytes where the chunk index is read from the file's bytes (reads_index); contig: a
    // contiguous dataset, read from the file's bytes as one chunk of its extent.
    enum class Kind { hdf5, raw, blosc, blosc2, blosc2_plain, deflate, contig };
    // Whether chunks are decoded whole by this reader (never in parts, kept when read again).
    bool decodes_whole() const {
        return kind == Kind::blosc || kind == Kind::blosc2_plain || kind == Kind::deflate;
    }

    hid_t dataset = H5I_INVALID_HID, type = H5I_INVALID_HID;
    std::uint64_t epoch = 0;
    bool loaded = false;
    int rank = 0;
    reader::Dims dims{}, chunk{}, grid{};
    reader::Dims64 chunk64{};
    vx::Hid space;      // the file dataspace, extent `dims`
    vx::Hid mem_space;  // the last memory dataspace, extent mem_count
    reader::Dims mem_count{};
    int mem_rank = -1;
    // A memory dataspace of one chunk's shape (read_raw_chunk), and whether it was left
    // selected in part (for an edge chunk).
    vx::Hid chunk_space;
    bool chunk_space_part = false;
    Kind kind = Kind::hdf5;
    size_t elsize = 0, chunk_bytes = 0;
    // The Blosc filter's settings (kind blosc): level, shuffle, item size, compressor code
    // (negative: the filter's default), and whether the pipeline makes it mandatory.
    int b_clevel = 5, b_shuffle = 1, b_compcode = -1;
    bool b_mandatory = false;
    size_t b_typesize = 1;
    vx::ChunkBuffer packed;
    // The pipeline of kind deflate, in the order HDF5 applies it when writing: each filter's
    // id and, for the shuffle, its element size; `stage` holds what one undone filter gives.
    using PipelineFilter = reader::PipelineFilter;
    std::array<PipelineFilter, 8> pipeline{};
    int npipeline = 0;
    // What is wrong with the pipeline's settings, where HDF5 would refuse them ("": nothing):
    // every chunk read is refused.
    char damaged_settings[160] = {};
    vx::ChunkBuffer stage;
    size_t inflated_short = 0;  // what the last chunk refused for it inflated to

    reader::KeptChunks kept;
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
    // Whether this read went to the file's descriptor (see ArrayReader::retired_meanwhile).
    bool used_fd = false;
    // Parts of chunks read from the file's bytes straight into a result (read_from_file).
    std::uint64_t parts_from_file = 0;
    // Whether a chunked dataset has few enough chunks for their stored bytes to be located
    // and read directly (max_located_chunks): unfiltered chunks, Blosc2 blocks.
    bool few_chunks = false;
    // Whether one walk of the dataset's chunk index lists its chunks (ChunkLocations::walks),
    // and whether its index is read from the file's bytes instead (ChunkLocations::reads_index):
    // then every chunk is located, whatever their number.
    bool walks_index = false, reads_index = false;
    // The chunks of the dataset's grid, and those that reads of unfiltered chunks touched
    // through HDF5 while where chunks are stored was not looked up yet (locating_pays).
    std::uint64_t nchunks = 0, touched_unlocated = 0;

    // Blosc2 parts read from their blocks' stored bytes alone (the file read directly).
    vx::B2ndBlockReader b2blocks;
    // What HDF5 reads itself of a filtered dataset, checked first (ArrayReader::check_selection).
    vx::SkippedFilterCheck skipped;

    // Chunks of a kind decoded whole (decodes_whole) found unstored since the last load: read
    // again, they go to HDF5 (which holds them in its chunk cache) without asking for their
    // storage again, which costs HDF5 dropping them from that cache and an error stack.
    // `found_unstored` tells the caller of read_chunk that the chunk it asked for was one.
    static constexpr size_t kMaxUnstored = size_t{1} << 16;
    std::unordered_set<std::uint64_t> unstored;
    bool found_unstored = false;

    // Whether the chunks HDF5 held changed were written out since the last load
    // (write_out_changed), and vx::checked_writes() then.
    bool written_out = false;
    std::uint64_t written_out_at = 0;
    // Whether the dataset `write_out_of` needs that at all: a file open for writing, a filter
    // that may fail (vx::pipeline_may_fail).
    hid_t write_out_of = H5I_INVALID_HID;
    bool write_out_needed = false;

    void clear() {
        flushed = deferred = written_out = false;
        touched_unlocated = 0;
        unstored.clear();
        locations.clear();
        b2blocks.clear();
        kept.clear();
    }

    // What a read from the file's bytes that came up short returns: kUnreadable, or, in a
    // file open for writing, `through_hdf5` (see kUnreadable).
    int unreadable(int through_hdf5) const {
        return file.writable ? through_hdf5 : reader::kUnreadable;
    }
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

    // dataset_view.cpp
    bool load(hid_t dataset_id, hid_t type_id);
    // Before the first question to HDF5 about a filtered chunk since the load or the last
    // write, in a file open for writing: the chunks HDF5 holds changed are written out
    // (vx::write_out_changed_chunks), which the question would otherwise do dropping them,
    // even when their filters fail.  false when HDF5 failed (its stack says why).
    bool write_out_changed(hid_t dataset_id);
    bool load_contiguous();
    bool deflate_pipeline(hid_t dcpl, int nfilters, size_t element);
    // Whether a read of unfiltered chunks touching `touched` of them should look up where
    // chunks are stored (and read their bytes) rather than go through HDF5.
    bool locating_pays(std::uint64_t touched);

    // array_reader.cpp: a slice of unit steps through HDF5 (`space` and `mem_space`, of extent
    // `count`, made ready for it) in bands of chunk rows.
    int read_in_bands(hid_t dataset_id, hid_t type_id, const hsize_t* start, const hsize_t* count,
                      void* data);
    // array_reader.cpp: a slice of unit steps [start, stop) of unfiltered chunks that HDF5
    // would read: 0 read from the kept chunks (those missing read whole into them first), 1
    // not (read it otherwise), or kKeepParts: HDF5 is to read it, and keep_parts then keeps
    // the parts it read of the chunks (a first touch).
    static constexpr int kKeepParts = 2;
    int read_raw_kept(hid_t dataset_id, hid_t type_id, const hsize_t* start, const hsize_t* stop,
                      void* data);
    // array_reader.cpp: after HDF5 read the slice [start, stop) into `data` (kKeepParts): the
    // part of each chunk it took kept (KeptChunks::keep_part), a chunk kept in another part
    // read whole into it.
    void keep_parts(hid_t dataset_id, hid_t type_id, const hsize_t* start, const hsize_t* stop,
                    const void* data);
    // array_reader.cpp: whether the chunks the box [start, stop) of unit steps touches (none
    // when it is empty) fit in the kept chunks' budget; and, when they do, remembering them
    // as read in part (for read_raw_kept, once HDF5 read the box).
    bool fits_kept(const hsize_t* start, const hsize_t* stop) const;
    void remember_parts(const hsize_t* start, const hsize_t* stop);
    // array_reader.cpp: the unfiltered chunk at grid coordinates `coords` whole into `dest`
    // (chunk_bytes) through HDF5's element path; false when HDF5 failed.
    bool read_raw_chunk(hid_t dataset_id, hid_t type_id, const hsize_t* coords,
                        unsigned char* dest);
    // array_reader.cpp: a slice of unit steps, chunk by chunk.
    int read_chunks(hid_t dataset_id, hid_t type_id, const hsize_t* start, const hsize_t* stop,
                    void* data);

    // file_reads.cpp
    bool direct_ready(hid_t dataset_id);
    int read_box(std::uint64_t addr, const hsize_t* shape, const std::int64_t* in_start,
                 const std::int64_t* in_stop, unsigned char* out, const hsize_t* out_shape,
                 const hsize_t* dest_start);
    int read_from_file(hid_t dataset_id, const hsize_t* coords, std::uint64_t key, bool whole,
                       const std::int64_t* in_start, const std::int64_t* in_stop,
                       unsigned char* out, const hsize_t* out_shape, const hsize_t* dest_start);
    int read_points(hid_t dataset_id, size_t n, const hsize_t* coords, unsigned char* out);

    // chunk_decode.cpp
    // The chunk at element `offset`, Blosc or plain Blosc2, into `dest` (chunk_bytes): 0 read,
    // 1 not stored or stored with its filter skipped (HDF5 reads it), -1 failure,
    // vx::kChunkRefused stored with its filter skipped in fewer bytes than its elements.
    int read_chunk(hid_t dataset_id, const hsize_t* offset, unsigned char* dest);
    // The most stored bytes one chunk may take.
    size_t stored_bound() const;
    // The stored bytes of one Blosc or plain Blosc2 chunk, `stored`, as its elements into
    // `dest` (chunk_bytes): 0, 1 (stored in a way HDF5 must read) or -1.
    int decode_stored(const unsigned char* bytes, const vx::StoredChunk& stored,
                      unsigned char* dest);
    int decode_deflate(const unsigned char* bytes, const vx::StoredChunk& stored,
                       unsigned char* dest);
    int read_whole(hid_t dataset_id, const hsize_t* coords, const std::int64_t* in_start,
                   const std::int64_t* in_stop, unsigned char* out, const hsize_t* out_shape,
                   const std::int64_t* out_shape64, std::int64_t out_bytes,
                   const hsize_t* dest_start, std::int64_t dest_offset);
    // The chunk at grid coordinates `coords` (linear index `key`) decoded whole into the
    // kept chunks, when it should be kept: for a part of it (chunk_for_part), or for a whole
    // read of it that came back (chunk_read_again).  Null when it is not kept, `*rc` then
    // telling why: 1 (read it otherwise; HDF5 when not stored) or -1.
    const unsigned char* chunk_for_part(hid_t dataset_id, const hsize_t* coords, std::uint64_t key,
                                        int* rc);
    const unsigned char* chunk_read_again(hid_t dataset_id, const hsize_t* coords,
                                          std::uint64_t key, int* rc);
    const unsigned char* decode_and_keep(hid_t dataset_id, const hsize_t* coords,
                                         std::uint64_t key, int* rc);
};
