"""A chunk stored with every filter of its pipeline skipped (filter mask) but in fewer bytes than
its elements: HDF5 (h5py's too) reads it as its stored bytes followed by memory nobody wrote,
values changing from read to read.  Every read path refuses it with an HDF5ExtError naming the
chunk and what is wrong: those that read the chunk themselves (Blosc, Blosc2, Blosc2 tables,
read_chunk) and those that hand the read to HDF5 (steps, points, lists, whole reads, other
filters, tables), while the other chunks read as written."""

import struct
from pathlib import Path

import numpy as np
import pytest

import vellix
from vellix.atom import Atom
from vellix.exceptions import HDF5ExtError
from oracles import run_h5py

DATA_DIR = Path(__file__).resolve().parent / "data"

# Stores `size` bytes with every filter skipped as the first chunk of each dataset named, through
# HDF5's own direct chunk write (h5py's, which checks nothing): a damaged file, whatever the
# chunk index (a version-1 B-tree for fixed arrays, the newest kinds for extendable ones).
_DAMAGE = """
import sys, h5py
with h5py.File(sys.argv[1], "r+") as f:
    for name in sys.argv[3:]:
        d = f[name]
        d.id.write_direct_chunk((0,) * d.ndim, b"\\x01" * int(sys.argv[2]),
                                filter_mask=0xffffffff)
"""


def damage(path, *names, size=40):
    run_h5py(_DAMAGE, str(path), str(size), *names)


def refused(read, where):
    with pytest.raises(HDF5ExtError) as info:
        read()
    text = str(info.value)
    assert "chunk at %s" % where in text and "every filter skipped" in text, text


ARRAY_READS_2D = {
    "chunk": lambda a: a[0:8, 0:8],
    "part": lambda a: a[2:4, 3:5],
    "whole": lambda a: a[:],
    "read": lambda a: a.read(),
    "steps": lambda a: a[::3, ::2],
    "points": lambda a: a.read_coordinates([[1, 1]]),
    "list": lambda a: a[[1, 20], 0:8],
    "read_chunk": lambda a: a.read_chunk((0, 0)),
}
ARRAY_READS_1D = {
    "chunk": lambda a: a[0:64],
    "part": lambda a: a[2:4],
    "whole": lambda a: a[:],
    "read": lambda a: a.read(),
    "steps": lambda a: a[::3],
    "points": lambda a: a.read_coordinates([[1]]),
    "list": lambda a: a[[1, 200]],
    "read_chunk": lambda a: a.read_chunk((0,)),
}

# (filters, extendable): 2-D fixed arrays (version-1 B-tree), 1-D extendable ones.
ARRAY_CASES = [("blosc:lz4", False), ("blosc2:zstd", False), ("zlib", False),
               ("blosc2:zstd", True), ("bzip2", True), ("blosc:lz4", True)]


@pytest.fixture(scope="module", params=ARRAY_CASES, ids=lambda c: "%s-%s" % (c[0], "e" if c[1] else "c"))
def damaged_array(request, tmp_path_factory):
    complib, extendable = request.param
    path = tmp_path_factory.mktemp("skipped") / "a.h5"
    if extendable:
        want = np.arange(640, dtype=np.int32)
    else:
        want = np.arange(64 * 64, dtype=np.int32).reshape(64, 64)
    with vellix.open_file(path, "w") as f:
        filters = vellix.Filters(5, complib)
        if extendable:
            a = f.create_array("/", "a", atom=Atom.from_dtype(np.dtype("i4")), shape=(0,),
                               chunkshape=(64,), filters=filters, extendable=True)
            a.append(want)
        else:
            a = f.create_array("/", "a", atom=Atom.from_dtype(np.dtype("i4")), shape=want.shape,
                               chunkshape=(8, 8), filters=filters)
            a[:] = want
    damage(path, "/a")
    return path, want, extendable


@pytest.mark.parametrize("read", sorted(ARRAY_READS_2D))
def test_array_chunk_stored_short_with_filters_skipped_is_refused(damaged_array, read):
    path, want, extendable = damaged_array
    reads = ARRAY_READS_1D if extendable else ARRAY_READS_2D
    with vellix.open_file(path, "r") as f:
        a = f.get_node("/a")
        for _ in range(2):  # again once HDF5 or the reader may hold what it read
            refused(lambda: reads[read](a), "(0)" if extendable else "(0, 0)")
        box = np.s_[64:128] if extendable else np.s_[8:16, 8:24]
        np.testing.assert_array_equal(a[box], want[box])


@pytest.fixture(scope="module")
def patched_btree_array(tmp_path_factory):
    """A Blosc array whose version-1 chunk B-tree records filter mask 1 in its first key
    (chunk (0, 0)), the stored size left the compressed one: the node after the bytes
    ``TREE\x01\x00``, its first key 24 bytes on (size u32, mask u32)."""
    path = tmp_path_factory.mktemp("skipped") / "btree.h5"
    want = np.arange(64 * 64, dtype=np.int32).reshape(64, 64)
    with vellix.open_file(path, "w") as f:
        a = f.create_array("/", "a", atom=Atom.from_dtype(np.dtype("i4")), shape=want.shape,
                           chunkshape=(8, 8), filters=vellix.Filters(5, "blosc:lz4"))
        a[:] = want
    raw = bytearray(path.read_bytes())
    node = raw.find(b"TREE\x01\x00")
    assert node >= 0 and raw.find(b"TREE\x01\x00", node + 1) < 0  # one leaf: all 64 chunks
    size, mask = struct.unpack_from("<II", raw, node + 24)
    assert mask == 0 and size < want[0:8, 0:8].nbytes
    struct.pack_into("<I", raw, node + 28, 1)
    path.write_bytes(bytes(raw))
    return path, want


@pytest.mark.parametrize("read", sorted(ARRAY_READS_2D))
def test_btree_key_masking_a_compressed_chunk_is_refused(patched_btree_array, read):
    path, want = patched_btree_array
    with vellix.open_file(path, "r") as f:
        a = f.get_node("/a")
        for _ in range(2):
            refused(lambda: ARRAY_READS_2D[read](a), "(0, 0)")
        np.testing.assert_array_equal(a[8:64], want[8:64])


FIXTURE_READS = {
    "chunk": lambda a: a[24:32, 48:56],
    "part": lambda a: a[25:27, 50:52],
    "whole": lambda a: a[:],
    "read": lambda a: a.read(),
    "steps": lambda a: a[::2, ::3],
    "points": lambda a: a.read_coordinates([[25, 50]]),
    "list": lambda a: a[[1, 25], 48:56],
    "read_chunk": lambda a: a.read_chunk((24, 48)),
}


@pytest.mark.parametrize("read", sorted(FIXTURE_READS))
def test_fixed_array_index_fixture_chunk_is_refused(read):
    """farray_mask155.h5: the fixed-array index entry of chunk (24, 48) has filter mask 155
    while its stored size is still the compressed 94 of 256 bytes."""
    with vellix.open_file(DATA_DIR / "farray_mask155.h5", "r") as f:
        a = f.get_node("/a")
        for _ in range(2):
            refused(lambda: FIXTURE_READS[read](a), "(24, 48)")
        assert a[0:24].shape == (24, 64)


TABLE_READS = {
    "read": lambda t: t.read(),
    "rows": lambda t: t.read(2, 5),
    "iterate": lambda t: [r["a"] for r in t],
    "field": lambda t: t.read(field="a"),
    "coordinates": lambda t: t.read_coordinates([1, 2]),
    "where": lambda t: t.read_where("a < 5"),
}


@pytest.fixture(scope="module", params=["zlib", "blosc2:zstd", "blosc:lz4"])
def damaged_table(request, tmp_path_factory):
    path = tmp_path_factory.mktemp("skipped") / "t.h5"
    dt = np.dtype([("a", "<i4"), ("b", "<f8")])
    rows = np.zeros(100, dt)
    rows["a"] = np.arange(100)
    rows["b"] = np.arange(100) * 0.5
    with vellix.open_file(path, "w") as f:
        f.create_table("/", "t", dt, filters=vellix.Filters(5, request.param),
                       chunkshape=(16,)).append(rows)
    damage(path, "/t")
    return path, rows


@pytest.mark.parametrize("read", sorted(TABLE_READS))
def test_table_chunk_stored_short_with_filters_skipped_is_refused(damaged_table, read):
    path, rows = damaged_table
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        for _ in range(2):
            refused(lambda: TABLE_READS[read](t), "(0)")
        np.testing.assert_array_equal(t.read(16, 100), rows[16:])


def test_chunk_stored_whole_with_filters_skipped_reads_as_written(tmp_path):
    """A chunk stored with its filters skipped in exactly its elements' bytes (what a filter
    that could not shrink it leaves) is no damage: every path reads it."""
    path = tmp_path / "raw.h5"
    want = np.arange(64 * 64, dtype=np.int32).reshape(64, 64)
    with vellix.open_file(path, "w") as f:
        a = f.create_array("/", "a", atom=Atom.from_dtype(np.dtype("i4")), shape=want.shape,
                           chunkshape=(8, 8), filters=vellix.Filters(5, "zlib"))
        a[:] = want
        a.write_chunk((0, 0), want[0:8, 0:8].tobytes(), filter_mask=0xffffffff)
    with vellix.open_file(path, "r") as f:
        a = f.get_node("/a")
        np.testing.assert_array_equal(a[:], want)
        np.testing.assert_array_equal(a.read(), want)
        np.testing.assert_array_equal(a[::3, ::2], want[::3, ::2])
        np.testing.assert_array_equal(a.read_coordinates([[1, 1], [9, 9]]), want[[1, 9], [1, 9]])
        assert bytes(a.read_chunk((0, 0))) == want[0:8, 0:8].tobytes()


# Reads that hand the chunks to HDF5 outside the array and table readers: variable-length rows,
# the datasets object references point at, and the arrays of a column index.
VLARRAY_READS = {
    "rows in the stored bytes": lambda v: v[0:2],
    "a row past them": lambda v: v[5],
    "whole": lambda v: v[:],
    "steps": lambda v: v[::7],
    "read": lambda v: v.read(1, 40),
}


@pytest.fixture(scope="module")
def damaged_vlarray(tmp_path_factory):
    path = tmp_path_factory.mktemp("skipped") / "v.h5"
    rows = [np.arange(i % 5 + 1, dtype=np.int32) + i for i in range(64)]
    with vellix.open_file(path, "w") as f:
        v = f.create_vlarray("/", "v", Atom("int32"), filters=vellix.Filters(5, "zlib"),
                             chunkshape=(16,))
        for r in rows:
            v.append(r)
    damage(path, "/v")
    return path, rows


@pytest.mark.parametrize("read", sorted(VLARRAY_READS))
def test_vlarray_chunk_stored_short_with_filters_skipped_is_refused(damaged_vlarray, read):
    path, rows = damaged_vlarray
    with vellix.open_file(path, "r") as f:
        v = f.get_node("/v")
        refused(lambda: VLARRAY_READS[read](v), "(0)")
        for got, want in zip(v[16:64], rows[16:]):  # the other chunks read as written
            np.testing.assert_array_equal(got, want)


_REFERENCES = """
import sys, numpy as np, h5py
with h5py.File(sys.argv[1], "w") as f:
    d = f.create_dataset("target", data=np.arange(640, dtype="i4"), chunks=(64,),
                         compression="gzip")
    f.create_dataset("refs", data=[d.ref], dtype=h5py.ref_dtype)
"""


def test_referenced_chunk_stored_short_with_filters_skipped_is_refused(tmp_path):
    path = tmp_path / "refs.h5"
    run_h5py(_REFERENCES, str(path))
    with vellix.open_file(path, "r") as f:
        np.testing.assert_array_equal(f.get_node("/refs")[:][0][0], np.arange(640))
    damage(path, "/target")
    with vellix.open_file(path, "r") as f:
        refused(lambda: f.get_node("/refs")[:], "(0)")


@pytest.fixture(scope="module")
def damaged_index(tmp_path_factory):
    """A table whose column index arrays are stored with zlib (as another program may store
    them), the first chunk of each stored short with its filter skipped."""
    from vellix import index

    path = tmp_path_factory.mktemp("skipped") / "i.h5"
    values = (np.arange(300) * 7 % 300).astype(np.int32)
    real = index.Filters
    index.Filters = lambda *args, **kw: real(1, "zlib")
    try:
        with vellix.open_file(path, "w") as f:
            t = f.create_table("/", "t", {"x": vellix.description.Col.from_dtype(
                np.dtype("i4"), pos=0)}, chunkshape=(32,))
            rows = np.zeros(300, t._v_dtype)
            rows["x"] = values
            t.append(rows)
            t.create_index("x", slicesize=64, chunksize=16)
    finally:
        index.Filters = real
    return path, values


@pytest.mark.parametrize("array", ["sorted", "indices", "bounds", "sortedLR", "indicesLR"])
def test_index_array_chunk_stored_short_with_filters_skipped_is_refused(tmp_path, damaged_index,
                                                                        array):
    source, values = damaged_index
    path = tmp_path / "i.h5"
    path.write_bytes(source.read_bytes())
    cond = "(x >= 10) & (x < 200)"
    want = np.flatnonzero((values >= 10) & (values < 200))
    with vellix.open_file(path, "r") as f:
        np.testing.assert_array_equal(np.sort(f.get_node("/t").get_where_list(cond)), want)
    damage(path, "/_i_t/x/" + array)
    with vellix.open_file(path, "r") as f:
        with pytest.raises(HDF5ExtError) as info:
            f.get_node("/t").get_where_list(cond)
        assert "every filter skipped" in str(info.value), str(info.value)
