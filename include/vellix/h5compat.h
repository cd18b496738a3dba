// HDF5 compatibility: the links, object information and variable-length memory calls the
// code makes, mapped onto the current interface of the installed library (1.10.8 on Debian
// 12, 1.14 on Debian 13), so that neither build calls an interface 1.12 deprecated.  Always
// call explicitly versioned names (H5Eset_auto2, H5Z_class2_t, H5Dopen2 ...): Debian's build
// maps unversioned names onto the 1.8 interface.
#pragma once

#include <hdf5.h>

#include <ctime>

#if H5_VERSION_GE(1, 12, 0)
// The code reads a link's type and value size only, never a hard link's target (an address
// in version 1, a token in version 2), so version 2 serves it unchanged.
using vx_H5L_info_t = H5L_info2_t;
using vx_H5L_iterate_t = H5L_iterate2_t;
#define vx_H5Lget_info H5Lget_info2
#define vx_H5Literate_by_name H5Literate_by_name2
#define vx_H5Treclaim H5Treclaim
#else
// 1.10: the only link-info interface is the one 1.12 renamed to version 1.
using vx_H5L_info_t = H5L_info_t;
using vx_H5L_iterate_t = H5L_iterate_t;
#define vx_H5Lget_info H5Lget_info
#define vx_H5Literate_by_name H5Literate_by_name
// 1.10 frees variable-length data through the dataset interface only.
#define vx_H5Treclaim H5Dvlen_reclaim
#endif

// What the code reads of an object's header: the file address of the header (what makes
// two hard links the same object), its hard-link count, its times and its number of
// attributes.
struct vx_obj_info_t {
    haddr_t addr;
    unsigned rc;
    time_t atime, mtime, ctime, btime;
    hsize_t num_attrs;
};

// Fills `out` for the object `obj_id`; a negative value when HDF5 fails.  Only the fields
// above are asked for (the header's sizes cost a walk over its messages).
inline herr_t vx_get_obj_info(hid_t obj_id, vx_obj_info_t* out) {
    constexpr unsigned fields = H5O_INFO_BASIC | H5O_INFO_TIME | H5O_INFO_NUM_ATTRS;
#if H5_VERSION_GE(1, 12, 0)
    // 1.12 names objects by a token; in the native file format that token holds the
    // header's address, which the native connector gives back.
    H5O_info2_t info;
    if (H5Oget_info3(obj_id, &info, fields) < 0) return -1;
    if (H5VLnative_token_to_addr(obj_id, info.token, &out->addr) < 0) return -1;
#else
    H5O_info_t info;
    if (H5Oget_info2(obj_id, &info, fields) < 0) return -1;
    out->addr = info.addr;
#endif
    out->rc = info.rc;
    out->atime = info.atime;
    out->mtime = info.mtime;
    out->ctime = info.ctime;
    out->btime = info.btime;
    out->num_attrs = info.num_attrs;
    return 0;
}

// The version of the object header of `obj_id` (1: the old format, 2: the newer one) into
// `*version`; a negative value when HDF5 fails.
inline herr_t vx_get_obj_header_version(hid_t obj_id, unsigned* version) {
#if H5_VERSION_GE(1, 12, 0)
    H5O_native_info_t info;
    if (H5Oget_native_info(obj_id, &info, H5O_NATIVE_INFO_HDR) < 0) return -1;
#else
    H5O_info_t info;
    if (H5Oget_info2(obj_id, &info, H5O_INFO_HDR) < 0) return -1;
#endif
    *version = info.hdr.version;
    return 0;
}
