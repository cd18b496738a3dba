"""A table index whose file holds what no build writes (a type size, a shape, a chunk shape or
an attribute damaged) is checked when it opens, before any of its arrays is read: it is not
used, with a DamagedIndexWarning naming it and what is wrong, and every query answers the
scan's rows (a careful user would rather have the right rows with a warning than no answer,
and never wrong ones).  It counts as incomplete, and create_index() / reindex() replace it.
The damage is made by h5py (in a subprocess) or in the file's bytes where h5py locates the
object header."""

import json
import warnings

import numpy as np
import pytest

import vellix
from vellix.index import DamagedIndexWarning, StaleIndexError

from oracles import h5py_json, run_h5py

N = 3000
SS, CS = 512, 128  # five full slices and a last row of 440
CONDS = {"a": "(a >= 600) & (a < 2100)", "x": "x < 0.25", "s": "s >= b'k'"}


def rows():
    rng = np.random.default_rng(3)
    r = np.zeros(N, [("a", "i4"), ("x", "f8"), ("s", "S4")])
    r["a"] = rng.permutation(N)
    r["x"] = rng.random(N)
    r["s"] = [bytes([97 + int(v)]) * 2 for v in rng.integers(0, 26, N)]
    return r


def scan(col):
    r = rows()
    return np.flatnonzero(eval(CONDS[col], {}, {col: r[col]}))


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    path = tmp_path_factory.mktemp("indexed") / "t.h5"
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", rows().dtype, chunkshape=(100,))
        t.append(rows())
        for col in CONDS:
            t.create_index(col, slicesize=SS, chunksize=CS)
    return path.read_bytes()


_HEADER = r"""
import json, sys, h5py
with h5py.File(sys.argv[1], "r") as f:
    info = h5py.h5o.get_info(f[sys.argv[2]].id)
    print(json.dumps([info.addr, 16 + info.hdr.space.total]))
"""


def patch_type(path, array, itemsize, at, value):
    """Write `value` (bytes) at `at` in the fixed-point, floating-point or string datatype
    message of the dataset `array` (little-endian, `itemsize` bytes)."""
    addr, n = h5py_json(_HEADER, path, array)
    raw = bytearray(path.read_bytes())
    head = raw[addr:addr + n]
    # The message of type 3 (a version 1 header: type, size, flags, 3 reserved bytes).
    found = [i for i in range(8, len(head) - 8)
             if head[i - 8:i - 6] == b"\x03\x00" and head[i] in (0x10, 0x11, 0x13)
             and head[i + 4:i + 8] == itemsize.to_bytes(4, "little")]
    assert len(found) == 1, found
    start = addr + found[0] + at
    raw[start:start + len(value)] = value
    path.write_bytes(bytes(raw))


# Damage h5py makes: an attribute replaced, an array stored again in another type or shape.
_DAMAGE = r"""
import sys, h5py, numpy as np
path, group, kind = sys.argv[1], sys.argv[2], sys.argv[3]
with h5py.File(path, "a") as f:
    g = f[group]
    def again(name, dtype=None, shape=None, chunks=None):
        d = g[name]
        data, attrs = d[...], dict(d.attrs)
        dtype = dtype or d.dtype
        if shape is not None:
            data = np.resize(data, shape)
        del g[name]
        new = g.create_dataset(name, data=data.astype(dtype), chunks=chunks or d.chunks,
                               maxshape=(None,) + data.shape[1:])
        for k, v in attrs.items():
            new.attrs[k] = v
    if kind == "dtype undecodable":
        g.attrs["dtype"] = np.bytes_(b"\xff\xfeint32")
    elif kind == "dtype unknown":
        g.attrs["dtype"] = np.bytes_(b"int33")
    elif kind == "dtype other":
        g.attrs["dtype"] = np.bytes_(b"int16" if g["sorted"].dtype.kind != "i" else b"float32")
    elif kind == "owner_nrows text":
        g.attrs["owner_nrows"] = np.bytes_(b"3000")
    elif kind == "nelements negative":
        g.attrs["nelements"] = np.int64(-3)
    elif kind == "slicesize other":
        g.attrs["slicesize"] = np.int64(1024)
    elif kind == "chunksize zero":
        g.attrs["chunksize"] = np.int64(0)
    elif kind == "owner_token text":
        g.attrs["owner_token"] = np.bytes_(b"x")
    elif kind == "indices int32":
        again("indices", dtype=np.int32)
    elif kind == "indicesLR int32":
        again("indicesLR", dtype=np.int32)
    elif kind == "sortedLR big":
        again("sortedLR", dtype=g["sortedLR"].dtype.newbyteorder(">")
              if g["sortedLR"].dtype.kind != "S" else "S9")
    elif kind == "bounds wider":
        again("bounds", shape=(g["bounds"].shape[0], g["bounds"].shape[1] + 1))
    elif kind == "sorted chunks":
        again("sorted", chunks=(1, 256))
    elif kind == "ranges chunks":
        again("ranges", chunks=(64, 1))
"""

DAMAGE = ["dtype undecodable", "dtype unknown", "dtype other", "owner_nrows text",
          "nelements negative", "slicesize other", "chunksize zero", "indices int32", "indicesLR int32",
          "bounds wider", "sorted chunks", "ranges chunks"]


def refused(array):
    """The warning's reason for a damaged type of `array`: found by the checks, or (HDF5 1.14
    refuses some such types) by HDF5 as the array opens."""
    return r"(its array %s stores|its arrays do not open \(Unable to open the index array " \
           r"``%s``\))" % (array, array)


def check_scanned(t, col, why):
    """Every query on `col` answers the scan's rows, warning once that its index is damaged."""
    want = scan(col)
    with pytest.warns(DamagedIndexWarning, match=r"the index ``/_i_t/%s`` is damaged and is not "
                                                 r"used \(queries scan its column\): %s"
                      % (col, why)):
        idx = t.colindexes[col]
    assert idx.incomplete.startswith("it is damaged") and idx.dirty
    assert t._g_usable_index(col) is None
    with pytest.raises(StaleIndexError, match="incomplete: it is damaged"):
        idx.get_where_list(0, 1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the object stays: warned once
        assert np.array_equal(t.get_where_list(CONDS[col]), want)
        assert np.array_equal(t.read_where(CONDS[col])["a"], rows()["a"][want])
        assert [r.nrow for r in t.where(CONDS[col])] == list(want)
    # The other columns' indexes answer.
    for other in CONDS:
        if other != col:
            assert t._g_usable_index(other) is not None
            assert np.array_equal(t.get_where_list(CONDS[other]), scan(other))


def check_mended(path, col):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DamagedIndexWarning)
        with vellix.open_file(path, "a") as f:
            f.get_node("/t").reindex()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with vellix.open_file(path, "r") as f:
            t = f.get_node("/t")
            assert t._g_usable_index(col) is not None
            assert np.array_equal(t.get_where_list(CONDS[col]), scan(col))
            assert np.array_equal(t.read_where(CONDS[col])["a"], rows()["a"][scan(col)])


SIZES = [("a", "sortedLR", 4, 20), ("a", "sortedLR", 4, 16777220), ("x", "sortedLR", 8, 4),
         ("x", "sortedLR", 8, 24), ("a", "sorted", 4, 20), ("x", "sorted", 8, 2),
         ("s", "bounds", 4, 2), ("a", "bounds", 4, 8), ("x", "ranges", 8, 16),
         ("a", "indicesLR", 8, 4), ("x", "indices", 8, 16), ("s", "indicesLR", 8, 40)]


@pytest.mark.parametrize("col, array, itemsize, size", SIZES)
def test_type_size_damaged(tmp_path, written, col, array, itemsize, size):
    """(A size of 20 for int32 values had HDF5 read the fill value past its buffer, and the
    queries answer rows read as 20-byte values: a different count from run to run.)"""
    path = tmp_path / "t.h5"
    path.write_bytes(written)
    patch_type(path, "/_i_t/%s/%s" % (col, array), itemsize, 4, size.to_bytes(4, "little"))
    with vellix.open_file(path, "r") as f:
        check_scanned(f.get_node("/t"), col, refused(array))
    check_mended(path, col)


# (column, array, element size, byte of the message, new value): the same size, other bits
BITS = [("a", "sortedLR", 4, 1, 0x0a),  # low padding bits set
        ("a", "sorted", 4, 1, 0x00),  # unsigned
        ("x", "bounds", 8, 2, 62),  # the sign bit moved
        ("x", "ranges", 8, 1, 0x00),  # no implied mantissa bit
        ("x", "sortedLR", 8, 1, 0x21),  # big-endian
        ("a", "indices", 8, 10, 0x3f)]  # precision 63


@pytest.mark.parametrize("col, array, itemsize, at, value", BITS)
def test_type_bits_damaged(tmp_path, written, col, array, itemsize, at, value):
    path = tmp_path / "t.h5"
    path.write_bytes(written)
    patch_type(path, "/_i_t/%s/%s" % (col, array), itemsize, at, bytes([value]))
    with vellix.open_file(path, "r") as f:
        # (values read in the other byte order are found out of order)
        check_scanned(f.get_node("/t"), col, refused(array)
                      if (at, value) != (1, 0x21) else "its last row is not sorted")
    check_mended(path, col)


@pytest.mark.parametrize("kind", DAMAGE)
@pytest.mark.parametrize("col", ["a", "x", "s"])
def test_damaged_index_metadata(tmp_path, written, col, kind):
    path = tmp_path / "t.h5"
    path.write_bytes(written)
    run_h5py(_DAMAGE, path, "/_i_t/" + col, kind)
    with vellix.open_file(path, "r") as f:
        check_scanned(f.get_node("/t"), col, "")
    check_mended(path, col)


@pytest.mark.parametrize("col, array, at", [("a", "sortedLR", 7), ("x", "ranges", 0),
                                            ("x", "bounds", 3), ("s", "sortedLR", 0)])
def test_values_out_of_order(tmp_path, written, col, array, at):
    """Two values the searches bisect swapped (stored data, not metadata): found as the index
    opens."""
    path = tmp_path / "t.h5"
    path.write_bytes(written)
    run_h5py(_SWAP, path, "/_i_t/%s/%s" % (col, array), at)
    with vellix.open_file(path, "r") as f:
        check_scanned(f.get_node("/t"), col, "its last row is not sorted" if array == "sortedLR"
                      else "the ranges and bounds of its slices are not sorted")
    check_mended(path, col)


_SWAP = r"""
import sys, h5py, numpy as np
with h5py.File(sys.argv[1], "a") as f:
    d, at = f[sys.argv[2]], int(sys.argv[3])
    v = d[...]
    flat = v.reshape(-1)
    flat[at], flat[at + 1] = flat[at + 1], flat[at]
    if flat[at] == flat[at + 1]:
        flat[at] = flat[-1]
    d[...] = v
"""


def test_big_endian_arrays_are_whole(tmp_path, written):
    """Values stored big-endian are what another machine's build writes: still an index."""
    path = tmp_path / "t.h5"
    path.write_bytes(written)
    run_h5py(_DAMAGE, path, "/_i_t/a", "sortedLR big")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with vellix.open_file(path, "r") as f:
            t = f.get_node("/t")
            assert t._g_usable_index("a") is not None
            assert np.array_equal(t.get_where_list(CONDS["a"]), scan("a"))


def test_damaged_owner_token(tmp_path, written):
    """An index whose token is no number is not taken for the table's: queries scan, and
    create_index() builds the column's index again in its place."""
    path = tmp_path / "t.h5"
    path.write_bytes(written)
    run_h5py(_DAMAGE, path, "/_i_t/a", "owner_token text")
    with vellix.open_file(path, "a") as f:
        t = f.get_node("/t")
        assert "a" not in t.colindexes and t._g_usable_index("a") is None
        assert np.array_equal(t.get_where_list(CONDS["a"]), scan("a"))
        t.create_index("a", slicesize=SS, chunksize=CS)
        assert t._g_usable_index("a") is not None
        assert np.array_equal(t.get_where_list(CONDS["a"]), scan("a"))
