// What HDF5 1.10 copies out of the buffer a filter returns when it reads a chunk back, and
// the decoders' answer to it: exactly the chunk (or the chunk and a Fletcher32 checksum that
// the pipeline applies ahead of the compressor), or a failure.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "filter_common.h"
#include "test_filters_support.h"
#include "vellix/h5compat.h"

namespace {

constexpr H5Z_filter_t kProbe = 399;
constexpr size_t kChunk = 1 << 16;

// The probe filter stores the first half of a chunk; reading back, it records what HDF5
// handed over and returns a whole chunk of 0x5A while claiming 10 valid bytes.
struct ProbeSeen {
    size_t nbytes = 0, buf_size = 0;
} probe_seen;

size_t probe_filter(unsigned flags, size_t, const unsigned[], size_t nbytes, size_t* buf_size,
                    void** buf) {
    if (!(flags & H5Z_FLAG_REVERSE)) return nbytes / 2;
    probe_seen = {nbytes, *buf_size};
    void* out = std::malloc(kChunk);
    std::memset(out, 0x5A, kChunk);
    std::free(*buf);
    *buf = out;
    *buf_size = kChunk;
    return 10;
}

class ChunkSize : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ft::register_all_filters();
        static const H5Z_class2_t probe = {H5Z_CLASS_T_VERS, kProbe,  1,       1,
                                           "probe",          nullptr, nullptr, probe_filter};
        ASSERT_GE(H5Zregister(&probe), 0);
    }
};

H5Z_func_t filter_function(H5Z_filter_t id) {
    return id == FILTER_BLOSC    ? blosc_filter
           : id == FILTER_BLOSC2 ? blosc2_filter_function
           : id == FILTER_BZIP2  ? bzip2_deflate
                                 : lzo_deflate;
}

// Values as set-local leaves them for a 1-D chunk of `bytes` doubles' bytes.
std::vector<unsigned> stored_values(H5Z_filter_t id, unsigned bytes) {
    if (id == FILTER_BLOSC) return {2, 2, 8, bytes, 5, 1};
    if (id == FILTER_BLOSC2) return {1, 0, 8, bytes, 5, 1};
    return {5, 24, 4};
}

const H5Z_filter_t kFilters[] = {FILTER_BLOSC, FILTER_BLOSC2, FILTER_BZIP2, FILTER_LZO};

const char* name_of(H5Z_filter_t id) {
    return id == FILTER_BLOSC    ? "blosc"
           : id == FILTER_BLOSC2 ? "blosc2"
           : id == FILTER_BZIP2  ? "bzip2"
                                 : "lzo";
}

}  // namespace

// The facts the decoders are built on: in reverse mode `*buf_size` is the stored size, and
// HDF5 copies the whole chunk out of the result whatever count the filter returns.
TEST_F(ChunkSize, Hdf5CopiesTheWholeChunkWhateverTheFilterSays) {
    const std::string path = ft::temp_file("probe");
    const auto data = ft::make_bytes(kChunk);
    vx::Hid file = ft::create_file(path);
    ft::write_dataset(file, "x", H5T_NATIVE_UINT8, {kChunk}, {kChunk}, ft::with_filter(kProbe, {}),
                      data.data());
    std::vector<uint8_t> back(kChunk, 0);
    ASSERT_TRUE(ft::read_dataset(file, "x", H5T_NATIVE_UINT8, back.data()));
    EXPECT_EQ(probe_seen.nbytes, kChunk / 2);
    EXPECT_EQ(probe_seen.buf_size, kChunk / 2);           // the stored size, not the chunk's
    EXPECT_EQ(back, std::vector<uint8_t>(kChunk, 0x5A));  // all of it, not 10 bytes
}

// A chunk whose stream decodes to half the chunk is refused, saying both sizes.
TEST_F(ChunkSize, ShortChunksAreRefusedWithTheirSizes) {
    const auto data = ft::make_bytes(8000);
    const std::vector<uint8_t> half(data.begin(), data.begin() + 4000);
    for (H5Z_filter_t id : kFilters) {
        SCOPED_TRACE(name_of(id));
        const std::string path = ft::temp_file(std::string("short_") + name_of(id));
        vx::Hid file = ft::create_file(path);
        const auto values = stored_values(id, 8000);
        ft::write_dataset(file, "x", H5T_NATIVE_DOUBLE, {1000}, {1000}, ft::with_filter(id, values),
                          data.data());
        std::vector<uint8_t> packed;
        {
            // As its writer would have: a chunk of 4000 bytes.
            vx::filters::KnownChunkSize known(4000);
            auto short_values = stored_values(id, 4000);
            size_t size = half.size();
            void* buf = std::malloc(size);
            std::memcpy(buf, half.data(), size);
            const size_t n =
                filter_function(id)(0, short_values.size(), short_values.data(), size, &size, &buf);
            ASSERT_GT(n, 0u);
            packed.assign(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + n);
            std::free(buf);
        }
        ft::plant_chunk(file, "x", {0}, packed);
        std::vector<double> out(1000);
        std::string errors;
        bool ok = true;
        ft::stderr_of(
            [&] { ok = ft::read_dataset(file, "x", H5T_NATIVE_DOUBLE, out.data(), &errors); });
        EXPECT_FALSE(ok);
        EXPECT_NE(errors.find("4000"), std::string::npos) << errors;
        EXPECT_NE(errors.find("8000"), std::string::npos) << errors;
    }
}

// Other writers may put Fletcher32 ahead of the compressor: it then holds the chunk and the
// 4 checksum bytes.
TEST_F(ChunkSize, FletcherAheadOfTheCompressorRoundTrips) {
    const auto data = ft::make_bytes(4000 * 8);
    for (H5Z_filter_t id : kFilters) {
        SCOPED_TRACE(name_of(id));
        const std::string path = ft::temp_file(std::string("fletcher_ahead_") + name_of(id));
        vx::Hid file = ft::create_file(path);
        const auto values = stored_values(id, 0);  // set-local completes the Blosc values
        ft::write_dataset(
            file, "x", H5T_NATIVE_DOUBLE, {4000}, {1000},
            [&](hid_t dcpl) {
                ASSERT_GE(H5Pset_fletcher32(dcpl), 0);
                ASSERT_GE(H5Pset_filter(dcpl, id, H5Z_FLAG_OPTIONAL, values.size(), values.data()),
                          0);
            },
            data.data());
        file = vx::Hid();
        vx::Hid reopened = ft::open_file(path);
        EXPECT_EQ(ft::chunk_filter_mask(reopened, "x"), 0u);  // the compressor was applied
        std::vector<uint8_t> back(data.size());
        std::string errors;
        ASSERT_TRUE(ft::read_dataset(reopened, "x", H5T_NATIVE_DOUBLE, back.data(), &errors))
            << errors;
        EXPECT_EQ(back, data);
    }
}

// bzip2 and LZO learn the chunk from the open datasets whose pipeline names them.
TEST_F(ChunkSize, OpenDatasetsTellTheChunkSizes) {
    const std::string path = ft::temp_file("open_sizes");
    const auto data = ft::make_bytes(24000);
    vx::Hid file = ft::create_file(path);
    ft::write_dataset(file, "a", H5T_NATIVE_UINT8, {24000}, {8000},
                      ft::with_filter(FILTER_LZO, {5, 24, 4}), data.data());
    ft::write_dataset(file, "b", H5T_NATIVE_DOUBLE, {3000}, {500},
                      ft::with_filter(FILTER_LZO, {5, 24, 4}), data.data());
    ft::write_dataset(file, "c", H5T_NATIVE_UINT8, {24000}, {6000},
                      ft::with_filter(FILTER_BZIP2, {5, 24, 4}), data.data());
    EXPECT_TRUE(vx::filters::chunk_sizes_for(FILTER_LZO).empty());  // none open
    vx::Hid a(H5Dopen2(file, "a", H5P_DEFAULT));
    vx::Hid c(H5Dopen2(file, "c", H5P_DEFAULT));
    EXPECT_EQ(vx::filters::chunk_sizes_for(FILTER_LZO).sizes, std::vector<uint64_t>{8000});
    vx::Hid b(H5Dopen2(file, "b", H5P_DEFAULT));
    auto sizes = vx::filters::chunk_sizes_for(FILTER_LZO).sizes;
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<uint64_t>{4000, 8000}));
    EXPECT_EQ(vx::filters::chunk_sizes_for(FILTER_BZIP2).sizes, std::vector<uint64_t>{6000});
    a = vx::Hid();
    EXPECT_EQ(vx::filters::chunk_sizes_for(FILTER_LZO).sizes, std::vector<uint64_t>{4000});
    {
        vx::filters::KnownChunkSize known(123);
        EXPECT_EQ(vx::filters::chunk_sizes_for(FILTER_LZO).sizes, std::vector<uint64_t>{123});
    }
}

// Variable-length elements sit in the chunk as heap references (4 + address size + 4 bytes),
// not as the hvl_t or char* that describes them in memory.
TEST_F(ChunkSize, VariableLengthDataRoundTrips) {
    vx::Hid vstr(H5Tcopy(H5T_C_S1));
    ASSERT_GE(H5Tset_size(vstr, H5T_VARIABLE), 0);
    vx::Hid vseq(H5Tvlen_create(H5T_NATIVE_INT));
    struct Rec {
        int i;
        const char* s;
        hvl_t v[2];
    };
    vx::Hid comp(H5Tcreate(H5T_COMPOUND, sizeof(Rec)));
    const hsize_t two[1] = {2};
    vx::Hid seq2(H5Tarray_create2(vseq, 1, two));
    H5Tinsert(comp, "i", offsetof(Rec, i), H5T_NATIVE_INT);
    H5Tinsert(comp, "s", offsetof(Rec, s), vstr);
    H5Tinsert(comp, "v", offsetof(Rec, v), seq2);

    constexpr size_t n = 200;
    std::vector<std::string> texts(n);
    std::vector<const char*> strs(n);
    std::vector<std::vector<int>> ints(n);
    std::vector<hvl_t> seqs(n);
    std::vector<Rec> recs(n);
    for (size_t k = 0; k < n; k++) {
        texts[k] = std::string(k % 17, static_cast<char>('a' + k % 26));
        strs[k] = texts[k].c_str();
        ints[k].assign(k % 5 + 1, static_cast<int>(k));
        seqs[k] = {ints[k].size(), ints[k].data()};
    }
    for (size_t k = 0; k < n; k++)
        recs[k] = {static_cast<int>(k), strs[k], {seqs[k], seqs[(k + 1) % n]}};
    struct Kind {
        const char* name;
        hid_t type;
        const void* data;
    } kinds[] = {
        {"vstr", vstr, strs.data()}, {"vseq", vseq, seqs.data()}, {"compound", comp, recs.data()}};
    for (H5Z_filter_t id : kFilters) {
        for (const Kind& k : kinds) {
            SCOPED_TRACE(std::string(name_of(id)) + " " + k.name);
            const std::string path = ft::temp_file(std::string("vlen_") + name_of(id));
            {
                vx::Hid file = ft::create_file(path);
                ft::write_dataset(file, "x", k.type, {n}, {50},
                                  ft::with_filter(id, stored_values(id, 0)), k.data);
            }
            vx::Hid file = ft::open_file(path);
            EXPECT_EQ(ft::chunk_filter_mask(file, "x"), 0u);
            vx::Hid dset(H5Dopen2(file, "x", H5P_DEFAULT));
            std::vector<unsigned char> back(n * H5Tget_size(k.type));
            std::string errors;
            ASSERT_TRUE(ft::read_dataset(file, "x", k.type, back.data(), &errors)) << errors;
            if (k.type == vstr) {
                const auto* got = reinterpret_cast<char* const*>(back.data());
                for (size_t i = 0; i < n; i++) EXPECT_STREQ(got[i], strs[i]);
            }
            vx::Hid space(H5Dget_space(dset));
            vx_H5Treclaim(k.type, space, H5P_DEFAULT, back.data());
        }
    }
}
