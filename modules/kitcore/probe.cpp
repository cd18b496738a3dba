// File probing and dataset inspection: file names for HDF5, HDF5 and vellix file
// signatures, root string attributes, filter pipelines, leaf classes and nested fields.
#include "internal.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "array.h"
#include "attr.h"
#include "utils.h"

namespace vx::kitcore {
namespace {

// The NUL-terminated text of a bytes object; ValueError for an embedded NUL, which would
// make HDF5 see a different (shorter) name.
const char* bytes_text(PyObject* b) {
    // The returned pointer is the bytes object's own buffer, so it stays valid only while the
    // caller holds that object; each caller here keeps its owning PyRef alive past the HDF5 call.
    char* s = nullptr;
    if (PyBytes_AsStringAndSize(b, &s, nullptr) < 0) return nullptr;
    return s;
}

// Sets a TypeError naming the received type, with the name cut to 200 characters, and returns
// nullptr, so callers can return its result directly.
PyObject* type_error_expected_bytes(PyObject* obj) {
    return PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes", Py_TYPE(obj)->tp_name);
}

// `name.encode("utf-8")`, which must give exactly bytes.
PyObject* encode_method_utf8(PyObject* name) {
    // The object's own encode method is called, so any object whose encode returns exact bytes is
    // accepted; a result that is a bytes subclass or not bytes at all is rejected at the exact
    // check.
    vx::PyRef b(PyObject_CallMethod(name, "encode", "s", "utf-8"));
    if (!b) return nullptr;
    if (!PyBytes_CheckExact(b.get())) return type_error_expected_bytes(b.get());
    return b.release();
}

// Looks up the module-level function by name on each call and calls it with one argument; a failed
// lookup returns the empty reference with the lookup's exception set, so callers test only the
// result.
vx::PyRef call_global(const char* fn, PyObject* arg) {
    vx::PyRef f(global(fn));
    if (!f) return f;
    return vx::PyRef(PyObject_CallOneArg(f.get(), arg));
}

// PyOS_FSPath accepts str, bytes and os.PathLike objects and raises TypeError for anything else; a
// bytes result must be exactly bytes, so a bytes subclass returned by __fspath__ is refused.
PyObject* encode_filename_impl(PyObject* filename) {
    vx::PyRef path(PyOS_FSPath(filename));
    if (!path) return nullptr;
    if (PyUnicode_Check(path.get())) {
        // os.fsencode semantics: the file-system encoding with its own error handler
        // (surrogateescape on POSIX), so a name that came from the OS goes back unchanged,
        // and a name that cannot be encoded raises instead of naming another file.
        return PyUnicode_EncodeFSDefault(path.get());
    }
    if (!PyBytes_CheckExact(path.get())) return type_error_expected_bytes(path.get());
    return path.release();
}

// Python entry point for encode_filename(filename): it only parses the argument, and
// encode_filename_impl does the conversion.
PyObject* encode_filename(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"filename", nullptr};
    PyObject* filename;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:encode_filename", const_cast<char**>(kwlist),
                                     &filename))
        return nullptr;
    return encode_filename_impl(filename);
}

PyObject* is_hdf5_file(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"filename", nullptr};
    PyObject* filename;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:is_hdf5_file", const_cast<char**>(kwlist),
                                     &filename))
        return nullptr;
    // The module's check_file_access runs first, so a file it rejects raises that function's error
    // before HDF5 is asked; its return value is dropped and only failure matters.
    if (!call_global("check_file_access", filename)) return nullptr;
    // Encoding goes through the module-level encode_filename rather than encode_filename_impl, and
    // its result may be bytes or bytearray; PyBytes_FromObject then gives one bytes object whose
    // buffer is passed to HDF5.
    vx::PyRef encoded(call_global("encode_filename", filename));
    if (!encoded) return nullptr;
    if (!PyBytes_Check(encoded.get()) && !PyByteArray_Check(encoded.get()))
        return type_error_expected_bytes(encoded.get());
    vx::PyRef as_bytes(PyBytes_FromObject(encoded.get()));
    const char* name = as_bytes ? bytes_text(as_bytes.get()) : nullptr;
    if (!name) return nullptr;
    // H5Fis_hdf5 is positive for an HDF5 file, zero for a file that is not HDF5 and negative when
    // it cannot tell; only the negative case raises, quoting the caller's original filename.
    const htri_t ret = H5Fis_hdf5(name);
    if (ret < 0) return raise_hdf5_fmt("problems identifying file ``%S``", filename);
    return PyBool_FromLong(ret > 0);
}

PyObject* is_quarnel_file(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"filename", nullptr};
    PyObject* filename;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:is_quarnel_file", const_cast<char**>(kwlist),
                                     &filename))
        return nullptr;
    // The signature check is delegated to the module-level is_hdf5_file, so its access check and
    // errors apply here too; a file that is not HDF5 gives None rather than an error.
    vx::PyRef is_hdf5(call_global("is_hdf5_file", filename));
    if (!is_hdf5) return nullptr;
    int truth = PyObject_IsTrue(is_hdf5.get());
    if (truth < 0) return nullptr;
    if (!truth) Py_RETURN_NONE;

    vx::PyRef encoded(call_global("encode_filename", filename));
    if (!encoded) return nullptr;
    vx::PyRef as_bytes(PyBytes_FromObject(encoded.get()));
    const char* name = as_bytes ? bytes_text(as_bytes.get()) : nullptr;
    if (!name) return nullptr;
    // The file is opened read-only with default access properties; the Hid wrapper owns the
    // identifier, and the explicit close below releases it before the attribute result is
    // examined, whether or not the read succeeded.
    vx::Hid file(H5Fopen(name, H5F_ACC_RDONLY, H5P_DEFAULT));
    if (!file) return raise_hdf5_fmt("unable to open file ``%S``", filename);
    vx::PyRef read_f_attr(global("read_f_attr"));
    if (!read_f_attr) return nullptr;
    // read_f_attr receives the raw file identifier as a Python int and returns None when the root
    // has no such attribute; that None passes through as the result.
    vx::PyRef version(PyObject_CallFunction(
        read_f_attr.get(), "Ls", static_cast<long long>(file.get()), "QUARNEL_FORMAT_VERSION"));
    file.close();
    if (!version) return nullptr;
    // A numpy.bytes_ value is a bytes subclass, so it is decoded strictly as UTF-8 into str; a
    // numpy.str_ value or None is returned unchanged.
    if (PyBytes_Check(version.get()))
        return PyUnicode_FromEncodedObject(version.get(), "utf-8", "strict");
    return version.release();
}

PyObject* read_f_attr(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"file_id", "attr_name", nullptr};
    long long file_id;
    PyObject* attr_name;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "LO:read_f_attr", const_cast<char**>(kwlist),
                                     &file_id, &attr_name))
        return nullptr;
    // Only an exact str or None gets past this check; a str subclass raises TypeError here.
    if (attr_name != Py_None && !PyUnicode_CheckExact(attr_name))
        return PyErr_Format(PyExc_TypeError,
                            "Argument 'attr_name' has incorrect type (expected str, got %.200s)",
                            Py_TYPE(attr_name)->tp_name);
    vx::PyRef encoded(encode_method_utf8(attr_name));
    const char* name = encoded ? bytes_text(encoded.get()) : nullptr;
    if (!name) return nullptr;

    char* raw = nullptr;
    int cset = H5T_CSET_ASCII;
    int64_t len;
    // H5ATTRfind_attribute has three outcomes: zero means no attribute of that name and returns
    // None, negative means the identifier is unusable, and positive goes on to read the attribute.
    const int found = H5ATTRfind_attribute(static_cast<hid_t>(file_id), name);
    if (found == 0) Py_RETURN_NONE;
    if (found < 0)
        return raise_hdf5(
            "unable to look up an attribute: the identifier is not an open "
            "HDF5 object");
    // On success raw receives a malloc'd buffer, which MallocPtr owns from here, and cset receives
    // the attribute's character set; a positive length with no buffer is treated like a failed
    // read.
    len = H5ATTRget_attribute_string(static_cast<hid_t>(file_id), name, &raw, &cset);
    vx::MallocPtr<char> text(raw);
    if (len < 0 || (len > 0 && !text))
        return raise_hdf5_fmt("unable to read attribute ``%S`` as a string", attr_name);
    // The character set picks both the Python type and the NumPy scalar: UTF-8 gives a strictly
    // decoded str wrapped as numpy.str_, any other set gives bytes wrapped as numpy.bytes_, and an
    // empty attribute gives the empty value of the same kind.
    const bool utf8 = cset == H5T_CSET_UTF8;
    vx::PyRef np(global("np"));
    if (!np) return nullptr;
    vx::PyRef value;
    if (len == 0) {
        value.reset(utf8 ? PyUnicode_FromString("") : PyBytes_FromString(""));
    } else {
        vx::PyRef b(PyBytes_FromString(text.get()));  // up to the first NUL
        if (!b) return nullptr;
        value.reset(utf8 ? PyUnicode_DecodeUTF8(PyBytes_AS_STRING(b.get()),
                                                PyBytes_GET_SIZE(b.get()), "strict")
                         : b.release());
    }
    if (!value) return nullptr;
    return PyObject_CallMethod(np.get(), utf8 ? "str_" : "bytes_", "O", value.get());
}

PyObject* get_filters(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"parent_id", "name", nullptr};
    long long parent_id;
    PyObject* name;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "LO:get_filters", const_cast<char**>(kwlist),
                                     &parent_id, &name))
        return nullptr;
    // The dataset name is encoded through its own encode method, so name must be a str or another
    // object whose encode returns exact bytes.
    vx::PyRef encoded(encode_method_utf8(name));
    const char* cname = encoded ? bytes_text(encoded.get()) : nullptr;
    if (!cname) return nullptr;
    // Whatever get_filter_names returns is handed back unchanged; only a None result has HDF5's
    // error stack emptied.
    PyObject* names = get_filter_names(static_cast<hid_t>(parent_id), cname);
    // None is an answer (no dataset, or no chunked one), not an error: what HDF5 pushed goes.
    // (A thread that ends with HDF5's error stack holding entries leaks them, on 1.10.)
    if (names == Py_None) H5Eclear2(H5E_DEFAULT);
    return names;
}

// Whether a compound's member names say "complex": exactly ("real", "imag") or ("r", "i").
bool complex_by_names(hid_t type_id) {
    // Needs exactly two members in this order: (real, imag) or (r, i) counts as complex, while
    // (imag, real) or a third member does not; an unreadable member name also counts as not
    // complex.
    if (H5Tget_nmembers(type_id) != 2) return false;
    vx::H5MemPtr<char> n0(H5Tget_member_name(type_id, 0));
    vx::H5MemPtr<char> n1(H5Tget_member_name(type_id, 1));
    if (!n0 || !n1) return false;
    return (std::strcmp(n0.get(), "real") == 0 && std::strcmp(n1.get(), "imag") == 0) ||
           (std::strcmp(n0.get(), "r") == 0 && std::strcmp(n1.get(), "i") == 0);
}

PyObject* which_class(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"loc_id", "name", nullptr};
    long long loc_id;
    PyObject* name;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "LO:which_class", const_cast<char**>(kwlist),
                                     &loc_id, &name))
        return nullptr;
    vx::PyRef encoded;
    // Any str is encoded to UTF-8 and exact bytes are used as they are; None and every other type
    // set TypeError and leave encoded empty, so the null check below returns with that error set.
    if (PyUnicode_Check(name)) {
        encoded.reset(PyUnicode_AsUTF8String(name));
    } else if (name == Py_None) {
        PyErr_SetString(PyExc_TypeError, "expected bytes, NoneType found");
    } else if (PyBytes_CheckExact(name)) {
        encoded = vx::PyRef::borrow(name);
    } else {
        type_error_expected_bytes(name);
    }
    const char* cname = encoded ? bytes_text(encoded.get()) : nullptr;
    if (!cname) return nullptr;

    // The default answer, also kept for variable-length data that is not chunked and for any class
    // the switch does not list.
    const char* result = "UNSUPPORTED";
    H5D_layout_t layout = H5D_LAYOUT_ERROR;
    hid_t type_raw = -1, dset_raw = -1;
    // A name that is no dataset is an answer, not an error (nothing printed: the entry's
    // QuietHdf5).
    const H5T_class_t cls =
        getHDF5ClassID(static_cast<hid_t>(loc_id), cname, &layout, &type_raw, &dset_raw);
    if (cls == H5T_NO_CLASS) {
        H5Eclear2(H5E_DEFAULT);  // an answer: what HDF5 pushed goes (as in get_filters)
        return PyUnicode_FromString(result);
    }
    vx::Hid type(type_raw), dset(dset_raw);

    switch (cls) {
        case H5T_INTEGER:
        case H5T_FLOAT:
        case H5T_TIME:
        case H5T_STRING:
        case H5T_BITFIELD:
        case H5T_REFERENCE:
        case H5T_ENUM:
        case H5T_ARRAY:
            // Chunked atomic data is CARRAY unless some axis has an unlimited maximum extent,
            // which makes it EARRAY; data that is not chunked is ARRAY. Example: a rank-2 chunked
            // dataset with maxdims (H5S_UNLIMITED, 10) stops at axis 0 and gives EARRAY.
            if (layout == H5D_CHUNKED) {
                int rank = 0;
                if (H5ARRAYget_ndims(dset, &rank) < 0 || rank < 0)
                    return raise_hdf5("Problems getting ndims.");
                // The extra slot keeps each buffer non-empty for a rank-0 dataset, whose data()
                // pointer H5ARRAYget_info still receives.
                std::vector<hsize_t> dims(static_cast<size_t>(rank) + 1);
                std::vector<hsize_t> maxdims(static_cast<size_t>(rank) + 1);
                H5T_class_t info_cls;
                char byteorder[16];
                if (H5ARRAYget_info(dset, type, dims.data(), maxdims.data(), &info_cls, byteorder) <
                    0)
                    return raise_hdf5("Unable to get array info.");
                result = "CARRAY";
                for (int i = 0; i < rank; ++i)
                    if (maxdims[static_cast<size_t>(i)] == H5S_UNLIMITED) {
                        result = "EARRAY";
                        break;
                    }
            } else {
                result = "ARRAY";
            }
            break;
        case H5T_COMPOUND: {
            // Layout matters only for compounds whose member names say complex (CARRAY when
            // chunked, ARRAY otherwise); every other compound is TABLE either way.
            bool is_cplx = complex_by_names(type);
            if (layout == H5D_CHUNKED)
                result = is_cplx ? "CARRAY" : "TABLE";
            else
                result = is_cplx ? "ARRAY" : "TABLE";
            break;
        }
        case H5T_VLEN:
            // Only chunked variable-length data is VLARRAY; otherwise the UNSUPPORTED default
            // stands.
            if (layout == H5D_CHUNKED) result = "VLARRAY";
            break;
        default: break;
    }
    return PyUnicode_FromString(result);
}

PyObject* get_nested_field(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"recarray", "fieldname", nullptr};
    PyObject *recarray, *fieldname;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:get_nested_field",
                                     const_cast<char**>(kwlist), &recarray, &fieldname))
        return nullptr;
    // A field name that is not a str raises a bare TypeError with no message.
    if (!PyUnicode_Check(fieldname)) {
        PyErr_SetNone(PyExc_TypeError);
        return nullptr;
    }
    // The UTF-8 encoding is made and dropped at once, so a name that cannot be encoded, such as
    // one with a lone surrogate, raises before any lookup.
    if (!vx::PyRef(PyUnicode_AsUTF8String(fieldname))) return nullptr;

    vx::PyRef field;
    // Example: 'pos/x' splits into ['pos', 'x'] and resolves to recarray['pos']['x']; the loop
    // stops at the first failed lookup and leaves that lookup's exception set. A name without '/'
    // is a single lookup.
    int has_slash = PyUnicode_FindChar(fieldname, '/', 0, PyUnicode_GET_LENGTH(fieldname), 1) >= 0;
    if (has_slash) {
        vx::PyRef slash(PyUnicode_FromString("/"));
        vx::PyRef parts(slash ? PyUnicode_Split(fieldname, slash.get(), -1) : nullptr);
        if (!parts) return nullptr;
        field = vx::PyRef::borrow(recarray);
        for (Py_ssize_t i = 0; field && i < PyList_GET_SIZE(parts.get()); ++i)
            field.reset(PyObject_GetItem(field.get(), PyList_GET_ITEM(parts.get(), i)));
    } else {
        field.reset(PyObject_GetItem(recarray, fieldname));
    }
    if (field) return field.release();
    // Only a KeyError is replaced; any other failure from the lookups propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
    // Raised from within the handler: the original KeyError becomes the context.
    vx::ErrorStash original;
    vx::PyRef msg(PyUnicode_FromFormat("no such column: %S", fieldname));
    vx::PyRef exc(msg ? PyObject_CallOneArg(PyExc_KeyError, msg.get()) : nullptr);
    if (exc) {
        // PyException_SetContext steals a reference, hence the new one; the KeyError whose message
        // names the whole path then becomes the current exception.
        PyException_SetContext(exc.get(), Py_NewRef(original.get()));
        PyErr_SetObject(PyExc_KeyError, exc.get());
    }
    original.discard();  // the new KeyError (or the failure to build it) replaces it
    return nullptr;
}

}  // namespace

// Each docstring opens with the signature followed by a '--' line and a blank line, the form
// CPython reads as the function's text signature for introspection.
PyMethodDef probe_methods[] = {
    VX_METHOD("encode_filename", encode_filename, METH_VARARGS | METH_KEYWORDS,
              "encode_filename(filename)\n--\n\nThe file name as the bytes "
              "handed to HDF5 (os.fsencode semantics)."),
    VX_METHOD("is_hdf5_file", is_hdf5_file, METH_VARARGS | METH_KEYWORDS,
              "is_hdf5_file(filename)\n--\n\nWhether the file is an HDF5 file."),
    VX_METHOD("is_quarnel_file", is_quarnel_file, METH_VARARGS | METH_KEYWORDS,
              "is_quarnel_file(filename)\n--\n\nThe file's format version when "
              "it is a vellix file, else None."),
    VX_METHOD("which_class", which_class, METH_VARARGS | METH_KEYWORDS,
              "which_class(loc_id, name)\n--\n\nDetects a class ID using heuristics."),
    VX_METHOD("get_nested_field", get_nested_field, METH_VARARGS | METH_KEYWORDS,
              "get_nested_field(recarray, fieldname)\n--\n\nThe (nested) field "
              "of a record array named by a slash-separated path."),
    VX_METHOD("read_f_attr", read_f_attr, METH_VARARGS | METH_KEYWORDS,
              "read_f_attr(file_id, attr_name)\n--\n\nA string attribute of the "
              "file's root group, or None."),
    VX_METHOD("get_filters", get_filters, METH_VARARGS | METH_KEYWORDS,
              "get_filters(parent_id, name)\n--\n\n{filter name: parameter values} of "
              "a chunked dataset, or None."),
    VX_METHOD_END,
};

}  // namespace vx::kitcore
