// Transfer lists for converting writes: a conversion buffer that holds the whole write (never
// strips), the default list where nothing converts or the write is large, one list per size
// class made once.
#include <gtest/gtest.h>

#include <algorithm>

#include "transfer.h"
#include "vellix/h5handle.h"

namespace {

[[maybe_unused]] size_t buffer_of(hid_t plist) {
    return plist == H5P_DEFAULT ? 0 : H5Pget_buffer(plist, nullptr, nullptr);
}

TEST(TransferList, EqualTypesKeepTheDefault) {
    EXPECT_EQ(vx::write_transfer_list(H5T_NATIVE_DOUBLE, H5T_NATIVE_DOUBLE, 10), H5P_DEFAULT);
    EXPECT_EQ(vx::write_transfer_list(H5T_NATIVE_DOUBLE, H5T_IEEE_F64BE, 0), H5P_DEFAULT);
}

TEST(TransferList, SmallWritesGetABufferThatHoldsThem) {
    // 8-byte elements: 4 KiB exactly, past it, 512 KiB exactly, past it.
    for (hsize_t n : {hsize_t{1}, hsize_t{512}, hsize_t{513}, hsize_t{65536}, hsize_t{65537},
                      hsize_t{1} << 40}) {
        const hid_t plist = vx::write_transfer_list(H5T_NATIVE_DOUBLE, H5T_IEEE_F64BE, n);
#if H5_VERSION_GE(1, 14, 0)
        EXPECT_EQ(plist, H5P_DEFAULT) << n;
#else
        if (n * 8 <= (size_t{512} << 10)) {
            ASSERT_NE(plist, H5P_DEFAULT) << n;
            EXPECT_GE(buffer_of(plist), n * 8) << n;
            EXPECT_LE(buffer_of(plist), std::max<size_t>(n * 16, size_t{4} << 10)) << n;
        } else {
            EXPECT_EQ(plist, H5P_DEFAULT) << n;
        }
#endif
    }
}

TEST(TransferList, MadeOncePerSizeClass) {
    const hid_t a = vx::write_transfer_list(16, 1);
    EXPECT_EQ(vx::write_transfer_list(16, 200), a);  // 3,200 bytes: the same 4 KiB class
    EXPECT_EQ(vx::write_transfer_list(8, 1), a);
}

// A dataset's stored type is asked of HDF5 once per dataset and memory type (a small append
// would otherwise pay a copy and a comparison of a compound type every time): after the
// dataset is closed its identifier still answers what was learned.
TEST(TransferList, DatasetTypesLearnedOnce) {
    vx::Hid fapl(H5Pcreate(H5P_FILE_ACCESS));
    ASSERT_GE(H5Pset_fapl_core(fapl, 1 << 16, 0), 0);
    vx::Hid file(H5Fcreate("transfer-learned.h5", H5F_ACC_TRUNC, H5P_DEFAULT, fapl));
    ASSERT_TRUE(file);
    const hsize_t n = 8;
    vx::Hid space(H5Screate_simple(1, &n, nullptr));
    hid_t big = H5Dcreate2(file, "big", H5T_IEEE_F64BE, space, H5P_DEFAULT, H5P_DEFAULT,
                           H5P_DEFAULT);
    hid_t native = H5Dcreate2(file, "native", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT,
                              H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(big, 0);
    ASSERT_GE(native, 0);
    const hid_t converting = vx::dataset_write_transfer_list(big, H5T_NATIVE_DOUBLE, n);
    EXPECT_EQ(converting, vx::write_transfer_list(H5T_NATIVE_DOUBLE, H5T_IEEE_F64BE, n));
    EXPECT_EQ(vx::dataset_write_transfer_list(native, H5T_NATIVE_DOUBLE, n), H5P_DEFAULT);
    // The other memory type is a pair of its own.
    EXPECT_EQ(vx::dataset_write_transfer_list(big, H5T_IEEE_F64BE, n), H5P_DEFAULT);
    ASSERT_GE(H5Dclose(big), 0);
    ASSERT_GE(H5Dclose(native), 0);
    EXPECT_EQ(vx::dataset_write_transfer_list(big, H5T_NATIVE_DOUBLE, n), converting);
    EXPECT_EQ(vx::dataset_write_transfer_list(native, H5T_NATIVE_DOUBLE, n), H5P_DEFAULT);
#if !H5_VERSION_GE(1, 14, 0)
    EXPECT_NE(converting, H5P_DEFAULT);
#endif
}

}  // namespace
