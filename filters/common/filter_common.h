// What the HDF5 filters share: the version texts handed to the registering caller, the
// registration itself, and what a set-local callback reads from the dataset creation
// property list and the type before completing its parameter values.
//
// Plain C++ over HDF5: it includes no codec header, so that blosc.h and blosc2.h each stay
// in their own filter's translation unit.
#pragma once

#include <hdf5.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "vellix/filter_failure.h"
#include "vellix/h5handle.h"
#include "vellix/memory.h"

namespace vx::filters {

// A malloc'ed, NUL-terminated copy of the first `n` bytes of `s` (the caller frees it with
// free()), or null when out of memory.
inline char* dup_text(const char* s, std::size_t n) noexcept {
    char* d = static_cast<char*>(std::malloc(n + 1));
    if (d) {
        std::memcpy(d, s, n);
        d[n] = '\0';
    }
    return d;
}

inline char* dup_text(const char* s) noexcept {
    return dup_text(s, std::strlen(s));
}

// A filter's success: frees HDF5's buffer and hands over `out` (`size` bytes allocated) in
// its place.
template <typename T>
void hand_over(vx::MallocPtr<T> out, std::size_t size, std::size_t* buf_size, void** buf) noexcept {
    std::free(*buf);
    *buf = out.release();
    *buf_size = size;
}

// Hands copies of the library's version and date texts to a registering caller that asked
// for them (both pointers non-null).
inline void hand_out_version(const char* version_text, const char* date_text, char** version,
                             char** date) noexcept {
    if (version && date) {
        *version = dup_text(version_text);
        *date = dup_text(date_text);
    }
}

// Registers `filter_class` with HDF5: 1, or -1 with `refused` pushed on HDF5's error stack
// under the name `func`.
inline int register_filter(const H5Z_class2_t& filter_class, const char* func,
                           const char* refused) noexcept {
    if (H5Zregister(&filter_class) >= 0) return 1;
    H5Epush2(H5E_DEFAULT, __FILE__, func, __LINE__, H5E_ERR_CLS, H5E_PLINE, H5E_CANTREGISTER, "%s",
             refused);
    return -1;
}

// Whether an encoded result of `out` bytes from `in` bytes is to be refused as "would not be
// smaller" because it is exactly as long as its input (the filter then returns 0 and HDF5
// stores the chunk raw, this filter skipped in the chunk's filter mask).  HDF5 keeps the old
// mask in the chunk index when a chunk is rewritten at the same stored size, so an encoded
// chunk must never have the raw chunk's length: a rewrite that changes which of the two is
// stored then always changes the size, and the mask with it.  (Longer results, which the
// Blosc2 and bzip2 filters keep, cannot meet a raw chunk's size.)  A filter the pipeline makes
// mandatory cannot be skipped (HDF5 would fail the write) and keeps its result: its mask bit
// never changes.
inline bool as_long_as_input(unsigned flags, std::size_t in, std::size_t out) noexcept {
    return (flags & H5Z_FLAG_OPTIONAL) != 0 && out == in;
}

// The chunk a set-local callback sizes its parameters for.
struct ChunkLayout {
    int rank = 0;
    hsize_t dims[H5S_MAX_RANK] = {};
    unsigned typesize = 0;      // bytes of one element
    unsigned basetypesize = 0;  // bytes of an array type's base element, else `typesize`
    unsigned chunkbytes = 0;    // bytes of one chunk
};

// The parameter entry of a filter (at most N values) that its set-local callback completes
// from the type and the chunk shape:
//   vx::filters::LocalValues<N> p;
//   if (p.read(dcpl, type, FILTER_X, "x_set_local") < 0) return -1;
//   p.values[...] = ...;  // from p.chunk
//   return p.write(dcpl, FILTER_X);
template <std::size_t N>
struct LocalValues {
    static_assert(N >= 4);
    unsigned flags = 0;
    // The count written back: what the entry holds (HDF5 may report more than N), and at
    // least the four values set-local fills in.
    std::size_t nelements = N;
    unsigned values[N] = {};
    ChunkLayout chunk;

    // Reads the entry of filter `id` from `dcpl`, the chunk shape and the sizes of `type`.
    // `func` names the callback in a message pushed on HDF5's error stack.  0, or -1.
    int read(hid_t dcpl, hid_t type, H5Z_filter_t id, const char* func) noexcept {
        nelements = N;
        if (H5Pget_filter_by_id2(dcpl, id, &flags, &nelements, values, 0, nullptr, nullptr) < 0)
            return -1;
        if (nelements > N) nelements = N;
        if (nelements < 4) nelements = 4;
        return read_chunk(dcpl, type, func);
    }

    // Stores the values back: 1 (what a set-local callback returns), or -1.
    herr_t write(hid_t dcpl, H5Z_filter_t id) const noexcept {
        return H5Pmodify_filter(dcpl, id, flags, nelements, values) < 0 ? -1 : 1;
    }

private:
    int read_chunk(hid_t dcpl, hid_t type, const char* func) noexcept {
        const int rank = H5Pget_chunk(dcpl, H5S_MAX_RANK, chunk.dims);
        if (rank < 0) return -1;
        if (rank > H5S_MAX_RANK) {
            H5Epush2(H5E_DEFAULT, __FILE__, func, __LINE__, H5E_ERR_CLS, H5E_PLINE, H5E_CALLBACK,
                     "Chunk rank exceeds HDF5 limit");
            return -1;
        }
        chunk.rank = rank;

        chunk.typesize = static_cast<unsigned>(H5Tget_size(type));
        if (chunk.typesize == 0) return -1;
        chunk.basetypesize = chunk.typesize;
        if (H5Tget_class(type) == H5T_ARRAY) {
            Hid super(H5Tget_super(type));
            if (!super) return -1;
            chunk.basetypesize = static_cast<unsigned>(H5Tget_size(super));
            if (chunk.basetypesize == 0) return -1;
        }

        unsigned bytes = chunk.typesize;
        for (int i = 0; i < rank; i++) bytes *= static_cast<unsigned>(chunk.dims[i]);
        chunk.chunkbytes = bytes;
        return 0;
    }
};

// ---------------------------------------------------------------- what a decoder must fill
//
// HDF5 1.10 ignores the byte count a filter returns when it reads a chunk back, and the size
// of the buffer the filter allocated: it copies the dataset's whole chunk (type size times
// the chunk dimensions) out of the buffer.  `*buf_size` on entry is only the stored chunk's
// size.  So a decoder must produce exactly the chunk, or fail: a shorter result makes HDF5
// read past the buffer or hand out bytes nobody wrote.
//
// A pipeline may put a Fletcher32 checksum ahead of the compressor (other writers do): the
// compressor then holds the chunk and its 4 checksum bytes.
inline constexpr std::size_t kChecksumBytes = 4;

// The chunk sizes a decoder may produce: the sizes `s` of the chunks HDF5 may be reading
// (a decoded size of `s` or `s + kChecksumBytes` is accepted).  Empty: nobody said.
struct ChunkSizes {
    std::vector<std::uint64_t> sizes;
    bool failed = false;  // the open datasets could not be asked (out of memory)

    bool empty() const noexcept { return sizes.empty(); }
    bool accepts(std::uint64_t n) const noexcept {
        for (std::uint64_t s : sizes)
            if (n == s || n == s + kChecksumBytes) return true;
        return false;
    }
    // The largest decoded size accepted; a decoding buffer this large can hold every chunk
    // HDF5 may copy out of it.
    std::uint64_t capacity() const noexcept {
        std::uint64_t m = 0;
        for (std::uint64_t s : sizes) m = std::max(m, s);
        return m + kChecksumBytes;
    }
    // The chunk size(s), for messages.
    std::uint64_t first() const noexcept { return sizes.empty() ? 0 : sizes.front(); }
};

namespace detail {

inline thread_local std::uint64_t known_chunk_size = 0;

// Per thread: what each open dataset identifier told about its pipeline (HDF5 numbers
// identifiers afresh, so an entry stays right while its identifier is open).
struct DatasetFacts {
    std::uint64_t chunk_bytes = 0;      // 0: not chunked
    std::vector<H5Z_filter_t> filters;  // the pipeline
};

// H5Dget_type describes variable-length data as it is in memory (a hvl_t, a char*); in the
// file, where the chunk is, each such element is a heap reference of 4 + address size + 4
// bytes.  The difference, over every variable-length piece of `type`; INT64_MIN on failure.
inline std::int64_t file_size_change(hid_t type, std::int64_t heap_ref) noexcept {
    constexpr std::int64_t failed = INT64_MIN;
    const htri_t vstr = H5Tis_variable_str(type);
    if (vstr < 0) return failed;
    if (vstr > 0) return heap_ref - static_cast<std::int64_t>(sizeof(char*));
    switch (H5Tget_class(type)) {
        case H5T_VLEN: return heap_ref - static_cast<std::int64_t>(sizeof(hvl_t));
        case H5T_COMPOUND: {
            const int n = H5Tget_nmembers(type);
            if (n < 0) return failed;
            std::int64_t sum = 0;
            for (int i = 0; i < n; i++) {
                Hid member(H5Tget_member_type(type, static_cast<unsigned>(i)));
                const std::int64_t d = member ? file_size_change(member, heap_ref) : failed;
                if (d == failed) return failed;
                sum += d;
            }
            return sum;
        }
        case H5T_ARRAY: {
            Hid base(H5Tget_super(type));
            const hssize_t n = H5Tget_array_ndims(type) >= 0 ? [&] {
                hsize_t dims[H5S_MAX_RANK];
                const int r = H5Tget_array_dims2(type, dims);
                hssize_t c = 1;
                for (int i = 0; i < r; i++) c *= static_cast<hssize_t>(dims[i]);
                return r < 0 ? hssize_t{-1} : c;
            }()
                                                             : -1;
            const std::int64_t d = base ? file_size_change(base, heap_ref) : failed;
            if (n < 0 || d == failed) return failed;
            return d * n;
        }
        default: return 0;
    }
}

inline DatasetFacts dataset_facts(hid_t dset) noexcept {
    DatasetFacts f;
    Hid dcpl(H5Dget_create_plist(dset));
    if (!dcpl || H5Pget_layout(dcpl) != H5D_CHUNKED) return f;
    hsize_t dims[H5S_MAX_RANK];
    const int rank = H5Pget_chunk(dcpl, H5S_MAX_RANK, dims);
    Hid type(H5Dget_type(dset));
    if (rank <= 0 || rank > H5S_MAX_RANK || !type) return f;
    std::int64_t elem = static_cast<std::int64_t>(H5Tget_size(type));
    if (H5Tdetect_class(type, H5T_VLEN) > 0 || H5Tdetect_class(type, H5T_STRING) > 0) {
        std::size_t addr = 8, len = 8;
        Hid file(H5Iget_file_id(dset));
        Hid fcpl(file ? H5Fget_create_plist(file) : H5I_INVALID_HID);
        if (!fcpl || H5Pget_sizes(fcpl, &addr, &len) < 0) return f;
        const std::int64_t d = file_size_change(type, 4 + static_cast<std::int64_t>(addr) + 4);
        if (d == INT64_MIN) return f;
        elem += d;
    }
    if (elem <= 0) return f;
    std::uint64_t bytes = static_cast<std::uint64_t>(elem);
    for (int i = 0; i < rank; i++) bytes *= dims[i];
    const int n = H5Pget_nfilters(dcpl);
    for (int i = 0; i < n; i++) {
        unsigned flags = 0;
        std::size_t nvalues = 0;
        const H5Z_filter_t id = H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &nvalues,
                                               nullptr, 0, nullptr, nullptr);
        if (id >= 0) f.filters.push_back(id);
    }
    f.chunk_bytes = bytes;
    return f;
}

}  // namespace detail

// Tells the decoders on this thread the size of the chunk being decoded, for callers that
// run a filter function outside HDF5 (fuzzing harnesses, tests).  0 forgets it.
class KnownChunkSize {
public:
    explicit KnownChunkSize(std::uint64_t bytes) noexcept : saved_(detail::known_chunk_size) {
        detail::known_chunk_size = bytes;
    }
    ~KnownChunkSize() { detail::known_chunk_size = saved_; }
    KnownChunkSize(const KnownChunkSize&) = delete;
    KnownChunkSize& operator=(const KnownChunkSize&) = delete;

private:
    std::uint64_t saved_;
};

// The sizes of the chunks HDF5 may be decoding through filter `id` on this thread: the size
// a KnownChunkSize set, else the chunk sizes of every open dataset whose pipeline holds the
// filter (HDF5 reads only through an open dataset).  Empty when the filter function is
// called outside HDF5.  Queries HDF5 (re-entering it from inside the filter call is fine):
// call it before pushing anything on the error stack, which HDF5 API calls clear.
inline ChunkSizes chunk_sizes_for(H5Z_filter_t id) noexcept {
    ChunkSizes out;
    try {
        if (detail::known_chunk_size) {
            out.sizes.push_back(detail::known_chunk_size);
            return out;
        }
        thread_local std::unordered_map<hid_t, detail::DatasetFacts> known;
        const unsigned types = H5F_OBJ_DATASET;
        const ssize_t count = H5Fget_obj_count(static_cast<hid_t>(H5F_OBJ_ALL), types);
        if (count <= 0) {
            known.clear();
            return out;
        }
        std::vector<hid_t> ids(static_cast<std::size_t>(count));
        const ssize_t got =
            H5Fget_obj_ids(static_cast<hid_t>(H5F_OBJ_ALL), types, ids.size(), ids.data());
        ids.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        std::unordered_map<hid_t, detail::DatasetFacts> now;
        for (hid_t d : ids) {
            auto it = known.find(d);
            detail::DatasetFacts f =
                it != known.end() ? std::move(it->second) : detail::dataset_facts(d);
            if (f.chunk_bytes &&
                std::find(f.filters.begin(), f.filters.end(), id) != f.filters.end() &&
                std::find(out.sizes.begin(), out.sizes.end(), f.chunk_bytes) == out.sizes.end())
                out.sizes.push_back(f.chunk_bytes);
            now.emplace(d, std::move(f));
        }
        known.swap(now);
    } catch (...) {  // out of memory: nothing can be promised
        out.sizes.clear();
        out.failed = true;
    }
    return out;
}

// The chunk a Blosc decoder must produce: `recorded`, the chunk size its values hold (0:
// none), checked against the open datasets holding filter `id` when there are any (values
// that disagree with every one of them are damaged: `refused` is set).
inline ChunkSizes recorded_chunk_size(H5Z_filter_t id, std::uint64_t recorded,
                                      bool* refused) noexcept {
    ChunkSizes open = chunk_sizes_for(id);
    *refused = open.failed;
    if (recorded == 0 || open.failed) return open;
    if (!open.empty() &&
        std::find(open.sizes.begin(), open.sizes.end(), recorded) == open.sizes.end()) {
        *refused = true;
        return open;
    }
    ChunkSizes out;
    out.sizes.push_back(recorded);
    return out;
}

// A decoding buffer of `bytes`, zero-filled from `from` on: bytes HDF5 may copy beyond what
// was decoded are never uninitialised.
template <typename T>
void zero_tail(T* buf, std::size_t from, std::size_t bytes) noexcept {
    if (from < bytes) std::memset(reinterpret_cast<unsigned char*>(buf) + from, 0, bytes - from);
}

}  // namespace vx::filters
