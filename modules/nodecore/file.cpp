// File: opening and creating HDF5 files under every driver and mode, queries, flushing and
// closing.
#include "internal.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "utils.h"

namespace vx::nodecore {

namespace {

FileObject* as_file(PyObject* self) {
    return reinterpret_cast<FileObject*>(self);
}

bool driver_is(PyObject* driver, const char* name) {
    return driver != nullptr && PyUnicode_Check(driver) &&
           PyUnicode_CompareWithASCIIString(driver, name) == 0;
}

// params[key], or NULL with KeyError(key).  Borrowed.
PyObject* param_required(PyObject* params, const char* key) {
    PyObject* v = PyDict_GetItemString(params, key);
    if (v == nullptr && !PyErr_Occurred()) {
        PyRef k(PyUnicode_FromString(key));
        if (k) PyErr_SetObject(PyExc_KeyError, k.get());
    }
    return v;
}

// params.get(key, dflt).  Borrowed (dflt is borrowed too).
PyObject* param_get(PyObject* params, const char* key, PyObject* dflt) {
    PyObject* v = PyDict_GetItemString(params, key);
    return v ? v : dflt;
}

// Reads a required parameter as an unsigned value no larger than SIZE_MAX; returns 0 on success,
// or -1 with the error from param_required or to_unsigned set and *out left untouched.
int param_size_t(PyObject* params, const char* key, size_t* out) {
    PyObject* v = param_required(params, key);
    if (!v) return -1;
    uint64_t u = 0;
    if (to_unsigned(v, "size_t", SIZE_MAX, &u) < 0) return -1;
    *out = static_cast<size_t>(u);
    return 0;
}

// A split-driver extension reaches HDF5 as a printf-style template: only one "%s" is safe.
int check_split_template(PyObject* encoded, const char* key) {
    // Scans the whole bytes object by its stored length, so bytes after an embedded nul are
    // checked too. Trace: b"-%s.h5" counts 1 and passes; b"%s%s" counts 2; b"50%" or b"%d" sets
    // the count to 2 at the '%' and fails.
    const char* s = PyBytes_AS_STRING(encoded);
    Py_ssize_t n = PyBytes_GET_SIZE(encoded);
    int substitutions = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (s[i] != '%') continue;
        if (i + 1 < n && s[i + 1] == 's') {
            ++substitutions;
            // Skips the 's' as well, so "%ss" counts one substitution and the trailing 's' is
            // plain text.
            ++i;
            continue;
        }
        substitutions = 2;  // any other '%' is refused
        break;
    }
    if (substitutions > 1) {
        PyErr_Format(PyExc_ValueError,
                     "%s must contain at most one '%%s' and no other '%%' character: %R", key,
                     encoded);
        return -1;
    }
    return 0;
}

// The full name of one split member: the extension formatted with the name when it holds
// "%s", else the name followed by the extension.
PyRef split_member_name(PyObject* name, PyObject* ext) {
    // PyOS_FSPath accepts str, bytes or any os.PathLike. Its result is converted to the
    // extension's type so that the + or % below never mixes str with bytes.
    PyRef fs(PyOS_FSPath(name));
    if (!fs) return fs;
    // Example: name b"data" with ext "-m.h5" is decoded to "data" first, giving "data-m.h5".
    if (PyUnicode_Check(ext) && PyBytes_Check(fs.get()))
        fs.reset(PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(fs.get())));
    else if (PyBytes_Check(ext) && PyUnicode_Check(fs.get()))
        fs.reset(PyUnicode_EncodeFSDefault(fs.get()));
    if (!fs) return fs;
    bool has_s;
    // The presence test depends on the type: str uses Python containment, while bytes uses strstr,
    // which stops at the first nul byte.
    if (PyUnicode_Check(ext)) {
        PyRef pat(PyUnicode_FromString("%s"));
        if (!pat) return PyRef();
        int c = PySequence_Contains(ext, pat.get());
        if (c < 0) return PyRef();
        has_s = c == 1;
    } else if (PyBytes_Check(ext)) {
        has_s = std::strstr(PyBytes_AS_STRING(ext), "%s") != nullptr;
    } else {
        PyErr_Format(PyExc_TypeError, "expected str or bytes for a split extension, got %.200s",
                     Py_TYPE(ext)->tp_name);
        return PyRef();
    }
    // Example: name "data" with ext "%s.meta" gives "data.meta" through ext % (name,); ext "-m.h5"
    // has no "%s" and gives "data-m.h5" by concatenation.
    if (has_s) {
        PyRef args(PyTuple_Pack(1, fs.get()));
        if (!args) return PyRef();
        return PyRef(PyNumber_Remainder(ext, args.get()));
    }
    return PyRef(PyNumber_Add(fs.get(), ext));
}

// Looks up encode_filename through global() on every call and returns its result as a new
// reference, or NULL with the exception it raised.
PyObject* call_encode_filename(PyObject* value) {
    PyRef f = global("encode_filename");
    if (!f) return nullptr;
    return PyObject_CallOneArg(f.get(), value);
}

// Only success matters: the helper's return value is dropped, and any exception it raises becomes
// -1 with that exception left set.
int call_check_file_access(PyObject* name, PyObject* mode) {
    PyRef f = global("check_file_access");
    if (!f) return -1;
    PyRef r(PyObject_CallFunctionObjArgs(f.get(), name, mode, nullptr));
    return r ? 0 : -1;
}

// Returns 1, 0, or -1 with an exception. os.path.exists reports False for a path it cannot
// inspect, so such a path reads as absent rather than as an error.
int path_exists(PyObject* name) {
    PyRef os = global("os");
    if (!os) return -1;
    PyRef path(PyObject_GetAttrString(os.get(), "path"));
    if (!path) return -1;
    PyRef r(PyObject_CallMethod(path.get(), "exists", "(O)", name));
    if (!r) return -1;
    return PyObject_IsTrue(r.get());
}

// fmt goes through PyUnicode_FromFormat only when arg is given, so a message passed without arg
// may hold '%' freely; warnings.warn gets the default category.
int warn(const char* fmt, PyObject* arg) {
    PyRef msg(arg ? PyUnicode_FromFormat(fmt, arg) : PyUnicode_FromString(fmt));
    if (!msg) return -1;
    PyRef warnings = global("warnings");
    if (!warnings) return -1;
    PyRef r(PyObject_CallMethod(warnings.get(), "warn", "(O)", msg.get()));
    return r ? 0 : -1;
}

// ---------------------------------------------------------------- _g_new

PyObject* file_g_new(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    FileObject* self = as_file(self_obj);
    // name and pymode by position or keyword; every other keyword is a parameter.
    PyRef params(kwds ? PyDict_Copy(kwds) : PyDict_New());
    // params is a copy, so deleting name and pymode from it below leaves the caller's kwds
    // untouched.
    if (!params) return nullptr;
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // Example: _g_new("f.h5", "r") fills both slots from args; _g_new("f.h5", pymode="r") takes
    // pymode from the dict and removes it; giving name both ways is a TypeError.
    if (nargs > 2) {
        PyErr_Format(PyExc_TypeError, "_g_new() takes at most 2 positional arguments (%zd given)",
                     nargs);
        return nullptr;
    }
    PyRef name, pymode;
    const char* argnames[2] = {"name", "pymode"};
    PyRef* slots[2] = {&name, &pymode};
    for (int i = 0; i < 2; ++i) {
        PyObject* kv = PyDict_GetItemString(params.get(), argnames[i]);
        if (i < nargs) {
            if (kv) {
                PyErr_Format(PyExc_TypeError, "_g_new() got multiple values for argument '%s'",
                             argnames[i]);
                return nullptr;
            }
            *slots[i] = PyRef::borrow(PyTuple_GET_ITEM(args, i));
        } else if (kv) {
            *slots[i] = PyRef::borrow(kv);
            // Removed so that only true parameters such as DRIVER remain in P.
            if (PyDict_DelItemString(params.get(), argnames[i]) < 0) return nullptr;
        } else {
            PyErr_Format(PyExc_TypeError, "_g_new() missing required argument '%s'", argnames[i]);
            return nullptr;
        }
    }
    // A positive file_id means an HDF5 file is still held and would be overwritten without being
    // closed. After _close_file the id is 0 again, so the object can be reused.
    if (self->file_id > 0) {
        PyErr_SetString(PyExc_ValueError, "this File object already holds an open file");
        return nullptr;
    }
    PyObject* P = params.get();

    // 1-2. Driver.
    PyObject* driver = param_required(P, "DRIVER");
    // DRIVER must be present but may be None. None skips the supported-driver check and matches no
    // branch in step 14, leaving the access list's own driver.
    if (!driver) return nullptr;
    if (driver != Py_None) {
        PyRef supported = global("_supported_drivers");
        if (!supported) return nullptr;
        int c = PySequence_Contains(supported.get(), driver);
        if (c < 0) return nullptr;
        if (c == 0) {
            PyErr_Format(PyExc_ValueError, "Invalid or not supported driver: '%S'", driver);
            return nullptr;
        }
    }
    // Both flags are computed once; any other supported name is matched again by driver_is in step
    // 14.
    const bool is_split = driver_is(driver, "H5FD_SPLIT");
    const bool is_core = driver_is(driver, "H5FD_CORE");

    // 3. Split member names and encoded extensions.
    PyRef meta_name, raw_name, enc_meta_ext, enc_raw_ext;
    if (is_split) {
        // Defaults apply only when the keys are absent. An explicit None is passed on to
        // encode_filename as it is.
        PyRef dflt_meta(PyUnicode_FromString("-m.h5")), dflt_raw(PyUnicode_FromString("-r.h5"));
        if (!dflt_meta || !dflt_raw) return nullptr;
        PyObject* meta_ext = param_get(P, "DRIVER_SPLIT_META_EXT", dflt_meta.get());
        PyObject* raw_ext = param_get(P, "DRIVER_SPLIT_RAW_EXT", dflt_raw.get());
        // The extensions are encoded to bytes because H5Pset_fapl_split takes C strings. The
        // unencoded ones are kept to build the member names checked on disk.
        enc_meta_ext.reset(call_encode_filename(meta_ext));
        if (!enc_meta_ext) return nullptr;
        enc_raw_ext.reset(call_encode_filename(raw_ext));
        if (!enc_raw_ext) return nullptr;
        for (PyObject* e : {enc_meta_ext.get(), enc_raw_ext.get()}) {
            if (!PyBytes_Check(e)) {
                PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(e)->tp_name);
                return nullptr;
            }
        }
        if (check_split_template(enc_meta_ext.get(), "DRIVER_SPLIT_META_EXT") < 0 ||
            check_split_template(enc_raw_ext.get(), "DRIVER_SPLIT_RAW_EXT") < 0)
            return nullptr;
        // Member names are built from the unencoded name and extensions; these are the names
        // passed to check_file_access and os.path.exists.
        meta_name = split_member_name(name.get(), meta_ext);
        if (!meta_name) return nullptr;
        raw_name = split_member_name(name.get(), raw_ext);
        if (!raw_name) return nullptr;
    }

    // 4-5. Name.
    Py_INCREF(name.get());
    // Py_XSETREF steals the reference taken just above and releases the previous name. The name is
    // stored before any validation, so it stays set even if a later step fails.
    Py_XSETREF(self->name, name.get());
    PyRef encname(call_encode_filename(name.get()));
    if (!encname) return nullptr;
    // None passes here and is refused only in step 16, after the property lists have been built.
    if (encname.get() != Py_None && !PyBytes_Check(encname.get())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes",
                     Py_TYPE(encname.get())->tp_name);
        return nullptr;
    }

    // 6. Python-level state.
    if (PyObject_SetAttrString(self_obj, "_v_new", Py_None) < 0) return nullptr;
    if (PyObject_SetAttrString(self_obj, "_isQNFile", Py_True) < 0) return nullptr;

    // 7. Mode.
    static const char* const modes[] = {"r", "r+", "a", "w"};
    // mode is an index into modes: 0 'r', 1 'r+', 2 'a', 3 'w'. It is -1 for anything else,
    // including a non-str pymode.
    int mode = -1;
    if (PyUnicode_Check(pymode.get())) {
        for (int i = 0; i < 4; ++i)
            if (PyUnicode_CompareWithASCIIString(pymode.get(), modes[i]) == 0) {
                mode = i;
                break;
            }
    }
    // With assertions disabled, an unknown mode is carried forward and refused with ValueError in
    // step 16.
    if (mode < 0 && assertions_enabled) {
        PyErr_Format(PyExc_AssertionError,
                     "an invalid mode string ``%S`` passed the ``check_file_access()`` test; "
                     "please report this to the authors",
                     pymode.get());
        return nullptr;
    }

    // 8. Initial image.
    PyObject* image = param_get(P, "DRIVER_CORE_IMAGE", Py_None);
    // Truthiness decides here: an empty bytes image counts as no image, so it neither warns nor
    // forces exists.
    int have_image = PyObject_IsTrue(image);
    if (have_image < 0) return nullptr;
    if (have_image) {
        if (!is_core) {
            if (warn("The DRIVER_CORE_IMAGE parameter will be ignored by the '%S' driver", driver) <
                0)
                return nullptr;
        } else if (!PyBytes_Check(image)) {
            PyErr_SetString(PyExc_TypeError, "The DRIVER_CORE_IMAGE must be a string of bytes");
            return nullptr;
        }
    }

    // 9. Access check.
    PyRef one(PyLong_FromLong(1));
    if (!one) return nullptr;
    PyObject* backing_store = nullptr;
    // Under split, the access checks run on the two member names instead of the bare name.
    if (is_split) {
        if (call_check_file_access(meta_name.get(), pymode.get()) < 0) return nullptr;
        if (call_check_file_access(raw_name.get(), pymode.get()) < 0) return nullptr;
    } else {
        backing_store = param_get(P, "DRIVER_CORE_BACKING_STORE", one.get());
        int bs = PyObject_IsTrue(backing_store);
        if (bs < 0) return nullptr;
        // Only a core driver whose backing store is false skips the access check on name.
        if (!(is_core && !bs))
            if (call_check_file_access(name.get(), pymode.get()) < 0) return nullptr;
    }

    // 10. Existence.
    bool exists;
    // An image counts as an existing file, so mode 'a' opens it instead of creating one.
    if (have_image) {
        exists = true;
    } else if (is_split) {
        int e = path_exists(meta_name.get());
        if (e < 0) return nullptr;
        if (e) {
            e = path_exists(raw_name.get());
            if (e < 0) return nullptr;
        }
        exists = e == 1;
    } else {
        int e = path_exists(name.get());
        if (e < 0) return nullptr;
        exists = e == 1;
    }

    // 11. New or existing.
    const bool is_new = !(mode == 0 || mode == 1 || (mode == 2 && exists));
    if (PyObject_SetAttrString(self_obj, "_v_new", is_new ? Py_True : Py_False) < 0) return nullptr;

    // 12. User block.
    PyRef zero(PyLong_FromLong(0));
    if (!zero) return nullptr;
    // USER_BLOCK_SIZE is optional and defaults to 0, which leaves fcpl unset so that H5P_DEFAULT
    // is used.
    uint64_t userblock = 0;
    if (to_unsigned(param_get(P, "USER_BLOCK_SIZE", zero.get()), "size_t", SIZE_MAX, &userblock) <
        0)
        return nullptr;
    Hid fcpl;
    if (userblock != 0) {
        // Only a file being created can take a user block; for an existing file the value is
        // dropped with a warning.
        PyRef v_new(PyObject_GetAttrString(self_obj, "_v_new"));
        if (!v_new) return nullptr;
        int t = PyObject_IsTrue(v_new.get());
        if (t < 0) return nullptr;
        if (!t) {
            if (warn("The HDF5 file already esists: the USER_BLOCK_SIZE will be ignored", nullptr) <
                0)
                return nullptr;
        } else {
            // Power-of-two test: 1024 & 1023 is 0 and passes; 1000 & 999 is 992 and fails; 256 is
            // a power of two but below 512, so it fails too.
            if ((userblock & (userblock - 1)) != 0 || userblock < 512) {
                PyErr_SetString(
                    PyExc_ValueError,
                    "The USER_BLOCK_SIZE must be a power od 2 greather than 512 or zero");
                return nullptr;
            }
            fcpl.reset(H5Pcreate(H5P_FILE_CREATE));
            if (!fcpl || H5Pset_userblock(fcpl, userblock) < 0) {
                fcpl.close();
                return raise_hdf5_fmt("Unable to set the user block size");
            }
        }
    }
    // Yields the custom creation list only when one was built, else H5P_DEFAULT; only H5Fcreate
    // uses it.
    auto fcpl_id = [&fcpl]() { return fcpl.valid() ? fcpl.get() : H5P_DEFAULT; };

    // 13. Access list and chunk cache.
    Hid fapl(H5Pcreate(H5P_FILE_ACCESS));
    if (!fapl) {
        raise_hdf5("Unable to create the file access property list");
        fcpl.close();
        return nullptr;
    }
    // nelmts is read as an int and refused below zero, so its size_t cast cannot wrap; cache_size
    // is already bounded by SIZE_MAX.
    int nelmts = 0;
    uint64_t cache_size = 0;
    {
        PyObject* v = param_required(P, "CHUNK_CACHE_NELMTS");
        if (!v || to_int(v, &nelmts) < 0) return nullptr;
        if (nelmts < 0) {
            PyErr_Format(PyExc_ValueError, "CHUNK_CACHE_NELMTS must not be negative: %d", nelmts);
            return nullptr;
        }
        v = param_required(P, "CHUNK_CACHE_SIZE");
        if (!v || to_unsigned(v, "size_t", SIZE_MAX, &cache_size) < 0) return nullptr;
    }
    PyObject* preempt_obj = param_required(P, "CHUNK_CACHE_PREEMPT");
    if (!preempt_obj) return nullptr;
    // -1.0 is a legal preempt value, so an error is recognised only when PyErr_Occurred also
    // reports one.
    double preempt = PyFloat_AsDouble(preempt_obj);
    if (preempt == -1.0 && PyErr_Occurred()) return nullptr;
    // HDF5 ignores the metadata element count argument (0); only the raw-data chunk cache values
    // take effect here.
    if (H5Pset_cache(fapl, 0, static_cast<size_t>(nelmts), static_cast<size_t>(cache_size),
                     preempt) < 0) {
        raise_hdf5("Unable to set the chunk cache parameters");
        fcpl.close();
        fapl.close();
        return nullptr;
    }

    // 14. Driver.
    herr_t setup = 0;
    if (driver_is(driver, "H5FD_SEC2")) {
        setup = H5Pset_fapl_sec2(fapl);
    } else if (driver_is(driver, "H5FD_STDIO")) {
        setup = H5Pset_fapl_stdio(fapl);
    } else if (driver_is(driver, "H5FD_DIRECT")) {
        fcpl.close();
        fapl.close();
        PyErr_SetString(PyExc_RuntimeError, "The H5FD_DIRECT driver is not available");
        return nullptr;
    } else if (driver_is(driver, "H5FD_WINDOWS")) {
        fapl.close();
        fcpl.close();
        PyErr_SetString(PyExc_RuntimeError, "The H5FD_WINDOWS driver is not available");
        return nullptr;
    } else if (is_core) {
        // backing_store was fetched in step 9; the limit of 1 given to to_unsigned restricts it to
        // 0 or 1 for hbool_t.
        uint64_t increment = 0, store = 0;
        PyObject* v = param_required(P, "DRIVER_CORE_INCREMENT");
        if (!v || to_unsigned(v, "size_t", SIZE_MAX, &increment) < 0) return nullptr;
        if (to_unsigned(backing_store, "hbool_t", 1, &store) < 0) return nullptr;
        setup = H5Pset_fapl_core(fapl, static_cast<size_t>(increment), static_cast<hbool_t>(store));
        // H5Pset_file_image copies the buffer into the property list, so the bytes object only has
        // to live through this call.
        if (have_image) {
            if (H5Pset_file_image(fapl, PyBytes_AS_STRING(image),
                                  static_cast<size_t>(PyBytes_GET_SIZE(image))) < 0) {
                fcpl.close();
                fapl.close();
                return raise_hdf5_fmt("Unable to set the file image");
            }
        }
    } else if (is_split) {
        // The encoded extensions, already passed through check_split_template, are the templates
        // HDF5 applies to the base name. Both members use default access lists.
        setup = H5Pset_fapl_split(fapl, PyBytes_AS_STRING(enc_meta_ext.get()), H5P_DEFAULT,
                                  PyBytes_AS_STRING(enc_raw_ext.get()), H5P_DEFAULT);
    }
    // 15.
    if (setup < 0) {
        raise_hdf5("Unable to set the file access property list");
        fcpl.close();
        fapl.close();
        return nullptr;
    }

    // 16. Open or create.
    if (encname.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, "expected bytes, NoneType found");
        return nullptr;
    }
    if (mode < 0) {
        PyErr_Format(PyExc_ValueError, "invalid mode string: %R", pymode.get());
        return nullptr;
    }
    const char* cname = PyBytes_AS_STRING(encname.get());
    // strlen stops at the first nul byte. A C length shorter than the bytes size therefore means
    // an embedded nul, which would silently cut the path short.
    if (std::strlen(cname) != static_cast<size_t>(PyBytes_GET_SIZE(encname.get()))) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte in the file name");
        return nullptr;
    }
    // H5F_ACC_TRUNC replaces any existing file, which is what 'w' needs; 'a' reaches H5Fcreate
    // only when nothing exists.
    if (mode == 0)
        self->file_id = H5Fopen(cname, H5F_ACC_RDONLY, fapl);
    else if (mode == 1 || (mode == 2 && exists))
        self->file_id = H5Fopen(cname, H5F_ACC_RDWR, fapl);
    else
        self->file_id = H5Fcreate(cname, H5F_ACC_TRUNC, fcpl_id(), fapl);

    // 17.
    if (self->file_id < 0) {
        // file_id stays negative here, so _close_file and dealloc treat the object as holding
        // nothing.
        raise_hdf5_fmt("Unable to open/create file '%S'", name.get());
        fcpl.close();
        fapl.close();
        return nullptr;
    }
    // 18.
    fcpl.close();
    fapl.close();

    // 19. Metadata cache.
    size_t mdc = 0;
    // set_cache_size acts on the open file identifier, so it can only run after the open succeeds.
    if (param_size_t(P, "METADATA_CACHE_SIZE", &mdc) < 0) return nullptr;
    set_cache_size(self->file_id, mdc);

    // 20. Blosc thread counts.
    PyObject* threads = param_required(P, "MAX_BLOSC_THREADS");
    if (!threads) return nullptr;
    for (const char* fn : {"set_blosc_max_threads", "set_blosc2_max_threads"}) {
        PyRef f = global(fn);
        if (!f) return nullptr;
        PyRef r(PyObject_CallOneArg(f.get(), threads));
        if (!r) return nullptr;
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------- queries

PyObject* file_get_file_image(PyObject* self_obj, PyObject*) {
    // Flushes through the Python-level flush method first, so pending data reaches the image. HDF5
    // is then called twice: a NULL buffer asks for the size, and the second call fills a bytes
    // object of exactly that size.
    FileObject* self = as_file(self_obj);
    PyRef r(PyObject_CallMethod(self_obj, "flush", nullptr));
    if (!r) return nullptr;
    ssize_t size = H5Fget_file_image(self->file_id, nullptr, 0);
    if (size < 0)
        return raise_hdf5_fmt(
            "Unable to retrieve the size of the buffer for the file image.  Plese note that not "
            "all drivers provide support for image files.");
    // The bytes object is created with no initial data and written in place before it is returned
    // to anyone.
    PyRef image(PyBytes_FromStringAndSize(nullptr, size));
    if (!image) return nullptr;
    if (size == 0) {
        PyErr_SetString(PyExc_RuntimeError, "Unable to allecote meomory fir the file image");
        return nullptr;
    }
    ssize_t got =
        H5Fget_file_image(self->file_id, PyBytes_AS_STRING(image.get()), static_cast<size_t>(size));
    if (got < 0)
        return raise_hdf5_fmt(
            "Unable to retrieve the file image. Plese note that not all drivers provide support "
            "for image files.");
    return image.release();
}

// Returns the size HDF5 reports for the open file as a Python int.
PyObject* file_get_filesize(PyObject* self_obj, PyObject*) {
    hsize_t size = 0;
    if (H5Fget_filesize(as_file(self_obj)->file_id, &size) < 0)
        return raise_hdf5_fmt("Unable to retrieve the HDF5 file size");
    return PyLong_FromUnsignedLongLong(size);
}

PyObject* file_get_userblock_size(PyObject* self_obj, PyObject*) {
    // Reads the user block from the file's creation list; this is 0 for a file created without
    // one.
    Hid plist(H5Fget_create_plist(as_file(self_obj)->file_id));
    if (!plist) return raise_hdf5_fmt("Unable to get the creation property list");
    hsize_t size = 0;
    herr_t st = H5Pget_userblock(plist, &size);
    if (st < 0) {
        raise_hdf5("unable to retrieve the user block size");
        plist.close();
        return nullptr;
    }
    return PyLong_FromUnsignedLongLong(size);
}

// Returns 0 for a closed or never-opened File, since file_new and _close_file both store 0;
// returns a negative value after a failed open.
PyObject* file_get_file_id(PyObject* self_obj, PyObject*) {
    return PyLong_FromLongLong(as_file(self_obj)->file_id);
}

// Shared failure path for fileno. It quotes the name, or None once file_clear has set it to NULL.
PyObject* fileno_error(FileObject* self) {
    return raise_hdf5_fmt("Problems getting file descriptor for file ``%S``",
                          self->name ? self->name : Py_None);
}

PyObject* file_fileno(PyObject* self_obj, PyObject*) {
    FileObject* self = as_file(self_obj);
    void* handle = nullptr;
    // A NULL handle is treated as failure too, since both driver branches below dereference it.
    if (H5Fget_vfd_handle(self->file_id, H5P_DEFAULT, &handle) < 0 || handle == nullptr)
        return fileno_error(self);
    // The handle's meaning is the driver's: a descriptor for sec2, a FILE* for stdio; other
    // drivers (core, split) have no single descriptor to hand out.
    Hid fapl(H5Fget_access_plist(self->file_id));
    // drv is -1 when the access list cannot be obtained; -1 matches neither driver, so the call
    // ends in fileno_error.
    hid_t drv = fapl ? H5Pget_driver(fapl) : -1;
    // For sec2 the handle points at the int descriptor.
    if (drv == H5FD_SEC2) return PyLong_FromLong(*static_cast<int*>(handle));
    if (drv == H5FD_STDIO) {
        // For stdio the handle points at the FILE*, whose descriptor is taken with fileno.
        FILE* fp = *static_cast<FILE**>(handle);
        if (fp != nullptr) return PyLong_FromLong(::fileno(fp));
    }
    return fileno_error(self);
}

PyObject* file_flush_file(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"scope", nullptr};
    PyObject* scope_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:_flush_file", const_cast<char**>(kwlist),
                                     &scope_obj))
        return nullptr;
    // scope is bounded by UINT32_MAX before it is cast to H5F_scope_t.
    uint64_t scope = 0;
    if (to_unsigned(scope_obj, "enum H5F_scope_t", UINT32_MAX, &scope) < 0) return nullptr;
    FileObject* self = as_file(self_obj);
    // A failed flush may leave data unstored (a chunk a mandatory filter refuses stays in
    // HDF5's cache and is dropped at close): the caller must hear of it.
    if (self->file_id > 0 && H5Fflush(self->file_id, static_cast<H5F_scope_t>(scope)) < 0)
        return raise_hdf5_fmt("Problems flushing the file ``%S``: data may not be stored",
                              self->name ? self->name : Py_None);
    // This line is also reached when file_id is 0 or negative: flushing a closed or never-opened
    // File quietly does nothing.
    Py_RETURN_NONE;
}

namespace {

// HDF5 closes a file it cannot write (a full disk) only in part: the close fails, the file
// stays counted open, and HDF5 1.10 keeps its identifier for an object it freed, which its
// own clean-up at exit then closes again (a crash).  So when a file open for writing still
// cannot be flushed once every node is closed, what HDF5 has left to write is written to
// memory instead, for the close to complete: it could not be stored anyway, and what the
// file holds stays as the failed flushes left it.  Only for the sec2 driver, whose
// descriptor HDF5 hands out, and only when nothing else of the file is open (another File
// of the same file shares the descriptor); a file size limit is lifted meanwhile (the writes
// go to memory).
class WritesDiverted {
public:
    // Starts inert: the destructor restores nothing unless divert lifted the size limit. Copying
    // is deleted so that the saved limit is restored at most once.
    WritesDiverted() = default;
    WritesDiverted(const WritesDiverted&) = delete;
    WritesDiverted& operator=(const WritesDiverted&) = delete;
    // Restores the soft file size limit saved by divert. In _close_file this runs at scope exit,
    // after H5Fclose has finished the diverted writes.
    ~WritesDiverted() {
        if (limited_) setrlimit(RLIMIT_FSIZE, &limit_);
    }

    // Points HDF5's descriptor of `file_id` at a file in memory; false where it cannot.
    bool divert(hid_t file_id) noexcept {
        Hid fapl(H5Fget_access_plist(file_id));
        void* handle = nullptr;
        if (!fapl || H5Pget_driver(fapl) != H5FD_SEC2 ||
            H5Fget_obj_count(file_id, H5F_OBJ_ALL) != 1 ||
            H5Fget_vfd_handle(file_id, fapl, &handle) < 0 || handle == nullptr)
            return false;
        // For sec2 the handle points at the descriptor HDF5 writes through.
        const int fd = *static_cast<int*>(handle);
        // An anonymous in-memory file takes the descriptor's place; MFD_CLOEXEC keeps it from
        // being inherited across exec.
        const int sink = memfd_create("vellix-unwritable-file", MFD_CLOEXEC);
        if (sink < 0) return false;
        // dup2 closes the disk file behind fd and makes the same number refer to the memory file,
        // so HDF5 keeps using fd unchanged. The extra sink descriptor is closed either way.
        const bool moved = dup2(sink, fd) == fd;
        close(sink);
        // Only a finite soft limit is raised, up to the hard limit; writes past the soft limit
        // would fail even on the memory file. limit_ keeps the original value for the destructor.
        if (moved && getrlimit(RLIMIT_FSIZE, &limit_) == 0 && limit_.rlim_cur != RLIM_INFINITY) {
            struct rlimit lifted = limit_;
            lifted.rlim_cur = limit_.rlim_max;
            // limited_ records whether there is anything for the destructor to restore.
            limited_ = setrlimit(RLIMIT_FSIZE, &lifted) == 0;
        }
        return moved;
    }

private:
    // Holds the original RLIMIT_FSIZE; it is meaningful only when limited_ is true.
    struct rlimit limit_ {};
    bool limited_ = false;
};

// Whether `file_id` is open for writing.
bool writable_file(hid_t file_id) {
    // A failed H5Fget_intent counts as not writable, so _close_file then skips its flush before
    // closing.
    unsigned intent = 0;
    return H5Fget_intent(file_id, &intent) >= 0 && (intent & H5F_ACC_RDWR) != 0;
}

}  // namespace

PyObject* file_close_file(PyObject* self_obj, PyObject*) {
    FileObject* self = as_file(self_obj);
    // A closed (0) or failed (negative) object closes nothing: HDF5 identifiers are never
    // passed to H5Fclose twice.
    const hid_t id = std::exchange(self->file_id, 0);
    if (id <= 0) Py_RETURN_NONE;
    PyObject* name = self->name ? self->name : Py_None;
    // What closing the nodes left to write, written first: HDF5's close would fail on it.
    bool unwritten = false;
    // Declared before quiet and failed, so it is destroyed last, after the close and after the
    // error state is settled.
    WritesDiverted diverted;
    ErrorPrintingSuspended quiet;
    // Only a writable file is flushed. The flush error is raised now and the close still goes
    // ahead; if divert returns false, the close proceeds on the file as it is.
    if (writable_file(id) && H5Fflush(id, H5F_SCOPE_LOCAL) < 0) {
        raise_hdf5_fmt("Problems closing the file ``%S``: data may not be stored", name);
        unwritten = true;
        diverted.divert(id);
    }
    ErrorStash failed;  // the flush's failure, raised once the file is closed
    // Forgotten before closing: a failed close is never retried on the same identifier.
    if (H5Fclose(id) < 0) {
        // A failed close reports its own error in place of the flush error.
        failed.discard();
        return raise_hdf5_fmt("Problems closing the file ``%S``: data may not be stored", name);
    }
    // The close succeeded but the flush had failed, so the stashed exception is raised now.
    if (unwritten) {
        failed.restore();
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------- type

PyObject* file_new(PyTypeObject* type, PyObject*, PyObject*) {
    // The fields are set explicitly: file_id 0 marks "no open file" for _g_new, _close_file and
    // dealloc, and name starts as a new reference to None.
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    FileObject* self = as_file(o);
    self->file_id = 0;
    self->access_plist = 0;
    self->name = Py_NewRef(Py_None);
    return o;
}

// Only name is visited by the collector and cleared by file_clear.
int file_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_file(self)->name);
    return 0;
}

int file_clear(PyObject* self) {
    // After clearing, name is NULL, which is why the error paths substitute None when quoting it.
    Py_CLEAR(as_file(self)->name);
    return 0;
}

void file_dealloc(PyObject* o) {
    FileObject* self = as_file(o);
    // Untracked first, so the collector cannot visit the object while it is being torn down.
    PyObject_GC_UnTrack(o);
    {
        ErrorStash stash;
        // A close failure cannot propagate out of deallocation, so it is reported through
        // PyErr_WriteUnraisable under the File's dealloc name instead.
        if (self->file_id > 0 && H5Fclose(self->file_id) < 0) {
            raise_hdf5_fmt("Problems closing the file '%S'", self->name ? self->name : Py_None);
            PyRef where(PyUnicode_FromString("vellix.nodecore.File.__dealloc__"));
            PyErr_WriteUnraisable(where.get());
        }
    }
    Py_CLEAR(self->name);
    Py_TYPE(o)->tp_free(o);
}

// _g_new and _flush_file take keywords; every other method takes no arguments.
PyMethodDef file_methods[] = {
    VX_METHOD("_g_new", file_g_new, METH_VARARGS | METH_KEYWORDS,
              "Open or create the HDF5 file `name` in mode `pymode`."),
    VX_METHOD("get_file_image", file_get_file_image, METH_NOARGS,
              "Return a bytes object with the in-memory image of the file."),
    VX_METHOD("get_filesize", file_get_filesize, METH_NOARGS,
              "Return the size of the HDF5 file in bytes."),
    VX_METHOD("get_userblock_size", file_get_userblock_size, METH_NOARGS,
              "Return the size of the user block in bytes."),
    VX_METHOD("_get_file_id", file_get_file_id, METH_NOARGS, "Return the HDF5 file identifier."),
    VX_METHOD("fileno", file_fileno, METH_NOARGS,
              "Return the underlying OS integer file descriptor."),
    VX_METHOD("_flush_file", file_flush_file, METH_VARARGS | METH_KEYWORDS,
              "Flush the file with the given HDF5 scope."),
    VX_METHOD("_close_file", file_close_file, METH_NOARGS, "Close the HDF5 file."),
    VX_METHOD_END,
};

}  // namespace

// Built once during static initialisation from blank_type(). BASETYPE allows Python subclasses,
// and HAVE_GC pairs with the traverse and clear slots.
PyTypeObject FileType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "vellix.nodecore.File";
    t.tp_basicsize = sizeof(FileObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "An open HDF5 file.";
    t.tp_new = VX_ENTRY(file_new);
    t.tp_dealloc = VX_ENTRY(file_dealloc);
    t.tp_traverse = VX_ENTRY(file_traverse);
    t.tp_clear = VX_ENTRY(file_clear);
    t.tp_methods = file_methods;
    return t;
}();

}  // namespace vx::nodecore
