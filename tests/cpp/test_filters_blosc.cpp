// The Blosc filter (32001) on c-blosc: every codec the library has, the three shuffle modes,
// the stored parameter values, unknown codecs, over-long entries and incompressible chunks.
#include <blosc.h>

#include <cstring>
#include <sstream>
#include <thread>

#include "test_filters_support.h"

namespace {

// Each test in this suite needs the filters registered and c-blosc initialised, because the tests
// also call c-blosc directly. Both steps run once, before the first test.
class BloscFilter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ft::register_all_filters();
        blosc_init();
    }
};

// Splits the comma-separated list from blosc_list_compressors() into names in the library's order;
// "a,b,c" gives three entries. Every codec the linked library was built with is listed.
std::vector<std::string> blosc_codecs() {
    std::vector<std::string> names;
    std::stringstream list(blosc_list_compressors());
    for (std::string name; std::getline(list, name, ',');) names.push_back(name);
    return names;
}

// Each codec and each shuffle mode 0, 1 and 2 writes an 80x50 int32 dataset as two 40x50 chunks.
// The codec's number goes in as the seventh value. Reading it back checks HDF5's path; taking the
// second chunk raw and decoding it with c-blosc alone checks the stored format.
TEST_F(BloscFilter, EveryCodecAndShuffleRoundTripsAndDecodesWithCBlosc) {
    const auto codecs = blosc_codecs();
    // Fewer than four codecs would mean a library too limited for this test to say much.
    ASSERT_GE(codecs.size(), 4u);
    const std::vector<hsize_t> dims{80, 50}, chunk{40, 50};
    const auto data = ft::make_bytes(80 * 50 * 4);
    const std::string path = ft::temp_file("blosc_codecs");
    vx::Hid file = ft::create_file(path);
    for (const auto& codec : codecs) {
        const int code = blosc_compname_to_compcode(codec.c_str());
        for (unsigned shuffle : {0u, 1u, 2u}) {
            const std::string name = codec + "_" + std::to_string(shuffle);
            ft::write_dataset(file, name, H5T_NATIVE_INT32, dims, chunk,
                              ft::with_filter(FILTER_BLOSC, {5, 24, 4, 0, 5, shuffle,
                                                             static_cast<unsigned>(code)}),
                              data.data());
            // A mask of 0 means the optional filter ran rather than being skipped.
            EXPECT_EQ(ft::chunk_filter_mask(file, name), 0u) << name;
            std::vector<uint8_t> back(data.size());
            std::string errors;
            ASSERT_TRUE(ft::read_dataset(file, name, H5T_NATIVE_INT32, back.data(), &errors))
                << name << errors;
            EXPECT_TRUE(back == data) << name;
            // The stored chunk is a c-blosc buffer with this codec, type size and shuffle.
            const auto raw = ft::raw_chunk(file, name, {40, 0});
            size_t nbytes = 0;
            // A result of 0 means the header fits the buffer's length; nbytes then gets the
            // uncompressed size, 40*50*4 = 8000.
            ASSERT_EQ(blosc_cbuffer_validate(raw.data(), raw.size(), &nbytes), 0);
            EXPECT_EQ(nbytes, 40u * 50 * 4);
            size_t typesize = 0;
            int flags = 0;
            blosc_cbuffer_metainfo(raw.data(), &typesize, &flags);
            EXPECT_EQ(typesize, 4u);
            char* complib = nullptr;
            char* version = nullptr;
            // Maps the codec name to the library name c-blosc writes into the header. Both
            // returned strings are heap allocated and freed below.
            ASSERT_GE(blosc_get_complib_info(codec.c_str(), &complib, &version), 0);
            EXPECT_STREQ(blosc_cbuffer_complib(raw.data()), complib) << name;
            std::free(complib);
            std::free(version);
            std::vector<uint8_t> decoded(nbytes);
            ASSERT_GT(blosc_decompress(raw.data(), decoded.data(), nbytes), 0);
            EXPECT_EQ(std::memcmp(decoded.data(), data.data() + 40 * 50 * 4, nbytes), 0);
        }
    }
}

// One set-local case. The type is a factory so each case gets its own handle. `written` goes to
// H5Pset_filter and `stored` is what the file must hold afterwards.
struct ValuesCase {
    const char* name;
    std::function<vx::Hid()> type;
    std::vector<hsize_t> chunk;
    std::vector<unsigned> written;
    std::vector<unsigned> stored;
};

TEST_F(BloscFilter, StoredValuesAfterSetLocal) {
    const hsize_t three[1] = {3};
    // Worked values: f64 with a 10x20 chunk stores type size 8 and chunk bytes 10*20*8 = 1600.
    // opaque300 stores size 1 and 4*5*300 = 6000. array3f64 stores 8, its base type's size, and 42
    // elements of 24 bytes each. i16 stores 2 and 100*2 = 200. The first two written values always
    // become 2, 2.
    const std::vector<ValuesCase> cases = {
        {"f64",
         [] { return vx::Hid(H5Tcopy(H5T_NATIVE_DOUBLE)); },
         {10, 20},
         {7, 24, 4},
         {
             2,
             2,
             8,
             1600,
         }},
        {"f64_level_shuffle",
         [] { return vx::Hid(H5Tcopy(H5T_NATIVE_DOUBLE)); },
         {10, 20},
         {7, 24, 4, 0, 7, 2},
         {2, 2, 8, 1600, 7, 2}},
        {"i16_codec",
         [] { return vx::Hid(H5Tcopy(H5T_NATIVE_INT16)); },
         {100},
         {5, 24, 2, 0, 5, 1, 1},
         {2, 2, 2, 200, 5, 1, 1}},
        {"opaque300",
         [] { return vx::Hid(H5Tcreate(H5T_OPAQUE, 300)); },
         {4, 5},
         {5, 24, 4, 0, 5, 1},
         {2, 2, 1, 6000, 5, 1}},
        {"array3f64",
         [three] { return vx::Hid(H5Tarray_create2(H5T_NATIVE_DOUBLE, 1, three)); },
         {6, 7},
         {5, 24, 4, 0, 5, 1},
         {2, 2, 8, 24 * 42, 5, 1}},
        {"two_values",
         [] { return vx::Hid(H5Tcopy(H5T_NATIVE_UINT8)); },
         {64},
         {5, 24},
         {2, 2, 1, 64}},
        // An entry longer than the eight values set-local works with is cut to eight.
        {"twelve_values",
         [] { return vx::Hid(H5Tcopy(H5T_NATIVE_FLOAT)); },
         {8, 8},
         {5, 24, 4, 0, 5, 1, 0, 7, 8, 9, 10, 11},
         {2, 2, 4, 256, 5, 1, 0, 7}},
    };
    const std::string path = ft::temp_file("blosc_values");
    vx::Hid file = ft::create_file(path);
    for (const auto& c : cases) {
        vx::Hid type = c.type();
        // The dataspace equals the chunk, so there is one chunk. No data is written, because
        // set-local already runs inside H5Dcreate2 and stored_values can read the result then.
        vx::Hid space(H5Screate_simple(static_cast<int>(c.chunk.size()), c.chunk.data(), nullptr));
        vx::Hid dcpl(H5Pcreate(H5P_DATASET_CREATE));
        H5Pset_chunk(dcpl, static_cast<int>(c.chunk.size()), c.chunk.data());
        H5Pset_filter(dcpl, FILTER_BLOSC, H5Z_FLAG_OPTIONAL, c.written.size(), c.written.data());
        vx::Hid dset(H5Dcreate2(file, c.name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
        ASSERT_TRUE(dset.valid()) << c.name;
        EXPECT_EQ(ft::stored_values(file, c.name, FILTER_BLOSC), c.stored) << c.name;
    }
}

// With only five values there is no shuffle or codec entry. The chunk must still come out shuffled
// and compressed with BloscLZ, at level 9.
TEST_F(BloscFilter, FiveValuesUseShuffleAndBlosclz) {
    const auto data = ft::make_bytes(4000 * 8);
    const std::string path = ft::temp_file("blosc_five");
    vx::Hid file = ft::create_file(path);
    ft::write_dataset(file, "x", H5T_NATIVE_DOUBLE, {4000}, {4000},
                      ft::with_filter(FILTER_BLOSC, {5, 24, 4, 0, 9}), data.data());
    const auto raw = ft::raw_chunk(file, "x", {0});
    size_t typesize = 0;
    int flags = 0;
    blosc_cbuffer_metainfo(raw.data(), &typesize, &flags);
    // Shuffling shows as the BLOSC_DOSHUFFLE bit in the header flags.
    EXPECT_TRUE(flags & BLOSC_DOSHUFFLE);
    EXPECT_STREQ(blosc_cbuffer_complib(raw.data()), "BloscLZ");
}

// A code the library does not know names the code; a known codec the library was built
// without names the codec.  Both with the list of what it has, on writing and on reading.
TEST_F(BloscFilter, UnsupportedCompressorCodes) {
    const auto data = ft::make_bytes(1000 * 4);
    const std::string path = ft::temp_file("blosc_unknown");
    vx::Hid file = ft::create_file(path);
    ft::write_dataset(file, "good", H5T_NATIVE_FLOAT, {1000}, {1000},
                      ft::with_filter(FILTER_BLOSC, {5, 24, 4, 0, 5, 1}), data.data());
    // A valid c-blosc chunk, planted later under a dataset whose pipeline names a bad codec.
    const auto raw = ft::raw_chunk(file, "good", {0});

    struct Case {
        unsigned code;
        std::string expected;
    };
    // Code 99 is always tested. Snappy is tested only when this library lacks it, since otherwise
    // it would simply work.
    std::vector<Case> cases = {{99, "does not know the compressor code 99"}};
    if (std::string(blosc_list_compressors()).find("snappy") == std::string::npos)
        cases.push_back({BLOSC_SNAPPY, "does not have support for the 'snappy' compressor"});
    for (const auto& c : cases) {
        const std::string name = "code" + std::to_string(c.code);
        {
            // The failing filter reports through HDF5's error stack; printing is suppressed for
            // this write only.
            vx::ErrorPrintingSuspended quiet;
            ft::write_dataset(file, name, H5T_NATIVE_FLOAT, {1000}, {1000},
                              ft::with_filter(FILTER_BLOSC, {5, 24, 4, 0, 5, 1, c.code}),
                              data.data());
        }
        EXPECT_NE(ft::chunk_filter_mask(file, name), 0u);  // the write stored it raw
        // The same entry on reading: plant a valid c-blosc chunk and read it through it.
        ft::plant_chunk(file, name, {0}, raw);
        std::vector<uint8_t> back(data.size());
        std::string errors;
        EXPECT_FALSE(ft::read_dataset(file, name, H5T_NATIVE_FLOAT, back.data(), &errors));
        EXPECT_NE(errors.find(c.expected), std::string::npos) << errors;
        // The message must name what the library does have, as the exact list
        // blosc_list_compressors() returns. It must also contain no "(null)" from a missing
        // string.
        EXPECT_NE(errors.find(blosc_list_compressors()), std::string::npos) << errors;
        EXPECT_EQ(errors.find("(null)"), std::string::npos) << errors;
    }
}

TEST_F(BloscFilter, IncompressibleChunkIsStoredRaw) {
    // 80000 random bytes do not shrink. Because the filter is optional, the chunk is stored raw
    // with a non-zero mask and still reads back unchanged.
    const auto noise = ft::random_bytes(10000 * 8);
    const std::string path = ft::temp_file("blosc_noise");
    vx::Hid file = ft::create_file(path);
    ft::write_dataset(file, "x", H5T_NATIVE_DOUBLE, {10000}, {10000},
                      ft::with_filter(FILTER_BLOSC, {5, 24, 4, 0, 5, 1}), noise.data());
    EXPECT_NE(ft::chunk_filter_mask(file, "x"), 0u);
    std::vector<uint8_t> back(noise.size());
    ASSERT_TRUE(ft::read_dataset(file, "x", H5T_NATIVE_DOUBLE, back.data()));
    EXPECT_TRUE(back == noise);
}

// After a successful write the size slot holds the buffer's allocation and the result is
// the compressed length.
TEST_F(BloscFilter, SizeSlotKeepsTheAllocation) {
    const auto data = ft::make_bytes(8192);
    // The allocation, 10000 bytes, is deliberately larger than the 8192-byte input. The test
    // checks the size slot still says 10000 while the return value gives the shorter compressed
    // length.
    size_t buf_size = 10000;
    void* buf = std::malloc(buf_size);
    std::memcpy(buf, data.data(), data.size());
    const unsigned values[] = {2, 2, 8, 8192, 5, 1};
    const size_t n = blosc_filter(0, 6, values, data.size(), &buf_size, &buf);
    ASSERT_GT(n, 0u);
    EXPECT_LT(n, data.size());
    EXPECT_EQ(buf_size, 10000u);
    size_t nb = 0;
    // Validating only the first n bytes proves the compressed buffer ends within the returned
    // length and decodes to 8192 bytes.
    EXPECT_EQ(blosc_cbuffer_validate(buf, n, &nb), 0);
    EXPECT_EQ(nb, data.size());
    std::free(buf);
}

// The version pair is the linked c-blosc's, whatever release that is.
TEST_F(BloscFilter, VersionPairOfTheLinkedLibrary) {
    char* version = nullptr;
    char* date = nullptr;
    // A return of 1 means registered. The version and date are heap strings owned by the caller.
    ASSERT_EQ(register_blosc(&version, &date), 1);
    EXPECT_STREQ(version, BLOSC_VERSION_STRING);
    EXPECT_STREQ(date, BLOSC_VERSION_DATE);
    // The runtime version string must begin with the compile-time version; rfind at position 0
    // tests for a prefix.
    EXPECT_EQ(std::string(blosc_get_version_string()).rfind(version, 0), 0u);
    std::free(version);
    std::free(date);
}

// The codec is a c-blosc global: concurrent writers asking for different codecs each get
// their own.
TEST_F(BloscFilter, ConcurrentWritersKeepTheirCodecs) {
    const auto codecs = blosc_codecs();
    const auto data = ft::make_bytes(64 * 1024);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 8; t++) {
        // Thread t uses codec t modulo the codec count, so with fewer than eight codecs several
        // threads share one. Each thread runs 200 compressions of 64 KiB and checks the header
        // names its own library.
        threads.emplace_back([&, t] {
            const std::string& codec = codecs[t % codecs.size()];
            char* expected = nullptr;
            char* version = nullptr;
            blosc_get_complib_info(codec.c_str(), &expected, &version);
            const unsigned values[] = {
                2,
                2,
                8,
                65536,
                5,
                1,
                static_cast<unsigned>(blosc_compname_to_compcode(codec.c_str()))};
            for (int i = 0; i < 200; i++) {
                size_t buf_size = data.size();
                void* buf = std::malloc(buf_size);
                std::memcpy(buf, data.data(), data.size());
                const size_t n = blosc_filter(0, 7, values, data.size(), &buf_size, &buf);
                // A failed compression counts as wrong as well, so a thread cannot pass by
                // producing nothing.
                if (n == 0 || std::strcmp(blosc_cbuffer_complib(buf), expected) != 0) wrong++;
                std::free(buf);
            }
            std::free(expected);
            std::free(version);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
