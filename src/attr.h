// Attribute helpers (the H5ATTR group): write, find and read HDF5 attributes on any object
// (file, group or dataset).  Plain functions over HDF5 identifiers; no Python objects, no state.
//
// Conventions:
// - 0 (or a count) on success, -1 on failure; nothing is printed by these functions beyond
//   what HDF5's automatic error printing does (left as the process set it).
// - On failure every identifier opened and buffer allocated here is released, and text or
//   array outputs are set back to null, so the caller frees nothing after a -1.
// - Text handed back by H5ATTRget_attribute_string, and the array and strings handed back by
//   H5ATTRget_attribute_vlen_string_array, belong to the caller, who releases each with the
//   system's free().  A type handed back by H5ATTRget_type_ndims is the caller's to close.
#pragma once

#include <cstddef>
#include <cstdint>

#include <hdf5.h>

// Character-set number that leaves HDF5's default character set on string attributes.
#ifndef CSET_DEFAULT
#define CSET_DEFAULT 16
#endif

// Writes an attribute of type `type_id` named `attr_name` on `obj_id`, replacing one of that
// name whatever its old type or shape.  Rank 0 gives a scalar dataspace (`dims` is not read),
// otherwise a simple dataspace of `rank` dimensions `dims`.  `attr_data` is written in
// `type_id`.  The new value is written under a temporary name first and only then takes the
// place of the old one: when creating or writing the new value fails, the old attribute is
// still there, unchanged.
herr_t H5ATTRset_attribute(hid_t obj_id, const char* attr_name, hid_t type_id, uint64_t rank,
                           const hsize_t* dims, const void* attr_data);

// Writes a fixed-length, NUL-terminated one-byte string attribute of `attr_size` bytes taken
// from `attr_data`, replacing one of that name (as H5ATTRset_attribute, without losing the old
// value on failure).  `cset` 0 (ASCII) or 1 (UTF-8) sets the character set, any other number
// (CSET_DEFAULT) leaves HDF5's default.  A size of 0 writes an attribute with a null dataspace.
herr_t H5ATTRset_attribute_string(hid_t obj_id, const char* attr_name, const char* attr_data,
                                  hsize_t attr_size, int cset);

// 1 when `loc_id` has an attribute named `attr_name`, 0 when not, negative on failure.
// Iterates on the creation-order index when the object tracks creation order, on the name
// index otherwise (objects with dense attribute storage and no creation-order index cannot be
// iterated in creation order).
int H5ATTRfind_attribute(hid_t loc_id, const char* attr_name);

// Reads the whole attribute into `data` in the memory type `type_id`.  0/-1.
herr_t H5ATTRget_attribute(hid_t loc_id, const char* attr_name, hid_t type_id, void* data);

// Reads a scalar (or null-dataspace) string attribute.  `*data` receives a malloc'd,
// NUL-terminated buffer (caller frees it with free()); `*cset`, when `cset` is not null, its
// character set.  Returns the length: strlen for a variable-length string, the stored width
// (padding included) for a fixed-length one, 0 for a null dataspace.  Returns -1 with `*data`
// null when the attribute is not a string type, when it holds more than one element, or when
// its string kind cannot be determined.
int64_t H5ATTRget_attribute_string(hid_t loc_id, const char* attr_name, char** data, int* cset);

// Reads an attribute of rank >= 1 whose type is a variable-length string.  `*data` receives a
// malloc'd array of n malloc'd strings (caller frees each and the array with free()) and the
// result is n, the product of the dimensions.  Returns -1 with `*data` null for a scalar or
// null dataspace, or a type that is not a variable-length string.
int64_t H5ATTRget_attribute_vlen_string_array(hid_t loc_id, const char* attr_name, char*** data,
                                              int* cset);

// Stores the attribute's type (open, the caller closes it), its class, size and rank.  On
// failure nothing stays open, `*type_id` is negative and the result is -1.
herr_t H5ATTRget_type_ndims(hid_t loc_id, const char* attr_name, hid_t* type_id,
                            H5T_class_t* class_id, size_t* type_size, int* rank);

// Stores the attribute's current extent into `dims`, which holds room for the attribute's rank
// (as given by H5ATTRget_type_ndims).  0/-1.
herr_t H5ATTRget_dims(hid_t loc_id, const char* attr_name, hsize_t* dims);

// How to iterate the attributes of `loc_id` (used by H5ATTRfind_attribute and Aiterate):
// by creation order, increasing, when the object tracks it (without a creation-order index only
// increasing order sorts); otherwise on the name index in native order, which every object has
// and which visits compact attributes in their stored order.
namespace vx {
struct AttrIteration {
    H5_index_t index;
    H5_iter_order_t order;
};
AttrIteration attr_iteration(hid_t loc_id);
}  // namespace vx

// H5Aiterate2 callback: 1 (stop, found) when `name` equals the NUL-terminated text `op_data`
// byte for byte, else 0.
herr_t attr_match_cb(hid_t loc_id, const char* name, const H5A_info_t* ainfo, void* op_data);
