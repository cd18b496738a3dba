// libFuzzer harness: the reader's own decode of a deflated chunk (src/reader/deflate_decode.h),
// as the reader runs it: the pipeline's settings checked first (a damaged one refuses every
// chunk), then the stored bytes undone through the filters the chunk's mask leaves applied.
//
// Input layout (little-endian; missing bytes read as zero):
//   byte 0            number of filters n (taken modulo 4)
//   per filter        1 byte: its id (1 + value modulo 3: deflate, shuffle, or the
//                     Fletcher-32 checksum, which the reader never takes); 1 byte: the number
//                     of its values m (modulo 4); 4 * m bytes: the values
//   4 bytes           the element size (modulo 16, plus 1)
//   4 bytes           the elements of a chunk (modulo what keeps a chunk within kMaxChunk,
//                     plus 1)
//   4 bytes           the chunk's filter mask
//   the rest          the stored chunk
// make_seeds.py writes inputs in this layout.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "deflate_decode.h"

namespace {

constexpr uint32_t kMaxChunk = 1u << 20;

struct Reader {
    const uint8_t* p;
    size_t left;
    uint8_t byte() {
        if (left == 0) return 0;
        --left;
        return *p++;
    }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t{byte()} << (8 * i);
        return v;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vx::reader;
    Reader in{data, size};
    const int n = in.byte() % 4;
    PipelineFilter pipeline[3];
    std::vector<std::vector<unsigned>> values(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        pipeline[i].id = 1 + in.byte() % 3;
        const unsigned m = in.byte() % 4;
        for (unsigned j = 0; j < m; ++j) values[static_cast<size_t>(i)].push_back(in.u32());
    }
    const size_t element = in.u32() % 16 + 1;
    const size_t count = in.u32() % (kMaxChunk / element) + 1;
    const size_t chunk_bytes = element * count;
    const uint32_t mask = in.u32();
    // The settings first: what HDF5 refuses (or would shuffle wrongly by) is never decoded.
    char text[160];
    for (int i = 0; i < n; ++i) {
        const auto& v = values[static_cast<size_t>(i)];
        if (damaged_settings(pipeline[i].id, v.size(), v.data(), element, text, sizeof text)) {
            if (std::strlen(text) == 0) __builtin_trap();
            return 0;
        }
        pipeline[i].shuffle_size = element;
    }
    // The stored bytes in a buffer of their own size, as read from the file.
    std::vector<unsigned char> stored(in.p, in.p + in.left);
    std::vector<unsigned char> dest(chunk_bytes), stage;
    if (applied_filters(n, mask) > 1) stage.resize(chunk_bytes);
    size_t inflated = 0;
    const int rc = undo_deflate_pipeline(pipeline, n, stored.data(), stored.size(), mask,
                                         dest.data(), chunk_bytes,
                                         stage.empty() ? nullptr : stage.data(), &inflated);
    if (rc == kInflatedShort && inflated >= chunk_bytes) __builtin_trap();
    if (rc != 0 && rc != 1 && rc != -1 && rc != kInflatedShort) __builtin_trap();
    return 0;
}
