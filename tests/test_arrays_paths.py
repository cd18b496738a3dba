"""The array slice reader's own paths (chunks kept decoded per node, chunks the slice covers
read straight into the result, Blosc2 parts decoded block by block) against NumPy on the
same data, with the reader's counters showing which path ran, and what it keeps dropped by
every kind of write: through the node, through another node of the same dataset, appends,
truncation, raw chunk writes."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vellix
from vellix import nodecore
from vellix.array import Filters, create_array
from vellix.file import open_leaf
from vellix.atom import Atom

DATA = np.arange(9 * 8 * 5, dtype=np.float64).reshape(9, 8, 5) * 1.5 - 7
CHUNK = (4, 3, 2)

# Slices of unit steps (the reader's own paths) and strided ones (HDF5's).
UNIT = [
    np.s_[:], np.s_[2], np.s_[-1], np.s_[..., 1:3], np.s_[8, 7, 4], np.s_[1, -2],
    np.s_[-100:3, 7:], np.s_[4:8, 3:6, 2:4], np.s_[0:4, 0:3, 0:2], np.s_[3:5, 2:4, 1:3],
    np.s_[8:9, 6:8, 4:5], np.s_[:, 0:6, :], np.s_[4:8], np.s_[2:3, -1], np.s_[5:1, 0],
]
STRIDED = [np.s_[1:7:2], np.s_[::3, 1:], np.s_[:, ::2, 4], np.s_[3, 2:7:3, ::4]]
KINDS = ["raw", "blosc", "b2", "b2_hdf5"]


def counters():
    return nodecore._array_read_counters()


def delta(before):
    after = counters()
    return {k: after[k] - before[k] for k in after}


OWN = ("cache_hits", "cached", "whole_direct", "b2nd_partial")


@pytest.fixture(scope="module")
def arrays(tmp_path_factory):
    path = tmp_path_factory.mktemp("paths") / "a.h5"
    with vellix.open_file(path, "w") as f:
        create_array(f.root, "raw", obj=DATA, chunkshape=CHUNK)
        create_array(f.root, "blosc", obj=DATA, filters=Filters(4, "blosc:lz4"), chunkshape=CHUNK)
        create_array(f.root, "b2", obj=DATA, filters=Filters(4, "blosc2"), chunkshape=CHUNK)
        create_array(f.root, "b2big", obj=np.arange(60 * 80.).reshape(60, 80),
                     filters=Filters(4, "blosc2"), chunkshape=(30, 40))
    return path


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("key", UNIT + STRIDED, ids=[str(i) for i in range(len(UNIT + STRIDED))])
def test_every_path_reads_like_numpy(arrays, monkeypatch, kind, key):
    """Each key read six times on a fresh node (first reads, Blosc2 chunks asked for again
    until kept, chunks kept) gives NumPy's answer every time; unit-step keys never go through HDF5 unless
    told to (BLOSC2_FILTER=1), strided ones always do."""
    name = "b2" if kind.startswith("b2") else kind
    if kind == "b2_hdf5":
        monkeypatch.setenv("BLOSC2_FILTER", "1")
    else:
        monkeypatch.delenv("BLOSC2_FILTER", raising=False)
    with vellix.open_file(arrays, "r") as f:
        a = open_leaf(f.root, name)
        before = counters()
        for _ in range(6):
            got = a[key]
            np.testing.assert_array_equal(got, DATA[key])
            assert np.shape(got) == DATA[key].shape
        d = delta(before)
    if DATA[key].size == 0:
        return
    if key in STRIDED or kind == "b2_hdf5":
        assert d["hdf5_reads"] == 6 and sum(d[k] for k in OWN) == 0, d
    else:
        assert d["hdf5_reads"] == 0 and d["hdf5_parts"] == 0, d
        assert sum(d[k] for k in OWN) > 0, d


@pytest.mark.parametrize("name, paths", [
    ("raw", ["whole_direct", "cached", "cache_hits", "file_parts", "file_chunks"]),
    ("blosc", ["whole_direct", "cached", "cache_hits"]),
    ("b2", ["whole_direct", "b2nd_partial", "cached", "cache_hits"]),
])
def test_the_table_runs_every_path(arrays, monkeypatch, name, paths):
    """The table of unit-step keys, each read six times on a fresh node, goes through every
    one of the reader's own paths for the array's kind (and never through HDF5)."""
    monkeypatch.delenv("BLOSC2_FILTER", raising=False)
    before = counters()
    with vellix.open_file(arrays, "r") as f:
        for key in UNIT:
            a = open_leaf(f.root, name)
            for _ in range(6):
                np.testing.assert_array_equal(a[key], DATA[key])
            a._g_close()
    d = delta(before)
    assert all(d[p] > 0 for p in paths) and d["hdf5_reads"] == 0, d


@pytest.mark.parametrize("name, steps", [
    # (array, [(key, {counter: expected change})]): whole chunks straight into the result,
    # parts from chunks read whole and kept (unfiltered at once, Blosc2 when asked again).
    # Unfiltered chunks come from the file's bytes: whole ones straight into the result, a
    # first part too, and kept (the file is read-only: its chunk index is read from its
    # bytes); the whole chunk again straight from the file.
    ("raw", [(np.s_[0:8, 0:6, 0:4], {"whole_direct": 8, "file_chunks": 8}),
             (np.s_[1:3, 1:2, 0:1], {"file_parts": 1, "cached": 1}),
             (np.s_[1:3, 1:2, 0:1], {"cache_hits": 1}),
             (np.s_[0:4, 0:3, 0:2], {"whole_direct": 1, "file_chunks": 1}),
             (np.s_[1:3, 1:2, 0:1], {"cache_hits": 1})]),
    ("blosc", [(np.s_[0:8, 0:6, 0:4], {"whole_direct": 8}),
               (np.s_[1:3, 1:2, 0:1], {"cached": 1}),
               (np.s_[1:3, 1:2, 0:1], {"cache_hits": 1})]),
    # A Blosc2 chunk is decoded whole to be kept once its parts cost about four chunks of
    # blocks (here a block is the whole chunk).
    # Parts read from the file's bytes of their blocks alone.
    ("b2", [(np.s_[0:8, 0:6, 0:4], {"whole_direct": 8})]
     + [(np.s_[1:3, 1:2, 0:1], {"b2nd_partial": 1, "b2nd_from_file": 1})] * 4
     + [(np.s_[1:3, 1:2, 0:1], {"cached": 1}),
            (np.s_[1:3, 1:2, 0:1], {"cache_hits": 1}),
            (np.s_[0:4, 0:3, 0:2], {"cache_hits": 1})]),
])
def test_paths_taken(arrays, monkeypatch, name, steps):
    monkeypatch.delenv("BLOSC2_FILTER", raising=False)
    with vellix.open_file(arrays, "r") as f:
        a = open_leaf(f.root, name)
        for key, want in steps:
            before = counters()
            np.testing.assert_array_equal(a[key], DATA[key])
            d = delta(before)
            # (byte counts, chunk-index walks and lookups are not paths)
            ignored = ("b2nd_chunks", "b2nd_file_bytes", "walked_chunks", "index_lookups")
            assert {k: v for k, v in d.items() if v and k not in ignored} == want, (key, d)


@pytest.mark.parametrize("complib", ["blosc", "blosc:zstd", "blosc2"])
def test_compressed_chunks_decode_on_the_readers_paths(tmp_path, monkeypatch, complib):
    """Chunks that compress (none stored with the filter skipped) decode like NumPy's values
    whole, in parts, and from the chunks kept."""
    monkeypatch.delenv("BLOSC2_FILTER", raising=False)
    path = tmp_path / "big.h5"
    data = np.arange(60 * 80.).reshape(60, 80)
    with vellix.open_file(path, "w") as f:
        a = create_array(f.root, "a", obj=data, filters=Filters(4, complib), chunkshape=(30, 40))
        assert all(a.chunk_info(c)[0] == 0 for c in [(0, 0), (30, 40)])
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, "a")
        before = counters()
        np.testing.assert_array_equal(a[:], data)
        for _ in range(7):
            np.testing.assert_array_equal(a[10:50, 20:70], data[10:50, 20:70])
        d = delta(before)
        assert d["whole_direct"] == 4 and d["cache_hits"] >= 4 and d["hdf5_reads"] == 0, d


@pytest.mark.parametrize("complib", ["blosc", "blosc2"])
@pytest.mark.parametrize("chunkshape", [(64, 256), (128, 128)], ids=["rows", "boxes"])
def test_slices_over_many_large_chunks(tmp_path, monkeypatch, complib, chunkshape):
    """Slices covering many large chunks decode them straight into the result: same values,
    unstored chunks as fill values."""
    monkeypatch.delenv("BLOSC2_FILTER", raising=False)
    path = tmp_path / "ahead.h5"
    data = np.arange(512 * 256.).reshape(512, 256)
    with vellix.open_file(path, "w") as f:
        a = create_array(f.root, "a", atom=Atom("float64", dflt=-1.0), shape=data.shape,
                         filters=Filters(4, complib), chunkshape=chunkshape)
        a[:] = data
        b = create_array(f.root, "b", atom=Atom("float64", dflt=-1.0), shape=data.shape,
                         filters=Filters(4, complib), chunkshape=chunkshape)
        b[0:128] = data[0:128]
        b[256:] = data[256:]
    want_b = data.copy()
    want_b[128:256] = -1.0
    with vellix.open_file(path, "r") as f:
        a, b = open_leaf(f.root, "a"), open_leaf(f.root, "b")
        before = counters()
        for key in [np.s_[:], np.s_[64:448], np.s_[:, 0:128], np.s_[10:500, 3:250]]:
            np.testing.assert_array_equal(a[key], data[key])
            np.testing.assert_array_equal(b[key], want_b[key])
        d = delta(before)
        assert d["whole_direct"] >= 8 and d["hdf5_reads"] == 0, d


@pytest.mark.parametrize("driver, path_taken", [(None, "file_parts"), ("H5FD_STDIO", "hdf5_reads")])
def test_kept_chunks_follow_the_cache_size(tmp_path, monkeypatch, driver, path_taken):
    """A chunk larger than the file's chunk cache is never kept: parts of it come from the
    file's bytes, or, where the file cannot be read so, the slice through HDF5."""
    monkeypatch.delenv("BLOSC2_FILTER", raising=False)
    path = tmp_path / "small_cache.h5"
    data = np.arange(200 * 300.).reshape(200, 300)
    with vellix.open_file(path, "w") as f:
        create_array(f.root, "a", obj=data, chunkshape=(100, 100))
    with vellix.open_file(path, "r", CHUNK_CACHE_SIZE=40000, DRIVER=driver) as f:
        a = open_leaf(f.root, "a")
        before = counters()
        for _ in range(2):
            np.testing.assert_array_equal(a[5:7, 5:7], data[5:7, 5:7])
        d = delta(before)
        assert d["cached"] == 0 and d["cache_hits"] == 0 and d[path_taken] == 2, d
        np.testing.assert_array_equal(a[:], data)  # whole chunks still straight in


def test_unstored_chunks_read_as_fill_values(tmp_path, monkeypatch):
    monkeypatch.delenv("BLOSC2_FILTER", raising=False)
    path = tmp_path / "fill.h5"
    with vellix.open_file(path, "w") as f:
        for name, filters in (("raw", None), ("blosc", Filters(4, "blosc")), ("b2", Filters(4, "blosc2"))):
            a = create_array(f.root, name, atom=Atom("int32", dflt=-3), shape=(6, 6),
                             chunkshape=(3, 3), **({"filters": filters} if filters else {}))
            a[0:3, 0:3] = 7
    want = np.full((6, 6), -3, np.int32)
    want[0:3, 0:3] = 7
    with vellix.open_file(path, "r") as f:
        for name in ("raw", "blosc", "b2"):
            a = open_leaf(f.root, name)
            before = counters()
            np.testing.assert_array_equal(a[:], want)
            np.testing.assert_array_equal(a[1:5, 1:5], want[1:5, 1:5])
            np.testing.assert_array_equal(a[1:5, 1:5], want[1:5, 1:5])
            assert delta(before)["hdf5_parts"] > 0


# What each write does to the array, and to the expected values.
def _write_same_node(a, other, f, want):
    a[1:3, 1:3] = 100
    want[1:3, 1:3] = 100


def _write_other_node(a, other, f, want):
    other[2, :] = -5
    want[2, :] = -5


def _write_other_file(a, other, f, want):
    # Another File object on the same file (HDF5 shares the open file underneath).
    with vellix.open_file(f.filename, "a") as g:
        open_leaf(g.root, "e")[0:2, 0:2] = 42
    want[0:2, 0:2] = 42


def _write_coordinates(a, other, f, want):
    a.write_coordinates([[1, 1], [4, 4]], [9, 8])
    want[1, 1], want[4, 4] = 9, 8


def _write_list(a, other, f, want):
    a[[1, 4]] = 3
    want[[1, 4]] = 3


def _write_chunk(a, other, f, want):
    # A raw chunk write (the first chunk's stored bytes from another array's chunk, with the
    # mask they were stored with: chunks this small are stored with Blosc skipped).
    src = open_leaf(f.root, "e_src")
    a.write_chunk((0, 0), src.read_chunk((0, 0)), src.chunk_info((0, 0))[0])
    want[0:3, 0:3] = src[0:3, 0:3]


def _append(a, other, f, want):
    a.append(np.full((2, want.shape[1]), 11.0))
    want.resize((8, want.shape[1]), refcheck=False)
    want[6:8] = 11.0


def _truncate_and_append(a, other, f, want):
    # Shrunk and grown again: the rows past the cut are the new ones, never the old.
    other.truncate(2)
    other.append(np.full((4, want.shape[1]), -1.0))
    want[2:6] = -1.0


WRITES = [_write_same_node, _write_other_node, _write_other_file, _write_coordinates,
          _write_list, _write_chunk, _append, _truncate_and_append]


# (filters, columns): an unfiltered array of 2 x 1,100 chunks has more than HDF5 1.10 lets the
# reader look up one by one: it is read through HDF5, what comes back kept all the same.
@pytest.mark.parametrize("filters, cols", [(None, 6), ("blosc", 6), ("blosc2", 6), (None, 3300)],
                         ids=["raw", "blosc", "blosc2", "raw-many"])
@pytest.mark.parametrize("write", WRITES, ids=[w.__name__.strip("_") for w in WRITES])
def test_writes_drop_what_readers_keep(tmp_path, monkeypatch, filters, cols, write):
    monkeypatch.delenv("BLOSC2_FILTER", raising=False)
    path = tmp_path / "w.h5"
    data = np.arange(6.0 * cols).reshape(6, cols)
    kw = {"filters": Filters(4, filters)} if filters else {}
    with vellix.open_file(path, "w") as f:
        e = create_array(f.root, "e", atom=Atom("float64"), shape=(0, cols), extendable=True,
                         chunkshape=(3, 3), **kw)
        e.append(data)
        src = create_array(f.root, "e_src", atom=Atom("float64"), shape=(0, cols),
                           extendable=True, chunkshape=(3, 3), **kw)
        src.append(-data)
    with vellix.open_file(path, "a") as f:
        a, other = open_leaf(f.root, "e"), open_leaf(f.root, "e")
        keys = [np.s_[1:5, 1:5], np.s_[0:2, 0:2], np.s_[2:4, :], np.s_[4:6, 3:6]]
        before = counters()
        for _ in range(3):  # every chunk kept decoded by both nodes
            for node in (a, other):
                for k in keys:
                    np.testing.assert_array_equal(node[k], data[k])
        assert delta(before)["cache_hits"] > 0
        want = data.copy()
        write(a, other, f, want)
        for node in (a, other):
            # A node's shape is its own view (another node's append does not change it).
            seen = want[tuple(slice(0, n) for n in node.shape)]
            for k in keys + [np.s_[:], np.s_[5:, :]]:
                np.testing.assert_array_equal(node[k], seen[k])


@pytest.mark.parametrize("complib", ["blosc", "blosc2"])
@pytest.mark.parametrize("rows, cols, crows, ccols", [(60, 80, 30, 40), (512, 256, 64, 256)],
                         ids=["small chunks", "large chunks"])
def test_damaged_chunks_raise_on_every_path(tmp_path, complib, rows, cols, crows, ccols):
    """A stored chunk cut short raises for whole, partial and repeated reads (in a child
    process: a decoder trusting the damaged header would crash it)."""
    code = textwrap.dedent(r"""
        import sys, numpy as np, vellix
        from vellix.array import Filters, create_array
        from vellix.file import open_leaf
        rows, cols, crows, ccols = map(int, sys.argv[3:7])
        data = np.arange(rows * cols * 1.0).reshape(rows, cols)
        with vellix.open_file(sys.argv[1], "w") as f:
            a = create_array(f.root, "a", obj=data, filters=Filters(4, sys.argv[2]), chunkshape=(crows, ccols))
            raw = a.read_chunk((crows, 0))
            a.write_chunk((crows, 0), raw[:len(raw) // 2])
        with vellix.open_file(sys.argv[1], "r") as f:
            a = open_leaf(f.root, "a")
            for key in [np.s_[:], np.s_[crows:2 * crows, 0:ccols], np.s_[crows + 5:crows + 10, 5:10],
                        np.s_[crows + 5:crows + 10, 5:10]]:
                try:
                    a[key]
                except Exception as e:
                    print("raised", type(e).__name__)
                else:
                    print("read")
            np.testing.assert_array_equal(a[2 * crows:], data[2 * crows:])
    """)
    env = dict(os.environ)
    env.pop("BLOSC2_FILTER", None)
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(vellix.__file__))
    proc = subprocess.run([sys.executable, "-c", code, str(tmp_path / "d.h5"), complib,
                           *map(str, (rows, cols, crows, ccols))],
                          capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[:4] == ["raised HDF5ExtError"] * 4, proc.stdout


@pytest.mark.parametrize("complib", [None, "blosc", "blosc2"])
def test_threads_share_a_nodes_reader(tmp_path, complib):
    """Threads reading one node (the chunks it keeps shared between them), one writing
    elsewhere in the same dataset (dropping what is kept), one opening, reading and closing
    other nodes of it: every read is whole and right (in a child process: a reader freed
    under a running read would crash it)."""
    code = textwrap.dedent(r"""
        import sys, threading, numpy as np, vellix
        from vellix.array import Filters, create_array
        from vellix.file import open_leaf
        complib = sys.argv[2] if sys.argv[2] != "none" else None
        data = np.arange(200 * 60.).reshape(200, 60)
        kw = {"filters": Filters(4, complib)} if complib else {}
        errors = []
        with vellix.open_file(sys.argv[1], "w") as f:
            a = create_array(f.root, "a", obj=data, chunkshape=(20, 20), **kw)

            def reader(seed):
                rng = np.random.default_rng(seed)
                try:
                    for _ in range(300):
                        s, t = int(rng.integers(0, 90)), int(rng.integers(0, 50))
                        np.testing.assert_array_equal(a[s:s + 10, t:t + 10], data[s:s + 10, t:t + 10])
                        np.testing.assert_array_equal(a[0:100], data[0:100])
                except Exception as exc:
                    errors.append(exc)

            def writer():
                try:
                    for i in range(100):
                        a[100:200] = i
                except Exception as exc:
                    errors.append(exc)

            def closer():
                try:
                    for _ in range(100):
                        b = open_leaf(f.root, "a")
                        np.testing.assert_array_equal(b[0:40, 0:40], data[0:40, 0:40])
                        b._g_close()
                except Exception as exc:
                    errors.append(exc)

            threads = [threading.Thread(target=reader, args=(i,)) for i in range(3)]
            threads += [threading.Thread(target=writer), threading.Thread(target=closer)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert not errors, errors
            np.testing.assert_array_equal(a[100:200], np.full((100, 60), 99.0))
        print("ok")
    """)
    env = dict(os.environ)
    env.pop("BLOSC2_FILTER", None)
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(vellix.__file__))
    proc = subprocess.run([sys.executable, "-c", code, str(tmp_path / "t.h5"), complib or "none"],
                          capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr[-3000:]
