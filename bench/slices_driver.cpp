// Driver of bench/slices.py: writes the benchmark arrays with H5ARRAYOmake and times
// H5ARRAYOreadSlice on them, through the direct Blosc2 path and through HDF5's filter.
//
//   slices_driver make <file>
//   slices_driver time <file> <dataset> <seconds> <start,...> <stop,...> [<slots> <bytes> <w0>]
//
// `time` prints one JSON line: the best time per read (seconds) of the direct path, of the
// HDF5 path (BLOSC2_FILTER=1), the chunks the direct path read per call, and the number of
// bytes read.  Both results are checked equal before timing.  The file is opened with
// HDF5's default chunk cache (1 MiB), or with the one given (as vellix.open_file sets it
// from CHUNK_CACHE_NELMTS, CHUNK_CACHE_SIZE and CHUNK_CACHE_PREEMPT).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <hdf5.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "array_opt.h"
#include "blosc2_filter.h"
#include "vellix/h5handle.h"

namespace {

std::vector<hsize_t> parse_list(const char* text) {
    std::vector<hsize_t> v;
    std::stringstream s(text);
    std::string item;
    while (std::getline(s, item, ',')) v.push_back(std::stoull(item));
    return v;
}

// The benchmark data: value of element k, exact in float64 (also computed by slices.py).
double value_at(std::uint64_t k) { return static_cast<double>(k % 1024) * 0.125 + static_cast<double>((k / 1024) % 7); }

int make(const char* path) {
    if (register_blosc2(nullptr, nullptr) < 0) return 1;
    vx::Hid file(H5Fcreate(path, H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
    if (!file) return 1;
    struct ArrayDef {
        const char* name;
        std::vector<hsize_t> dims, chunk;
        int level;
        const char* lib;
    } arrays[] = {
        {"b2_2d", {2000, 3000}, {200, 200}, 5, "blosc2"},
        {"b2_3d", {200, 200, 200}, {50, 50, 50}, 5, "blosc2"},
        {"raw_2d", {2000, 3000}, {200, 200}, 0, ""},
        {"raw_contig", {2000, 3000}, {}, 0, ""},
    };
    for (const ArrayDef& s : arrays) {
        std::uint64_t n = 1;
        for (hsize_t d : s.dims) n *= d;
        std::vector<double> data(n);
        for (std::uint64_t k = 0; k < n; ++k) data[k] = value_at(k);
        vx::Hid d(H5ARRAYOmake(file, s.name, "2.4", static_cast<int>(s.dims.size()), s.dims.data(),
                               -1, H5T_NATIVE_DOUBLE, s.chunk.empty() ? nullptr : s.chunk.data(),
                               0, nullptr, s.level, s.lib, 1, 0, 1, data.data()));
        if (!d) return 1;
    }
    return 0;
}

struct ChunkCache {
    bool set = false;
    size_t slots = 0, bytes = 0;
    double w0 = 0.0;
};

int time_reads(const char* path, const char* name, double seconds, const char* starts,
               const char* stops, const ChunkCache& cache) {
    if (register_blosc2(nullptr, nullptr) < 0) return 1;
    const auto start = parse_list(starts), stop = parse_list(stops);
    const std::vector<hsize_t> step(start.size(), 1);
    vx::Hid fapl(H5Pcreate(H5P_FILE_ACCESS));
    if (!fapl) return 1;
    if (cache.set && H5Pset_cache(fapl, 0, cache.slots, cache.bytes, cache.w0) < 0) return 1;
    vx::Hid file(H5Fopen(path, H5F_ACC_RDONLY, fapl));
    vx::Hid dset(H5Dopen2(file, name, H5P_DEFAULT));
    if (!dset) return 1;
    std::uint64_t n = 1;
    for (size_t i = 0; i < start.size(); ++i) n *= stop[i] - start[i];
    std::vector<double> a(n), b(n);

    auto best_of = [&](std::vector<double>& out, std::uint64_t* chunks) {
        using clock = std::chrono::steady_clock;
        double best = 1e30;
        const auto until = clock::now() + std::chrono::duration<double>(seconds);
        int calls = 0;
        do {
            const auto c0 = vx::b2nd_direct_chunk_reads();
            const auto t0 = clock::now();
            if (H5ARRAYOreadSlice(path, 1, dset, H5T_NATIVE_DOUBLE, start.data(), stop.data(),
                                  step.data(), out.data()) != 0)
                return -1.0;
            const double t = std::chrono::duration<double>(clock::now() - t0).count();
            if (chunks) *chunks = vx::b2nd_direct_chunk_reads() - c0;
            best = std::min(best, t);
            ++calls;
        } while (clock::now() < until || calls < 3);
        return best;
    };
    unsetenv("BLOSC2_FILTER");
    std::uint64_t chunks = 0;
    const double direct = best_of(a, &chunks);
    setenv("BLOSC2_FILTER", "1", 1);
    const double hdf5 = best_of(b, nullptr);
    unsetenv("BLOSC2_FILTER");
    if (direct < 0 || hdf5 < 0) return 1;
    const bool same = std::memcmp(a.data(), b.data(), n * sizeof(double)) == 0;
    std::printf("{\"direct\": %.9g, \"hdf5\": %.9g, \"chunks\": %llu, \"bytes\": %llu, "
                "\"same\": %s}\n",
                direct, hdf5, static_cast<unsigned long long>(chunks),
                static_cast<unsigned long long>(n * sizeof(double)), same ? "true" : "false");
    return same ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    if (argc == 3 && std::strcmp(argv[1], "make") == 0) return make(argv[2]);
    if ((argc == 7 || argc == 10) && std::strcmp(argv[1], "time") == 0) {
        ChunkCache cache;
        if (argc == 10) {
            cache.set = true;
            cache.slots = std::strtoull(argv[7], nullptr, 10);
            cache.bytes = std::strtoull(argv[8], nullptr, 10);
            cache.w0 = std::atof(argv[9]);
        }
        return time_reads(argv[2], argv[3], std::atof(argv[4]), argv[5], argv[6], cache);
    }
    std::fprintf(stderr,
                 "usage: %s make <file> | time <file> <dset> <seconds> <starts> <stops> "
                 "[<slots> <bytes> <w0>]\n",
                 argv[0]);
    return 64;
}
