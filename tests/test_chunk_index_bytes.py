"""Chunk locations read from the file's own index bytes: in a file opened read-only with the
POSIX driver, the version-1 B-tree that indexes the chunks of a dataset (the index of every
chunked dataset in files of HDF5's earliest format) is read and decoded from the file's bytes,
and small slices, rows and points of unfiltered chunks are read from the file without asking
HDF5 where each chunk is.  Whatever the file's user block, offset and length sizes, B-tree
width (istore K: nodes of 4 to 128 entries, trees of two to seven levels), rank, edge chunks,
unstored chunks and the order the chunks were written in, every read gives NumPy's values and
h5py's (its own HDF5, reading the same file).  Filtered chunks stored with every filter skipped
are checked against the index's keys; writable files and the newest index kinds are left to
HDF5; a damaged index never crashes, hangs or reads values no HDF5 reads from the file."""

import json
import os
import shutil
import struct
import subprocess
import sys

import numpy as np
import pytest

import vellix
from vellix import kitcore, nodecore, rowcore
from vellix.atom import Atom
from vellix.exceptions import HDF5ExtError
from vellix.table import Table

from oracles import ROOT, h5py_json, run_h5py
from oracles.lookup3 import hashlittle

# ---------------------------------------------------------------- what was written

# How a write of `shape` elements numbered `seed` fills its block: shared with the h5py
# snippets below, which run it to write what NumPy composes here.
BLOCK_SRC = '''
def block_values(dtype, shape, seed):
    dtype = np.dtype(dtype)
    n = int(np.prod(shape, dtype=np.int64))
    base = np.arange(n, dtype=np.int64) * 7 + seed * 1009
    if dtype.names:
        out = np.zeros(n, dtype)
        out["a"] = (base % 2_000_000_011).astype("<i4")
        out["b"] = base * 0.25 - seed
        return out.reshape(shape)
    if dtype.kind == "f":
        return (base * 0.5 - seed).astype(dtype).reshape(shape)
    return (base % 30011 - 15000).astype(dtype).reshape(shape)
'''
exec(BLOCK_SRC)

COMPOUND = [["a", "<i4"], ["b", "<f8"]]


def plan(name, dtype, shape, chunks, fill=0, maxshape=None, steps=()):
    """A dataset made from `shape`, then `steps`: ("w", ((start, stop), ...), seed) writes
    that block, ("r", shape) resizes."""
    return {"name": name, "dtype": dtype, "shape": list(shape), "chunks": list(chunks),
            "fill": fill, "maxshape": maxshape, "steps": [list(s) for s in steps]}


def bands(shape, parts, order, seed, skip=None):
    """Writes of `shape` split in `parts` bands of rows, written in `order` (out of the
    order of their chunks), `skip` (a block) left unwritten."""
    edges = np.linspace(0, shape[0], parts + 1).astype(int)
    out = []
    for i in order:
        block = [[int(edges[i]), int(edges[i + 1])]] + [[0, n] for n in shape[1:]]
        if skip is not None and skip[0][0] < block[0][1] and block[0][0] < skip[0][1]:
            # The band around the block left out, in up to three writes.
            (s0, s1), (c0, c1) = skip
            r0, r1 = max(s0, block[0][0]), min(s1, block[0][1])
            for blk in ([[block[0][0], r0], [0, shape[1]]], [[r1, block[0][1]], [0, shape[1]]],
                        [[r0, r1], [0, c0]], [[r0, r1], [c1, shape[1]]]):
                if blk[0][0] < blk[0][1] and blk[1][0] < blk[1][1]:
                    out.append(("w", blk, seed + len(out)))
        else:
            out.append(("w", block, seed + len(out)))
    return out


MANY_SHAPE, MANY_CHUNKS = (281, 133), (4, 3)  # 71 x 45 = 3,195 chunks, edge chunks in both
MANY_GAP = [[200, 240], [0, 60]]  # never written: read as the fill value

ELSEWHERE_DATASETS = [
    plan("many", "<f8", MANY_SHAPE, MANY_CHUNKS, fill=2.5,
         steps=bands(MANY_SHAPE, 5, [3, 0, 4, 1, 2], 1, skip=MANY_GAP)),
    plan("r1", "<i4", (1003,), (10,), fill=-7,
         steps=[("w", [[500, 700]], 1), ("w", [[0, 95]], 2), ("w", [[990, 1003]], 3),
                ("w", [[333, 334]], 4)]),
    plan("r3", "<f8", (13, 11, 9), (4, 3, 2),
         steps=[("w", [[8, 13], [0, 11], [0, 9]], 1), ("w", [[0, 4], [6, 11], [2, 9]], 2),
                ("w", [[4, 8], [0, 6], [0, 9]], 3), ("w", [[0, 3], [0, 5], [0, 4]], 4)]),
    plan("r4", "<i2", (5, 6, 7, 8), (2, 3, 3, 5), fill=-3,
         steps=[("w", [[2, 5], [0, 6], [3, 7], [0, 8]], 1), ("w", [[0, 2], [3, 6], [0, 7], [5, 8]], 2),
                ("w", [[4, 5], [0, 1], [0, 1], [0, 1]], 3)]),
    # Grown in both dimensions, written at scattered places between: the chunks' keys arrive
    # out of order into the tree.
    plan("grown", "<f8", (4, 5), (3, 2), fill=1.25, maxshape=[None, None],
         steps=[("w", [[0, 4], [0, 5]], 1), ("r", [10, 5]), ("w", [[6, 10], [0, 5]], 2),
                ("r", [10, 17]), ("w", [[0, 3], [12, 17]], 3), ("r", [25, 17]),
                ("w", [[20, 25], [3, 9]], 4), ("w", [[11, 14], [14, 17]], 5), ("r", [25, 30]),
                ("w", [[2, 22], [20, 29]], 6), ("w", [[0, 25], [0, 1]], 7)]),
    # Records, grown like a table by appends, a part written out of order.
    plan("rec", COMPOUND, (1200,), (7,), maxshape=[None],
         steps=[("w", [[0, 1200]], 1), ("r", [2003]), ("w", [[1700, 2003]], 2),
                ("w", [[1210, 1500]], 3)]),
]

# (user block, offset and length sizes, istore K): each value of each beside each of the others.
ELSEWHERE_FILES = {
    "ub0-o8-k32": (0, 8, 32), "ub512-o4-k2": (512, 4, 2), "ub4096-o8-k2": (4096, 8, 2),
    "ub0-o4-k64": (0, 4, 64), "ub512-o8-k64": (512, 8, 64), "ub4096-o4-k32": (4096, 4, 32),
}

_MAKE_ELSEWHERE = BLOCK_SRC + '''
import ctypes, json, sys
import numpy as np
import h5py
from h5py import h5f, h5p

# h5py has no call for the B-tree width: HDF5's own, from the library h5py loaded.
lib = next(ctypes.CDLL(p) for p in (l.split()[-1] for l in open("/proc/self/maps"))
           if "/libhdf5" in p and "_hl" not in p)
files, datasets = json.loads(sys.argv[1])


def dtype_of(d):
    return np.dtype([tuple(f) for f in d]) if isinstance(d, list) else np.dtype(d)


for path, (ub, size, k) in files.items():
    fcpl = h5p.create(h5p.FILE_CREATE)
    fcpl.set_sizes(size, size)
    if ub:
        fcpl.set_userblock(ub)
    assert lib.H5Pset_istore_k(ctypes.c_int64(fcpl.id), ctypes.c_uint(k)) >= 0
    fid = h5f.create(path.encode(), h5f.ACC_TRUNC, fcpl=fcpl)
    with h5py.File(fid) as f:
        for p in datasets:
            dt = dtype_of(p["dtype"])
            extra = {} if dt.names else {"fillvalue": p["fill"]}
            d = f.create_dataset(p["name"], shape=tuple(p["shape"]), dtype=dt,
                                 chunks=tuple(p["chunks"]), maxshape=p["maxshape"] and
                                 tuple(p["maxshape"]), **extra)
            for step in p["steps"]:
                if step[0] == "r":
                    d.resize(tuple(step[1]))
                else:
                    block = tuple(slice(a, b) for a, b in step[1])
                    d[block] = block_values(dt, tuple(b - a for a, b in step[1]), step[2])
    # What h5py reads back from the closed file.
    with h5py.File(path, "r") as f:
        np.savez(path + ".npz", **{p["name"]: f[p["name"]][()] for p in datasets})
'''


def dtype_of(d):
    return np.dtype([tuple(f) for f in d]) if isinstance(d, list) else np.dtype(d)


def composed(p):
    """What the dataset of plan `p` holds, composed by NumPy."""
    dt = dtype_of(p["dtype"])
    out = np.full(p["shape"], p["fill"], dt) if not dt.names else np.zeros(p["shape"], dt)
    for step in p["steps"]:
        if step[0] == "r":
            grown = np.full(step[1], p["fill"], dt) if not dt.names else np.zeros(step[1], dt)
            grown[tuple(slice(0, n) for n in out.shape)] = out
            out = grown
        else:
            block = tuple(slice(a, b) for a, b in step[1])
            out[block] = block_values(dt, tuple(b - a for a, b in step[1]), step[2])
    return out


@pytest.fixture(scope="module")
def elsewhere(tmp_path_factory):
    """{case: (path, {name: NumPy's values})}: the ELSEWHERE_FILES written by h5py, each with
    every dataset of ELSEWHERE_DATASETS; h5py's own reading of each checked against NumPy."""
    where = tmp_path_factory.mktemp("elsewhere")
    files = {str(where / (case + ".h5")): made for case, made in ELSEWHERE_FILES.items()}
    run_h5py(_MAKE_ELSEWHERE, json.dumps([files, ELSEWHERE_DATASETS]))
    want = {p["name"]: composed(p) for p in ELSEWHERE_DATASETS}
    out = {}
    for case in ELSEWHERE_FILES:
        path = where / (case + ".h5")
        with np.load(str(path) + ".npz") as h5py_read:
            for name, values in want.items():
                np.testing.assert_array_equal(h5py_read[name], values, err_msg=(case, name))
        out[case] = (path, want)
    return out


def made_by_vellix(path, user_block):
    """A vellix file: `many` (3,195 chunks, a block never written), `scattered` (rank 3, its
    chunks written out of order, some never), `grown` (extendable, appended in steps) and the
    table `t` (compound rows, 3,201 chunks of 4 rows, appended in steps).  Returns NumPy's
    values of each."""
    want = {}
    rng = np.random.default_rng(11)
    with vellix.open_file(path, "w", USER_BLOCK_SIZE=user_block) as f:
        many = np.full(MANY_SHAPE, -1.5)
        a = f.create_array("/", "many", atom=Atom("float64", dflt=-1.5), shape=MANY_SHAPE,
                           chunkshape=MANY_CHUNKS)
        for step in bands(MANY_SHAPE, 4, [2, 0, 3, 1], 1, skip=MANY_GAP):
            block = tuple(slice(a0, b0) for a0, b0 in step[1])
            many[block] = block_values("<f8", many[block].shape, step[2])
            a[block] = many[block]
        want["many"] = many
        shape, chunks = (14, 10, 11), (3, 4, 2)
        scattered = np.full(shape, 9, np.int32)
        a = f.create_array("/", "scattered", atom=Atom("int32", dflt=9), shape=shape,
                           chunkshape=chunks)
        corners = [(i, j, k) for i in range(0, 14, 3) for j in range(0, 10, 4) for k in range(0, 11, 2)]
        for n, at in enumerate(rng.permutation(len(corners))[:len(corners) * 2 // 3]):
            block = tuple(slice(c, c + s) for c, s in zip(corners[at], chunks))
            scattered[block] = block_values("<i4", scattered[block].shape, n)
            a[block] = scattered[block]
        want["scattered"] = scattered
        grown = [block_values("<i2", (n, 7), n) for n in (12, 1, 30, 4)]
        e = f.create_array("/", "grown", atom=Atom("int16", dflt=-2), shape=(0, 7),
                           chunkshape=(5, 3), extendable=True)
        for part in grown:
            e.append(part)
        want["grown"] = np.concatenate(grown)
        dt = dtype_of(COMPOUND)
        rows = [block_values(dt, (n,), n) for n in (5, 3000, 1, 9798)]  # 12,804 rows
        t = f.create_table("/", "t", dt, chunkshape=4)
        for part in rows:
            t.append(part)
        want["t"] = np.concatenate(rows)
    return want


@pytest.fixture(scope="module")
def vellix_files(tmp_path_factory):
    where = tmp_path_factory.mktemp("own")
    out = {}
    for ub in (0, 4096):
        path = where / ("ub%d.h5" % ub)
        out["ub%d" % ub] = (path, made_by_vellix(path, ub))
    return out


# ---------------------------------------------------------------- reads and counters

def counters(node=None):
    """The slice reader's counters: the table reads' own copy for tables."""
    if node is not None and isinstance(node, Table):
        return rowcore._read_counters()
    return nodecore._array_read_counters()


def delta(before, node=None):
    after = counters(node)
    return {k: after[k] - before.get(k, 0) for k in after}


def index_counts(d):
    return d.get("index_lookups", 0), d.get("index_refused", 0)


def array_keys(shape, chunks, seed=0):
    """Reads of every kind: whole, small parts (in one chunk, across chunk edges, edge chunks,
    single elements), 100 x 100 parts, steps, rows."""
    rng = np.random.default_rng(seed)
    keys = [Ellipsis,
            tuple(slice(0, 1) for _ in shape),
            tuple(slice(max(c - 1, 0), min(c + 2, n)) for n, c in zip(shape, chunks)),
            tuple(slice(max(n - 2, 0), n) for n in shape),
            tuple(n - 1 for n in shape),
            tuple(slice(n // 5, n // 5 + 100) for n in shape),
            tuple(slice(1, None, 3 + i) for i in range(len(shape))),
            tuple(slice(None, None, 2) for _ in shape),
            (shape[0] // 2,)]
    for _ in range(12):
        key = []
        for n, c in zip(shape, chunks):
            size = int(rng.integers(1, c + 2))
            at = int(rng.integers(0, max(n - size, 0) + 1))
            key.append(slice(at, at + size))
        keys.append(tuple(key))
    return keys


def points(shape, n=25, seed=1):
    rng = np.random.default_rng(seed)
    pts = np.stack([rng.integers(0, s, n) for s in shape], axis=1)
    corners = np.array([[0] * len(shape), [s - 1 for s in shape]])
    return np.concatenate([pts, corners])


TABLE_RANGES = [(0, None), (5, 60), (1234, 1240), (100, 3100), (-9, None), (3, 4), (1199, 1711)]


def check_array(a, want, rounds=2):
    shape = want.shape
    for _ in range(rounds):  # again, from what the reader keeps
        for key in array_keys(shape, a.chunkshape):
            np.testing.assert_array_equal(a[key], want[key], err_msg=str(key))
        np.testing.assert_array_equal(a.read(), want)
        pts = points(shape)
        np.testing.assert_array_equal(a.read_coordinates(pts), want[tuple(pts.T)])


def check_table(t, want, rounds=2):
    n = len(want)
    for _ in range(rounds):
        for start, stop in TABLE_RANGES:
            start, stop = start % n, n if stop is None else min(stop, n)
            np.testing.assert_array_equal(t.read(start, stop), want[start:stop],
                                          err_msg=str((start, stop)))
        np.testing.assert_array_equal(t.read(), want)


def check_node(node, want):
    """Every read of `node` gives `want`; returns the growth of the reader's counters."""
    before = counters(node)
    if isinstance(node, Table):
        check_table(node, want)
    else:
        check_array(node, want)
    return delta(before, node)


def check_located(path, want):
    """Every dataset of the file at `path` (opened read-only) reads `want`, its chunks located
    from its index bytes, which check out."""
    with vellix.open_file(path, "r") as f:
        for name, values in want.items():
            d = check_node(f.get_node("/" + name), values)
            lookups, refused = index_counts(d)
            assert lookups > 0 and refused == 0, (name, d)


# ---------------------------------------------------------------- 1. files of every make

@pytest.mark.parametrize("case", sorted(ELSEWHERE_FILES))
def test_datasets_written_elsewhere_read_like_numpy_and_h5py(elsewhere, case):
    path, want = elsewhere[case]
    with vellix.open_file(path, "r") as f:
        assert f.get_userblock_size() == ELSEWHERE_FILES[case][0]
    check_located(path, want)


@pytest.mark.parametrize("case", ["ub0", "ub4096"])
def test_vellix_files_read_like_numpy_and_h5py(vellix_files, case):
    path, want = vellix_files[case]
    run_h5py("""
        import sys, h5py, numpy as np
        with h5py.File(sys.argv[1], "r") as f:
            np.savez(sys.argv[2], **{k: f[k][()] for k in sys.argv[3:]})
    """, path, str(path) + ".npz", *want)
    with np.load(str(path) + ".npz") as got:
        for name, values in want.items():
            np.testing.assert_array_equal(got[name], values, err_msg=name)
    check_located(path, want)


MANY_CASES = [("elsewhere", "ub512-o4-k2", "many"), ("elsewhere", "ub4096-o8-k2", "many"),
              ("elsewhere", "ub0-o8-k32", "many"), ("elsewhere", "ub0-o4-k64", "many"),
              ("own", "ub4096", "many"), ("own", "ub0", "t")]


@pytest.mark.parametrize("source, case, name", MANY_CASES,
                         ids=["-".join(c) for c in MANY_CASES])
def test_small_reads_of_many_chunks_are_located_from_the_index_bytes(elsewhere, vellix_files,
                                                                     source, case, name):
    """More than three thousand unfiltered chunks, on either HDF5 release: the first small
    reads already come from the file's bytes, located from the index, with no HDF5 read;
    chunks never written read as the fill value."""
    path, want = (elsewhere if source == "elsewhere" else vellix_files)[case]
    want = want[name]
    with vellix.open_file(path, "r") as f:
        node = f.get_node("/" + name)
        if isinstance(node, Table):
            reads = [(lambda s=s: node.read(s, s + 3), want[s:s + 3])
                     for s in (5, 4000, 12799, 7001)]
        else:
            keys = [np.s_[3:5, 4:7], np.s_[100:102, 50:52], np.s_[280, 132], np.s_[201:203, 10:14],
                    np.s_[150:153, 70:78]]
            reads = [(lambda k=k: node[k], want[k]) for k in keys]
            pts = np.array([[0, 0], [280, 132], [210, 5], [77, 99]])
            reads.append((lambda: node.read_coordinates(pts), want[tuple(pts.T)]))
        before = counters(node)
        for read, values in reads:
            np.testing.assert_array_equal(read(), values)
        d = delta(before, node)
    lookups, refused = index_counts(d)
    assert lookups > 0 and refused == 0, d
    assert d["hdf5_reads"] == 0, d
    assert d["file_parts"] + d["file_chunks"] + d.get("file_points", 0) > 0, d


# ---------------------------------------------------------------- 2. filtered chunks

_FILTERED = """
import sys, h5py, numpy as np
with h5py.File(sys.argv[1], "w") as f:
    f.create_dataset("z", data=np.arange(240 * 104, dtype="<i4").reshape(240, 104) * 3 - 5,
                     chunks=(4, 2), compression="gzip")
"""

# Chunk (0, 0) stored in 20 bytes with every filter skipped (damage), chunk (4, 2) in its 32
# bytes of elements with every filter skipped (what a filter that cannot shrink it leaves).
_SKIP = """
import sys, h5py, numpy as np
with h5py.File(sys.argv[1], "r+") as f:
    d = f[sys.argv[2]]
    if sys.argv[3] == "short":
        d.id.write_direct_chunk((0, 0), b"\\x01" * 20, filter_mask=0xffffffff)
    d.id.write_direct_chunk((4, 2), (np.arange(8, dtype="<i4") + 1000).tobytes(),
                            filter_mask=0xffffffff)
"""

FILTERED_READS = {
    "part": lambda a: a[1:3, 0:2],
    "chunk": lambda a: a[0:4, 0:2],
    "across": lambda a: a[2:6, 1:3],
    "whole": lambda a: a[:],
    "steps": lambda a: a[::3, ::5],
    "points": lambda a: a.read_coordinates([[1, 1], [100, 100]]),
}


def filtered_file(tmp_path, source, skipped):
    path = tmp_path / "z.h5"
    want = np.arange(240 * 104, dtype="<i4").reshape(240, 104) * 3 - 5
    if source == "h5py":
        run_h5py(_FILTERED, path)
    else:
        with vellix.open_file(path, "w") as f:
            a = f.create_array("/", "z", atom=Atom("int32"), shape=want.shape, chunkshape=(4, 2),
                               filters=vellix.Filters(5, "zlib"))
            a[:] = want
    run_h5py(_SKIP, path, "/z", skipped)
    want[4:8, 2:4] = np.arange(8).reshape(4, 2) + 1000
    return path, want


@pytest.mark.parametrize("read", sorted(FILTERED_READS))
@pytest.mark.parametrize("source", ["h5py", "vellix"])
def test_a_filtered_chunk_stored_short_with_filters_skipped_is_refused(tmp_path, source, read):
    """Filtered chunks (3,120 of them): the size and filter mask the check takes come from the
    index's keys; the short chunk is refused on every read that touches it, while a chunk
    stored whole with its filters skipped, and the others, read right."""
    path, want = filtered_file(tmp_path, source, "short")
    with vellix.open_file(path, "r") as f:
        a = f.get_node("/z")
        before = counters()
        for _ in range(2):
            with pytest.raises(HDF5ExtError) as info:
                FILTERED_READS[read](a)
            text = str(info.value)
            assert "chunk at (0, 0)" in text and "every filter skipped" in text, text
        np.testing.assert_array_equal(a[4:40, 2:30], want[4:40, 2:30])
        np.testing.assert_array_equal(a[5:7, 3], want[5:7, 3])
        d = delta(before)
    assert index_counts(d)[0] > 0, d


@pytest.mark.parametrize("source", ["h5py", "vellix"])
def test_a_filtered_chunk_stored_whole_with_filters_skipped_reads_right(tmp_path, source):
    path, want = filtered_file(tmp_path, source, "whole")
    with vellix.open_file(path, "r") as f:
        a = f.get_node("/z")
        before = counters()
        for name, read in FILTERED_READS.items():
            expect = want[[1, 100], [1, 100]] if name == "points" else read(want)
            np.testing.assert_array_equal(read(a), expect, err_msg=name)
        np.testing.assert_array_equal(a[3:9, 1:5], want[3:9, 1:5])
        np.testing.assert_array_equal(a.read_coordinates([[5, 3], [4, 2]]), want[[5, 4], [3, 2]])
        assert bytes(a.read_chunk((4, 2))) == want[4:8, 2:4].tobytes()
        d = delta(before)
    assert index_counts(d)[0] > 0, d


# ---------------------------------------------------------------- 3. writable files

@pytest.mark.parametrize("source, case", [("elsewhere", "ub512-o4-k2"), ("own", "ub4096")])
def test_a_writable_file_asks_hdf5_where_chunks_are(tmp_path, elsewhere, vellix_files,
                                                    source, case):
    """Opened for writing, the same files are never read through their index bytes (a write
    may move any chunk): the values are right, before and after writes that store new chunks
    and rewrite stored ones."""
    src, want = (elsewhere if source == "elsewhere" else vellix_files)[case]
    path = tmp_path / "w.h5"
    shutil.copy(src, path)
    want = want["many"].copy()
    keys = [np.s_[3:5, 4:7], np.s_[100:102, 50:52], np.s_[205:209, 10:14], np.s_[280, 132],
            np.s_[190:250, 0:100]]
    pts = np.array([[0, 0], [280, 132], [210, 5], [77, 99]])
    with vellix.open_file(path, "a") as f:
        a = f.get_node("/many")
        before = counters()
        for round_ in range(3):
            for key in keys:
                np.testing.assert_array_equal(a[key], want[key], err_msg=str(key))
            np.testing.assert_array_equal(a.read_coordinates(pts), want[tuple(pts.T)])
            # New chunks in the block never written, and stored ones rewritten.
            key = np.s_[204 + round_ * 5:207 + round_ * 5, 8:14]
            a[key] = want[key] = 100 + round_
            a[3:5, 5] = want[3:5, 5] = -round_
        np.testing.assert_array_equal(a[:], want)
        d = delta(before)
    assert index_counts(d) == (0, 0), d


# ---------------------------------------------------------------- 4. the newest index kinds

_LATEST = """
import sys, h5py, numpy as np
with h5py.File(sys.argv[1], "w", libver="latest") as f:
    v = np.arange(300 * 200, dtype="<f8").reshape(300, 200) * 0.5 - 7
    f.create_dataset("single", data=v[:30, :40], chunks=(30, 40))
    f.create_dataset("fixed", data=v, chunks=(4, 5))
    d = f.create_dataset("extensible", shape=(0, 200), maxshape=(None, 200), chunks=(4, 5),
                         dtype="<f8", fillvalue=3.5)
    d.resize((300, 200))
    d[150:300] = v[150:300]
    d[0:10] = v[0:10]
    d = f.create_dataset("btree2", shape=(10, 10), maxshape=(None, None), chunks=(4, 5),
                         dtype="<f8", fillvalue=3.5)
    d.resize((300, 200))
    d[100:300, 100:200] = v[100:300, 100:200]
    d[0:50, 0:60] = v[0:50, 0:60]
"""


def test_the_newest_index_kinds_are_left_to_hdf5(tmp_path):
    """libver="latest": a single chunk, a fixed array, an extensible array, a version-2
    B-tree: not read from the index bytes, the values right."""
    path = tmp_path / "latest.h5"
    run_h5py(_LATEST, path)
    v = np.arange(300 * 200, dtype="<f8").reshape(300, 200) * 0.5 - 7
    ext = np.full((300, 200), 3.5)
    ext[150:300] = v[150:300]
    ext[0:10] = v[0:10]
    bt2 = np.full((300, 200), 3.5)
    bt2[100:300, 100:200] = v[100:300, 100:200]
    bt2[0:50, 0:60] = v[0:50, 0:60]
    want = {"single": v[:30, :40], "fixed": v, "extensible": ext, "btree2": bt2}
    with vellix.open_file(path, "r") as f:
        before = counters()
        for name, values in want.items():
            check_array(f.get_node("/" + name), values)
        d = delta(before)
    assert index_counts(d)[0] == 0, d


# ---------------------------------------------------------------- 5. damaged indexes

DAMAGED_SHAPE, DAMAGED_CHUNKS = (30, 26), (3, 2)  # 130 chunks
DAMAGED_GAPS = [np.s_[9:15, 4:12], np.s_[27:30, 0:26]]  # never written: the fill value 4.5


def damaged_source_values():
    want = np.arange(30 * 26, dtype="<f8").reshape(30, 26) * 0.5 + 1
    for gap in DAMAGED_GAPS:
        want[gap] = 4.5
    return want


_DAMAGED_SOURCE = """
import ctypes, sys, h5py, numpy as np
from h5py import h5f, h5p
lib = next(ctypes.CDLL(p) for p in (l.split()[-1] for l in open("/proc/self/maps"))
           if "/libhdf5" in p and "_hl" not in p)
fcpl = h5p.create(h5p.FILE_CREATE)
fcpl.set_sizes(4, 4)
fcpl.set_userblock(512)
assert lib.H5Pset_istore_k(ctypes.c_int64(fcpl.id), ctypes.c_uint(2)) >= 0
want = np.arange(30 * 26, dtype="<f8").reshape(30, 26) * 0.5 + 1
with h5py.File(h5f.create(sys.argv[1].encode(), h5f.ACC_TRUNC, fcpl=fcpl)) as f:
    d = f.create_dataset("d", shape=want.shape, chunks=(3, 2), dtype="<f8", fillvalue=4.5)
    for rows in ([15, 27], [0, 9], [9, 15]):  # out of order
        for cols in ([12, 26], [0, 4], [4, 12]):
            if rows != [9, 15] or cols != [4, 12]:
                d[rows[0]:rows[1], cols[0]:cols[1]] = want[rows[0]:rows[1], cols[0]:cols[1]]
"""


def damaged_source(path, source):
    """The good file the damaged ones are copies of: one chunked dataset /d (130 chunks, some
    never written), through h5py (user block, 4-byte addresses, nodes of at most 4 entries:
    a tree of several levels) or vellix (HDF5's defaults: a root over a few leaves)."""
    want = damaged_source_values()
    if source == "h5py":
        run_h5py(_DAMAGED_SOURCE, path)
        return 512, 4
    with vellix.open_file(path, "w") as f:
        a = f.create_array("/", "d", atom=Atom("float64", dflt=4.5), shape=DAMAGED_SHAPE,
                           chunkshape=DAMAGED_CHUNKS)
        for rows in (np.s_[15:27], np.s_[0:9], np.s_[9:15]):
            for cols in (np.s_[12:26], np.s_[0:4], np.s_[4:12]):
                if (rows, cols) != (np.s_[9:15], np.s_[4:12]):
                    a[rows, cols] = want[rows, cols]
    return 0, 8


class Tree:
    """The version-1 B-tree of the one chunked dataset of a file, parsed from its bytes as
    HDF5's file format describes it: a node is "TREE", node type (1: chunks), level, entries
    used (2 bytes), left and right sibling addresses, then keys and child addresses
    interleaved, one key more than children; a chunk's key is its stored size (4 bytes),
    filter mask (4 bytes) and rank + 1 offsets of 8 bytes.  Addresses count from the end of
    the user block."""

    def __init__(self, raw, user_block, osize, rank):
        self.raw, self.ub, self.osize, self.rank = raw, user_block, osize, rank
        self.keysize = 8 + 8 * (rank + 1)
        found = []
        at = raw.find(b"TREE\x01")
        while at >= 0:
            found.append(at)
            at = raw.find(b"TREE\x01", at + 1)
        self.root = max(found, key=lambda p: raw[p + 5])
        assert [raw[p + 5] for p in found].count(raw[self.root + 5]) == 1, "more than one tree"
        self.nodes = []  # (file offset, level) in tree order
        self._walk(self.root)
        assert len(self.nodes) == len(found)
        self.leaves = [p for p, level in self.nodes if level == 0]
        # The layout message (version 3, chunked): version, class, rank + 1, B-tree address.
        pattern = bytes([3, 2, rank + 1]) + self.addr_bytes(self.root - user_block)
        self.layout = raw.find(pattern)
        assert self.layout >= 0 and raw.find(pattern, self.layout + 1) < 0
        self.layout += 3

    def addr_bytes(self, addr):
        return addr.to_bytes(self.osize, "little")

    def entries(self, node):
        return struct.unpack_from("<H", self.raw, node + 6)[0]

    def key(self, node, i):
        return node + 8 + 2 * self.osize + i * (self.keysize + self.osize)

    def child(self, node, i):
        return self.key(node, i) + self.keysize

    def _walk(self, node):
        assert self.raw[node:node + 5] == b"TREE\x01"
        level = self.raw[node + 5]
        self.nodes.append((node, level))
        if level:
            for i in range(self.entries(node)):
                addr = int.from_bytes(self.raw[self.child(node, i):self.child(node, i) + self.osize], "little")
                self._walk(addr + self.ub)


def _swap_keys(raw, t, node):
    a, b = t.key(node, 1), t.key(node, 2)
    ka, kb = bytes(raw[a:a + t.keysize]), bytes(raw[b:b + t.keysize])
    raw[a:a + t.keysize], raw[b:b + t.keysize] = kb, ka


def _bump_offset(raw, t, node):
    at = t.key(node, 1) + 8
    struct.pack_into("<Q", raw, at, struct.unpack_from("<Q", raw, at)[0] + 1)


def _double_size(raw, t, node):
    at = t.key(node, 1)
    struct.pack_into("<I", raw, at, struct.unpack_from("<I", raw, at)[0] * 2)


def _set_layout(raw, t, addr):
    """Points the layout message at `addr`; where the object header is of version 2 (h5py's
    HDF5 writes those), its checksum is made right again (HDF5's lookup3 over the header's
    first chunk: signature, version, flags, optional times and phase change values, size of
    the chunk, messages)."""
    raw[t.layout:t.layout + t.osize] = t.addr_bytes(addr)
    start = raw.rfind(b"OHDR", 0, t.layout)
    if start < 0:
        return
    flags = raw[start + 5]
    at = start + 6 + (16 if flags & 0x20 else 0) + (4 if flags & 0x10 else 0)
    width = 1 << (flags & 3)
    end = at + width + int.from_bytes(raw[at:at + width], "little")
    assert t.layout < end
    struct.pack_into("<I", raw, end, hashlittle(bytes(raw[start:end])))


def _inner_level(raw, t, n):
    """A node between the root and the leaves called a leaf; where the tree has none, the
    root called a level higher than it is (a root called a leaf is no damage anyone can tell:
    its children are read as chunks)."""
    root_level = t.raw[t.root + 5]
    inner = [p for p, level in t.nodes if 0 < level < root_level]
    if inner:
        raw[inner[len(inner) // 2] + 5] = 0
    else:
        raw[t.root + 5] = root_level + 1


# name: (damage(raw, tree), whether it is in what the reader checks of the nodes it reads: a
# read-only file's dataset is then refused once a read meets it)
DAMAGES = {
    "signature": (lambda raw, t, n: raw.__setitem__(slice(n, n + 4), b"TREF"), True),
    "root-signature": (lambda raw, t, n: raw.__setitem__(slice(t.root, t.root + 4), b"EERT"), True),
    "node-type": (lambda raw, t, n: raw.__setitem__(n + 4, 0), True),
    "leaf-level": (lambda raw, t, n: raw.__setitem__(n + 5, 1), True),
    "inner-level": (_inner_level, True),
    "entries-zero": (lambda raw, t, n: struct.pack_into("<H", raw, n + 6, 0), True),
    "entries-huge": (lambda raw, t, n: struct.pack_into("<H", raw, n + 6, 0xfff0), True),
    "keys-swapped": (_swap_keys, True),
    "child-past-end": (lambda raw, t, n: raw.__setitem__(
        slice(t.child(n, 1), t.child(n, 1) + t.osize), t.addr_bytes(len(raw) * 4)), True),
    "offset-not-multiple": (_bump_offset, True),
    "size-changed": (_double_size, False),
    "layout-past-end": (lambda raw, t, n: _set_layout(raw, t, len(raw) * 4), False),
    "layout-at-leaf": (lambda raw, t, n: _set_layout(raw, t, n - t.ub), False),
}


def damaged_reads():
    """Reads of /d: one element of each chunk, parts, steps, the whole."""
    reads = [["point", [i + 1, j + 1]] for i in range(0, 30, 3) for j in range(0, 26, 2)]
    reads += [["slice", k] for k in ([[0, 3, 1], [0, 2, 1]], [[14, 17, 1], [11, 15, 1]],
                                     [[28, 30, 1], [24, 26, 1]], [[5, 25, 1], [3, 20, 1]],
                                     [[0, 30, 2], [1, 26, 3]], [[0, 30, 1], [0, 26, 1]])]
    return reads


# Each read as (True, hex of its bytes) or (False, the exception's class and text).
_READ_ALL = '''
import json, sys
import numpy as np

def read_all(read_point, read_slice, reads):
    out = []
    for kind, arg in reads:
        try:
            if kind == "point":
                got = read_point(arg)
            else:
                got = read_slice(tuple(slice(a, b, s) for a, b, s in arg))
            out.append([True, np.ascontiguousarray(got, "<f8").tobytes().hex()])
        except Exception as e:
            out.append([False, "%s.%s: %s" % (type(e).__module__, type(e).__name__, str(e)[:300])])
    return out
'''

_H5PY_READS = _READ_ALL + '''
import h5py
result = {}
for path in sys.argv[2:]:
    try:
        f = h5py.File(path, "r")
        d = f["d"]
    except Exception as e:
        result[path] = [[False, "open: %s" % e]] * len(json.loads(sys.argv[1]))
        continue
    result[path] = read_all(lambda p: np.array([d[p[0], p[1]]]), lambda k: d[k],
                            json.loads(sys.argv[1]))
    f.close()
print(json.dumps(result))
'''

_VELLIX_READS = _READ_ALL + '''
import warnings
sys.path.insert(0, sys.argv[3])
import vellix
from vellix import nodecore
warnings.simplefilter("ignore")
reads = json.loads(sys.argv[2])
before = nodecore._array_read_counters()
with vellix.open_file(sys.argv[1], sys.argv[4]) as f:
    try:
        d = f.get_node("/d")
    except Exception as e:  # every read fails as the opening did
        error = "%s.%s: %s" % (type(e).__module__, type(e).__name__, str(e)[:300])
        result = [[False, error]] * len(reads)
    else:
        result = read_all(lambda p: d.read_coordinates([p]), lambda k: d[k], reads)
after = nodecore._array_read_counters()
print(json.dumps({"reads": result, "counters": {k: after[k] - before.get(k, 0) for k in after}}))
'''


def system_hdf5_read(path, kind, arg, tmp):
    """What the system's HDF5 (the library vellix leaves lookups to) reads, through its
    h5dump: (True, hex of the bytes) or (False, why not)."""
    if kind == "point":
        start, stride, count = arg, [1, 1], [1, 1]
    else:
        start, stride = [a for a, _, _ in arg], [s for _, _, s in arg]
        count = [len(range(a, b, s)) for a, b, s in arg]
    out = tmp / "h5dump.bin"
    out.unlink(missing_ok=True)
    proc = subprocess.run(["h5dump", "-d", "/d", "-s", ",".join(map(str, start)),
                           "-S", ",".join(map(str, stride)), "-c", ",".join(map(str, count)),
                           "-b", "LE", "-o", str(out), str(path)],
                          capture_output=True, text=True, timeout=60,
                          env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
    got = out.read_bytes() if out.exists() else b""
    if proc.returncode or len(got) != 8 * int(np.prod(count)):
        return False, "h5dump: exit %d, %d bytes" % (proc.returncode, len(got))
    return True, got.hex()


@pytest.fixture(scope="module", params=["h5py", "vellix"])
def damaged(request, tmp_path_factory):
    """(source, {damage: (path, what h5py reads of each of damaged_reads())}), and the
    undamaged file under the name None."""
    where = tmp_path_factory.mktemp("damaged-" + request.param)
    good = where / "good.h5"
    ub, osize = damaged_source(good, request.param)
    raw = good.read_bytes()
    tree = Tree(raw, ub, osize, 2)
    assert tree.raw[tree.root + 5] >= (2 if request.param == "h5py" else 1)
    paths = {None: good}
    for name, (damage, _) in DAMAGES.items():
        copy = bytearray(raw)
        damage(copy, tree, tree.leaves[len(tree.leaves) // 2])
        assert copy != raw, name
        paths[name] = where / (name + ".h5")
        paths[name].write_bytes(bytes(copy))
    h5py_read = h5py_json(_H5PY_READS, json.dumps(damaged_reads()), *map(str, paths.values()))
    return request.param, {name: (p, h5py_read[str(p)]) for name, p in paths.items()}


def vellix_reads(path, mode="r"):
    """What vellix reads of each of damaged_reads() from `path` opened in `mode`, in a child
    process (a fault fails the test, a hang is cut short), and its read counters' growth."""
    out = subprocess.run([sys.executable, "-c", _VELLIX_READS, str(path),
                          json.dumps(damaged_reads()), str(ROOT), mode],
                         capture_output=True, text=True, timeout=60, cwd=str(ROOT))
    assert out.returncode == 0, "exit %d\n%s" % (out.returncode, out.stderr[-4000:])
    assert "ERROR: AddressSanitizer" not in out.stderr and "runtime error" not in out.stderr, \
        out.stderr[-4000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_the_undamaged_source_reads_like_numpy(damaged):
    source, files = damaged
    path, h5py_read = files[None]
    want = damaged_source_values()
    got = vellix_reads(path)
    for (kind, arg), (ok, value), (h5ok, h5value) in zip(damaged_reads(), got["reads"], h5py_read):
        if kind == "point":
            expect = want[arg[0], arg[1]]
        else:
            expect = want[tuple(slice(a, b, s) for a, b, s in arg)]
        expect = np.ascontiguousarray(expect, "<f8").tobytes().hex()
        assert (ok, value) == (True, expect) == (h5ok, h5value), (kind, arg)
    lookups, refused = index_counts(got["counters"])
    assert lookups > 0 and refused == 0, got["counters"]


# Damage that a lookup through HDF5, chunk by chunk (a writable file), may meet.
WRITABLE_DAMAGES = ["signature", "entries-zero", "keys-swapped", "child-past-end",
                    "offset-not-multiple", "size-changed"]

# HDF5's chunk-info lookup (and its walk) pairs each key with the child beside it, while its
# reads search the tree: with keys out of order they disagree, and the locations vellix asks
# HDF5 for put another chunk's bytes where HDF5's own read finds none or the right one (both
# files on HDF5 1.10; on 1.14 only vellix's, as 1.14's walk of h5py's tree agrees with its
# search).  Their stored sizes agree, so no cheap check tells them apart.
HDF5 = tuple(int(x) for x in kitcore.get_hdf5_version().split("-")[0].split(".")[:3])


def _info_disagrees(source):
    return pytest.mark.xfail(source == "vellix" or HDF5 < (1, 14, 0), strict=True,
                             reason="chunk locations from HDF5's chunk info trust keys out of "
                                    "order")


@pytest.mark.parametrize("damage, mode", [(d, "r") for d in sorted(DAMAGES)] + [
    (d, "a") for d in WRITABLE_DAMAGES], ids=lambda v: {"r": "read-only", "a": "writable"}.get(v, v))
def test_a_damaged_index_reads_what_hdf5_reads(request, tmp_path, damaged, damage, mode):
    """Never a crash, a hang, or a value no HDF5 reads from the same file: each read gives
    h5py's values (its own HDF5) or those of the system's HDF5 that vellix leaves lookups to
    (their checks differ: a newer HDF5 refuses some damage an older one reads through), or
    raises a clean exception where one of them raises too.  Damage in what the reader checks
    of each node, met by a read of a read-only file, refuses that read and every later one,
    naming the dataset (never handed to HDF5); a writable file never reads its index bytes,
    and where HDF5 locates chunks its reads must agree with HDF5's own."""
    source, files = damaged
    path, h5py_read = files[damage]
    if mode == "a" and damage == "keys-swapped":
        request.applymarker(_info_disagrees(source))
    if mode == "r":
        got = vellix_reads(path)
    else:
        shutil.copy(path, tmp_path / "writable.h5")
        got = vellix_reads(tmp_path / "writable.h5", "a")
    wrong = []
    refused = 0
    for (kind, arg), (ok, value), h5 in zip(damaged_reads(), got["reads"], h5py_read):
        if mode == "r" and not ok and "chunk index of dataset /d is damaged" in value:
            refused += 1
            continue
        if refused:
            wrong.append((kind, arg, "read after a refusal", value[:200]))
        elif (ok, value) == tuple(h5) or (not ok and not h5[0]):
            pass
        else:
            system = system_hdf5_read(path, kind, arg, tmp_path)
            if ok and (ok, value) != system:
                wrong.append((kind, arg, "vellix read values neither HDF5 reads",
                              "h5py: %s" % (h5[1] if not h5[0] else "other values"),
                              "system: %s" % (system[1] if not system[0] else "other values")))
            elif not ok and system[0]:
                wrong.append((kind, arg, "vellix raised " + value, "both HDF5s read values"))
        if not ok and not value.startswith("vellix.exceptions."):
            wrong.append((kind, arg, "vellix raised " + value))
    assert not wrong, "%d of %d reads wrong, the first: %s" % (len(wrong), len(h5py_read), wrong[:3])
    if mode == "a":
        assert index_counts(got["counters"]) == (0, 0), got["counters"]
    elif DAMAGES[damage][1]:
        assert index_counts(got["counters"])[1] > 0, got["counters"]
        assert refused > 0


# ---------------------------------------------------------------- unusual but valid trees

WIDE_AND_EMPTIED = r"""
import ctypes, sys
import numpy as np
import h5py
from h5py import h5f, h5p

# h5py has no call for the B-tree width: HDF5's own, from the library h5py loaded.
lib = next(ctypes.CDLL(p) for p in (l.split()[-1] for l in open("/proc/self/maps"))
           if "/libhdf5" in p and "_hl" not in p)
fcpl = h5p.create(h5p.FILE_CREATE)
# Nodes of up to 16,384 entries.
assert lib.H5Pset_istore_k(ctypes.c_int64(fcpl.id), ctypes.c_uint(8192)) >= 0
with h5py.File(h5f.create(sys.argv[1].encode(), h5f.ACC_TRUNC, fcpl=fcpl)) as f:
    # More entries in the root and its first leaf than the filter check keeps decoded.
    d = f.create_dataset("wide", shape=(200_000,), chunks=(10,), dtype="<i4",
                         compression="gzip", shuffle=True)
    d[...] = np.arange(200_000, dtype="<i4") * 3
    f.create_dataset("raw", data=np.arange(200_000, dtype="<f8"), chunks=(10,))
with h5py.File(sys.argv[2], "w") as f:
    # Every chunk removed by shrinking to nothing, then grown again unwritten: the tree's
    # root is a leaf without entries.
    d = f.create_dataset("emptied", data=np.arange(1000.0), chunks=(100,), maxshape=(None,),
                         fillvalue=-2.0)
    d.resize((0,))
    d.resize((1000,))
"""


def test_wide_and_emptied_trees_are_read_from_the_index_bytes(tmp_path):
    """Valid trees at the edges: nodes of a file-wide K of 8,192 (bigger than what a lookup
    keeps decoded: a search's own nodes must stay valid while it runs, and each lookup must
    not read whole nodes over again), and a tree whose chunks were all removed."""
    wide, emptied = tmp_path / "wide.h5", tmp_path / "emptied.h5"
    run_h5py(WIDE_AND_EMPTIED, wide, emptied)
    want = np.arange(200_000, dtype="<i4") * 3
    rng = np.random.default_rng(5)
    before = counters()
    with vellix.open_file(wide, "r") as f:
        for name, values in (("wide", want), ("raw", np.arange(200_000, dtype="<f8"))):
            a = f.get_node("/" + name)
            for start in rng.integers(0, 199_990, 300):
                np.testing.assert_array_equal(a[start:start + 7], values[start:start + 7])
            np.testing.assert_array_equal(a[...], values)
    d = delta(before)
    assert d["index_refused"] == 0 and d["index_lookups"] >= 40_000 and d["hdf5_reads"] == 0, d
    before = counters()
    with vellix.open_file(emptied, "r") as f:
        a = f.get_node("/emptied")
        np.testing.assert_array_equal(a[...], np.full(1000, -2.0))
        np.testing.assert_array_equal(a[150:170], np.full(20, -2.0))
    d = delta(before)
    assert d["index_refused"] == 0, d
