"""Masks of chunks stored by the chunk writer: taken from what the chunk index holds (HDF5's
memo of the last chunk looked up may hold another), and, for a mandatory Blosc filter,
never a skipped one (as HDF5's pipeline, which cannot skip a mandatory filter)."""

import numpy as np
import pytest

import vellix
from oracles import run_h5py
from vellix.array import Filters, create_array
from vellix.atom import Atom
from vellix.exceptions import HDF5ExtError

RNG = np.random.default_rng(11)
NOISE = np.random.default_rng(1).random(10)


def shuffled(v):
    """The bytes of `v` as the shuffle filter stores them."""
    return np.ascontiguousarray(v.view(np.uint8).reshape(-1, v.itemsize).T).ravel()


@pytest.mark.parametrize("fmt", ["earliest", "latest"])
def test_same_size_write_chunk_after_hdf5_rewrite_records_its_mask(tmp_path, fmt):
    # LZO after shuffle: a raw chunk (mask 3), rewritten by HDF5 with LZO skipped (mask 2)
    # at the same size, keeps 3 in the index while HDF5 remembers 2.
    path = tmp_path / "m.h5"
    if fmt == "latest":
        run_h5py("import sys, h5py; h5py.File(sys.argv[1], 'w', libver='latest').close()", path)
    want = np.zeros(20)
    with vellix.open_file(path, "a" if fmt == "latest" else "w") as f:
        a = create_array(f.root, "x", atom=Atom("float64"), shape=(20,), chunkshape=(5,),
                         filters=Filters(5, "lzo", shuffle=True))
        a[:] = want
        a.write_chunk((0,), np.arange(5.0).view(np.uint8), 3)
        a[0:5] = NOISE[:5]  # LZO cannot shrink it
        want[:5] = NOISE[5:]
        a.write_chunk((0,), shuffled(want[:5]), 2)
        assert a.chunk_info((0,))[0] == 2
        np.testing.assert_array_equal(a[:], want)
    with vellix.open_file(path, "r") as f:
        a = f.get_node("/x")
        assert a.chunk_info((0,))[0] == 2
        np.testing.assert_array_equal(a[:], want)


CHUNK = 8000
# A file whose Blosc entry is mandatory, as h5repack writes user filters: h5py's HDF5 has no
# Blosc filter and creates no dataset with a mandatory filter it lacks, so a stand-in is
# registered under Blosc's number (never run: no chunk is written here).  The entry's values
# are those the Blosc filter completed for the dataset `sys.argv[2]` of `sys.argv[1]`.
MAKE_MANDATORY = r"""
import ctypes, sys, h5py
FILTER = ctypes.CFUNCTYPE(ctypes.c_size_t, ctypes.c_uint, ctypes.c_size_t,
                          ctypes.POINTER(ctypes.c_uint), ctypes.c_size_t,
                          ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_void_p))
class FilterClass(ctypes.Structure):
    _fields_ = [("version", ctypes.c_int), ("id", ctypes.c_int), ("encoder", ctypes.c_uint),
                ("decoder", ctypes.c_uint), ("name", ctypes.c_char_p), ("can_apply", ctypes.c_void_p),
                ("set_local", ctypes.c_void_p), ("filter", FILTER)]
never = FILTER(lambda *args: 0)
stand_in = FilterClass(1, 32001, 1, 1, b"blosc", None, None, never)
h5py.h5z.register_filter(ctypes.addressof(stand_in))
with h5py.File(sys.argv[1], "r") as src:
    fid, flags, values, _ = src[sys.argv[2]].id.get_create_plist().get_filter(0)
with h5py.File(sys.argv[3], "w") as f:
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    dcpl.set_chunk((%d,))
    dcpl.set_filter(fid, 0, values)
    space = h5py.h5s.create_simple((2 * %d,), (2 * %d,))
    h5py.h5d.create(f.id, b"m", h5py.h5t.STD_U8LE, space, dcpl=dcpl)
""" % (CHUNK, CHUNK, CHUNK)


@pytest.fixture(scope="module")
def mandatory(tmp_path_factory):
    """A file with a mandatory Blosc array of two chunks, and bytes of one chunk that Blosc
    encodes to exactly the chunk's length."""
    tmp = tmp_path_factory.mktemp("mandatory")
    noise = RNG.integers(0, 256, CHUNK, dtype=np.uint8)
    starts = np.arange(CHUNK - 200, CHUNK)
    rows = np.tile(noise, (len(starts), 1))
    for row, k in zip(rows, starts):
        row[k:] = 0  # the longer the noise, the longer the encoded chunk
    with vellix.open_file(tmp / "search.h5", "w") as f:
        a = create_array(f.root, "s", atom=Atom("uint8"), shape=rows.shape,
                         chunkshape=(1, CHUNK), filters=Filters(5, "blosc:lz4", shuffle=False))
        a[...] = rows
        f.flush()
        infos = [a.chunk_info((r, 0)) for r in range(len(rows))]
    # Optional: the exact-length result is stored raw; the row after one encoded a byte short.
    exact = [r + 1 for r in range(len(rows) - 1)
             if infos[r][0] == 0 and infos[r][2] == CHUNK - 1 and infos[r + 1][0] == 1]
    assert exact, "no chunk encodes to its own length"
    run_h5py(MAKE_MANDATORY, tmp / "search.h5", "/s", tmp / "mandatory.h5")
    return tmp / "mandatory.h5", rows[exact[0]]


def test_mandatory_blosc_keeps_an_exact_length_chunk_encoded(tmp_path, mandatory):
    source, chunk = mandatory
    path = tmp_path / "m.h5"
    path.write_bytes(source.read_bytes())
    want = np.zeros(2 * CHUNK, np.uint8)
    want[:CHUNK] = chunk
    with vellix.open_file(path, "a") as f:
        a = f.get_node("/m")
        a[:CHUNK] = chunk  # whole chunk: encoded by the array writer itself
        assert a.chunk_info((0,))[0] == 0  # the filter applied, never skipped
        a[3] = chunk[3]  # rewritten through HDF5's pipeline, at the same size
        np.testing.assert_array_equal(a[:], want)
    with vellix.open_file(path, "r") as f:
        a = f.get_node("/m")
        assert a.chunk_info((0,)) [0::2] == (0, CHUNK)
        np.testing.assert_array_equal(a[:], want)


def test_mandatory_blosc_refuses_a_chunk_it_cannot_encode_as_hdf5_does(tmp_path, mandatory):
    source, chunk = mandatory
    path = tmp_path / "m.h5"
    path.write_bytes(source.read_bytes())
    noise = RNG.integers(0, 256, 2 * CHUNK, dtype=np.uint8)  # never fits in a chunk's length
    with vellix.open_file(path, "a") as f:
        a = f.get_node("/m")
        a[:CHUNK] = chunk
        with pytest.raises(HDF5ExtError, match="mandatory"):
            a[CHUNK:] = noise[CHUNK:]  # whole chunk: the array writer's own encoding
        assert a.chunk_info((CHUNK,)) == (None, None, None)
    with vellix.open_file(path, "r") as f:
        a = f.get_node("/m")
        np.testing.assert_array_equal(a[:CHUNK], chunk)
        np.testing.assert_array_equal(a[CHUNK:], 0)
