// Shared fixtures of the array helper tests: scratch files, filter registration, environment
// overrides and a reader of dataset filter pipelines.
#pragma once

#include <gtest/gtest.h>
#include <hdf5.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "blosc_filter.h"
#include "blosc2_filter.h"
#include "bzip2_filter.h"
#include "vellix/h5handle.h"
#include "lzo_filter.h"

namespace arrtest {

inline void register_all_filters() {
    ASSERT_GT(register_blosc(nullptr, nullptr), 0);
    ASSERT_GT(register_blosc2(nullptr, nullptr), 0);
    ASSERT_GT(register_bzip2(nullptr, nullptr), 0);
    ASSERT_GT(register_lzo(nullptr, nullptr), 0);
}

// A fresh directory per test program, removed at exit.
inline const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vx_arr_XXXXXX").string();
        const char* made = mkdtemp(tmpl.data());
        std::filesystem::path p = made ? made : "vx_arr_tmp";
        std::filesystem::create_directories(p);
        static struct Cleanup {
            std::filesystem::path p;
            ~Cleanup() {
                std::error_code ec;
                std::filesystem::remove_all(p, ec);
            }
        } cleanup{p};
        return p;
    }();
    return dir;
}

inline std::string scratch_file(const std::string& name) {
    return (scratch_dir() / (name + ".h5")).string();
}

// Creates (truncating) an HDF5 file; `userblock` bytes of user block, `fapl` access list.
inline vx::Hid create_file(const std::string& path, hsize_t userblock = 0,
                           hid_t fapl = H5P_DEFAULT) {
    vx::Hid fcpl(H5Pcreate(H5P_FILE_CREATE));
    if (userblock) H5Pset_userblock(fcpl, userblock);
    return vx::Hid(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl, fapl));
}

inline vx::Hid open_file(const std::string& path, unsigned flags = H5F_ACC_RDONLY) {
    return vx::Hid(H5Fopen(path.c_str(), flags, H5P_DEFAULT));
}

// Sets (or with nullopt unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

struct FilterEntry {
    H5Z_filter_t id;
    unsigned flags;
    std::vector<unsigned> values;
};

// The filter pipeline of a dataset, in order, with every parameter value.
inline std::vector<FilterEntry> pipeline_of(hid_t dset) {
    std::vector<FilterEntry> out;
    vx::Hid dcpl(H5Dget_create_plist(dset));
    const int n = H5Pget_nfilters(dcpl);
    for (int i = 0; i < n; ++i) {
        FilterEntry e{};
        std::vector<unsigned> v(32);
        size_t nv = v.size();
        e.id = H5Pget_filter2(dcpl, static_cast<unsigned>(i), &e.flags, &nv, v.data(), 0, nullptr,
                              nullptr);
        v.resize(std::min(nv, v.size()));
        e.values = v;
        out.push_back(e);
    }
    return out;
}

inline std::vector<H5Z_filter_t> filter_ids(hid_t dset) {
    std::vector<H5Z_filter_t> ids;
    for (auto& e : pipeline_of(dset)) ids.push_back(e.id);
    return ids;
}

inline std::vector<hsize_t> extent_of(hid_t dset, std::vector<hsize_t>* maxdims = nullptr) {
    vx::Hid space(H5Dget_space(dset));
    const int rank = H5Sget_simple_extent_ndims(space);
    std::vector<hsize_t> dims(rank), maxd(rank);
    H5Sget_simple_extent_dims(space, dims.data(), maxd.data());
    if (maxdims) *maxdims = maxd;
    return dims;
}

inline hsize_t product(const std::vector<hsize_t>& v) {
    return std::accumulate(v.begin(), v.end(), hsize_t{1}, std::multiplies<hsize_t>());
}

// Values that differ in every element and survive a float64 round trip: the C-order index
// plus a fraction.
inline std::vector<double> ramp(hsize_t n, double offset = 0.0) {
    std::vector<double> v(n);
    for (hsize_t i = 0; i < n; ++i) v[i] = offset + static_cast<double>(i) + 0.25;
    return v;
}

// The elements of the slice [start, stop) of a C-order array of shape `dims`, each
// `elsize` bytes, in C order.
inline std::vector<unsigned char> slice_of(const void* src, const std::vector<hsize_t>& dims,
                                           size_t elsize, const std::vector<hsize_t>& start,
                                           const std::vector<hsize_t>& stop,
                                           const std::vector<hsize_t>& step = {}) {
    const size_t rank = dims.size();
    std::vector<hsize_t> count(rank);
    hsize_t total = 1;
    for (size_t i = 0; i < rank; ++i) {
        const hsize_t st = step.empty() ? 1 : step[i];
        count[i] = stop[i] > start[i] ? (stop[i] - start[i] - 1) / st + 1 : 0;
        total *= count[i];
    }
    std::vector<unsigned char> out(total * elsize);
    if (total == 0) return out;
    std::vector<hsize_t> idx(rank, 0);
    const auto* s = static_cast<const unsigned char*>(src);
    for (hsize_t k = 0; k < total; ++k) {
        hsize_t off = 0;
        for (size_t i = 0; i < rank; ++i)
            off = off * dims[i] + start[i] + idx[i] * (step.empty() ? 1 : step[i]);
        std::copy(s + off * elsize, s + (off + 1) * elsize, out.begin() + k * elsize);
        for (size_t i = rank; i-- > 0;) {
            if (++idx[i] < count[i]) break;
            idx[i] = 0;
        }
    }
    return out;
}

}  // namespace arrtest
