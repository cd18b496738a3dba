// What an array reader looks up once per dataset (and again after any write): extent,
// layout, chunk shape, element size, the one filter it decodes itself and its settings, and
// how many bytes of decoded chunks it may keep.  The kind chosen here decides which of the
// reader's paths a read may take (array_reader.cpp).
#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include "blosc2_filter.h"
#include "blosc_filter.h"
#include "reader_state.h"
#include "chunk/write_check.h"
#include "chunk/filter_settings.h"

using namespace vx::reader;

namespace {

// The most chunks a dataset read from the file's bytes may have where HDF5 cannot list them
// in one walk (1.10): it finds a chunk's address by walking the dataset's chunk index from
// its start, so looking up every chunk of a dataset costs the square of their number
// (seconds for tens of thousands), where reading through HDF5 looks each one up in its index
// directly.  Where it can (1.14, any index but an extensible array), one walk lists them all
// (vx::ChunkLocations).  Slices of a dataset of more chunks go through HDF5
// (ArrayReader::read_slice), unless its index is read from the file's bytes (State::load).
std::uint64_t max_located_chunks(bool walks_index) {
    return walks_index ? vx::ChunkLocations::kMaxWalked : kMaxLocatedChunks;
}

// The chunk-cache size the dataset was opened with (its own setting, else its file's).
size_t chunk_cache_bytes(hid_t dataset_id) {
    size_t nslots = 0, nbytes = 0;
    double w0 = 0;
    vx::Hid dapl(H5Dget_access_plist(dataset_id));
    if (!dapl || H5Pget_chunk_cache(dapl, &nslots, &nbytes, &w0) < 0) return 0;
    if (nbytes != H5D_CHUNK_CACHE_NBYTES_DEFAULT) return nbytes;
    FileFacts facts;
    return file_facts(dataset_id, facts) ? facts.cache_bytes : 0;
}

}  // namespace

// Whether the pipeline of `dcpl` (`nfilters` filters) is HDF5's deflate, alone or after its
// shuffle (what most programs write), noted in `pipeline`.
bool vx::ArrayReader::State::deflate_pipeline(hid_t dcpl, int nfilters, size_t element) {
    npipeline = 0;
    damaged_settings[0] = '\0';
    if (nfilters <= 0 || nfilters > 2) return false;
    bool seen_deflate = false, seen_shuffle = false;
    for (int i = 0; i < nfilters; ++i) {
        std::array<unsigned, 8> values{};
        size_t nvalues = values.size();
        unsigned flags = 0;
        const H5Z_filter_t id =
            H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &nvalues, values.data(), 0,
                           nullptr, nullptr);
        PipelineFilter f;
        f.id = id;
        if (id == H5Z_FILTER_DEFLATE && !seen_deflate) {
            seen_deflate = true;
        } else if (id == H5Z_FILTER_SHUFFLE && !seen_shuffle && !seen_deflate) {
            // (A shuffle after the deflate shuffles the stream: HDF5's to undo.)
            seen_shuffle = true;
            f.shuffle_size = element;
        } else {
            H5Eclear2(H5E_DEFAULT);
            npipeline = 0;
            return false;
        }
        pipeline[static_cast<size_t>(npipeline++)] = f;
    }
    if (!seen_deflate) npipeline = 0;
    // Settings HDF5 refuses (or would shuffle by): every chunk refused, none decoded.
    if (seen_deflate) vx::damaged_filter_settings(dcpl, element, damaged_settings,
                                                  sizeof damaged_settings);
    return seen_deflate;
}

bool vx::ArrayReader::State::load(hid_t dataset_id, hid_t type_id) {
    clear();
    kept.reset(0, 0);
    mem_space.close();
    mem_rank = -1;
    chunk_space.close();
    chunk_space_part = false;
    kind = Kind::hdf5;
    walks_index = reads_index = false;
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
    // Chunks of an extensible-array index are never located (vx::extensible_array_index):
    // HDF5 reads them.
    walks_index = vx::ChunkLocations::walks(dataset_id);
    few_chunks =
        !vx::extensible_array_index(dataset_id) && nchunks <= max_located_chunks(walks_index);
    this->nchunks = nchunks;
    if (bytes > std::numeric_limits<size_t>::max() / 2) return true;
    chunk_bytes = static_cast<size_t>(bytes);
    const int nfilters = H5Pget_nfilters(dcpl);
    const bool deflate = deflate_pipeline(dcpl, nfilters, elsize);
    if (nfilters == 0) {
        kind = Kind::raw;
    } else if (nfilters == 1 && !deflate) {
        std::array<unsigned, 7> values{};
        size_t nvalues = values.size();
        unsigned flags = 0;
        const H5Z_filter_t id =
            H5Pget_filter2(dcpl, 0, &flags, &nvalues, values.data(), 0, nullptr, nullptr);
        const bool b2 = id == FILTER_BLOSC2 && std::min(nvalues, values.size()) >= 3 &&
                        values[2] == elsize;
        if (b2 && rank >= 2 && rank <= BLOSC2_B2ND_MAX_RANK)
            kind = Kind::blosc2;
        // libblosc2 decodes at most 2 GB at once.
        else if (b2 && chunk_bytes <= (size_t{1} << 31) - 256)
            kind = Kind::blosc2_plain;
        // c-blosc 1 compresses at most 2 GB at once.
        else if (id == FILTER_BLOSC && chunk_bytes <= (size_t{1} << 31) - 256) {
            kind = Kind::blosc;
            // The filter's own defaults where the entries stop short.
            const size_t n = std::min(nvalues, values.size());
            b_typesize = n > 2 && values[2] != 0 ? values[2] : 1;
            b_clevel = n > 4 ? static_cast<int>(values[4]) : 5;
            b_shuffle = n > 5 ? static_cast<int>(values[5]) : 1;
            b_compcode = n > 6 ? static_cast<int>(values[6]) : -1;
            b_mandatory = (flags & H5Z_FLAG_OPTIONAL) == 0;
        }
    }
    // Where the chunk index is read from the file's bytes, any number of chunks is located.
    reads_index = (kind == Kind::raw || kind == Kind::blosc2 || kind == Kind::blosc2_plain ||
                   deflate) &&
                  locations.reads_index(dataset_id);
    if (reads_index) few_chunks = true;
    // Deflated chunks are decoded here only from their stored bytes: read through HDF5 one by
    // one, each would cost the search of the chunk index HDF5's own read makes anyway.
    if (deflate && reads_index) kind = Kind::deflate;
    kept.reset(chunk_bytes, chunk_cache_bytes(dataset_id));
    return true;
}

bool vx::ArrayReader::State::write_out_changed(hid_t dataset_id) {
    const std::uint64_t now = vx::checked_writes();
    if (written_out && written_out_at == now) return true;
    if (write_out_of != dataset_id) {  // learned once per dataset identifier
        vx::Hid file_id(H5Iget_file_id(dataset_id));
        vx::Hid dcpl(H5Dget_create_plist(dataset_id));
        unsigned intent = 0;
        if (!file_id || !dcpl || H5Fget_intent(file_id, &intent) < 0) return false;
        write_out_needed = (intent & H5F_ACC_RDWR) != 0 && vx::pipeline_may_fail(dcpl);
        write_out_of = dataset_id;
    }
    if (write_out_needed && !vx::write_out_changed_chunks(dataset_id)) return false;
    written_out = true;
    written_out_at = now;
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
    kept.reset(chunk_bytes, 0);  // never kept: parts are read as they are asked for
    return true;
}

// Where HDF5 lists every chunk in one walk of the chunk index (vx::ChunkLocations), the walk
// costs about as much as reading a few dozen of them (a dataset of thousands of chunks takes
// a good part of a millisecond): a first read of a few chunks would pay for it many times
// over.  So until reads have touched a sixteenth of the chunks they go through HDF5, and the
// walk then costs a small part of what was read.  Looked up chunk by chunk instead (at most
// max_located_chunks of them), only the chunks read are looked up.  Small slices of a dataset
// of more chunks than that do not count (read_slice): they are kept in parts instead.
bool vx::ArrayReader::State::locating_pays(std::uint64_t touched) {
    if (reads_index || !walks_index || locations.tried()) return true;
    touched_unlocated += touched;
    return touched_unlocated >= nchunks / 16;
}
