// Drivers for the filter oracles and benchmark run from Python (tests/test_filters_oracle.py,
// bench/filters.py).  Each test does its work only when its environment variable names a
// path, and is skipped otherwise:
//   VX_FILTERS_ORACLE_OUT=file  FilterOracle.WriteFiles writes /data/<name> through our
//                               filters and /plain/<name> unfiltered with the same bytes.
//   VX_FILTERS_ORACLE_IN=file   FilterOracle.ReadPlanted reads every /planted/<name> through
//                               our filters and compares it with /expected/<name>.
//   VX_FILTERS_BENCH=file.bin   FilterBench.Throughput times writes and reads of that raw
//                               float64 data (shape in VX_FILTERS_BENCH_SHAPE "rows,cols",
//                               chunk rows in VX_FILTERS_BENCH_CHUNK) through every filter.
#include <blosc.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "test_filters_support.h"

namespace {

struct Written {
    std::string name;
    H5Z_filter_t id;
    std::vector<unsigned> values;
    hid_t type;  // a native type or a type owned by the test
    std::vector<hsize_t> dims, chunk;
};

void set_int_attr(hid_t loc, const std::string& obj, const char* name,
                  const std::vector<int32_t>& v) {
    vx::Hid dset(H5Dopen2(loc, obj.c_str(), H5P_DEFAULT));
    const hsize_t n = v.size();
    vx::Hid space(H5Screate_simple(1, &n, nullptr));
    vx::Hid attr(H5Acreate2(dset, name, H5T_STD_I32LE, space, H5P_DEFAULT, H5P_DEFAULT));
    H5Awrite(attr, H5T_NATIVE_INT32, v.data());
}

// Writes one HDF5 file for an outside oracle. Every case gets two datasets with the same name and
// the same bytes: one under /data through its filter and one under /plain with no filter. The test
// runs only when VX_FILTERS_ORACLE_OUT names a path.
TEST(FilterOracle, WriteFiles) {
    const char* out = std::getenv("VX_FILTERS_ORACLE_OUT");
    if (!out) GTEST_SKIP() << "VX_FILTERS_ORACLE_OUT not set";
    // The filters must be registered before any dataset that names them is created. Otherwise
    // creating the dataset with one of these filter ids fails.
    ft::register_all_filters();
    blosc_init();
    // opaque300 has 300-byte elements and array3 has 24-byte elements, three doubles each. Cases
    // below refer to these handles by id, so both must stay alive until the case loop has
    // finished.
    vx::Hid opaque300(H5Tcreate(H5T_OPAQUE, 300));
    const hsize_t three[1] = {3};
    vx::Hid array3(H5Tarray_create2(H5T_NATIVE_DOUBLE, 1, three));

    std::vector<Written> cases;
    // blosc_list_compressors gives a comma-separated list of names. Each name becomes three cases,
    // one for each value 0, 1 or 2 in the sixth slot, and the seventh slot holds the name's code.
    // The resulting names look like "blosc_<codec>_<shuffle>".
    std::stringstream list(blosc_list_compressors());
    for (std::string codec; std::getline(list, codec, ',');)
        for (unsigned shuffle : {0u, 1u, 2u})
            cases.push_back({"blosc_" + codec + "_" + std::to_string(shuffle),
                             FILTER_BLOSC,
                             {5, 24, 4, 0, 5, shuffle,
                              static_cast<unsigned>(blosc_compname_to_compcode(codec.c_str()))},
                             H5T_NATIVE_DOUBLE,
                             {40, 50},
                             {20, 50}});
    // Only six values are given here, so the codec slot is left out. The dataset is 3000 int16
    // elements split into three chunks of 1000.
    cases.push_back(
        {"blosc_default", FILTER_BLOSC, {5, 24, 4, 0, 5, 1}, H5T_NATIVE_INT16, {3000}, {1000}});
    cases.push_back({"blosc_opaque300", FILTER_BLOSC, {5, 24, 4, 0, 5, 1}, opaque300, {40}, {20}});
    // c-blosc2 numbers its codecs blosclz 0, lz4 1, lz4hc 2, zlib 4, zstd 5.
    for (unsigned code : {0u, 1u, 2u, 4u, 5u})
        for (unsigned shuffle : {0u, 1u, 2u})
            cases.push_back({"blosc2_b2nd_" + std::to_string(code) + "_" + std::to_string(shuffle),
                             FILTER_BLOSC2,
                             {5, 0, 4, 0, 5, shuffle, code},
                             H5T_NATIVE_DOUBLE,
                             {40, 50},
                             {20, 50}});
    // Dims 8x10x24 with chunks 4x10x12 give 2x1x2, that is four chunks, each of 480 int32 values.
    cases.push_back({"blosc2_b2nd_rank3",
                     FILTER_BLOSC2,
                     {5, 0, 4, 0, 5, 1},
                     H5T_NATIVE_INT32,
                     {8, 10, 24},
                     {4, 10, 12}});
    // This is the rank-5 case with the ninth-level first-slot variant. Its one-byte elements come
    // in chunks of 2x4x3x6x8 = 1152 bytes, four chunks in all.
    cases.push_back({"blosc2_b2nd_rank5",
                     FILTER_BLOSC2,
                     {5, 0, 4, 0, 9, 2, 5},
                     H5T_NATIVE_UINT8,
                     {4, 4, 6, 6, 8},
                     {2, 4, 3, 6, 8}});
    // This is the only BLOSC2 case with a nonzero second value. It has a single chunk of 100x100
    // doubles, 80000 bytes.
    cases.push_back({"blosc2_b2nd_blocksize",
                     FILTER_BLOSC2,
                     {5, 4096, 4, 0, 5, 1},
                     H5T_NATIVE_DOUBLE,
                     {100, 100},
                     {100, 100}});
    cases.push_back({"blosc2_plain_rank1",
                     FILTER_BLOSC2,
                     {5, 0, 4, 0, 5, 1},
                     H5T_NATIVE_FLOAT,
                     {4000},
                     {1000}});
    cases.push_back({"blosc2_plain_rank1_zstd",
                     FILTER_BLOSC2,
                     {5, 0, 4, 0, 5, 2, 5},
                     H5T_NATIVE_DOUBLE,
                     {4000},
                     {1000}});
    // Each element is a three-double array, so one chunk of 10x30 elements holds 7200 bytes.
    cases.push_back(
        {"blosc2_plain_array3", FILTER_BLOSC2, {5, 0, 4, 0, 5, 1}, array3, {20, 30}, {10, 30}});
    cases.push_back(
        {"blosc2_plain_opaque300", FILTER_BLOSC2, {5, 0, 4, 0, 5, 1}, opaque300, {40}, {20}});
    // The variable level fills the first value, so the cases are bzip2_1 and bzip2_9.
    for (unsigned level : {1u, 9u})
        cases.push_back({"bzip2_" + std::to_string(level),
                         FILTER_BZIP2,
                         {level, 24, 4},
                         H5T_NATIVE_DOUBLE,
                         {40, 50},
                         {20, 50}});
    cases.push_back({"lzo", FILTER_LZO, {5, 24, 4}, H5T_NATIVE_DOUBLE, {40, 50}, {20, 50}});
    cases.push_back(
        {"lzo_rank3", FILTER_LZO, {5, 24, 4}, H5T_NATIVE_INT32, {8, 10, 24}, {4, 10, 12}});

    // create_file opens with H5F_ACC_TRUNC, so an existing file at this path is overwritten.
    vx::Hid file = ft::create_file(out);
    ASSERT_TRUE(file.valid()) << out;
    vx::Hid data_group(H5Gcreate2(file, "data", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    vx::Hid plain_group(H5Gcreate2(file, "plain", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    // The seed rises with each case, so no two cases share the same byte pattern.
    unsigned seed = 0;
    for (const auto& c : cases) {
        // Elements times element size gives the byte count. For example, blosc_opaque300 has 40
        // elements of 300 bytes, so it gets 12000 bytes.
        const auto bytes = ft::make_bytes(ft::product(c.dims) * H5Tget_size(c.type), seed++);
        ft::write_dataset(data_group, c.name, c.type, c.dims, c.chunk,
                          ft::with_filter(c.id, c.values), bytes.data());
        // The empty pipeline adds no filter but keeps the same chunking. This gives the oracle an
        // unfiltered copy of identical bytes.
        ft::write_dataset(plain_group, c.name, c.type, c.dims, c.chunk, [](hid_t) {}, bytes.data());
        // with_filter adds the filter as optional, so HDF5 may store a chunk unfiltered without
        // reporting an error. A zero mask on chunk 0 shows the filter really ran.
        EXPECT_EQ(ft::chunk_filter_mask(data_group, c.name), 0u) << c.name;
        // These are the values as the file now holds them, which may be more than were passed in.
        // The size check below keeps the indexing inside them.
        const auto stored = ft::stored_values(data_group, c.name, c.id);
        if (c.id == FILTER_BLOSC2 && stored.size() > BLOSC2_FV_RANK) {
            // The block shape the filter derives for these chunks, for the oracle to compare.
            const int rank = static_cast<int>(stored[BLOSC2_FV_RANK]);
            std::vector<int32_t> chunk(rank), block(rank);
            for (int i = 0; i < rank; i++)
                chunk[i] = static_cast<int32_t>(stored[BLOSC2_FV_CHUNKSHAPE + i]);
            // A stored block size of zero means none was set. The target is then computed from
            // chunk size, type size, level and codec, the same inputs the filter reads.
            int target = static_cast<int>(stored[BLOSC2_FV_BLOCKSIZE]);
            if (target == 0)
                target = compute_blosc2_blocksize(static_cast<int32_t>(stored[BLOSC2_FV_CHUNKSIZE]),
                                                  static_cast<int32_t>(stored[BLOSC2_FV_TYPESIZE]),
                                                  static_cast<int>(stored[BLOSC2_FV_CLEVEL]),
                                                  static_cast<int>(stored[BLOSC2_FV_COMPCODE]));
            compute_b2nd_block_shape(static_cast<size_t>(target), stored[BLOSC2_FV_TYPESIZE], rank,
                                     chunk.data(), block.data());
            set_int_attr(data_group, c.name, "expected_blockshape", block);
        }
    }
}

// Reads every dataset under /planted through the registered filters. It compares the raw bytes
// with the same-named dataset under /expected and prints one OK or FAIL line per dataset.
TEST(FilterOracle, ReadPlanted) {
    const char* in = std::getenv("VX_FILTERS_ORACLE_IN");
    if (!in) GTEST_SKIP() << "VX_FILTERS_ORACLE_IN not set";
    ft::register_all_filters();
    vx::Hid file = ft::open_file(in);
    ASSERT_TRUE(file.valid()) << in;
    vx::Hid planted(H5Gopen2(file, "planted", H5P_DEFAULT));
    vx::Hid expected(H5Gopen2(file, "expected", H5P_DEFAULT));
    H5G_info_t info;
    ASSERT_GE(H5Gget_info(planted, &info), 0);
    // An empty /planted group would otherwise let the test pass without checking anything.
    ASSERT_GT(info.nlinks, 0u);
    for (hsize_t i = 0; i < info.nlinks; i++) {
        char name[256];
        // The return value is the name's length. Zero or a negative value means the index has no
        // name and the loop cannot go on.
        ASSERT_GT(H5Lget_name_by_idx(planted, ".", H5_INDEX_NAME, H5_ITER_INC, i, name, sizeof name,
                                     H5P_DEFAULT),
                  0);
        vx::Hid dset(H5Dopen2(planted, name, H5P_DEFAULT));
        vx::Hid type(H5Dget_type(dset));
        vx::Hid space(H5Dget_space(dset));
        // The dataset's own file type is used for the read. The comparison is then byte for byte,
        // with no conversion in between.
        const size_t nbytes =
            static_cast<size_t>(H5Sget_simple_extent_npoints(space)) * H5Tget_size(type);
        std::vector<uint8_t> got(nbytes), want(nbytes);
        std::string errors;
        // A failure here is only recorded, so that its error text can be shown. A failure reading
        // the expected copy, however, stops the test.
        const bool ok = ft::read_dataset(planted, name, type, got.data(), &errors);
        ASSERT_TRUE(ft::read_dataset(expected, name, type, want.data()));
        EXPECT_TRUE(ok) << name << ":\n" << errors;
        EXPECT_TRUE(got == want) << name;
        // The status is printed as "OK name" or "FAIL name", and OK requires both a clean read and
        // equal bytes.
        std::printf("%s %s\n", ok && got == want ? "OK" : "FAIL", name);
    }
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Times full HDF5 write and read round trips of the raw file for each filter. It then times the
// filter function alone on the same chunks, keeping the best of three runs for each.
TEST(FilterBench, Throughput) {
    const char* raw = std::getenv("VX_FILTERS_BENCH");
    if (!raw) GTEST_SKIP() << "VX_FILTERS_BENCH not set";
    ft::register_all_filters();
    blosc_init();
    hsize_t rows = 0, cols = 0;
    std::sscanf(std::getenv("VX_FILTERS_BENCH_SHAPE"), "%llu,%llu",
                reinterpret_cast<unsigned long long*>(&rows),
                reinterpret_cast<unsigned long long*>(&cols));
    const hsize_t chunk_rows = std::strtoull(std::getenv("VX_FILTERS_BENCH_CHUNK"), nullptr, 10);
    // The data buffer holds rows × cols doubles. The raw file is read into it as rows × cols × 8
    // bytes with no conversion.
    std::vector<double> data(rows * cols);
    std::ifstream(raw, std::ios::binary)
        .read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size() * 8));
    // Keeping the minimum of several runs discards timings that were slowed by unrelated work.
    const int repeats = 3;
    struct Bench {
        const char* name;
        H5Z_filter_t id;
        std::vector<unsigned> values;
    };
    const std::vector<Bench> benches = {
        {"blosc", FILTER_BLOSC, {5, 24, 4, 0, 5, 1, 1}},   // lz4, byte shuffle
        {"blosc2", FILTER_BLOSC2, {5, 0, 4, 0, 5, 1, 1}},  // lz4, byte shuffle
        {"bzip2", FILTER_BZIP2, {9, 24, 4}},
        {"lzo", FILTER_LZO, {5, 24, 4}},
    };
    // All repeats and filters reuse one file beside the input, which is deleted at the end.
    const std::string path = std::string(raw) + ".h5";
    for (const auto& b : benches) {
        double best_w = 1e300, best_r = 1e300;
        hsize_t stored = 0;
        for (int r = 0; r < repeats; r++) {
            auto t0 = std::chrono::steady_clock::now();
            {
                vx::Hid file = ft::create_file(path);
                ft::write_dataset(file, "x", H5T_NATIVE_DOUBLE, {rows, cols}, {chunk_rows, cols},
                                  ft::with_filter(b.id, b.values), data.data());
            }
            best_w = std::min(best_w, seconds_since(t0));
            std::vector<double> back(data.size());
            t0 = std::chrono::steady_clock::now();
            {
                vx::Hid file = ft::open_file(path);
                ASSERT_TRUE(ft::read_dataset(file, "x", H5T_NATIVE_DOUBLE, back.data()));
                vx::Hid dset(H5Dopen2(file, "x", H5P_DEFAULT));
                // The storage size is the same for every repeat. The last one is reported.
                stored = H5Dget_storage_size(dset);
            }
            best_r = std::min(best_r, seconds_since(t0));
            // Each round trip must give back the input exactly.
            ASSERT_TRUE(back == data) << b.name;
        }
        // The filter function alone on the same chunks, with the values the dataset stores:
        // what HDF5 adds around it is the rest.
        std::vector<unsigned> values;
        {
            vx::Hid file = ft::create_file(path);
            ft::write_dataset(file, "x", H5T_NATIVE_DOUBLE, {rows, cols}, {chunk_rows, cols},
                              ft::with_filter(b.id, b.values), data.data());
            values = ft::stored_values(file, "x", b.id);
        }
        // Any id other than the first three maps to lzo_deflate. A new filter added to benches
        // needs its own branch here.
        H5Z_func_t fn = b.id == FILTER_BLOSC    ? blosc_filter
                        : b.id == FILTER_BLOSC2 ? blosc2_filter_function
                        : b.id == FILTER_BZIP2  ? bzip2_deflate
                                                : lzo_deflate;
        // For example, 100 chunk rows of 1000 columns give 800000 bytes per chunk. The loop below
        // steps through the whole buffer in strides of this size.
        const size_t chunk_bytes = chunk_rows * cols * 8;
        double direct_w = 1e300, direct_r = 1e300;
        for (int r = 0; r < repeats; r++) {
            std::vector<std::pair<void*, size_t>> packed;
            auto t0 = std::chrono::steady_clock::now();
            for (size_t off = 0; off < data.size() * 8; off += chunk_bytes) {
                size_t size = chunk_bytes;
                // Following the HDF5 filter contract, the function may replace *buf with a new
                // buffer of its own, so it needs heap memory it can free or reallocate.
                void* buf = std::malloc(size);
                std::memcpy(buf, reinterpret_cast<const char*>(data.data()) + off, size);
                // A flags value of 0 means the forward, compressing direction. The return value is
                // the number of output bytes, and size becomes the size of the buffer buf now
                // points to.
                const size_t n = fn(0, values.size(), values.data(), size, &size, &buf);
                // A return value of 0 is how a filter function reports failure.
                ASSERT_GT(n, 0u);
                packed.push_back({buf, n});
            }
            direct_w = std::min(direct_w, seconds_since(t0));
            t0 = std::chrono::steady_clock::now();
            // buf is bound by reference, so a buffer that the reverse call swaps in is stored back
            // in packed. The free below then releases the final buffer, not the old one.
            for (auto& [buf, n] : packed) {
                size_t size = n;
                // Decompression must restore exactly one full chunk.
                ASSERT_EQ(fn(H5Z_FLAG_REVERSE, values.size(), values.data(), n, &size, &buf),
                          chunk_bytes);
            }
            direct_r = std::min(direct_r, seconds_since(t0));
            for (auto& pb : packed) std::free(pb.first);
        }
        // The output is one line per filter. Subtracting the direct times from the HDF5 times
        // gives HDF5's own overhead.
        std::printf(
            "BENCH %s write=%.6f read=%.6f stored=%llu direct_write=%.6f direct_read=%.6f\n",
            b.name, best_w, best_r, static_cast<unsigned long long>(stored), direct_w, direct_r);
    }
    std::remove(path.c_str());
}

}  // namespace
