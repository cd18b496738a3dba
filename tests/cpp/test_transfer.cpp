// Transfer lists for converting writes: a conversion buffer that holds the whole write (never
// strips), the default list where nothing converts or the write is large, one list per size
// class made once.
#include <gtest/gtest.h>

#include <algorithm>

#include "transfer.h"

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

}  // namespace
