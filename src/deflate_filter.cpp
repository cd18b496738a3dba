#include "deflate_filter.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <zlib.h>

#include "vellix/filter_failure.h"
#include "vellix/h5handle.h"

// HDF5's own registration refuses its predefined filters; the library's internal one (exported
// by every HDF5 shared library) replaces the class a filter id names.
extern "C" herr_t H5Z_register(const H5Z_class2_t* cls);

namespace vx {

namespace {

std::atomic<bool> g_replaced{false};

void fail(const char* func, unsigned line, const char* text) noexcept {
    filters::report_failure(__FILE__, func, line, "%s", text);
}

size_t deflate_filter(unsigned flags, size_t cd_nelmts, const unsigned cd_values[], size_t nbytes,
                      size_t* buf_size, void** buf) noexcept {
    filters::FilterCall call(flags);
    // The settings HDF5's filter takes (a level of 0 to 9), refused as it refuses them.
    if (cd_nelmts != 1 || cd_values[0] > 9) {
        fail(__func__, __LINE__, "invalid deflate aggression level");
        return 0;
    }
    if (nbytes > std::numeric_limits<uInt>::max()) {
        fail(__func__, __LINE__, "a chunk too large for zlib");
        return 0;
    }
    if ((flags & H5Z_FLAG_REVERSE) == 0) {
        uLongf out_size = compressBound(static_cast<uLong>(nbytes));
        void* out = std::malloc(out_size);
        if (out == nullptr) {
            fail(__func__, __LINE__, "unable to allocate deflate destination buffer");
            return 0;
        }
        const int rc = compress2(static_cast<Bytef*>(out), &out_size,
                                 static_cast<const Bytef*>(*buf), static_cast<uLong>(nbytes),
                                 static_cast<int>(cd_values[0]));
        if (rc != Z_OK) {
            std::free(out);
            fail(__func__, __LINE__, rc == Z_BUF_ERROR ? "overflow" : "deflate error");
            return 0;
        }
        std::free(*buf);
        *buf = out;
        *buf_size = nbytes;
        return out_size;
    }
    // Inflating: into a buffer of what the read expects (or, not known, of the stream's size),
    // doubled while the stream goes on; stopped at the stream's end, as HDF5's filter does.
    const size_t expect = filters::failure_note().inflate_to;
    size_t nalloc = expect > 0 ? expect : (*buf_size > 0 ? *buf_size : 1);
    auto* out = static_cast<unsigned char*>(std::malloc(nalloc));
    if (out == nullptr) {
        fail(__func__, __LINE__, "memory allocation failed for deflate uncompression");
        return 0;
    }
    z_stream z{};
    z.next_in = static_cast<Bytef*>(*buf);
    z.avail_in = static_cast<uInt>(nbytes);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(std::min<size_t>(nalloc, std::numeric_limits<uInt>::max()));
    if (inflateInit(&z) != Z_OK) {
        std::free(out);
        fail(__func__, __LINE__, "inflateInit() failed");
        return 0;
    }
    for (;;) {
        const int rc = inflate(&z, Z_SYNC_FLUSH);
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) {
            inflateEnd(&z);
            std::free(out);
            fail(__func__, __LINE__, "inflate() failed");
            return 0;
        }
        if (z.avail_out == 0) {
            if (nalloc > std::numeric_limits<uInt>::max() / 2) {
                inflateEnd(&z);
                std::free(out);
                fail(__func__, __LINE__, "a stream that inflates past what zlib can count");
                return 0;
            }
            auto* grown = static_cast<unsigned char*>(std::realloc(out, nalloc * 2));
            if (grown == nullptr) {
                inflateEnd(&z);
                std::free(out);
                fail(__func__, __LINE__, "memory allocation failed for deflate uncompression");
                return 0;
            }
            out = grown;
            nalloc *= 2;
            z.next_out = out + z.total_out;
            z.avail_out = static_cast<uInt>(nalloc - z.total_out);
        }
    }
    const size_t got = z.total_out;
    inflateEnd(&z);
    if (got < expect) {
        // HDF5 would take a whole chunk from the shorter buffer: memory nobody wrote.
        std::free(out);
        filters::report_failure(__FILE__, __func__, __LINE__,
                                "a deflated chunk inflates to %zu bytes, fewer than the %zu "
                                "bytes of its elements (a damaged file)",
                                got, expect);
        return 0;
    }
    std::free(*buf);
    *buf = out;
    *buf_size = nalloc;
    return got;
}

const H5Z_class2_t kDeflateClass = {
    H5Z_CLASS_T_VERS, H5Z_FILTER_DEFLATE, 1, 1, "deflate", nullptr, nullptr, deflate_filter,
};

// Whether elements of `type` are stored in the type's own size (no variable-length part, no
// reference, whose stored size follows the file's address size).
bool fixed_size(hid_t type, int depth = 0) noexcept {
    if (depth > 32) return false;
    switch (H5Tget_class(type)) {
        case H5T_INTEGER:
        case H5T_FLOAT:
        case H5T_BITFIELD:
        case H5T_OPAQUE:
        case H5T_ENUM:
        case H5T_TIME:
            return true;
        case H5T_STRING:
            return H5Tis_variable_str(type) == 0;
        case H5T_ARRAY: {
            Hid super(H5Tget_super(type));
            return super && fixed_size(super, depth + 1);
        }
        case H5T_COMPOUND: {
            const int n = H5Tget_nmembers(type);
            if (n < 0) return false;
            for (int i = 0; i < n; ++i) {
                Hid member(H5Tget_member_type(type, static_cast<unsigned>(i)));
                if (!member || !fixed_size(member, depth + 1)) return false;
            }
            return true;
        }
        default:
            return false;
    }
}

std::size_t compute_expected(hid_t dataset_id) noexcept {
    Hid dcpl(H5Dget_create_plist(dataset_id));
    if (!dcpl || H5Pget_layout(dcpl) != H5D_CHUNKED) return 0;
    const int nfilters = H5Pget_nfilters(dcpl);
    if (nfilters <= 0) return 0;
    bool exact = true, found = false;
    for (int i = 0; i < nfilters; ++i) {
        unsigned flags = 0, cd[8];
        size_t ncd = 8;
        const H5Z_filter_t id =
            H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &ncd, cd, 0, nullptr, nullptr);
        if (id < 0) return 0;
        if (id == H5Z_FILTER_DEFLATE) {
            if (found) return 0;  // a second deflate inflates to what the first gives
            found = exact;
        } else if (id != H5Z_FILTER_SHUFFLE) {
            exact = false;
        }
    }
    if (!found) return 0;
    Hid type(H5Dget_type(dataset_id));
    if (!type || !fixed_size(type)) return 0;
    std::size_t bytes = H5Tget_size(type);
    hsize_t chunk[H5S_MAX_RANK];
    const int rank = H5Pget_chunk(dcpl, H5S_MAX_RANK, chunk);
    if (rank <= 0 || bytes == 0) return 0;
    for (int i = 0; i < rank; ++i)
        if (__builtin_mul_overflow(bytes, chunk[i], &bytes)) return 0;
    return bytes;
}

// What was worked out lately, by dataset identifier (HDF5 never hands one out twice).
struct Known {
    hid_t id = H5I_INVALID_HID;
    std::size_t bytes = 0;
};
constexpr int kKnown = 8;
thread_local Known t_known[kKnown];
thread_local int t_next = 0;

}  // namespace

bool register_deflate_filter() noexcept {
    if (g_replaced.load()) return true;
    if (H5Z_register(&kDeflateClass) < 0) return false;
    g_replaced.store(true);
    return true;
}

bool deflate_filter_replaced() noexcept {
    return g_replaced.load();
}

H5Z_func_t deflate_filter_function() noexcept {
    return deflate_filter;
}

std::size_t expected_inflated_size(hid_t dataset_id) noexcept {
    for (const Known& k : t_known)
        if (k.id == dataset_id) return k.bytes;
    // What HDF5 says of a failed query here is not the caller's error: the caller's stack
    // (an error it is about to report) is kept.
    const ErrorPrintingSuspended quiet;
    const hid_t kept = H5Eget_current_stack();
    const std::size_t bytes = compute_expected(dataset_id);
    if (kept >= 0) H5Eset_current_stack(kept);  // (closes `kept`)
    t_known[t_next] = Known{dataset_id, bytes};
    t_next = (t_next + 1) % kKnown;
    return bytes;
}

InflateExpect::InflateExpect(hid_t dataset_id) noexcept
    : saved_(filters::failure_note().inflate_to) {
    filters::failure_note().inflate_to = expected_inflated_size(dataset_id);
}

InflateExpect::~InflateExpect() {
    filters::failure_note().inflate_to = saved_;
}

}  // namespace vx
