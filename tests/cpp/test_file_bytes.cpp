// Stored bytes read straight from the file (file_bytes.h): which files qualify, that what is
// read is what HDF5 returns (unflushed writes, user blocks), and short or scattered reads.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "chunk/locations.h"
#include "test_array_common.h"
#include "vellix/h5handle.h"

using arrtest::scratch_file;

namespace {

constexpr hsize_t kDims[2] = {40, 30}, kChunk[2] = {10, 10};

// n values counting up from base, e.g. ramp(100, -77) is -77..22.
std::vector<double> ramp(size_t n, double base) {
    std::vector<double> v(n);
    for (size_t k = 0; k < n; ++k) v[k] = base + static_cast<double>(k);
    return v;
}

// Contiguous unless `chunked`. `late_alloc` postpones allocating storage until the first write.
vx::Hid make_dataset(hid_t file, const char* name, bool chunked, bool late_alloc = false) {
    vx::Hid dcpl(H5Pcreate(H5P_DATASET_CREATE));
    if (chunked) H5Pset_chunk(dcpl, 2, kChunk);
    if (late_alloc) H5Pset_alloc_time(dcpl, H5D_ALLOC_TIME_LATE);
    vx::Hid space(H5Screate_simple(2, kDims, nullptr));
    return vx::Hid(
        H5Dcreate2(file, name, H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
}

// Writes the 10x10 box at (r, c) through HDF5's ordinary write (its caches hold it).
void write_box(hid_t dset, hsize_t r, hsize_t c, const std::vector<double>& v) {
    vx::Hid fspace(H5Dget_space(dset));
    // (r, c) is an element offset here, not a chunk index: (30, 20) is the last chunk.
    const hsize_t start[2] = {r, c}, count[2] = {10, 10};
    ASSERT_GE(H5Sselect_hyperslab(fspace, H5S_SELECT_SET, start, nullptr, count, nullptr), 0);
    vx::Hid mspace(H5Screate_simple(2, count, nullptr));
    ASSERT_GE(H5Dwrite(dset, H5T_NATIVE_DOUBLE, mspace, fspace, H5P_DEFAULT, v.data()), 0);
}

// Row `row` of a 10x10 box as stored in a chunk, read directly.
std::vector<double> chunk_row(const vx::DirectFile& f, const vx::StoredLocation& at, int row) {
    std::vector<double> out(10);
    // Each row of an unfiltered chunk is 10 doubles, 80 bytes, so row 3 starts at byte 240. EXPECT
    // rather than ASSERT still returns the 10 values when the read fails.
    EXPECT_TRUE(vx::read_file_bytes(f, at.addr + row * 80, out.data(), 80));
    return out;
}

class DirectFiles : public ::testing::TestWithParam<hsize_t> {};

TEST_P(DirectFiles, ReadsWhatHdf5HoldsUnwrittenOnceFlushedAndAfterReopening) {
    const hsize_t userblock = GetParam();
    const std::string p = scratch_file("direct_" + std::to_string(userblock));
    const auto a = ramp(100, 1000), b = ramp(100, -77);
    {
        vx::Hid file = arrtest::create_file(p, userblock);
        ASSERT_TRUE(file);
        vx::Hid chunked = make_dataset(file, "c", true), contig = make_dataset(file, "k", false);
        write_box(chunked, 30, 20, a);  // the last chunk, held dirty in the chunk cache
        write_box(contig, 10, 10, b);   // held in the sieve buffer
        vx::DirectFile f;
        ASSERT_TRUE(vx::open_direct_file(chunked, f));
        EXPECT_TRUE(f.writable);
        // Stored addresses count from HDF5's base address, which lies after the user block.
        EXPECT_EQ(f.base, userblock);
        // Both datasets share one file, and each is flushed so its cached bytes reach the file
        // before being read directly.
        ASSERT_TRUE(vx::flush_for_direct_reads(chunked, f));
        ASSERT_TRUE(vx::flush_for_direct_reads(contig, f));
        vx::StoredLocation at;
        const hsize_t last[2] = {30, 20}, first[2] = {0, 0};
        ASSERT_EQ(vx::locate_stored_chunk(chunked, last, at), vx::ChunkStatus::ok);
        EXPECT_EQ(at.size, 800u);
        EXPECT_EQ(at.filter_mask, 0u);
        EXPECT_EQ(chunk_row(f, at, 3), std::vector<double>(a.begin() + 30, a.begin() + 40));
        EXPECT_EQ(vx::locate_stored_chunk(chunked, first, at), vx::ChunkStatus::unstored);
        ASSERT_EQ(vx::locate_contiguous(contig, at), vx::ChunkStatus::ok);
        // The whole contiguous dataset is 40*30*8 = 9600 bytes.
        EXPECT_EQ(at.size, 40u * 30 * 8);
        std::vector<double> row(10);
        // Box row 2 is dataset row 12, columns 10-19, at byte (12*30+10)*8 = 2960. It holds
        // b[20..29].
        ASSERT_TRUE(vx::read_file_bytes(f, at.addr + (12 * 30 + 10) * 8, row.data(), 80));
        EXPECT_EQ(row, std::vector<double>(b.begin() + 20, b.begin() + 30));
        // Asking a chunked dataset for contiguous storage is an error.
        EXPECT_EQ(vx::locate_contiguous(chunked, at), vx::ChunkStatus::error);
    }
    vx::Hid file(H5Fopen(p.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
    vx::Hid chunked(H5Dopen2(file, "c", H5P_DEFAULT));
    vx::DirectFile f;
    ASSERT_TRUE(vx::open_direct_file(chunked, f));
    // Opened read-only, yet flushing for direct reads still succeeds.
    EXPECT_FALSE(f.writable);
    EXPECT_TRUE(vx::flush_for_direct_reads(chunked, f));
    vx::StoredLocation at;
    const hsize_t last[2] = {30, 20};
    ASSERT_EQ(vx::locate_stored_chunk(chunked, last, at), vx::ChunkStatus::ok);
    EXPECT_EQ(chunk_row(f, at, 9), std::vector<double>(a.begin() + 90, a.end()));
}

INSTANTIATE_TEST_SUITE_P(UserBlocks, DirectFiles, ::testing::Values(0, 512, 4096));

TEST(DirectFile, OnlyThePosixDriverWithoutPageBufferQualifies) {
    struct Case {
        const char* name;
        void (*set)(hid_t);
    };
    const Case cases[] = {
        {"core", [](hid_t p) { H5Pset_fapl_core(p, 1 << 16, 1); }},
        {"stdio", [](hid_t p) { H5Pset_fapl_stdio(p); }},
        {"family", [](hid_t p) { H5Pset_fapl_family(p, 1 << 16, H5P_DEFAULT); }},
    };
    for (const Case& c : cases) {
        vx::Hid fapl(H5Pcreate(H5P_FILE_ACCESS));
        c.set(fapl);
        // Only the family driver, the one name starting with f, needs %d in its file name.
        const std::string p =
            scratch_file(std::string("direct_drv_") + c.name + (c.name[0] == 'f' ? "_%d" : ""));
        vx::Hid file = arrtest::create_file(p, 0, fapl);
        ASSERT_TRUE(file) << c.name;
        vx::Hid dset = make_dataset(file, "c", true);
        vx::DirectFile f;
        EXPECT_FALSE(vx::open_direct_file(dset, f)) << c.name;
        EXPECT_FALSE(f.valid());
        EXPECT_EQ(H5Eget_num(H5E_DEFAULT), 0) << "the refusal leaves no error behind";
    }
}

TEST(DirectFile, UnallocatedAndExternalContiguousDataAreNotStored) {
    vx::Hid file = arrtest::create_file(scratch_file("direct_unalloc"));
    // Never written with late allocation, so nothing is stored yet and no error is left.
    vx::Hid late = make_dataset(file, "late", false, true);
    vx::StoredLocation at;
    EXPECT_EQ(vx::locate_contiguous(late, at), vx::ChunkStatus::unstored);
    EXPECT_EQ(H5Eget_num(H5E_DEFAULT), 0);

    vx::Hid dcpl(H5Pcreate(H5P_DATASET_CREATE));
    const std::string ext = scratch_file("direct_external_raw");
    // External raw data lies in another file, with no address in this one, so it counts as
    // unstored.
    ASSERT_GE(H5Pset_external(dcpl, ext.c_str(), 0, 40 * 30 * 8), 0);
    vx::Hid space(H5Screate_simple(2, kDims, nullptr));
    vx::Hid external(
        H5Dcreate2(file, "ext", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
    ASSERT_TRUE(external);
    EXPECT_EQ(vx::locate_contiguous(external, at), vx::ChunkStatus::unstored);
}

TEST(DirectFile, ReadsPastTheEndOfTheFileFail) {
    const std::string p = scratch_file("direct_short");
    vx::Hid file = arrtest::create_file(p);
    vx::Hid dset = make_dataset(file, "k", false);
    vx::DirectFile f;
    ASSERT_TRUE(vx::open_direct_file(dset, f));
    // The file size is found by seeking the descriptor to its end.
    const off_t size = lseek(f.fd, 0, SEEK_END);
    ASSERT_GT(size, 0);
    std::vector<unsigned char> buf(64);
    EXPECT_TRUE(vx::read_file_bytes(f, size - 64, buf.data(), 64));
    // A read starting 32 bytes before the end of the file is cut short. The next starts so near
    // the 64-bit limit that its end overflows.
    EXPECT_FALSE(vx::read_file_bytes(f, size - 32, buf.data(), 64)) << "short read";
    EXPECT_FALSE(vx::read_file_bytes(f, ~std::uint64_t{0} - 8, buf.data(), 64)) << "overflow";
    struct iovec iov[2] = {{buf.data(), 32}, {buf.data() + 32, 32}};
    // 64 bytes from 48 before the end is also short when scattered.
    EXPECT_FALSE(vx::read_file_scatter(f, size - 48, iov, 2, 64));
}

TEST(DirectFile, ScatterFillsMoreBuffersThanOneCallTakes) {
    const std::string p = scratch_file("direct_scatter");
    vx::Hid file = arrtest::create_file(p);
    vx::Hid dset = make_dataset(file, "k", false);
    std::vector<double> all(40 * 30);
    for (size_t k = 0; k < all.size(); ++k) all[k] = static_cast<double>(k) * 0.25;
    ASSERT_GE(H5Dwrite(dset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, all.data()), 0);
    vx::DirectFile f;
    ASSERT_TRUE(vx::open_direct_file(dset, f));
    ASSERT_TRUE(vx::flush_for_direct_reads(dset, f));
    vx::StoredLocation at;
    ASSERT_EQ(vx::locate_contiguous(dset, at), vx::ChunkStatus::ok);
    // 1,200 one-element buffers, filled in reverse order of memory, some of them empty.
    std::vector<double> out(all.size(), -1);
    std::vector<struct iovec> iov;
    // 1200 buffers of 8 bytes plus an empty one after every 97th (k = 0, 97, ..., 1164: 13), 1213
    // in all. The assertion below keeps this above IOV_MAX, so the read must take more than one
    // call.
    for (size_t k = 0; k < all.size(); ++k) {
        iov.push_back({&out[all.size() - 1 - k], 8});
        if (k % 97 == 0) iov.push_back({nullptr, 0});
    }
    ASSERT_GT(iov.size(), size_t{IOV_MAX});
    // 1200 elements of 8 bytes, 9600 bytes from the start of the contiguous data.
    ASSERT_TRUE(vx::read_file_scatter(f, at.addr, iov.data(), iov.size(), all.size() * 8));
    for (size_t k = 0; k < all.size(); ++k) ASSERT_EQ(out[all.size() - 1 - k], all[k]) << k;
}

TEST(DirectFile, ChunkLocationsAreLookedUpOnce) {
    vx::Hid file = arrtest::create_file(scratch_file("direct_locations"));
    vx::Hid dset = make_dataset(file, "c", true);
    write_box(dset, 10, 0, ramp(100, 5));
    ASSERT_GE(H5Dflush(dset), 0);
    vx::ChunkLocations known;
    vx::StoredLocation at, again;
    const hsize_t stored[2] = {10, 0}, empty[2] = {20, 0};
    ASSERT_EQ(known.find(dset, 3, stored, at), vx::ChunkStatus::ok);
    EXPECT_EQ(known.find(dset, 6, empty, again), vx::ChunkStatus::unstored);
    // Looked up again under the same keys, the dataset closed: answered from what is known.
    dset.close();
    ASSERT_EQ(known.find(H5I_INVALID_HID, 3, stored, again), vx::ChunkStatus::ok);
    EXPECT_EQ(again.addr, at.addr);
    EXPECT_EQ(known.find(H5I_INVALID_HID, 6, empty, again), vx::ChunkStatus::unstored);
    // After clear nothing is remembered, so the lookup needs the dataset and fails.
    known.clear();
    {
        vx::ErrorPrintingSuspended quiet;
        EXPECT_EQ(known.find(H5I_INVALID_HID, 3, stored, again), vx::ChunkStatus::error);
        H5Eclear2(H5E_DEFAULT);
    }
}

}  // namespace
