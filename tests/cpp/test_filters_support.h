// Shared pieces of the compression-filter tests: registration, test data, writing and reading
// chunked datasets through a filter pipeline, and the messages on HDF5's error stack.
#pragma once

#include <gtest/gtest.h>
#include <hdf5.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "blosc2_filter.h"
#include "blosc_filter.h"
#include "bzip2_filter.h"
#include "lzo_filter.h"
#include "vellix/filter_failure.h"
#include "vellix/h5handle.h"

namespace ft {

inline void register_all_filters() {
    static bool done = false;
    if (done) return;
    ASSERT_EQ(register_blosc(nullptr, nullptr), 1);
    ASSERT_EQ(register_blosc2(nullptr, nullptr), 1);
    ASSERT_EQ(register_bzip2(nullptr, nullptr), 1);
    ASSERT_EQ(register_lzo(nullptr, nullptr), 1);
    done = true;
}

// A folder of this test program's own in the test temporary directory, removed with what
// the tests wrote into it when the program ends.
inline const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        std::string tmpl = ::testing::TempDir() + "vx_filters_XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + tmpl);
        static struct Cleanup {
            std::filesystem::path p;
            ~Cleanup() {
                std::error_code ec;
                std::filesystem::remove_all(p, ec);
            }
        } cleanup{tmpl};
        return std::filesystem::path(tmpl);
    }();
    return dir;
}

// A fresh file name in the scratch folder.
inline std::string temp_file(const std::string& stem) {
    static std::atomic<int> counter{0};
    return (scratch_dir() / (std::to_string(counter++) + "_" + stem + ".h5")).string();
}

// Compressible but position-dependent bytes: runs of 64 equal bytes whose value drifts, so
// that misplaced blocks or chunks show.
inline std::vector<uint8_t> make_bytes(size_t n, unsigned seed = 0) {
    std::vector<uint8_t> v(n);
    for (size_t j = 0; j < n; j++) v[j] = static_cast<uint8_t>((j / 64) * 3 + j / 8191 + seed * 13);
    return v;
}

// Incompressible bytes (xorshift).
inline std::vector<uint8_t> random_bytes(size_t n, uint64_t seed = 88172645463325252ULL) {
    std::vector<uint8_t> v(n);
    uint64_t x = seed;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

using Pipeline = std::function<void(hid_t dcpl)>;

inline Pipeline with_filter(H5Z_filter_t id, std::vector<unsigned> values,
                            bool fletcher_after = false) {
    return [id, values, fletcher_after](hid_t dcpl) {
        ASSERT_GE(H5Pset_filter(dcpl, id, H5Z_FLAG_OPTIONAL, values.size(), values.data()), 0);
        if (fletcher_after) {
            ASSERT_GE(H5Pset_fletcher32(dcpl), 0);
        }
    };
}

inline hsize_t product(const std::vector<hsize_t>& v) {
    hsize_t p = 1;
    for (auto d : v) p *= d;
    return p;
}

// Creates dataset `name` in `loc` and writes `data` (dims elements of `type`) into it.
inline void write_dataset(hid_t loc, const std::string& name, hid_t type,
                          const std::vector<hsize_t>& dims, const std::vector<hsize_t>& chunk,
                          const Pipeline& pipeline, const void* data) {
    vx::Hid space(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr));
    ASSERT_TRUE(space.valid());
    vx::Hid dcpl(H5Pcreate(H5P_DATASET_CREATE));
    ASSERT_GE(H5Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data()), 0);
    pipeline(dcpl);
    vx::Hid dset(H5Dcreate2(loc, name.c_str(), type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
    ASSERT_TRUE(dset.valid()) << "cannot create " << name;
    ASSERT_GE(H5Dwrite(dset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), 0) << name;
}

// The descriptions on HDF5's default error stack, innermost first.
inline std::string error_stack_text() {
    std::string text;
    H5Ewalk2(
        H5E_DEFAULT, H5E_WALK_UPWARD,
        [](unsigned, const H5E_error2_t* e, void* data) -> herr_t {
            auto* t = static_cast<std::string*>(data);
            if (e->desc)
                *t += std::string(e->func_name ? e->func_name : "") + ": " + e->desc + "\n";
            return 0;
        },
        &text);
    return text;
}

// Reads the whole dataset; false on failure, with the error stack's messages in `errors`
// and, where HDF5 dropped it from the stack (1.14), the reason the failing filter noted.
inline bool read_dataset(hid_t loc, const std::string& name, hid_t type, void* out,
                         std::string* errors = nullptr) {
    vx::ErrorPrintingSuspended quiet;
    vx::Hid dset(H5Dopen2(loc, name.c_str(), H5P_DEFAULT));
    if (!dset) return false;
    vx::filters::forget_failure();
    if (H5Dread(dset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, out) < 0) {
        if (errors) {
            *errors = error_stack_text();
            vx::filters::FailureNote note;
            if (vx::filters::take_failure(&note) && errors->find(note.text) == std::string::npos)
                *errors += std::string(note.func) + ": " + note.text + "\n";
        }
        return false;
    }
    return true;
}

// The filter mask of the chunk at `index` (0: every filter of the pipeline was applied).
inline unsigned chunk_filter_mask(hid_t loc, const std::string& name, hsize_t index = 0) {
    vx::Hid dset(H5Dopen2(loc, name.c_str(), H5P_DEFAULT));
    vx::Hid space(H5Dget_space(dset));
    hsize_t offset[32];
    unsigned mask = 0xFFFFFFFFu;
    haddr_t addr = 0;
    hsize_t size = 0;
    EXPECT_GE(H5Dget_chunk_info(dset, space, index, offset, &mask, &addr, &size), 0);
    return mask;
}

// The parameter values the dataset stores for filter `id`.
inline std::vector<unsigned> stored_values(hid_t loc, const std::string& name, H5Z_filter_t id) {
    vx::Hid dset(H5Dopen2(loc, name.c_str(), H5P_DEFAULT));
    vx::Hid dcpl(H5Dget_create_plist(dset));
    unsigned flags = 0;
    size_t n = 32;
    std::vector<unsigned> values(32);
    EXPECT_GE(H5Pget_filter_by_id2(dcpl, id, &flags, &n, values.data(), 0, nullptr, nullptr), 0);
    values.resize(n);
    return values;
}

// Writes raw chunk bytes at `offset` bypassing the pipeline (the chunk counts as filtered).
inline void plant_chunk(hid_t loc, const std::string& name, const std::vector<hsize_t>& offset,
                        const std::vector<uint8_t>& bytes) {
    vx::Hid dset(H5Dopen2(loc, name.c_str(), H5P_DEFAULT));
    ASSERT_GE(H5Dwrite_chunk(dset, H5P_DEFAULT, 0, offset.data(), bytes.size(), bytes.data()), 0);
}

// The stored bytes of the chunk at `offset`.
inline std::vector<uint8_t> raw_chunk(hid_t loc, const std::string& name,
                                      const std::vector<hsize_t>& offset) {
    vx::Hid dset(H5Dopen2(loc, name.c_str(), H5P_DEFAULT));
    hsize_t size = 0;
    EXPECT_GE(H5Dget_chunk_storage_size(dset, offset.data(), &size), 0);
    std::vector<uint8_t> bytes(size);
    uint32_t mask = 0;
    EXPECT_GE(H5Dread_chunk(dset, H5P_DEFAULT, offset.data(), &mask, bytes.data()), 0);
    return bytes;
}

inline vx::Hid create_file(const std::string& path) {
    return vx::Hid(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
}
inline vx::Hid open_file(const std::string& path, unsigned mode = H5F_ACC_RDONLY) {
    return vx::Hid(H5Fopen(path.c_str(), mode, H5P_DEFAULT));
}

// Bytes placed right before an inaccessible page: a codec that reads past the buffer it
// was given faults at once, even inside a library built without the sanitizer.
class GuardedBytes {
public:
    explicit GuardedBytes(const std::vector<uint8_t>& bytes) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t data_pages = (bytes.size() + page_ - 1) / page_ + 1;
        total_ = (data_pages + 1) * page_;
        void* m = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(m, MAP_FAILED);
        base_ = static_cast<uint8_t*>(m);
        mprotect(base_ + data_pages * page_, page_, PROT_NONE);
        data_ = base_ + data_pages * page_ - bytes.size();
        if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    }
    ~GuardedBytes() { munmap(base_, total_); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    void* data() const { return data_; }

private:
    size_t page_ = 0, total_ = 0;
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
};

// Captures what the code under test prints on stderr while `fn` runs.
inline std::string stderr_of(const std::function<void()>& fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
}

}  // namespace ft
