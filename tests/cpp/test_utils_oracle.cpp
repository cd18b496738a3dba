// Driven by tests/test_helpers_oracle.py; each test skips unless its environment variable is set.
//
// OracleWrite.*: writes a file with the helpers at $VELLIX_ORACLE_OUT, for h5dump and h5py to
//   read back.
// OracleRead.*:  reads the file at $VELLIX_FIXTURE (written by h5py) through the helpers and
//   writes what they report as JSON to $VELLIX_ORACLE_REPORT, for comparison with what h5py
//   wrote.
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "attr.h"
#include "test_utils_support.h"
#include "utils.h"

using vx::PyRef;

namespace {

// An empty value counts as unset, so each test skips whether its variable is missing or set to "".
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

// ---------------------------------------------------------------- writing

// Writes `n` values given in `mem_type` as an attribute of `file_type` through the helper.
void set_converted_attr(hid_t obj, const char* name, hid_t file_type, hid_t mem_type, int rank,
                        const hsize_t* dims, const void* values, size_t n) {
    // In-place conversion needs room for the wider of the two element types. For example, the
    // "f16" attribute has a 2-byte file type and a 4-byte float memory type, so width is 4 and
    // three values take 12 bytes.
    const size_t width = std::max(H5Tget_size(file_type), H5Tget_size(mem_type));
    std::vector<unsigned char> buf(n * width), background(n * width);
    // Only the memory-type bytes are filled. H5Tconvert then rewrites the buffer in place as `n`
    // elements of `file_type`, which is what gets stored.
    std::memcpy(buf.data(), values, n * H5Tget_size(mem_type));
    ASSERT_GE(H5Tconvert(mem_type, file_type, n, buf.data(), background.data(), H5P_DEFAULT), 0);
    ASSERT_EQ(
        H5ATTRset_attribute(obj, name, file_type, static_cast<uint64_t>(rank), dims, buf.data()), 0)
        << name;
}

void write_dataset(hid_t loc, const char* name, hid_t file_type, hid_t mem_type, hsize_t n,
                   const void* values) {
    // Always a 1-D dataspace of `n` elements. Ids are held by vx::Hid, so an early ASSERT return
    // still closes them.
    vx::Hid space(H5Screate_simple(1, &n, nullptr));
    vx::Hid d(H5Dcreate2(loc, name, file_type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    ASSERT_TRUE(d.valid()) << name;
    ASSERT_GE(H5Dwrite(d, mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), 0) << name;
}

TEST(OracleWrite, HelpersFile) {
    const char* out = env("VELLIX_ORACLE_OUT");
    if (!out) GTEST_SKIP() << "VELLIX_ORACLE_OUT not set";
    vx::Hid f(H5Fcreate(out, H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
    ASSERT_TRUE(f.valid());
    vx::Hid g(H5Gcreate2(f, "g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));

    // String attributes: character sets, padding, null dataspace, replacement.
    ASSERT_EQ(H5ATTRset_attribute_string(g, "ascii", "hello", 5, 0), 0);
    // The length counts bytes, not characters: the escaped character takes two bytes, giving 6.
    // The last argument is the character-set selector, 1 here and 0 for "ascii".
    ASSERT_EQ(H5ATTRset_attribute_string(g, "utf8", "h\xc3\xa9llo", 6, 1), 0);
    ASSERT_EQ(H5ATTRset_attribute_string(g, "default_cset", "plain", 5, CSET_DEFAULT), 0);
    ASSERT_EQ(H5ATTRset_attribute_string(g, "empty", "", 0, 0), 0);
    // The explicit length of 8 makes the trailing NUL bytes part of the stored value rather than
    // ending it at "abc".
    ASSERT_EQ(H5ATTRset_attribute_string(g, "padded", "abc\0\0\0\0\0", 8, 0), 0);
    const int32_t old = 1;
    // A scalar int32 attribute is written first so the string write on the next line has to
    // overwrite an existing attribute of a different type under the same name.
    ASSERT_EQ(H5ATTRset_attribute(g, "replaced", H5T_NATIVE_INT32, 0, nullptr, &old), 0);
    ASSERT_EQ(H5ATTRset_attribute_string(g, "replaced", "new value", 9, 1), 0);

    // Numeric attributes: scalar, big-endian array, 2-D, float16.
    const int64_t nrows = 42;
    ASSERT_EQ(H5ATTRset_attribute(g, "NROWS", H5T_STD_I64LE, 0, nullptr, &nrows), 0);
    // The third value has four distinct bytes, so a wrong byte order in the big-endian attribute
    // shows up when it is read back.
    const int32_t be[3] = {1, -2, 0x01020304};
    const hsize_t three[1] = {3};
    set_converted_attr(g, "i32be", H5T_STD_I32BE, H5T_NATIVE_INT32, 1, three, be, 3);
    const double m[2][3] = {{0.5, 1.5, 2.5}, {-1, -2, -3}};
    const hsize_t two_three[2] = {2, 3};
    ASSERT_EQ(H5ATTRset_attribute(g, "f64_2x3", H5T_NATIVE_DOUBLE, 2, two_three, m), 0);
    // The float16 type id is reused below for the "float16" dataset, so it stays open for the
    // whole test.
    vx::Hid f16(create_ieee_float16("little"));
    // 65504 is the largest finite half value, so the conversion must not overflow it to infinity.
    const float halves[3] = {1.5f, -0.25f, 65504.0f};
    set_converted_attr(g, "f16", f16, H5T_NATIVE_FLOAT, 1, three, halves, 3);

    // Datasets of the extra types.
    write_dataset(f, "float16", f16, H5T_NATIVE_FLOAT, 3, halves);
    vx::Hid f16be(create_ieee_float16("big"));
    write_dataset(f, "float16be", f16be, H5T_NATIVE_FLOAT, 3, halves);
    const std::complex<float> c64[3] = {{1, 2}, {-3.5f, 0.25f}, {0, -1}};
    // With no order text the helper gives the native layout, which matches std::complex<float> in
    // memory and serves as the memory type.
    vx::Hid t64(create_ieee_complex64("little")), n64(create_ieee_complex64(nullptr));
    write_dataset(f, "complex64", t64, n64, 3, c64);
    const std::complex<double> c128[3] = {{1, 2}, {-3.5, 0.25}, {1e300, -1e-300}};
    vx::Hid t128(create_ieee_complex128("big")), n128(create_ieee_complex128(nullptr));
    write_dataset(f, "complex128be", t128, n128, 3, c128);
    const std::complex<long double> cld[3] = {{1, 2}, {-3.5L, 0.25L}, {1.0L / 3, -1.0L / 7}};
    // The 24- and 32-byte long-double complex layouts are created with an explicit "little"; the
    // types tests show these creators fail on a null order text.
    vx::Hid t192(create_ieee_complex192("little")), t256(create_ieee_complex256("little"));
    // The 32-byte little-endian layout serves as the memory type for std::complex<long double>,
    // for both the 192 and 256 file types.
    vx::Hid nld(create_ieee_complex256("little"));
    write_dataset(f, "complex192", t192, nld, 3, cld);
    write_dataset(f, "complex256", t256, nld, 3, cld);

    // Time64 values packed by the helper, stored as 64-bit integers.
    double times[4] = {1.5, -1.25, 1700000000.123456, 1.9999996};
    // Packs the four doubles in place (offset 0, stride 8, four records of one value, direction
    // 0). Their bytes then hold 64-bit seconds/microseconds pairs, which is why the array is
    // written as native int64 below.
    conv_float64_timeval32(times, 0, 8, 4, 1, 0);
    write_dataset(f, "time64", H5T_STD_I64LE, H5T_NATIVE_INT64, 4, times);
}

// ---------------------------------------------------------------- reading

PyObject* hex_of(const char* p, size_t n) {
    // Lowercase hex lets any bytes, including NULs and non-UTF-8 data, pass through JSON
    // unchanged. For example, bytes "ab" become "6162".
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(p[i]);
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Decodes one element of native type `t` at `p` into a JSON-able Python object.
PyObject* decode(hid_t t, const unsigned char* p) {
    const size_t size = H5Tget_size(t);
    switch (H5Tget_class(t)) {
        case H5T_INTEGER:
        case H5T_BITFIELD:
        case H5T_ENUM: {
            // An enum's signedness comes from its base integer type. Other classes are copied so
            // `base` always owns an id that Hid can close.
            vx::Hid base(H5Tget_class(t) == H5T_ENUM ? H5Tget_super(t) : H5Tcopy(t));
            const bool is_signed =
                H5Tget_class(base) == H5T_INTEGER && H5Tget_sign(base) == H5T_SGN_2;
            uint64_t u = 0;
            std::memcpy(&u, p, size);  // little-endian host
            // Sign extension for types narrower than 8 bytes. For example, a 2-byte value 0xFFFE
            // has bit 15 set, so the bits above 16 are filled and the result is -2.
            if (is_signed && size < 8 && (u >> (8 * size - 1)) & 1) u |= ~uint64_t(0) << (8 * size);
            return is_signed ? PyLong_FromLongLong(static_cast<long long>(u))
                             : PyLong_FromUnsignedLongLong(u);
        }
        case H5T_FLOAT: {
            // Floats are matched by size: 4 and 8 bytes map to float and double, and any other
            // size is read as a long double and narrowed to double.
            if (size == 4) {
                float v;
                std::memcpy(&v, p, 4);
                return PyFloat_FromDouble(v);
            }
            if (size == 8) {
                double v;
                std::memcpy(&v, p, 8);
                return PyFloat_FromDouble(v);
            }
            long double v;
            std::memcpy(&v, p, sizeof v);
            return PyFloat_FromDouble(static_cast<double>(v));
        }
        case H5T_STRING: {
            // A variable-length string element holds a char pointer. A null pointer is reported as
            // None, otherwise the bytes up to the terminator are hex-encoded.
            if (H5Tis_variable_str(t) > 0) {
                const char* s;
                std::memcpy(&s, p, sizeof s);
                return s ? hex_of(s, std::strlen(s)) : Py_NewRef(Py_None);
            }
            // A fixed-length string is hex-encoded over its full declared size, so padding bytes
            // are included.
            return hex_of(reinterpret_cast<const char*>(p), size);
        }
        case H5T_COMPOUND: {
            PyRef d(PyDict_New());
            // Each member is decoded recursively at its offset into a dict keyed by member name.
            // The name from H5Tget_member_name is freed on both the failure and success paths.
            const int n = H5Tget_nmembers(t);
            for (int i = 0; i < n; ++i) {
                char* name = H5Tget_member_name(t, i);
                vx::Hid mt(H5Tget_member_type(t, i));
                PyRef v(decode(mt, p + H5Tget_member_offset(t, i)));
                if (!v || PyDict_SetItemString(d.get(), name, v.get()) < 0) {
                    H5free_memory(name);
                    return nullptr;
                }
                H5free_memory(name);
            }
            return d.release();
        }
        case H5T_ARRAY: {
            vx::Hid base(H5Tget_super(t));
            // The element count is the product of all array dimensions. Elements are decoded back
            // to back at the base type's size.
            const int nd = H5Tget_array_ndims(t);
            hsize_t dims[H5S_MAX_RANK];
            H5Tget_array_dims2(t, dims);
            hsize_t n = 1;
            for (int i = 0; i < nd; ++i) n *= dims[i];
            PyRef l(PyList_New(0));
            for (hsize_t i = 0; i < n; ++i) {
                PyRef v(decode(base, p + i * H5Tget_size(base)));
                if (!v || PyList_Append(l.get(), v.get()) < 0) return nullptr;
            }
            return l.release();
        }
        // Any other class (opaque, reference, vlen and so on) is reported as None.
        default: Py_RETURN_NONE;
    }
}

// Takes ownership of `value` as a new reference. A null value fails the test with the key as
// context, and the dict takes its own reference on success.
void set(PyObject* d, const char* key, PyObject* value) {
    PyRef v(value);
    ASSERT_TRUE(v) << key;
    ASSERT_EQ(PyDict_SetItemString(d, key, v.get()), 0);
}

PyObject* dims_list(const hsize_t* dims, int rank) {
    // PyList_SET_ITEM steals each new integer. A rank of 0 yields an empty list.
    PyObject* l = PyList_New(rank);
    for (int i = 0; i < rank; ++i) PyList_SET_ITEM(l, i, PyLong_FromUnsignedLongLong(dims[i]));
    return l;
}

// What the attribute helpers report for one attribute.
void dump_attribute(hid_t obj, const char* name, PyObject* out) {
    hid_t type_id = -1;
    H5T_class_t cls;
    size_t size = 0;
    int rank = -1;
    // The attribute must be found, reported as exactly 1, before any other helper is asked about
    // it.
    ASSERT_EQ(H5ATTRfind_attribute(obj, name), 1) << name;
    ASSERT_EQ(H5ATTRget_type_ndims(obj, name, &type_id, &cls, &size, &rank), 0) << name;
    // The type id returned by H5ATTRget_type_ndims is owned here and closed when `type` goes out
    // of scope.
    vx::Hid type(type_id);
    set(out, "class", PyLong_FromLong(cls));
    set(out, "size", PyLong_FromSize_t(size));
    set(out, "rank", PyLong_FromLong(rank));
    hsize_t dims[H5S_MAX_RANK] = {};
    ASSERT_EQ(H5ATTRget_dims(obj, name, dims), 0);
    set(out, "dims", dims_list(dims, rank));
    // The element count is the product of the dims. Rank 0 leaves n at 1, a single scalar element.
    hsize_t n = 1;
    for (int i = 0; i < rank; ++i) n *= dims[i];
    // Byte order is only reported for the classes where get_order gives a definite little/big
    // answer.
    if (cls == H5T_INTEGER || cls == H5T_FLOAT || cls == H5T_BITFIELD || cls == H5T_ENUM) {
        char order[16];
        get_order(type, order);
        set(out, "order", PyUnicode_FromString(order));
    }
    set(out, "complex", PyLong_FromLong(is_complex(type)));

    // The single-string reader answers every attribute: a text or a refusal (-1).
    char* text = nullptr;
    int cset = -1;
    const int64_t len = H5ATTRget_attribute_string(obj, name, &text, &cset);
    set(out, "string_len", PyLong_FromLongLong(len));
    if (len >= 0) {
        set(out, "string", hex_of(text, static_cast<size_t>(len)));
        set(out, "cset", PyLong_FromLong(cset));
        // On success the caller owns `text` and frees it with free.
        std::free(text);
    }
    char** strings = nullptr;
    // Like the single-string reader, this is called for every attribute, and a negative count
    // means refusal. On success each string and the array itself are freed here after
    // hex-encoding.
    const int64_t nstr = H5ATTRget_attribute_vlen_string_array(obj, name, &strings, nullptr);
    set(out, "vlen_count", PyLong_FromLongLong(nstr));
    if (nstr >= 0) {
        PyRef l(PyList_New(0));
        for (int64_t i = 0; i < nstr; ++i) {
            PyRef s(hex_of(strings[i], std::strlen(strings[i])));
            PyList_Append(l.get(), s.get());
            std::free(strings[i]);
        }
        std::free(strings);
        set(out, "vlen_strings", l.release());
    }
    // Raw values are read only for classes with a fixed native layout. String, reference and vlen
    // data is covered by the string readers above.
    if (cls != H5T_STRING && cls != H5T_REFERENCE && cls != H5T_VLEN) {
        vx::Hid native(H5Tget_native_type(type, H5T_DIR_ASCEND));
        ASSERT_TRUE(native.valid()) << name;
        const size_t nsize = H5Tget_size(native);
        // At least one element of space is reserved, so the buffer is never empty even when a zero
        // dimension makes n 0.
        std::vector<unsigned char> buf(std::max<hsize_t>(n, 1) * nsize);
        ASSERT_EQ(H5ATTRget_attribute(obj, name, native, buf.data()), 0) << name;
        PyRef values(PyList_New(0));
        for (hsize_t i = 0; i < n; ++i) {
            PyRef v(decode(native, buf.data() + i * nsize));
            ASSERT_TRUE(v);
            PyList_Append(values.get(), v.get());
        }
        set(out, "values", values.release());
    }
}

void dump_attributes(hid_t obj, const std::string& path, PyObject* report) {
    // Aiterate returns the attribute names. A null result fails with the pending Python
    // exception's text.
    PyRef names(Aiterate(obj));
    ASSERT_TRUE(names) << path << ": " << vxtest::take_exception();
    // The report's sub-dicts are borrowed references owned by the report. Names are stored under
    // the object's path, and each attribute's dict under "path@name".
    PyObject* attr_lists = PyDict_GetItemString(report, "attr_names");
    ASSERT_EQ(PyDict_SetItemString(attr_lists, path.c_str(), names.get()), 0);
    PyObject* values = PyDict_GetItemString(report, "attrs");
    for (const std::string& name : vxtest::str_list(names.get())) {
        PyRef one(PyDict_New());
        dump_attribute(obj, name.c_str(), one.get());
        ASSERT_EQ(PyDict_SetItemString(values, (path + "@" + name).c_str(), one.get()), 0);
    }
}

void dump_dataset(hid_t parent, const std::string& name, const std::string& path,
                  PyObject* report) {
    PyRef info(PyDict_New());
    char order[16] = "";
    // Returns the shape and fills `order` with the dataset's byte-order text.
    PyRef shape(H5UIget_info(parent, name.c_str(), order));
    ASSERT_TRUE(shape);
    set(info.get(), "shape", shape.newref());
    set(info.get(), "byteorder", PyUnicode_FromString(order));
    set(info.get(), "filters", get_filter_names(parent, name.c_str()));
    H5D_layout_t layout;
    hid_t type_id = -1, dset_id = -1;
    // Besides the class, this opens the dataset's type and the dataset itself. Both ids are closed
    // through Hid, and the open dataset is reused to read its attributes.
    const H5T_class_t cls = getHDF5ClassID(parent, name.c_str(), &layout, &type_id, &dset_id);
    vx::Hid type(type_id), dset(dset_id);
    set(info.get(), "class", PyLong_FromLong(cls));
    set(info.get(), "layout", PyLong_FromLong(layout));
    set(info.get(), "complex", PyLong_FromLong(is_complex(type)));
    ASSERT_EQ(
        PyDict_SetItemString(PyDict_GetItemString(report, "datasets"), path.c_str(), info.get()),
        0);
    dump_attributes(dset, path, report);
}

void dump_group(hid_t file, const std::string& path, PyObject* report) {
    // The listing is a tuple of name lists. Index 0 is walked as subgroups and index 1 as
    // datasets, and all four lists are probed below.
    PyRef listing(Giterate(file, -1, path.c_str()));
    ASSERT_TRUE(listing) << path << ": " << vxtest::take_exception();
    ASSERT_EQ(
        PyDict_SetItemString(PyDict_GetItemString(report, "groups"), path.c_str(), listing.get()),
        0);
    vx::Hid g(H5Gopen2(file, path.c_str(), H5P_DEFAULT));
    ASSERT_TRUE(g.valid());
    dump_attributes(g, path, report);
    // Avoids a doubled slash at the root: "/" plus "a" gives "/a", while "/a" plus "b" gives
    // "/a/b".
    const std::string prefix = path == "/" ? "/" : path + "/";
    // Recursion is depth first, so every subgroup is fully reported before this group's datasets.
    for (const std::string& sub : vxtest::str_list(PyTuple_GET_ITEM(listing.get(), 0)))
        dump_group(file, prefix + sub, report);
    for (const std::string& leaf : vxtest::str_list(PyTuple_GET_ITEM(listing.get(), 1)))
        dump_dataset(g, leaf, prefix + leaf, report);
    // The probes, for every listed member.
    PyObject* probes = PyDict_GetItemString(report, "probes");
    for (int k = 0; k < 4; ++k) {
        for (const std::string& m : vxtest::str_list(PyTuple_GET_ITEM(listing.get(), k))) {
            PyRef pair(
                Py_BuildValue("(ii)", get_objinfo(g, m.c_str()), get_linkinfo(g, m.c_str())));
            ASSERT_EQ(PyDict_SetItemString(probes, (prefix + m).c_str(), pair.get()), 0);
        }
    }
}

TEST(OracleRead, ForeignFile) {
    const char* fixture = env("VELLIX_FIXTURE");
    const char* report_path = env("VELLIX_ORACLE_REPORT");
    if (!fixture || !report_path) GTEST_SKIP() << "VELLIX_FIXTURE / VELLIX_ORACLE_REPORT not set";
    vx::Hid f(H5Fopen(fixture, H5F_ACC_RDONLY, H5P_DEFAULT));
    ASSERT_TRUE(f.valid()) << fixture;
    PyRef report(
        Py_BuildValue("{s{}s{}s{}s{}s{}}", "groups", "attr_names", "attrs", "datasets", "probes"));
    ASSERT_TRUE(report);
    // The walk starts at the root, and every group, dataset and attribute is reached from it.
    dump_group(f, "/", report.get());
    PyRef json(PyImport_ImportModule("json"));
    ASSERT_TRUE(json);
    PyRef text(PyObject_CallMethod(json.get(), "dumps", "O", report.get()));
    ASSERT_TRUE(text) << vxtest::take_exception_name();
    // The temporary stream is flushed and closed at the end of the statement.
    std::ofstream(report_path) << PyUnicode_AsUTF8(text.get());
}

}  // namespace
