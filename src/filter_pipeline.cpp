// The one filter-pipeline builder of the dataset creators.
#include "filter_pipeline.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <array>

#include <blosc2.h>

#include "vellix/h5handle.h"

#include "blosc_filter.h"
#include "blosc2_filter.h"
#include "bzip2_filter.h"
#include "lzo_filter.h"

namespace vx {
namespace {

// True when `text` begins with `prefix`; only the prefix's length is compared, so "blosc" also
// matches "blosc2" and "blosc2:lz4".
bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The block size libblosc2 would pick for one chunk, or -1 (stored as an unsigned value).
unsigned blosc2_blocksize_value(const PipelineSettings& s, int compcode) {
    // An explicit block size wins; only its low 32 bits fit a filter parameter.
    if (s.blosc2_blocksize != 0) return static_cast<unsigned>(s.blosc2_blocksize & 0xffffffffu);
    const hssize_t typesize = s.type_id >= 0 ? static_cast<hssize_t>(H5Tget_size(s.type_id)) : 0;
    // With no known element size or chunk shape, -1 is stored, which as an unsigned value is
    // 0xffffffff.
    if (typesize <= 0 || s.chunkshape == nullptr) return static_cast<unsigned>(-1);
    // The filter sees chunks of this many bytes; like the filter, 32-bit arithmetic.
    std::uint32_t chunkbytes = static_cast<std::uint32_t>(typesize);
    // The product wraps at 2^32 rather than growing wider, so the size given here matches the one
    // the filter computes.
    for (int i = 0; i < s.rank; ++i) chunkbytes *= static_cast<std::uint32_t>(s.chunkshape[i]);
    const int bs =
        compute_blosc2_blocksize(static_cast<std::int32_t>(chunkbytes),
                                 static_cast<std::int32_t>(typesize), s.complevel, compcode);
    return static_cast<unsigned>(bs);
}

herr_t add_filter(hid_t dcpl, H5Z_filter_t id, size_t n, const unsigned* values) {
    // Optional filters let HDF5 store a chunk unfiltered when the filter fails on it, rather than
    // failing the write.
    return H5Pset_filter(dcpl, id, H5Z_FLAG_OPTIONAL, n, values) < 0 ? -1 : 0;
}

herr_t unsupported() {
    std::fputs("Compression library not supported\n", stderr);
    return -1;
}

}  // namespace

herr_t set_filter_pipeline(hid_t dcpl, const PipelineSettings& s) {
    const char* complib = s.complib;
    // HDF5's shuffle is added only when compressing with a library that is not Blosc or Blosc2.
    // The starts_with test excludes "blosc", "blosc:…", "blosc2" and "blosc2:…" alike.
    if (s.shuffle && s.complevel && complib != nullptr && !starts_with(complib, "blosc")) {
        if (H5Pset_shuffle(dcpl) < 0) return -1;
    }

    if (s.complevel) {
        if (complib == nullptr) return unsupported();
        unsigned values[7] = {};
        values[0] = static_cast<unsigned>(s.complevel);
        // The version text becomes a number times ten, truncated toward zero: "2.4" gives 24. A
        // missing text gives 0.
        const double version = s.obversion ? std::atof(s.obversion) : 0.0;
        values[1] = static_cast<unsigned>(static_cast<int>(version * 10.0));
        values[2] = static_cast<unsigned>(s.kind);
        // Value 3 is completed by the Blosc filters' set-local callbacks.
        values[4] = static_cast<unsigned>(s.complevel);
        values[5] = static_cast<unsigned>(s.shuffle);
        // When Blosc2 is refused, "blosc2" and "blosc2:zstd" match none of the later branches.
        // "blosc2:" differs from "blosc:" at its sixth character, so both names end in
        // unsupported().
        const bool blosc2_ok = s.blosc2 != Blosc2Values::refused;

        if (std::strcmp(complib, "zlib") == 0) {
            if (H5Pset_deflate(dcpl, static_cast<unsigned>(s.complevel)) < 0) return -1;
        } else if (blosc2_ok && std::strcmp(complib, "blosc2") == 0) {
            // Plain "blosc2" passes codec -1 to the block-size computation; value 1 then holds the
            // block size instead of the version.
            if (s.blosc2 == Blosc2Values::block_size) values[1] = blosc2_blocksize_value(s, -1);
            if (add_filter(dcpl, FILTER_BLOSC2, 6, values) < 0) return -1;
        } else if (blosc2_ok && starts_with(complib, "blosc2:")) {
            // Skips the seven characters of "blosc2:"; the codec's number goes in value 6, the
            // seventh parameter.
            const int code = blosc2_compname_to_compcode(complib + 7);
            values[6] = static_cast<unsigned>(code);
            if (s.blosc2 == Blosc2Values::block_size) values[1] = blosc2_blocksize_value(s, code);
            if (add_filter(dcpl, FILTER_BLOSC2, 7, values) < 0) return -1;
        } else if (std::strcmp(complib, "blosc") == 0) {
            if (add_filter(dcpl, FILTER_BLOSC, 6, values) < 0) return -1;
        } else if (starts_with(complib, "blosc:")) {
            values[6] = static_cast<unsigned>(blosc1_compname_to_compcode(complib + 6));
            if (add_filter(dcpl, FILTER_BLOSC, 7, values) < 0) return -1;
        } else if (std::strcmp(complib, "lzo") == 0) {
            // LZO and bzip2 take only the level, the version and the kind.
            if (add_filter(dcpl, FILTER_LZO, 3, values) < 0) return -1;
        } else if (std::strcmp(complib, "bzip2") == 0) {
            if (add_filter(dcpl, FILTER_BZIP2, 3, values) < 0) return -1;
        } else {
            return unsupported();
        }
    }

    // Fletcher-32 comes last and is added even when the level is 0.
    if (s.fletcher32) {
        if (H5Pset_fletcher32(dcpl) < 0) return -1;
    }
    return 0;
}

hid_t create_array_dataset(const ArrayCreation& a) {
    if (a.rank < 0 || a.rank > H5S_MAX_RANK || (a.rank > 0 && a.dims == nullptr)) return -1;
    Hid space, dcpl, dset;
    // Without quiet_cleanup, the Hid destructors close whatever is open when the function returns.
    auto fail = [&]() -> hid_t {
        if (a.quiet_cleanup) {
            ErrorPrintingSuspended quiet;
            dset.close();
            space.close();
            dcpl.close();
        }
        return -1;  // whatever is still open closes on the way out
    };

    std::array<hsize_t, H5S_MAX_RANK> maxdims{};
    if (a.chunkshape != nullptr) {
        // The extendable dimension is unlimited, and every other dimension may grow to at least
        // one chunk. For example, dims {3, 20} with chunks {10, 10} and extdim 0 give maxdims
        // {H5S_UNLIMITED, 20}.
        for (int i = 0; i < a.rank; ++i)
            maxdims[i] = i == a.extdim ? H5S_UNLIMITED : std::max(a.dims[i], a.chunkshape[i]);
    }
    space.reset(H5Screate_simple(a.rank, a.dims, a.chunkshape ? maxdims.data() : nullptr));
    if (!space) return fail();
    dcpl.reset(H5Pcreate(H5P_DATASET_CREATE));
    if (!dcpl) return fail();
    if (H5Pset_obj_track_times(dcpl, a.track_times) < 0) return fail();

    if (a.chunkshape != nullptr) {
        if (H5Pset_chunk(dcpl, a.rank, a.chunkshape) < 0) return fail();
        // A given fill value is set; otherwise chunks are filled when they are allocated.
        if (a.fill_value != nullptr) {
            if (H5Pset_fill_value(dcpl, a.type_id, a.fill_value) < 0) return fail();
        } else if (H5Pset_fill_time(dcpl, H5D_FILL_TIME_ALLOC) < 0) {
            return fail();
        }
        PipelineSettings p = a.pipeline;
        // A negative extdim means a fixed array.
        p.kind = a.extdim < 0 ? DatasetKind::fixed_array : DatasetKind::extendable_array;
        p.type_id = a.type_id;
        p.rank = a.rank;
        p.chunkshape = a.chunkshape;
        if (set_filter_pipeline(dcpl, p) < 0) return fail();
    }

    dset.reset(H5Dcreate2(a.loc_id, a.name, a.type_id, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
    if (!dset) return fail();
    if (a.data != nullptr && H5Dwrite(dset, a.type_id, H5S_ALL, H5S_ALL, H5P_DEFAULT, a.data) < 0)
        return fail();
    // The failures of these closes are still reported before the dataset's ownership passes to the
    // caller.
    if (space.close() < 0 || dcpl.close() < 0) return fail();
    return dset.release();
}

}  // namespace vx
