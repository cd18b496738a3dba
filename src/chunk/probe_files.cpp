/*
 * Names in-memory HDF5 files uniquely within the process and builds the small chunked, shuffled
 * dataset that library probes write and query.
 */
#include "chunk/probe_files.h"

#include <atomic>
#include <cstdio>

#include <unistd.h>

#include "vellix/h5handle.h"

namespace vx {

InMemoryFileName::InMemoryFileName(const char* purpose) noexcept {
    static std::atomic<unsigned long> made{0};
    // The process id, the counter's address (one per copy of these helpers) and a running count
    // keep the names apart.
    std::snprintf(text, sizeof text, "vellix-%s-%ld-%p-%lu", purpose,
                  static_cast<long>(::getpid()), static_cast<const void*>(&made),
                  made.fetch_add(1, std::memory_order_relaxed));
}

hid_t make_probe_dataset(const char* purpose) noexcept {
    Hid fapl(H5Pcreate(H5P_FILE_ACCESS));
    // Core driver: the file grows in memory by 4096 bytes, and 0 means it is never written to
    // disk.
    if (!fapl || H5Pset_fapl_core(fapl, 4096, 0) < 0) return H5I_INVALID_HID;
    const InMemoryFileName name(purpose);
    Hid file(H5Fcreate(name.text, H5F_ACC_EXCL, H5P_DEFAULT, fapl));
    const hsize_t dims[1] = {16}, chunk[1] = {8};
    Hid space(H5Screate_simple(1, dims, nullptr));
    Hid dcpl(H5Pcreate(H5P_DATASET_CREATE));
    if (!file || !space || !dcpl || H5Pset_chunk(dcpl, 1, chunk) < 0 ||
        H5Pset_shuffle(dcpl) < 0)
        return H5I_INVALID_HID;
    return H5Dcreate2(file, "d", H5T_NATIVE_UCHAR, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
}

}  // namespace vx
