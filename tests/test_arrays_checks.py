"""The checks on what callers hand in: every case here would have made HDF5 read or write past
a buffer, or lose or misplace data, without its check.  Run under the sanitizer build too."""

import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import vellix
from vellix.array import Array, CArray, Filters, create_array
from vellix.file import open_leaf
from vellix.atom import Atom
from vellix.exceptions import DataTypeWarning, HDF5ExtError
from vellix.unimplemented import UnImplemented

from oracles import run_h5py

U8 = np.uint64


@pytest.fixture
def f(tmp_path):
    with vellix.open_file(tmp_path / "c.h5", "w") as fh:
        yield fh


@pytest.fixture
def arr(f):
    return create_array(f.root, "a", obj=np.arange(60, dtype=np.int32).reshape(6, 10),
                        filters=Filters(3, "zlib"), chunkshape=(4, 4))


# ---------------------------------------------------------------- reader buffers

@pytest.mark.parametrize("out, why", [
    (np.empty(5, np.int32), "holds 20 bytes"),                   # too short: would overflow
    (np.empty(6, np.int16), "holds 12 bytes"),                   # items too small
    (np.empty((6, 2), np.int32)[:, ::2].reshape(-1)[:0], "holds 0 bytes"),
    (np.empty((2, 6), np.int32).T, "C-contiguous"),              # strided
])
def test_slice_reader_checks_its_output(arr, out, why):
    with pytest.raises(ValueError, match=why):
        arr._g_read_slice(np.array([0, 0], U8), np.array([2, 3], U8), np.array([1, 1], U8), out)


def test_readers_refuse_readonly_and_zero_steps(arr):
    out = np.empty(6, np.int32)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="writeable"):
        arr._g_read_slice(np.array([0, 0], U8), np.array([2, 3], U8), np.array([1, 1], U8), out)
    with pytest.raises(ValueError, match="zero step"):
        arr._g_read_slice(np.array([0, 0], U8), np.array([2, 3], U8), np.array([0, 1], U8), np.empty(6, np.int32))
    with pytest.raises(ValueError, match="step"):
        arr._read_array(0, 4, 0, np.empty(40, np.int32))
    with pytest.raises(ValueError, match="one per dimension"):
        arr._g_read_slice(np.array([0], U8), np.array([2], U8), np.array([1], U8), np.empty(20, np.int32))
    with pytest.raises(TypeError, match=r"Argument 'nparr' has incorrect type \(expected numpy.ndarray, got NoneType\)"):
        arr._g_read_slice(np.array([0, 0], U8), np.array([2, 3], U8), np.array([1, 1], U8), None)


def test_range_read_counts_the_step(arr, capfd):
    """Rows 0, 3, 6 of six rows: the last one does not exist (the row count alone, 3, fits)."""
    with pytest.raises(HDF5ExtError, match="Problems reading the array data"):
        arr._read_array(0, 7, 3, np.empty(30, np.int32))
    assert "exceeding the available ones" in capfd.readouterr().out
    out = np.empty(20, np.int32)
    arr._read_array(1, 6, 3, out)
    np.testing.assert_array_equal(out.reshape(2, 10), np.arange(60).reshape(6, 10)[1:6:3])


@pytest.mark.parametrize("coords, exc, msg", [
    (np.array([[0, 1], [-1, 2]]), ValueError, "negative value"),
    (np.array([[0, 1], [6, 2]]), IndexError, "out of range"),
    (np.array([[0, 1, 2]]), ValueError, "must hold 4 values"),
])
def test_point_readers_check_coordinates(arr, coords, exc, msg):
    with pytest.raises(exc, match=msg):
        arr._g_read_coords(coords, np.empty(2, np.int32))
    with pytest.raises(exc, match=msg):
        arr._g_write_coords(coords, np.zeros(2, np.int32))
    np.testing.assert_array_equal(arr[:], np.arange(60).reshape(6, 10))


@pytest.mark.parametrize("key", [
    np.array([2**64 - 1], np.uint64),             # a plain int64 cast makes this -1: the last row
    np.array([2**63], np.uint64),
    [1.5],
    [-7],
])
@pytest.mark.parametrize("how", ["list", "read_coordinates", "write_coordinates"])
def test_point_and_list_indices_outside_the_array_raise(arr, key, how):
    """Indices that wrap or truncate to another element must not read or write it."""
    key = np.asarray(key)
    with pytest.raises(IndexError):
        if how == "list":
            arr[key]
        elif how == "read_coordinates":
            arr.read_coordinates(np.stack([key, np.zeros_like(key)], axis=1))
        else:
            arr.write_coordinates(np.stack([key, np.zeros_like(key)], axis=1), -5)
    np.testing.assert_array_equal(arr[:], np.arange(60).reshape(6, 10))


def test_selection_steps_and_negative_values_raise(arr):
    out = np.empty(10, np.int32)
    for bad in [(0, 2, 0, 0, "AND"), (-1, 2, 1, 0, "AND"), (0, -2, 1, 0, "AND")]:
        with pytest.raises(ValueError):
            arr._g_read_selection([bad], out)


# ---------------------------------------------------------------- writer buffers

def test_writers_check_their_source(arr):
    with pytest.raises(ValueError, match="holds 8 bytes"):    # would read past its end
        arr._g_write_slice(np.array([0, 0], U8), np.array([1, 1], U8), np.array([2, 2], U8),
                           np.zeros(2, np.int32))
    with pytest.raises(ValueError, match="holds 80 bytes"):
        arr._g_write_selection([(0, 1, 1, 0, "AND")], np.zeros(10, np.float64))
    with pytest.raises(ValueError, match="C-contiguous"):
        arr._g_write_slice(np.array([0, 0], U8), np.array([1, 1], U8), np.array([2, 2], U8),
                           np.zeros((2, 4), np.int32)[:, ::2])
    np.testing.assert_array_equal(arr[:], np.arange(60).reshape(6, 10))


def test_append_checks_block_shape(f):
    e = create_array(f.root, "e", atom=Atom("int64"), shape=(0, 3), extendable=True)
    with pytest.raises(ValueError, match="extent 4 in dimension 1"):
        e._append(np.zeros((2, 4), np.int64))
    with pytest.raises(ValueError, match="holds 24 bytes"):
        e._append(np.zeros((2, 3), np.int32))
    assert e.shape == (0, 3)


# ---------------------------------------------------------------- raw chunks

class LyingChunkInfo(CArray):
    def _g_chunk_info(self, coords):
        mask, addr, size = super()._g_chunk_info(coords)
        return mask, addr, 4  # smaller than the stored chunk


def test_read_chunk_checks_out_against_the_stored_size(f, arr):
    coords = np.array([0, 0], U8)
    size = arr._g_chunk_info(coords)[2]
    with pytest.raises(ValueError, match="Output buffer is too short: 10 < %d" % size):
        arr._g_read_chunk(coords, np.empty(10, np.uint8))
    for bad in (np.empty(size, np.int32), np.empty((size, 2), np.uint8)[:, 0]):
        with pytest.raises(ValueError, match="one-byte"):
            arr._g_read_chunk(coords, bad)
    with pytest.raises(TypeError, match="Argument 'coords' has incorrect type"):
        arr._g_read_chunk(None, None)
    with pytest.raises(ValueError, match="must hold 2 values"):
        arr._g_chunk_info(np.array([0], U8))
    # A subclass that under-reports the size does not change what is read: read_chunk
    # locates the chunk itself, and its bytes are what the file holds.
    f.flush()
    want = arr._g_read_chunk(coords, None)
    assert len(want) == size
    liar = LyingChunkInfo(f.root, "a")
    np.testing.assert_array_equal(liar._g_read_chunk(coords, None), want)
    liar._f_close()


def test_write_chunk_counts_bytes_and_checks_arguments(f):
    a = create_array(f.root, "w", atom=Atom("int32"), shape=(4,), chunkshape=(4,), filters=Filters(0))
    block = np.array([1, 2, 3, 4], np.int32)
    a._g_write_chunk(np.array([0], U8), block, 0)  # four int32: 16 bytes, not 4
    np.testing.assert_array_equal(a[:], block)
    with pytest.raises(OverflowError):
        a._g_write_chunk(np.array([0], U8), block, -1)
    with pytest.raises(OverflowError):
        a._g_write_chunk(np.array([0], U8), block, 1 << 32)
    with pytest.raises(TypeError, match="Argument 'data' has incorrect type"):
        a._g_write_chunk(np.array([0], U8), None, 0)
    with pytest.raises(ValueError, match="C-contiguous"):
        a._g_write_chunk(np.array([0], U8), np.zeros(8, np.int32)[::2], 0)
    with pytest.raises(ValueError, match="takes 16 bytes"):
        a._g_write_chunk(np.array([0], U8), np.zeros(3, np.int32), 0)


# ---------------------------------------------------------------- truncation

def test_truncate_checks_main_dimension_and_keeps_state_on_failure(f):
    e = create_array(f.root, "e", atom=Atom("int32"), shape=(0, 2), extendable=True)
    e.append(np.ones((5, 2), np.int32))
    e.extdim = 7
    with pytest.raises(ValueError, match="main dimension 7 out of range"):
        e._g_truncate(2)
    e.extdim = 1  # the fixed dimension: HDF5 refuses to grow it past its maximum
    with pytest.raises(HDF5ExtError, match="Problems truncating"):
        e._g_truncate(9)
    e.extdim = 0
    assert e.shape == (5, 2)
    np.testing.assert_array_equal(e[:], np.ones((5, 2)))
    c = create_array(f.root, "c", obj=np.arange(4))
    with pytest.raises(ValueError, match="Unexpected classname: Array"):
        c._g_truncate(2)
    np.testing.assert_array_equal(c[:], np.arange(4))  # refused before the file changed


# ---------------------------------------------------------------- element sizes on opening

def test_bitfield16_is_not_read_into_one_byte_bools(tmp_path):
    """A 16-bit bit field maps to a one-byte bool atom: reads (and the fill value read on
    opening) would write two bytes per element into one-byte buffers."""
    path = tmp_path / "b.h5"
    run_h5py("""
        import sys, h5py, numpy as np
        with h5py.File(sys.argv[1], "w") as f:
            space = h5py.h5s.create_simple((4,))
            dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
            dcpl.set_chunk((2,))
            dcpl.set_fill_value(np.array(0x0101, np.uint16))
            h5py.h5d.create(f.id, b"bits", h5py.h5t.STD_B16LE, space, dcpl=dcpl)
            f.create_dataset("opaque", data=np.zeros(4, "V3"))
    """, str(path))
    with vellix.open_file(path, "r") as f:
        a = CArray.__new__(CArray)
        with pytest.raises(TypeError, match="take 2 bytes in memory"):
            a.__init__(f.root, "bits")
        a._g_close()
        with pytest.warns(DataTypeWarning):
            node = open_leaf(f.root, "bits")
        assert isinstance(node, UnImplemented) and node.shape == (4,)
        opaque = open_leaf(f.root, "opaque")
        assert isinstance(opaque, UnImplemented)
        assert (opaque.shape, opaque.byteorder) == ((4,), "irrelevant") and opaque._v_objectid >= 0


def test_unimplemented_on_missing_dataset_raises(f):
    u = UnImplemented.__new__(UnImplemented)
    u._g_bind(f.root, "nothing")
    with pytest.raises(TypeError):
        u._open_unimplemented()
    u._g_close()
    u._g_close()  # a second close closes nothing


def test_unimplemented_whose_dataset_goes_missing_raises(f, monkeypatch):
    """The dataset is inspected, then opened: when it is gone by then (unlinked here while
    its shape is being converted), the open fails with the node's name."""
    from vellix import nodecore

    create_array(f.root, "gone", obj=np.arange(3))
    u = UnImplemented.__new__(UnImplemented)
    u._g_bind(f.root, "gone")
    size_type = nodecore.SizeType

    def unlink_then_convert(n):
        if not getattr(unlink_then_convert, "done", False):
            unlink_then_convert.done = True
            u._g_delete(f.root)
        return size_type(n)

    monkeypatch.setattr(nodecore, "SizeType", unlink_then_convert)
    with pytest.raises(HDF5ExtError, match="^Problems opening the unsupported dataset ``gone``"):
        u._open_unimplemented()
    assert f.root._g_get_objinfo("gone") == "NoSuchNode"
    u._g_close()


def test_close_twice_and_track_times(f, arr):
    assert arr._get_obj_track_times() is True
    assert arr._get_storage_size() > 0
    arr._g_close()
    arr._g_close()
    with pytest.raises(ValueError, match="Invalid dataset id -1"):
        arr._get_obj_track_times()
    arr._v_isopen = False


def test_references_read_through_a_scratch_buffer_and_are_never_written(tmp_path):
    path = tmp_path / "r.h5"
    run_h5py("""
        import sys, h5py, numpy as np
        with h5py.File(sys.argv[1], "w") as f:
            a = f.create_dataset("a", data=np.arange(3))
            b = f.create_dataset("b", data=np.ones((2, 2)))
            r = f.create_dataset("r", (2,), dtype=h5py.ref_dtype)
            r[0], r[1] = a.ref, b.ref
    """, str(path))
    with vellix.open_file(path, "a") as f:
        r = open_leaf(f.root, "r")
        assert r.atom.kind == "reference"
        got = r.read()
        np.testing.assert_array_equal(got[0][0], np.arange(3))
        np.testing.assert_array_equal(got[1][0], np.ones((2, 2)))
        # The scratch buffer holds one reference per item of nparr: nparr must be objects.
        with pytest.raises(TypeError, match="Python objects"):
            r._read_array(0, 2, 1, np.empty(2, np.int64))
        for call in (lambda: r._g_write_slice(np.zeros(1, U8), np.ones(1, U8), np.ones(1, U8), np.zeros(1, np.int64)),
                     lambda: r._g_write_coords(np.zeros(1, U8), np.zeros(1, np.int64)),
                     lambda: r._g_write_selection([], np.zeros(2, np.int64))):
            with pytest.raises(ValueError, match="Cannot write reference types yet"):
                call()


# ---------------------------------------------------------------- messages naming the node

def run_vellix_child(code, *args):
    """Runs `code` in a fresh interpreter importing this vellix: a crash is a failed run."""
    env = dict(os.environ)
    root = os.path.dirname(os.path.dirname(vellix.__file__))
    env["PYTHONPATH"] = os.pathsep.join([root, env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("call, message", [
    ("e._g_read_chunk(np.array([1000, 0]), None)", "Problems reading chunk from"),
    ("e._g_write_chunk(np.array([1000, 0]), np.zeros(e.chunkshape, np.int32), 0)",
     "Problems writing chunk to"),
    ("e._g_truncate(9)", "Problems truncating the leaf"),
])
@pytest.mark.parametrize("pathname, shown", [("b'/e'", "b'/e'"), ("42", "42")])
def test_failure_messages_take_any_pathname(tmp_path, call, message, pathname, shown):
    """The leaf's `_v_pathname` is an ordinary attribute: a message must not trust it to be a
    str (formatting it as one read a bytes or int object as text, or crashed)."""
    proc = run_vellix_child("""
        import sys
        import numpy as np
        import vellix
        from vellix.array import create_array
        from vellix.atom import Atom
        from vellix.exceptions import HDF5ExtError
        with vellix.open_file(sys.argv[1], "w") as f:
            e = create_array(f.root, "e", atom=Atom("int32"), shape=(0, 2), extendable=True)
            e.append(np.ones((5, 2), np.int32))
            e.extdim = 1  # the fixed dimension: HDF5 refuses to grow it
            e._v_pathname = %s
            try:
                %s
            except HDF5ExtError as x:
                print(str(x).splitlines()[0])
    """ % (pathname, call), tmp_path / "p.h5")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "%s ``%s``" % (message, shown)
