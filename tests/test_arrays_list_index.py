"""Reads by a list or array of indices in one dimension against NumPy's fancy indexing on the
same data: every order, repeat, negative index and mask, next to slices and integers in the
other dimensions, on every layout vellix writes and on the chunk indexes h5py writes (with a
mandatory filter), with lists spread over more chunks than one read takes."""

import numpy as np
import pytest

import vellix
from vellix.array import Filters, create_array
from vellix.atom import Atom
from vellix.file import open_leaf

from oracles import run_h5py

RNG = np.random.default_rng(7)
D1 = np.arange(1000, dtype=np.float64) * 0.5 - 11
D2 = np.arange(300 * 7, dtype=np.int32).reshape(300, 7) * 3 - 5
D3 = np.arange(20 * 9 * 5, dtype=np.float64).reshape(20, 9, 5) - 0.25

# (data, chunk shape); the chunks are small so that long lists span hundreds of chunks.
DATA = {1: (D1, (3,)), 2: (D2, (2, 3)), 3: (D3, (2, 2, 2))}

KEYS = {
    1: [
        [0, 3, 4], [4, 3, 0], [5, 5, 5], [-1, 999, 0, -1000], [], np.array([], np.int64),
        np.arange(0, 1000, 3), np.arange(999, -1, -7), RNG.integers(0, 1000, 700),
        RNG.permutation(1000), np.r_[0:50, 60:120, 121, 999], [999], np.arange(1000),
        np.array([1, 2, 250], np.uint8), np.array([-3, 7], np.int32), np.arange(1000) % 3 == 1,
        np.zeros(1000, bool), np.r_[np.arange(0, 1000, 5), np.arange(0, 1000, 5)],
    ],
    2: [
        np.s_[[0, 3, 4]], np.s_[[4, 3, 0]], np.s_[[5, 5, 5]], np.s_[[-1, 299, 0, -300]],
        np.s_[[]], np.s_[np.arange(0, 300, 3)], np.s_[np.arange(299, -1, -7)],
        np.s_[RNG.integers(0, 300, 500)], np.s_[:, [6, 1, 1]], np.s_[1:290:3, [0, 2, 6]],
        np.s_[[2, 100, 101, 102, 250], 3], np.s_[[2, 100, 2], -1], np.s_[[2, 100], 1:6:2],
        np.s_[np.arange(300) % 2 == 0], np.s_[np.zeros(300, bool)], np.s_[:, [True] * 3 + [False] * 4],
        np.s_[np.r_[0:50, 60:120, 121, 299], 2:], np.s_[np.arange(300)[::-1], ::3],
        np.s_[..., [0, 6]], np.s_[7:9, [3]], np.s_[250:, np.array([], np.int64)],
    ],
    3: [
        np.s_[:, [8, 0, 3, 3], ::2], np.s_[[19, 0], 2, 1:4], np.s_[3, [1, 1, 0]],
        np.s_[RNG.integers(0, 20, 30), 1:8:3, -1], np.s_[..., [4, 0, -2]],
        np.s_[2:17:5, :, [1, 3]], np.s_[[5, 2, 5]],
    ],
}
CASES = [(rank, i) for rank, keys in KEYS.items() for i in range(len(keys))]


@pytest.fixture(scope="module")
def arrays(tmp_path_factory):
    """Each DATA array in every layout: contiguous, chunked unfiltered, zlib, Blosc2, and
    extendable (LZO) filled by appends."""
    path = tmp_path_factory.mktemp("lists") / "a.h5"
    with vellix.open_file(path, "w") as f:
        for rank, (data, chunk) in DATA.items():
            create_array(f.root, "contiguous%d" % rank, obj=data)
            create_array(f.root, "raw%d" % rank, obj=data, chunkshape=chunk)
            create_array(f.root, "zlib%d" % rank, obj=data, filters=Filters(4, "zlib"),
                         chunkshape=chunk)
            create_array(f.root, "blosc2_%d" % rank, obj=data, filters=Filters(4, "blosc2"),
                         chunkshape=chunk)
            e = create_array(f.root, "ext%d" % rank, atom=Atom.from_dtype(data.dtype),
                             shape=(0,) + data.shape[1:], extendable=True, chunkshape=chunk,
                             filters=Filters(1, "lzo"))
            for i in range(0, len(data), 64):
                e.append(data[i:i + 64])
    return path


@pytest.fixture(scope="module")
def elsewhere(tmp_path_factory):
    """Each DATA array written by h5py with the newest format bounds, zlib (a mandatory
    filter), in each chunk index: single chunk, fixed array, extensible array (one unlimited
    dimension), v2 B-tree (two)."""
    path = tmp_path_factory.mktemp("lists") / "h5py.h5"
    np.savez(path.with_suffix(".npz"), **{"d%d" % r: d for r, (d, _) in DATA.items()})
    chunks = {r: c for r, (_, c) in DATA.items()}
    run_h5py("""
        import sys, h5py, numpy as np
        data, chunks = np.load(sys.argv[2]), %r
        with h5py.File(sys.argv[1], "w", libver=("v108", "v110")) as f:
            for r, chunk in chunks.items():
                d = data["d%%d" %% r]
                def make(name, **kw):
                    f.create_dataset(name, data=d, compression="gzip", **kw)
                make("single%%d" %% r, chunks=d.shape)
                make("fixed%%d" %% r, chunks=chunk)
                make("earray%%d" %% r, chunks=chunk, maxshape=(None,) + d.shape[1:])
                if r > 1:
                    make("btree%%d" %% r, chunks=chunk, maxshape=(None, None) + d.shape[2:])
    """ % chunks, path, path.with_suffix(".npz"))
    return path


def _check(node, data, key):
    got = node[key]
    want = data[key]
    assert got.shape == want.shape and got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)


# How a read cuts the sorted indices into pieces, each read as one box: as it does, at every
# gap, and into boxes of at most three rows (every index in a piece of its own where the
# elements of one index fill more).
PIECES = {"as is": {}, "every gap": {"_LIST_GAP_BYTES": 0, "_LIST_GAP_CHUNKS": 0},
          "small boxes": {"_LIST_BOX_BYTES": 3 * 8 * 7}}


@pytest.mark.parametrize("pieces", sorted(PIECES))
@pytest.mark.parametrize("layout", ["contiguous", "raw", "zlib", "blosc2_", "ext"])
@pytest.mark.parametrize("rank,i", CASES, ids=["%d-%d" % c for c in CASES])
def test_list_reads_like_numpy(arrays, monkeypatch, pieces, layout, rank, i):
    for name, value in PIECES[pieces].items():
        monkeypatch.setattr(vellix.array, name, value)
    with vellix.open_file(arrays, "r") as f:
        _check(open_leaf(f.root, "%s%d" % (layout, rank)), DATA[rank][0], KEYS[rank][i])


@pytest.mark.parametrize("index", ["single", "fixed", "earray", "btree"])
@pytest.mark.parametrize("rank,i", CASES, ids=["%d-%d" % c for c in CASES])
def test_list_reads_of_h5py_files_like_numpy(elsewhere, index, rank, i):
    if index == "btree" and rank == 1:
        pytest.skip("a v2 B-tree chunk index needs two unlimited dimensions")
    with vellix.open_file(elsewhere, "r") as f:
        _check(f.get_node("/%s%d" % (index, rank)), DATA[rank][0], KEYS[rank][i])


@pytest.mark.parametrize("key", [np.s_[[0, 1000]], np.s_[[-1001]], np.s_[[0.5]],
                                 np.s_[np.ones(999, bool)], np.s_[[[0, 1]]]])
def test_bad_lists_raise(arrays, key):
    with vellix.open_file(arrays, "r") as f:
        with pytest.raises(IndexError):
            open_leaf(f.root, "zlib1")[key]


def test_two_lists_raise(arrays):
    with vellix.open_file(arrays, "r") as f:
        with pytest.raises(IndexError):
            open_leaf(f.root, "zlib2")[[0, 1], [0, 1]]


@pytest.mark.parametrize("chunk", [None, (96_000,), (100, 50)])
def test_long_lists_read_in_linear_time(tmp_path, chunk):
    """32,000 indices, a gap after each: composed one block at a time, HDF5 1.10 takes
    minutes over the selection alone; read in pieces, milliseconds."""
    import time

    shape = (96_000,) if chunk != (100, 50) else (64_000, 50)
    data = np.arange(np.prod(shape), dtype=np.float64).reshape(shape)
    idx = np.arange(0, shape[0], 3 if len(shape) == 1 else 2)
    with vellix.open_file(tmp_path / "long.h5", "w") as f:
        a = create_array(f.root, "a", obj=data, chunkshape=chunk)
        t0 = time.perf_counter()
        got = a[idx]
        took = time.perf_counter() - t0
    np.testing.assert_array_equal(got, data[idx])
    assert took < 2.0, "%.1f s for %d indices" % (took, len(idx))
