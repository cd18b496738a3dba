"""Arrays end to end: every element type x layout x filter written, reopened and read back
equal to NumPy, and read back the same by h5py (in a subprocess, chunks decoded with the
codecs' own packages), with the system attributes."""

import sys

import numpy as np
import pytest

import vellix
from vellix.array import CArray, EArray, Filters, create_array
from vellix.file import open_leaf
from vellix.atom import Atom, EnumAtom

from oracles.leaf_reader import read_back

SHAPE = (7, 5)
CHUNK = (3, 2)  # partial chunks at both edges


def _atoms():
    atoms = {t: Atom(t) for t in ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32",
                                  "uint64", "float16", "float32", "float64", "complex64",
                                  "complex128", "bool", "time32", "time64")}
    for t in ("float128", "complex256", "float96", "complex192"):
        if t in Atom.types():
            atoms[t] = Atom(t)
    atoms["string"] = Atom("string", itemsize=5)
    atoms["enum"] = EnumAtom({"red": 1, "green": 2, "blue": 7}, "green", base="int16")
    atoms["int16x2"] = Atom("int16", shape=(2,))
    return atoms


ATOMS = _atoms()


def values(name, atom, shape=SHAPE):
    """Deterministic data of `shape` (+ the atom's shape) for `atom`."""
    full = tuple(shape) + tuple(atom.shape)
    n = int(np.prod(full))
    k = np.arange(n).reshape(full)
    if atom.kind == "bool":
        return k % 3 == 0
    if atom.kind == "string":
        return np.array([b"s%d" % (i * 7) for i in k.ravel()], dtype=atom.dtype.base).reshape(full)
    if atom.type == "enum":
        return np.array([1, 2, 7], dtype=atom.dtype.base)[k % 3]
    if atom.type == "time64":
        return (k - n // 2) * 0.25  # whole microseconds: exact both ways
    if atom.kind == "complex":
        return (k * 0.5 - 3 + 1j * (k - 2)).astype(atom.dtype.base)
    dt = atom.dtype.base
    if dt.kind == "u":
        return (k * 37 % 251).astype(dt)
    if dt.kind == "i":
        return (k * 37 % 251 - 120).astype(dt)
    return (k * 0.5 - 3).astype(dt)


def packed_time64(x):
    sec = np.trunc(x).astype(np.int64)
    usec = np.round((x - sec) * 1e6).astype(np.int64)
    return ((sec.view(np.uint64) << np.uint64(32)) | (usec.view(np.uint64) & np.uint64(0xFFFFFFFF))).view(np.int64)


FILTERS = {
    "none": None,
    "zlib": Filters(5, "zlib", shuffle=False),
    "zlib+shuffle": Filters(5, "zlib", shuffle=True),
    "blosc:blosclz": Filters(5, "blosc:blosclz"),
    "blosc:zstd": Filters(5, "blosc:zstd", bitshuffle=True),
    "blosc2": Filters(5, "blosc2"),
    "blosc2:lz4": Filters(5, "blosc2:lz4"),
    "bzip2": Filters(5, "bzip2", shuffle=False),
    "lzo": Filters(5, "lzo", shuffle=False),
    "fletcher32": Filters(0, fletcher32=True),
    "zlib+fletcher32": Filters(3, "zlib", shuffle=False, fletcher32=True),
}
FILTER_CODES = {"none": [], "zlib": [1], "zlib+shuffle": [2, 1], "blosc:blosclz": [32001],
                "blosc:zstd": [32001], "blosc2": [32026], "blosc2:lz4": [32026], "bzip2": [307],
                "lzo": [305], "fletcher32": [3], "zlib+fletcher32": [1, 3]}

CASES = [("contiguous", "none")] + [(layout, f) for layout in ("chunked", "extendable") for f in FILTERS]


def write_all(path, layout, fname):
    expected = {}
    with vellix.open_file(path, "w") as f:
        for name, atom in ATOMS.items():
            data = values(name, atom)
            expected[name] = data
            title = "t\u00e9 %s" % name
            if layout == "contiguous":
                a = create_array(f.root, name, obj=data, atom=atom, title=title)
            elif layout == "chunked":
                a = create_array(f.root, name, obj=data, atom=atom, title=title,
                                 filters=FILTERS[fname] or Filters(0), chunkshape=CHUNK)
            else:
                a = create_array(f.root, name, atom=atom, shape=(0, SHAPE[1]), title=title,
                                 filters=FILTERS[fname] or Filters(0), chunkshape=CHUNK, extendable=True)
                for lo, hi in ((0, 2), (2, 3), (3, 7)):
                    a.append(data[lo:hi])
            assert a.shape == SHAPE
    return expected


@pytest.mark.parametrize("layout,fname", CASES, ids=["%s-%s" % c for c in CASES])
def test_write_reopen_and_h5py(tmp_path, layout, fname):
    path = tmp_path / "a.h5"
    expected = write_all(path, layout, fname)

    with vellix.open_file(path, "r") as f:
        for name, want in expected.items():
            node = open_leaf(f.root, name)
            cls = {"contiguous": "Array", "chunked": "CArray", "extendable": "EArray"}[layout]
            assert type(node).__name__ == cls, name
            assert node.shape == SHAPE and node.atom.dtype == ATOMS[name].dtype, name
            got = node[:]
            assert got.dtype == want.dtype, name
            np.testing.assert_array_equal(got, want, err_msg=name)

    facts = read_back(path, list(expected), tmp_path / "o.npz")
    stored = np.load(tmp_path / "o.npz", allow_pickle=True)
    for name, want in expected.items():
        r = facts[name]
        assert r["shape"] == list(SHAPE), name
        if layout == "contiguous":
            assert r["chunks"] is None
        else:
            assert r["chunks"] == list(CHUNK) and r["filters"] == FILTER_CODES[fname], name
            assert r["maxshape"] == ([-1, 5] if layout == "extendable" else [7, 5])
        # System attributes: contiguous arrays in UTF-8, chunked ones in ASCII (same bytes).
        attrs = r["attrs"]
        assert attrs["CLASS"] == {"contiguous": "ARRAY", "chunked": "CARRAY", "extendable": "EARRAY"}[layout]
        assert attrs["VERSION"] == "1.0" and attrs["TITLE"] == "t\u00e9 %s" % name
        assert r["attr_cset"]["CLASS"] == (1 if layout == "contiguous" else 0)
        assert ("EXTDIM" in attrs) == (layout == "extendable")
        if layout == "extendable":
            assert attrs["EXTDIM"] == 0
        # A contiguous array takes the atom of its data's dtype: time and enum types are
        # stored as their plain integer / float types there.
        stored_time = layout != "contiguous" and ATOMS[name].kind == "time"
        raw = stored[name + ".raw"]
        if stored_time and ATOMS[name].type == "time64":
            np.testing.assert_array_equal(raw.view(np.int64), packed_time64(want).ravel(), err_msg=name)
        else:
            flat = np.ascontiguousarray(want).view(np.uint8).reshape(-1)
            assert raw.tobytes() == flat.tobytes(), name
        # h5py has no decoder for vellix's own filters (it reads chunks they left alone) nor
        # a NumPy type for time: there the raw bytes above are the check.
        ours = any(c in (32001, 32026, 305, 307) for c in r["filters"])
        if "h5py_error" in r:
            assert ours or stored_time, (name, r["h5py_error"])
        else:
            got = stored[name]
            if want.dtype.kind == "b":
                got = got != 0
            np.testing.assert_array_equal(np.asarray(got).astype(want.dtype), want, err_msg=name)


def test_system_attributes_off_and_empty_title(tmp_path):
    path = tmp_path / "a.h5"
    with vellix.open_file(path, "w", QUARNEL_SYS_ATTRS=False) as f:
        create_array(f.root, "plain", obj=np.arange(3))
        create_array(f.root, "ext", atom=Atom("int32"), shape=(0,), extendable=True)
        with vellix.open_file(tmp_path / "b.h5", "w") as g:
            create_array(g.root, "notitle", obj=np.arange(3), filters=Filters(1))
    facts = read_back(path, ["plain", "ext"], tmp_path / "o.npz")
    assert facts["plain"]["attrs"] == {} and facts["ext"]["attrs"] == {}
    facts = read_back(tmp_path / "b.h5", ["notitle"], tmp_path / "p.npz")
    assert "TITLE" in facts["notitle"]["attrs"] and facts["notitle"]["attrs"]["CLASS"] == "CARRAY"


def test_scalar_and_empty_arrays(tmp_path):
    path = tmp_path / "a.h5"
    with vellix.open_file(path, "w") as f:
        s = create_array(f.root, "s", obj=np.float64(2.5))
        assert s.shape == () and s.read() == 2.5
        e = create_array(f.root, "e", obj=np.zeros((0, 3), np.int32))
        assert e.shape == (0, 3) and e[:].shape == (0, 3)
    with vellix.open_file(path, "r") as f:
        assert open_leaf(f.root, "s")[()] == 2.5
        assert open_leaf(f.root, "e")[:].shape == (0, 3)


@pytest.mark.parametrize("make", ["fortran", "sliced", "broadcast", "negative"])
def test_noncontiguous_sources_store_true_values(tmp_path, make):
    """The contiguous creator writes a C-ordered copy of strided inputs, never their raw
    memory (a broadcast view used to be stored as nothing at all)."""
    base = np.arange(24, dtype=np.int32).reshape(4, 6)
    obj = {"fortran": np.asfortranarray(base), "sliced": base[:, ::2],
           "broadcast": np.broadcast_to(np.arange(6, dtype=np.int32), (4, 6)),
           "negative": base[::-1, ::-1]}[make]
    with vellix.open_file(tmp_path / "a.h5", "w") as f:
        create_array(f.root, "x", obj=obj)
    with vellix.open_file(tmp_path / "a.h5", "r") as f:
        np.testing.assert_array_equal(open_leaf(f.root, "x")[:], obj)


def test_fill_value_and_byteorder_roundtrip(tmp_path):
    """A chunked array's default is its fill value, stored in the file's byte order (a big-
    endian dataset keeps the value, not its byte-swapped bytes) and read back as atom.dflt."""
    other = "big" if sys.byteorder == "little" else "little"
    with vellix.open_file(tmp_path / "a.h5", "w") as f:
        a = create_array(f.root, "x", atom=Atom("int32", dflt=7), shape=(4,), filters=Filters(1),
                         byteorder=other)
        a[1:2] = [5]
        t = create_array(f.root, "t", atom=Atom("time64", dflt=1.25), shape=(3,), chunkshape=(2,))
        np.testing.assert_array_equal(t[:], [1.25] * 3)
        np.testing.assert_array_equal(a[:], [7, 5, 7, 7])
    with vellix.open_file(tmp_path / "a.h5", "r") as f:
        a = open_leaf(f.root, "x")
        assert a.byteorder == other and a.atom.dflt == 7
        np.testing.assert_array_equal(a[:], [7, 5, 7, 7])
        assert open_leaf(f.root, "t").atom.dflt == 1.25
    got = read_back(tmp_path / "a.h5", ["x"], tmp_path / "o.npz")
    np.testing.assert_array_equal(np.load(tmp_path / "o.npz")["x"], [7, 5, 7, 7])
    assert got["x"]["shape"] == [4]


def test_append_truncate_and_reopen(tmp_path):
    with vellix.open_file(tmp_path / "a.h5", "w") as f:
        e = create_array(f.root, "e", atom=Atom("float64"), shape=(0, 2), extendable=True)
        for i in range(10):
            e.append(np.full((3, 2), i, np.float64))
        assert e.shape == (30, 2) and e.nrows == 30
        e.truncate(4)
        assert e.shape == (4, 2)
        e.append(np.full((1, 2), 99.0))
        np.testing.assert_array_equal(e[:, 0], [0, 0, 0, 1, 99])
        e.truncate(6)  # extends with fill values
        np.testing.assert_array_equal(e[:, 1], [0, 0, 0, 1, 99, 0])
    with vellix.open_file(tmp_path / "a.h5", "r") as f:
        e = open_leaf(f.root, "e")
        assert isinstance(e, EArray) and e.shape == (6, 2) and e.extdim == 0


def test_open_missing_dataset_names_node_and_parent(tmp_path):
    with vellix.open_file(tmp_path / "a.h5", "w") as f:
        g = f.create_group("/", "g")
        a = CArray.__new__(CArray)
        with pytest.raises(vellix.nodecore.HDF5ExtError, match=r"Non-existing node ``nope`` under ``/g``"):
            a.__init__(g, "nope")


def test_closing_the_file_closes_every_leaf(tmp_path):
    from oracles.hdf5lib import open_object_count

    before = open_object_count()
    with vellix.open_file(tmp_path / "a.h5", "w") as f:
        create_array(f.root, "a", obj=np.arange(4))
        e = create_array(f.root, "e", atom=Atom("int8"), shape=(0,), extendable=True)
        e.append([1, 2])
        from vellix.vlarray import create_vlarray

        create_vlarray(f.root, "v", Atom("int8")).append([1])
    with vellix.open_file(tmp_path / "a.h5", "r") as f:
        nodes = [open_leaf(f.root, n) for n in ("a", "e", "v")]
        assert [type(n).__name__ for n in nodes] == ["Array", "EArray", "VLArray"]
    assert open_object_count() == before


def test_system_attributes_in_h5dump(tmp_path):
    """The forms h5dump shows: UTF-8 strings on contiguous arrays, ASCII on chunked ones, an
    empty title with a null dataspace, EXTDIM a scalar 32-bit integer."""
    import re

    from oracles import h5dump

    path = tmp_path / "d.h5"
    with vellix.open_file(path, "w") as f:
        create_array(f.root, "c", obj=np.arange(3), title="h\u00e9")
        create_array(f.root, "e", atom=Atom("int8"), shape=(0,), extendable=True, title="")
    c = h5dump(path, "-A", "-d", "/c")
    assert re.search(r'ATTRIBUTE "CLASS".*?CSET H5T_CSET_UTF8.*?"ARRAY"', c, re.S)
    assert re.search(r'ATTRIBUTE "TITLE".*?STRSIZE 3;.*?CSET H5T_CSET_UTF8', c, re.S)
    e = h5dump(path, "-A", "-d", "/e")
    assert re.search(r'ATTRIBUTE "CLASS".*?CSET H5T_CSET_ASCII.*?"EARRAY"', e, re.S)
    assert re.search(r'ATTRIBUTE "EXTDIM" \{\s*DATATYPE  H5T_STD_I32LE\s*DATASPACE  SCALAR\s*DATA \{\s*\(0\): 0', e)
    assert re.search(r'ATTRIBUTE "TITLE".*?DATASPACE  NULL', e, re.S)
