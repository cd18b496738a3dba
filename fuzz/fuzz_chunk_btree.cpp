// libFuzzer harness: the chunk index read from a file's bytes (vx::ChunkBtree,
// src/chunk/btree_index.cpp) over a file image: the object header and its continuations, the layout
// message and the version-1 B-tree nodes it parses, then lookups of chunks.
//
// ChunkBtree learns a dataset's shape from HDF5 and reads the file's bytes through
// read_file_bytes: this harness links it against stand-ins of both (no HDF5 library) that
// answer from the input, so that only ChunkBtree's own parsing runs over the image.
//
// Input layout (little-endian; missing bytes read as zero):
//   1 byte            the dataset's rank (modulo 4, plus 1)
//   1 + 1 bytes       the file's address and length sizes
//   2 bytes           the file's B-tree K for chunk indexes
//   4 * rank bytes    the chunk's shape
//   4 bytes           the element's size
//   8 bytes           the object header's address
//   8 + 8 + 4 bytes   what HDF5 says of the first chunk in key order: its address, stored
//                     size and filter mask
//   8 bytes           what HDF5 says the dataset stores in all
//   8 lookups         each rank values of 2 bytes: chunk coordinates to find
//   the rest          the file image (address 0 at its first byte)
// make_seeds.py writes inputs in this layout from files vellix and h5py write.
#include <hdf5.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "chunk/btree_index.h"

namespace {

constexpr int kLookups = 8;

struct Facts {
    int rank = 1;
    size_t sizeof_addr = 8, sizeof_size = 8;
    unsigned istore_k = 32;
    hsize_t chunk[H5S_MAX_RANK] = {};
    size_t elsize = 1;
    std::uint64_t header = 0;
    vx::StoredLocation first;
    hsize_t storage = 0;
    const std::uint8_t* image = nullptr;
    size_t image_size = 0;
} g;

struct Reader {
    const std::uint8_t* p;
    size_t left;
    std::uint64_t le(int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) {
            std::uint64_t b = 0;
            if (left > 0) {
                b = *p++;
                --left;
            }
            v |= b << (8 * i);
        }
        return v;
    }
};

constexpr hid_t kId = 1;

}  // namespace

// ---------------------------------------------------------------- stand-ins
namespace vx {

bool read_file_bytes(const DirectFile&, std::uint64_t addr, void* dest, size_t n) noexcept {
    if (addr > g.image_size || n > g.image_size - addr) return false;
    std::memcpy(dest, g.image + addr, n);
    return true;
}

ChunkStatus locate_stored_chunk(hid_t, const hsize_t*, StoredLocation& out) noexcept {
    out = g.first;
    return ChunkStatus::ok;
}

}  // namespace vx

// HDF5 declares its error class and message globals outside its C block.
hid_t H5E_ERR_CLS_g = 0, H5E_DATASET_g = 0, H5E_BADVALUE_g = 0;

extern "C" {
herr_t H5Aclose(hid_t) { return 0; }
herr_t H5Dclose(hid_t) { return 0; }
herr_t H5Fclose(hid_t) { return 0; }
herr_t H5Gclose(hid_t) { return 0; }
herr_t H5Pclose(hid_t) { return 0; }
herr_t H5Sclose(hid_t) { return 0; }
herr_t H5Tclose(hid_t) { return 0; }
herr_t H5Eclose_stack(hid_t) { return 0; }
int H5Idec_ref(hid_t) { return 0; }
H5I_type_t H5Iget_type(hid_t) { return H5I_BADID; }
herr_t H5Eclear2(hid_t) { return 0; }
herr_t H5open(void) { return 0; }
herr_t H5Epush2(hid_t, const char*, const char*, unsigned, hid_t, hid_t, hid_t, const char*, ...) {
    return 0;
}
// The end of the file HDF5 reads: the image's (its addresses count from the image's start).
herr_t H5Fget_eoa(hid_t, haddr_t* eoa) {
    *eoa = g.image_size;
    return 0;
}
ssize_t H5Iget_name(hid_t, char* name, size_t size) {
    if (name != nullptr && size > 0) std::snprintf(name, size, "/a");
    return 2;
}
herr_t H5Eauto_is_v2(hid_t, unsigned* is_v2) {
    *is_v2 = 1;
    return 0;
}
herr_t H5Eget_auto2(hid_t, H5E_auto2_t* f, void** d) {
    *f = nullptr;
    *d = nullptr;
    return 0;
}
herr_t H5Eset_auto2(hid_t, H5E_auto2_t, void*) { return 0; }
herr_t H5Eget_auto1(H5E_auto1_t* f, void** d) {
    *f = nullptr;
    *d = nullptr;
    return 0;
}
herr_t H5Eset_auto1(H5E_auto1_t, void*) { return 0; }
herr_t H5Dget_chunk_index_type(hid_t, H5D_chunk_index_t* index) {
    *index = H5D_CHUNK_IDX_BTREE;
    return 0;
}
hid_t H5Dget_create_plist(hid_t) { return kId; }
hid_t H5Dget_space(hid_t) { return kId; }
hid_t H5Dget_type(hid_t) { return kId; }
hid_t H5Iget_file_id(hid_t) { return kId; }
hid_t H5Fget_create_plist(hid_t) { return kId; }
hsize_t H5Dget_storage_size(hid_t) { return g.storage; }
int H5Sget_simple_extent_ndims(hid_t) { return g.rank; }
H5D_layout_t H5Pget_layout(hid_t) { return H5D_CHUNKED; }
int H5Pget_chunk(hid_t, int max_ndims, hsize_t dims[]) {
    for (int i = 0; i < max_ndims && i < g.rank; ++i) dims[i] = g.chunk[i];
    return g.rank;
}
herr_t H5Pget_sizes(hid_t, size_t* sa, size_t* ss) {
    *sa = g.sizeof_addr;
    *ss = g.sizeof_size;
    return 0;
}
herr_t H5Pget_istore_k(hid_t, unsigned* ik) {
    *ik = g.istore_k;
    return 0;
}
size_t H5Tget_size(hid_t) { return g.elsize; }
#if H5_VERSION_GE(1, 12, 0)
herr_t H5Oget_info3(hid_t, H5O_info2_t* info, unsigned) {
    std::memset(info, 0, sizeof *info);
    std::memcpy(&info->token, &g.header, sizeof g.header);
    return 0;
}
herr_t H5VLnative_token_to_addr(hid_t, H5O_token_t token, haddr_t* addr) {
    std::memcpy(addr, &token, sizeof *addr);
    return 0;
}
#else
herr_t H5Oget_info2(hid_t, H5O_info_t* info, unsigned) {
    std::memset(info, 0, sizeof *info);
    info->addr = g.header;
    return 0;
}
#endif
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    Reader in{data, size};
    g = Facts{};
    g.rank = static_cast<int>(in.le(1) % 4) + 1;
    g.sizeof_addr = static_cast<size_t>(in.le(1));
    g.sizeof_size = static_cast<size_t>(in.le(1));
    g.istore_k = static_cast<unsigned>(in.le(2));
    for (int i = 0; i < g.rank; ++i) g.chunk[i] = in.le(4);
    g.elsize = static_cast<size_t>(in.le(4));
    g.header = in.le(8);
    g.first.addr = in.le(8);
    g.first.size = in.le(8);
    g.first.filter_mask = static_cast<std::uint32_t>(in.le(4));
    g.storage = in.le(8);
    std::vector<hsize_t> lookups(static_cast<size_t>(kLookups * g.rank));
    for (auto& c : lookups) c = in.le(2);
    // The image in a buffer of its own size: a read past it is the sanitizer's to catch.
    std::vector<std::uint8_t> image(in.p, in.p + in.left);
    g.image = image.data();
    g.image_size = image.size();

    vx::DirectFile file;
    file.fd = 0;  // never read: the stand-in of read_file_bytes reads the image
    // A small bound on what is kept: the nodes are dropped and read again.
    vx::ChunkBtree index(1024);
    const bool opened = index.open(kId, file);
#ifdef FUZZ_TRACE
    std::fprintf(stderr, "opened %d\n", opened ? 1 : 0);
#endif
    if (!opened) return 0;
    for (int k = 0; k < kLookups; ++k) {
        hsize_t offset[H5S_MAX_RANK];
        for (int i = 0; i < g.rank; ++i)
            offset[i] = lookups[static_cast<size_t>(k * g.rank + i)] * g.chunk[i];
        vx::StoredLocation at;
        const vx::ChunkStatus st = index.find(offset, at);
#ifdef FUZZ_TRACE
        std::fprintf(stderr, "  find %d: %d addr %llu size %llu\n", k, static_cast<int>(st),
                     static_cast<unsigned long long>(at.addr),
                     static_cast<unsigned long long>(at.size));
#else
        (void)st;
#endif
    }
    return 0;
}
