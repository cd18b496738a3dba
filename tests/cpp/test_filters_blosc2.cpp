// The Blosc2 filter (32026) on c-blosc2: codecs and shuffles, stored parameter values, the
// two frame kinds, the block-size probe and block shapes, BLOSC_TRACE lines, frames that do
// not fit the dataset, and that a failure leaves libblosc2 initialised.
#include <b2nd.h>
#include <blosc2.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include "test_filters_support.h"

namespace {

// Fixture for every test here: SetUpTestSuite registers the filters and initialises libblosc2
// once, because several tests call blosc2 and b2nd functions and the block-size helpers directly,
// not through HDF5. TearDown clears BLOSC_TRACE after each test, since some tests expect stderr to
// stay empty and would pick up a trace setting left by an earlier test.
class Blosc2Filter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ft::register_all_filters();
        blosc2_init();
    }
    void TearDown() override { unsetenv("BLOSC_TRACE"); }
};

// Deleter for the Array handle, so an array made by b2nd_from_cframe is released with b2nd_free on
// every way out of a test, including a failed ASSERT.
struct ArrayFree {
    void operator()(b2nd_array_t* a) const { b2nd_free(a); }
};
using Array = std::unique_ptr<b2nd_array_t, ArrayFree>;

// The b2nd array of a stored chunk, or null for a plain frame.
Array b2nd_of(std::vector<uint8_t>& frame) {
    // Opens the frame as a super-chunk only to ask for the "b2nd" metalayer; the super-chunk is
    // freed before the same bytes are read again as a b2nd array.
    blosc2_schunk* sc =
        blosc2_schunk_from_buffer(frame.data(), static_cast<int64_t>(frame.size()), true);
    EXPECT_NE(sc, nullptr);
    if (!sc) return nullptr;
    // blosc2_meta_exists gives a negative result when the metalayer is absent, so any result of
    // zero or more counts as a b2nd frame.
    const bool is_b2nd = blosc2_meta_exists(sc, "b2nd") >= 0;
    blosc2_schunk_free(sc);
    if (!is_b2nd) return nullptr;
    b2nd_array_t* a = nullptr;
    // EXPECT rather than ASSERT because the helper returns a value; if the call fails, the failure
    // is recorded and a null array comes back.
    EXPECT_GE(b2nd_from_cframe(frame.data(), static_cast<int64_t>(frame.size()), true, &a), 0);
    return Array(a);
}

// Calls the filter function directly on a malloc'ed copy of `in`.
size_t run_filter(unsigned flags, const std::vector<unsigned>& values,
                  const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    // buf_size starts at the input size, as HDF5 passes it. The filter may free or replace buf and
    // change buf_size, so the input goes into a malloc'ed copy and never into the vector's
    // storage.
    size_t buf_size = in.size();
    // At least one byte is allocated, so an empty input still passes the filter a non-null buffer.
    void* buf = std::malloc(in.size() ? in.size() : 1);
    if (!in.empty()) std::memcpy(buf, in.data(), in.size());
    const size_t n =
        blosc2_filter_function(flags, values.size(), values.data(), in.size(), &buf_size, &buf);
    // A result of 0 means failure; out is then left as it was. Otherwise the first n bytes of
    // whatever buffer the filter left in buf are copied out.
    if (n > 0) out.assign(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + n);
    // Frees the buffer the filter returned, which may differ from the one allocated above.
    std::free(buf);
    return n;
}

// Takes every codec from the comma-separated list in blosc2_list_compressors. For each codec, each
// shuffle value 0, 1 and 2, and both a 2-D and a 1-D layout, it writes and reads a float dataset.
// It then opens the stored frame and checks that the codec, shuffle and type size actually used
// match the values written.
TEST_F(Blosc2Filter, EveryCodecAndShuffleRoundTrips) {
    std::vector<std::string> codecs;
    std::stringstream list(blosc2_list_compressors());
    for (std::string name; std::getline(list, name, ',');) codecs.push_back(name);
    ASSERT_GE(codecs.size(), 4u);
    // Both layouts hold 12000 bytes in two chunks of 6000 bytes: 30×50 floats, or 1500 floats.
    const std::vector<hsize_t> dims{60, 50}, chunk{30, 50};
    const auto data = ft::make_bytes(60 * 50 * 4);
    const std::string path = ft::temp_file("blosc2_codecs");
    vx::Hid file = ft::create_file(path);
    for (const auto& codec : codecs) {
        const int code = blosc2_compname_to_compcode(codec.c_str());
        ASSERT_GE(code, 0) << codec;
        for (unsigned shuffle : {0u, 1u, 2u}) {
            for (bool one_d : {false, true}) {
                const std::string name =
                    codec + "_" + std::to_string(shuffle) + (one_d ? "_1d" : "");
                const std::vector<hsize_t> d = one_d ? std::vector<hsize_t>{3000} : dims;
                const std::vector<hsize_t> c = one_d ? std::vector<hsize_t>{1500} : chunk;
                ft::write_dataset(file, name, H5T_NATIVE_FLOAT, d, c,
                                  ft::with_filter(FILTER_BLOSC2, {5, 0, 4, 0, 5, shuffle,
                                                                  static_cast<unsigned>(code)}),
                                  data.data());
                // The filter is optional, so HDF5 would skip it on a failing chunk and set its bit
                // in the mask; a mask of 0 shows the chunk really went through Blosc2.
                EXPECT_EQ(ft::chunk_filter_mask(file, name), 0u) << name;
                std::vector<uint8_t> back(data.size());
                std::string errors;
                ASSERT_TRUE(ft::read_dataset(file, name, H5T_NATIVE_FLOAT, back.data(), &errors))
                    << name << errors;
                EXPECT_TRUE(back == data) << name;
                // The frame's chunk was made with this codec and shuffle.
                auto raw = ft::raw_chunk(file, name, std::vector<hsize_t>(d.size(), 0));
                blosc2_schunk* sc =
                    blosc2_schunk_from_buffer(raw.data(), static_cast<int64_t>(raw.size()), false);
                ASSERT_NE(sc, nullptr);
                EXPECT_EQ(sc->compcode, code) << name;
                // The shuffle is looked for in the last slot of the super-chunk's filter pipeline.
                EXPECT_EQ(sc->filters[BLOSC2_MAX_FILTERS - 1], shuffle) << name;
                // Value 2 of the written values is replaced from the dataset type, so a float
                // dataset gives a type size of 4.
                EXPECT_EQ(sc->typesize, 4);
                blosc2_schunk_free(sc);
            }
        }
    }
}

// One set-local case: the values handed to H5Pset_filter and the full list expected back from the
// dataset creation property list.
struct ValuesCase {
    const char* name;
    hid_t type;
    std::vector<hsize_t> chunk;
    std::vector<unsigned> written;
    std::vector<unsigned> stored;  // value 1 checked apart when it is computed
};

TEST_F(Blosc2Filter, StoredValuesAfterSetLocal) {
    // 100×100 doubles are 80000 bytes. The probed size is written as value 1 in two cases to show
    // that a nonzero block size is kept; cases that write 0 keep 0.
    const int bs = compute_blosc2_blocksize(80000, 8, 5, 0);
    ASSERT_GT(bs, 0);
    const auto ubs = static_cast<unsigned>(bs);
    // Worked values: i16_1d has 500×2 = 1000 bytes and, being rank 1, stores no rank or dims.
    // u8_3d has 4×5×6 = 120 bytes, and its three written values are filled out with 5 and 1 for
    // values 4 and 5. u8_2d_five_values keeps its written 7 as value 4. rank9 has 2^9 = 512 bytes
    // and, like rank 1, gets no rank appended.
    const std::vector<ValuesCase> cases = {
        {"f64_2d",
         H5T_NATIVE_DOUBLE,
         {100, 100},
         {5, ubs, 4, 0, 5, 1},
         {1, ubs, 8, 80000, 5, 1, 0, 2, 100, 100}},
        {"f64_2d_codec",
         H5T_NATIVE_DOUBLE,
         {100, 100},
         {3, ubs, 4, 0, 3, 2, 5},
         {1, ubs, 8, 80000, 3, 2, 5, 2, 100, 100}},
        {"i16_1d", H5T_NATIVE_INT16, {500}, {5, 0, 4, 0, 5, 1}, {1, 0, 2, 1000, 5, 1}},
        {"u8_3d_three_values",
         H5T_NATIVE_UINT8,
         {4, 5, 6},
         {5, 0, 4},
         {1, 0, 1, 120, 5, 1, 0, 3, 4, 5, 6}},
        {"u8_2d_five_values",
         H5T_NATIVE_UINT8,
         {4, 5},
         {5, 0, 4, 0, 7},
         {1, 0, 1, 20, 7, 1, 0, 2, 4, 5}},
        {"rank9",
         H5T_NATIVE_UINT8,
         {2, 2, 2, 2, 2, 2, 2, 2, 2},
         {5, 0, 4, 0, 5, 1},
         {1, 0, 1, 512, 5, 1}},
        // Longer than the sixteen values set-local works with: cut to sixteen.
        {"rank1_twenty_values",
         H5T_NATIVE_UINT8,
         {64},
         {5, 0, 4, 0, 5, 1, 0, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
         {1, 0, 1, 64, 5, 1, 0, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    };
    const std::string path = ft::temp_file("blosc2_values");
    vx::Hid file = ft::create_file(path);
    for (const auto& c : cases) {
        // The dataspace equals the chunk, so the dataset is exactly one chunk and value 3 is that
        // chunk's byte count.
        vx::Hid space(H5Screate_simple(static_cast<int>(c.chunk.size()), c.chunk.data(), nullptr));
        vx::Hid dcpl(H5Pcreate(H5P_DATASET_CREATE));
        H5Pset_chunk(dcpl, static_cast<int>(c.chunk.size()), c.chunk.data());
        H5Pset_filter(dcpl, FILTER_BLOSC2, H5Z_FLAG_OPTIONAL, c.written.size(), c.written.data());
        // Creating the dataset runs set-local; no data is written, and the values are read back
        // from the stored pipeline.
        vx::Hid dset(H5Dcreate2(file, c.name, c.type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
        ASSERT_TRUE(dset.valid()) << c.name;
        EXPECT_EQ(ft::stored_values(file, c.name, FILTER_BLOSC2), c.stored) << c.name;
    }
    // Array type: value 2 is the base type's size, value 3 counts whole elements.
    const hsize_t three[1] = {3};
    // A 3-double array type: each element is 24 bytes, so the 6×7 chunk gives 24 × 42 = 1008 for
    // value 3, while value 2 is 8.
    vx::Hid arr(H5Tarray_create2(H5T_NATIVE_DOUBLE, 1, three));
    const std::vector<hsize_t> chunk{6, 7};
    vx::Hid space(H5Screate_simple(2, chunk.data(), nullptr));
    vx::Hid dcpl(H5Pcreate(H5P_DATASET_CREATE));
    H5Pset_chunk(dcpl, 2, chunk.data());
    const unsigned written[] = {5, 0, 4, 0, 5, 1};
    H5Pset_filter(dcpl, FILTER_BLOSC2, H5Z_FLAG_OPTIONAL, 6, written);
    vx::Hid dset(H5Dcreate2(file, "array3f64", arr, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
    ASSERT_TRUE(dset.valid());
    EXPECT_EQ(ft::stored_values(file, "array3f64", FILTER_BLOSC2),
              (std::vector<unsigned>{1, 0, 8, 24 * 42, 5, 1, 0, 2, 6, 7}));
}

// Ranks 2 to 8 give b2nd frames shaped like the chunk with the computed block shape; rank
// 1, rank 9, an array type and Fletcher-32 ahead of the filter give plain frames.
TEST_F(Blosc2Filter, FrameKinds) {
    struct Case {
        const char* name;
        std::vector<hsize_t> chunk;
        bool array_type;
        bool fletcher_before;
        bool b2nd;
    };
    const std::vector<Case> cases = {
        {"rank1", {4000}, false, false, false},
        {"rank2", {100, 100}, false, false, true},
        {"rank3", {10, 20, 30}, false, false, true},
        {"rank8", {2, 3, 2, 3, 2, 3, 2, 3}, false, false, true},
        {"rank9", {2, 2, 2, 2, 2, 2, 2, 2, 2}, false, false, false},
        {"array_type", {30, 40}, true, false, false},
        {"fletcher_before", {30, 40}, false, true, false},
    };
    const std::string path = ft::temp_file("blosc2_kinds");
    vx::Hid file = ft::create_file(path);
    const hsize_t three[1] = {3};
    // Setting BLOSC_TRACE, even to an empty string, is enough to enable the trace lines checked
    // below.
    setenv("BLOSC_TRACE", "", 1);
    for (const auto& c : cases) {
        vx::Hid type(c.array_type ? H5Tarray_create2(H5T_NATIVE_DOUBLE, 1, three)
                                  : H5Tcopy(H5T_NATIVE_DOUBLE));
        // For example, rank2 is 100×100×8 = 80000 bytes, and array_type is 30×40×24 = 28800 bytes.
        const size_t nbytes = ft::product(c.chunk) * H5Tget_size(type);
        const auto data = ft::make_bytes(nbytes);
        // Standard error is captured during the write, because that is when the filter decides the
        // frame kind and prints why.
        const std::string err = ft::stderr_of([&] {
            ft::write_dataset(
                file, c.name, type, c.chunk, c.chunk,
                [&](hid_t dcpl) {
                    // Fletcher-32 ahead of Blosc2 makes the filter see the chunk plus a 4-byte
                    // checksum: 30×40×8 = 9600 becomes 9604, which is the message checked below.
                    if (c.fletcher_before) H5Pset_fletcher32(dcpl);
                    const unsigned v[] = {5, 0, 4, 0, 5, 1};
                    H5Pset_filter(dcpl, FILTER_BLOSC2, H5Z_FLAG_OPTIONAL, 6, v);
                },
                data.data());
        });
        EXPECT_EQ(ft::chunk_filter_mask(file, c.name), 0u) << c.name;
        auto raw = ft::raw_chunk(file, c.name, std::vector<hsize_t>(c.chunk.size(), 0));
        Array a = b2nd_of(raw);
        EXPECT_EQ(a != nullptr, c.b2nd) << c.name;
        if (a) {
            const int rank = static_cast<int>(c.chunk.size());
            ASSERT_EQ(a->ndim, rank);
            const auto values = ft::stored_values(file, c.name, FILTER_BLOSC2);
            // Eight entries fit every b2nd case, since b2nd frames appear only up to rank 8.
            int32_t cshape[8], expected_block[8];
            for (int i = 0; i < rank; i++) cshape[i] = static_cast<int32_t>(c.chunk[i]);
            // The expected block shape is derived with the same two helpers, from the chunk bytes,
            // type size 8, and the 5 and 0 that the stored values carry for this write.
            const int target = compute_blosc2_blocksize(static_cast<int32_t>(nbytes), 8, 5, 0);
            compute_b2nd_block_shape(static_cast<size_t>(target), 8, rank, cshape, expected_block);
            for (int i = 0; i < rank; i++) {
                EXPECT_EQ(a->shape[i], static_cast<int64_t>(c.chunk[i])) << c.name;
                EXPECT_EQ(a->chunkshape[i], cshape[i]) << c.name;
                EXPECT_EQ(a->blockshape[i], expected_block[i]) << c.name << " dim " << i;
            }
            // Every case here writes 8-byte elements, so the b2nd dtype is the 8-byte void type.
            EXPECT_STREQ(a->dtype, "|V8");
            std::vector<uint8_t> back(nbytes);
            const std::vector<int64_t> start(rank, 0);
            // Reads the whole array back by slicing from the origin to the full shape.
            ASSERT_GE(b2nd_get_slice_cbuffer(a.get(), start.data(), a->shape, back.data(), a->shape,
                                             static_cast<int64_t>(nbytes)),
                      0);
            EXPECT_TRUE(back == data);
        }
        if (std::string(c.name) == "rank9") {
            EXPECT_NE(err.find("[warning] - Chunk rank 9 exceeds B2ND build limit 8, using plain "
                               "Blosc2 instead ("),
                      std::string::npos)
                << err;
        }
        if (std::string(c.name) == "fletcher_before") {
            EXPECT_NE(err.find("[info] - Filter input size 9604 does not match chunk data size "
                               "9600 (e.g. Fletcher32 checksum added before compression step), "
                               "using plain Blosc2 instead of B2ND ("),
                      std::string::npos)
                << err;
        }
        // Reading back: exact, and a 1-D chunk never warns about a missing rank.
        std::vector<uint8_t> back(nbytes);
        std::string errors;
        const std::string read_err = ft::stderr_of([&] {
            EXPECT_TRUE(ft::read_dataset(file, c.name, type, back.data(), &errors)) << errors;
        });
        EXPECT_TRUE(back == data) << c.name;
        // rank1 and rank9 store no rank or shape, yet reading their plain frames must not print
        // the missing-rank warning.
        EXPECT_EQ(read_err.find("contain no chunk rank"), std::string::npos) << read_err;
    }
}

// With target 8 and type size 8, the probe would log an info line under BLOSC_TRACE (as the
// BlockShapes test shows); without the variable, nothing is printed.
TEST_F(Blosc2Filter, NoTraceWithoutBloscTrace) {
    unsetenv("BLOSC_TRACE");
    int32_t chunk[2] = {100, 100}, block[2];
    const std::string err = ft::stderr_of([&] { compute_b2nd_block_shape(8, 8, 2, chunk, block); });
    EXPECT_EQ(err, "");
}

// result is the block's byte count, block product × typesize: for example 64×64×8 = 32768, and
// 10×7×5×2 = 700.
struct BlockShapeCase {
    size_t target, typesize;
    std::vector<int32_t> chunk, block;
    int result;
    bool info;
};

TEST_F(Blosc2Filter, BlockShapes) {
    // Worked cases: target 8 with type size 8 is one item, which is raised to 4 items, giving 2×2
    // and 32 bytes. A {1,1000} chunk caps the block at 8000 bytes, below the target. A target of
    // 1<<20 exceeds the chunk, so the block is the whole chunk. 256/8 = 32 items gives 4×8.
    const std::vector<BlockShapeCase> cases = {
        {32768, 8, {100, 100}, {64, 64}, 32768, false},
        {32768, 8, {1, 1000}, {1, 1000}, 8000, false},
        {8, 8, {100, 100}, {2, 2}, 32, true},
        {4096, 4, {3, 3, 3}, {3, 3, 3}, 108, false},  // jumps to the full extent
        {64, 1, {1, 1, 1000}, {1, 1, 64}, 64, false},
        {1 << 20, 2, {10, 1, 7, 5}, {10, 1, 7, 5}, 700, false},
        {256, 8, {40, 40}, {4, 8}, 256, false},  // the last dimension grows first
    };
    setenv("BLOSC_TRACE", "1", 1);
    for (const auto& c : cases) {
        std::vector<int32_t> block(c.chunk.size());
        int result = 0;
        const std::string err = ft::stderr_of([&] {
            result =
                compute_b2nd_block_shape(c.target, c.typesize, static_cast<int>(c.chunk.size()),
                                         c.chunk.data(), block.data());
        });
        EXPECT_EQ(block, c.block) << c.target;
        EXPECT_EQ(result, c.result) << c.target;
        // Only the raised-target case prints; every other case must leave stderr empty even with
        // tracing on.
        if (c.info)
            EXPECT_NE(err.find("[info] - Target block size is too small (1 items), raising to 4 "
                               "items (blosc2_filter.cpp:"),
                      std::string::npos)
                << err;
        else
            EXPECT_EQ(err, "");
    }
}

// Builds 4×3×3×4 = 144 argument sets and records each result on one thread. Eight threads then
// repeat every set twenty times and count any result that differs.
TEST_F(Blosc2Filter, BlockSizeProbeIsThreadSafe) {
    std::vector<std::array<int, 4>> args;
    for (int chunk : {1000, 80000, 1 << 20, 3 << 20})
        for (int typesize : {1, 4, 8})
            for (int clevel : {1, 5, 9})
                for (int code : {-1, 0, 1, 5}) args.push_back({chunk, typesize, clevel, code});
    std::vector<int> expected;
    for (const auto& a : args) {
        expected.push_back(compute_blosc2_blocksize(a[0], a[1], a[2], a[3]));
        EXPECT_GT(expected.back(), 0);
    }
    // For this input, code -1 gives the same block size as code 0.
    EXPECT_EQ(compute_blosc2_blocksize(1000, 8, 5, -1), compute_blosc2_blocksize(1000, 8, 5, 0));
    // Atomic, because all eight threads increment the counter concurrently.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int round = 0; round < 20; round++)
                for (size_t i = 0; i < args.size(); i++)
                    if (compute_blosc2_blocksize(args[i][0], args[i][1], args[i][2], args[i][3]) !=
                        expected[i])
                        mismatches++;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);

    setenv("BLOSC_TRACE", "", 1);
    int r = 0;
    // A negative chunk size makes the probe fail with -1 and print an error trace line.
    const std::string err = ft::stderr_of([&] { r = compute_blosc2_blocksize(-5, 8, 5, 0); });
    EXPECT_EQ(r, -1);
    EXPECT_NE(err.find("[error] - Failed to create zeroed chunk for blocksize computation ("),
              std::string::npos)
        << err;
}

// Frames that do not fit the dataset's values fail the read with a message, not a crash.
TEST_F(Blosc2Filter, MismatchedFramesFail) {
    const std::string path = ft::temp_file("blosc2_mismatch");
    vx::Hid file = ft::create_file(path);
    // 80000 bytes feed all four datasets; the float dataset uses only its first 40000.
    const auto data = ft::make_bytes(100 * 100 * 8);
    ft::write_dataset(file, "f64", H5T_NATIVE_DOUBLE, {100, 100}, {100, 100},
                      ft::with_filter(FILTER_BLOSC2, {5, 0, 4, 0, 5, 1}), data.data());
    ft::write_dataset(file, "f32", H5T_NATIVE_FLOAT, {100, 100}, {100, 100},
                      ft::with_filter(FILTER_BLOSC2, {5, 0, 4, 0, 5, 1}), data.data());
    ft::write_dataset(file, "f64_50", H5T_NATIVE_DOUBLE, {100, 100}, {50, 100},
                      ft::with_filter(FILTER_BLOSC2, {5, 0, 4, 0, 5, 1}), data.data());
    ft::write_dataset(file, "f64_3d", H5T_NATIVE_DOUBLE, {10, 10, 100}, {10, 10, 100},
                      ft::with_filter(FILTER_BLOSC2, {5, 0, 4, 0, 5, 1}), data.data());
    struct Case {
        const char* from;
        const char* into;
        const char* message;
    };
    // Keeps the first chunk's raw frame of each dataset, to plant into another dataset.
    std::map<std::string, std::vector<uint8_t>> frames;
    for (const char* name : {"f64", "f32", "f64_50"})
        frames[name] = ft::raw_chunk(file, name, {0, 0});
    frames["f64_3d"] = ft::raw_chunk(file, "f64_3d", {0, 0, 0});
    for (const Case& c :
         {Case{"f32", "f64", "B2ND array type size (4) != filter type size (8)"},
          Case{"f64_50", "f64", "B2ND array shape[0] (50) != filter chunkshape[0] (100)"},
          Case{"f64_3d", "f64", "B2ND array rank (3) != filter rank (2)"},
          Case{"f64", "f64_50", "B2ND array shape[0] (100) != filter chunkshape[0] (50)"}}) {
        // Replaces the first chunk of the target. f64_50 has two chunks, so only its first one is
        // swapped for the 100-row frame.
        ft::plant_chunk(file, c.into, {0, 0}, frames[c.from]);
        H5Fflush(file, H5F_SCOPE_LOCAL);
        // After the flush, the read goes through a second handle opened on the same path.
        vx::Hid again = ft::open_file(path);
        std::vector<uint8_t> back(data.size());
        std::string errors;
        EXPECT_FALSE(ft::read_dataset(again, c.into, H5T_NATIVE_DOUBLE, back.data(), &errors));
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    }
}

// A b2nd chunk read through values without rank and shape (as another writer stores them)
// reads without those checks, with a warning; a frame with the older "caterva" metalayer
// reads as a b2nd chunk.
TEST_F(Blosc2Filter, FramesFromOtherWriters) {
    // 30×40 doubles = 9600 bytes, the value 3 given below.
    const auto data = ft::make_bytes(30 * 40 * 8);
    std::vector<uint8_t> frame, back;
    // Forward with rank 2 and dims 30, 40 gives a b2nd frame, which the next line checks.
    ASSERT_GT(run_filter(0, {1, 0, 8, 9600, 5, 1, 0, 2, 30, 40}, data, frame), 0u);
    ASSERT_NE(b2nd_of(frame), nullptr);
    setenv("BLOSC_TRACE", "", 1);
    const std::string err = ft::stderr_of([&] {
        // Decoding with only six values drops the rank and shape, yet the data still comes back in
        // full.
        EXPECT_EQ(run_filter(H5Z_FLAG_REVERSE, {1, 0, 8, 9600, 5, 1}, frame, back), data.size());
    });
    EXPECT_TRUE(back == data);
    EXPECT_NE(err.find("[warning] - Auxiliary Blosc2 filter values contain no chunk rank/shape, "
                       "some checks on B2ND arrays will be disabled ("),
              std::string::npos)
        << err;

    // The same chunk as a one-block array under a "caterva" metalayer.
    blosc2_cparams cparams = BLOSC2_CPARAMS_DEFAULTS;
    cparams.typesize = 8;
    // A block size equal to the whole buffer gives a single block, which matches the 30×40 block
    // shape serialised below.
    cparams.blocksize = static_cast<int32_t>(data.size());
    blosc2_storage storage = BLOSC2_STORAGE_DEFAULTS;
    storage.cparams = &cparams;
    blosc2_schunk* sc = blosc2_schunk_new(&storage);
    const int64_t shape[2] = {30, 40};
    const int32_t cshape[2] = {30, 40};
    uint8_t* smeta = nullptr;
    // Shape, chunk shape and block shape are all 30×40 with an 8-byte void dtype.
    const int smeta_len = b2nd_serialize_meta(2, shape, cshape, cshape, "|V8", 0, &smeta);
    ASSERT_GT(smeta_len, 0);
    ASSERT_GE(blosc2_meta_add(sc, "caterva", smeta, smeta_len), 0);
    std::free(smeta);
    ASSERT_GE(blosc2_schunk_append_buffer(sc, data.data(), static_cast<int32_t>(data.size())), 0);
    uint8_t* cframe = nullptr;
    bool needs_free = false;
    // needs_free says whether the returned buffer must be released by the caller.
    const int64_t len = blosc2_schunk_to_buffer(sc, &cframe, &needs_free);
    ASSERT_GT(len, 0);
    std::vector<uint8_t> caterva(cframe, cframe + len);
    if (needs_free) std::free(cframe);
    blosc2_schunk_free(sc);
    back.clear();
    EXPECT_EQ(run_filter(H5Z_FLAG_REVERSE, {1, 0, 8, 9600, 5, 1, 0, 2, 30, 40}, caterva, back),
              data.size());
    EXPECT_TRUE(back == data);
}

// Parameter checks of the filter, each with its own message.
TEST_F(Blosc2Filter, BadParameterValues) {
    // Each case expects a result of 0 and a message. The cases are: three values, too few for
    // B2ND; five values, too few to compress; rank 1 with dims; rank 9; a reverse call declaring
    // rank 3 but carrying two dims; and compressor code 200.
    struct Case {
        unsigned flags;
        std::vector<unsigned> values;
        std::string message;
    };
    const std::vector<Case> cases = {
        {0, {1, 0, 8}, "Too few filter parameters for B2ND: 3"},
        {0, {1, 0, 8, 800, 5}, "Too few filter parameters for Blosc2 compression: 5"},
        {0, {1, 0, 8, 800, 5, 1, 0, 1, 100}, "Chunk rank 1 (filter value) is too small for B2ND"},
        {0, {1, 0, 8, 800, 5, 1, 0, 9}, "Chunk rank 9 (filter value) exceeds B2ND build limit 8"},
        {H5Z_FLAG_REVERSE,
         {1, 0, 8, 800, 5, 1, 0, 3, 10, 10},
         "Too few dimensions for B2ND in filter values (2/3)"},
        {0, {1, 0, 8, 800, 5, 1, 200}, "does not know the compressor code 200"},
    };
    const auto data = ft::make_bytes(800);
    for (const auto& c : cases) {
        std::vector<uint8_t> out;
        // Clears the error stack so that the text read below holds only this call's messages.
        H5Eclear2(H5E_DEFAULT);
        EXPECT_EQ(run_filter(c.flags, c.values, data, out), 0u);
        const std::string errors = ft::error_stack_text();
        EXPECT_NE(errors.find("blosc2_filter: "), std::string::npos) << errors;
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
        // No message may contain a printed null string.
        EXPECT_EQ(errors.find("(null)"), std::string::npos) << errors;
        H5Eclear2(H5E_DEFAULT);
    }
}

// A failed call frees what it made and leaves libblosc2 initialised: a filter registered
// with the library by someone else in the process stays usable.
int identity_forward(const uint8_t* src, uint8_t* dest, int32_t size, uint8_t, blosc2_cparams*,
                     uint8_t) {
    // Copies size bytes through unchanged and reports success, so compression with this filter
    // depends only on the filter staying registered.
    std::memcpy(dest, src, static_cast<size_t>(size));
    return 0;
}
int identity_backward(const uint8_t* src, uint8_t* dest, int32_t size, uint8_t, blosc2_dparams*,
                      uint8_t) {
    std::memcpy(dest, src, static_cast<size_t>(size));
    return 0;
}

TEST_F(Blosc2Filter, FailureKeepsTheLibraryInitialised) {
    static char name[] = "vx_identity";
    blosc2_filter user{};
    // Id 200 is the id placed in filter slot 0 by the compress lambda below.
    user.id = 200;
    user.name = name;
    user.version = 1;
    user.forward = identity_forward;
    user.backward = identity_backward;
    ASSERT_GE(blosc2_register_filter(&user), 0);
    const auto data = ft::make_bytes(4096);
    // Compresses 4096 bytes with the user filter in the first slot and returns blosc2's size,
    // which is positive on success.
    auto compress_with_user_filter = [&] {
        blosc2_cparams cp = BLOSC2_CPARAMS_DEFAULTS;
        cp.typesize = 4;
        cp.filters[0] = 200;
        blosc2_context* ctx = blosc2_create_cctx(cp);
        // BLOSC2_MAX_OVERHEAD is added so that data which does not compress still fits.
        std::vector<uint8_t> out(data.size() + BLOSC2_MAX_OVERHEAD);
        const int n = blosc2_compress_ctx(ctx, data.data(), static_cast<int32_t>(data.size()),
                                          out.data(), static_cast<int32_t>(out.size()));
        blosc2_free_ctx(ctx);
        return n;
    };
    ASSERT_GT(compress_with_user_filter(), 0);
    std::vector<uint8_t> out;
    auto garbage = ft::random_bytes(500);
    H5Eclear2(H5E_DEFAULT);
    // Random bytes are not a frame, so the reverse call fails.
    EXPECT_EQ(run_filter(H5Z_FLAG_REVERSE, {1, 0, 8, 800, 5, 1}, garbage, out), 0u);
    // Rank 9 exceeds the B2ND limit, so the forward call fails.
    EXPECT_EQ(run_filter(0, {1, 0, 8, 800, 5, 1, 0, 9}, data, out), 0u);
    H5Eclear2(H5E_DEFAULT);
    // The next call initialises again, which would drop the registration after a release.
    std::vector<uint8_t> frame;
    ASSERT_GT(run_filter(0, {1, 0, 8, 4096, 5, 1}, data, frame), 0u);
    // The user filter must still compress after the two failures and the successful call that
    // follows them.
    EXPECT_GT(compress_with_user_filter(), 0);
}

TEST_F(Blosc2Filter, VersionPairOfTheLinkedLibrary) {
    char* version = nullptr;
    char* date = nullptr;
    // Returns 1 and hands back version and date strings, which the caller frees with std::free.
    ASSERT_EQ(register_blosc2(&version, &date), 1);
    // Both strings must equal the header's constants and the runtime version string, so header and
    // linked library agree.
    EXPECT_STREQ(version, BLOSC2_VERSION_STRING);
    EXPECT_STREQ(date, BLOSC2_VERSION_DATE);
    EXPECT_STREQ(blosc2_get_version_string(), version);
    std::free(version);
    std::free(date);
}

// After writing, the size slot holds the frame's own allocation.
TEST_F(Blosc2Filter, SizeSlotIsTheFrameAllocation) {
    // Two value sets: plain, and b2nd rank 2 with 10×100 doubles, 8000 bytes.
    for (const auto& values : {std::vector<unsigned>{1, 0, 8, 8000, 5, 1},
                               std::vector<unsigned>{1, 0, 8, 8000, 5, 1, 0, 2, 10, 100}}) {
        // Random bytes barely compress, so the frame with its header is larger than the 8000 input
        // bytes.
        const auto data = ft::random_bytes(8000);  // the frame is larger than the chunk
        size_t buf_size = data.size();
        void* buf = std::malloc(buf_size);
        std::memcpy(buf, data.data(), data.size());
        const size_t n =
            blosc2_filter_function(0, values.size(), values.data(), data.size(), &buf_size, &buf);
        ASSERT_GT(n, data.size());
        // buf_size must report the frame's own allocation, which equals the returned count here,
        // not the original 8000.
        EXPECT_EQ(buf_size, n);
        std::free(buf);
    }
}

}  // namespace
