"""Slices, steps, coordinates and selections against NumPy indexing on the same data, reads and
writes; the direct Blosc2 read path and the HDF5 path give the same answers; raw chunks
against h5py's own chunk queries."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vellix
from vellix.array import Filters, create_array
from vellix.file import open_leaf
from vellix.atom import Atom

from oracles import VENV_PYTHON, h5py_json

DATA = np.arange(9 * 8 * 5, dtype=np.float64).reshape(9, 8, 5) * 1.5 - 7

KEYS = [
    np.s_[:], np.s_[2], np.s_[-1], np.s_[1:7:2], np.s_[::3, 1:], np.s_[:, ::2, 4],
    np.s_[..., 1:3], np.s_[3, 2:7:3, ::4], np.s_[8:2], np.s_[2:4, 5:5],
    np.s_[[0, 3, 4]], np.s_[:, [6, 1, 1]], np.s_[1:8:3, [0, 2, 7], 2:],
    np.s_[[True, False] * 4 + [True]], np.s_[-3:, -1, [-1, 0]],
    # The quick path for plain ints and slices: every dimension dropped, trailing ones left
    # out, steps running past the end, huge and negative bounds, NumPy integers.
    np.s_[8, 7, 4], np.s_[1, -2], np.s_[::4, 1:100:3, -5], np.s_[-100:3, 7:], np.s_[np.int64(3), 1:3],
    np.s_[2:3, np.int32(-1)], np.s_[5:1:1, 0],
]


@pytest.fixture(scope="module")
def arrays(tmp_path_factory):
    path = tmp_path_factory.mktemp("acc") / "a.h5"
    with vellix.open_file(path, "w") as f:
        create_array(f.root, "contiguous", obj=DATA)
        create_array(f.root, "raw", obj=DATA, chunkshape=(4, 3, 2))
        create_array(f.root, "chunked", obj=DATA, filters=Filters(4, "zlib"), chunkshape=(4, 3, 2))
        create_array(f.root, "b2", obj=DATA, filters=Filters(4, "blosc2"), chunkshape=(4, 3, 2))
        e = create_array(f.root, "ext", atom=Atom("float64"), shape=(0, 8, 5), extendable=True,
                         chunkshape=(2, 8, 5), filters=Filters(1, "lzo"))
        for i in range(0, 9, 2):
            e.append(DATA[i:i + 2])
    return path


@pytest.mark.parametrize("name", ["contiguous", "raw", "chunked", "b2", "ext"])
@pytest.mark.parametrize("key", KEYS, ids=[str(i) for i in range(len(KEYS))])
def test_read_like_numpy(arrays, name, key):
    with vellix.open_file(arrays, "r") as f:
        got = open_leaf(f.root, name)[key]
    np.testing.assert_array_equal(got, DATA[key])
    assert np.shape(got) == DATA[key].shape


@pytest.mark.parametrize("key", [np.s_[9], np.s_[-10], np.s_[1, 8], np.s_[0, 0, 5], np.s_[0, 0, 0, 0]])
def test_read_out_of_range_raises(arrays, key):
    with vellix.open_file(arrays, "r") as f:
        a = open_leaf(f.root, "chunked")
        with pytest.raises(IndexError):
            a[key]


def test_read_rows_and_coordinates(arrays):
    rng = np.random.default_rng(5)
    pts = np.stack([rng.integers(0, n, 200) for n in DATA.shape], axis=1)
    with vellix.open_file(arrays, "r") as f:
        for name in ("contiguous", "raw", "chunked", "ext"):
            a = open_leaf(f.root, name)
            np.testing.assert_array_equal(a.read(1, 8, 3), DATA[1:8:3])
            np.testing.assert_array_equal(a.read_coordinates(pts), DATA[tuple(pts.T)])
            np.testing.assert_array_equal(a.read_coordinates([[2, 1, 0], [0, 3, 4]]), [DATA[2, 1, 0], DATA[0, 3, 4]])


WRITES = [np.s_[1:7:2, :, 3], np.s_[4], np.s_[:, [1, 5], ::2], np.s_[..., 0], np.s_[8, 7, 4]]


@pytest.mark.parametrize("key", WRITES, ids=[str(i) for i in range(len(WRITES))])
def test_write_like_numpy(tmp_path, key):
    want = DATA.copy()
    new = -np.arange(np.asarray(want[key]).size, dtype=np.float64).reshape(np.shape(want[key]))
    want[key] = new
    with vellix.open_file(tmp_path / "w.h5", "w") as f:
        for name, kw in (("c", {}), ("k", dict(filters=Filters(2, "zlib"), chunkshape=(2, 3, 4)))):
            a = create_array(f.root, name, obj=DATA, **kw)
            a[key] = new
    with vellix.open_file(tmp_path / "w.h5", "r") as f:
        for name in ("c", "k"):
            np.testing.assert_array_equal(open_leaf(f.root, name)[:], want)


def test_write_coordinates_and_selection_edges(tmp_path):
    with vellix.open_file(tmp_path / "w.h5", "w") as f:
        a = create_array(f.root, "a", obj=np.zeros((4, 5), np.int32), chunkshape=(2, 2))
        a.write_coordinates([[3, 4], [0, 0], [2, 1]], [7, 8, 9])
        want = np.zeros((4, 5), np.int32)
        want[3, 4], want[0, 0], want[2, 1] = 7, 8, 9
        np.testing.assert_array_equal(a[:], want)
        # The composed selection: rows 1 and 3 (AND), then column 0 removed (NOTB).
        out = np.empty(8, np.int32)
        a._g_read_selection([(1, 2, 2, 0, "AND"), (0, 1, 1, 1, "NOTB")], out)
        np.testing.assert_array_equal(out, want[[1, 3]][:, 1:].ravel())
        # An empty selection list reads everything.
        out = np.empty(20, np.int32)
        a._g_read_selection([], out)
        np.testing.assert_array_equal(out, want.ravel())


def test_perform_selection_modes(tmp_path):
    with vellix.open_file(tmp_path / "w.h5", "w") as f:
        a = create_array(f.root, "a", obj=np.arange(20).reshape(4, 5))
        with pytest.raises((AssertionError, KeyError)):
            a._g_read_selection([(0, 1, 1, 0, "and")], np.empty(5, np.int64))
        with pytest.raises(vellix.nodecore.HDF5ExtError, match="Problems reading the array data"):
            a._g_read_selection([(0, 1, 1, 0, "AND")], np.empty(4, np.int64))


def test_blosc2_direct_path_and_hdf5_path_agree(arrays):
    """The same slices read with the direct Blosc2 path allowed and with BLOSC2_FILTER=1 (which
    sends every read through HDF5's filter pipeline) give the same values."""
    code = textwrap.dedent(r"""
        import sys, numpy as np, vellix
        from vellix.file import open_leaf
        keys = [np.s_[:], np.s_[1:8, 2:7, 1:4], np.s_[3:4, :, 2:3], np.s_[5:9, 1:2]]
        with vellix.open_file(sys.argv[1], "r") as f:
            a = open_leaf(f.root, "b2")
            out = [a[k] for k in keys]
        np.savez(sys.argv[2], *out)
        # The direct path reads under the core driver too.
        with vellix.open_file(sys.argv[1], "r", DRIVER="H5FD_CORE") as f:
            assert (open_leaf(f.root, "b2")[1:3] == out[0][1:3]).all()
    """)
    results = []
    for env_value in (None, "1"):
        env = dict(os.environ)
        env.pop("BLOSC2_FILTER", None)
        if env_value:
            env["BLOSC2_FILTER"] = env_value
        env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.dirname(vellix.__file__)), env.get("PYTHONPATH", "")])
        env["BLOSC_TRACE"] = "1"
        out = str(arrays) + ".%s.npz" % (env_value or "direct")
        proc = subprocess.run([sys.executable, "-c", code, str(arrays), out], check=True, env=env,
                              capture_output=True, text=True)
        # With tracing on, a direct read that had to fall back to HDF5 says so.
        fallbacks = [ln for ln in proc.stderr.splitlines() if "Direct B2ND read" in ln or "Chunk-wise read failed" in ln]
        assert not fallbacks, proc.stderr
        results.append(np.load(out))
    keys = [np.s_[:], np.s_[1:8, 2:7, 1:4], np.s_[3:4, :, 2:3], np.s_[5:9, 1:2]]
    for i, k in enumerate(keys):
        np.testing.assert_array_equal(results[0]["arr_%d" % i], DATA[k])
        np.testing.assert_array_equal(results[1]["arr_%d" % i], DATA[k])


def test_raw_chunks_against_h5py(tmp_path):
    path = tmp_path / "c.h5"
    data = np.arange(60, dtype=np.int32).reshape(6, 10)
    with vellix.open_file(path, "w") as f:
        a = create_array(f.root, "z", obj=data, filters=Filters(6, "zlib"), chunkshape=(4, 4))
        create_array(f.root, "sparse", atom=Atom("int16"), shape=(8,), chunkshape=(4,))
    want = h5py_json(r"""
        import sys, json, h5py
        out = {}
        with h5py.File(sys.argv[1], "r") as f:
            d = f["z"]
            for c in ([0, 0], [4, 4], [4, 8]):
                info = d.id.get_chunk_info_by_coord(tuple(c))
                mask, raw = d.id.read_direct_chunk(tuple(c))
                out[str(c)] = [info.filter_mask, info.byte_offset, info.size, raw.hex()]
        print(json.dumps(out))
    """, str(path))
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, "z")
        for key, (mask, offset, size, hexbytes) in want.items():
            coords = np.array(eval(key), dtype=np.uint64)
            assert a._g_chunk_info(coords) == (mask, offset, size)
            got = a._g_read_chunk(coords, None)
            assert got.dtype == np.uint8 and got.tobytes().hex() == hexbytes
            out = np.zeros(size, np.uint8)
            assert a._g_read_chunk(coords, out) is out and out.tobytes().hex() == hexbytes
        s = open_leaf(f.root, "sparse")
        keep = np.full(4, 9, np.uint8)
        assert s._g_chunk_info(np.array([4], np.uint64)) == (None, None, None)
        assert s._g_read_chunk(np.array([4], np.uint64), keep) is None
        assert (keep == 9).all()


def test_written_chunk_reads_back_through_the_filter(tmp_path):
    import zlib

    path = tmp_path / "c.h5"
    with vellix.open_file(path, "w") as f:
        a = create_array(f.root, "z", atom=Atom("int32"), shape=(8, 8), filters=Filters(6, "zlib", shuffle=False),
                         chunkshape=(4, 4))
        block = np.arange(16, dtype=np.int32).reshape(4, 4) * 3
        a.write_chunk((4, 0), zlib.compress(block.tobytes()), 0)
        # A chunk stored without its filter (mask bit 0 set) must hold a whole chunk.
        a.write_chunk((0, 4), np.full((4, 4), 5, np.int32).view(np.uint8).ravel(), 1)
        with pytest.raises(ValueError, match="chunk stored without filters takes 64 bytes"):
            a.write_chunk((0, 0), np.zeros(10, np.uint8), 1)
        # The stored bytes come back as written, and the chunk decodes through the pipeline.
        mask, _, size = a.chunk_info((4, 0))
        raw = a.read_chunk((4, 0))
        assert mask == 0 and zlib.decompress(raw.tobytes()) == block.tobytes()
        a.write_chunk((0, 0), raw, mask)
    with vellix.open_file(path, "r") as f:
        got = open_leaf(f.root, "z")[:]
    want = np.zeros((8, 8), np.int32)
    want[4:, :4] = block
    want[:4, :4] = block
    want[:4, 4:] = 5
    np.testing.assert_array_equal(got, want)


def test_threads_read_and_append_concurrently(tmp_path):
    """Data calls run with the interpreter lock released (HDF5 here is thread-safe): threads
    reading slices and points of one array, and one appending to another, get whole results."""
    import threading

    data = np.arange(200 * 50, dtype=np.int64).reshape(200, 50)
    errors = []
    with vellix.open_file(tmp_path / "t.h5", "w") as f:
        a = create_array(f.root, "a", obj=data, filters=Filters(3, "zlib"), chunkshape=(16, 16))
        e = create_array(f.root, "e", atom=Atom("int64"), shape=(0, 4), extendable=True)

        def reader(seed):
            rng = np.random.default_rng(seed)
            try:
                for _ in range(50):
                    s = int(rng.integers(0, 190))
                    np.testing.assert_array_equal(a[s:s + 10, 3:40:3], data[s:s + 10, 3:40:3])
                    pts = np.stack([rng.integers(0, 200, 20), rng.integers(0, 50, 20)], axis=1)
                    np.testing.assert_array_equal(a.read_coordinates(pts), data[tuple(pts.T)])
            except Exception as exc:  # reported below
                errors.append(exc)

        def appender():
            try:
                for i in range(100):
                    e.append(np.full((1, 4), i))
            except Exception as exc:
                errors.append(exc)

        threads = [threading.Thread(target=reader, args=(i,)) for i in range(4)]
        threads.append(threading.Thread(target=appender))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors, errors
        np.testing.assert_array_equal(e[:, 0], np.arange(100))


# Elements with a shape of their own take the Python resolution of the index (the native
# quick read serves plain element types only): both must agree with NumPy.
KEYS_2D = [np.s_[:], np.s_[3], np.s_[-1, 2], np.s_[1:7:2, ::3], np.s_[8:2], np.s_[2, 5:5],
           np.s_[np.int64(1), -3:], np.s_[:, np.int32(7)]]


@pytest.mark.parametrize("chunked", [False, True])
@pytest.mark.parametrize("key", KEYS_2D, ids=[str(i) for i in range(len(KEYS_2D))])
def test_read_elements_with_a_shape_like_numpy(tmp_path, chunked, key):
    kw = dict(filters=Filters(1, "zlib"), chunkshape=(4, 3)) if chunked else {}
    with vellix.open_file(tmp_path / "s.h5", "w") as f:
        create_array(f.root, "a", obj=DATA, atom=Atom("float64", shape=(5,)), **kw)
    with vellix.open_file(tmp_path / "s.h5", "r") as f:
        got = open_leaf(f.root, "a")[key]
    np.testing.assert_array_equal(got, DATA[key])
    assert np.shape(got) == DATA[key].shape


@pytest.mark.parametrize("key", [
    np.s_[[1, 2]], np.s_[...], np.s_[::-1], np.s_[np.int64(1)], np.s_[True], np.s_[9], np.s_[:, 8],
    np.s_[0, 0, 0, 0], np.s_[::2 ** 70], np.s_[2 ** 70], "x",
])
def test_quick_read_leaves_other_indices_to_python(arrays, key):
    with vellix.open_file(arrays, "r") as f:
        a = open_leaf(f.root, "chunked")
        assert a._g_read_key(key, a.shape, np.dtype(np.float64)) is NotImplemented


def test_quick_read_checks_its_arguments(arrays):
    with vellix.open_file(arrays, "r") as f:
        a = open_leaf(f.root, "chunked")
        key = np.s_[1:3, 2]
        np.testing.assert_array_equal(a._g_read_key(key, a.shape, np.dtype(np.float64)), DATA[key])
        with pytest.raises(TypeError):
            a._g_read_key(key, a.shape)
        with pytest.raises(TypeError):
            a._g_read_key(key, list(a.shape), np.dtype(np.float64))
        with pytest.raises(TypeError):
            a._g_read_key(key, a.shape, np.float64)
        # A dtype whose items are smaller than the dataset's: refused before HDF5 writes.
        with pytest.raises(ValueError, match="bytes"):
            a._g_read_key(key, a.shape, np.dtype(np.int8))
        # A shape larger than the extent: HDF5's reader refuses the range.
        with pytest.raises(vellix.exceptions.HDF5ExtError):
            a._g_read_key(np.s_[8:12], (12, 8, 5), np.dtype(np.float64))
        assert a._g_read_key(key, (9, 8), np.dtype(np.float64)) is NotImplemented


@pytest.mark.parametrize("typ", ["float64", "int16", "time64", "time32", "complex128"])
def test_points_and_lists_on_an_atom_with_a_shape(tmp_path, typ):
    # Each dataset element holds five NumPy items: point and list reads and writes count
    # elements, not items.
    import vellix
    from vellix.atom import Atom

    data = (np.arange(9 * 8 * 5).reshape(9, 8, 5) * 1.5).astype(Atom(typ).dtype)
    path = tmp_path / "shaped.h5"
    with vellix.open_file(path, "w") as f:
        a = f.create_array("/", "a", obj=data, atom=Atom(typ, shape=(5,)), chunkshape=(3, 4))
        np.testing.assert_array_equal(a[[0, 4, 2]], data[[0, 4, 2]])
        np.testing.assert_array_equal(a[1:3, [6, 1]], data[1:3, [6, 1]])
        np.testing.assert_array_equal(a.read_coordinates([[1, 2], [8, 7]]), data[[1, 8], [2, 7]])
        a[[1, 3], 2] = np.full((2, 5), 7, data.dtype)
        a.write_coordinates([[0, 0]], np.full((1, 5), 9, data.dtype))
    expected = data.copy()
    expected[[1, 3], 2] = 7
    expected[0, 0] = 9
    with vellix.open_file(path) as f:
        np.testing.assert_array_equal(f.get_node("/a")[:], expected)
