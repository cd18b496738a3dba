"""Blosc2 slices read from only the stored bytes of the blocks they touch, straight from the
file: the same values as NumPy and h5py for every rank, element size and padded chunk, the
reader's counters showing the path ran and read less than the stored chunks, what it does
with damaged frames (never a crash, never wrong data it could tell), and reads right after
writes in a file open for writing."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vellix
from oracles import run_h5py
from vellix import nodecore
from vellix.array import Filters, create_array
from vellix.file import open_leaf

# name: (shape, chunk shape, dtype, Blosc2 block size in bytes): blocks smaller than the
# chunks, chunks not a whole number of blocks (padded), edge chunks cut by the extent.
ARRAYS = {
    "f8_2d": ((60, 70), (25, 30), "float64", 1024),
    "i2_3d": ((20, 18, 16), (9, 8, 7), "int16", 128),
    "u1_4d": ((6, 7, 8, 9), (3, 4, 5, 6), "uint8", 64),
    "c16_2d": ((40, 30), (16, 16), "complex128", 512),
    "f4_3d": ((30, 20, 10), (16, 9, 10), "float32", 256),
}


def values(shape, dtype):
    n = int(np.prod(shape))
    rng = np.random.default_rng(n)
    v = np.cumsum(rng.integers(-3, 4, n)) % 200
    if dtype == "complex128":
        return (v + 1j * v[::-1]).reshape(shape)
    return v.astype(dtype).reshape(shape)


def counters():
    return nodecore._array_read_counters()


def delta(before):
    after = counters()
    return {k: after[k] - before[k] for k in after}


def create(f, name, data, chunk, block_bytes, monkeypatch):
    monkeypatch.setenv("QN_DEFAULT_B2_BLOCKSIZE", str(block_bytes))
    return create_array(f.root, name, obj=data, filters=Filters(5, "blosc2"), chunkshape=chunk)


# h5py's view of the arrays: every stored chunk read raw and decoded by the blosc2 package
# (which also tells the block shape), assembled into the whole arrays; and the arrays some of
# whose chunks hold their blocks as a plain copy (too small to compress).
H5PY_ARRAYS = r"""
import itertools, json, sys, numpy as np, h5py, blosc2
path, out = sys.argv[1], sys.argv[2]
arrays, blocks, plain = {}, {}, []
with h5py.File(path, "r") as g:
    for name in sys.argv[3:]:
        ds = g[name]
        full = np.empty(ds.shape, ds.dtype)
        for off in itertools.product(*[range(0, e, c) for e, c in zip(ds.shape, ds.chunks)]):
            mask, raw = ds.id.read_direct_chunk(off)
            b = blosc2.ndarray_from_cframe(raw)
            assert mask == 0 and tuple(b.shape) == ds.chunks
            blocks[name] = list(b.blocks)
            hlen = int.from_bytes(raw[11:15], "big")
            if raw[hlen + 2] & 2 and name not in plain:
                plain.append(name)
            chunk = np.frombuffer(np.asarray(b[...]).tobytes(), ds.dtype).reshape(b.shape)
            box = tuple(slice(o, min(o + c, e)) for o, c, e in zip(off, ds.chunks, ds.shape))
            full[box] = chunk[tuple(slice(0, s.stop - s.start) for s in box)]
        arrays[name] = full
np.savez(out, **arrays)
print(json.dumps([blocks, plain]))
"""


@pytest.fixture(scope="module")
def arrays(tmp_path_factory):
    """The file, h5py's arrays, the block shapes and the arrays with plain chunks."""
    tmp = tmp_path_factory.mktemp("b2blocks")
    path = tmp / "a.h5"
    mp = pytest.MonkeyPatch()
    with vellix.open_file(path, "w") as f:
        for name, (shape, chunk, dtype, block_bytes) in ARRAYS.items():
            create(f, name, values(shape, dtype), chunk, block_bytes, mp)
    mp.undo()
    out = run_h5py(H5PY_ARRAYS, path, tmp / "h5py.npz", *ARRAYS)
    with np.load(tmp / "h5py.npz") as z:
        theirs = {k: z[k] for k in ARRAYS}
    return (path, theirs, *json.loads(out.strip().splitlines()[-1]))


def keys(shape, chunk, n=40):
    """Boxes of unit steps: random ones, and ones at the chunk edges and the extent's end."""
    rng = np.random.default_rng(len(shape))
    out = []
    for _ in range(n):
        box = []
        for e in shape:
            s = int(rng.integers(0, e))
            box.append(slice(s, int(rng.integers(s + 1, e + 1))))
        out.append(tuple(box))
    out.append(tuple(slice(c - 1, c + 1) for c in chunk))
    out.append(tuple(slice(e - 1, e) for e in shape))
    out.append(tuple(slice(0, 1) for _ in shape))
    out.append((slice(1, 2),) + tuple(slice(0, e) for e in shape[1:]))
    return out


def block_keys(shape, chunk, block, n=30):
    """Boxes inside one block of a chunk each (up to 3 elements along each dimension)."""
    rng = np.random.default_rng(len(shape) + 1)
    out = []
    for _ in range(n):
        box = []
        for e, c, b in zip(shape, chunk, block):
            c0 = int(rng.integers(0, -(-e // c))) * c
            b0 = c0 + int(rng.integers(0, -(-min(c, e - c0) // b))) * b
            stop = min(b0 + b, c0 + c, e)
            s = int(rng.integers(b0, stop))
            box.append(slice(s, min(s + 3, stop)))
        out.append(tuple(box))
    return out


@pytest.mark.parametrize("name", list(ARRAYS))
def test_parts_read_from_the_blocks_bytes_match_numpy_and_h5py(arrays, monkeypatch, name):
    monkeypatch.delenv("BLOSC2_FILTER", raising=False)
    path, theirs, blocks, plain = arrays
    shape, chunk, dtype, _ = ARRAYS[name]
    np.testing.assert_array_equal(theirs[name], values(shape, dtype))
    assert tuple(blocks[name]) != chunk  # the case holds: blocks smaller than the chunks
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, name)
        before = counters()
        for k in keys(shape, chunk):
            np.testing.assert_array_equal(a[k], theirs[name][k])
        d = delta(before)
        assert d["b2nd_from_file"] > 0, d
        assert d["hdf5_parts"] == 0 and d["hdf5_reads"] == 0, d
        # Parts inside one block each: every one decoded from its block's bytes read from the
        # file, but those of chunks stored as a plain copy (read whole).
        a = open_leaf(f.root, name)
        before = counters()
        for k in block_keys(shape, chunk, blocks[name]):
            np.testing.assert_array_equal(a[k], theirs[name][k])
        d = delta(before)
    assert d["b2nd_partial"] > 0 and d["hdf5_parts"] == 0 and d["hdf5_reads"] == 0, d
    assert (d["b2nd_from_file"] < d["b2nd_partial"]) == (name in plain), (plain, d)
    if name not in plain:
        assert d["b2nd_from_file"] == d["b2nd_partial"], d


def test_a_part_reads_only_its_blocks(tmp_path, monkeypatch):
    """One element of a chunk of 100 blocks reads about one block's bytes, not the chunk."""
    monkeypatch.delenv("BLOSC2_FILTER", raising=False)
    path = tmp_path / "few.h5"
    data = np.random.default_rng(1).normal(size=(200, 200))  # compresses little
    with vellix.open_file(path, "w") as f:
        a = create(f, "a", data, (200, 200), 3200, monkeypatch)
        stored = len(a.read_chunk((0, 0)))
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, "a")
        before = counters()
        assert a[123, 45] == data[123, 45]
        d = delta(before)
    assert d["b2nd_from_file"] == 1, d
    assert 0 < d["b2nd_file_bytes"] < stored / 20, (d, stored)


@pytest.mark.parametrize("params, direct", [
    ({}, True),
    ({"USER_BLOCK_SIZE": 1024}, True),  # HDF5's addresses start after the user block
    ({"DRIVER": "H5FD_CORE"}, False),   # the file's bytes are HDF5's: read through it
], ids=["sec2", "user block", "core driver"])
def test_which_files_are_read_directly(tmp_path, monkeypatch, params, direct):
    monkeypatch.delenv("BLOSC2_FILTER", raising=False)
    path = tmp_path / "d.h5"
    shape, chunk, dtype, block_bytes = ARRAYS["f8_2d"]
    data = values(shape, dtype)
    with vellix.open_file(path, "w", **{k: v for k, v in params.items() if k != "DRIVER"}) as f:
        create(f, "a", data, chunk, block_bytes, monkeypatch)
    with open(path, "rb") as raw:  # HDF5's signature after the user block
        raw.seek(params.get("USER_BLOCK_SIZE", 0))
        assert raw.read(4) == b"\x89HDF"
    with vellix.open_file(path, "r", **{k: v for k, v in params.items() if k == "DRIVER"}) as f:
        a = open_leaf(f.root, "a")
        before = counters()
        for k in keys(shape, chunk, 10):
            np.testing.assert_array_equal(a[k], data[k])
        d = delta(before)
    assert d["b2nd_partial"] > 0, d
    assert (d["b2nd_from_file"] == d["b2nd_partial"]) if direct else d["b2nd_from_file"] == 0, d


def test_reads_follow_writes_without_closing(tmp_path, monkeypatch):
    """In a file open for writing, parts read straight from the file see every write made
    before them (HDF5's unwritten chunks reach the file first): through the node, another
    node of the dataset, and stored chunks written raw."""
    monkeypatch.delenv("BLOSC2_FILTER", raising=False)
    shape, chunk, dtype, block_bytes = ARRAYS["f8_2d"]
    data = values(shape, dtype)
    box = [np.s_[3:20, 5:40], np.s_[24:27, 29:31], np.s_[40:60, 60:70], np.s_[0:1, :]]
    with vellix.open_file(tmp_path / "w.h5", "w") as f:
        a = create(f, "a", data, chunk, block_bytes, monkeypatch)
        src = create(f, "src", -data, chunk, block_bytes, monkeypatch)

        def check():
            before = counters()
            for k in box:
                np.testing.assert_array_equal(a[k], data[k])
            d = delta(before)
            assert d["b2nd_from_file"] > 0, d

        check()
        a[2:22, 4:41] = -1.0  # parts of chunks: HDF5 keeps them in its cache
        data[2:22, 4:41] = -1.0
        check()
        open_leaf(f.root, "a")[24:26, 28:33] = 5.5
        data[24:26, 28:33] = 5.5
        check()
        a.write_chunk((50, 60), src.read_chunk((50, 60)))
        data[50:60, 60:70] = -values(shape, dtype)[50:60, 60:70]
        check()
    with vellix.open_file(tmp_path / "w.h5", "r") as f:
        np.testing.assert_array_equal(open_leaf(f.root, "a")[:], data)


def _stored_layout(raw):
    """Where the frame's one chunk and its block starts are (offset 0 in the chunk index)."""
    hlen = int.from_bytes(raw[11:15], "big")
    nbytes = int.from_bytes(raw[hlen + 4:hlen + 8], "little")
    blocksize = int.from_bytes(raw[hlen + 8:hlen + 12], "little")
    return hlen, -(-nbytes // blocksize)


def _damage(raw, how):
    raw = bytearray(raw)
    hlen, nblocks = _stored_layout(raw)
    starts = hlen + 32  # the block starts follow the chunk's header
    first = int.from_bytes(raw[starts:starts + 4], "little")
    if how == "block start outside":
        raw[starts:starts + 4] = (0x7FFF0000).to_bytes(4, "little")
    elif how == "block start inside the header":
        raw[starts:starts + 4] = (8).to_bytes(4, "little")
    elif how == "block stream claims more":
        raw[hlen + first:hlen + first + 4] = (0x7FFFFFF0).to_bytes(4, "little")
    elif how == "chunk claims more than the frame":
        cb = int.from_bytes(raw[hlen + 12:hlen + 16], "little")
        raw[hlen + 12:hlen + 16] = (cb + 4096).to_bytes(4, "little")
    elif how == "frame claims more than stored":
        fl = int.from_bytes(raw[16:24], "big")
        raw[16:24] = (fl + 100).to_bytes(8, "big")
    elif how == "cut in the blocks":
        raw = raw[:hlen + first + 10]
    elif how == "cut in the index":
        raw = raw[:-30]
    return bytes(raw)


DAMAGES = ["block start outside", "block start inside the header", "block stream claims more",
           "chunk claims more than the frame", "frame claims more than stored",
           "cut in the blocks", "cut in the index"]


@pytest.mark.parametrize("how", DAMAGES)
def test_damaged_frames_raise_and_never_crash(tmp_path, how):
    """A damaged frame of the chunk (0, 0) (damage in its first block, which every part read
    touches) raises for every part read, first and again, as HDF5's path would (in a child
    process: a decoder trusting the damage would crash it); other chunks still read right."""
    code = textwrap.dedent(r"""
        import os, sys, numpy as np, vellix
        sys.path.insert(0, sys.argv[3])
        from test_arrays_b2nd_blocks import _damage, ARRAYS, values
        from vellix.array import Filters, create_array
        from vellix.file import open_leaf
        shape, chunk, dtype, block_bytes = ARRAYS["f8_2d"]
        data = values(shape, dtype)
        os.environ["QN_DEFAULT_B2_BLOCKSIZE"] = str(block_bytes)
        with vellix.open_file(sys.argv[1], "w") as f:
            a = create_array(f.root, "a", obj=data, filters=Filters(5, "blosc2"), chunkshape=chunk)
            a.write_chunk((0, 0), _damage(a.read_chunk((0, 0)), sys.argv[2]))
        with vellix.open_file(sys.argv[1], "r") as f:
            a = open_leaf(f.root, "a")
            for key in [np.s_[0:1, 0:1], np.s_[0:3, 0:5], np.s_[0:1, 0:1], np.s_[0:10, 0:40]]:
                try:
                    got = a[key]
                except Exception as e:
                    print("raised", type(e).__name__)
                else:
                    print("equal" if np.array_equal(got, data[key]) else "WRONG")
            np.testing.assert_array_equal(a[25:60, 30:70], data[25:60, 30:70])
    """)
    env = dict(os.environ)
    env.pop("BLOSC2_FILTER", None)
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(vellix.__file__))
    proc = subprocess.run([sys.executable, "-c", code, str(tmp_path / "d.h5"), how,
                           os.path.dirname(__file__)],
                          capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split("\n")[:4] == ["raised HDF5ExtError"] * 4, proc.stdout


# Frames the blosc2 package writes with other chunk pipelines, planted raw by h5py: the
# package's own decoding of each frame is the oracle.  Delta encodes each block against the
# chunk's first block, so a part that does not touch that block still depends on it.
PIPELINES = {
    "shuffle": {"filters": ["SHUFFLE"]},
    "bitshuffle, 4 threads, never split": {"filters": ["BITSHUFFLE"], "nthreads": 4,
                                           "splitmode": "NEVER_SPLIT"},
    "truncated precision": {"filters": ["TRUNC_PREC", "SHUFFLE"], "filters_meta": [30, 0]},
    "bytedelta": {"filters": ["SHUFFLE", "BYTEDELTA"]},
    "delta": {"filters": ["DELTA", "SHUFFLE"]},
    "delta alone": {"filters": ["DELTA"], "codec": "LZ4"},
}

PLANT_FRAMES = r"""
import itertools, json, sys, numpy as np, h5py, blosc2
path, out, pipeline = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
data = np.load(out)
filters = [getattr(blosc2.Filter, n) for n in pipeline.get("filters", [])]
meta = pipeline.get("filters_meta", [0] * len(filters))
cparams = {"filters": filters + [blosc2.Filter.NOFILTER] * (6 - len(filters)),
           "filters_meta": meta + [0] * (6 - len(meta)), "typesize": 8,
           "nthreads": pipeline.get("nthreads", 1),
           "codec": getattr(blosc2.Codec, pipeline.get("codec", "ZSTD")),
           "splitmode": getattr(blosc2.SplitMode, pipeline.get("splitmode", "AUTO_SPLIT"))}
with h5py.File(path, "r+") as g:
    ds = g["a"]
    full = np.empty_like(data)
    for off in itertools.product(*[range(0, e, c) for e, c in zip(ds.shape, ds.chunks)]):
        box = tuple(slice(o, o + c) for o, c in zip(off, ds.chunks))
        b = blosc2.asarray(np.ascontiguousarray(data[box]), chunks=ds.chunks, blocks=(8, 10),
                           cparams=cparams)
        frame = b.to_cframe()
        ds.id.write_direct_chunk(off, frame, 0)
        decoded = blosc2.ndarray_from_cframe(frame)[...]
        full[box] = np.frombuffer(decoded.tobytes(), data.dtype).reshape(ds.chunks)
np.save(out, full)
"""


@pytest.mark.parametrize("pipeline", list(PIPELINES.values()), ids=list(PIPELINES))
def test_parts_of_frames_of_other_pipelines_match_the_package(tmp_path, monkeypatch, pipeline):
    monkeypatch.delenv("BLOSC2_FILTER", raising=False)
    path = tmp_path / "p.h5"
    rng = np.random.default_rng(7)
    data = np.cumsum(rng.integers(-3, 4, size=(64, 60)), axis=1) * 0.5
    with vellix.open_file(path, "w") as f:
        create(f, "a", data, (32, 30), 2048, monkeypatch)
    np.save(tmp_path / "oracle.npy", data)  # the elements in; the package's decoding out
    run_h5py(PLANT_FRAMES, path, tmp_path / "oracle.npy", json.dumps(pipeline))
    theirs = np.load(tmp_path / "oracle.npy")
    if "TRUNC_PREC" not in pipeline["filters"]:
        np.testing.assert_array_equal(theirs, data)
    # Parts inside one block each, none of them a chunk's first block, then larger ones.
    boxes = [np.s_[9:12, 11:14], np.s_[40:41, 35:36], np.s_[25:27, 50:52], np.s_[60:64, 0:3],
             np.s_[8:16, 10:20], np.s_[30:34, 28:33], np.s_[3:50, 7:44]]
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, "a")
        before = counters()
        for k in boxes:
            np.testing.assert_array_equal(a[k], theirs[k], err_msg=str(k))
        d = delta(before)
    assert d["hdf5_parts"] == 0 and d["hdf5_reads"] == 0, d
    if "DELTA" not in pipeline["filters"]:
        assert d["b2nd_from_file"] > 0, d


@pytest.mark.parametrize("mode", ["r", "a"])
def test_parts_of_an_array_of_many_chunks_take_no_quadratic_time(tmp_path, monkeypatch, mode):
    """Finding a chunk's stored bytes costs HDF5 1.10 a walk of the chunk index from its start:
    with thousands of chunks in a file open for writing, parts are read through HDF5 (whole
    frames) there, and from their blocks' bytes where HDF5 lists every chunk in one walk.  A
    file open read-only has its chunk index read from its bytes on every release, and the
    parts come from the blocks' bytes.  Either way a part of every chunk takes a fraction of
    a second, not seconds."""
    import time

    monkeypatch.delenv("BLOSC2_FILTER", raising=False)
    path = tmp_path / "many.h5"
    data = values((1600, 1600), "float64")
    with vellix.open_file(path, "w") as f:
        create(f, "a", data, (20, 20), 640, monkeypatch)  # 6,400 chunks of 5 blocks
    with vellix.open_file(path, mode) as f:
        a = open_leaf(f.root, "a")
        before = counters()
        t = time.perf_counter()
        for i in range(0, 1600, 20):
            for j in range(0, 1600, 20):
                assert a[i + 7, j + 3] == data[i + 7, j + 3]
        spent = time.perf_counter() - t
        d = delta(before)
    if mode == "r":
        assert d["b2nd_partial"] == d["b2nd_from_file"] == 6400, d
        assert d["index_lookups"] >= 6400 and d["walked_chunks"] == 0, d
    else:
        walks = nodecore._chunk_address_rules()["can_walk"]
        assert d["b2nd_partial"] == 6400 and d["index_lookups"] == 0, d
        if not walks:
            assert d["b2nd_from_file"] == 0, d
    # The time says nothing under the sanitizer build (several times slower, and slower
    # still on a loaded machine): there only the values are checked.
    if os.environ.get("VELLIX_SANITIZED") != "1":
        assert spent < 3.0, "%.1f s" % spent
