"""Unfiltered chunked and contiguous arrays read from the file's bytes (slices, rows, full
reads, points) against h5py reading the same file and NumPy on the data written, with the
reader's counters showing the file's bytes were read; reads after writes on a file open for
writing; files with a user block; drivers whose files cannot be read so; truncated files."""

import os
import shutil

import numpy as np
import pytest

import vellix
from vellix import nodecore
from vellix.array import create_array
from vellix.file import open_leaf
from vellix.atom import Atom
from vellix.exceptions import HDF5ExtError

from oracles import run_h5py
from oracles.forked import in_child

FILE_PATHS = ("file_parts", "file_chunks", "file_points")


def counters():
    return nodecore._array_read_counters()


def delta(before):
    after = counters()
    return {k: after[k] - before[k] for k in after}


def h5py_read(path, name, tmp_path):
    """The dataset `name` as h5py reads it (in a subprocess), through a .npy file."""
    out = tmp_path / ("h5py_%s.npy" % name)
    run_h5py("""
        import sys, h5py, numpy as np
        with h5py.File(sys.argv[1], "r") as f:
            np.save(sys.argv[3], f[sys.argv[2]][()])
    """, str(path), name, str(out))
    return np.load(out)


def keys_for(shape, chunk, rng):
    """Unit-step keys over `shape`: the whole array, a row, the last element, boxes inside one
    chunk, across chunk edges and running into the edge chunks, and random boxes."""
    keys = [np.s_[:], np.s_[shape[0] - 1], tuple(n - 1 for n in shape), np.s_[1:]]
    c = chunk or shape
    keys.append(tuple(slice(min(1, n - 1), max(min(1, n - 1) + 1, min(k, n) - 1))
                      for n, k in zip(shape, c)))
    keys.append(tuple(slice(max(0, k - 2), min(n, k + 3)) for n, k in zip(shape, c)))
    keys.append(tuple(slice(n // 2, n) for n in shape))
    for _ in range(6):
        lo = [int(rng.integers(0, n)) for n in shape]
        keys.append(tuple(slice(a, int(rng.integers(a + 1, n + 1))) for a, n in zip(lo, shape)))
    return keys


# (shape, chunk shape or None for contiguous, stored dtype)
LAYOUTS = [
    ((1000,), (64,), "<f8"),
    ((37,), None, "<i2"),
    ((45, 70), (10, 16), ">f8"),
    ((45, 70), None, ">i4"),
    ((13, 17), (13, 17), "u1"),
    ((9, 11, 7), (4, 3, 5), "<c16"),
    ((9, 11, 7), None, ">f4"),
    ((5, 6, 7, 8), (2, 5, 3, 8), "<i8"),
    ((5, 6, 7, 8), None, "<u2"),
]
IDS = ["%dd-%s-%s" % (len(s), "chunked" if c else "contig", np.dtype(t).str) for s, c, t in LAYOUTS]


@pytest.fixture(scope="module")
def layouts(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("direct")
    path = tmp / "layouts.h5"
    rng = np.random.default_rng(3)
    arrays = {}
    with vellix.open_file(path, "w") as f:
        for i, (shape, chunk, typ) in enumerate(LAYOUTS):
            dt = np.dtype(typ)
            if dt.kind == "c":
                data = (rng.random(shape) + 1j * rng.random(shape)).astype(dt)
            elif dt.kind == "f":
                data = (rng.random(shape) * 1000 - 500).astype(dt)
            else:
                data = rng.integers(0, 120, shape).astype(dt)
            create_array(f.root, "a%d" % i, obj=data, chunkshape=chunk,
                         byteorder={">": "big", "<": "little"}.get(dt.byteorder))
            arrays["a%d" % i] = data
    return path, arrays, tmp


@pytest.mark.parametrize("layout", range(len(LAYOUTS)), ids=IDS)
def test_reads_from_the_files_bytes_match_h5py_and_numpy(layouts, layout):
    path, arrays, tmp = layouts
    name = "a%d" % layout
    data = arrays[name]
    shape, chunk, typ = LAYOUTS[layout]
    stored = h5py_read(path, name, tmp)
    assert stored.dtype == np.dtype(typ)  # the byte order asked for is the one stored
    np.testing.assert_array_equal(stored, data)
    rng = np.random.default_rng(layout)
    pts = np.stack([rng.integers(0, n, 300) for n in shape], axis=1)
    pts = np.concatenate([pts, pts[:5], [[n - 1 for n in shape]]])  # repeats, last element
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, name)
        before = counters()
        for _ in range(3):  # first reads, chunks asked for again (kept), kept chunks
            for key in keys_for(shape, chunk, rng):
                got = a[key]
                np.testing.assert_array_equal(got, data[key])
                assert np.shape(got) == data[key].shape
        got = a.read_coordinates(pts)
        np.testing.assert_array_equal(got, data[tuple(pts.T)])
        np.testing.assert_array_equal(a.read_coordinates(pts[::-1]), data[tuple(pts[::-1].T)])
        np.testing.assert_array_equal(a[:], stored)
        d = delta(before)
    if np.dtype(typ).isnative:
        assert d["hdf5_reads"] == 0 and d["hdf5_parts"] == 0, d
        assert d["file_parts"] > 0 and d["file_chunks"] > 0 and d["file_points"] == 2, d
    else:  # elements converted to the machine's byte order: HDF5 reads them
        assert all(d[k] == 0 for k in FILE_PATHS), d


def _assign(a, want):
    a[1:3, 2:5] = -1
    want[1:3, 2:5] = -1


def _assign_one(a, want):
    a[4, 6] = 99  # a tiny write HDF5 keeps in its sieve buffer or chunk cache
    want[4, 6] = 99


def _coordinates(a, want):
    a.write_coordinates([[0, 0], [7, 9]], [5, 6])
    want[0, 0], want[7, 9] = 5, 6


def _whole(a, want):
    a[...] = want[::-1] * 2
    want[...] = want[::-1] * 2


COHERENCE = [_assign, _assign_one, _coordinates, _whole]


@pytest.mark.parametrize("chunk", [(3, 4), None], ids=["chunked", "contig"])
@pytest.mark.parametrize("write", COHERENCE, ids=[w.__name__.strip("_") for w in COHERENCE])
def test_writes_are_seen_without_closing(tmp_path, chunk, write):
    """A write through the node, on a file open for writing, is seen by the next reads of
    every kind (slices, rows, points): the first through HDF5, the next ones from the file's
    bytes."""
    path = tmp_path / "w.h5"
    data = np.arange(80.0).reshape(8, 10)
    with vellix.open_file(path, "w") as f:
        create_array(f.root, "a", obj=data, chunkshape=chunk)
    pts = np.array([[0, 0], [4, 6], [7, 9], [1, 3], [2, 2]])
    keys = [np.s_[:], np.s_[4], np.s_[1:5, 1:8], np.s_[4:5, 6:7]]
    with vellix.open_file(path, "a") as f:
        a = open_leaf(f.root, "a")
        want = data.copy()
        for k in keys:
            np.testing.assert_array_equal(a[k], want[k])
        np.testing.assert_array_equal(a.read_coordinates(pts), want[tuple(pts.T)])
        for _ in range(2):
            write(a, want)
            before = counters()
            np.testing.assert_array_equal(a[2:6, 1:9], want[2:6, 1:9])
            d = delta(before)
            assert all(d[k] == 0 for k in FILE_PATHS), d
            before = counters()
            np.testing.assert_array_equal(a.read_coordinates(pts), want[tuple(pts.T)])
            for k in keys:
                np.testing.assert_array_equal(a[k], want[k])
            d = delta(before)
            assert d["file_points"] == 1 and d["file_parts"] + d["file_chunks"] > 0, d
            assert d["hdf5_reads"] == 0, d


@pytest.mark.parametrize("chunk", [(3, 4), (16, 16)])
def test_appends_and_truncation_are_seen(tmp_path, chunk):
    path = tmp_path / "e.h5"
    with vellix.open_file(path, "w") as f:
        e = create_array(f.root, "e", atom=Atom("int32", dflt=-2), shape=(0, 10),
                         extendable=True, chunkshape=chunk)
        want = np.zeros((0, 10), np.int32)
        for i in range(4):
            rows = np.arange(30, dtype=np.int32).reshape(3, 10) + 100 * i
            e.append(rows)
            want = np.concatenate([want, rows])
            np.testing.assert_array_equal(e[:], want)
            np.testing.assert_array_equal(e[-2:, 3:9], want[-2:, 3:9])
            pts = np.array([[len(want) - 1, 9], [0, 0], [len(want) // 2, 4]])
            np.testing.assert_array_equal(e.read_coordinates(pts), want[tuple(pts.T)])
        e.truncate(5)
        e.truncate(8)  # the rows past the cut come back as fill values
        want = np.concatenate([want[:5], np.full((3, 10), -2, np.int32)])
        np.testing.assert_array_equal(e[:], want)
        np.testing.assert_array_equal(e[4:7, 2:5], want[4:7, 2:5])
        np.testing.assert_array_equal(e.read_coordinates([[6, 1], [4, 1]]), [-2, want[4, 1]])


def test_unstored_chunks_read_as_fill_values(tmp_path):
    """Points in chunks never written read as the fill value (through HDF5); points and parts
    in written chunks from the file's bytes."""
    path = tmp_path / "sparse.h5"
    with vellix.open_file(path, "w") as f:
        a = create_array(f.root, "a", atom=Atom("float32", dflt=-7.5), shape=(40, 40),
                         chunkshape=(10, 10))
        a[0:10, 0:20] = 1.5
    want = np.full((40, 40), -7.5, np.float32)
    want[0:10, 0:20] = 1.5
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, "a")
        before = counters()
        np.testing.assert_array_equal(a.read_coordinates([[1, 1], [35, 2]]), [1.5, -7.5])
        assert delta(before)["file_points"] == 0
        before = counters()
        np.testing.assert_array_equal(a.read_coordinates([[1, 1], [9, 19]]), [1.5, 1.5])
        np.testing.assert_array_equal(a[5:15, 15:25], want[5:15, 15:25])
        d = delta(before)
        assert d["file_points"] == 1 and d["file_parts"] == 1 and d["hdf5_parts"] == 3, d
        np.testing.assert_array_equal(a[:], want)


@pytest.mark.parametrize("user_block", [512, 4096])
def test_files_with_a_user_block(tmp_path, user_block):
    path = tmp_path / "ub.h5"
    data = np.arange(30 * 40, dtype=np.int64).reshape(30, 40)
    with vellix.open_file(path, "w", USER_BLOCK_SIZE=user_block) as f:
        create_array(f.root, "c", obj=data, chunkshape=(7, 9))
        create_array(f.root, "g", obj=data)
    with open(path, "r+b") as fh:  # what a user block holds is not HDF5's
        fh.write(b"\xff" * user_block)
    pts = np.array([[0, 0], [29, 39], [13, 5]])
    for name in ("c", "g"):
        np.testing.assert_array_equal(h5py_read(path, name, tmp_path), data)
    with vellix.open_file(path, "r") as f:
        for name in ("c", "g"):
            a = open_leaf(f.root, name)
            before = counters()
            for key in [np.s_[:], np.s_[3:20, 5:31], np.s_[29], np.s_[0:1, 0:1]]:
                np.testing.assert_array_equal(a[key], data[key])
            np.testing.assert_array_equal(a.read_coordinates(pts), data[tuple(pts.T)])
            d = delta(before)
            assert d["file_points"] == 1 and d["file_parts"] + d["file_chunks"] >= 4, d


@pytest.mark.parametrize("params", [
    {"DRIVER": "H5FD_STDIO"},
    {"DRIVER": "H5FD_CORE"},
    {"DRIVER": "H5FD_CORE", "DRIVER_CORE_BACKING_STORE": 0},
    {"DRIVER": "H5FD_SPLIT"},
], ids=["stdio", "core", "core-in-memory", "split"])
@pytest.mark.parametrize("chunk", [(4, 6), None], ids=["chunked", "contig"])
def test_other_drivers_read_through_hdf5(tmp_path, params, chunk):
    """Files under drivers other than the POSIX one are never read from their bytes: the
    same values come through HDF5, also after writes on the open file."""
    path = tmp_path / "drv.h5"
    data = np.arange(20 * 30.0).reshape(20, 30)
    pts = np.array([[0, 0], [19, 29], [7, 11]])
    with vellix.open_file(path, "w", **params) as f:
        a = create_array(f.root, "a", obj=data, chunkshape=chunk)
        before = counters()
        for _ in range(2):
            a[2:4, 3:9] = -1
            data[2:4, 3:9] = -1
            for key in [np.s_[:], np.s_[1:9, 2:20], np.s_[5]]:
                np.testing.assert_array_equal(a[key], data[key])
            np.testing.assert_array_equal(a.read_coordinates(pts), data[tuple(pts.T)])
        d = delta(before)
    assert all(d[k] == 0 for k in FILE_PATHS), d


def _truncated_reads(path, name, cut):
    """Opens `path`, cuts the file to `cut` bytes while it is open, and reads: every read of
    the elements past the cut raises."""
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, name)
        os.truncate(path, cut)
        for read in (lambda: a[:], lambda: a[60:62, 80:82], lambda: a[70],
                     lambda: a.read_coordinates([[79, 99], [0, 0]])):
            with pytest.raises(HDF5ExtError, match="truncated"):
                read()


@pytest.mark.parametrize("chunk", [(20, 25), None], ids=["chunked", "contig"])
@in_child
def test_a_file_cut_short_raises(tmp_path, chunk):
    """A file cut short (after it was opened, as HDF5 refuses to open one that is shorter than
    it says) raises on every kind of read, rather than giving zeros or crashing."""
    path = tmp_path / "t.h5"
    data = np.arange(80 * 100.0).reshape(80, 100) + 1
    with vellix.open_file(path, "w") as f:
        create_array(f.root, "a", obj=data, chunkshape=chunk)
        a = open_leaf(f.root, "a")
        where = a.chunk_info((60, 75))[1] if chunk else None
    size = os.path.getsize(path)
    copy = tmp_path / "copy.h5"
    shutil.copy(path, copy)
    # Cut inside the elements: past the first chunks (or the first half of the rows).
    cut = (where if where is not None else size - data.nbytes // 2) + 16
    _truncated_reads(copy, "a", cut)
    shutil.copy(path, copy)
    os.truncate(copy, cut)
    with pytest.raises(HDF5ExtError):  # HDF5 refuses to open it
        with vellix.open_file(copy, "r") as f:
            open_leaf(f.root, "a")[:]


def test_storage_allocated_by_a_write_reads_past_the_files_end(tmp_path):
    """A contiguous dataset whose storage is allocated by a small write in a file open for
    writing lies partly past the file's end until the file is flushed: the elements not written
    there read as HDF5 gives them (zeros), as h5py reads them once the file is closed, rather
    than as a file cut short."""
    path = tmp_path / "late.h5"
    run_h5py("""
        import sys, h5py, numpy as np
        with h5py.File(sys.argv[1], "w") as f:
            f.create_dataset("c", shape=(300, 400), dtype="<f8")  # storage not allocated yet
    """, str(path))
    want = np.zeros((300, 400))
    want[0, :10] = 1.5
    pts = np.array([[0, 0], [299, 399], [150, 7], [0, 9]])
    with vellix.open_file(path, "a") as f:
        a = open_leaf(f.root, "c")
        a[0, :10] = 1.5
        assert os.path.getsize(path) < want.nbytes  # the storage lies past the file's end
        for _ in range(3):  # the first read after the write goes through HDF5, then the bytes
            for key in [np.s_[:], np.s_[0, 5:20], np.s_[200:210, 100:300], np.s_[299]]:
                np.testing.assert_array_equal(a[key], want[key])
            np.testing.assert_array_equal(a.read_coordinates(pts), want[tuple(pts.T)])
    np.testing.assert_array_equal(h5py_read(path, "c", tmp_path), want)


@pytest.mark.parametrize("chunk", [(40,), (8,)])
@in_child
def test_a_stored_address_near_the_top_of_the_address_space(tmp_path, chunk):
    """A damaged file whose stored chunk address plus an element's offset wraps past 2**64 to
    the file's first bytes: reads raise as HDF5 does, never give those bytes as elements."""
    path = tmp_path / "wrap.h5"
    data = np.arange(40, dtype="<f8") + 0.5
    with vellix.open_file(path, "w") as f:
        create_array(f.root, "pad", obj=np.full(1237, 7, np.uint8))  # an address of its own
        create_array(f.root, "a", obj=data, chunkshape=chunk)
    run_h5py("""
        import sys, struct, h5py
        with h5py.File(sys.argv[1], "r") as f:
            d = f["a"]
            addr = d.id.get_chunk_info(0).byte_offset
        raw = open(sys.argv[1], "rb").read()
        old = struct.pack("<Q", addr)
        assert raw.count(old) == 1, raw.count(old)
        open(sys.argv[1], "wb").write(raw.replace(old, struct.pack("<Q", 2**64 - 16)))
    """, str(path))
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, "a")
        for read in (lambda: a[2:10], lambda: a[5], lambda: a.read_coordinates([[3], [30]])):
            try:
                got = read()
            except HDF5ExtError:
                continue
            raise AssertionError("read %r from a damaged address" % (got,))


def test_first_reads_of_an_array_of_many_chunks_take_no_quadratic_time(tmp_path):
    """Tens of thousands of one-element chunks: the first full read, and points over all of
    them, take about what HDF5 takes (a fraction of a second), not seconds per read."""
    import time

    path = tmp_path / "many.h5"
    data = np.arange(40000, dtype=np.float64)
    with vellix.open_file(path, "w") as f:
        create_array(f.root, "a", obj=data, chunkshape=(1,))
    pts = np.arange(0, 40000, 3)[::-1, None]
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, "a")
        t = time.perf_counter()
        np.testing.assert_array_equal(a[:], data)
        np.testing.assert_array_equal(a.read_coordinates(pts), data[pts[:, 0]])
        spent = time.perf_counter() - t
    # The time says nothing under the sanitizer build (several times slower, and slower
    # still on a loaded machine): there only the values are checked.
    if os.environ.get("VELLIX_SANITIZED") != "1":
        assert spent < 3.0, "%.1f s" % spent


@pytest.mark.parametrize("mode", ["a", "r"])
@pytest.mark.parametrize("chunk", [(3, 4), None], ids=["chunked", "contig"])
def test_writes_through_another_file_object_of_the_path_are_seen(tmp_path, chunk, mode):
    """Two File objects of one path share HDF5's file (and its unwritten data): what one
    writes, the other's reads from the file's bytes see, whatever mode it was opened in."""
    path = tmp_path / "two.h5"
    want = np.arange(80.0).reshape(8, 10)
    with vellix.open_file(path, "w") as f:
        create_array(f.root, "a", obj=want, chunkshape=chunk)
    with vellix.open_file(path, "a") as f1, vellix.open_file(path, mode) as f2:
        w, r = open_leaf(f1.root, "a"), open_leaf(f2.root, "a")
        before = counters()
        for k in range(3):
            for _ in range(3):  # the first read after a write through HDF5, then the bytes
                np.testing.assert_array_equal(r[:], want)
                np.testing.assert_array_equal(r[1:4, 2:9], want[1:4, 2:9])
                np.testing.assert_array_equal(r.read_coordinates([[7, 9], [2, 3]]),
                                              [want[7, 9], want[2, 3]])
            w[2:4, 1:8] = -k
            w[7, 9] = 100 + k
            want[2:4, 1:8], want[7, 9] = -k, 100 + k
        d = delta(before)
        assert d["file_points"] >= 3 and d["file_parts"] + d["file_chunks"] >= 6, d
    np.testing.assert_array_equal(h5py_read(path, "a", tmp_path), want)
