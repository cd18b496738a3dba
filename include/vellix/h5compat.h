// HDF5 compatibility: the code is written against the 1.12 interface names for links and
// object information; this header maps them onto what the installed library offers
// (1.10.8 on Debian 12, 1.14 on Debian 13).  Always call explicitly versioned names
// (H5Eset_auto2, H5Z_class2_t, H5Dopen2 ...): Debian's build maps unversioned names
// onto the 1.8 interface.
#pragma once

#include <hdf5.h>

#if H5_VERSION_GE(1, 12, 0)
using vx_H5O_info_t = H5O_info1_t;
using vx_H5L_info_t = H5L_info1_t;
using vx_H5L_iterate_t = H5L_iterate1_t;
#define vx_H5Lget_info H5Lget_info1
#define vx_H5Literate_by_name H5Literate_by_name1
#define vx_H5Oget_info H5Oget_info1
#define vx_H5Oget_info_by_name H5Oget_info_by_name1
#else
// 1.10: the only link-info interface is the one 1.12 renamed to version 1.
using vx_H5O_info_t = H5O_info_t;
using vx_H5L_info_t = H5L_info_t;
using vx_H5L_iterate_t = H5L_iterate_t;
#define vx_H5Lget_info H5Lget_info
#define vx_H5Literate_by_name H5Literate_by_name
#define vx_H5Oget_info H5Oget_info1
#define vx_H5Oget_info_by_name H5Oget_info_by_name1
#endif
