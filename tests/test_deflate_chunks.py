"""Deflated chunks decoded by the slice reader: in a file opened read-only whose chunk index is
a version-1 B-tree, chunks filtered by HDF5's deflate alone or shuffle then deflate are read
from their stored bytes and undone here, the pipeline taken back from its last filter to its
first, filters the chunk's mask skipped left out.  Whatever the level, element size, rank,
edge chunks and chunks never stored, every read gives NumPy's values and h5py's; chunks stored
with a filter skipped read as h5py reads them (or are refused where HDF5 would read memory
nobody wrote); damaged zlib streams give a clean error or h5py's values; pipelines with other
filters, writable files and the index read through HDF5 are left to HDF5."""

import json
import subprocess
import sys

import numpy as np
import pytest

import vellix
from vellix import nodecore, rowcore
from vellix.exceptions import HDF5ExtError
from vellix.table import Table

from oracles import ROOT, run_h5py

# ---------------------------------------------------------------- what was written

# The values of a dataset, shared with the h5py snippets (which run it to write what NumPy
# composes here): an arithmetic pattern with a random part, so that zlib has work to do.
VALUES_SRC = '''
def values(dtype, shape, seed):
    dtype = np.dtype(dtype)
    n = int(np.prod(shape, dtype=np.int64))
    rng = np.random.default_rng(seed)
    base = np.arange(n, dtype=np.int64) * 7 + seed * 1009
    noise = rng.integers(-50, 50, n)
    if dtype.names:
        out = np.zeros(n, dtype)
        for i, name in enumerate(dtype.names):
            scale = 0.5 if dtype[name].kind == "f" else 1
            out[name] = (base * (i + 1) + noise).astype(dtype[name]) * scale
        return out.reshape(shape)
    if dtype.kind == "f":
        return (base * 0.25 + noise / 8).astype(dtype).reshape(shape)
    if dtype.kind == "c":
        return (base * 0.5 + 1j * noise).astype(dtype).reshape(shape)
    info = np.iinfo(dtype)
    wrapped = (base + noise) % (int(info.max) - int(info.min)) + info.min
    return wrapped.astype(dtype).reshape(shape)
'''
exec(VALUES_SRC)

TABLE_DTYPE = [["a", "<i4"], ["b", "<f8"], ["c", "<i2"]]


def dtype_of(d):
    return np.dtype([tuple(f) for f in d]) if isinstance(d, list) else np.dtype(d)


# name: (dtype, shape, chunks, gzip level, shuffle (before the deflate, as h5py puts it, or
# "after" it), fill value (None: HDF5's zeros), rows written).  The rows written leave the
# others never written: chunks wholly among them are never stored and read
# as the fill value, a chunk across the border is stored with the fill value in part.  Every
# shape leaves edge chunks.
DATASETS = {
    "i1-g1": ("|i1", (1003,), (64,), 1, False, -7, [(0, 333), (700, 1003)]),
    "i1-g9-shuffle": ("|i1", (97, 41), (10, 8), 9, True, 5, [(0, 97)]),
    "i2-g9": ("<i2", (61, 37), (8, 6), 9, False, -3, [(0, 20), (45, 61)]),
    "i2-g1-shuffle": ("<i2", (61, 37), (8, 6), 1, True, 11, [(9, 61)]),
    "i2-g0-shuffle": ("<i2", (45, 20), (8, 6), 0, True, 1, [(0, 30)]),
    "i2be-g9-shuffle": (">i2", (50, 20), (7, 7), 9, True, 0, [(0, 50)]),
    "f8-g1": ("<f8", (13, 11, 9), (4, 3, 2), 1, False, 2.5, [(0, 5), (8, 13)]),
    "f8-g9-shuffle": ("<f8", (13, 11, 9), (4, 3, 2), 9, True, -1.25, [(3, 13)]),
    "f8-g9-shuffle-r2": ("<f8", (203, 57), (16, 10), 9, True, 0.5, [(0, 100), (150, 203)]),
    # Chunks of 2.4 MB: more than HDF5's chunk cache, and than what the reader keeps.
    "f8-g1-shuffle-big": ("<f8", (700, 650), (512, 600), 1, True, 0.5, [(0, 700)]),
    # The shuffle after the deflate: undone first.
    "f8-g1-deflate-then-shuffle": ("<f8", (37, 23), (8, 6), 1, "after", 3.5, [(0, 30)]),
    # Complex: h5py stores a compound of "r" and "i", which vellix opens as an array.
    "c16-g1-shuffle": ("<c16", (31, 17), (5, 4), 1, True, None, [(0, 12), (21, 31)]),
    "c16-g9": ("<c16", (23,), (6,), 9, False, None, [(0, 23)]),
}

# Stored big-endian: read as native values, which HDF5 converts (the reader copies elements
# only as they are stored).
CONVERTED = {"i2be-g9-shuffle"}

# The tables: (dtype, rows, chunk rows, gzip level, shuffle, rows written; the others grown
# into by a resize, never written: read as zeros).
TABLES = {
    "t-g1-shuffle": (TABLE_DTYPE, 2003, 7, 1, True, [(0, 1200), (1700, 2003)]),
    "t-g9": (TABLE_DTYPE, 555, 16, 9, False, [(0, 555)]),
}

_MAKE = VALUES_SRC + '''
import json, sys
import numpy as np
import h5py

path, datasets, tables = json.loads(sys.argv[1])


def dtype_of(d):
    return np.dtype([tuple(f) for f in d]) if isinstance(d, list) else np.dtype(d)


with h5py.File(path, "w") as f:
    for name, (dt, shape, chunks, level, shuffle, fill, rows) in datasets.items():
        dt = dtype_of(dt)
        if shuffle == "after":
            dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
            dcpl.set_chunk(tuple(chunks))
            dcpl.set_deflate(level)
            dcpl.set_shuffle()
            dcpl.set_fill_value(np.array(fill, dt))
            h5py.h5d.create(f.id, name.encode(), h5py.h5t.py_create(dt),
                            h5py.h5s.create_simple(tuple(shape)), dcpl=dcpl)
            d = f[name]
            assert [d.id.get_create_plist().get_filter(i)[0] for i in range(2)] == [1, 2]
        else:
            d = f.create_dataset(name, shape=tuple(shape), dtype=dt, chunks=tuple(chunks),
                                 compression="gzip", compression_opts=level, shuffle=shuffle,
                                 **({} if fill is None else {"fillvalue": fill}))
        v = values(dt, tuple(shape), len(name))
        for a, b in rows:
            d[a:b] = v[a:b]
    for name, (dt, n, chunk, level, shuffle, rows) in tables.items():
        dt = dtype_of(dt)
        d = f.create_dataset(name, shape=(0,), maxshape=(None,), dtype=dt, chunks=(chunk,),
                             compression="gzip", compression_opts=level, shuffle=shuffle)
        v = values(dt, (n,), len(name))
        for a, b in rows:
            if d.shape[0] < b:
                d.resize((b,))
            d[a:b] = v[a:b]
        d.resize((n,))
with h5py.File(path, "r") as f:
    np.savez(path + ".npz", **{name: f[name][()] for name in list(datasets) + list(tables)})
'''


def composed(name):
    """What the dataset or table `name` holds, composed by NumPy."""
    if name in DATASETS:
        dt, shape, _, _, _, fill, rows = DATASETS[name]
        out = np.full(shape, 0 if fill is None else fill, dtype_of(dt))
    else:
        dt, n, _, _, _, rows = TABLES[name]
        shape = (n,)
        out = np.zeros(shape, dtype_of(dt))
    v = values(dtype_of(dt), shape, len(name))
    for a, b in rows:
        out[a:b] = v[a:b]
    return out


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """(path, {name: NumPy's values}): every dataset and table above written by h5py into one
    file, h5py's own reading of it checked against NumPy."""
    path = tmp_path_factory.mktemp("deflate") / "made.h5"
    run_h5py(_MAKE, json.dumps([str(path), DATASETS, TABLES]))
    want = {name: composed(name) for name in list(DATASETS) + list(TABLES)}
    with np.load(str(path) + ".npz") as h5py_read:
        for name, values_ in want.items():
            np.testing.assert_array_equal(h5py_read[name], values_, err_msg=name)
    return path, want


# ---------------------------------------------------------------- reads and counters

def counters(node=None):
    """The slice reader's counters: the table reads' own copy for tables."""
    if isinstance(node, Table):
        return rowcore._read_counters()
    return nodecore._array_read_counters()


def delta(before, node=None):
    after = counters(node)
    return {k: after[k] - before.get(k, 0) for k in after}


def decoded(d):
    """How many chunks the reader itself gave (decoded, or from those it keeps)."""
    return d["whole_direct"] + d["cached"] + d["cache_hits"]


def unit_keys(shape, chunks):
    """Unit-step slices: inside one chunk, across chunk borders, the edge chunks, one element,
    a band of whole chunks, everything."""
    return [tuple(slice(1, min(c - 1, n)) for n, c in zip(shape, chunks)),
            tuple(slice(max(c - 2, 0), min(c + 3, n)) for n, c in zip(shape, chunks)),
            tuple(slice(max(n - 3, 0), n) for n in shape),
            tuple(n // 2 for n in shape),
            tuple(slice(n // 3, n // 3 + 2 * c + 1) for n, c in zip(shape, chunks)),
            (slice(0, chunks[0]),),
            Ellipsis]


def check_array(a, want):
    """Every unit-step read of `a` (twice: the second from what the reader keeps) gives `want`;
    steps and points (HDF5's reads) too.  Returns the counters' growth over the unit-step reads."""
    before = counters()
    for _ in range(2):
        for key in unit_keys(want.shape, a.chunkshape):
            np.testing.assert_array_equal(a[key], want[key], err_msg=str(key))
        np.testing.assert_array_equal(a.read(), want)
    d = delta(before)
    np.testing.assert_array_equal(a[::3], want[::3])
    pts = np.array([[0] * want.ndim, [n - 1 for n in want.shape], [n // 2 for n in want.shape]])
    np.testing.assert_array_equal(a.read_coordinates(pts), want[tuple(pts.T)])
    return d


def table_ranges(n, chunk):
    return [(0, n), (3, 4), (chunk - 2, chunk + 3), (n // 3, n // 3 + 5 * chunk + 1),
            (n - 5, n), (n // 2, n)]


def check_table(t, want):
    before = counters(t)
    for _ in range(2):
        for a, b in table_ranges(len(want), t.chunkshape[0]):
            np.testing.assert_array_equal(t.read(a, b), want[a:b], err_msg=str((a, b)))
        np.testing.assert_array_equal(t.read(), want)
    d = delta(before, t)
    np.testing.assert_array_equal(t.read(1, None, 5), want[1::5])
    return d


# ---------------------------------------------------------------- 1. files written by h5py

@pytest.mark.parametrize("name", list(DATASETS) + list(TABLES))
def test_deflated_chunks_read_like_numpy_and_h5py(made, name):
    """Read-only: every unit-step read is the reader's own (decoded, or kept from a decode),
    no slice handed to HDF5, the chunk index found in the file's bytes."""
    path, want = made
    with vellix.open_file(path, "r") as f:
        node = f.get_node("/" + name)
        assert isinstance(node, Table) == (name in TABLES)
        check = check_table if isinstance(node, Table) else check_array
        d = check(node, want[name])
    if name in CONVERTED:
        assert d["hdf5_reads"] > 0 and decoded(d) == 0, d
        return
    if name in DATASETS and DATASETS[name][4] == "after":
        # The shuffle after the deflate shuffles the stream, not a chunk's bytes: HDF5's.
        assert d["hdf5_reads"] > 0 and decoded(d) == 0, d
        return
    assert d["hdf5_reads"] == 0 and decoded(d) > 0, d
    assert d["index_lookups"] > 0 and d["index_refused"] == 0, d


# ---------------------------------------------------------------- 2. filter masks

# Chunks written by HDF5's direct chunk write with a filter mask, into chunks never stored
# (HDF5 would keep a stored chunk's old mask in its index when the size stays the same): the
# bytes are what the pipeline gives with the masked filters skipped.  On a [shuffle, deflate]
# dataset /s: mask 2 (deflate skipped: the shuffled elements), 1 (shuffle skipped: zlib of the
# elements), 3 (the elements themselves); on a deflate-only dataset /d: mask 1 (the elements).
# With "short", chunk (32, 24) of /s is stored in 20 bytes with both filters skipped.
_MASKS = """
import sys, zlib, h5py, numpy as np
v = (np.arange(40 * 30, dtype="<f8").reshape(40, 30) * 0.75 - 101)


def shuffled(b, size=8):
    return np.frombuffer(b, "u1").reshape(-1, size).T.tobytes()


with h5py.File(sys.argv[1], "w") as f:
    s = f.create_dataset("s", shape=v.shape, dtype="<f8", chunks=(8, 6), compression="gzip",
                         shuffle=True, fillvalue=-9)
    d = f.create_dataset("d", shape=v.shape, dtype="<f8", chunks=(8, 6), compression="gzip",
                         fillvalue=-9)
    s[0:16] = v[0:16]
    d[0:16] = v[0:16]
    plain = lambda r, c: v[r:r + 8, c:c + 6].tobytes()
    s.id.write_direct_chunk((16, 0), shuffled(plain(16, 0)), filter_mask=2)
    s.id.write_direct_chunk((16, 6), zlib.compress(plain(16, 6)), filter_mask=1)
    s.id.write_direct_chunk((16, 12), plain(16, 12), filter_mask=3)
    s.id.write_direct_chunk((24, 24), shuffled(plain(24, 24)), filter_mask=0xfffffffe)
    d.id.write_direct_chunk((16, 0), plain(16, 0), filter_mask=1)
    d.id.write_direct_chunk((24, 6), plain(24, 6), filter_mask=0xffffffff)
    if sys.argv[2] == "short":
        s.id.write_direct_chunk((32, 24), b"\\x01" * 20, filter_mask=3)
with h5py.File(sys.argv[1], "r") as f:
    keep = np.ones(v.shape, bool)
    if sys.argv[2] == "short":
        keep[32:40, 24:30] = False  # h5py reads memory nobody wrote there
    np.savez(sys.argv[1] + ".npz", s=np.where(keep, f["s"][()], 0), d=f["d"][()])
"""


def masks_want():
    v = np.arange(40 * 30, dtype="<f8").reshape(40, 30) * 0.75 - 101
    out = np.full(v.shape, -9.0)
    out[0:16] = v[0:16]
    for r, c in ((16, 0), (16, 6), (16, 12), (24, 24)):
        out[r:r + 8, c:c + 6] = v[r:r + 8, c:c + 6]
    d = np.full(v.shape, -9.0)
    d[0:16] = v[0:16]
    for r, c in ((16, 0), (24, 6)):
        d[r:r + 8, c:c + 6] = v[r:r + 8, c:c + 6]
    return {"s": out, "d": d}


@pytest.fixture(scope="module")
def mask_files(tmp_path_factory):
    """{"whole": path, "short": path}: the files of _MASKS (h5py's reading of each checked
    against NumPy, but for the short chunk)."""
    where = tmp_path_factory.mktemp("masks")
    want = masks_want()
    out = {}
    for kind in ("whole", "short"):
        path = out[kind] = where / ("%s.h5" % kind)
        run_h5py(_MASKS, path, kind)
        with np.load(str(path) + ".npz") as h5py_read:
            for name, values_ in want.items():
                expect = values_.copy()
                if kind == "short" and name == "s":
                    expect[32:40, 24:30] = 0
                np.testing.assert_array_equal(h5py_read[name], expect, err_msg=name)
    return out


@pytest.fixture(params=["whole", "short"])
def masked(request, mask_files):
    return request.param, mask_files[request.param], masks_want()


MASK_READS = {
    # Each chunk stored with a mask, alone, in part, and across its neighbours.
    "mask2": ("s", np.s_[16:24, 0:6]),
    "mask1": ("s", np.s_[16:24, 6:12]),
    "mask3": ("s", np.s_[16:24, 12:18]),
    "mask-high-bits": ("s", np.s_[24:32, 24:30]),
    "parts": ("s", np.s_[18:21, 2:16]),
    "across": ("s", np.s_[12:30, 3:27]),
    "d-mask1": ("d", np.s_[16:24, 0:6]),
    "d-mask-all": ("d", np.s_[20:30, 4:10]),
}


@pytest.mark.parametrize("read", sorted(MASK_READS))
def test_chunks_stored_with_filters_skipped_read_like_h5py(masked, read):
    """The mask's filters left out, each step checked to give a chunk's bytes; the values are
    h5py's (and NumPy's), read by the reader itself."""
    kind, path, want = masked
    name, key = MASK_READS[read]
    with vellix.open_file(path, "r") as f:
        a = f.get_node("/" + name)
        before = counters()
        for _ in range(2):
            np.testing.assert_array_equal(a[key], want[name][key])
        d = delta(before)
        if kind == "whole":
            np.testing.assert_array_equal(a[:], want[name])
            np.testing.assert_array_equal(a[::2, 1::3], want[name][::2, 1::3])
    assert d["hdf5_reads"] == 0 and decoded(d) > 0, d


@pytest.mark.parametrize("read", ["chunk", "part", "across", "whole", "read", "steps", "points"])
def test_a_chunk_stored_short_with_both_filters_skipped_is_refused(mask_files, read):
    path, want = mask_files["short"], masks_want()
    reads = {"chunk": lambda a: a[32:40, 24:30], "part": lambda a: a[33:35, 25:27],
             "across": lambda a: a[30:40, 20:30], "whole": lambda a: a[...],
             "read": lambda a: a.read(), "steps": lambda a: a[::3, ::4],
             "points": lambda a: a.read_coordinates([[34, 25]])}
    with vellix.open_file(path, "r") as f:
        a = f.get_node("/s")
        for _ in range(2):
            with pytest.raises(HDF5ExtError) as info:
                reads[read](a)
            text = str(info.value)
            assert "chunk at (32, 24)" in text and "every filter skipped" in text, text
        # The others still read, those stored with a filter skipped too.
        np.testing.assert_array_equal(a[0:32], want["s"][0:32])
        np.testing.assert_array_equal(a[32:40, 0:24], want["s"][32:40, 0:24])


# ---------------------------------------------------------------- 3. damaged zlib streams

# Chunks of /s (shuffle, deflate) and /d (deflate) rewritten through HDF5's direct chunk write,
# mask 0, with damaged streams.  damage: (chunk offset, how h5py reads the chunk: "fails",
# "values" (NumPy's), or "unwritten" (its stored elements followed by memory nobody wrote)).
DAMAGES = {
    "garbage": ((0, 0), "fails"),
    "cut-short": ((0, 6), "fails"),
    "empty-stream": ((8, 0), "fails"),
    "inflates-to-more": ((0, 12), "values"),
    "inflates-to-fewer": ((0, 18), "unwritten"),
    "bytes-after-the-end": ((0, 24), "values"),
}

_DAMAGE = """
import json, sys, zlib, h5py, numpy as np
v = np.arange(40 * 30, dtype="<i2").reshape(40, 30) * 3 - 700


def shuffled(b, size=2):
    return np.frombuffer(b, "u1").reshape(-1, size).T.tobytes()


with h5py.File(sys.argv[1], "w") as f:
    for name, shuffle in (("s", True), ("d", False)):
        d = f.create_dataset(name, data=v, chunks=(8, 6), compression="gzip", shuffle=shuffle)
        for damage, ((r, c), _) in json.loads(sys.argv[2]).items():
            pre = (shuffled if shuffle else bytes)(v[r:r + 8, c:c + 6].tobytes())
            stored = {"garbage": b"garbage!" * 5,
                      "cut-short": zlib.compress(pre)[:len(zlib.compress(pre)) // 2],
                      "empty-stream": zlib.compress(b""),
                      "inflates-to-more": zlib.compress(pre + b"\\x01" * 8),
                      "inflates-to-fewer": zlib.compress(pre[:-8]),
                      "bytes-after-the-end": zlib.compress(pre) + b"junkjunk"}[damage]
            d.id.write_direct_chunk((r, c), stored, filter_mask=0)
"""


def damaged_reads():
    """[name, damage, (r0, r1, c0, c1)]: each damaged chunk whole and in part."""
    out = []
    for name in ("s", "d"):
        for damage, ((r, c), _) in DAMAGES.items():
            out += [[name, damage, [r, r + 8, c, c + 6]],
                    [name, damage, [r + 1, r + 3, c + 2, c + 5]]]
    return out


# Each read as [True, hex of its bytes] or [False, the exception's module, class and text];
# vellix's last line also the reader's counters' growth over each read.
_READ = """
import json, sys
import numpy as np


def read_one(node, box):
    r0, r1, c0, c1 = box
    try:
        return [True, np.ascontiguousarray(node[r0:r1, c0:c1], "<i2").tobytes().hex()]
    except Exception as e:
        return [False, "%s.%s: %s" % (type(e).__module__, type(e).__name__, str(e)[:200])]
"""

_H5PY_READ = _READ + """
import h5py
with h5py.File(sys.argv[1], "r") as f:
    print(json.dumps([read_one(f[name], box) for name, _, box in json.loads(sys.argv[2])]))
"""

_VELLIX_READ = _READ + """
sys.path.insert(0, sys.argv[3])
import vellix
from vellix import nodecore
out = []
with vellix.open_file(sys.argv[1], "r") as f:
    for name, _, box in json.loads(sys.argv[2]):
        before = nodecore._array_read_counters()
        got = read_one(f.get_node("/" + name), box)
        after = nodecore._array_read_counters()
        out.append(got + [{k: after[k] - before[k] for k in after}])
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def damaged(tmp_path_factory):
    """(path, {(name, damage, box): what h5py read}) of the file of damaged chunks."""
    path = tmp_path_factory.mktemp("damaged") / "damaged.h5"
    run_h5py(_DAMAGE, path, json.dumps(DAMAGES))
    h5py_read = json.loads(run_h5py(_H5PY_READ, path, json.dumps(damaged_reads())).splitlines()[-1])
    return path, {(name, damage, tuple(box)): h5
                  for (name, damage, box), h5 in zip(damaged_reads(), h5py_read)}


def vellix_damaged_reads(path, damage):
    """{(name, damage, box): (what vellix read, its counters' growth)} for the reads of one
    damage, in a child process of its own (a fault fails the test of that damage only)."""
    reads = [r for r in damaged_reads() if r[1] == damage]
    proc = subprocess.run([sys.executable, "-c", _VELLIX_READ, str(path), json.dumps(reads),
                           str(ROOT)], capture_output=True, text=True, timeout=60, cwd=str(ROOT))
    assert proc.returncode == 0, "exit %d\n%s" % (proc.returncode, proc.stderr[-4000:])
    assert "AddressSanitizer" not in proc.stderr and "runtime error" not in proc.stderr, \
        proc.stderr[-4000:]
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    return {(name, dmg, tuple(box)): (mine[:2], mine[2])
            for (name, dmg, box), mine in zip(reads, got)}


@pytest.mark.parametrize("damage", list(DAMAGES))
def test_damaged_streams_give_hdf5s_answer_or_a_clean_error(damaged, damage):
    """A stream the reader cannot take whole to a chunk's bytes goes to HDF5: its error (as
    h5py's), or its values (NumPy's); never values read from memory nobody wrote, which a
    stream inflating short would give (refused, as a chunk stored short with its filters
    skipped).  A right stream with bytes after its end is the reader's own."""
    (r, c), h5py_gives = DAMAGES[damage]
    path, h5py_read = damaged
    v = np.arange(40 * 30, dtype="<i2").reshape(40, 30) * 3 - 700
    for (name, _, box), (mine, d) in vellix_damaged_reads(path, damage).items():
        h5 = h5py_read[(name, damage, box)]
        where = (name, box)
        if h5py_gives == "fails":
            assert not h5[0], where
            assert not mine[0] and mine[1].startswith("vellix.exceptions.HDF5ExtError"), \
                (where, mine)
        elif h5py_gives == "values":
            # HDF5 takes a chunk's bytes of what it inflated (and unshuffled): NumPy's values
            # where no shuffle moved the bytes past the chunk's in.
            assert h5[0] and mine == h5, where
            if name == "d":
                assert h5[1] == v[box[0]:box[1], box[2]:box[3]].tobytes().hex(), where
            reader = damage == "bytes-after-the-end"
            assert (d["hdf5_reads"] == 0 and decoded(d) > 0) == reader, (where, d)
        else:
            assert not mine[0] and mine[1].startswith("vellix.exceptions.HDF5ExtError"), \
                (where, mine)
            assert "chunk at (%d, %d)" % (r, c) in mine[1], mine


# ---------------------------------------------------------------- 4. left to HDF5

_ELSE = """
import sys, h5py, numpy as np
v = np.arange(60 * 50, dtype="<i4").reshape(60, 50) * 5 - 2000
with h5py.File(sys.argv[1], "w") as f:
    f.create_dataset("fletcher", data=v, chunks=(8, 7), compression="gzip", shuffle=True,
                     fletcher32=True)
    f.create_dataset("scaleoffset", data=v, chunks=(8, 7), compression="gzip", scaleoffset=0)
    f.create_dataset("shuffle-only", data=v, chunks=(8, 7), shuffle=True)
    f.create_dataset("plain", data=v, chunks=(8, 7), compression="gzip", shuffle=True)
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    dcpl.set_chunk((8, 7))
    dcpl.set_deflate(1)
    dcpl.set_deflate(6)
    h5py.h5d.create(f.id, b"deflate-twice", h5py.h5t.py_create(v.dtype),
                    h5py.h5s.create_simple(v.shape), dcpl=dcpl)
    f["deflate-twice"][...] = v
"""

ELSE_CASES = [("fletcher", "r", None), ("scaleoffset", "r", None), ("shuffle-only", "r", None),
              ("deflate-twice", "r", None), ("plain", "a", None), ("plain", "r", "0")]


@pytest.fixture(scope="module")
def elsewhere_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("else") / "else.h5"
    run_h5py(_ELSE, path)
    return path


@pytest.mark.parametrize("name, mode, index_bytes", ELSE_CASES,
                         ids=["fletcher32", "scaleoffset", "shuffle-only", "deflate-twice",
                              "writable", "index-bytes-off"])
def test_other_pipelines_and_files_are_read_by_hdf5(tmp_path, elsewhere_file, monkeypatch,
                                                    name, mode, index_bytes):
    """Another filter in the pipeline (or none but shuffle, or two deflates), a file open for
    writing, the index's bytes turned off: HDF5 reads every slice, the values right."""
    path = elsewhere_file
    if mode == "a":
        path = tmp_path / "w.h5"
        path.write_bytes(elsewhere_file.read_bytes())
    if index_bytes is not None:
        monkeypatch.setenv("VELLIX_INDEX_BYTES", index_bytes)
    want = np.arange(60 * 50, dtype="<i4").reshape(60, 50) * 5 - 2000
    with vellix.open_file(path, mode) as f:
        a = f.get_node("/" + name)
        before = counters()
        for _ in range(2):
            for key in unit_keys(want.shape, a.chunkshape):
                np.testing.assert_array_equal(a[key], want[key], err_msg=str(key))
        d = delta(before)
    assert d["hdf5_reads"] > 0 and decoded(d) == 0, d
    if mode == "a" or index_bytes == "0":
        assert d["index_lookups"] == 0, d


# ---------------------------------------------------------------- 5. vellix's own zlib tables

def test_a_zlib_table_of_thousands_of_chunks_is_read_by_the_reader(tmp_path):
    path = tmp_path / "t.h5"
    dt = dtype_of(TABLE_DTYPE)
    parts = [values(dt, (n,), n) for n in (3, 9000, 1, 3000)]  # 12,004 rows, 3,001 chunks
    want = np.concatenate(parts)
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", dt, chunkshape=4, filters=vellix.Filters(5, "zlib"))
        for part in parts:
            t.append(part)
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        before = counters(t)
        for a, b in [(0, 3), (5, 6), (2, 11), (4000, 4013), (9001, 12004), (11990, 12004)]:
            np.testing.assert_array_equal(t.read(a, b), want[a:b], err_msg=str((a, b)))
        np.testing.assert_array_equal(t.read(), want)
        d = delta(before, t)
        np.testing.assert_array_equal(t.read(7, 9000, 13), want[7:9000:13])
    assert d["hdf5_reads"] == 0 and decoded(d) >= 3001, d
    assert d["index_lookups"] >= 3001 and d["index_refused"] == 0, d
