// Round trips through the four compression filters: ranks 1 to 8, element sizes from 1 to
// 300 bytes and an HDF5 array type, with Fletcher-32 after the filter; the bzip2 and LZO
// specifics; corrupt chunks of every filter.
#include <cstring>
#include <thread>

#include <bzlib.h>
#include <lzo/lzoconf.h>

#include "test_filters_support.h"

namespace {

struct FilterCase {
    const char* name;
    H5Z_filter_t id;
    std::vector<unsigned> values;  // as the dataset creators write them
};

const std::vector<FilterCase>& filter_cases() {
    static const std::vector<FilterCase> cases = {
        {"blosc", FILTER_BLOSC, {5, 24, 4, 0, 5, 1}},
        {"blosc2", FILTER_BLOSC2, {5, 0, 4, 0, 5, 1}},
        {"bzip2", FILTER_BZIP2, {5, 24, 4}},
        {"lzo", FILTER_LZO, {5, 24, 4}},
    };
    return cases;
}

struct Shape {
    std::vector<hsize_t> dims, chunk;
};

// Chunk shapes of roughly a thousand elements; the first three have partial edge chunks.
const std::vector<Shape>& shapes() {
    static const std::vector<Shape> s = {
        {{2001}, {1000}},
        {{41, 60}, {20, 30}},
        {{17, 10, 24}, {8, 10, 12}},
        {{8, 5, 12, 7}, {4, 5, 6, 7}},
        {{6, 4, 8, 5, 2}, {3, 4, 4, 5, 2}},
        {{4, 3, 6, 4, 2, 3}, {2, 3, 3, 4, 2, 3}},
        {{4, 2, 3, 4, 3, 2, 3}, {2, 2, 3, 2, 3, 2, 3}},
        {{4, 2, 2, 3, 4, 2, 3, 2}, {2, 2, 2, 3, 2, 2, 3, 2}},
    };
    return s;
}

enum class Elem { u8, i16, f32, f64, opaque300, array3f64 };
const char* elem_name(Elem e) {
    switch (e) {
        case Elem::u8: return "u8";
        case Elem::i16: return "i16";
        case Elem::f32: return "f32";
        case Elem::f64: return "f64";
        case Elem::opaque300: return "opaque300";
        case Elem::array3f64: return "array3f64";
    }
    return "?";
}
vx::Hid make_type(Elem e) {
    switch (e) {
        case Elem::u8: return vx::Hid(H5Tcopy(H5T_NATIVE_UINT8));
        case Elem::i16: return vx::Hid(H5Tcopy(H5T_NATIVE_INT16));
        case Elem::f32: return vx::Hid(H5Tcopy(H5T_NATIVE_FLOAT));
        case Elem::f64: return vx::Hid(H5Tcopy(H5T_NATIVE_DOUBLE));
        case Elem::opaque300: return vx::Hid(H5Tcreate(H5T_OPAQUE, 300));
        case Elem::array3f64: {
            const hsize_t three[1] = {3};
            return vx::Hid(H5Tarray_create2(H5T_NATIVE_DOUBLE, 1, three));
        }
    }
    return {};
}

class FilterRoundTrip : public ::testing::TestWithParam<std::tuple<size_t, size_t, Elem, bool>> {
protected:
    static void SetUpTestSuite() { ft::register_all_filters(); }
};

TEST_P(FilterRoundTrip, WriteReopenReadBack) {
    const auto& [fi, rank_index, elem, fletcher] = GetParam();
    const FilterCase& fc = filter_cases()[fi];
    const Shape& shape = shapes()[rank_index];
    vx::Hid type = make_type(elem);
    const size_t nbytes = ft::product(shape.dims) * H5Tget_size(type);
    const auto data = ft::make_bytes(nbytes, static_cast<unsigned>(rank_index));
    const std::string path = ft::temp_file(fc.name);
    {
        vx::Hid file = ft::create_file(path);
        ft::write_dataset(file, "x", type, shape.dims, shape.chunk,
                          ft::with_filter(fc.id, fc.values, fletcher), data.data());
    }
    vx::Hid file = ft::open_file(path);
    // The filter really ran on the chunk (it is optional: a refusal would store it raw).
    EXPECT_EQ(ft::chunk_filter_mask(file, "x"), 0u);
    std::vector<uint8_t> back(nbytes);
    std::string errors;
    ASSERT_TRUE(ft::read_dataset(file, "x", type, back.data(), &errors)) << errors;
    EXPECT_TRUE(back == data);
    if (fletcher) {  // Fletcher-32 sits after the compressor, which still ran first
        vx::Hid dset(H5Dopen2(file, "x", H5P_DEFAULT));
        vx::Hid dcpl(H5Dget_create_plist(dset));
        ASSERT_EQ(H5Pget_nfilters(dcpl), 2);
        unsigned flags;
        size_t n = 0;
        unsigned cfg;
        EXPECT_EQ(H5Pget_filter2(dcpl, 0, &flags, &n, nullptr, 0, nullptr, &cfg), fc.id);
        n = 0;
        EXPECT_EQ(H5Pget_filter2(dcpl, 1, &flags, &n, nullptr, 0, nullptr, &cfg),
                  H5Z_FILTER_FLETCHER32);
    }
    file.close();
    std::remove(path.c_str());
}

std::string round_trip_name(const ::testing::TestParamInfo<FilterRoundTrip::ParamType>& info) {
    const auto& [fi, rank_index, elem, fletcher] = info.param;
    return std::string(filter_cases()[fi].name) + "_rank" + std::to_string(rank_index + 1) + "_" +
           elem_name(elem) + (fletcher ? "_fletcher" : "");
}

INSTANTIATE_TEST_SUITE_P(AllRanksAndTypes, FilterRoundTrip,
                         ::testing::Combine(::testing::Range<size_t>(0, 4),
                                            ::testing::Range<size_t>(0, 8),
                                            ::testing::Values(Elem::u8, Elem::i16, Elem::f32,
                                                              Elem::f64, Elem::opaque300,
                                                              Elem::array3f64),
                                            ::testing::Values(false)),
                         round_trip_name);

INSTANTIATE_TEST_SUITE_P(FletcherAfter, FilterRoundTrip,
                         ::testing::Combine(::testing::Range<size_t>(0, 4),
                                            ::testing::Values<size_t>(0, 1, 3),
                                            ::testing::Values(Elem::f64, Elem::array3f64),
                                            ::testing::Values(true)),
                         round_trip_name);

// ---------------------------------------------------------------- bzip2 and LZO specifics

class Bzip2LzoFilters : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ft::register_all_filters(); }
};

// Calls a filter function directly on a malloc'ed copy of `in`; returns the valid bytes
// (0: failure) and leaves the result in `out`.
size_t run_filter(H5Z_func_t fn, unsigned flags, const std::vector<unsigned>& values,
                  const std::vector<uint8_t>& in, std::vector<uint8_t>& out, size_t alloc = 0) {
    size_t buf_size = alloc ? alloc : in.size();
    void* buf = std::malloc(buf_size > 0 ? buf_size : 1);
    if (!in.empty()) std::memcpy(buf, in.data(), in.size());
    const size_t n = fn(flags, values.size(), values.data(), in.size(), &buf_size, &buf);
    if (n > 0) {
        EXPECT_GE(buf_size, n);
        out.assign(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + n);
    }
    std::free(buf);
    return n;
}

TEST_F(Bzip2LzoFilters, Bzip2BlockSizeOutsideOneToNineFails) {
    const auto data = ft::make_bytes(10000);
    for (unsigned bs : {0u, 10u}) {
        std::vector<uint8_t> out;
        size_t n = 1;
        const std::string err =
            ft::stderr_of([&] { n = run_filter(bzip2_deflate, 0, {bs}, data, out); });
        EXPECT_EQ(n, 0u);
        EXPECT_NE(err.find("invalid compression block size: " + std::to_string(bs)),
                  std::string::npos)
            << err;
    }
    std::vector<uint8_t> out, back;
    ASSERT_GT(run_filter(bzip2_deflate, 0, {}, data, out), 0u);  // no values: block size 9
    ASSERT_GT(run_filter(bzip2_deflate, H5Z_FLAG_REVERSE, {}, out, back), 0u);
    EXPECT_TRUE(back == data);
}

TEST_F(Bzip2LzoFilters, Bzip2ExpandingAndHighlyRepetitiveData) {
    const auto noise = ft::random_bytes(50000);
    std::vector<uint8_t> packed, back;
    ASSERT_GT(run_filter(bzip2_deflate, 0, {9}, noise, packed), noise.size());  // grows, fits
    ASSERT_EQ(run_filter(bzip2_deflate, H5Z_FLAG_REVERSE, {9}, packed, back), noise.size());
    EXPECT_TRUE(back == noise);

    const std::vector<uint8_t> zeros(4 << 20, 0);  // far more than 3n+1: several doublings
    ASSERT_GT(run_filter(bzip2_deflate, 0, {9}, zeros, packed), 0u);
    ASSERT_LT(packed.size() * 3 + 1, zeros.size());
    ASSERT_EQ(run_filter(bzip2_deflate, H5Z_FLAG_REVERSE, {9}, packed, back), zeros.size());
    EXPECT_TRUE(back == zeros);
}

TEST_F(Bzip2LzoFilters, LzoRefusesIncompressibleChunksWhichAreStoredRaw) {
    const auto noise = ft::random_bytes(8000);
    std::vector<uint8_t> out;
    EXPECT_EQ(run_filter(lzo_deflate, 0, {}, noise, out), 0u);

    const std::string path = ft::temp_file("lzo_noise");
    vx::Hid file = ft::create_file(path);
    ft::write_dataset(file, "x", H5T_NATIVE_UINT8, {8000}, {8000},
                      ft::with_filter(FILTER_LZO, {5, 24, 4}), noise.data());
    EXPECT_NE(ft::chunk_filter_mask(file, "x"), 0u);  // stored without the filter
    std::vector<uint8_t> back(noise.size());
    ASSERT_TRUE(ft::read_dataset(file, "x", H5T_NATIVE_UINT8, back.data()));
    EXPECT_TRUE(back == noise);
}

// A chunk a filter encodes to exactly its own length is stored raw, the filter skipped
// (noted in the mask), where the pipeline makes the filter optional: HDF5 keeps the old mask
// when a chunk is rewritten at the same size, so an encoded chunk must never have a raw
// chunk's length.  A mandatory filter cannot be skipped: what it made is kept (its mask
// never changes).  (LZO refuses every result not shorter than its input.)
struct ExactCase {
    const char* name;
    H5Z_func_t fn;
    H5Z_filter_t id;
    std::vector<unsigned> values;  // as stored, for one chunk of 8000 one-byte elements
};

void PrintTo(const ExactCase& c, std::ostream* os) {
    *os << c.name;
}

class ExactLengthStoredRaw : public ::testing::TestWithParam<ExactCase> {
protected:
    static void SetUpTestSuite() { ft::register_all_filters(); }
};

TEST_P(ExactLengthStoredRaw, OptionalFilterSkipsItMandatoryKeepsIt) {
    const ExactCase& c = GetParam();
    constexpr size_t n = 8000;
    // Noise ending in k zero bytes: as k grows the result shrinks through the input's length
    // (0: it did not fit).  The first k of a step of 16 that fits, then each k before it.
    std::vector<uint8_t> exact, out;
    for (uint64_t seed = 1; seed < 40 && exact.empty(); ++seed) {
        const auto noise = ft::random_bytes(n, seed * 0x9E3779B97F4A7C15ULL);
        auto encoded = [&](size_t k) {
            auto v = noise;
            std::fill(v.end() - static_cast<std::ptrdiff_t>(k), v.end(), uint8_t{0});
            const size_t got = run_filter(c.fn, 0, c.values, v, out);
            if (got == n) exact = v;
            return got;
        };
        size_t fits = 0;
        for (size_t k = 0; k < n / 2 && fits == 0; k += 16) {
            const size_t got = encoded(k);
            if (got > 0 && got <= n) fits = k;
        }
        for (size_t k = fits > 16 ? fits - 16 : 0; k <= fits && exact.empty(); ++k) encoded(k);
    }
    ASSERT_FALSE(exact.empty()) << "no input " << c.name << " encodes to exactly " << n;
    EXPECT_EQ(run_filter(c.fn, 0, c.values, exact, out), n);  // mandatory: kept
    EXPECT_EQ(run_filter(c.fn, H5Z_FLAG_OPTIONAL, c.values, exact, out), 0u);

    const std::string path = ft::temp_file(std::string(c.name) + "_exact");
    vx::Hid file = ft::create_file(path);
    ft::write_dataset(file, "x", H5T_NATIVE_UINT8, {n}, {n}, ft::with_filter(c.id, c.values),
                      exact.data());
    EXPECT_EQ(ft::chunk_filter_mask(file, "x"), 1u);
    EXPECT_EQ(ft::raw_chunk(file, "x", {0}).size(), n);
    std::vector<uint8_t> back(n);
    ASSERT_TRUE(ft::read_dataset(file, "x", H5T_NATIVE_UINT8, back.data()));
    EXPECT_TRUE(back == exact);
    file.close();
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Filters, ExactLengthStoredRaw,
    ::testing::Values(ExactCase{"blosc_lz4", blosc_filter, FILTER_BLOSC, {2, 2, 1, 8000, 5, 1, 1}},
                      ExactCase{"blosc2", blosc2_filter_function, FILTER_BLOSC2,
                                {1, 0, 1, 8000, 5, 1}},
                      ExactCase{"bzip2", bzip2_deflate, FILTER_BZIP2, {9, 24, 4}}),
    [](const ::testing::TestParamInfo<ExactCase>& info) { return std::string(info.param.name); });

TEST_F(Bzip2LzoFilters, LzoGrowsFromAnySmallerFirstGuess) {
    const auto big = ft::make_bytes(4 << 20);
    std::vector<uint8_t> packed, back;
    ASSERT_GT(run_filter(lzo_deflate, 0, {}, big, packed), 0u);
    // The first try uses the last decompressed size or the input's allocation: both small.
    const auto small = ft::make_bytes(1000);
    std::vector<uint8_t> small_packed, small_back;
    ASSERT_GT(run_filter(lzo_deflate, 0, {}, small, small_packed), 0u);
    ASSERT_EQ(run_filter(lzo_deflate, H5Z_FLAG_REVERSE, {}, small_packed, small_back), 1000u);
    ASSERT_EQ(run_filter(lzo_deflate, H5Z_FLAG_REVERSE, {}, packed, back), big.size());
    EXPECT_TRUE(back == big);
    ASSERT_EQ(run_filter(lzo_deflate, H5Z_FLAG_REVERSE, {}, small_packed, small_back), 1000u);
    EXPECT_TRUE(small_back == small);
}

// The filters run wherever HDF5 runs, with the interpreter lock released: concurrent calls
// with different chunk sizes must not disturb each other.
TEST_F(Bzip2LzoFilters, ConcurrentCallsStayIndependent) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([t, &failures] {
            const auto data = ft::make_bytes(static_cast<size_t>(20000 + 7919 * t), t);
            for (int i = 0; i < 30; i++) {
                for (H5Z_func_t fn : {lzo_deflate, bzip2_deflate}) {
                    std::vector<uint8_t> packed, back;
                    if (run_filter(fn, 0, {9}, data, packed) == 0 ||
                        run_filter(fn, H5Z_FLAG_REVERSE, {9}, packed, back) != data.size() ||
                        back != data)
                        failures++;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(Bzip2LzoFilters, VersionTexts) {
    char* version = nullptr;
    char* date = nullptr;
    ASSERT_EQ(register_lzo(&version, &date), 1);
    // The release built for is the installed library's.
    EXPECT_STREQ(version, lzo_version_string());
    EXPECT_STREQ(date, lzo_version_date());
    std::free(version);
    std::free(date);
    ASSERT_EQ(register_bzip2(&version, &date), 1);
    EXPECT_EQ(std::string(version) + ", " + date, BZ2_bzlibVersion());
    std::free(version);
    std::free(date);
}

TEST_F(Bzip2LzoFilters, Bzip2VersionSplit) {
    struct Case {
        const char* text;
        const char* version;
        const char* date;
    };
    for (const Case& c :
         {Case{"1.0.8, 13-Jul-2019", "1.0.8", "13-Jul-2019"}, Case{"1.1.0", "1.1.0", ""},
          Case{"1.2,", "1.2", ""}, Case{"1.3,x", "1.3", "x"}, Case{"", "", ""}}) {
        char* version = nullptr;
        char* date = nullptr;
        bzip2_split_version(c.text, &version, &date);
        EXPECT_STREQ(version, c.version) << c.text;
        EXPECT_STREQ(date, c.date) << c.text;
        std::free(version);
        std::free(date);
    }
}

// ---------------------------------------------------------------- corrupt chunks

struct BadCase {
    const char* name;
    H5Z_filter_t id;
    std::vector<unsigned> values;
    bool one_d = false;  // 1-D chunks (plain frames for Blosc2)
};

class CorruptChunks : public ::testing::TestWithParam<BadCase> {
protected:
    static void SetUpTestSuite() { ft::register_all_filters(); }
};

// A 2-D dataset of four chunks, one good chunk per variant of damage: each damaged chunk
// must fail the read of its own region with a message, never crash or read out of bounds.
TEST_P(CorruptChunks, FailCleanly) {
    const BadCase& bc = GetParam();
    const std::vector<hsize_t> dims =
        bc.one_d ? std::vector<hsize_t>{4096} : std::vector<hsize_t>{64, 64};
    const std::vector<hsize_t> chunk =
        bc.one_d ? std::vector<hsize_t>{1024} : std::vector<hsize_t>{32, 32};
    const std::vector<hsize_t> first(dims.size(), 0), second(dims.size(), bc.one_d ? 1024 : 32);
    const auto data = ft::make_bytes(4096 * 8);
    const std::string path = ft::temp_file(std::string("bad_") + bc.name);
    {
        vx::Hid file = ft::create_file(path);
        ft::write_dataset(file, "x", H5T_NATIVE_DOUBLE, dims, chunk,
                          ft::with_filter(bc.id, bc.values), data.data());
    }
    vx::Hid file = ft::open_file(path, H5F_ACC_RDWR);
    const auto good = ft::raw_chunk(file, "x", first);
    ASSERT_GT(good.size(), 64u);

    std::vector<std::pair<std::string, std::vector<uint8_t>>> damaged;
    damaged.push_back({"truncated_half", {good.begin(), good.begin() + good.size() / 2}});
    damaged.push_back({"truncated_to_8", {good.begin(), good.begin() + 8}});
    damaged.push_back({"empty", {}});
    for (size_t pos : {size_t{0}, size_t{3}, size_t{4}, size_t{8}, size_t{12}, good.size() / 2,
                       good.size() - 1}) {
        auto flipped = good;
        flipped[pos] ^= 0x40;
        damaged.push_back({"flip_" + std::to_string(pos), flipped});
    }
    damaged.push_back({"garbage", ft::random_bytes(good.size())});
    // 0xFF everywhere: every size field at its largest
    damaged.push_back({"all_ff", std::vector<uint8_t>(good.size(), 0xFF)});

    int failed = 0;
    for (const auto& [what, bytes] : damaged) {
        vx::Hid dset(H5Dopen2(file, "x", H5P_DEFAULT));
        // HDF5 refuses to store an empty chunk: EmptyBufferIsRefused covers that one.
        if (bytes.empty()) continue;
        ASSERT_GE(H5Dwrite_chunk(dset, H5P_DEFAULT, 0, second.data(), bytes.size(), bytes.data()),
                  0);
        H5Fflush(file, H5F_SCOPE_LOCAL);
        // Read through a fresh handle so that no cached chunk hides the damage.
        vx::Hid fresh = ft::open_file(path);
        std::vector<double> out(4096);
        std::string errors;
        bool ok = false;
        const std::string printed = ft::stderr_of(
            [&] { ok = ft::read_dataset(fresh, "x", H5T_NATIVE_DOUBLE, out.data(), &errors); });
        if (!ok) {
            failed++;
            // bzip2 and LZO also say why on stderr.
            if (bc.id == FILTER_BZIP2 || bc.id == FILTER_LZO) {
                EXPECT_NE(printed, "") << what;
            }
            EXPECT_NE(errors.find(bc.id == FILTER_BLOSC    ? "blosc_filter"
                                  : bc.id == FILTER_BLOSC2 ? "blosc2_filter"
                                  : bc.id == FILTER_BZIP2  ? "bzip2_deflate"
                                                           : "lzo_deflate"),
                      std::string::npos)
                << what << ":\n"
                << errors;
        } else {
            // A format without a checksum may decode a flipped byte into other data (or not
            // use it at all); every other damage must be caught.
            EXPECT_TRUE(what.rfind("flip_", 0) == 0) << what << " was read without an error";
            std::printf("  %s: %s read without an error\n", bc.name, what.c_str());
        }
    }
    EXPECT_GE(failed, 4);  // at least the truncations, the garbage and the 0xFF chunk
    // The undamaged chunks still read.
    std::vector<uint8_t> back(data.size());
    vx::Hid dset(H5Dopen2(file, "x", H5P_DEFAULT));
    vx::Hid fspace(H5Dget_space(dset));
    H5Sselect_hyperslab(fspace, H5S_SELECT_SET, first.data(), nullptr, chunk.data(), nullptr);
    vx::Hid mspace(H5Screate_simple(static_cast<int>(chunk.size()), chunk.data(), nullptr));
    std::vector<double> part(1024);
    ASSERT_GE(H5Dread(dset, H5T_NATIVE_DOUBLE, mspace, fspace, H5P_DEFAULT, part.data()), 0);
    EXPECT_EQ(std::memcmp(part.data(), data.data(), chunk.back() * 8), 0);
}

// Every filter function also refuses a zero-byte buffer (HDF5 never stores one).
TEST_P(CorruptChunks, EmptyBufferIsRefused) {
    const BadCase& bc = GetParam();
    H5Z_func_t fn = bc.id == FILTER_BLOSC    ? blosc_filter
                    : bc.id == FILTER_BLOSC2 ? blosc2_filter_function
                    : bc.id == FILTER_BZIP2  ? bzip2_deflate
                                             : lzo_deflate;
    std::vector<unsigned> values = bc.values;
    if (bc.id == FILTER_BLOSC || bc.id == FILTER_BLOSC2) values = {2, 0, 8, 8192, 5, 1};
    std::vector<uint8_t> out;
    vx::ErrorPrintingSuspended quiet;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_filter(fn, H5Z_FLAG_REVERSE, values, {}, out, 64), 0u);
    ::testing::internal::GetCapturedStderr();
    H5Eclear2(H5E_DEFAULT);
}

using ft::GuardedBytes;

// Truncated chunks handed over at the very end of readable memory: the filter must look only
// at the bytes it was given (c-blosc 1 trusts its header unless the filter checks it).
TEST_P(CorruptChunks, TruncatedChunkIsNotReadPastItsEnd) {
    const BadCase& bc = GetParam();
    H5Z_func_t fn = bc.id == FILTER_BLOSC    ? blosc_filter
                    : bc.id == FILTER_BLOSC2 ? blosc2_filter_function
                    : bc.id == FILTER_BZIP2  ? bzip2_deflate
                                             : lzo_deflate;
    std::vector<unsigned> values = bc.values;
    if (bc.id == FILTER_BLOSC) values = {2, 2, 8, 80000, 5, 1};
    if (bc.id == FILTER_BLOSC2)
        values = bc.one_d ? std::vector<unsigned>{1, 0, 8, 80000, 5, 1}
                          : std::vector<unsigned>{1, 0, 8, 80000, 5, 1, 0, 2, 100, 100};
    // A compressed chunk of 10000 doubles that needs many blocks.
    const auto data = ft::make_bytes(80000);
    std::vector<uint8_t> packed;
    ASSERT_GT(run_filter(fn, 0, values, data, packed, data.size()), 0u);
    vx::ErrorPrintingSuspended quiet;
    for (size_t keep : {packed.size() / 2, packed.size() - 1, size_t{40}, size_t{16}}) {
        GuardedBytes guarded({packed.begin(), packed.begin() + static_cast<long>(keep)});
        void* buf = guarded.data();
        size_t buf_size = keep;
        ::testing::internal::CaptureStderr();
        const size_t n = fn(H5Z_FLAG_REVERSE, values.size(), values.data(), keep, &buf_size, &buf);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(n, 0u) << keep << " of " << packed.size() << " bytes";
        EXPECT_EQ(buf, guarded.data());  // left untouched on failure
        H5Eclear2(H5E_DEFAULT);
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllFilters, CorruptChunks,
    ::testing::Values(BadCase{"blosc", FILTER_BLOSC, {5, 24, 4, 0, 5, 1}},
                      BadCase{"blosc2", FILTER_BLOSC2, {5, 0, 4, 0, 5, 1}},
                      BadCase{"blosc2_plain", FILTER_BLOSC2, {5, 0, 4, 0, 5, 1}, true},
                      BadCase{"bzip2", FILTER_BZIP2, {9, 24, 4}},
                      BadCase{"lzo", FILTER_LZO, {5, 24, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
