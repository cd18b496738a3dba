// Utility helpers over small files: listings, probes, dataset information, byte orders, the
// extra types, range lengths, truncation, cache size, version and Time64 conversion.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "attr.h"
#include "test_utils_support.h"
#include "utils.h"

using vxtest::H5Test;
using vxtest::py_repr;
using vxtest::str_list;
using vxtest::take_exception_name;
using Names = std::vector<std::string>;

namespace {

// Rank 0 ignores dims and maxdims and makes a scalar space; otherwise a null maxdims leaves the
// extent fixed at dims. The space handle is closed when it leaves scope, and the raw dataset
// identifier is returned for the caller to own, usually by wrapping it in a Hid.
hid_t make_dataset(hid_t loc, const char* name, hid_t type, int rank, const hsize_t* dims,
                   hid_t dcpl = H5P_DEFAULT, const hsize_t* maxdims = nullptr) {
    vx::Hid space(rank == 0 ? H5Screate(H5S_SCALAR) : H5Screate_simple(rank, dims, maxdims));
    return H5Dcreate2(loc, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
}

// Writes one scalar native int attribute. A failed ASSERT here returns only from this helper, so
// the calling test keeps running but is still marked failed.
void add_int_attr(hid_t obj, const char* name, int v) {
    vx::Hid s(H5Screate(H5S_SCALAR));
    vx::Hid a(H5Acreate2(obj, name, H5T_NATIVE_INT, s, H5P_DEFAULT, H5P_DEFAULT));
    ASSERT_TRUE(a.valid()) << name;
    ASSERT_GE(H5Awrite(a, H5T_NATIVE_INT, &v), 0);
}

}  // namespace

// Each test gets a fresh file u.h5 in the directory that H5Test provides; file_ closes it when the
// fixture is destroyed.
class Utils : public H5Test {
protected:
    void SetUp() override {
        H5Test::SetUp();
        file_.reset(vxtest::create_file(dir_.file("u.h5")));
        ASSERT_TRUE(file_.valid());
    }
    vx::Hid file_;
};

// ---------------------------------------------------------------- group listing

TEST_F(Utils, GroupListingSortsMembersIntoFourLists) {
    // The group holds one member of each kind: a subgroup, a dataset, a committed type, a soft and
    // an external link, and a second hard link to a dataset outside the group.
    vx::Hid g(H5Gcreate2(file_, "g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    vx::Hid sub(H5Gcreate2(g, "sub", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    const hsize_t dims[1] = {3};
    vx::Hid d(make_dataset(g, "data", H5T_NATIVE_INT, 1, dims));
    vx::Hid elsewhere(make_dataset(file_, "elsewhere", H5T_NATIVE_INT, 1, dims));
    vx::Hid t(H5Tcopy(H5T_NATIVE_INT));
    ASSERT_GE(H5Tcommit2(g, "named_type", t, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), 0);
    ASSERT_GE(H5Lcreate_soft("/elsewhere", g, "soft", H5P_DEFAULT, H5P_DEFAULT), 0);
    ASSERT_GE(H5Lcreate_external("other.h5", "/x", g, "external", H5P_DEFAULT, H5P_DEFAULT), 0);
    ASSERT_GE(H5Lcreate_hard(file_, "/elsewhere", g, "hard", H5P_DEFAULT, H5P_DEFAULT), 0);

    // The listing is a 4-tuple. The hard link "hard" lands with the datasets, both soft and
    // external links land in the third list, and the committed type appears in none of the four
    // lists.
    vx::PyRef listing(Giterate(file_, g, "g"));
    ASSERT_TRUE(listing) << take_exception_name();
    ASSERT_TRUE(PyTuple_Check(listing.get()));
    ASSERT_EQ(PyTuple_GET_SIZE(listing.get()), 4);
    EXPECT_EQ(str_list(PyTuple_GET_ITEM(listing.get(), 0)), (Names{"sub"}));
    EXPECT_EQ(str_list(PyTuple_GET_ITEM(listing.get(), 1)), (Names{"data", "hard"}));
    EXPECT_EQ(str_list(PyTuple_GET_ITEM(listing.get(), 2)), (Names{"external", "soft"}));
    EXPECT_EQ(str_list(PyTuple_GET_ITEM(listing.get(), 3)), (Names{}));

    // With -1 as the group, the path is resolved from file_, both for a nested path and for the
    // root.
    vx::PyRef empty(Giterate(file_, -1, "g/sub"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(py_repr(empty.get()), "([], [], [], [])");
    vx::PyRef root(Giterate(file_, -1, "/"));
    ASSERT_TRUE(root);
    EXPECT_EQ(py_repr(root.get()), "(['g'], ['elsewhere'], [], [])");
}

TEST_F(Utils, GroupListingOfAMissingGroupRaises) {
    // The exception type depends on whether the Python layer can be imported, as the test further
    // down shows; either way the call returns null with an exception pending.
    PyObject* r = Giterate(file_, -1, "nowhere");
    EXPECT_EQ(r, nullptr);
    const std::string exc = take_exception_name();
    EXPECT_TRUE(exc == "HDF5ExtError" || exc == "RuntimeError") << exc;
}

// A member name that is not UTF-8 fails the listing as a whole: no partial result and a
// pending UnicodeDecodeError for the caller to raise.
TEST_F(Utils, GroupListingWithANonUtf8NameRaises) {
    // The bad name sits between two valid ones, so the failure comes in the middle of the
    // iteration after a name has already been collected, and still no partial list may come back.
    vx::Hid g(H5Gcreate2(file_, "g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    vx::Hid a(H5Gcreate2(g, "a_first", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    vx::Hid bad(H5Gcreate2(g, "b\xff\xfe", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    ASSERT_TRUE(bad.valid());
    vx::Hid c(H5Gcreate2(g, "c_last", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    EXPECT_EQ(Giterate(file_, g, "g"), nullptr);
    EXPECT_EQ(take_exception_name(), "UnicodeDecodeError");
}

// ---------------------------------------------------------------- attribute listing

TEST_F(Utils, AttributeListingInCreationOrder) {
    // The names are created in non-alphabetical order, so getting them back unchanged shows
    // creation order rather than name order.
    vx::Hid g(H5Gcreate2(file_, "g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    for (const char* n : {"zeta", "alpha", "mid"}) add_int_attr(g, n, 1);
    vx::PyRef names(Aiterate(g));
    ASSERT_TRUE(names);
    EXPECT_EQ(str_list(names.get()), (Names{"zeta", "alpha", "mid"}));
    // A root group with no attributes yields an empty list, not null.
    vx::PyRef none(Aiterate(file_));
    ASSERT_TRUE(none);
    EXPECT_EQ(str_list(none.get()), (Names{}));
}

// One storage variant: the test-name suffix, the flags for H5Pset_attr_creation_order (0 leaves
// them unset), and whether an exact order is expected.
struct DenseCase {
    const char* what;
    unsigned crt_order;
    bool ordered;  // the listing keeps creation order
};

class AttributeListingDense : public Utils, public ::testing::WithParamInterface<DenseCase> {};

// More than 8 attributes in the newest format: dense storage, with and without tracking.
TEST_P(AttributeListingDense, ListsEveryAttribute) {
    // The second argument selects the newest file format, which the 12 attributes need in order to
    // go into dense storage.
    vx::Hid f(vxtest::create_file(dir_.file("dense.h5"), true));
    vx::Hid gcpl(H5Pcreate(H5P_GROUP_CREATE));
    if (GetParam().crt_order) H5Pset_attr_creation_order(gcpl, GetParam().crt_order);
    vx::Hid g(H5Gcreate2(f, "g", H5P_DEFAULT, gcpl, H5P_DEFAULT));
    Names created;
    for (int i = 0; i < 12; ++i) {
        // Since 7 and 12 share no factor, (i*7)%12 reaches every value from 0 to 11 exactly once,
        // giving a0, a7, a2, a9, a4, a11 and so on. These are 12 distinct names in an order that
        // is neither alphabetical nor numeric.
        created.push_back("a" + std::to_string((i * 7) % 12));
        add_int_attr(g, created.back().c_str(), i);
    }
    vx::PyRef names(Aiterate(g));
    ASSERT_TRUE(names) << take_exception_name();
    Names got = str_list(names.get());
    if (GetParam().ordered) {
        EXPECT_EQ(got, created);
    } else {
        // Without tracking, no order is promised, so only the set of names is compared.
        std::sort(got.begin(), got.end());
        Names want = created;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

// The generator names each case after `what`, for example
// Storage/AttributeListingDense.ListsEveryAttribute/tracked.
INSTANTIATE_TEST_SUITE_P(
    Storage, AttributeListingDense,
    ::testing::Values(DenseCase{"untracked", 0, false},
                      DenseCase{"tracked", H5P_CRT_ORDER_TRACKED, true},
                      DenseCase{"indexed", H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED, true}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Utils, AttributeListingWithANonUtf8NameRaises) {
    vx::Hid g(H5Gcreate2(file_, "g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    add_int_attr(g, "ok", 1);
    // Only the second name fails to decode, so the valid attribute before it does not rescue the
    // call.
    add_int_attr(g, "bad\xc3", 2);
    EXPECT_EQ(Aiterate(g), nullptr);
    EXPECT_EQ(take_exception_name(), "UnicodeDecodeError");
}

TEST_F(Utils, AttributeListingOfABadIdentifierRaises) {
    EXPECT_EQ(Aiterate(-1), nullptr);
    const std::string exc = take_exception_name();
    EXPECT_TRUE(exc == "HDF5ExtError" || exc == "RuntimeError") << exc;
}

// With the Python layer importable, HDF5 failures of the listings raise its HDF5ExtError.
TEST_F(Utils, ListingFailuresRaiseTheLayersHDF5ExtError) {
    // Three parent_path steps go from tests/cpp/test_utils.cpp up to the directory above tests,
    // which is placed first on sys.path.
    const std::string root =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    vx::PyRef entry(PyUnicode_FromString(root.c_str()));
    ASSERT_EQ(PyList_Insert(PySys_GetObject("path"), 0, entry.get()), 0);
    EXPECT_EQ(Aiterate(-1), nullptr);
    PyObject *type, *value, *tb;
    // PyErr_Fetch hands over the references and clears the error, and the PyRef wrappers release
    // them at scope exit.
    PyErr_Fetch(&type, &value, &tb);
    vx::PyRef t(type), v(value), b(tb);
    ASSERT_NE(type, nullptr);
    EXPECT_STREQ(reinterpret_cast<PyTypeObject*>(type)->tp_name, "HDF5ExtError");
    // The layer's exception must be a RuntimeError subclass, so callers that catch RuntimeError
    // still catch it.
    EXPECT_TRUE(PyErr_GivenExceptionMatches(type, PyExc_RuntimeError));
    EXPECT_EQ(Giterate(file_, -1, "nowhere"), nullptr);
    EXPECT_EQ(take_exception_name(), "HDF5ExtError");
    // Removes the entry inserted above so later tests see the original sys.path.
    PySequence_DelItem(PySys_GetObject("path"), 0);
}

// ---------------------------------------------------------------- probes

class Probes : public Utils {
protected:
    // The local handles for d and t close at the end of SetUp, but the objects stay in the file.
    // "dangling" points at a path that does not exist, and "ext" at a file that is never created.
    void SetUp() override {
        Utils::SetUp();
        g_.reset(H5Gcreate2(file_, "g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
        const hsize_t dims[1] = {2};
        vx::Hid d(make_dataset(file_, "d", H5T_NATIVE_INT, 1, dims));
        vx::Hid t(H5Tcopy(H5T_NATIVE_INT));
        ASSERT_GE(H5Tcommit2(file_, "t", t, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), 0);
        ASSERT_GE(H5Lcreate_soft("/d", file_, "soft", H5P_DEFAULT, H5P_DEFAULT), 0);
        ASSERT_GE(H5Lcreate_soft("/nothing", file_, "dangling", H5P_DEFAULT, H5P_DEFAULT), 0);
        ASSERT_GE(H5Lcreate_external("x.h5", "/y", file_, "ext", H5P_DEFAULT, H5P_DEFAULT), 0);
    }
    vx::Hid g_;
};

// The expected codes are 0 group, 1 dataset, 2 committed type, 3 soft link, 4 external link and -2
// missing or invalid. The link codes are 0 hard, 1 soft and 64 external.
TEST_F(Probes, ObjectAndLinkTypes) {
    struct Case {
        const char* name;
        int obj;
        int link;
    };
    // A dangling soft link gives the same 3 as a resolvable one, so the object probe reports the
    // link itself without following it.
    for (const Case& c : {Case{"g", 0, 0}, Case{"d", 1, 0}, Case{"t", 2, 0}, Case{"soft", 3, 1},
                          Case{"dangling", 3, 1}, Case{"ext", 4, 64}, Case{"missing", -2, -2},
                          Case{"g/missing", -2, -2}}) {
        EXPECT_EQ(get_objinfo(file_, c.name), c.obj) << c.name;
        EXPECT_EQ(get_linkinfo(file_, c.name), c.link) << c.name;
    }
    EXPECT_EQ(get_objinfo(-1, "g"), -2);
    EXPECT_EQ(get_linkinfo(-1, "g"), -2);
}

// With HDF5's printing on, a probe of a missing name prints nothing, and printing is back on
// afterwards.
TEST_F(Probes, MissingNamePrintsNothingAndPrintingIsRestored) {
    // Turns HDF5's automatic error printing on to stderr, so any output from the probes would be
    // captured.
    H5Eset_auto2(H5E_DEFAULT, reinterpret_cast<H5E_auto2_t>(H5Eprint2), stderr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_objinfo(file_, "missing"), -2);
    EXPECT_EQ(get_linkinfo(file_, "missing"), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    H5E_auto2_t func = nullptr;
    void* data = nullptr;
    H5Eget_auto2(H5E_DEFAULT, &func, &data);
    // The probes must put back exactly the handler and client data they found, not just some
    // handler.
    EXPECT_EQ(func, reinterpret_cast<H5E_auto2_t>(H5Eprint2));
    EXPECT_EQ(data, static_cast<void*>(stderr));
    testing::internal::CaptureStderr();
    // A real failure still prints a diagnostic, which shows printing was really back on and not
    // left off.
    EXPECT_LT(H5Gopen2(file_, "missing", H5P_DEFAULT), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("HDF5-DIAG"), std::string::npos);

    // The same through the version-1 error interface.
    H5Eset_auto1(reinterpret_cast<H5E_auto1_t>(H5Eprint1), stderr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_objinfo(file_, "missing"), -2);
    EXPECT_EQ(get_linkinfo(file_, "missing"), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The probes must leave the stack in version-1 mode, not convert it to version 2 while
    // restoring the handler.
    unsigned is_v2 = 1;
    H5Eauto_is_v2(H5E_DEFAULT, &is_v2);
    EXPECT_EQ(is_v2, 0u);
    H5E_auto1_t func1 = nullptr;
    H5Eget_auto1(&func1, &data);
    EXPECT_EQ(func1, reinterpret_cast<H5E_auto1_t>(H5Eprint1));
    EXPECT_EQ(data, static_cast<void*>(stderr));
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // back to version 2 for TearDown
}

// ---------------------------------------------------------------- dataset information

namespace {

// A do-nothing filter with a name, to list parameter sets longer than the listing keeps.
size_t pass_through(unsigned, size_t, const unsigned[], size_t nbytes, size_t*, void**) {
    // Returning nbytes unchanged keeps the chunk data as it is in both directions.
    return nbytes;
}
// Filter 32100 has both an encoder and a decoder present and no can_apply or set_local callback.
// Its name becomes the key in the filter listing.
const H5Z_class2_t kTestFilter = {
    H5Z_CLASS_T_VERS, static_cast<H5Z_filter_t>(32100), 1, 1, "vx test filter", nullptr, nullptr,
    pass_through};

}  // namespace

TEST_F(Utils, FilterNames) {
    const hsize_t dims[1] = {100}, chunk[1] = {10};
    vx::Hid contiguous(make_dataset(file_, "contiguous", H5T_NATIVE_INT, 1, dims));
    vx::Hid plain_dcpl(H5Pcreate(H5P_DATASET_CREATE));
    H5Pset_chunk(plain_dcpl, 1, chunk);
    vx::Hid plain(make_dataset(file_, "plain", H5T_NATIVE_INT, 1, dims, plain_dcpl));
    ASSERT_GE(H5Zregister(&kTestFilter), 0);
    vx::Hid dcpl(H5Pcreate(H5P_DATASET_CREATE));
    H5Pset_chunk(dcpl, 1, chunk);
    H5Pset_shuffle(dcpl);
    H5Pset_deflate(dcpl, 6);
    unsigned many[25];
    for (unsigned i = 0; i < 25; ++i) many[i] = 1000 + i;
    // 25 values, from 1000 to 1024, are more than the listing keeps, which the expected text below
    // cuts to the first 20.
    ASSERT_GE(H5Pset_filter(dcpl, 32100, H5Z_FLAG_OPTIONAL, 25, many), 0);
    vx::Hid filtered(make_dataset(file_, "filtered", H5T_NATIVE_INT, 1, dims, dcpl));
    ASSERT_TRUE(filtered.valid());

    // Contiguous and missing datasets both give None, while a chunked dataset with no filters
    // gives an empty dict.
    vx::PyRef r(get_filter_names(file_, "contiguous"));
    EXPECT_EQ(r.get(), Py_None);
    r.reset(get_filter_names(file_, "missing"));
    EXPECT_EQ(r.get(), Py_None);
    r.reset(get_filter_names(file_, "plain"));
    EXPECT_EQ(py_repr(r.get()), "{}");
    r.reset(get_filter_names(file_, "filtered"));
    ASSERT_TRUE(r);
    // Shuffle reports (4,), the size of the native int it was set on, and deflate reports its
    // level, 6.
    std::string want = "{'shuffle': (4,), 'deflate': (6,), 'vx test filter': (";
    for (unsigned i = 0; i < 20; ++i) want += std::to_string(1000 + i) + (i < 19 ? ", " : ")}");
    EXPECT_EQ(py_repr(r.get()), want);
    // Unregistering the test filter keeps it out of later tests in the same process.
    H5Zunregister(32100);
}

TEST_F(Utils, ClassIdentifierAndLayout) {
    const hsize_t dims[1] = {4}, chunk[1] = {2};
    vx::Hid dcpl(H5Pcreate(H5P_DATASET_CREATE));
    H5Pset_chunk(dcpl, 1, chunk);
    vx::Hid d(make_dataset(file_, "f", H5T_IEEE_F64BE, 1, dims, dcpl));
    H5D_layout_t layout = H5D_LAYOUT_ERROR;
    hid_t type = -1, dset = -1;
    // Besides the class, the call hands back an open type and an open dataset, which the Hid
    // wrappers on the next line take over and close.
    EXPECT_EQ(getHDF5ClassID(file_, "f", &layout, &type, &dset), H5T_FLOAT);
    vx::Hid owned_type(type), owned_dset(dset);
    EXPECT_EQ(layout, H5D_CHUNKED);
    EXPECT_EQ(H5Iget_type(type), H5I_DATATYPE);
    EXPECT_EQ(H5Iget_type(dset), H5I_DATASET);

    // On a missing name both out identifiers come back negative, so there is nothing to close.
    EXPECT_EQ(getHDF5ClassID(file_, "missing", &layout, &type, &dset), H5T_NO_CLASS);
    EXPECT_LT(type, 0);
    EXPECT_LT(dset, 0);
}

TEST_F(Utils, UnsupportedDatasetInfo) {
    vx::Hid opaque(H5Tcreate(H5T_OPAQUE, 3));
    H5Tset_tag(opaque, "blob");
    const hsize_t dims2[2] = {2, 5};
    vx::Hid d1(make_dataset(file_, "opaque", opaque, 2, dims2));
    vx::Hid d2(make_dataset(file_, "scalar", H5T_STD_I32BE, 0, nullptr));
    vx::Hid cmp(H5Tcreate(H5T_COMPOUND, 8));
    H5Tinsert(cmp, "a", 0, H5T_STD_I64BE);
    vx::Hid d3(make_dataset(file_, "compound", cmp, 2, dims2));

    // The buffer receives the byte-order text. Opaque and compound types report "irrelevant",
    // while a big-endian integer reports "big" even in a scalar dataset, whose shape is the empty
    // tuple.
    char order[16] = "";
    vx::PyRef shape(H5UIget_info(file_, "opaque", order));
    EXPECT_EQ(py_repr(shape.get()), "(2, 5)");
    EXPECT_STREQ(order, "irrelevant");
    shape.reset(H5UIget_info(file_, "scalar", order));
    EXPECT_EQ(py_repr(shape.get()), "()");
    EXPECT_STREQ(order, "big");
    shape.reset(H5UIget_info(file_, "compound", order));
    EXPECT_EQ(py_repr(shape.get()), "(2, 5)");
    EXPECT_STREQ(order, "irrelevant");
    shape.reset(H5UIget_info(file_, "missing", order));
    EXPECT_EQ(shape.get(), Py_None);
}

TEST_F(Utils, TruncateAndExtend) {
    const hsize_t dims[2] = {10, 3}, maxdims[2] = {H5S_UNLIMITED, 3}, chunk[2] = {4, 3};
    vx::Hid dcpl(H5Pcreate(H5P_DATASET_CREATE));
    H5Pset_chunk(dcpl, 2, chunk);
    vx::Hid d(make_dataset(file_, "e", H5T_NATIVE_INT, 2, dims, dcpl, maxdims));
    auto extent = [&] {
        vx::Hid s(H5Dget_space(d));
        hsize_t cur[2];
        H5Sget_simple_extent_dims(s, cur, nullptr);
        return std::vector<hsize_t>{cur[0], cur[1]};
    };
    // The second argument is the axis and the third the new length. Both shrinking (10 to 4) and
    // growing (4 to 12) along the unlimited axis succeed.
    EXPECT_EQ(truncate_dset(d, 0, 4), 0);
    EXPECT_EQ(extent(), (std::vector<hsize_t>{4, 3}));
    EXPECT_EQ(truncate_dset(d, 0, 12), 0);
    EXPECT_EQ(extent(), (std::vector<hsize_t>{12, 3}));
    // Axis 2 of a rank-2 dataset, a negative axis, and growing the fixed axis 1 past its maximum
    // of 3 all return -1, and the extent stays at 12 by 3.
    EXPECT_EQ(truncate_dset(d, 2, 1), -1);
    EXPECT_EQ(truncate_dset(d, -1, 1), -1);
    EXPECT_EQ(truncate_dset(d, 1, 5), -1);  // beyond the maximum extent
    EXPECT_EQ(extent(), (std::vector<hsize_t>{12, 3}));

    vx::Hid s(make_dataset(file_, "s", H5T_NATIVE_INT, 0, nullptr));
    testing::internal::CaptureStdout();
    // A scalar dataset is refused with -1 and a message on stdout, which is captured and compared
    // exactly.
    EXPECT_EQ(truncate_dset(s, 0, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "A scalar Array cannot be truncated!.\n");
}

// lo, hi and step describe a range, and want is the number of values it holds.
struct RangeCase {
    hsize_t lo, hi, step, want;
};

class RangeLength : public ::testing::TestWithParam<RangeCase> {};

// Worked counts: 0 to 10 by 3 gives 0, 3, 6, 9, which is 4; 3 to 11 by 7 gives 3 and 10, which is
// 2; 3 to 10 by 7 gives only 3. Empty or reversed ranges give 0, and a step of 0 gives hi - lo, so
// 2 to 6 yields 4, the same as step 1.
TEST_P(RangeLength, Counts) {
    const RangeCase& c = GetParam();
    EXPECT_EQ(get_len_of_range(c.lo, c.hi, c.step), c.want);
}

// The top-of-range cases (kMax by 1 gives kMax, kMax by kMax gives 1) need the count to come out
// exact for a range as large as hsize_t allows.
constexpr hsize_t kMax = std::numeric_limits<hsize_t>::max();
INSTANTIATE_TEST_SUITE_P(Table, RangeLength,
                         ::testing::Values(RangeCase{0, 10, 3, 4}, RangeCase{5, 5, 1, 0},
                                           RangeCase{7, 3, 1, 0}, RangeCase{0, 10, 1, 10},
                                           RangeCase{0, 1, 5, 1}, RangeCase{3, 10, 7, 1},
                                           RangeCase{3, 11, 7, 2}, RangeCase{0, kMax, 1, kMax},
                                           RangeCase{0, kMax, kMax, 1}, RangeCase{2, 6, 0, 4}));

// ---------------------------------------------------------------- cache and version

TEST_F(Utils, MetadataCacheInitialSize) {
    // The requested 4 MiB must show up as the cache's current maximum size, and an invalid file
    // identifier must give a negative result.
    EXPECT_GE(set_cache_size(file_, 4 * 1024 * 1024), 0);
    H5AC_cache_config_t config;
    config.version = H5AC__CURR_CACHE_CONFIG_VERSION;
    ASSERT_GE(H5Fget_mdc_config(file_, &config), 0);
    size_t max_size = 0, min_clean = 0, cur_size = 0;
    int nentries = 0;
    ASSERT_GE(H5Fget_mdc_size(file_, &max_size, &min_clean, &cur_size, &nentries), 0);
    EXPECT_EQ(max_size, 4u * 1024 * 1024);
    EXPECT_LT(set_cache_size(-1, 1024), 0);
}

TEST(UtilsVersion, HeadersVersion) {
    vx::PyRef v(getHDF5VersionInfo());
    ASSERT_TRUE(v);
    char want[64];
    // The integer packs major, minor and release in base 256 steps, so 1.14.3 gives 65536 + 3584 +
    // 3 = 69123, paired with the dotted text.
    std::snprintf(want, sizeof want, "(%d, '%d.%d.%d')",
                  H5_VERS_MAJOR * 65536 + H5_VERS_MINOR * 256 + H5_VERS_RELEASE, H5_VERS_MAJOR,
                  H5_VERS_MINOR, H5_VERS_RELEASE);
    EXPECT_EQ(py_repr(v.get()), want);
}

TEST(UtilsNames, TupleAndList) {
    char a[] = "one", b[] = "tw\xc3\xb6";
    char* names[] = {a, b};
    // The tuple and list builders decode each C string as UTF-8, so a multi-byte name comes
    // through as one character.
    vx::PyRef t(createNamesTuple(names, 2));
    EXPECT_EQ(py_repr(t.get()), "('one', 'twö')");
    vx::PyRef l(createNamesList(names, 2));
    EXPECT_EQ(py_repr(l.get()), "['one', 'twö']");
    // A null array with a count of 0 yields an empty list. An undecodable name gives
    // UnicodeDecodeError, and a negative count gives ValueError.
    vx::PyRef e(createNamesList(nullptr, 0));
    EXPECT_EQ(py_repr(e.get()), "[]");
    char bad[] = "\xff";
    char* bads[] = {bad};
    EXPECT_EQ(createNamesTuple(bads, 1), nullptr);
    EXPECT_EQ(take_exception_name(), "UnicodeDecodeError");
    EXPECT_EQ(createNamesList(names, -1), nullptr);
    EXPECT_EQ(take_exception_name(), "ValueError");
    // Both driver setters return -1 when given H5P_DEFAULT.
    EXPECT_EQ(qn_H5Pset_fapl_direct(H5P_DEFAULT, 1, 2, 3), -1);
    EXPECT_EQ(qn_H5Pset_fapl_windows(H5P_DEFAULT), -1);
}
