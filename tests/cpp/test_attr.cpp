// Attribute helpers over small files: writing, replacing, finding and reading attributes,
// including the refusals that keep foreign attributes from overrunning the read buffers.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "attr.h"
#include "test_utils_support.h"

using vxtest::H5Test;

namespace {

// Frees what the string readers hand back.
struct Text {
    // Owns a buffer that the string readers allocate. The destructor calls std::free, which does
    // nothing on null, so a refused read that leaves p null needs no special handling.
    char* p = nullptr;
    ~Text() { std::free(p); }
};
// Owns the array that the array reader returns. n must equal the count the reader returned,
// because each of the first n strings is freed before the outer block. With a null p nothing is
// freed, and an n of 0 or -1 frees only the outer block.
struct TextArray {
    char** p = nullptr;
    int64_t n = 0;
    ~TextArray() {
        if (!p) return;
        for (int64_t i = 0; i < n; ++i) std::free(p[i]);
        std::free(p);
    }
};

// Returns -1 when the object info cannot be read. That keeps a real count of 0 apart from a
// failure, which matters for checks that expect nothing was created.
int num_attrs(hid_t obj) {
    vx_obj_info_t info;
    if (vx_get_obj_info(obj, &info) < 0) return -1;
    return static_cast<int>(info.num_attrs);
}

// Collects names in increasing name-index order, so expected vectors must be byte-sorted. For
// example, "CLASS" comes before "keep" because uppercase letters sort first. The iteration's
// result is ignored, so a failure shows up as a short list.
std::vector<std::string> attr_names(hid_t obj) {
    std::vector<std::string> names;
    hsize_t idx = 0;
    H5Aiterate2(
        obj, H5_INDEX_NAME, H5_ITER_INC, &idx,
        [](hid_t, const char* name, const H5A_info_t*, void* d) -> herr_t {
            static_cast<std::vector<std::string>*>(d)->push_back(name);
            return 0;
        },
        &names);
    return names;
}

int read_int(hid_t obj, const char* name) {
    // Starts at -999 so a failed read returns a value no test writes, on top of the failed EXPECT.
    int v = -999;
    EXPECT_EQ(H5ATTRget_attribute(obj, name, H5T_NATIVE_INT, &v), 0);
    return v;
}

// Writes an attribute directly with HDF5 (the foreign-file shapes the readers must survive).
void write_raw(hid_t obj, const char* name, hid_t type, hid_t space, const void* data) {
    // The attribute closes when the Hid leaves scope. An ASSERT failure here returns only from
    // this helper, not from the calling test.
    vx::Hid a(H5Acreate2(obj, name, type, space, H5P_DEFAULT, H5P_DEFAULT));
    ASSERT_TRUE(a.valid());
    // A null data pointer creates the attribute without writing it; the null-dataspace case relies
    // on this.
    if (data) {
        ASSERT_GE(H5Awrite(a, type, data), 0);
    }
}

// Returns a new type id that the caller owns and must close; the callers wrap it in vx::Hid.
hid_t vlen_str_type(H5T_cset_t cset = H5T_CSET_ASCII) {
    hid_t t = H5Tcopy(H5T_C_S1);
    H5Tset_size(t, H5T_VARIABLE);
    H5Tset_cset(t, cset);
    return t;
}

// Null padding is the default, so a short value such as "abc" in an 8-byte type is stored followed
// by zero bytes.
hid_t fixed_str_type(size_t size, H5T_str_t pad = H5T_STR_NULLPAD) {
    hid_t t = H5Tcopy(H5T_C_S1);
    H5Tset_size(t, size);
    H5Tset_strpad(t, pad);
    return t;
}

}  // namespace

// ---------------------------------------------------------------- writing and replacing

enum class Target { File, Group, Dataset, NamedType };

// Runs each test against the root group of a file, a group, a scalar dataset and a committed named
// type. The helpers therefore must not assume what kind of object carries the attribute.
class AttrTargets : public H5Test, public ::testing::WithParamInterface<Target> {
protected:
    void SetUp() override {
        H5Test::SetUp();
        file_.reset(vxtest::create_file(dir_.file("t.h5")));
        ASSERT_TRUE(file_.valid());
        switch (GetParam()) {
            case Target::File:
                // Opens a second handle on the file that file_ keeps open; attributes on a file id
                // land on its root group.
                obj_.reset(H5Fopen(dir_.file("t.h5").c_str(), H5F_ACC_RDWR, H5P_DEFAULT));
                break;
            case Target::Group:
                obj_.reset(H5Gcreate2(file_, "g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
                break;
            case Target::Dataset: {
                vx::Hid sp(H5Screate(H5S_SCALAR));
                obj_.reset(H5Dcreate2(file_, "d", H5T_NATIVE_INT, sp, H5P_DEFAULT, H5P_DEFAULT,
                                      H5P_DEFAULT));
                break;
            }
            case Target::NamedType: {
                vx::Hid t(H5Tcopy(H5T_NATIVE_INT));
                // The type is committed under "t" and then reopened, so obj_ is the stored named
                // type rather than the transient copy.
                ASSERT_GE(H5Tcommit2(file_, "t", t, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), 0);
                obj_.reset(H5Topen2(file_, "t", H5P_DEFAULT));
                break;
            }
        }
        ASSERT_TRUE(obj_.valid());
    }
    vx::Hid file_, obj_;
};

TEST_P(AttrTargets, CreateThenReplaceWithOtherTypeAndShape) {
    const int one = 7;
    // A rank of 0 with null dims makes a scalar attribute holding one int.
    ASSERT_EQ(H5ATTRset_attribute(obj_, "x", H5T_NATIVE_INT, 0, nullptr, &one), 0);
    EXPECT_EQ(H5ATTRfind_attribute(obj_, "x"), 1);
    EXPECT_EQ(read_int(obj_, "x"), 7);

    const double m[2][3] = {{1, 2, 3}, {4, 5, 6}};
    const hsize_t dims[2] = {2, 3};
    // Replaces the scalar int with a 2x3 double array under the same name, so both the type and
    // the dataspace change.
    ASSERT_EQ(H5ATTRset_attribute(obj_, "x", H5T_NATIVE_DOUBLE, 2, dims, m), 0);

    hid_t type = -1;
    H5T_class_t cls;
    size_t size = 0;
    int rank = -1;
    // On success, type is a type id the caller must close; owned takes it over on the next line.
    ASSERT_EQ(H5ATTRget_type_ndims(obj_, "x", &type, &cls, &size, &rank), 0);
    vx::Hid owned(type);
    EXPECT_EQ(cls, H5T_FLOAT);
    // A native double is 8 bytes.
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(rank, 2);
    hsize_t got_dims[2] = {0, 0};
    ASSERT_EQ(H5ATTRget_dims(obj_, "x", got_dims), 0);
    EXPECT_EQ(got_dims[0], 2u);
    EXPECT_EQ(got_dims[1], 3u);
    double back[6] = {};
    ASSERT_EQ(H5ATTRget_attribute(obj_, "x", H5T_NATIVE_DOUBLE, back), 0);
    // The doubles come back in row-major order: {1,2,3} from the first row, then {4,5,6}.
    EXPECT_EQ(std::vector<double>(back, back + 6), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    // No scratch attribute is left behind.
    EXPECT_EQ(attr_names(obj_), (std::vector<std::string>{"x"}));
}

TEST_P(AttrTargets, StringAttributeReplacesAndReadsBack) {
    ASSERT_EQ(H5ATTRset_attribute_string(obj_, "TITLE", "old", 3, 0), 0);
    // The last argument 1 selects UTF-8, and 9 is the byte length of "brand new" with no
    // terminator counted.
    ASSERT_EQ(H5ATTRset_attribute_string(obj_, "TITLE", "brand new", 9, 1), 0);
    Text t;
    int cset = -1;
    // The reader returns the string's length in bytes and allocates a null-terminated copy that
    // Text frees.
    EXPECT_EQ(H5ATTRget_attribute_string(obj_, "TITLE", &t.p, &cset), 9);
    EXPECT_STREQ(t.p, "brand new");
    EXPECT_EQ(cset, H5T_CSET_UTF8);
    EXPECT_EQ(attr_names(obj_), (std::vector<std::string>{"TITLE"}));
}

INSTANTIATE_TEST_SUITE_P(Objects, AttrTargets,
                         ::testing::Values(Target::File, Target::Group, Target::Dataset,
                                           Target::NamedType));

// Gives each test a fresh file "a.h5" holding an empty group "g"; most tests put their attributes
// on grp_.
class Attr : public H5Test {
protected:
    void SetUp() override {
        H5Test::SetUp();
        file_.reset(vxtest::create_file(dir_.file("a.h5")));
        ASSERT_TRUE(file_.valid());
        grp_.reset(H5Gcreate2(file_, "g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
        ASSERT_TRUE(grp_.valid());
    }
    vx::Hid file_, grp_;
};

// An attribute larger than 64 KiB cannot be created in a default-format object header: the
// failed replacement must leave the old value in place.
TEST_F(Attr, FailedReplacementKeepsTheOldValue) {
    const int old = 42;
    ASSERT_EQ(H5ATTRset_attribute(grp_, "keep", H5T_NATIVE_INT, 0, nullptr, &old), 0);
    // 20000 doubles take 160,000 bytes, well past the 64 KiB limit, so creating the new value must
    // fail.
    std::vector<double> big(20000, 1.0);
    const hsize_t dims[1] = {big.size()};
    EXPECT_EQ(H5ATTRset_attribute(grp_, "keep", H5T_NATIVE_DOUBLE, 1, dims, big.data()), -1);
    // The failed replacement must not remove the old value or leave a scratch attribute; the name
    // list checks the latter.
    EXPECT_EQ(read_int(grp_, "keep"), 42);
    EXPECT_EQ(attr_names(grp_), (std::vector<std::string>{"keep"}));

    ASSERT_EQ(H5ATTRset_attribute_string(grp_, "CLASS", "ARRAY", 5, 0), 0);
    // The same check for strings: 100,000 bytes cannot fit, and "ARRAY" must survive.
    std::string huge(100000, 'x');
    EXPECT_EQ(H5ATTRset_attribute_string(grp_, "CLASS", huge.data(), huge.size(), 0), -1);
    Text t;
    EXPECT_EQ(H5ATTRget_attribute_string(grp_, "CLASS", &t.p, nullptr), 5);
    EXPECT_STREQ(t.p, "ARRAY");
    EXPECT_EQ(attr_names(grp_), (std::vector<std::string>{"CLASS", "keep"}));
}

// Both values coexist for a moment: two large attributes must still fit.
TEST_F(Attr, ReplacingALargeAttributeWithAnotherLargeOne) {
    // Each array is 5000 doubles, which is 40,000 bytes. That is under the 64 KiB limit on its
    // own, and the test checks the replacement still succeeds while both exist.
    std::vector<double> a(5000, 1.0), b(5000, 2.0);
    const hsize_t dims[1] = {5000};
    ASSERT_EQ(H5ATTRset_attribute(grp_, "big", H5T_NATIVE_DOUBLE, 1, dims, a.data()), 0);
    ASSERT_EQ(H5ATTRset_attribute(grp_, "big", H5T_NATIVE_DOUBLE, 1, dims, b.data()), 0);
    std::vector<double> back(5000);
    ASSERT_EQ(H5ATTRget_attribute(grp_, "big", H5T_NATIVE_DOUBLE, back.data()), 0);
    EXPECT_EQ(back, b);
}

TEST_F(Attr, ReplacingKeepsOtherAttributesAndDoesNotClashWithScratchNames) {
    const int v1 = 1, v2 = 2, v3 = 3;
    // This name has the shape of a scratch name. Replacing "a" must neither overwrite it nor
    // delete it afterwards.
    ASSERT_EQ(H5ATTRset_attribute(grp_, "_vx_new_0_a", H5T_NATIVE_INT, 0, nullptr, &v1), 0);
    ASSERT_EQ(H5ATTRset_attribute(grp_, "a", H5T_NATIVE_INT, 0, nullptr, &v2), 0);
    ASSERT_EQ(H5ATTRset_attribute(grp_, "a", H5T_NATIVE_INT, 0, nullptr, &v3), 0);
    EXPECT_EQ(read_int(grp_, "_vx_new_0_a"), 1);
    EXPECT_EQ(read_int(grp_, "a"), 3);
    EXPECT_EQ(attr_names(grp_), (std::vector<std::string>{"_vx_new_0_a", "a"}));
}

TEST_F(Attr, ReplacingOnAReadOnlyFileFailsAndKeepsTheValue) {
    const int v = 5;
    ASSERT_EQ(H5ATTRset_attribute(grp_, "a", H5T_NATIVE_INT, 0, nullptr, &v), 0);
    // The read-write handles are closed before the file is reopened read-only.
    grp_.reset();
    file_.reset();
    vx::Hid ro(H5Fopen(dir_.file("a.h5").c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
    vx::Hid g(H5Gopen2(ro, "g", H5P_DEFAULT));
    const int w = 6;
    // Both the numeric setter and the string setter must refuse on a read-only file, and the
    // stored 5 must stay readable.
    EXPECT_EQ(H5ATTRset_attribute(g, "a", H5T_NATIVE_INT, 0, nullptr, &w), -1);
    EXPECT_EQ(H5ATTRset_attribute_string(g, "a", "x", 1, 0), -1);
    EXPECT_EQ(read_int(g, "a"), 5);
}

TEST_F(Attr, BadArgumentsFail) {
    const int v = 1;
    // Rank 1 with null dims is refused, and so is rank 33, which is above HDF5's maximum rank of
    // 32.
    EXPECT_EQ(H5ATTRset_attribute(grp_, "r", H5T_NATIVE_INT, 1, nullptr, &v), -1);
    EXPECT_EQ(H5ATTRset_attribute(grp_, "r", H5T_NATIVE_INT, 33, nullptr, &v), -1);
    // An empty attribute name and an invalid object id are refused as well.
    EXPECT_EQ(H5ATTRset_attribute(grp_, "", H5T_NATIVE_INT, 0, nullptr, &v), -1);
    EXPECT_EQ(H5ATTRset_attribute(-1, "r", H5T_NATIVE_INT, 0, nullptr, &v), -1);
    // None of the refused calls may have left an attribute behind.
    EXPECT_EQ(num_attrs(grp_), 0);
}

// ---------------------------------------------------------------- string attributes

struct CsetCase {
    // The raw character-set argument passed to the string setter.
    int cset;
    // The character set the stored type must report for that argument.
    H5T_cset_t expected;
};

class StringCset : public Attr, public ::testing::WithParamInterface<CsetCase> {};

TEST_P(StringCset, CharacterSetAndNullTermPadding) {
    // The value is stored as a scalar null-terminated string whose type size is 3, the given
    // length, with no extra byte for a terminator.
    ASSERT_EQ(H5ATTRset_attribute_string(grp_, "s", "abc", 3, GetParam().cset), 0);
    vx::Hid a(H5Aopen(grp_, "s", H5P_DEFAULT));
    vx::Hid t(H5Aget_type(a));
    EXPECT_EQ(H5Tget_cset(t), GetParam().expected);
    EXPECT_EQ(H5Tget_strpad(t), H5T_STR_NULLTERM);
    EXPECT_EQ(H5Tget_size(t), 3u);
    vx::Hid s(H5Aget_space(a));
    EXPECT_EQ(H5Sget_simple_extent_type(s), H5S_SCALAR);
}

// CSET_DEFAULT and -1 both fall back to ASCII, like 0.
INSTANTIATE_TEST_SUITE_P(Csets, StringCset,
                         ::testing::Values(CsetCase{0, H5T_CSET_ASCII}, CsetCase{1, H5T_CSET_UTF8},
                                           CsetCase{CSET_DEFAULT, H5T_CSET_ASCII},
                                           CsetCase{-1, H5T_CSET_ASCII}));

TEST_F(Attr, EmptyStringHasANullDataspace) {
    // An empty string is stored with a null dataspace and a 1-byte type. Reading it back gives
    // length 0 and a non-null empty buffer rather than null.
    ASSERT_EQ(H5ATTRset_attribute_string(grp_, "e", "", 0, 0), 0);
    vx::Hid a(H5Aopen(grp_, "e", H5P_DEFAULT));
    vx::Hid s(H5Aget_space(a));
    EXPECT_EQ(H5Sget_simple_extent_type(s), H5S_NULL);
    vx::Hid t(H5Aget_type(a));
    EXPECT_EQ(H5Tget_size(t), 1u);
    Text txt;
    EXPECT_EQ(H5ATTRget_attribute_string(grp_, "e", &txt.p, nullptr), 0);
    ASSERT_NE(txt.p, nullptr);
    EXPECT_STREQ(txt.p, "");
}

TEST_F(Attr, FixedWidthStringReadsBackItsWholeWidth) {
    vx::Hid t(fixed_str_type(8));
    vx::Hid s(H5Screate(H5S_SCALAR));
    // Written directly with HDF5: three letters followed by five zero bytes filling the 8-byte
    // width.
    write_raw(grp_, "w", t, s, "abc\0\0\0\0\0");
    Text txt;
    int cset = -1;
    // A fixed-width string reports its whole width, here 8, not the 3 bytes before the first zero.
    EXPECT_EQ(H5ATTRget_attribute_string(grp_, "w", &txt.p, &cset), 8);
    // Nine bytes are compared: the eight stored bytes plus the terminator the reader appends at
    // index 8.
    EXPECT_EQ(std::memcmp(txt.p, "abc\0\0\0\0\0\0", 9), 0);
    EXPECT_EQ(cset, H5T_CSET_ASCII);
}

TEST_F(Attr, VariableLengthStringReadsBackItsLength) {
    vx::Hid t(vlen_str_type(H5T_CSET_UTF8));
    vx::Hid s(H5Screate(H5S_SCALAR));
    // The length is counted in bytes: h, the two-byte sequence, then l, l, o, which makes 6.
    const char* value = "h\xc3\xa9llo";
    write_raw(grp_, "v", t, s, &value);
    Text txt;
    // Starts at 77 so the test shows the reader writes the character set through.
    int cset = 77;
    EXPECT_EQ(H5ATTRget_attribute_string(grp_, "v", &txt.p, &cset), 6);
    EXPECT_STREQ(txt.p, value);
    EXPECT_EQ(cset, H5T_CSET_UTF8);
    // A null character-set pointer is simply not written through.
    Text again;
    EXPECT_EQ(H5ATTRget_attribute_string(grp_, "v", &again.p, nullptr), 6);
}

TEST_F(Attr, NullVariableLengthStringReadsAsEmpty) {
    vx::Hid t(vlen_str_type());
    vx::Hid s(H5Screate(H5S_SCALAR));
    // A stored null pointer must come back as an allocated empty string with length 0.
    const char* value = nullptr;
    write_raw(grp_, "n", t, s, &value);
    Text txt;
    EXPECT_EQ(H5ATTRget_attribute_string(grp_, "n", &txt.p, nullptr), 0);
    ASSERT_NE(txt.p, nullptr);
    EXPECT_STREQ(txt.p, "");
}

// Foreign shapes of CLASS/TITLE: each is refused with -1 and a null text, never read into a
// one-element buffer.
struct Foreign {
    const char* what;
    // Kind 3 writes nothing, so the attribute is absent. Only kind 4, a one-element fixed array,
    // is read.
    int kind;  // 0 fixed array, 1 vlen array, 2 int, 3 missing, 4 fixed (1,) is accepted
};

class ForeignStrings : public Attr, public ::testing::WithParamInterface<Foreign> {};

TEST_P(ForeignStrings, ReadAsSingleString) {
    const hsize_t three[1] = {3}, one[1] = {1};
    switch (GetParam().kind) {
        case 0: {
            vx::Hid t(fixed_str_type(4));
            vx::Hid s(H5Screate_simple(1, three, nullptr));
            // Three 4-byte elements, 12 bytes in all, which is more than a single-string read
            // could hold.
            write_raw(grp_, "TITLE", t, s, "aaaabbbbcccc");
            break;
        }
        case 1: {
            vx::Hid t(vlen_str_type());
            vx::Hid s(H5Screate_simple(1, three, nullptr));
            const char* v[3] = {"x", "y", "z"};
            write_raw(grp_, "TITLE", t, s, v);
            break;
        }
        case 2: {
            vx::Hid s(H5Screate(H5S_SCALAR));
            const long long v = 0x4141414141414141LL;
            // An 8-byte integer: not a string type, so it must be refused.
            write_raw(grp_, "TITLE", H5T_NATIVE_LLONG, s, &v);
            break;
        }
        case 4: {
            vx::Hid t(fixed_str_type(4));
            vx::Hid s(H5Screate_simple(1, one, nullptr));
            write_raw(grp_, "TITLE", t, s, "abcd");
            break;
        }
        default: break;
    }
    Text txt;
    // A non-null sentinel shows that the reader sets the output to null when it refuses.
    txt.p = reinterpret_cast<char*>(0x1);  // must be reset by the reader
    char* sentinel = txt.p;
    const int64_t n = H5ATTRget_attribute_string(grp_, "TITLE", &txt.p, nullptr);
    if (GetParam().kind == 4) {
        EXPECT_EQ(n, 4);
        EXPECT_STREQ(txt.p, "abcd");
    } else {
        EXPECT_EQ(n, -1);
        EXPECT_EQ(txt.p, nullptr);
    }
    // If the reader left the sentinel in place, it is cleared so that Text does not free it.
    if (txt.p == sentinel) txt.p = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Shapes, ForeignStrings,
                         ::testing::Values(Foreign{"fixed_array", 0}, Foreign{"vlen_array", 1},
                                           Foreign{"integer", 2}, Foreign{"missing", 3},
                                           Foreign{"fixed_one_element", 4}),
                         [](const auto& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------- string arrays

TEST_F(Attr, VlenStringArrayInStorageOrder) {
    vx::Hid t(vlen_str_type(H5T_CSET_UTF8));
    const hsize_t dims[2] = {2, 3};
    vx::Hid s(H5Screate_simple(2, dims, nullptr));
    // Stored 2x3; the reader returns the 6 strings flattened in row-major order.
    const char* v[6] = {"a", "bb", "", "dddd", nullptr, "f"};
    write_raw(grp_, "names", t, s, v);
    TextArray arr;
    int cset = -1;
    arr.n = H5ATTRget_attribute_vlen_string_array(grp_, "names", &arr.p, &cset);
    ASSERT_EQ(arr.n, 6);
    std::vector<std::string> got(arr.p, arr.p + 6);
    // The stored null pointer at index 4 reads back as an empty string.
    EXPECT_EQ(got, (std::vector<std::string>{"a", "bb", "", "dddd", "", "f"}));
    EXPECT_EQ(cset, H5T_CSET_UTF8);
}

struct ArrayCase {
    const char* what;
    // Each kind is a shape the array reader refuses. Kind 4 writes nothing, so the attribute is
    // absent.
    int kind;  // 0 scalar vlen, 1 fixed-length array, 2 int array, 3 null dataspace, 4 missing
};

class VlenArrayRefusals : public Attr, public ::testing::WithParamInterface<ArrayCase> {};

TEST_P(VlenArrayRefusals, ReturnMinusOneAndNull) {
    const hsize_t four[1] = {4};
    switch (GetParam().kind) {
        case 0: {
            vx::Hid t(vlen_str_type());
            vx::Hid s(H5Screate(H5S_SCALAR));
            const char* v = "scalar";
            write_raw(grp_, "x", t, s, &v);
            break;
        }
        case 1: {
            vx::Hid t(fixed_str_type(2));
            vx::Hid s(H5Screate_simple(1, four, nullptr));
            write_raw(grp_, "x", t, s, "aabbccdd");
            break;
        }
        case 2: {
            vx::Hid s(H5Screate_simple(1, four, nullptr));
            const int v[4] = {1, 2, 3, 4};
            write_raw(grp_, "x", H5T_NATIVE_INT, s, v);
            break;
        }
        case 3: {
            vx::Hid t(vlen_str_type());
            vx::Hid s(H5Screate(H5S_NULL));
            // A null dataspace holds no elements, so nothing is written.
            write_raw(grp_, "x", t, s, nullptr);
            break;
        }
        default: break;
    }
    TextArray arr;
    // A sentinel, as in ForeignStrings, showing that a refusal resets the output to null.
    arr.p = reinterpret_cast<char**>(0x1);
    arr.n = H5ATTRget_attribute_vlen_string_array(grp_, "x", &arr.p, nullptr);
    EXPECT_EQ(arr.n, -1);
    EXPECT_EQ(arr.p, nullptr);
    // Cleared if untouched, so TextArray does not free the sentinel.
    if (arr.p == reinterpret_cast<char**>(0x1)) arr.p = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Shapes, VlenArrayRefusals,
                         ::testing::Values(ArrayCase{"scalar", 0}, ArrayCase{"fixed_length", 1},
                                           ArrayCase{"integers", 2}, ArrayCase{"null_space", 3},
                                           ArrayCase{"missing", 4}),
                         [](const auto& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------- finding and type queries

TEST_F(Attr, FindAttribute) {
    EXPECT_EQ(H5ATTRfind_attribute(grp_, "nope"), 0);
    const int v = 1;
    ASSERT_EQ(H5ATTRset_attribute(grp_, "yes", H5T_NATIVE_INT, 0, nullptr, &v), 0);
    EXPECT_EQ(H5ATTRfind_attribute(grp_, "yes"), 1);
    // Only the exact name counts; a prefix such as "ye" does not match.
    EXPECT_EQ(H5ATTRfind_attribute(grp_, "ye"), 0);
    // file_ opens the root group, which has no attributes of its own.
    EXPECT_EQ(H5ATTRfind_attribute(file_, "yes"), 0);  // the root group has none
    // An invalid id and a dataspace id, which is not an object, both give a negative result rather
    // than 0.
    EXPECT_LT(H5ATTRfind_attribute(-1, "yes"), 0);
    vx::Hid space(H5Screate(H5S_SCALAR));
    EXPECT_LT(H5ATTRfind_attribute(space, "yes"), 0);
}

// Many attributes: dense storage with and without a creation-order index.
struct ManyCase {
    const char* what;
    // Passed to create_file; the instance names call this the dense variants.
    bool latest;
    // Creation-order flags for the group; 0 leaves creation order untracked.
    unsigned crt_order;
};

class ManyAttributes : public H5Test, public ::testing::WithParamInterface<ManyCase> {};

TEST_P(ManyAttributes, FindReplaceAndReadAll) {
    vx::Hid file(vxtest::create_file(dir_.file("m.h5"), GetParam().latest));
    vx::Hid gcpl(H5Pcreate(H5P_GROUP_CREATE));
    if (GetParam().crt_order) H5Pset_attr_creation_order(gcpl, GetParam().crt_order);
    vx::Hid g(H5Gcreate2(file, "g", H5P_DEFAULT, gcpl, H5P_DEFAULT));
    ASSERT_TRUE(g.valid());
    for (int i = 0; i < 12; ++i) {
        // Names run from attr11 down to attr0, so creation order is the reverse of name order.
        const std::string name = "attr" + std::to_string(11 - i);
        ASSERT_EQ(H5ATTRset_attribute(g, name.c_str(), H5T_NATIVE_INT, 0, nullptr, &i), 0);
    }
    for (int i = 0; i < 12; ++i) {
        const std::string name = "attr" + std::to_string(i);
        EXPECT_EQ(H5ATTRfind_attribute(g, name.c_str()), 1) << name;
    }
    // Only attr0 to attr11 exist.
    EXPECT_EQ(H5ATTRfind_attribute(g, "attr12"), 0);
    const int v = 100;
    ASSERT_EQ(H5ATTRset_attribute(g, "attr5", H5T_NATIVE_INT, 0, nullptr, &v), 0);
    EXPECT_EQ(read_int(g, "attr5"), 100);
    // Replacing attr5 must keep the count at 12, with no scratch attribute left over.
    EXPECT_EQ(num_attrs(g), 12);
    // A variable-length value is replaced too (its old value held in memory on the way).
    {
        vx::Hid t(vlen_str_type());
        const hsize_t two[1] = {2};
        vx::Hid s(H5Screate_simple(1, two, nullptr));
        const char* v[2] = {"old one", "old two"};
        // attr7 goes from a scalar int to a two-element variable-length string array, is then
        // replaced by another array, and is finally replaced by a scalar string.
        ASSERT_EQ(H5ATTRset_attribute(g, "attr7", t, 1, two, v), 0);
        const char* w[2] = {"new one", "new two"};
        ASSERT_EQ(H5ATTRset_attribute(g, "attr7", t, 1, two, w), 0);
        TextArray arr;
        arr.n = H5ATTRget_attribute_vlen_string_array(g, "attr7", &arr.p, nullptr);
        ASSERT_EQ(arr.n, 2);
        EXPECT_STREQ(arr.p[0], "new one");
        EXPECT_STREQ(arr.p[1], "new two");
        ASSERT_EQ(H5ATTRset_attribute_string(g, "attr7", "text", 4, 0), 0);
    }
    // Every attribute is still reachable through the index the helpers iterate on (a renamed
    // attribute missing from a creation-order index would vanish here).
    int visited = 0;
    hsize_t idx = 0;
    // Iterates with whatever index and order vx::attr_iteration picks for this group, which is the
    // path the helpers themselves use.
    const vx::AttrIteration how = vx::attr_iteration(g);
    ASSERT_GE(H5Aiterate2(
                  g, how.index, how.order, &idx,
                  [](hid_t, const char*, const H5A_info_t*, void* d) -> herr_t {
                      ++*static_cast<int*>(d);
                      return 0;
                  },
                  &visited),
              0);
    EXPECT_EQ(visited, 12);
    // When creation order is tracked, every attribute must also appear in the creation-order
    // index. The replaced attributes attr5 and attr7 must still be in it.
    if (GetParam().crt_order) {
        visited = 0;
        idx = 0;
        ASSERT_GE(H5Aiterate2(
                      g, H5_INDEX_CRT_ORDER, H5_ITER_INC, &idx,
                      [](hid_t, const char*, const H5A_info_t*, void* d) -> herr_t {
                          ++*static_cast<int*>(d);
                          return 0;
                      },
                      &visited),
                  0);
        EXPECT_EQ(visited, 12);
    }
}

INSTANTIATE_TEST_SUITE_P(Storage, ManyAttributes,
                         ::testing::Values(ManyCase{"default_format", false, 0},
                                           ManyCase{"dense_untracked", true, 0},
                                           ManyCase{"dense_tracked", true, H5P_CRT_ORDER_TRACKED},
                                           ManyCase{"dense_indexed", true,
                                                    H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(Attr, TypeQueriesFailCleanlyOnAMissingAttribute) {
    // Starts at a non-negative value so the test shows the id is reset to a negative value on
    // failure.
    hid_t type = 12345;
    H5T_class_t cls = H5T_NO_CLASS;
    size_t size = 0;
    int rank = 0;
    EXPECT_EQ(H5ATTRget_type_ndims(grp_, "missing", &type, &cls, &size, &rank), -1);
    EXPECT_LT(type, 0);
    hsize_t dims[1];
    EXPECT_EQ(H5ATTRget_dims(grp_, "missing", dims), -1);
    int v;
    EXPECT_EQ(H5ATTRget_attribute(grp_, "missing", H5T_NATIVE_INT, &v), -1);
}

TEST_F(Attr, ScalarAttributeHasRankZero) {
    const short v = 3;
    // Stored with a big-endian 16-bit file type rather than the native short type.
    ASSERT_EQ(H5ATTRset_attribute(grp_, "s", H5T_STD_I16BE, 0, nullptr, &v), 0);
    hid_t type = -1;
    H5T_class_t cls;
    size_t size = 0;
    int rank = -1;
    ASSERT_EQ(H5ATTRget_type_ndims(grp_, "s", &type, &cls, &size, &rank), 0);
    vx::Hid owned(type);
    EXPECT_EQ(cls, H5T_INTEGER);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(rank, 0);
    // The returned type is the stored big-endian type, 2 bytes wide.
    EXPECT_EQ(H5Tget_order(type), H5T_ORDER_BE);
}
