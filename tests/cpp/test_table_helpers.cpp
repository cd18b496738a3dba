// The table record helpers over HDF5 identifiers: creation and its filter values, appends and
// reads through HDF5 and through the direct Blosc2 paths (which must agree, never write past
// the destination, and refuse damaged frames), range writes past the end, removals.
#include <blosc2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "table.h"
#include "test_filters_support.h"

namespace {

struct Row {
    int64_t a;
    double b;
};

class TableHelpers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ft::register_all_filters();
        blosc2_init();
    }
    void SetUp() override {
        unsetenv("BLOSC2_FILTER");
        file_ = ft::create_file(ft::temp_file("table"));
        ASSERT_TRUE(file_);
        type_.reset(H5Tcreate(H5T_COMPOUND, sizeof(Row)));
        H5Tinsert(type_, "a", offsetof(Row, a), H5T_NATIVE_INT64);
        H5Tinsert(type_, "b", offsetof(Row, b), H5T_NATIVE_DOUBLE);
    }
    void TearDown() override { unsetenv("BLOSC2_FILTER"); }

    vx::Hid make(const char* name, const char* complib, int level = 5, hsize_t chunk = 100,
                 hbool_t direct = 1, hsize_t nrows = 0, const void* data = nullptr) {
        return vx::Hid(H5TBOmake_table("", file_, name, "2.7", "TABLE", type_, nrows, chunk, 0,
                                       nullptr, level, complib, 1, 0, 1, direct, data));
    }
    static std::vector<Row> rows(size_t n, int64_t start = 0) {
        std::vector<Row> r(n);
        for (size_t i = 0; i < n; ++i) r[i] = {start + static_cast<int64_t>(i), 0.5 * (start + i)};
        return r;
    }
    std::vector<Row> read(hid_t d, hsize_t start, hsize_t n, hbool_t direct = 1) {
        std::vector<Row> out(n);
        chunk_op_info op{static_cast<int32_t>(sizeof(Row)), 100, nullptr};
        EXPECT_EQ(H5TBOread_records("", direct, d, type_, start, n, op, out.data()), 0);
        return out;
    }
    static bool same(const std::vector<Row>& x, const Row* y) {
        for (size_t i = 0; i < x.size(); ++i)
            if (x[i].a != y[i].a || x[i].b != y[i].b) return false;
        return true;
    }

    vx::Hid file_, type_;
};

TEST_F(TableHelpers, Blosc2ValuesAndLimits) {
    vx::Hid d = make("t", "blosc2:zstd");
    ASSERT_TRUE(d);
    H5Dclose(d.release());
    const auto v = ft::stored_values(file_, "t", FILTER_BLOSC2);
    ASSERT_EQ(v.size(), 7u);
    EXPECT_GT(v[1], 0u);  // computed block size, never -1 stored
    EXPECT_LT(v[1], 0x80000000u);
    EXPECT_EQ(v[2], sizeof(Row));
    EXPECT_EQ(v[3], 100 * sizeof(Row));
    EXPECT_EQ(v[6], static_cast<unsigned>(blosc2_compname_to_compcode("zstd")));
    // Chunks past what the filter can compress, and unknown compressor texts, are refused.
    EXPECT_LT(H5TBOmake_table("", file_, "huge", "2.7", "TABLE", type_, 0, hsize_t{1} << 28, 0,
                              nullptr, 5, "blosc2", 1, 0, 1, 1, nullptr),
              0);
    EXPECT_LT(make("bad", "Zlib").get(), 0);
}

TEST_F(TableHelpers, DirectAndHdf5PathsAgreeAndStayInTheirDestination) {
    vx::Hid d = make("t", "blosc2");
    const auto all = rows(1000);
    ASSERT_EQ(H5TBOappend_records(1, d, type_, 0, 50, all.data()), 0);
    ASSERT_EQ(H5TBOappend_records(1, d, type_, 50, 950, all.data() + 50), 0);
    const auto before = vx::table::direct_stats();
    for (auto [start, n] : {std::pair<hsize_t, hsize_t>{0, 1000}, {50, 200}, {999, 1}, {130, 40}}) {
        // The destination ends right before an inaccessible page.
        std::vector<uint8_t> zeros(n * sizeof(Row));
        ft::GuardedBytes dest(zeros);
        chunk_op_info op{static_cast<int32_t>(sizeof(Row)), 100, nullptr};
        ASSERT_EQ(H5TBOread_records("", 1, d, type_, start, n, op, dest.data()), 0);
        EXPECT_TRUE(same(std::vector<Row>(all.begin() + start, all.begin() + start + n),
                         static_cast<Row*>(dest.data())));
        setenv("BLOSC2_FILTER", "1", 1);
        EXPECT_TRUE(same(read(d, start, n), all.data() + start));
        unsetenv("BLOSC2_FILTER");
    }
    const auto after = vx::table::direct_stats();
    EXPECT_GT(after.chunks_read, before.chunks_read);
    EXPECT_EQ(after.fallbacks, before.fallbacks);
}

TEST_F(TableHelpers, DamagedFrameIsRefused) {
    vx::Hid d = make("t", "blosc2");
    const auto all = rows(300);
    ASSERT_EQ(H5TBOappend_records(1, d, type_, 0, 300, all.data()), 0);
    H5Dflush(d);
    // A sound frame of half a chunk where a whole chunk belongs.
    blosc2_cparams cp = BLOSC2_CPARAMS_DEFAULTS;
    cp.typesize = sizeof(Row);
    blosc2_storage st = BLOSC2_STORAGE_DEFAULTS;
    st.contiguous = true;
    st.cparams = &cp;
    blosc2_schunk* sc = blosc2_schunk_new(&st);
    ASSERT_GE(blosc2_schunk_append_buffer(sc, all.data(), 50 * sizeof(Row)), 1);
    uint8_t* frame = nullptr;
    bool needs_free = false;
    const int64_t len = blosc2_schunk_to_buffer(sc, &frame, &needs_free);
    const hsize_t offset = 100;
    ASSERT_GE(H5Dwrite_chunk(d, H5P_DEFAULT, 0, &offset, static_cast<size_t>(len), frame), 0);
    if (needs_free) std::free(frame);
    blosc2_schunk_free(sc);
    std::vector<Row> out(300);
    chunk_op_info op{static_cast<int32_t>(sizeof(Row)), 100, nullptr};
    EXPECT_LT(H5TBOread_records("", 1, d, type_, 0, 300, op, out.data()), 0);
}

TEST_F(TableHelpers, RangeWritePastTheEndWritesNothing) {
    for (hbool_t direct : {0, 1}) {
        const std::string name = direct ? "direct" : "hdf5";
        vx::Hid d = make(name.c_str(), "blosc2");
        const auto all = rows(250);
        ASSERT_EQ(H5TBOappend_records(direct, d, type_, 0, 250, all.data()), 0);
        const auto bad = rows(300, 1000);
        EXPECT_LT(H5TBOwrite_records(direct, d, type_, 0, 300, 1, bad.data()), 0);
        EXPECT_LT(H5TBOwrite_records(direct, d, type_, 10, 121, 2, bad.data()), 0);
        EXPECT_TRUE(same(read(d, 0, 250), all.data()));
    }
}

TEST_F(TableHelpers, RemovalsAndTheirLimits) {
    vx::Hid d = make("t", "zlib", 3, 16, 0);
    const auto all = rows(100);
    ASSERT_EQ(H5TBOappend_records(0, d, type_, 0, 100, all.data()), 0);
    chunk_op_info op{static_cast<int32_t>(sizeof(Row)), 16, nullptr};
    // No rows per buffer: refused instead of looping for ever; nothing moved.
    EXPECT_LT(H5TBOdelete_records("", 0, d, type_, 100, sizeof(Row), op, 10, 5, 0), 0);
    EXPECT_LT(H5TBOdelete_records("", 0, d, type_, 100, sizeof(Row), op, 90, 20, 7), 0);
    EXPECT_TRUE(same(read(d, 0, 100, 0), all.data()));
    ASSERT_EQ(H5TBOdelete_records("", 0, d, type_, 100, sizeof(Row), op, 10, 5, 7), 0);
    std::vector<Row> want(all);
    want.erase(want.begin() + 10, want.begin() + 15);
    EXPECT_TRUE(same(read(d, 0, 95, 0), want.data()));
    // The last rows: only the extent shrinks, with no buffer at all.
    ASSERT_EQ(H5TBOdelete_records("", 0, d, type_, 95, sizeof(Row), op, 90, 5, 0), 0);
    vx::Hid space(H5Dget_space(d));
    hsize_t n = 0;
    H5Sget_simple_extent_dims(space, &n, nullptr);
    EXPECT_EQ(n, 90u);
    chunk_op_info owned{8, 16, static_cast<haddr_t*>(std::malloc(4 * sizeof(haddr_t)))};
    EXPECT_EQ(clean_chunk_addrs(&owned), 0);
    EXPECT_EQ(owned.addrs, nullptr);
    EXPECT_EQ(clean_chunk_addrs(&owned), 0);
}

TEST_F(TableHelpers, DirectWriteRefusesRowsOfAnotherLayout) {
    vx::Hid d = make("t", "blosc2");
    vx::Hid be_type(H5Tcreate(H5T_COMPOUND, sizeof(Row)));
    H5Tinsert(be_type, "a", 0, H5T_STD_I64BE);
    H5Tinsert(be_type, "b", 8, H5T_IEEE_F64BE);
    const auto all = rows(200);
    ASSERT_EQ(H5Dset_extent(d, std::array<hsize_t, 1>{200}.data()), 0);
    EXPECT_LT(write_records_blosc2(d, be_type, 0, 200, all.data()), 0);
    EXPECT_EQ(write_records_blosc2(d, type_, 0, 200, all.data()), 0);
    EXPECT_TRUE(same(read(d, 0, 200), all.data()));
}

// A frame exactly as long as its rows is stored as the rows, the (optional) filter skipped,
// as the filter stores them: a frame must never have the rows' size, since HDF5 keeps the old
// mask when a chunk is rewritten at the same size.  Rows giving such a frame are found
// through a copy of the table whose filter is mandatory, where every frame is kept.
TEST_F(TableHelpers, DirectWriteOfAFrameAsLongAsItsRowsStoresTheRows) {
    vx::Hid d = make("t", "blosc2");
    ASSERT_EQ(H5Dset_extent(d, std::array<hsize_t, 1>{200}.data()), 0);
    vx::Hid mandatory;
    {
        vx::Hid dcpl(H5Dget_create_plist(d));
        unsigned flags = 0, values[16];
        size_t n = 16;
        ASSERT_GE(H5Pget_filter_by_id2(dcpl, FILTER_BLOSC2, &flags, &n, values, 0, nullptr,
                                       nullptr),
                  0);
        ASSERT_GE(H5Pmodify_filter(dcpl, FILTER_BLOSC2, 0, n, values), 0);
        vx::Hid space(H5Dget_space(d));
        mandatory.reset(
            H5Dcreate2(file_, "m", type_, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
        ASSERT_TRUE(mandatory);
    }
    constexpr size_t rows_bytes = 100 * sizeof(Row);
    const hsize_t at = 0;
    // Noise ending in k zero bytes: the frame shrinks through the rows' length as k grows.
    std::vector<uint8_t> exact;
    for (uint64_t seed = 1; seed < 40 && exact.empty(); ++seed) {
        const auto noise = ft::random_bytes(rows_bytes, seed * 0x9E3779B97F4A7C15ULL);
        auto frame_size = [&](size_t k) {
            auto v = noise;
            std::fill(v.end() - static_cast<std::ptrdiff_t>(k), v.end(), uint8_t{0});
            hsize_t size = 0;
            EXPECT_EQ(insert_chunk_blosc2(mandatory, at, 100, v.data()), 0);
            EXPECT_GE(H5Dget_chunk_storage_size(mandatory, &at, &size), 0);
            if (size == rows_bytes) exact = v;
            return size;
        };
        size_t fits = 0;
        for (size_t k = 0; k < rows_bytes / 2 && fits == 0; k += 16)
            if (frame_size(k) <= rows_bytes) fits = k;
        for (size_t k = fits > 16 ? fits - 16 : 0; k <= fits && exact.empty(); ++k) frame_size(k);
    }
    ASSERT_FALSE(exact.empty()) << "no rows make a frame of exactly " << rows_bytes << " bytes";
    const auto before = vx::table::direct_stats();
    ASSERT_EQ(write_records_blosc2(d, type_, 0, 100, exact.data()), 0);
    const auto smooth = rows(100, 100);
    ASSERT_EQ(write_records_blosc2(d, type_, 100, 100, smooth.data()), 0);
    EXPECT_EQ(vx::table::direct_stats().chunks_written - before.chunks_written, 2u);
    unsigned mask = 0;
    haddr_t addr = 0;
    hsize_t size = 0;
    ASSERT_GE(H5Dget_chunk_info_by_coord(d, &at, &mask, &addr, &size), 0);
    EXPECT_EQ(mask, 1u);
    EXPECT_EQ(size, rows_bytes);
    std::vector<Row> want(200);
    std::memcpy(want.data(), exact.data(), rows_bytes);
    std::copy(smooth.begin(), smooth.end(), want.begin() + 100);
    for (hbool_t direct : {0, 1}) EXPECT_TRUE(same(read(d, 0, 200, direct), want.data()));
}

}  // namespace

namespace {

// Rows read into a memory type narrower than the stored rows (one field of two): HDF5
// converts them; the direct path, which stores whole stored rows, must not run.
TEST_F(TableHelpers, DirectReadIntoNarrowerRowsStaysInItsDestination) {
    vx::Hid d = make("t", "blosc2");
    const auto all = rows(300);
    ASSERT_EQ(H5TBOappend_records(1, d, type_, 0, 300, all.data()), 0);
    vx::Hid narrow(H5Tcreate(H5T_COMPOUND, sizeof(int64_t)));
    ASSERT_GE(H5Tinsert(narrow, "a", 0, H5T_NATIVE_INT64), 0);
    for (auto [start, n] : {std::pair<hsize_t, hsize_t>{0, 300}, {100, 100}, {130, 40}}) {
        std::vector<uint8_t> zeros(n * sizeof(int64_t));
        ft::GuardedBytes dest(zeros);
        chunk_op_info op{static_cast<int32_t>(sizeof(Row)), 100, nullptr};
        ASSERT_EQ(H5TBOread_records("", 1, d, narrow, start, n, op, dest.data()), 0);
        const auto* a = static_cast<const int64_t*>(dest.data());
        for (hsize_t i = 0; i < n; ++i) ASSERT_EQ(a[i], all[start + i].a) << start << "+" << i;
    }
}

}  // namespace
