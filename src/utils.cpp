// Utility helpers that build Python objects or probe objects: group and attribute listing,
// object and link probes, dataset information, HDF5 version.  See utils.h.
#include "utils.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "vellix/pyref.h"
#include "attr.h"
#include "extent.h"
#include "vellix/guard.h"
#include "vellix/h5handle.h"
#include "chunk/write_check.h"

namespace {

// Sets HDF5ExtError (the Python layer's class; RuntimeError when it cannot be imported) with
// `msg`.  Called before any HDF5 cleanup so that the exception sees the error stack.
void set_hdf5_error(const std::string& msg) {
    vx::PyRef mod(PyImport_ImportModule("vellix.exceptions"));
    vx::PyRef cls;
    if (mod) cls.reset(PyObject_GetAttrString(mod.get(), "HDF5ExtError"));
    if (cls && PyType_Check(cls.get()) &&
        PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.get()),
                         reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
        PyErr_Clear();
        PyErr_SetString(cls.get(), msg.c_str());
        return;
    }
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, msg.c_str());
}

std::string quoted(const char* name) {
    return std::string("'") + (name ? name : "") + "'";
}

enum MemberList { GROUPS = 0, LEAVES = 1, LINKS = 2, UNKNOWN = 3 };

struct GroupListing {
    PyObject* lists[4];
    bool python_failed = false;  // a Python exception is set
    std::string hdf5_failure;    // non-empty when classifying a member failed in HDF5
};

struct AttrListing {
    PyObject* list;
    bool python_failed = false;
};

// Turns a C++ exception stopped in a listing callback into a Python exception (the callback
// runs with the interpreter lock held): MemoryError when an allocation failed.
void set_callback_error(const char* what) noexcept {
    if (std::strcmp(what, "out of memory") == 0)
        PyErr_NoMemory();
    else
        PyErr_SetString(PyExc_RuntimeError, what);
}

int append_name(PyObject* list, const char* name) {
    vx::PyRef s(PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(std::strlen(name)), "strict"));
    if (!s) return -1;
    return PyList_Append(list, s.get());
}

}  // namespace

// ---------------------------------------------------------------- listing

namespace {

herr_t list_member(hid_t loc_id, const char* name, const vx_H5L_info_t* linfo, GroupListing* st) {
    int which = UNKNOWN;
    switch (linfo->type) {
        case H5L_TYPE_HARD: {
            H5G_stat_t statbuf;
            if (H5Gget_objinfo(loc_id, name, 0, &statbuf) < 0) {
                st->hdf5_failure =
                    std::string("Unable to get the object type of member ") + quoted(name);
                return -1;
            }
            switch (statbuf.type) {
                case H5G_GROUP: which = GROUPS; break;
                case H5G_DATASET: which = LEAVES; break;
                case H5G_TYPE: return 0;  // named datatypes are not listed
                case H5G_UNKNOWN: which = UNKNOWN; break;
                default: which = LINKS; break;
            }
            break;
        }
        case H5L_TYPE_SOFT:
        case H5L_TYPE_EXTERNAL: which = LINKS; break;
        default: which = UNKNOWN; break;
    }
    if (append_name(st->lists[which], name) < 0) {
        st->python_failed = true;
        return -1;
    }
    return 0;
}

}  // namespace

// HDF5 calls it from its C frames: no exception leaves it.
herr_t litercb(hid_t loc_id, const char* name, const vx_H5L_info_t* linfo, void* data) {
    auto* st = static_cast<GroupListing*>(data);
    return vx::nothrow(
        herr_t{-1}, [&] { return list_member(loc_id, name, linfo, st); },
        [&](const char* what) {
            set_callback_error(what);
            st->python_failed = true;
        });
}

PyObject* Giterate(hid_t parent_id, hid_t /*loc_id*/, const char* name) {
    if (name == nullptr) {
        PyErr_SetString(PyExc_ValueError, "group name must not be null");
        return nullptr;
    }
    vx::PyRef lists[4];
    GroupListing st;
    for (int i = 0; i < 4; ++i) {
        lists[i].reset(PyList_New(0));
        if (!lists[i]) return nullptr;
        st.lists[i] = lists[i].get();
    }
    hsize_t idx = 0;
    const herr_t rc = vx_H5Literate_by_name(parent_id, name, H5_INDEX_NAME, H5_ITER_NATIVE, &idx,
                                            litercb, &st, H5P_DEFAULT);
    if (st.python_failed) return nullptr;
    if (!st.hdf5_failure.empty()) {
        set_hdf5_error(st.hdf5_failure + " in group " + quoted(name));
        return nullptr;
    }
    if (rc < 0) {
        set_hdf5_error("Unable to iterate over the members of group " + quoted(name));
        return nullptr;
    }
    return PyTuple_Pack(4, lists[0].get(), lists[1].get(), lists[2].get(), lists[3].get());
}

herr_t attr_list_cb(hid_t, const char* name, const H5A_info_t*, void* data) {
    auto* st = static_cast<AttrListing*>(data);
    return vx::nothrow(
        herr_t{-1},
        [&] {
            if (append_name(st->list, name) < 0) {
                st->python_failed = true;
                return herr_t{-1};
            }
            return herr_t{0};
        },
        [&](const char* what) {
            set_callback_error(what);
            st->python_failed = true;
        });
}

PyObject* Aiterate(hid_t loc_id) {
    vx::PyRef list(PyList_New(0));
    if (!list) return nullptr;
    AttrListing st{list.get()};
    const vx::AttrIteration how = vx::attr_iteration(loc_id);
    hsize_t idx = 0;
    const herr_t rc = H5Aiterate2(loc_id, how.index, how.order, &idx, attr_list_cb, &st);
    if (st.python_failed) return nullptr;
    if (rc < 0) {
        set_hdf5_error("Unable to iterate over the attributes of the object");
        return nullptr;
    }
    return list.release();
}

// ---------------------------------------------------------------- probes

int get_objinfo(hid_t loc_id, const char* name) {
    H5G_stat_t statbuf;
    herr_t rc;
    {
        vx::ErrorPrintingSuspended quiet;
        rc = H5Gget_objinfo(loc_id, name, 0, &statbuf);
        // A missing node is an answer here, not an error: leave no stack behind (a
        // thread that exits with entries on its stack leaks them).
        if (rc < 0) H5Eclear2(H5E_DEFAULT);
    }
    return rc < 0 ? -2 : static_cast<int>(statbuf.type);
}

int get_linkinfo(hid_t loc_id, const char* name) {
    vx_H5L_info_t linfo;
    herr_t rc;
    {
        vx::ErrorPrintingSuspended quiet;
        // A missing link is a frequent answer (a table looks for its index group at every
        // append): H5Lexists gives it without HDF5 recording an error first.  It fails where
        // a group on the way is missing; H5Lget_info then answers as before.
        const htri_t exists = H5Lexists(loc_id, name, H5P_DEFAULT);
        if (exists == 0) return -2;
        if (exists < 0) H5Eclear2(H5E_DEFAULT);
        rc = vx_H5Lget_info(loc_id, name, &linfo, H5P_DEFAULT);
        // A missing node is an answer here, not an error: leave no stack behind (a
        // thread that exits with entries on its stack leaks them).
        if (rc < 0) H5Eclear2(H5E_DEFAULT);
    }
    return rc < 0 ? -2 : static_cast<int>(linfo.type);
}

// ---------------------------------------------------------------- dataset information

PyObject* get_filter_names(hid_t loc_id, const char* dset_name) {
    vx::Hid dset(H5Dopen2(loc_id, dset_name, H5P_DEFAULT));
    if (!dset) Py_RETURN_NONE;
    vx::Hid dcpl(H5Dget_create_plist(dset));
    if (!dcpl || H5Pget_layout(dcpl) != H5D_CHUNKED) Py_RETURN_NONE;
    const int nfilters = H5Pget_nfilters(dcpl);
    if (nfilters < 0) Py_RETURN_NONE;
    vx::PyRef filters(PyDict_New());
    if (!filters) return nullptr;
    constexpr size_t kMaxValues = 20;
    for (int i = 0; i < nfilters; ++i) {
        unsigned int flags = 0, config = 0;
        unsigned int values[kMaxValues] = {};
        size_t nvalues = kMaxValues;
        char name[256] = {};
        if (H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &nvalues, values, sizeof(name),
                           name, &config) < 0)
            Py_RETURN_NONE;
        name[sizeof(name) - 1] = '\0';
        // HDF5 reports how many values the filter has, which may exceed what it copied.
        if (nvalues > kMaxValues) nvalues = kMaxValues;
        vx::PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(nvalues)));
        if (!tuple) return nullptr;
        for (size_t j = 0; j < nvalues; ++j) {
            PyObject* v = PyLong_FromUnsignedLong(values[j]);
            if (!v) return nullptr;
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(j), v);
        }
        if (PyMapping_SetItemString(filters.get(), name, tuple.get()) < 0) return nullptr;
    }
    return filters.release();
}

H5T_class_t getHDF5ClassID(hid_t loc_id, const char* name, H5D_layout_t* layout, hid_t* type_id,
                           hid_t* dataset_id) {
    if (dataset_id) *dataset_id = H5I_INVALID_HID;
    if (type_id) *type_id = H5I_INVALID_HID;
    if (!layout || !type_id || !dataset_id) return H5T_NO_CLASS;
    vx::Hid dset(H5Dopen2(loc_id, name, H5P_DEFAULT));
    if (!dset) return H5T_NO_CLASS;
    vx::Hid type(H5Dget_type(dset));
    if (!type) return H5T_NO_CLASS;
    const H5T_class_t cls = H5Tget_class(type);
    if (cls == H5T_NO_CLASS) return H5T_NO_CLASS;
    vx::Hid dcpl(H5Dget_create_plist(dset));
    if (!dcpl) return H5T_NO_CLASS;
    const H5D_layout_t lay = H5Pget_layout(dcpl);
    if (lay == H5D_LAYOUT_ERROR) return H5T_NO_CLASS;
    *layout = lay;
    *type_id = type.release();
    *dataset_id = dset.release();
    return cls;
}

PyObject* H5UIget_info(hid_t loc_id, const char* dset_name, char* byteorder) {
    vx::Hid dset(H5Dopen2(loc_id, dset_name, H5P_DEFAULT));
    if (!dset) Py_RETURN_NONE;
    vx::Hid type(H5Dget_type(dset));
    if (!type) Py_RETURN_NONE;
    const H5T_class_t cls = H5Tget_class(type);
    if (cls == H5T_NO_CLASS) Py_RETURN_NONE;
    hsize_t dims[H5S_MAX_RANK];
    int rank;
    {
        vx::Hid space(H5Dget_space(dset));
        if (!space) Py_RETURN_NONE;
        rank = H5Sget_simple_extent_ndims(space);
        if (rank < 0 || rank > H5S_MAX_RANK) Py_RETURN_NONE;
        if (H5Sget_simple_extent_dims(space, dims, nullptr) < 0) Py_RETURN_NONE;
    }
    vx::PyRef shape(PyTuple_New(rank));
    if (!shape) return nullptr;
    for (int i = 0; i < rank; ++i) {
        PyObject* d = PyLong_FromUnsignedLongLong(dims[i]);
        if (!d) return nullptr;
        PyTuple_SET_ITEM(shape.get(), i, d);
    }
    switch (cls) {
        case H5T_INTEGER:
        case H5T_FLOAT:
        case H5T_TIME:
        case H5T_BITFIELD:
        case H5T_ENUM: {
            const H5T_order_t order = H5Tget_order(type);
            if (order == H5T_ORDER_LE) {
                std::strcpy(byteorder, "little");
            } else if (order == H5T_ORDER_BE) {
                std::strcpy(byteorder, "big");
            } else {
                std::fprintf(stderr, "Error: unsupported byteorder: %d\n", static_cast<int>(order));
                Py_RETURN_NONE;
            }
            break;
        }
        default: std::strcpy(byteorder, "irrelevant"); break;
    }
    return shape.release();
}

herr_t truncate_dset(hid_t dataset_id, int maindim, hsize_t size) {
    vx::Hid space(H5Dget_space(dataset_id));
    if (!space) return -1;
    const int rank = H5Sget_simple_extent_ndims(space);
    if (rank < 0 || rank > H5S_MAX_RANK) return -1;
    if (rank == 0) {
        std::puts("A scalar Array cannot be truncated!.");
        return -1;
    }
    if (maindim < 0 || maindim >= rank) return -1;
    hsize_t dims[H5S_MAX_RANK];
    if (H5Sget_simple_extent_dims(space, dims, nullptr) < 0) return -1;
    hsize_t old_dims[H5S_MAX_RANK];
    std::memcpy(old_dims, dims, sizeof dims);
    dims[maindim] = size;
    // Closed first: closing it after a failure would clear the error stack the caller raises.
    if (space.close() < 0) return -1;
    // HDF5 fills the part a smaller extent cuts off a chunk, reading the chunk back.
    if (vx::prepare_extent_change(dataset_id, rank, old_dims, dims) != 0) return -1;
    if (vx::change_extent(dataset_id, dims) < 0) return -1;
    return 0;
}

// ---------------------------------------------------------------- file and version

herr_t set_cache_size(hid_t file_id, size_t size) {
    H5AC_cache_config_t config;
    std::memset(&config, 0, sizeof(config));
    config.version = 1;  // H5AC__CURR_CACHE_CONFIG_VERSION
    // Writing back a record the library did not fill would configure the cache from garbage.
    if (H5Fget_mdc_config(file_id, &config) < 0) return -1;
    config.set_initial_size = true;
    config.initial_size = size;
    return H5Fset_mdc_config(file_id, &config);
}

PyObject* getHDF5VersionInfo() {
    const long number = H5_VERS_MAJOR * 65536L + H5_VERS_MINOR * 256L + H5_VERS_RELEASE;
    char text[16];
    std::snprintf(text, sizeof(text), "%d.%d.%d", H5_VERS_MAJOR, H5_VERS_MINOR, H5_VERS_RELEASE);
    return Py_BuildValue("(ls)", number, text);
}

// ---------------------------------------------------------------- names

namespace {

PyObject* names_into(PyObject* seq, bool is_tuple, char* buffer[], int nelements) {
    vx::PyRef out(seq);
    if (!out) return nullptr;
    for (int i = 0; i < nelements; ++i) {
        if (buffer[i] == nullptr) {
            PyErr_SetString(PyExc_ValueError, "null name in a list of names");
            return nullptr;
        }
        PyObject* s = PyUnicode_DecodeUTF8(
            buffer[i], static_cast<Py_ssize_t>(std::strlen(buffer[i])), "strict");
        if (!s) return nullptr;
        if (is_tuple)
            PyTuple_SET_ITEM(out.get(), i, s);
        else
            PyList_SET_ITEM(out.get(), i, s);
    }
    return out.release();
}

}  // namespace

PyObject* createNamesTuple(char* buffer[], int nelements) {
    if (nelements < 0 || (nelements > 0 && buffer == nullptr)) {
        PyErr_SetString(PyExc_ValueError, "invalid list of names");
        return nullptr;
    }
    return names_into(PyTuple_New(nelements), true, buffer, nelements);
}

PyObject* createNamesList(char* buffer[], int nelements) {
    if (nelements < 0 || (nelements > 0 && buffer == nullptr)) {
        PyErr_SetString(PyExc_ValueError, "invalid list of names");
        return nullptr;
    }
    return names_into(PyList_New(nelements), false, buffer, nelements);
}

herr_t qn_H5Pset_fapl_direct(hid_t, size_t, size_t, size_t) {
    return -1;
}

herr_t qn_H5Pset_fapl_windows(hid_t) {
    return -1;
}
