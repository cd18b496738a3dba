// Attribute helpers: see attr.h.
#include "attr.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vellix/guard.h"
#include "vellix/h5handle.h"

namespace {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// A name for a scratch attribute on `obj_id` that no attribute has yet; empty on failure.
std::string free_attr_name(hid_t obj_id, const char* role, const char* attr_name) {
    for (unsigned k = 0; k < 1000; ++k) {
        std::string name = std::string("_vx_") + role + "_" + std::to_string(k) + "_" + attr_name;
        htri_t e = H5Aexists(obj_id, name.c_str());
        if (e < 0) return {};
        if (e == 0) return name;
    }
    return {};
}

// Attribute creation-order flags of an object (H5P_CRT_ORDER_*), 0 when it has none or they
// cannot be read.
unsigned attr_crt_order_flags(hid_t loc_id) {
    vx::Hid plist;
    switch (H5Iget_type(loc_id)) {
        case H5I_FILE: {
            vx::Hid root(H5Gopen2(loc_id, "/", H5P_DEFAULT));
            if (!root) return 0;
            plist.reset(H5Gget_create_plist(root));
            break;
        }
        case H5I_GROUP: plist.reset(H5Gget_create_plist(loc_id)); break;
        case H5I_DATASET: plist.reset(H5Dget_create_plist(loc_id)); break;
        case H5I_DATATYPE: {
            // Only committed types have attributes (and a creation list).
            if (H5Tcommitted(loc_id) <= 0) return 0;
            plist.reset(H5Tget_create_plist(loc_id));
            break;
        }
        default: return 0;
    }
    unsigned flags = 0;
    if (!plist || H5Pget_attr_creation_order(plist, &flags) < 0) return 0;
    return flags;
}

// Creates the attribute `name` and writes `data` (not transferred when null); on failure
// nothing of it is left.
herr_t create_written(hid_t obj_id, const char* name, hid_t type_id, hid_t space_id,
                      const void* data) {
    vx::Hid attr(H5Acreate2(obj_id, name, type_id, space_id, H5P_DEFAULT, H5P_DEFAULT));
    if (!attr) return -1;
    bool ok = (data == nullptr || H5Awrite(attr, type_id, data) >= 0);
    ok = (attr.close() >= 0) && ok;
    if (!ok) {
        H5Adelete(obj_id, name);
        return -1;
    }
    return 0;
}

// An attribute's value held in memory (in its own type) so that it can be written back.
class SavedAttribute {
public:
    ~SavedAttribute() {
        if (type_ && space_ && !data_.empty())
            vx_H5Treclaim(type_, space_, H5P_DEFAULT, data_.data());
    }
    bool save(hid_t obj_id, const char* name) {
        vx::Hid attr(H5Aopen(obj_id, name, H5P_DEFAULT));
        if (!attr) return false;
        type_.reset(H5Aget_type(attr));
        space_.reset(H5Aget_space(attr));
        if (!type_ || !space_) return false;
        const hssize_t n = H5Sget_simple_extent_npoints(space_);
        const size_t size = H5Tget_size(type_);
        if (n < 0 || size == 0) return false;
        if (n > 0) {
            if (static_cast<uint64_t>(n) > SIZE_MAX / size) return false;
            data_.assign(static_cast<size_t>(n) * size, 0);
            if (H5Aread(attr, type_, data_.data()) < 0) {
                data_.clear();  // nothing to reclaim
                return false;
            }
        }
        return attr.close() >= 0;
    }
    herr_t restore(hid_t obj_id, const char* name) const {
        return create_written(obj_id, name, type_, space_, data_.empty() ? nullptr : data_.data());
    }

private:
    vx::Hid type_, space_;
    std::vector<unsigned char> data_;
};

// Replaces the attribute `attr_name` of `obj_id` by a new one of `type_id` and `space_id`
// holding `data` (not transferred when null), so that a failure leaves the object as it was.
//
// The new value is created and written under a scratch name before the old one is touched;
// then the old one steps aside under a second scratch name, the new one takes the name, and
// the old one is dropped, each step undone when the next fails.  Objects with an attribute
// creation-order index are the exception: HDF5 (1.10) leaves a renamed attribute out of that
// index once attributes are in dense storage, so there the old value is kept in memory instead
// and written back when the new one cannot take its place.
herr_t replace_attribute(hid_t obj_id, const char* attr_name, hid_t type_id, hid_t space_id,
                         const void* data) {
    if (!attr_name || !*attr_name) return -1;
    const std::string tmp = free_attr_name(obj_id, "new", attr_name);
    if (tmp.empty()) return -1;
    if (create_written(obj_id, tmp.c_str(), type_id, space_id, data) < 0) return -1;
    const int found = H5ATTRfind_attribute(obj_id, attr_name);
    if (found < 0) {
        H5Adelete(obj_id, tmp.c_str());
        return -1;
    }

    if (attr_crt_order_flags(obj_id) & H5P_CRT_ORDER_INDEXED) {
        // The new value is known to be creatable and writable: drop the trial copy.
        if (H5Adelete(obj_id, tmp.c_str()) < 0) return -1;
        SavedAttribute saved;
        if (found) {
            if (!saved.save(obj_id, attr_name)) return -1;
            if (H5Adelete(obj_id, attr_name) < 0) return -1;
        }
        if (create_written(obj_id, attr_name, type_id, space_id, data) < 0) {
            if (found) saved.restore(obj_id, attr_name);
            return -1;
        }
        return 0;
    }

    if (found == 0) {
        if (H5Arename(obj_id, tmp.c_str(), attr_name) < 0) {
            H5Adelete(obj_id, tmp.c_str());
            return -1;
        }
        return 0;
    }
    // Keep the old value aside until the new one carries the name.
    const std::string old = free_attr_name(obj_id, "old", attr_name);
    if (old.empty() || H5Arename(obj_id, attr_name, old.c_str()) < 0) {
        H5Adelete(obj_id, tmp.c_str());
        return -1;
    }
    if (H5Arename(obj_id, tmp.c_str(), attr_name) < 0) {
        H5Arename(obj_id, old.c_str(), attr_name);
        H5Adelete(obj_id, tmp.c_str());
        return -1;
    }
    if (H5Adelete(obj_id, old.c_str()) < 0) {
        // The new value is in place but the old one could not be dropped: undo, so that the
        // failure leaves the object as it was.
        if (H5Arename(obj_id, attr_name, tmp.c_str()) >= 0 &&
            H5Arename(obj_id, old.c_str(), attr_name) >= 0)
            H5Adelete(obj_id, tmp.c_str());
        return -1;
    }
    return 0;
}

vx::Hid open_attr(hid_t loc_id, const char* attr_name) {
    return vx::Hid(H5Aopen_by_name(loc_id, ".", attr_name, H5P_DEFAULT, H5P_DEFAULT));
}

}  // namespace

// Creation order where the object tracks it.  Otherwise the name index: an object with dense
// attribute storage and no creation-order tracking has no creation-order index, and newer HDF5
// versions refuse to iterate one.
vx::AttrIteration vx::attr_iteration(hid_t loc_id) {
    if (attr_crt_order_flags(loc_id) & H5P_CRT_ORDER_TRACKED)
        return {H5_INDEX_CRT_ORDER, H5_ITER_INC};
    return {H5_INDEX_NAME, H5_ITER_NATIVE};
}

herr_t attr_match_cb(hid_t, const char* name, const H5A_info_t*, void* op_data) {
    // Handed to HDF5's C frames: nothing may throw out of it.
    return vx::nothrow(herr_t{-1}, [&] {
        return (name && op_data && std::strcmp(name, static_cast<const char*>(op_data)) == 0)
                   ? herr_t{1}
                   : herr_t{0};
    });
}

herr_t H5ATTRset_attribute(hid_t obj_id, const char* attr_name, hid_t type_id, uint64_t rank,
                           const hsize_t* dims, const void* attr_data) {
    if (rank > H5S_MAX_RANK || (rank > 0 && dims == nullptr)) return -1;
    vx::Hid space(rank == 0 ? H5Screate(H5S_SCALAR)
                            : H5Screate_simple(static_cast<int>(rank), dims, nullptr));
    if (!space) return -1;
    return replace_attribute(obj_id, attr_name, type_id, space, attr_data);
}

herr_t H5ATTRset_attribute_string(hid_t obj_id, const char* attr_name, const char* attr_data,
                                  hsize_t attr_size, int cset) {
    vx::Hid type(H5Tcopy(H5T_C_S1));
    if (!type) return -1;
    // Only ASCII (0) and UTF-8 (1) are set; any other number keeps the default.
    if (static_cast<unsigned>(cset) <= 1u && H5Tset_cset(type, static_cast<H5T_cset_t>(cset)) < 0)
        return -1;
    if (H5Tset_strpad(type, H5T_STR_NULLTERM) < 0) return -1;
    vx::Hid space;
    if (attr_size > 0) {
        if (attr_data == nullptr || H5Tset_size(type, attr_size) < 0) return -1;
        space.reset(H5Screate(H5S_SCALAR));
    } else {
        space.reset(H5Screate(H5S_NULL));
    }
    if (!space) return -1;
    herr_t rc =
        replace_attribute(obj_id, attr_name, type, space, attr_size > 0 ? attr_data : nullptr);
    if (space.close() < 0) rc = -1;
    if (type.close() < 0) rc = -1;
    return rc;
}

int H5ATTRfind_attribute(hid_t loc_id, const char* attr_name) {
    if (attr_name == nullptr) return -1;
    const vx::AttrIteration how = vx::attr_iteration(loc_id);
    hsize_t idx = 0;
    return H5Aiterate2(loc_id, how.index, how.order, &idx, attr_match_cb,
                       const_cast<char*>(attr_name));
}

herr_t H5ATTRget_attribute(hid_t loc_id, const char* attr_name, hid_t type_id, void* data) {
    vx::Hid attr = open_attr(loc_id, attr_name);
    if (!attr) return -1;
    bool ok = H5Aread(attr, type_id, data) >= 0;
    ok = (attr.close() >= 0) && ok;
    return ok ? 0 : -1;
}

int64_t H5ATTRget_attribute_string(hid_t loc_id, const char* attr_name, char** data, int* cset) {
    if (data == nullptr) return -1;
    *data = nullptr;
    vx::Hid attr = open_attr(loc_id, attr_name);
    if (!attr) return -1;
    vx::Hid type(H5Aget_type(attr));
    if (!type || H5Tget_class(type) != H5T_STRING) return -1;
    const htri_t is_vlen = H5Tis_variable_str(type);
    if (is_vlen < 0) return -1;  // the string kind decides the buffer layout: don't guess
    vx::Hid space(H5Aget_space(attr));
    if (!space) return -1;
    const H5S_class_t sclass = H5Sget_simple_extent_type(space);
    if (sclass == H5S_NO_CLASS) return -1;
    const bool null_space = (sclass == H5S_NULL);
    // One string only: the buffers below hold one element.
    if (!null_space && H5Sget_simple_extent_npoints(space) != 1) return -1;
    int out_cset = 0;
    if (cset) {
        const H5T_cset_t c = H5Tget_cset(type);
        if (c < 0) return -1;
        out_cset = static_cast<int>(c);
    }

    MallocPtr<char> text;
    int64_t length = 0;
    if (is_vlen) {
        char* vstr = nullptr;
        if (!null_space && H5Aread(attr, type, &vstr) < 0) return -1;
        if (vstr == nullptr) {  // null dataspace or a null string stored
            text.reset(static_cast<char*>(std::calloc(1, 1)));
            if (!text) return -1;
        } else {
            text.reset(vstr);  // allocated by HDF5 with the system's malloc
        }
        length = static_cast<int64_t>(std::strlen(text.get()));
    } else {
        const size_t size = null_space ? 0 : H5Tget_size(type);
        if (!null_space && size == 0) return -1;
        if (size > static_cast<size_t>(INT64_MAX) - 1) return -1;
        text.reset(static_cast<char*>(std::malloc(size + 1)));
        if (!text) return -1;
        if (size > 0 && H5Aread(attr, type, text.get()) < 0) return -1;
        text.get()[size] = '\0';
        length = static_cast<int64_t>(size);
    }
    if (type.close() < 0 || space.close() < 0 || attr.close() < 0) return -1;
    if (cset) *cset = out_cset;
    *data = text.release();
    return length;
}

int64_t H5ATTRget_attribute_vlen_string_array(hid_t loc_id, const char* attr_name, char*** data,
                                              int* cset) {
    if (data == nullptr) return -1;
    *data = nullptr;
    vx::Hid attr = open_attr(loc_id, attr_name);
    if (!attr) return -1;
    vx::Hid type(H5Aget_type(attr));
    if (!type || H5Tget_class(type) != H5T_STRING || H5Tis_variable_str(type) <= 0) return -1;
    int out_cset = 0;
    if (cset) {
        const H5T_cset_t c = H5Tget_cset(type);
        if (c < 0) return -1;
        out_cset = static_cast<int>(c);
    }
    vx::Hid space(H5Aget_space(attr));
    if (!space || H5Sget_simple_extent_type(space) != H5S_SIMPLE) return -1;
    const int rank = H5Sget_simple_extent_ndims(space);
    if (rank < 1) return -1;
    const hssize_t n = H5Sget_simple_extent_npoints(space);
    if (n < 0 || static_cast<uint64_t>(n) > SIZE_MAX / sizeof(char*) - 1) return -1;
    // calloc: entries HDF5 does not fill stay null; at least one slot so that a 0-element
    // attribute still hands back a non-null array.
    MallocPtr<char*> strings(
        static_cast<char**>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char*))));
    if (!strings) return -1;
    if (n > 0 && H5Aread(attr, type, strings.get()) < 0) return -1;
    char** s = strings.get();
    bool ok = true;
    for (hssize_t i = 0; i < n; ++i) {
        if (s[i] == nullptr) {  // a null string stored: hand back an empty text
            s[i] = static_cast<char*>(std::calloc(1, 1));
            if (!s[i]) ok = false;
        }
    }
    ok = (type.close() >= 0) && ok;
    ok = (space.close() >= 0) && ok;
    ok = (attr.close() >= 0) && ok;
    if (!ok) {
        for (hssize_t i = 0; i < n; ++i) std::free(s[i]);
        return -1;
    }
    if (cset) *cset = out_cset;
    *data = strings.release();
    return static_cast<int64_t>(n);
}

herr_t H5ATTRget_type_ndims(hid_t loc_id, const char* attr_name, hid_t* type_id,
                            H5T_class_t* class_id, size_t* type_size, int* rank) {
    if (type_id) *type_id = H5I_INVALID_HID;
    if (!type_id || !class_id || !type_size || !rank) return -1;
    vx::Hid attr = open_attr(loc_id, attr_name);
    if (!attr) return -1;
    vx::Hid type(H5Aget_type(attr));
    if (!type) return -1;
    const H5T_class_t cls = H5Tget_class(type);
    const size_t size = H5Tget_size(type);
    if (cls == H5T_NO_CLASS || size == 0) return -1;
    vx::Hid space(H5Aget_space(attr));
    if (!space) return -1;
    const int r = H5Sget_simple_extent_ndims(space);
    if (r < 0) return -1;
    if (space.close() < 0 || attr.close() < 0) return -1;
    *class_id = cls;
    *type_size = size;
    *rank = r;
    *type_id = type.release();
    return 0;
}

herr_t H5ATTRget_dims(hid_t loc_id, const char* attr_name, hsize_t* dims) {
    vx::Hid attr = open_attr(loc_id, attr_name);
    if (!attr) return -1;
    vx::Hid space(H5Aget_space(attr));
    if (!space) return -1;
    if (H5Sget_simple_extent_dims(space, dims, nullptr) < 0) return -1;
    if (space.close() < 0 || attr.close() < 0) return -1;
    return 0;
}
