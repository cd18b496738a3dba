"""Writes of arrays already in the atom's type, byte order and C layout use the caller's
array as it is (no copy: the writers only read it); anything else, and time values (which
the writers convert in place), goes through a private copy that leaves the caller's array
as it was."""

import tracemalloc

import numpy as np
import pytest

import vellix
from vellix.array import Filters, create_array
from vellix.file import open_leaf
from vellix.atom import Atom

SHAPE = (512, 1024)  # 4 MiB of float64


def peak_during(fn):
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("how", ["setitem", "append", "create"])
def test_contiguous_native_arrays_are_written_without_a_copy(tmp_path, how):
    data = np.random.default_rng(0).random(SHAPE)
    with vellix.open_file(tmp_path / "w.h5", "w") as f:
        c = create_array(f.root, "c", atom=Atom("float64"), shape=SHAPE, chunkshape=(64, 1024),
                         filters=Filters(1, "blosc2"))
        e = create_array(f.root, "e", atom=Atom("float64"), shape=(0, SHAPE[1]), extendable=True,
                         chunkshape=(64, 1024), filters=Filters(1, "blosc2"))
        fn = {"setitem": lambda: c.__setitem__(slice(None), data),
              "append": lambda: e.append(data),
              "create": lambda: create_array(f.root, "n", obj=data, chunkshape=(64, 1024))}[how]
        peak = peak_during(fn)
        assert peak < data.nbytes // 2, peak
        got = {"setitem": c, "append": e}.get(how) or open_leaf(f.root, "n")
        np.testing.assert_array_equal(got[:], data)


@pytest.mark.parametrize("value", [
    np.arange(12.0).reshape(3, 4).astype(">f8"),          # other byte order
    np.arange(12, dtype=np.int32).reshape(3, 4),          # other type
    np.asfortranarray(np.arange(12.0).reshape(3, 4)),     # other layout
    np.arange(24.0).reshape(3, 8)[:, ::2],                # strided view
], ids=["byteorder", "type", "fortran", "strided"])
def test_other_arrays_are_converted_and_left_alone(tmp_path, value):
    before = value.copy()
    with vellix.open_file(tmp_path / "o.h5", "w") as f:
        a = create_array(f.root, "a", atom=Atom("float64"), shape=(3, 4), chunkshape=(2, 2))
        a[:] = value
        e = create_array(f.root, "e", atom=Atom("float64"), shape=(0, 4), extendable=True)
        e.append(value)
        np.testing.assert_array_equal(a[:], before.astype(np.float64))
        np.testing.assert_array_equal(e[:], before.astype(np.float64))
    np.testing.assert_array_equal(value, before)
    assert value.dtype == before.dtype


@pytest.mark.parametrize("typ", ["time64", "time32"])
def test_time_values_written_leave_the_callers_array_as_it_was(tmp_path, typ):
    dt = np.float64 if typ == "time64" else np.int32
    value = (np.arange(12).reshape(3, 4) * 1000 + 0.5 * (typ == "time64")).astype(dt)
    before = value.copy()
    with vellix.open_file(tmp_path / "t.h5", "w") as f:
        a = create_array(f.root, "a", atom=Atom(typ), shape=(3, 4), chunkshape=(2, 2))
        a[:] = value
        e = create_array(f.root, "e", atom=Atom(typ), shape=(0, 4), extendable=True)
        e.append(value)
        np.testing.assert_array_equal(value, before)
        np.testing.assert_array_equal(a[:], before)
        np.testing.assert_array_equal(e[:], before)


def counters():
    from vellix import nodecore
    return nodecore._array_read_counters()


@pytest.mark.parametrize("filters", [
    None, Filters(5, "blosc"), Filters(1, "blosc:lz4"), Filters(9, "blosc:zstd", shuffle=False),
    Filters(3, "blosc:blosclz", bitshuffle=True)], ids=["raw", "blosc", "lz4", "zstd", "bitshuffle"])
@pytest.mark.parametrize("data", ["smooth", "random"])
@pytest.mark.parametrize("key", [np.s_[:], np.s_[0:40, 0:60], np.s_[5:60, 0:60], np.s_[20:40]],
                         ids=["all", "whole chunks", "mixed", "rows"])
def test_chunks_written_directly_are_the_filters_bytes(tmp_path, filters, data, key):
    """Whole chunks encoded here are stored byte for byte as HDF5's filter stores them (same
    filter mask too), next to parts written through HDF5 in the same call."""
    shape, chunk = (60, 80), (20, 30)
    values = (np.arange(60 * 80.).reshape(shape) if data == "smooth"
              else np.random.default_rng(1).random(shape))
    kw = {"filters": filters} if filters else {}
    with vellix.open_file(tmp_path / "d.h5", "w") as f:
        # Through HDF5's filter: rows appended.
        ref = create_array(f.root, "ref", atom=Atom("float64"), shape=(0, 80), extendable=True,
                           chunkshape=chunk, **kw)
        ref.append(np.zeros(shape))
        ref.append(np.zeros((0, 80)))
        a = create_array(f.root, "a", atom=Atom("float64"), shape=shape, chunkshape=chunk, **kw)
        before = counters()["chunks_written"]
        a[key] = values[key]
        assert counters()["chunks_written"] > before
        # The same values into the reference through HDF5 (a strided key of step 1 in effect
        # is not possible: write every row one by one, never a whole chunk at once).
        rows = np.arange(60)[key[0] if isinstance(key, tuple) else key]
        cols = key[1] if isinstance(key, tuple) else slice(None)
        for r in rows:
            ref[int(r), cols] = values[int(r), cols]
        ref.flush()
        for i in range(0, 60, 20):
            for j in range(0, 80, 30):
                mine, theirs = a.read_chunk((i, j)), ref.read_chunk((i, j))
                if mine is None:  # a chunk the key does not touch
                    continue
                assert a.chunk_info((i, j))[0] == ref.chunk_info((i, j))[0], (i, j)
                assert bytes(mine) == bytes(theirs), (i, j)
        want = np.zeros(shape)
        want[key] = values[key]
        np.testing.assert_array_equal(a[:], want)
        np.testing.assert_array_equal(a[::2, ::3], want[::2, ::3])  # through HDF5's own path


@pytest.mark.parametrize("filters", [None, Filters(5, "blosc")], ids=["raw", "blosc"])
def test_direct_chunk_writes_replace_what_hdf5_holds(tmp_path, filters):
    """A part written through HDF5 (its chunk cache holding the chunk, not yet flushed), then
    the whole chunk written directly, then read through HDF5's path: the direct one wins."""
    kw = {"filters": filters} if filters else {}
    with vellix.open_file(tmp_path / "c.h5", "w") as f:
        a = create_array(f.root, "a", atom=Atom("float64"), shape=(40, 40), chunkshape=(20, 20), **kw)
        a[1:3, 1:3] = 5.0
        np.testing.assert_array_equal(a[0:20:2, 0:20:2][0:2, 0:2], [[0, 0], [0, 5]])
        a[0:20, 0:20] = np.full((20, 20), 7.0)
        np.testing.assert_array_equal(a[0:20:1, 0:20:5], np.full((20, 4), 7.0))
        np.testing.assert_array_equal(a[::3, ::3][0:7, 0:7], np.full((7, 7), 7.0))
    with vellix.open_file(tmp_path / "c.h5", "r") as f:
        got = open_leaf(f.root, "a")[:]
    want = np.zeros((40, 40))
    want[0:20, 0:20] = 7.0
    np.testing.assert_array_equal(got, want)
