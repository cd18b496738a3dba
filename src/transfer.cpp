// Transfer property lists for small writes that convert types (see transfer.h).
#include "transfer.h"

#include <algorithm>

#include "vellix/h5handle.h"

namespace vx {

#if H5_VERSION_GE(1, 14, 0)

// 1.14's converting writes cost little with its default list, and measured slower with a
// list of ours (up to 3 us more for a small write): the default everywhere.
hid_t write_transfer_list(std::size_t, hsize_t) noexcept {
    return H5P_DEFAULT;
}
hid_t write_transfer_list(hid_t, hid_t, hsize_t) noexcept {
    return H5P_DEFAULT;
}
hid_t dataset_write_transfer_list(hid_t, hid_t, hsize_t) noexcept {
    return H5P_DEFAULT;
}

#else

namespace {

// Size classes of the conversion buffer: 4 KiB, 8 KiB ... 512 KiB.  A larger write keeps
// HDF5's default list (1 MiB), so large writes convert exactly as before.
constexpr std::size_t kSmallest = std::size_t{4} << 10;
constexpr int kClasses = 8;

// The lists, made as the module that holds this copy is loaded: made later, the first one
// would look like an identifier leaked by whatever wrote first.  0 where making one failed
// (HDF5 never hands out 0): that class then writes with the default list.
struct Lists {
    hid_t ids[kClasses] = {};
    Lists() noexcept {
        for (int k = 0; k < kClasses; ++k) {
            const hid_t made = H5Pcreate(H5P_DATASET_XFER);
            if (made < 0) continue;
            if (H5Pset_buffer(made, kSmallest << k, nullptr, nullptr) < 0) {
                H5Pclose(made);
                continue;
            }
            ids[k] = made;
        }
    }
};
const Lists lists;

}  // namespace

hid_t write_transfer_list(std::size_t type_size, hsize_t nelements) noexcept {
    if (type_size == 0 || nelements == 0) return H5P_DEFAULT;
    const std::size_t largest = kSmallest << (kClasses - 1);
    if (nelements > largest / type_size) return H5P_DEFAULT;
    const std::size_t need = static_cast<std::size_t>(nelements) * type_size;
    int k = 0;
    while ((kSmallest << k) < need) ++k;
    return lists.ids[k] > 0 ? lists.ids[k] : H5P_DEFAULT;
}

hid_t write_transfer_list(hid_t mem_type, hid_t file_type, hsize_t nelements) noexcept {
    if (mem_type < 0 || file_type < 0) return H5P_DEFAULT;
    const htri_t same = H5Tequal(mem_type, file_type);
    if (same != 0) return H5P_DEFAULT;  // equal: no conversion, no buffer (or an error)
    return write_transfer_list(std::max(H5Tget_size(mem_type), H5Tget_size(file_type)), nelements);
}

// What a dataset's list depends on, per dataset and memory type: the larger type's size, 0
// when the types are equal.  Asked of HDF5 once per pair (the copy of a compound type and its
// comparison cost a table's small append about half a microsecond); the last few pairs kept
// per thread.  HDF5 never hands out an identifier twice, so a pair stays what it was learned
// as: a dataset's stored type never changes, nor a memory type in use.
struct KnownPair {
    hid_t dataset = H5I_INVALID_HID, mem_type = H5I_INVALID_HID;
    std::size_t size = 0;
};
constexpr int kKnownPairs = 4;
thread_local KnownPair known[kKnownPairs];
thread_local unsigned known_next = 0;

hid_t dataset_write_transfer_list(hid_t dataset_id, hid_t mem_type, hsize_t nelements) noexcept {
    if (dataset_id < 0 || mem_type < 0) return H5P_DEFAULT;
    for (const KnownPair& k : known) {
        if (k.dataset == dataset_id && k.mem_type == mem_type)
            return k.size == 0 ? H5P_DEFAULT : write_transfer_list(k.size, nelements);
    }
    Hid file_type(H5Dget_type(dataset_id));
    if (!file_type) return H5P_DEFAULT;
    const htri_t same = H5Tequal(mem_type, file_type);
    if (same < 0) return H5P_DEFAULT;  // not learned: asked again next time
    const std::size_t size =
        same > 0 ? 0 : std::max(H5Tget_size(mem_type), H5Tget_size(file_type));
    known[known_next++ % kKnownPairs] = {dataset_id, mem_type, size};
    return size == 0 ? H5P_DEFAULT : write_transfer_list(size, nelements);
}

#endif

}  // namespace vx
