"""Writes of arrays already in the atom's type, byte order and C layout use the caller's
array as it is (no copy: the writers only read it); anything else, and time values (which
the writers convert in place), goes through a private copy that leaves the caller's array
as it was."""

import tracemalloc

import numpy as np
import pytest

import vellix
from vellix.array import Filters, create_array, open_leaf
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
