/*
 * Reads a creation property list's filter pipeline one filter at a time through H5Pget_filter2. If
 * any query fails, HDF5's error stack is cleared and the function gives the answer that claims
 * nothing: no bits, or not damaged.
 */
#include "chunk/filter_settings.h"

#include "deflate_decode.h"

namespace vx {

std::uint32_t size_keeping_filters(hid_t dcpl) noexcept {
    const int n = H5Pget_nfilters(dcpl);
    std::uint32_t bits = 0;
    // The mask has 32 bits, so a filter past the 32nd marks nothing.
    for (int i = 0; i < n && i < 32; ++i) {
        unsigned flags = 0, cd[8];
        size_t ncd = 8;
        const H5Z_filter_t id =
            H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &ncd, cd, 0, nullptr, nullptr);
        // A failed query gives 0 (nothing known) rather than the bits gathered so far.
        if (id < 0) {
            H5Eclear2(H5E_DEFAULT);
            return 0;
        }
        if (id == H5Z_FILTER_SHUFFLE) bits |= std::uint32_t{1} << i;
    }
    return bits;
}

bool damaged_filter_settings(hid_t dcpl, size_t element, char* text, size_t size) noexcept {
    // Left empty unless a damaged filter writes its reason.
    if (size > 0) text[0] = '\0';
    const int n = H5Pget_nfilters(dcpl);
    for (int i = 0; i < n; ++i) {
        unsigned flags = 0, cd[8] = {};
        size_t ncd = 8;
        const H5Z_filter_t id =
            H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &ncd, cd, 0, nullptr, nullptr);
        if (id < 0) {
            H5Eclear2(H5E_DEFAULT);
            return false;
        }
        // The first filter found damaged ends the search, and its text is kept.
        if (reader::damaged_settings(id, ncd, cd, element, text, size)) return true;
    }
    return false;
}

}  // namespace vx
