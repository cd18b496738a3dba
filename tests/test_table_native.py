"""Table's list of native methods, called the way other extension code calls them (through
the capsule the type publishes), and the opening of datasets that are no tables."""

import ctypes

import numpy as np
import pytest

import vellix
from vellix import rowcore
from vellix.array import Filters
from vellix.keepcore import NumCache

_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

# _read_chunk is the sixth entry: Leaf's two, get_nested_type, _convert_time64_,
# _convert_types, _read_chunk.
_READ_CHUNK = ctypes.PYFUNCTYPE(ctypes.c_uint64, ctypes.py_object, ctypes.c_uint64,
                                ctypes.py_object, ctypes.c_int64)


def native(index, proto):
    cap = rowcore.Table.__dict__["__vx_native_methods__"]
    table = _capsule_pointer(cap, b"vellix.rowcore.TableMethods")
    addr = ctypes.c_void_p.from_address(table + index * ctypes.sizeof(ctypes.c_void_p)).value
    return proto(addr)


def read_chunk(t, nchunk, iobuf, cstart):
    fn = native(5, _READ_CHUNK)
    rows = fn(t, nchunk, iobuf, cstart)
    return rows


@pytest.fixture
def t(tmp_path):
    with vellix.open_file(tmp_path / "t.h5", "w") as f:
        dt = np.dtype([("a", "<i8"), ("b", "<f4")])
        table = f.create_table("/", "t", dt, filters=Filters(5, "blosc2"), chunkshape=10)
        r = np.zeros(25, dt)
        r["a"] = np.arange(25)
        table.append(r)
        yield table


def test_read_chunk_serves_the_last_partial_chunk_then_from_the_cache(t):
    buf = np.zeros(20, t._v_dtype)
    before = rowcore._direct_stats()
    assert read_chunk(t, 2, buf, 10) == 5
    assert list(buf["a"][10:15]) == [20, 21, 22, 23, 24]
    after = rowcore._direct_stats()
    assert after[0] == before[0] + 1
    buf2 = np.zeros(10, t._v_dtype)
    assert read_chunk(t, 2, buf2, 0) == 5
    assert list(buf2["a"][:5]) == [20, 21, 22, 23, 24]
    assert rowcore._direct_stats()[0] == after[0]       # served by the cache


@pytest.mark.parametrize("make, cstart, exc", [
    (lambda t: np.zeros(15, t._v_dtype), 10, ValueError),          # room for 5 rows, not 10
    (lambda t: np.zeros(10, t._v_dtype), -1, ValueError),
    (lambda t: np.zeros(10, t._v_dtype)[::-1], 0, ValueError),
    (lambda t: np.zeros(10, "i1"), 0, ValueError),
])
def test_read_chunk_checks_its_buffer(t, make, cstart, exc):
    with pytest.raises(exc):
        read_chunk(t, 0, make(t), cstart)


@pytest.mark.parametrize("cache", [
    lambda t: NumCache((4, 20), t._v_dtype, "wrong slot size"),
    lambda t: NumCache((4, 10), np.dtype("i8"), "wrong item size"),
    lambda t: "not a cache",
])
def test_read_chunk_checks_the_cache(t, cache):
    t._chunkcache = cache(t)
    with pytest.raises((ValueError, TypeError)):
        read_chunk(t, 0, np.zeros(20, t._v_dtype), 0)


def test_read_chunk_past_the_table(t):
    with pytest.raises(OverflowError):
        read_chunk(t, 7, np.zeros(10, t._v_dtype), 0)


def test_a_dataset_of_integers_is_not_a_table(tmp_path):
    with vellix.open_file(tmp_path / "t.h5", "w") as f:
        f.create_array("/", "ints", np.arange(5))
        t = vellix.table.Table.__new__(vellix.table.Table)
        t._v_init(f.root, "ints")
        t._g_new(f.root, "ints", True)
        with pytest.raises(ValueError, match=r"Node ``/ints`` is not a Table object"):
            t._get_info()
        t._g_close()
