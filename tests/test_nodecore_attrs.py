"""vellix.nodecore.AttributeSet: the attribute value encoding in both directions, checked
against h5py (in a subprocess) on the same files."""

import pickle
import warnings

import numpy as np
import pytest

from vellix.exceptions import DataTypeWarning, HDF5ExtError
from vellix.file import open_file
from oracles import h5py_json, run_h5py

# The same value summary in this process and in h5py's.
SUMMARY = """
import numpy as np
def summary(v):
    if v is None:
        return None
    if type(v).__name__ == "Empty":
        return ["empty", v.dtype.kind]
    a = np.asarray(v)
    if a.dtype.names:
        return ["V", list(a.shape), list(a.dtype.names),
                [[summary(x[n]) for n in a.dtype.names] for x in a.ravel()]]
    k = a.dtype.kind
    flat = a.ravel()
    if k == "S":
        vals = [x.decode("latin-1") for x in flat]
    elif k in "UO":
        vals = [x.decode("latin-1") if isinstance(x, bytes) else str(x) for x in flat]
    elif k == "c":
        vals = [[float(x.real), float(x.imag)] for x in flat]
    elif k == "b":
        vals = [int(x) for x in flat]
    else:
        vals = [float(x) if k == "f" else int(x) for x in flat]
    return [k, list(a.shape), vals]
"""
ns = {}
exec(SUMMARY, ns)
summary = ns["summary"]

# Every row of the writing table: (name, value, what it reads back as here).
REC = np.dtype([("a", "i4"), ("b", "f8")])
WRITE_ROWS = [
    ("bool_scalar", np.bool_(True), np.bool_(True)),
    ("bool_array", np.array([[True, False, True]]), None),
    ("int8", np.int8(-7), None),
    ("int16", np.int16(-300), None),
    ("int32", np.int32(7), None),
    ("int64", np.int64(-2**40), None),
    ("uint8", np.uint8(200), None),
    ("uint16_2x3", np.arange(6, dtype=np.uint16).reshape(2, 3), None),
    ("uint32", np.uint32(2**31 + 5), None),
    ("uint64", np.uint64(2**63 + 1), None),
    ("float16", np.float16(1.5), None),
    ("float32", np.float32(-2.25), None),
    ("float64", np.float64(1.5), None),
    ("longdouble", np.longdouble(3.25), None),
    ("complex64", np.complex64(1 - 2j), None),
    ("complex128", np.complex128(3 + 4j), None),
    ("big_endian_i4", np.array([1, -2, 3], dtype=">i4"), np.array([1, -2, 3], dtype="i4")),
    ("big_endian_f8", np.array([[0.5, -1.5]], dtype=">f8"), np.array([[0.5, -1.5]])),
    ("big_endian_c16", np.array([1 + 2j], dtype=">c16"), np.array([1 + 2j])),
    ("fortran_order", np.asfortranarray(np.arange(6.0).reshape(2, 3)), np.arange(6.0).reshape(2, 3)),
    ("strided_view", np.arange(10, dtype=np.int16)[::3], np.array([0, 3, 6, 9], dtype=np.int16)),
    ("bytes_scalar", np.bytes_(b"abc"), None),
    ("bytes_array", np.array([b"ab", b"cde"]), None),
    ("record", np.array([(1, 2.5), (-3, 4.0)], dtype=REC), None),
    ("record_scalar", np.array((5, 0.25), dtype=REC)[()], None),
    ("str_scalar", np.str_("abc"), None),
    ("str_non_ascii", np.str_("h\u00e9llo \u4e16\u754c"), None),
    ("str_empty", np.str_(""), None),
]

PICKLED_ROWS = [
    ("py_str", "plain text"),
    ("py_int", 12345678901234567890123),
    ("py_list", [1, "two", 3.0]),
    ("py_dict", {"k": (1, 2)}),
    ("unicode_array", np.array(["ab", "cd"])),
    ("object_array", np.array([1, "x"], dtype=object)),
]


def expected(value, readback):
    if readback is not None:
        return readback
    if isinstance(value, np.ndarray) and value.shape == () and value.dtype.names:
        return value[()]
    return value


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """A file with every row of the table on group /g, written here with the bare extension
    method (no conversion by the Python layer)."""
    path = tmp_path_factory.mktemp("attrs") / "written.h5"
    with open_file(path, "w") as f:
        g = f.create_group("/", "g")
        for name, value, _ in WRITE_ROWS:
            g._v_attrs._g_setattr(g, name, value)
        for name, value in PICKLED_ROWS:
            g._v_attrs._g_setattr(g, name, value)
    return path


@pytest.mark.parametrize("name,value,readback", WRITE_ROWS, ids=[r[0] for r in WRITE_ROWS])
def test_written_rows_read_back_here(written, name, value, readback):
    with open_file(written, "r") as f:
        g = f.get_node("/g")
        got = g._v_attrs._g_getattr(g, name)
    want = expected(value, readback)
    assert type(got) is type(want)
    if isinstance(want, np.ndarray):
        assert got.dtype == want.dtype.newbyteorder("=") and got.shape == want.shape
        np.testing.assert_array_equal(got, want)
    else:
        assert got.dtype == want.dtype and got == want


@pytest.mark.parametrize("name,value", PICKLED_ROWS, ids=[r[0] for r in PICKLED_ROWS])
def test_pickled_rows_come_back_as_stored_bytes(written, name, value):
    with open_file(written, "r") as f:
        attrs = f.get_node("/g")._v_attrs
        got = attrs[name]
        assert type(got) is np.bytes_ and got == pickle.dumps(value, 0)
        # Unpickled only on explicit request.
        back = attrs._f_get(name, unpickle=True)
    if isinstance(value, np.ndarray):
        np.testing.assert_array_equal(back, value)
    else:
        assert back == value


def test_written_rows_read_in_h5py(written):
    got = h5py_json(SUMMARY + """
import h5py, json, sys
with h5py.File(sys.argv[1], "r") as f:
    a = f["g"].attrs
    out = {}
    for name in a:
        out[name] = summary(a[name])
        out[name + "/class"] = a.get_id(name).get_type().get_class()
        out[name + "/cset"] = (a.get_id(name).get_type().get_cset()
                               if a.get_id(name).get_type().get_class() == h5py.h5t.STRING else None)
        out[name + "/space"] = a.get_id(name).get_space().get_simple_extent_type()
print(json.dumps(out))
""", written)
    classes = {"b": 4, "i": 0, "u": 0, "f": 1, "c": 6, "S": 3, "V": 6, "U": 3}
    for name, value, _ in WRITE_ROWS:
        arr = np.asarray(value)
        want = summary(value)
        if arr.dtype.kind == "b":  # a one-byte bit field: h5py reads unsigned bytes
            want = ["u"] + want[1:]
        if arr.dtype.kind == "U":  # h5py reads fixed-length texts as bytes
            want = ["S", [], [str(value).encode("utf-8").decode("latin-1")]]
        if name == "str_empty":  # a null dataspace: no value at all
            want = ["empty", "S"]
            assert got[name + "/space"] == 2
        assert got[name] == want, name
        assert got[name + "/class"] == classes[arr.dtype.kind], name
        if arr.dtype.kind == "U":
            assert got[name + "/cset"] == 1
        if arr.dtype.kind == "S":
            assert got[name + "/cset"] == 0
    for name, value in PICKLED_ROWS:
        assert got[name] == ["S", [], [pickle.dumps(value, 0).decode("latin-1")]]
        assert (got[name + "/class"], got[name + "/cset"]) == (3, 0)


# ---------------------------------------------------------------- written by h5py, read here

H5PY_WRITER = r"""
import h5py, numpy as np, sys
with h5py.File(sys.argv[1], "w") as f:
    g = f.create_group("g")
    a = g.attrs
    a.create("be_i4", np.array([1, -2, 300], dtype=">i4"))
    a.create("be_u2_scalar", np.array(513, dtype=">u2"))
    a.create("be_f8", np.array([[0.5, -1.25]], dtype=">f8"))
    a.create("be_f4_scalar", np.array(2.5, dtype=">f4"))
    a.create("be_c16", np.array([1 + 2j, -3j], dtype=">c16"))
    a.create("be_record", np.array([(7, 1.5)], dtype=[("a", ">i4"), ("b", ">f8")]))
    padded = np.dtype({"names": ["x", "y"], "formats": ["i1", "<f8"], "offsets": [0, 8], "itemsize": 24})
    a.create("padded_record", np.array([(3, 4.5), (-1, 0.25)], dtype=padded))
    a["utf8_scalar"] = "h\u00e9"
    a.create("ascii_vlen_scalar", "abc", dtype=h5py.string_dtype("ascii"))
    a.create("fixed_padded", np.bytes_(b"ab"), dtype="S6")
    a["vlen_utf8_array"] = np.array(["a", "\u00e9t\u00e9", ""], dtype=h5py.string_dtype())
    a.create("vlen_ascii_2x2", np.array([[b"a", b"bb"], [b"", b"ccc"]], dtype=object),
             dtype=h5py.string_dtype("ascii"))
    # Types h5py has no high-level way to write, through its low-level interface.
    def raw(name, tid, data, shape=()):
        space = h5py.h5s.create_simple(shape) if shape else h5py.h5s.create(h5py.h5s.SCALAR)
        attr = h5py.h5a.create(g.id, name.encode(), tid, space)
        n = tid.get_size()
        attr.write(np.frombuffer(data, dtype="V%d" % n).reshape(shape), mtype=tid)
    f8x3 = h5py.h5t.array_create(h5py.h5t.IEEE_F64BE, (3,))
    raw("array_type_scalar", f8x3, np.array([1.0, 2.0, 3.0], ">f8").tobytes())
    raw("array_type_vector", f8x3, np.arange(6.0).astype(">f8").tobytes(), (2,))
    a["empty_f8"] = h5py.Empty("f8")
    a["empty_S"] = h5py.Empty("S4")
    a.create("enum", 1, dtype=h5py.enum_dtype({"RED": 0, "GREEN": 1}, basetype="i1"))
    a["h5py_bool"] = np.bool_(True)                      # h5py writes an enum
    a.create("opaque", np.void(b"\x01\x02\x03\x04"))
    a["reference"] = f.ref
    vs = np.empty(1, dtype=h5py.vlen_dtype("i4"))
    vs[0] = np.arange(3, dtype="i4")
    a["vlen_seq"] = vs
    a.create("record_with_vlen", np.array([(1, "x")], dtype=[("n", "i4"), ("s", h5py.string_dtype())]))
    t16 = h5py.h5t.STD_I64LE.copy(); t16.set_size(16)
    raw("int128", t16, (5).to_bytes(16, "little"))
    b16 = h5py.h5t.STD_B16LE.copy()
    raw("bitfield16", b16, b"\xff\xff")
    f12 = h5py.h5t.IEEE_F64LE.copy(); f12.set_size(12)
    raw("float12", f12, bytes(12))
    # A record whose 16-bit bit field maps to a one-byte bool: the record read would be
    # larger than the NumPy record.
    rec = h5py.h5t.create(h5py.h5t.COMPOUND, 8)
    rec.insert(b"flags", 0, h5py.h5t.STD_B16LE)
    rec.insert(b"v", 4, h5py.h5t.STD_I32LE)
    raw("record_bitfield16", rec, b"\xff\xff\x00\x00\x07\x00\x00\x00" * 3, (3,))
    for i in range(12):
        a["many_%02d" % i] = i
"""

READ_CASES = [
    ("be_i4", np.array([1, -2, 300], dtype="i4")),
    ("be_u2_scalar", np.uint16(513)),
    ("be_f8", np.array([[0.5, -1.25]])),
    ("be_f4_scalar", np.float32(2.5)),
    ("be_c16", np.array([1 + 2j, -3j])),
    ("be_record", np.array([(7, 1.5)], dtype=[("a", "i4"), ("b", "f8")])),
    ("utf8_scalar", np.str_("h\u00e9")),
    ("ascii_vlen_scalar", np.bytes_(b"abc")),
    ("fixed_padded", np.bytes_(b"ab")),
    ("vlen_utf8_array", np.array(["a", "\u00e9t\u00e9", ""], dtype=object)),
    ("vlen_ascii_2x2", np.array([[b"a", b"bb"], [b"", b"ccc"]], dtype=object)),
    ("array_type_scalar", np.array([1.0, 2.0, 3.0])),
    ("array_type_vector", np.arange(6.0).reshape(2, 3)),
    ("empty_f8", np.empty(0, dtype="f8")),
    ("empty_S", np.bytes_(b"")),
]

UNREADABLE = [("enum", 8), ("h5py_bool", 8), ("opaque", 5), ("reference", 7), ("vlen_seq", 9),
              ("record_with_vlen", 6), ("int128", 0), ("bitfield16", 4), ("float12", 1),
              ("record_bitfield16", 6)]


@pytest.fixture(scope="module")
def from_h5py(tmp_path_factory):
    path = tmp_path_factory.mktemp("attrs") / "h5py.h5"
    run_h5py(H5PY_WRITER, path)
    return path


@pytest.mark.parametrize("name,want", READ_CASES, ids=[c[0] for c in READ_CASES])
def test_h5py_written_read_here(from_h5py, name, want):
    with open_file(from_h5py, "r") as f:
        got = f.get_node("/g")._v_attrs[name]
    assert type(got) is type(want)
    if isinstance(want, np.ndarray):
        assert got.shape == want.shape
        if want.dtype.kind == "O":
            assert got.dtype.kind == "O" and got.tolist() == want.tolist()
            assert {type(x) for x in got.ravel()} == {type(x) for x in want.ravel()}
        else:
            assert got.dtype == want.dtype
            np.testing.assert_array_equal(got, want)
    else:
        assert got == want and got.dtype == want.dtype


def test_padded_foreign_record_reads_by_field(from_h5py):
    with open_file(from_h5py, "r") as f:
        got = f.get_node("/g")._v_attrs["padded_record"]
    assert got["x"].tolist() == [3, -1] and got["y"].tolist() == [4.5, 0.25]


@pytest.mark.parametrize("name,cls", UNREADABLE, ids=[c[0] for c in UNREADABLE])
def test_unrepresentable_foreign_attributes_give_none(from_h5py, name, cls):
    with open_file(from_h5py, "r") as f:
        attrs = f.get_node("/g")._v_attrs
        with pytest.warns(DataTypeWarning) as rec:
            assert attrs[name] is None
        msgs = [str(w.message) for w in rec]
        assert msgs == ["Unsupported type for attribute '%s' in node 'g'. Offending HDF5 class: %d"
                        % (name, cls)]
        assert attrs._v_unimplemented == [name]
        # The others stay readable.
        assert attrs["be_u2_scalar"] == 513


def test_warning_filter_turned_error(from_h5py):
    with open_file(from_h5py, "r") as f:
        attrs = f.get_node("/g")._v_attrs
        with warnings.catch_warnings():
            warnings.simplefilter("error", DataTypeWarning)
            with pytest.raises(DataTypeWarning):
                attrs["enum"]
        assert attrs._v_unimplemented == []


def test_many_attributes_without_creation_order(from_h5py, tmp_path):
    # h5py's file tracks no creation order: more than 8 attributes live in dense storage.
    with open_file(from_h5py, "r") as f:
        names = f.get_node("/g")._v_attrs._f_list()
    assert sorted(n for n in names if n.startswith("many_")) == ["many_%02d" % i for i in range(12)]
    path = tmp_path / "many.h5"
    with open_file(path, "w") as f:
        g = f.create_group("/", "g")
        for i in range(20):
            g._v_attrs["a%02d" % i] = np.int32(i)
        g._v_attrs["a05"] = np.str_("replaced")       # replace in dense storage
        del g._v_attrs["a07"]
    with open_file(path, "r") as f:
        attrs = f.get_node("/g")._v_attrs
        assert sorted(attrs._f_list()) == ["a%02d" % i for i in range(20) if i != 7]
        assert attrs["a05"] == "replaced" and attrs["a19"] == 19
    got = h5py_json("""
        import h5py, json, sys
        with h5py.File(sys.argv[1], "r") as f:
            print(json.dumps([len(f["g"].attrs), f["g"].attrs["a05"].decode()]))
    """, path)
    assert got == [19, "replaced"]


def test_replace_with_another_class(tmp_path):
    path = tmp_path / "r.h5"
    with open_file(path, "w") as f:
        g = f.create_group("/", "g")
        a = g._v_attrs
        steps = [np.float64(1.5), {"now": "a pickle"}, np.arange(4, dtype=np.int16),
                 np.str_("text"), np.array([(1, 2.0)], dtype=REC), np.bool_(False)]
        for value in steps:
            a._g_setattr(g, "x", value)
            got = a._g_getattr(g, "x")
            if isinstance(value, dict):
                assert got == pickle.dumps(value, 0)
            else:
                np.testing.assert_array_equal(got, value)
        assert a._f_list() == ["x"]


# ---------------------------------------------------------------- messages


def test_messages(tmp_path):
    path = tmp_path / "m.h5"
    with open_file(path, "w") as f:
        g = f.create_group("/", "g")
        a = g._v_attrs
        with pytest.raises(HDF5ExtError) as e:
            a._g_getattr(g, "nope")
        assert e.value.args[0] == "Can't get type info on attribute nope in node g."
        with pytest.raises(HDF5ExtError) as e:
            a._g_remove(g, "nope")
        assert e.value.args[0] == "Attribute 'nope' exists in node 'g', but cannot be deleted."
        with pytest.raises(AttributeError):  # names are texts
            a._g_setattr(g, b"bytes-name", 1)
        with pytest.raises((pickle.PicklingError, AttributeError)):
            a._g_setattr(g, "lambda", lambda: 0)
    with open_file(path, "r") as f:
        g = f.get_node("/g")
        with pytest.raises(HDF5ExtError) as e:
            g._v_attrs._g_setattr(g, "x", np.int32(1))
        assert e.value.args[0] == "Can't set attribute 'x' in node:\n /g (Group)."


def test_python_layer_converts_plain_scalars(tmp_path):
    with open_file(tmp_path / "p.h5", "w") as f:
        a = f.root._v_attrs
        a.title = "hello"
        a["n"] = 3
        a["x"] = 0.5
        a["flag"] = True
        a["raw"] = b"\x00\x01"
        a["big"] = 2**70
        assert a.title == np.str_("hello") and type(a.title) is np.str_
        assert a["n"] == 3 and a["n"].dtype == np.int64
        assert a["x"] == 0.5 and a["flag"] is np.True_
        assert a["raw"] == b"\x00\x01"
        assert a["big"] == pickle.dumps(2**70, 0) and a._f_get("big", unpickle=True) == 2**70
        assert "title" in a and len(a) >= 6
        del a.title
        assert "title" not in a
        with pytest.raises(KeyError):
            a["title"]


def test_get_attribute_string_or_none_cases(tmp_path):
    path = tmp_path / "s.h5"
    run_h5py(r"""
        import h5py, numpy as np, sys
        with h5py.File(sys.argv[1], "w") as f:
            g = f.create_group("g")
            g.create_group("c").attrs["u"] = "abc"
            g["c"].attrs.create("nul", np.bytes_(b"abc\x00\x00"), dtype="S5")
            g["c"].attrs.create("e", "", dtype=h5py.string_dtype("utf-8", 1))
    """, path)
    with open_file(path, "r") as f:
        g = f.get_node("/g")
        u = g._g_get_gchild_attr("c", "u")
        assert type(u) is np.str_ and u == "abc"
        n = g._g_get_gchild_attr("c", "nul")
        assert type(n) is np.bytes_ and n == b"abc"
        assert g._g_get_gchild_attr("c", "missing") is None
    with open_file(path, "a") as f:
        f.get_node("/g/c")._v_attrs["empty"] = np.str_("")
        e = f.get_node("/g")._g_get_gchild_attr("c", "empty")
        assert type(e) is np.str_ and e == ""


def test_same_values_written_by_h5py_read_here(tmp_path):
    """Every native row of the table, written by h5py with the value's own dtype and byte
    order, reads back here as the value (booleans are enumerations to h5py: None here)."""
    rows = {name: value for name, value, _ in WRITE_ROWS}
    arrays = {k: np.asarray(v) for k, v in rows.items() if np.asarray(v).dtype.kind != "U"}
    texts = {k: str(v) for k, v in rows.items() if np.asarray(v).dtype.kind == "U"}
    np.savez(tmp_path / "values.npz", **arrays)
    path = tmp_path / "same.h5"
    run_h5py("""
        import h5py, json, numpy as np, sys
        values = np.load(sys.argv[2])
        texts = json.loads(sys.argv[3])
        with h5py.File(sys.argv[1], "w") as f:
            a = f.create_group("g").attrs
            for name in values.files:
                a.create(name, values[name])
            for name, text in texts.items():
                a[name] = text
    """, path, tmp_path / "values.npz", __import__("json").dumps(texts))
    with open_file(path, "r") as f:
        attrs = f.get_node("/g")._v_attrs
        for name, value, readback in WRITE_ROWS:
            kind = np.asarray(value).dtype.kind
            if kind == "b":
                with pytest.warns(DataTypeWarning, match="Offending HDF5 class: 8"):
                    assert attrs[name] is None
                continue
            got = attrs[name]
            want = expected(value, readback)
            if kind == "U" and name == "str_empty":
                assert got == "" and type(got) is np.str_
                continue
            np.testing.assert_array_equal(got, want, err_msg=name)
            assert np.asarray(got).dtype == np.asarray(want).dtype.newbyteorder("="), name
