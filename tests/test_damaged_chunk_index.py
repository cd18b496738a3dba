"""A chunk index record whose size is damaged, in a dataset without filters: HDF5 reads the
elements as the layout's chunk size, while copying a chunk's stored bytes takes the size the
record claims (a thousand times more here).  No read may hand HDF5 a buffer smaller than what
it may write: the elements read back right, and a raw chunk read is refused.  Each case runs
in a child, so that a heap overrun (caught by the sanitizer build) fails it."""

import struct

import numpy as np
import pytest

import vellix
from vellix.array import create_array
from vellix.file import open_leaf
from vellix.exceptions import HDF5ExtError

from oracles.forked import in_child

N = 16  # one chunk of 16 int32: 64 bytes
DAMAGED = 65600
DATA = np.arange(N, dtype="<i4") * 7 - 3


def damaged_file(tmp_path):
    """A file whose one raw-data B-tree node records DAMAGED bytes for its chunk."""
    path = tmp_path / "damaged.h5"
    with vellix.open_file(path, "w") as f:
        create_array(f.root, "a", obj=DATA, chunkshape=(N,))
        # Bytes after the chunk, so that what the record claims lies inside the file.
        create_array(f.root, "pad", obj=np.ones(3 * DAMAGED, np.uint8))
    damage_record(path, entries=1, entry=0, size=DATA.nbytes)
    return path


def damage_record(path, entries, entry, size):
    """Make entry `entry` of the raw-data B-tree leaf of `entries` entries (None: the first
    leaf found) in the file at `path` (of a one-dimensional dataset) claim DAMAGED bytes where
    it records `size`; return the first element of its chunk.  Each entry is a key (size,
    filter mask, two 8-byte offsets: 24 bytes) and a child address."""
    raw = bytearray(path.read_bytes())
    at = -1
    while True:
        at = raw.find(b"TREE", at + 1)
        assert at >= 0, "no raw-data B-tree node in the file"
        # Raw data chunks, a leaf, with as many entries as asked.
        if raw[at + 4] == 1 and raw[at + 5] == 0 and (
                entries is None or struct.unpack_from("<H", raw, at + 6)[0] == entries):
            break
    key = at + 24 + entry * (24 + 8)  # after signature, type, level, entries, siblings
    assert struct.unpack_from("<I", raw, key)[0] == size
    struct.pack_into("<I", raw, key, DAMAGED)
    path.write_bytes(bytes(raw))
    return struct.unpack_from("<Q", raw, key + 8)[0]


@pytest.mark.parametrize("params", [{}, {"DRIVER": "H5FD_CORE"}, {"DRIVER": "H5FD_STDIO"}],
                         ids=["sec2", "core", "stdio"])
@in_child
def test_elements_read_back_over_a_damaged_chunk_size(tmp_path, params):
    path = damaged_file(tmp_path)
    with vellix.open_file(path, "r", **params) as f:
        a = open_leaf(f.root, "a")
        for _ in range(40):  # repeated small reads keep the chunk
            for key in (np.s_[3:5], np.s_[0], np.s_[N - 1], np.s_[:]):
                try:
                    got = a[key]
                except HDF5ExtError:
                    continue  # refusing the chunk is sound too; what was read must be right
                np.testing.assert_array_equal(got, DATA[key])
            try:
                np.testing.assert_array_equal(a.read_coordinates([[2], [9]]), DATA[[2, 9]])
            except HDF5ExtError:
                pass


@in_child
def test_a_raw_chunk_read_over_a_damaged_size_is_refused(tmp_path):
    path = damaged_file(tmp_path)
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, "a")
        coords = np.zeros(1, np.uint64)
        # A size other than the chunk's elements is damage, whatever buffer is offered: no
        # buffer of the index's size is filled with bytes past the chunk.
        for out in (np.zeros(DATA.nbytes, np.uint8), None, np.zeros(DAMAGED, np.uint8)):
            # Refused as a size other than the elements', or as an index whose search and
            # chunk query place the chunk apart (the size makes them differ).
            with pytest.raises(HDF5ExtError, match="records %d bytes.*damaged|chunk index of "
                               "dataset /a is damaged" % DAMAGED):
                a._g_read_chunk(coords, out)


def damaged_table(tmp_path):
    """A file whose table /t (unfiltered chunks of N rows) has a raw-data B-tree record that
    claims DAMAGED bytes for its second chunk."""
    path = tmp_path / "damaged_table.h5"
    rows = np.zeros(4 * N, [("a", "<i4")])
    rows["a"] = np.arange(4 * N) * 7 - 3
    with vellix.open_file(path, "w") as f:
        f.create_table("/", "t", rows.dtype, chunkshape=N).append(rows)
        create_array(f.root, "pad", obj=np.ones(3 * DAMAGED, np.uint8))
    damage_record(path, entries=4, entry=1, size=N * 4)
    return path, rows


@in_child
def test_table_rows_read_back_over_a_damaged_chunk_size(tmp_path):
    # Reads that skip the chunk cache must not trust the size the record claims either.
    path, rows = damaged_table(tmp_path)
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        t.nrowsinbuf = 2 * N
        for start, stop in ((0, 4 * N), (N, 2 * N), (0, 2 * N), (3, 3 * N + 1)):
            try:
                got = t.read(start, stop)
            except HDF5ExtError:
                continue  # refusing the chunk is sound too; what was read must be right
            np.testing.assert_array_equal(got, rows[start:stop])
        try:
            assert [r["a"] for r in t.where("a > 0")] == rows["a"][rows["a"] > 0].tolist()
        except HDF5ExtError:
            pass


MANY = 1100  # chunks: more than HDF5 1.10 lets the readers look up one by one


@pytest.mark.parametrize("params", [{}, {"DRIVER": "H5FD_CORE"}, {"DRIVER": "H5FD_STDIO"}],
                         ids=["sec2", "core", "stdio"])
@pytest.mark.parametrize("node", ["array", "table"])
@in_child
def test_many_chunks_read_back_over_a_damaged_chunk_size(tmp_path, node, params):
    # Datasets of many chunks are read through HDF5 a slice at a time (or from the file's
    # bytes where the chunks can be listed): neither may trust the size a record claims.
    path = tmp_path / "many.h5"
    values = np.arange(MANY * N, dtype="<i4") * 7 - 3
    with vellix.open_file(path, "w") as f:
        if node == "array":
            create_array(f.root, "a", obj=values, chunkshape=(N,))
        else:
            rows = np.zeros(len(values), [("a", "<i4")])
            rows["a"] = values
            f.create_table("/", "a", rows.dtype, chunkshape=N).append(rows)
        create_array(f.root, "pad", obj=np.ones(3 * DAMAGED, np.uint8))
    first = damage_record(path, entries=None, entry=1, size=N * 4)
    with vellix.open_file(path, "r", **params) as f:
        if node == "array":
            a = open_leaf(f.root, "a")
            read = lambda key: a[key]
        else:
            t = f.get_node("/a")
            read = lambda key: t.read(key.start, key.stop)["a"]
        keys = [np.s_[first + 3:first + 5], np.s_[first - 2:first + N + 2], np.s_[:]]
        for _ in range(3):  # the chunk read again, and after the whole dataset was read
            for key in keys:
                try:
                    got = read(key)
                except HDF5ExtError:
                    continue  # refusing the chunk is sound too; what was read must be right
                np.testing.assert_array_equal(got, values[key])
