"""HDF5's own writes read back the chunks they change in part, and record a rewritten chunk in
the chunk index only when its stored size changed.  So, before every such write:

- a chunk stored with every filter skipped but shorter than its elements (a damaged file) is
  refused with the error the reads give, naming the chunk, and nothing is written (HDF5 would
  store heap bytes, or overrun its buffer);
- a chunk stored with a filter skipped (a caller's write_chunk, here or in another program) is
  stored again with the mask HDF5's write gives it, so that a rewrite of the same stored size
  (always so with the shuffle filter alone) does not leave the old mask in the index, its
  filtered bytes then read back as values."""

import os
import shutil
import subprocess
import threading
import zlib

import numpy as np
import pytest

import vellix
from vellix.atom import Atom
from vellix.exceptions import HDF5ExtError
from oracles import h5py_json, run_h5py
from oracles.forked import in_child

# Every filter skipped, 40 bytes, as the first chunk (h5py's direct write checks nothing).
_DAMAGE = """
import sys, h5py
with h5py.File(sys.argv[1], "r+") as f:
    d = f["/a"]
    d.id.write_direct_chunk((0,) * d.ndim, b"\\x01" * 40, filter_mask=0xffffffff)
"""

I4 = Atom.from_dtype(np.dtype("i4"))
ROWS = np.dtype([("a", "<i4"), ("b", "<f8")])


def _make(kind, path, complib):
    with vellix.open_file(path, "w") as f:
        filters = vellix.Filters(5, complib)
        if kind == "array":
            a = f.create_array("/", "a", atom=I4, shape=(64, 64), chunkshape=(8, 8),
                               filters=filters)
            a[:] = np.arange(64 * 64, dtype="i4").reshape(64, 64)
        elif kind == "earray":  # one partial chunk, the last
            a = f.create_array("/", "a", atom=I4, shape=(0,), chunkshape=(64,), filters=filters,
                               extendable=True)
            a.append(np.arange(40, dtype="i4"))
        elif kind == "table":  # two chunks, the first damaged, the second partial
            rows = np.zeros(100, ROWS)
            rows["a"] = np.arange(100)
            f.create_table("/", "a", ROWS, filters=filters, chunkshape=(64,)).append(rows)
        else:
            v = f.create_vlarray("/", "a", I4, filters=filters, chunkshape=(64,))
            for i in range(40):
                v.append(np.arange(i % 5, dtype="i4"))
    run_h5py(_DAMAGE, str(path))


WRITES = {
    "array": {
        "box": lambda a: a.__setitem__((slice(2, 4), slice(3, 5)), -1),
        "steps": lambda a: a.__setitem__((slice(None, None, 3), slice(None, None, 2)), -1),
        "row": lambda a: a.__setitem__(1, -1),
        "coordinates": lambda a: a.write_coordinates([[1, 1]], [-1]),
        "list": lambda a: a.__setitem__(([1, 20], slice(0, 8)), -1),
    },
    "earray": {
        "append": lambda a: a.append(np.arange(10, dtype="i4")),
        "box": lambda a: a.__setitem__(slice(2, 5), -1),
        "truncate": lambda a: a.truncate(20),
    },
    "table": {
        "modify_rows": lambda t: t.modify_rows(2, rows=np.zeros(3, ROWS)),
        "modify_steps": lambda t: t.modify_rows(0, 10, 3, rows=np.zeros(4, ROWS)),
        "remove_rows": lambda t: t.remove_rows(3, 5),
        "remove_tail": lambda t: t.remove_rows(30, 100),
    },
    "vlarray": {
        "append": lambda v: v.append(np.arange(3, dtype="i4")),
        "modify": lambda v: v.__setitem__(1, np.arange(1, dtype="i4")),
    },
}
FILTERS = {"array": ["zlib", "blosc:lz4", "blosc2:zstd"], "earray": ["zlib", "blosc2:zstd"],
           "table": ["zlib", "blosc:lz4", "blosc2:zstd"], "vlarray": ["zlib", "blosc:lz4"]}
CASES = [(kind, complib, op) for kind, ops in WRITES.items() for complib in FILTERS[kind]
         for op in ops]


@pytest.fixture(scope="module")
def damaged(tmp_path_factory):
    made = {}

    def get(kind, complib):
        if (kind, complib) not in made:
            path = tmp_path_factory.mktemp("damaged") / ("%s.h5" % kind)
            _make(kind, path, complib)
            made[kind, complib] = path
        return made[kind, complib]
    return get


def _stored(path):
    """What the file holds: the damaged chunk's entry, the extent, the other elements."""
    with vellix.open_file(path, "r") as f:
        a = f.get_node("/a")
        first = (0,) * len(a.shape)
        chunk = a.chunk_info(first)
        if hasattr(a, "modify_rows"):
            return chunk, a.nrows, a.read(64, a.nrows).tolist()
        if len(a.shape) == 1:
            return chunk, a.nrows, []
        return chunk, a.shape, a[8:].tolist()


@pytest.mark.parametrize("kind, complib, op", CASES, ids=["-".join(c) for c in CASES])
@in_child
def test_write_into_a_short_chunk_with_every_filter_skipped_is_refused(damaged, tmp_path, kind,
                                                                        complib, op):
    path = tmp_path / "w.h5"
    shutil.copy(damaged(kind, complib), path)
    before = _stored(path)
    with vellix.open_file(path, "a") as f:
        a = f.get_node("/a")
        for _ in range(2):  # again once the chunk was looked at
            with pytest.raises(HDF5ExtError) as info:
                WRITES[kind][op](a)
            text = str(info.value)
            where = "(0, 0)" if kind == "array" else "(0)"
            assert "chunk at %s" % where in text and "every filter skipped" in text, text
    assert _stored(path) == before


@in_child
def test_a_short_chunk_rewritten_whole_is_written(damaged, tmp_path):
    """HDF5 never reads a chunk it rewrites whole: no refusal, and it then reads as written."""
    path = tmp_path / "w.h5"
    shutil.copy(damaged("array", "zlib"), path)
    with vellix.open_file(path, "a") as f:
        a = f.get_node("/a")
        a[0:8, 0:8] = -np.ones((8, 8), "i4")
        a[1, 2] = 7
    want = np.arange(64 * 64, dtype="i4").reshape(64, 64)
    want[0:8, 0:8] = -1
    want[1, 2] = 7
    with vellix.open_file(path, "r") as f:
        np.testing.assert_array_equal(f.get_node("/a")[:], want)


# -------------------------------------------------------------- chunks stored with a mask

_H5PY_MADE = """
import sys, h5py, numpy as np
libver = "earliest" if sys.argv[2] == "earliest" else (sys.argv[2], "latest")
with h5py.File(sys.argv[1], "w", libver=libver) as f:
    f.create_dataset("a", data=np.arange(64 * 8, dtype="f8").reshape(64, 8), chunks=(8, 8),
                     maxshape=(None, 8) if sys.argv[3] == "e" else None, shuffle=True)
"""

_H5PY_READ = """
import sys, json, h5py
with h5py.File(sys.argv[1], "r") as f:
    print(json.dumps(f["a"][()].tolist()))
"""

MASKED_WRITES = {
    "element": (np.s_[9, 1], -1.0),
    "chunk": (np.s_[8:16], -np.arange(64.0).reshape(8, 8)),
    "steps": (np.s_[8:16:3, ::2], -7.0),
    "coordinates": ([[10, 2], [40, 3]], -5.0),
}


def _assign(a, want, op):
    key, value = MASKED_WRITES[op]
    if op == "coordinates":
        a.write_coordinates(key, [value] * len(key))
        for r, c in key:
            want[r, c] = value
    else:
        a[key] = value
        want[key] = value


# (libver, extendable): every chunk index kind of h5py's files (the shuffle filter alone).
H5PY_FILES = [("earliest", "c"), ("earliest", "e"), ("v110", "c"), ("v110", "e")]


@pytest.mark.parametrize("op", sorted(MASKED_WRITES))
@pytest.mark.parametrize("made", H5PY_FILES, ids=["-".join(m) for m in H5PY_FILES])
def test_write_into_a_chunk_stored_with_a_mask_keeps_its_values(tmp_path, made, op):
    """write_chunk of a chunk's plain bytes with every filter skipped, then an ordinary write
    into it: HDF5 stores it filtered again (the shuffle alone: in as many bytes)."""
    libver, extendable = made
    path = tmp_path / "m.h5"
    run_h5py(_H5PY_MADE, str(path), libver, extendable)
    want = np.arange(64 * 8, dtype="f8").reshape(64, 8)
    with vellix.open_file(path, "a") as f:
        a = f.get_node("/a")
        a.write_chunk((8, 0), np.ascontiguousarray(want[8:16]).tobytes(),
                      filter_mask=1)
        _assign(a, want, op)
        np.testing.assert_array_equal(a[:], want)
    with vellix.open_file(path, "r") as f:
        np.testing.assert_array_equal(f.get_node("/a")[:], want)
    np.testing.assert_array_equal(np.array(h5py_json(_H5PY_READ, str(path))), want)


# Chunks of three float64 that deflate (after the shuffle, where there is one) to exactly
# their 24 bytes, and the mask skipping every filter.
SAME_SIZE = {False: ([1.0, 1.25, 1.35], 1), True: ([37.0, 7.0, 259.1], 3)}


@pytest.mark.parametrize("write", ["element", "chunk", "append"])
@pytest.mark.parametrize("shuffle", [False, True], ids=["zlib", "shuffle-zlib"])
def test_own_file_rewrite_of_the_same_size_keeps_the_values(tmp_path, shuffle, write):
    """A zlib array whose chunk is stored raw (every filter skipped) and then rewritten by
    HDF5 in as many bytes."""
    path = tmp_path / "o.h5"
    values, mask = SAME_SIZE[shuffle]
    chunk = np.array(values)
    with vellix.open_file(path, "w") as f:
        a = f.create_array("/", "a", atom=Atom.from_dtype(np.dtype("f8")), shape=(0,),
                           chunkshape=(3,), filters=vellix.Filters(5, "zlib", shuffle=shuffle),
                           extendable=True)
        a.append(np.arange(5.0))
        # The partial last chunk, whose append completes it into the same values.
        a.write_chunk((3,), np.array(values[:2] + [0.0]).tobytes(), filter_mask=mask)
        a.write_chunk((0,), chunk.tobytes(), filter_mask=mask)
        want = np.concatenate([chunk, values[:2]])
        if write == "element":
            a[1] = values[1]
        elif write == "chunk":
            a[0:3] = chunk
        else:
            a.append([values[2]])
            want = np.append(want, values[2])
        np.testing.assert_array_equal(a[:], want)
    with vellix.open_file(path, "r") as f:
        np.testing.assert_array_equal(f.get_node("/a")[:], want)


_H5PY_TABLE = """
import sys, h5py, numpy as np
rows = np.zeros(200, [("a", "<i4"), ("b", "<f8")])
rows["a"] = np.arange(200)
rows["b"] = np.arange(200) * 0.5
libver = "earliest" if sys.argv[2] == "earliest" else (sys.argv[2], "latest")
with h5py.File(sys.argv[1], "w", libver=libver) as f:
    f.create_dataset("t", data=rows, chunks=(64,), maxshape=(None,), shuffle=True)
"""


@pytest.mark.parametrize("libver", ["earliest", "v110"])
def test_rows_modified_in_a_chunk_stored_with_a_mask_keep_their_values(tmp_path, libver):
    path = tmp_path / "t.h5"
    run_h5py(_H5PY_TABLE, str(path), libver)
    with vellix.open_file(path, "a") as f:
        t = f.get_node("/t")
        want = t.read()
        t.write_chunk((64,), np.ascontiguousarray(want[64:128]).tobytes(), filter_mask=1)
        rows = np.zeros(3, want.dtype)
        rows["a"] = -1
        t.modify_rows(70, rows=rows)
        want[70:73] = rows
        np.testing.assert_array_equal(t.read(), want)
    with vellix.open_file(path, "r") as f:
        np.testing.assert_array_equal(f.get_node("/t").read(), want)


_H5PY_FILLED = """
import sys, h5py, numpy as np
libver = "earliest" if sys.argv[2] == "earliest" else (sys.argv[2], "latest")
with h5py.File(sys.argv[1], "w", libver=libver) as f:
    f.create_dataset("a", data=np.arange(15, dtype=sys.argv[3]), chunks=(10,), maxshape=(None,),
                     shuffle=True, fillvalue=-7)
"""

_H5PY_READ_1D = """
import sys, json, h5py
with h5py.File(sys.argv[1], "r") as f:
    print(json.dumps(f["a"][()].tolist()))
"""


@pytest.mark.parametrize("dtype", ["f8", "i2"])
@pytest.mark.parametrize("libver", ["earliest", "v110"])
def test_a_restored_edge_chunk_holds_the_fill_value_past_the_extent(tmp_path, libver, dtype):
    """The edge chunk stored with the shuffle skipped, then written in part: stored again
    with HDF5's mask, holding past the extent what HDF5 puts in a new chunk (the fill
    value), which growing the extent then shows."""
    path = tmp_path / "f.h5"
    run_h5py(_H5PY_FILLED, str(path), libver, dtype)
    want = np.arange(20, dtype=dtype)
    want[10:15] = np.arange(100, 105)
    want[12] = 5
    want[15:] = -7
    with vellix.open_file(path, "a") as f:
        a = f.get_node("/a")
        a.write_chunk((10,), np.arange(100, 110, dtype=dtype).tobytes(), filter_mask=1)
        a[12] = 5
        assert a.chunk_info((10,))[0] == 0
        a.truncate(20)
        np.testing.assert_array_equal(a[:], want)
    with vellix.open_file(path, "r") as f:
        np.testing.assert_array_equal(f.get_node("/a")[:], want)
    np.testing.assert_array_equal(np.array(h5py_json(_H5PY_READ_1D, str(path))), want)


def _szip_available():
    if shutil.which("h5repack") is None:
        return False
    try:
        return h5py_json("import json, h5py; print(json.dumps(bool("
                         "h5py.h5z.filter_avail(h5py.h5z.FILTER_SZIP))))")
    except Exception:
        return False


_H5PY_EIGHTEEN = """
import sys, h5py, numpy as np
with h5py.File(sys.argv[1], "w") as f:
    f.create_dataset("a", data=np.array(sys.argv[2].split(","), dtype="i4"), chunks=(18,))
"""

# 18 int32 that SZIP (8 pixels a block, nearest neighbour) encodes to exactly their 72 bytes,
# and 18 it cannot shrink.
SZIP_EXACT = [1548850, 1383070, 1003184, 1939260, 460633, 480233, 1735790, 1908983, 796290,
              558395, 1766364, 270668, 223527, 1281833, 676831, 1823625, 276411, 477481]
SZIP_NOISE = (np.random.default_rng(5).integers(-2**31, 2**31 - 1, 18)).astype("i4").tolist()


@pytest.mark.xfail(strict=True, reason="HDF5 keeps the old mask of a chunk it rewrites at its "
                   "raw size through SZIP (the README's list of what remains)")
@pytest.mark.parametrize("before, after", [(SZIP_EXACT, SZIP_NOISE), (SZIP_NOISE, SZIP_EXACT)],
                         ids=["encoded-then-raw", "raw-then-encoded"])
def test_szip_rewrite_at_the_raw_size(tmp_path, before, after):
    if not _szip_available():
        pytest.skip("no SZIP in h5repack or h5py here")
    src, path = tmp_path / "plain.h5", tmp_path / "szip.h5"
    run_h5py(_H5PY_EIGHTEEN, str(src), ",".join(map(str, before)))
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # sanitized runs
    subprocess.run(["h5repack", "-f", "SZIP=8,NN", str(src), str(path)], check=True, env=env)
    with vellix.open_file(path, "r+") as f:
        a = f.get_node("/a")
        mask, _, size = a.chunk_info((0,))
        assert (mask, size) == (0 if before is SZIP_EXACT else 1, 72)
        a[:] = np.array(after, "i4")
    with vellix.open_file(path, "r") as f:
        np.testing.assert_array_equal(f.get_node("/a")[:], after)


def test_threads_writing_chunks_stored_with_masks_of_their_own_arrays(tmp_path):
    """Each thread stores its array's chunks with the shuffle skipped and then writes into
    them in part: every write is mended first, the threads' mends at the same time."""
    path = tmp_path / "t.h5"
    nthreads, nchunks = 4, 12
    with vellix.open_file(path, "w") as f:
        arrays = [f.create_array("/", "a%d" % i, atom=Atom.from_dtype(np.dtype("f8")),
                                 shape=(nchunks * 8,), chunkshape=(8,),
                                 filters=vellix.Filters(5, "zlib", shuffle=True))
                  for i in range(nthreads)]
        wants = [np.arange(nchunks * 8, dtype="f8") + 1000 * i for i in range(nthreads)]
        errors = []

        def work(a, want):
            try:
                for rep in range(3):
                    for c in range(nchunks):
                        plain = np.ascontiguousarray(want[c * 8:(c + 1) * 8])
                        a.write_chunk((c * 8,), np.frombuffer(zlib.compress(plain.tobytes()),
                                                              np.uint8), filter_mask=1)
                        a[c * 8 + rep] = -rep
                        want[c * 8 + rep] = -rep
            except Exception as e:  # reported by the main thread
                errors.append(e)

        threads = [threading.Thread(target=work, args=(a, w)) for a, w in zip(arrays, wants)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors
        for a, want in zip(arrays, wants):
            np.testing.assert_array_equal(a[:], want)
    with vellix.open_file(path, "r") as f:
        for i, want in enumerate(wants):
            np.testing.assert_array_equal(f.get_node("/a%d" % i)[:], want)
