// Utility helpers shared by the extension modules: group and attribute listing, object and
// link probes, dataset information, byte orders, the half-precision and complex types,
// strided-range lengths, truncation, metadata cache size, HDF5 version and Time64 conversion.
//
// Functions returning PyObject* build Python objects and must be called with the interpreter
// lock held; the others use no Python object.  Plain functions return a non-negative value on
// success and a negative one on failure.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include <hdf5.h>

#include "vellix/h5compat.h"

// ---------------------------------------------------------------- listing and probes

// Lists the members of the group `name` under `parent_id` (`loc_id` is not read) as a new
// tuple of four lists of str: (groups, leaves, links, unknown).  Named datatypes are not listed.
// On failure returns NULL with a Python exception set: HDF5ExtError from vellix.exceptions
// (RuntimeError when that cannot be imported) when HDF5 fails to iterate or classify a member,
// UnicodeDecodeError for a member name that is not valid UTF-8.  A partial listing is never
// returned.
PyObject* Giterate(hid_t parent_id, hid_t loc_id, const char* name);

// Link-iteration callback of Giterate (`data` is its private state); 0 go on, -1 stop.
herr_t litercb(hid_t loc_id, const char* name, const vx_H5L_info_t* linfo, void* data);

// The names of the attributes of `loc_id` as a new list of str: in creation order when the
// object tracks it, else in the name index's native order (stored order for attributes in the
// object header, hash order for dense storage).  Failure as Giterate: NULL with an exception
// set (HDF5ExtError / RuntimeError, or UnicodeDecodeError); never a partial list.
PyObject* Aiterate(hid_t loc_id);

// Attribute-iteration callback of Aiterate (`data` is its private state); 0 go on, -1 stop.
herr_t attr_list_cb(hid_t loc_id, const char* name, const H5A_info_t* ainfo, void* data);

// H5G_obj_t of `name` under `loc_id`, links not followed (-1 unknown, 0 group, 1 dataset,
// 2 named datatype, 3 soft link, 4 user-defined link), or -2 when HDF5 cannot tell.
// Suspends HDF5's error printing around the probe: a missing name prints nothing.
int get_objinfo(hid_t loc_id, const char* name);

// H5L_type_t of the link `name` under `loc_id` (0 hard, 1 soft, 64 external, ...), or -2.
// Suspends error printing like get_objinfo.
int get_linkinfo(hid_t loc_id, const char* name);

// ---------------------------------------------------------------- dataset information

// {filter name: tuple of its parameter values (int)} for the chunked dataset `dset_name`
// under `loc_id`; None when it cannot be opened or is not chunked.  NULL with an exception
// set only when building the Python objects fails.
PyObject* get_filter_names(hid_t loc_id, const char* dset_name);

// Opens the dataset `name` into `*dataset_id`, its type into `*type_id`, its layout into
// `*layout`, and returns the type's class; on success the dataset and the type belong to the
// caller.  Returns -1 (H5T_NO_CLASS) with nothing left open when any step fails.
H5T_class_t getHDF5ClassID(hid_t loc_id, const char* name, H5D_layout_t* layout, hid_t* type_id,
                           hid_t* dataset_id);

// Shape tuple of the dataset `dset_name`; writes its byte order ("little", "big" or
// "irrelevant") into `byteorder` (room for at least 12 bytes).  None when the dataset cannot be
// read or its byte order is unsupported; NULL with an exception set when building the tuple fails.
PyObject* H5UIget_info(hid_t loc_id, const char* dset_name, char* byteorder);

// Sets the extent of dimension `maindim` of `dataset_id` to `size` (smaller truncates, larger
// extends).  A scalar dataset prints "A scalar Array cannot be truncated!." and fails.  0/-1.
herr_t truncate_dset(hid_t dataset_id, int maindim, hsize_t size);

// Number of items from `lo` (included) to `hi` (excluded) by `step` (>= 1; a step of 0 is
// treated as 1); 0 when lo >= hi.
hsize_t get_len_of_range(hsize_t lo, hsize_t hi, hsize_t step);

// ---------------------------------------------------------------- byte orders and types

// 1 when `type_id` is a compound of exactly two FLOAT members named "r" and "i" (or an array
// type of such a compound), else 0.
int is_complex(hid_t type_id);

// Writes "little" (returns 0), "big" (1), "irrelevant" (4) or "unsupported" (-1, also printed
// on stderr) into `byteorder`, which holds at least 12 bytes.  Complex types answer by their
// first member.
herr_t get_order(hid_t type_id, char* byteorder);

// Sets the order from "little" or "big"; "irrelevant" and complex types are left alone (0);
// other text prints an error on stderr and returns -1.
herr_t set_order(hid_t type_id, const char* byteorder);

// IEEE half precision (2 bytes).  `byteorder` null: native, "little": little-endian, other
// text: big-endian.  New identifier (caller closes) or negative.
hid_t create_ieee_float16(const char* byteorder);

// 16-byte binary128-layout float derived from a double (no caller in the system).
hid_t create_ieee_quadprecision_float(const char* byteorder);

// Compounds {"r", "i"} of two IEEE floats: 4+4 and 8+8 bytes.  `byteorder` as for float16.
hid_t create_ieee_complex64(const char* byteorder);
hid_t create_ieee_complex128(const char* byteorder);

// Compounds {"r", "i"} of two native long doubles, 12+12 and 16+16 bytes.  `byteorder` must
// not be null: "little"/"big" force that order, other text keeps the native one.  For complex192,
// where the native long double is wider than 12 bytes (x86-64), the member is the 80-bit
// x87 extended type fitted to 12 bytes (precision 80, padding above); where the native long
// double has more than 96 significant bits (binary128) the type is refused (negative result).
hid_t create_ieee_complex192(const char* byteorder);
hid_t create_ieee_complex256(const char* byteorder);

// Precision of the first member of a complex compound; negative on failure.
int get_complex_precision(hid_t type_id);

// ---------------------------------------------------------------- file, version, time

// Sets the initial size of the file's metadata cache; HDF5's result of the set call.
herr_t set_cache_size(hid_t file_id, size_t size);

// New tuple (version number, version text) of the HDF5 headers built with, e.g.
// (68104, "1.10.8"); NULL with an exception set on failure.
PyObject* getHDF5VersionInfo();

// Converts Time64 values in place.  Record k starts at base + byteoffset + k * bytestride and
// holds `nelements` consecutive 8-byte values.  `sense` 0: float64 seconds -> packed int64
// (seconds in the upper 32 bits, microseconds in the lower 32, both signed and carrying the
// value's sign); other: packed -> float64 seconds.  Seconds outside the signed 32-bit range
// saturate to its limits; NaN packs to 0.  Nothing happens for nrecords <= 0.
void conv_float64_timeval32(void* base, size_t byteoffset, size_t bytestride, int64_t nrecords,
                            uint64_t nelements, int sense);

// Nearest 64-bit integer, halves rounded away from zero; saturates outside the int64 range,
// 0 for NaN.
int64_t round_half_away(double x);

// New tuple / list of str from `nelements` NUL-terminated texts; NULL with an exception set
// on failure.  (No caller in the system.)
PyObject* createNamesTuple(char* buffer[], int nelements);
PyObject* createNamesList(char* buffer[], int nelements);

// Stubs for drivers this build does not offer: always -1.
herr_t qn_H5Pset_fapl_direct(hid_t fapl_id, size_t alignment, size_t block_size, size_t cbuf_size);
herr_t qn_H5Pset_fapl_windows(hid_t fapl_id);
