"""The attribute and utility helpers against independent readers and writers.

Files the helpers write (through the C++ test `test_utils_oracle`, OracleWrite) must read back
right in h5dump and in h5py; files h5py writes must read back right through the helpers
(OracleRead reports what they see as JSON).  h5py always runs in a subprocess.
"""

import json

import pytest

from oracles import (OracleError, find_cpp_test, h5dump, h5dump_float16, h5py_json, run_cpp,
                     run_h5py)

EXE = "test_utils_oracle"

pytestmark = pytest.mark.skipif(find_cpp_test(EXE) is None,
                                reason=f"C++ test {EXE} is not built (set VELLIX_BUILD_DIR)")

# HDF5 type classes as the helpers report them.
INTEGER, FLOAT, STRING, BITFIELD, COMPOUND, ENUM = 0, 1, 3, 4, 6, 8


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    path = tmp_path_factory.mktemp("helpers") / "written.h5"
    run_cpp(EXE, "--gtest_filter=OracleWrite.*", env={"VELLIX_ORACLE_OUT": path})
    assert path.exists()
    return path


# ---------------------------------------------------------------- what the helpers write

def _h5dump_block(text, header):
    """The lines of the h5dump block that starts with `header` (up to its closing brace)."""
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.strip() == header + " {":
            indent = len(line) - len(line.lstrip())
            out = []
            for follow in lines[i + 1:]:
                if follow.strip() == "}" and len(follow) - len(follow.lstrip()) == indent:
                    return "\n".join(s.strip() for s in out)
                out.append(follow)
    raise AssertionError(f"{header!r} not in h5dump output:\n{text}")


@pytest.mark.parametrize("name, strsize, cset, space, data", [
    ("ascii", 5, "H5T_CSET_ASCII", "DATASPACE  SCALAR", '(0): "hello"'),
    ("utf8", 6, "H5T_CSET_UTF8", "DATASPACE  SCALAR", None),
    ("default_cset", 5, "H5T_CSET_ASCII", "DATASPACE  SCALAR", '(0): "plain"'),
    ("padded", 8, "H5T_CSET_ASCII", "DATASPACE  SCALAR", '(0): "abc"'),
    ("replaced", 9, "H5T_CSET_UTF8", "DATASPACE  SCALAR", '(0): "new value"'),
    ("empty", 1, "H5T_CSET_ASCII", "DATASPACE  NULL", None),
])
def test_string_attributes_in_h5dump(written, name, strsize, cset, space, data):
    block = _h5dump_block(h5dump(written, "-a", f"/g/{name}"), f'ATTRIBUTE "{name}"')
    assert f"STRSIZE {strsize};" in block
    assert "STRPAD H5T_STR_NULLTERM;" in block
    assert f"CSET {cset};" in block
    assert space in block
    if data:
        assert data in block


@pytest.mark.parametrize("path, kind, lines", [
    ("/g/NROWS", "-a", ["DATATYPE  H5T_STD_I64LE", "DATASPACE  SCALAR", "(0): 42"]),
    ("/g/i32be", "-a", ["DATATYPE  H5T_STD_I32BE", "(0): 1, -2, 16909060"]),
    ("/g/f64_2x3", "-a", ["DATASPACE  SIMPLE { ( 2, 3 ) / ( 2, 3 ) }", "(1,0): -1, -2, -3"]),
    ("/g/f16", "-a", ["DATATYPE  " + h5dump_float16("little"), "(0): 1.5, -0.25, 65504"]),
    ("/float16be", "-d", ["DATATYPE  " + h5dump_float16("big"), "(0): 1.5, -0.25, 65504"]),
    ("/complex64", "-d", ['H5T_IEEE_F32LE "r";', 'H5T_IEEE_F32LE "i";']),
    ("/complex128be", "-d", ['H5T_IEEE_F64BE "r";', 'H5T_IEEE_F64BE "i";']),
    ("/complex192", "-d", ['96-bit little-endian floating-point 80-bit precision "r";',
                           '96-bit little-endian floating-point 80-bit precision "i";']),
    ("/complex256", "-d", ['128-bit little-endian floating-point 80-bit precision "r";']),
])
def test_types_and_layouts_in_h5dump(written, path, kind, lines):
    # h5dump names an attribute by its name, a dataset by its path.
    header = f'ATTRIBUTE "{path.rsplit("/", 1)[1]}"' if kind == "-a" else f'DATASET "{path}"'
    block = _h5dump_block(h5dump(written, kind, path), header)
    for line in lines:
        assert line in block, block


def test_complex192_elements_take_24_bytes_in_h5dump(written):
    out = h5dump(written, "-H", "-p", "-d", "/complex192")
    assert "SIZE 72" in out  # 3 elements of 24 bytes


def test_h5py_reads_what_the_helpers_wrote(written):
    got = h5py_json("""
        import json, sys
        import h5py, numpy as np
        f = h5py.File(sys.argv[1], "r")
        g = f["g"]
        def cset(name):
            return g.attrs.get_id(name).get_type().get_cset()
        out = {
            "attr_order": list(g.attrs),
            "ascii": g.attrs["ascii"].decode(), "ascii_cset": cset("ascii"),
            "utf8": g.attrs["utf8"].decode("utf-8"), "utf8_cset": cset("utf8"),
            "padded": g.attrs["padded"].decode(),
            "padded_size": g.attrs.get_id("padded").get_type().get_size(),
            "empty_is_empty": isinstance(g.attrs["empty"], h5py.Empty),
            "replaced": g.attrs["replaced"].decode(),
            "nrows": int(g.attrs["NROWS"]),
            "i32be": [g.attrs["i32be"].dtype.str, g.attrs["i32be"].tolist()],
            "f64_2x3": g.attrs["f64_2x3"].tolist(),
            "f16": [g.attrs["f16"].dtype.str, g.attrs["f16"].tolist()],
            "float16": [f["float16"].dtype.str, f["float16"][()].tolist()],
            "float16be": [f["float16be"].dtype.str, f["float16be"][()].tolist()],
            "complex64": [f["complex64"].dtype.str,
                          [[z.real, z.imag] for z in f["complex64"][()].tolist()]],
            "complex128be": [f["complex128be"].dtype.str,
                             [[z.real, z.imag] for z in f["complex128be"][()].tolist()]],
        }
        for name in ("complex192", "complex256"):
            v = f[name][()].astype(np.clongdouble)
            out[name] = [[float(z.real), float(z.imag)] for z in v]
            out[name + "_exact_third"] = bool(v[2].real == np.longdouble(1) / np.longdouble(3))
        t = f["time64"][()].astype(np.int64)
        out["time64"] = [[int(v >> 32), int(np.int32(np.uint32(int(v) & 0xFFFFFFFF)))] for v in t]
        print(json.dumps(out))
    """, str(written))
    assert got["attr_order"] == ["NROWS", "ascii", "default_cset", "empty", "f16", "f64_2x3",
                                 "i32be", "padded", "replaced", "utf8"]
    assert (got["ascii"], got["ascii_cset"]) == ("hello", 0)
    assert (got["utf8"], got["utf8_cset"]) == ("héllo", 1)
    assert (got["padded"], got["padded_size"]) == ("abc", 8)
    assert got["empty_is_empty"] is True
    assert got["replaced"] == "new value"
    assert got["nrows"] == 42
    assert got["i32be"] == [">i4", [1, -2, 0x01020304]]
    assert got["f64_2x3"] == [[0.5, 1.5, 2.5], [-1, -2, -3]]
    assert got["f16"] == ["<f2", [1.5, -0.25, 65504.0]]
    assert got["float16"] == ["<f2", [1.5, -0.25, 65504.0]]
    assert got["float16be"] == [">f2", [1.5, -0.25, 65504.0]]
    assert got["complex64"] == ["<c8", [[1, 2], [-3.5, 0.25], [0, -1]]]
    assert got["complex128be"] == [">c16", [[1, 2], [-3.5, 0.25], [1e300, -1e-300]]]
    for name in ("complex192", "complex256"):
        assert got[name][:2] == [[1, 2], [-3.5, 0.25]]
        assert got[name][2] == pytest.approx([1 / 3, -1 / 7])
        assert got[name + "_exact_third"] is True, name  # all 80 bits kept
    assert got["time64"] == [[1, 500000], [-1, -250000], [1700000000, 123456], [1, 1000000]]


# ---------------------------------------------------------------- what h5py writes

FIXTURE_WRITER = """
import json, sys
import h5py, numpy as np

path, libver = sys.argv[1], sys.argv[2]
# The newest format this HDF5 reads: object header version 2, dense attribute storage.
kw = {"libver": ("v110", "v110")} if libver == "v110" else {}
expected = {}
with h5py.File(path, "w", **kw) as f:
    g = f.create_group("g")
    # Numbers in big-endian order.
    g.attrs["be_i32"] = np.array([1, -2, 3], dtype=">i4")
    g.attrs["be_f64"] = np.array([[0.5, -1.5], [2.0, 1e-300]], dtype=">f8")
    g.attrs["be_u16"] = np.array(0xBEEF, dtype=">u2")  # 0-d: scalars lose their order
    # An enumeration.
    color = h5py.enum_dtype({"RED": 0, "GREEN": 7, "BLUE": -3}, basetype="i1")
    g.attrs.create("color", np.array([7, -3, 0], dtype="i1"), dtype=color)
    # Strings: h5py's default variable-length UTF-8, fixed-length NUL-padded bytes,
    # variable-length arrays.
    g.attrs["vlen_utf8"] = "h\\u00e9llo w\\u00f6rld"
    g.attrs["nulpad"] = np.bytes_(b"abc")
    g.attrs.create("nulpad8", np.array(b"xy", dtype="S8"))
    g.attrs["vlen_list"] = ["alpha", "\\u03b2eta", ""]
    # 16-bit bit fields.
    aid = h5py.h5a.create(g.id, b"bits16", h5py.h5t.STD_B16BE, h5py.h5s.create_simple((3,)))
    aid.write(np.array([1, 0x8001, 0xFFFF], dtype="<u2"), mtype=h5py.h5t.NATIVE_B16)
    # A nested compound.
    inner = np.dtype([("x", ">f8"), ("tag", "S3")])
    outer = np.dtype([("a", "<i4"), ("b", inner), ("c", "<u1", (2,))])
    rec = np.array([(1, (2.5, b"ab"), [3, 4]), (-5, (-0.25, b"xyz"), [0, 255])], dtype=outer)
    g.attrs["nested"] = rec
    # Foreign shapes of the system attributes: arrays where one text is expected.
    d = g.create_dataset("data", data=np.arange(6, dtype=">i2").reshape(2, 3),
                         chunks=(1, 3), compression="gzip", compression_opts=4, shuffle=True)
    d.attrs["CLASS"] = np.array([b"ARRAY", b"TABLE"], dtype="S5")
    d.attrs["TITLE"] = np.array([b"t"], dtype="S1")
    d.attrs["VERSION"] = "2.4"
    # More than 8 attributes on objects without creation-order tracking.
    many = f.create_group("many")
    many_names = [f"attr_{(i * 5) % 13:02d}" for i in range(13)]
    for i, n in enumerate(many_names):
        many.attrs[n] = np.int64(i)
    ds_many = f.create_dataset("many_ds", data=np.zeros(3, dtype="<f4"))
    for i, n in enumerate(many_names):
        ds_many.attrs[n] = np.float32(i)
    # Members of every kind.
    links = f.create_group("links")
    links.create_group("sub")
    links["leaf"] = np.arange(3)
    links["named_type"] = np.dtype("<i8")
    links["soft"] = h5py.SoftLink("/g/data")
    links["external"] = h5py.ExternalLink("other.h5", "/x")
    links["hard"] = d
    f.create_dataset("scalar_be", data=np.array(3.5, dtype=">f8"))
    f.create_dataset("contiguous", data=np.arange(4, dtype="<u8"))

expected["many_names"] = many_names
print(json.dumps(expected))
"""


@pytest.fixture(scope="module", params=["earliest", "v110"])
def h5py_file(request, tmp_path_factory):
    """A file written by h5py (default format, and the newest with dense attribute storage),
    with what the helpers report about it."""
    d = tmp_path_factory.mktemp(f"h5py-{request.param}")
    path, report = d / "fixture.h5", d / "report.json"
    expected = h5py_json(FIXTURE_WRITER, str(path), request.param)
    run_cpp(EXE, "--gtest_filter=OracleRead.*",
            env={"VELLIX_FIXTURE": path, "VELLIX_ORACLE_REPORT": report})
    return request.param, expected, json.loads(report.read_text())


def _attr(report, key):
    return report["attrs"][key]


def test_group_listing_and_probes(h5py_file):
    _, _, rep = h5py_file
    groups, leaves, links, unknown = rep["groups"]["/links"]
    assert (sorted(groups), sorted(leaves), sorted(links), unknown) == (
        ["sub"], ["hard", "leaf"], ["external", "soft"], [])
    root = rep["groups"]["/"]
    assert sorted(root[0]) == ["g", "links", "many"]
    assert sorted(root[1]) == ["contiguous", "many_ds", "scalar_be"]
    probes = rep["probes"]
    assert probes["/links/sub"] == [0, 0]
    assert probes["/links/leaf"] == [1, 0]
    assert probes["/links/hard"] == [1, 0]
    assert probes["/links/soft"] == [3, 1]
    assert probes["/links/external"] == [4, 64]


@pytest.mark.parametrize("key, cls, size, dims, order, values", [
    ("/g@be_i32", INTEGER, 4, [3], "big", [1, -2, 3]),
    ("/g@be_f64", FLOAT, 8, [2, 2], "big", [0.5, -1.5, 2.0, 1e-300]),
    ("/g@be_u16", INTEGER, 2, [], "big", [0xBEEF]),
    ("/g@color", ENUM, 1, [3], "little", [7, -3, 0]),
    ("/g@bits16", BITFIELD, 2, [3], "big", [1, 0x8001, 0xFFFF]),
])
def test_numbers_enums_and_bitfields(h5py_file, key, cls, size, dims, order, values):
    _, _, rep = h5py_file
    a = _attr(rep, key)
    assert (a["class"], a["size"], a["dims"], a["order"], a["values"]) == (cls, size, dims, order, values)
    assert a["rank"] == len(dims)
    assert a["string_len"] == -1 and a["vlen_count"] == -1  # not strings: refused


def test_nested_compound(h5py_file):
    _, _, rep = h5py_file
    a = _attr(rep, "/g@nested")
    assert (a["class"], a["dims"], a["complex"]) == (COMPOUND, [2], 0)
    assert a["values"] == [
        {"a": 1, "b": {"x": 2.5, "tag": b"ab\0".hex()}, "c": [3, 4]},
        {"a": -5, "b": {"x": -0.25, "tag": b"xyz".hex()}, "c": [0, 255]},
    ]


@pytest.mark.parametrize("key, length, text, cset", [
    ("/g@vlen_utf8", len("héllo wörld".encode()), "héllo wörld".encode(), 1),
    ("/g@nulpad", 3, b"abc", 0),
    ("/g@nulpad8", 8, b"xy" + b"\0" * 6, 0),
    ("/g/data@VERSION", 3, b"2.4", 1),
    ("/g/data@TITLE", 1, b"t", 0),  # one element of shape (1,) is still one text
])
def test_single_strings(h5py_file, key, length, text, cset):
    _, _, rep = h5py_file
    a = _attr(rep, key)
    assert a["class"] == STRING
    assert (a["string_len"], bytes.fromhex(a["string"]), a["cset"]) == (length, text, cset)


def test_string_arrays(h5py_file):
    _, _, rep = h5py_file
    a = _attr(rep, "/g@vlen_list")
    assert a["string_len"] == -1  # three texts are not one
    assert a["vlen_count"] == 3
    assert [bytes.fromhex(s).decode() for s in a["vlen_strings"]] == ["alpha", "βeta", ""]
    cls = _attr(rep, "/g/data@CLASS")
    assert (cls["string_len"], cls["vlen_count"]) == (-1, -1)  # fixed-length array: refused


@pytest.mark.parametrize("path", ["/many", "/many_ds"])
def test_more_than_eight_attributes_without_creation_order(h5py_file, path):
    libver, expected, rep = h5py_file
    names = rep["attr_names"][path]
    if libver == "earliest":
        assert names == expected["many_names"]  # compact storage keeps creation order
    else:
        assert sorted(names) == sorted(expected["many_names"])  # dense: every name, once
    for i, n in enumerate(expected["many_names"]):
        assert _attr(rep, f"{path}@{n}")["values"] == [i]


def test_dataset_information(h5py_file):
    _, _, rep = h5py_file
    data = rep["datasets"]["/g/data"]
    assert data["shape"] == [2, 3]
    assert data["byteorder"] == "big"
    assert data["class"] == INTEGER
    assert data["layout"] == 2  # chunked
    assert data["filters"] == {"shuffle": [2], "deflate": [4]}
    assert rep["datasets"]["/contiguous"]["filters"] is None
    assert rep["datasets"]["/contiguous"]["byteorder"] == "little"
    scalar = rep["datasets"]["/scalar_be"]
    assert (scalar["shape"], scalar["byteorder"], scalar["layout"]) == ([], "big", 1)  # contiguous


def test_oracle_helpers_report_failures(tmp_path):
    with pytest.raises(OracleError, match="exit code 3"):
        run_h5py("import sys; sys.exit(3)")
    with pytest.raises(OracleError):
        h5dump(tmp_path / "missing.h5")
