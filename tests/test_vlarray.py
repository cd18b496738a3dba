"""Variable-length arrays: rows written, reopened and read back (also by h5py), truncation and
appends in agreement, and the checks on the rows callers hand in."""

import time

import numpy as np
import pytest

import vellix
from vellix.array import Filters
from vellix.file import open_leaf
from vellix.atom import Atom, EnumAtom, VLStringAtom, VLUnicodeAtom
from vellix.exceptions import DataTypeWarning, HDF5ExtError
from vellix.unimplemented import UnImplemented
from vellix.vlarray import VLArray, create_vlarray

from oracles import run_h5py
from oracles.leaf_reader import read_back

ROWS = {
    "i16": (Atom("int16"), [[1, -2, 3], [], list(range(40))]),
    "f64": (Atom("float64"), [[0.5], [1.5, 2.5, -3.0], []]),
    "c128": (Atom("complex128"), [[1 + 2j], [], [3 - 1j, 0j]]),
    "u8x3": (Atom("uint8", shape=(2, 3)), [np.arange(24).reshape(4, 2, 3), np.zeros((0, 2, 3)), [[[1, 2, 3], [4, 5, 6]]]]),
    "s4": (Atom("string", itemsize=4), [[b"ab", b"cdef"], [b""], []]),
    "bool": (Atom("bool"), [[True, False, True], []]),
    "enum": (EnumAtom({"a": 1, "b": 5}, "a", base="uint8"), [[1, 5, 5], [1]]),
    "t64": (Atom("time64"), [[1.25, -2.5], [], [1e9 + 0.5]]),
    "t32": (Atom("time32"), [[5, -7], [0]]),
}


@pytest.mark.parametrize("filters", [None, Filters(5, "zlib"), Filters(3, "blosc:lz4"), Filters(2, "bzip2"),
                                     Filters(1, "lzo"), Filters(4, "blosc:zstd", bitshuffle=True)],
                         ids=["none", "zlib", "blosc", "bzip2", "lzo", "blosc bitshuffle"])
def test_rows_roundtrip_and_h5py(tmp_path, filters):
    path = tmp_path / "v.h5"
    with vellix.open_file(path, "w") as f:
        for name, (atom, rows) in ROWS.items():
            v = create_vlarray(f.root, name, atom, title="rows of %s" % name, filters=filters, chunkshape=2)
            for r in rows:
                v.append(r)
            assert v.nrows == len(rows)
    with vellix.open_file(path, "r") as f:
        for name, (atom, rows) in ROWS.items():
            v = open_leaf(f.root, name)
            assert isinstance(v, VLArray) and v.nrows == len(rows) and v.chunkshape == (2,)
            got = v[:]
            for g, r in zip(got, rows):
                want = np.asarray(r, dtype=atom.dtype.base).reshape((-1,) + atom.shape)
                assert g.shape == want.shape and g.dtype == want.dtype, name
                np.testing.assert_array_equal(g, want, err_msg=name)
                assert g.flags.writeable
    plain = [n for n in ROWS if ROWS[n][0].kind != "time"]
    facts = read_back(path, plain, tmp_path / "o.npz")
    stored = np.load(tmp_path / "o.npz", allow_pickle=True)
    for name in plain:
        atom, rows = ROWS[name]
        assert facts[name]["attrs"]["CLASS"] == "VLARRAY" and facts[name]["attrs"]["TITLE"] == "rows of %s" % name
        assert facts[name]["attr_cset"]["TITLE"] == 1
        if filters is None or filters.complib == "zlib" or not filters.complevel:
            for g, r in zip(stored[name + ".rows"], rows):
                want = np.asarray(r, dtype=atom.dtype.base).reshape((-1,) + atom.shape)
                np.testing.assert_array_equal(np.asarray(g).astype(want.dtype).reshape(want.shape), want)


# What the creator cannot put on variable-length data is refused with the reason, before
# anything is made (not as "Problems creating the VLArray" after a bare line on stderr).
REFUSED_FILTERS = [
    ("blosc2", Filters(5, "blosc2"), "compressed with Blosc2 \\('blosc2'\\)"),
    ("blosc2 codec", Filters(1, "blosc2:zstd", bitshuffle=True), "compressed with Blosc2 \\('blosc2:zstd'\\)"),
    ("fletcher32", Filters(fletcher32=True), "Fletcher-32"),
    ("zlib fletcher32", Filters(5, "zlib", fletcher32=True), "Fletcher-32"),
]


@pytest.mark.parametrize("filters, said", [c[1:] for c in REFUSED_FILTERS],
                         ids=[c[0] for c in REFUSED_FILTERS])
@pytest.mark.parametrize("atom", [Atom("float64"), VLStringAtom()], ids=["float64", "vlstring"])
def test_refused_filters_say_why_and_what_works(tmp_path, capfd, filters, said, atom):
    path = tmp_path / "v.h5"
    with vellix.open_file(path, "w") as f:
        kept = f.create_vlarray("/", "kept", Atom("int32"), filters=Filters(5, "zlib"))
        kept.append([1, 2, 3])
        with pytest.raises(ValueError, match=said) as caught:
            f.create_vlarray("/", "v", atom, filters=filters)
        # It names what can be used instead.
        assert "zlib, bzip2, lzo or blosc" in str(caught.value)
        assert "/v" not in f
        row = b"ab" if isinstance(atom, VLStringAtom) else [1.5]
        f.create_vlarray("/", "v", atom, filters=Filters(5, "blosc:zstd")).append(row)
    assert capfd.readouterr().err == ""
    with vellix.open_file(path, "r") as f:
        assert list(f.get_node("/kept")[0]) == [1, 2, 3]
        assert f.get_node("/v").nrows == 1
    # Without compression Blosc2 asks for nothing and is accepted.
    with vellix.open_file(path, "a") as f:
        assert f.create_vlarray("/", "w", atom, filters=Filters(0, "blosc2")).nrows == 0


def test_pseudo_atoms_and_steps(tmp_path):
    with vellix.open_file(tmp_path / "v.h5", "w") as f:
        s = create_vlarray(f.root, "s", VLStringAtom())
        u = create_vlarray(f.root, "u", VLUnicodeAtom())
        for i in range(5):
            s.append(b"x" * i)
            u.append("\u00e9" * i)
    with vellix.open_file(tmp_path / "v.h5", "r") as f:
        s, u = open_leaf(f.root, "s"), open_leaf(f.root, "u")
        assert s[::2] == [b"", b"xx", b"xxxx"] and u[3] == "\u00e9\u00e9\u00e9"
        assert s.get_row_size(4) == 4 and u.get_row_size(1) == 2
        assert s._get_memory_size() == 10
        with pytest.raises(HDF5ExtError, match="exceeding the available ones"):
            s.get_row_size(5)


def test_truncate_then_append_lands_at_the_new_end(tmp_path):
    with vellix.open_file(tmp_path / "v.h5", "w") as f:
        v = create_vlarray(f.root, "v", Atom("int32"))
        for i in range(6):
            v.append([i] * i)
        v.truncate(2)
        assert v.nrows == 2
        v.append([42])
        assert v.nrows == 3
    with vellix.open_file(tmp_path / "v.h5", "r") as f:
        got = open_leaf(f.root, "v")[:]
    assert [list(r) for r in got] == [[], [1], [42]]  # no ghost rows between


def test_row_indices_must_be_integers(tmp_path):
    """A float row number is refused, not truncated to another row (read or rewritten)."""
    with vellix.open_file(tmp_path / "v.h5", "w") as f:
        v = create_vlarray(f.root, "v", Atom("int32"))
        v.append([1])
        v.append([2, 2])
        for key in (1.5, "1", None):
            with pytest.raises(TypeError):
                v[key]
            with pytest.raises(TypeError):
                v[key] = [9]
        assert v[np.int64(-1)].tolist() == [2, 2]
        assert [r.tolist() for r in v[:]] == [[1], [2, 2]]


def test_modify_and_time_rows(tmp_path):
    with vellix.open_file(tmp_path / "v.h5", "w") as f:
        v = create_vlarray(f.root, "v", Atom("time64"))
        v.append([1.5, 2.5])
        v.append([])
        v[1] = [-0.25, 7.0, 8.0]
        v[0] = []
        got = v[:]
        assert got[0].shape == (0,) and list(got[1]) == [-0.25, 7.0, 8.0]
        arr = np.array([3.5])
        assert v._modify(0, arr, 1) == 1 and arr[0] != 3.5  # converted in place, as documented
        assert v[0][0] == 3.5 and v._get_memory_size() == 32


def test_rows_are_checked_against_nobjects(tmp_path):
    with vellix.open_file(tmp_path / "v.h5", "w") as f:
        v = create_vlarray(f.root, "v", Atom("int64"))
        with pytest.raises(ValueError, match="holds 16 bytes"):   # would read 10 elements from 2
            v._append(np.zeros(2, np.int64), 10)
        with pytest.raises(ValueError, match="holds 16 bytes"):
            v._append(np.zeros(4, np.int32), 2 * 2)
        with pytest.raises(ValueError, match="negative"):
            v._append(np.zeros(2, np.int64), -1)
        with pytest.raises(TypeError):
            v._append(None, 3)
        v._append(None, 0)
        v.nrows = 1
        with pytest.raises(ValueError, match="holds 8 bytes"):
            v._modify(0, np.zeros(1, np.int64), 5)
        with pytest.raises(ValueError, match="C-contiguous"):
            v._append(np.zeros(6, np.int64)[::2], 3)
        assert [list(r) for r in v[:]] == [[]]


def test_read_range_counts_the_step(tmp_path):
    with vellix.open_file(tmp_path / "v.h5", "w") as f:
        v = create_vlarray(f.root, "v", Atom("int8"))
        for i in range(5):
            v.append([i])
        assert [int(r[0]) for r in v._read_array(0, 5, 2)] == [0, 2, 4]
        with pytest.raises(HDF5ExtError, match="exceeding"):
            v._read_array(4, 10, 1)
        v.nrows = 4  # the layer's count is the bound: rows 0, 3, 6 do not all exist
        with pytest.raises(HDF5ExtError, match="exceeding"):
            v._read_array(0, 7, 3)
        with pytest.raises(ValueError, match="step"):
            v._read_array(0, 2, 0)
        assert v._read_array(3, 3, 1) == []


def test_rows_copied_by_stored_element_size_and_failed_size_queries_raise(tmp_path):
    with vellix.open_file(tmp_path / "v.h5", "w") as f:
        v = create_vlarray(f.root, "v", Atom("int32"))
        v.append([1, 2, 3])
        # A wrong element size in the layer's bookkeeping used to size the copy of each row
        # (reading far past HDF5's buffer); the copy now takes what HDF5 holds.
        v._atomicsize = 4096
        assert list(v[0]) == [1, 2, 3]
        v._atomicshape = (2,)  # 3 elements cannot be rows of pairs: refused, memory released
        with pytest.raises(TypeError):
            v._read_array(0, 1, 1)
        v._g_close()
        # A size query that fails raises instead of answering 2**64 - 1.
        with pytest.raises(HDF5ExtError):
            v._get_memory_size()
        with pytest.raises(HDF5ExtError):
            v.get_row_size(0)
        v._v_isopen = False


@pytest.mark.skipif("libasan" not in __import__("os").environ.get("LD_PRELOAD", ""),
                    reason="leak check needs the sanitizer build")
def test_read_rows_releases_hdf5_memory_on_every_path(tmp_path):
    """Under LeakSanitizer: reading rows, successfully or failing after HDF5 allocated them,
    leaves no allocation of HDF5 or of nodecore behind."""
    import os
    import subprocess
    import sys
    import textwrap

    code = textwrap.dedent("""
        import sys, numpy as np, vellix
        from vellix.vlarray import create_vlarray
        from vellix.atom import Atom
        with vellix.open_file(sys.argv[1], "w") as f:
            v = create_vlarray(f.root, "v", Atom("int32"))
            for i in range(30):
                v.append(np.arange(100 + i, dtype=np.int32))
            for i in range(5):
                v[:]
            v._atomicshape = (7,)
            for i in range(5):
                try:
                    v._read_array(0, 30, 1)
                except TypeError:
                    pass
    """)
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1")
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(vellix.__file__))
    proc = subprocess.run([sys.executable, "-c", code, str(tmp_path / "l.h5")], env=env,
                          capture_output=True, text=True)
    # Frames in HDF5, in the module or in our sources (not any path that merely holds the
    # module's name, such as the checkout's).
    root = os.path.dirname(os.path.dirname(vellix.__file__))
    marks = ("libhdf5", "/nodecore.cpython", os.path.join(root, "modules", ""), os.path.join(root, "src", ""))
    ours = [ln for ln in proc.stderr.splitlines() if any(m in ln for m in marks)]
    assert not ours, proc.stderr[-4000:]


def test_rows_wider_than_the_atom_open_unimplemented(tmp_path):
    """Rows of 16-bit bit fields map to a one-byte bool atom: read element by element of the
    atom they would come back as the wrong values.  h5py stores the rows as uint16 and hands
    the very chunk to a bit-field dataset (the heap objects are shared)."""
    path = tmp_path / "vb.h5"
    run_h5py("""
        import sys, h5py, numpy as np
        with h5py.File(sys.argv[1], "w") as f:
            src = f.create_dataset("src", (2,), dtype=h5py.vlen_dtype(np.uint16), chunks=(2,),
                                   maxshape=(None,))
            src[0] = np.array([0x0100, 0x0001, 0x0101], np.uint16)
            src[1] = np.array([0x0200], np.uint16)
            space = h5py.h5s.create_simple((2,), (h5py.h5s.UNLIMITED,))
            dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
            dcpl.set_chunk((2,))
            bits = h5py.h5d.create(f.id, b"bits", h5py.h5t.vlen_create(h5py.h5t.STD_B16LE), space,
                                   dcpl=dcpl)
            mask, raw = src.id.read_direct_chunk((0,))
            bits.write_direct_chunk((0,), raw, mask)
    """, str(path))
    with vellix.open_file(path, "r") as f:
        src = open_leaf(f.root, "src")
        assert isinstance(src, VLArray)
        assert [r.tolist() for r in src[:]] == [[0x0100, 0x0001, 0x0101], [0x0200]]
        v = VLArray.__new__(VLArray)
        with pytest.raises(TypeError, match="take 2 bytes in memory, but its atom .* takes 1"):
            v.__init__(f.root, "bits")
        v._g_close()
        with pytest.warns(DataTypeWarning, match="``/bits``: .*take 2 bytes in memory"):
            node = open_leaf(f.root, "bits")
        assert isinstance(node, UnImplemented) and node.shape == (2,)


def test_a_read_racing_a_close_of_its_file_frees_its_rows(tmp_path):
    """The rows HDF5 allocates for a read are freed through the memory type they were read
    with, which a close of the file on another thread (while the read runs without the
    interpreter lock) must not take away: the read ends whole or with a clean error, and
    frees them (LeakSanitizer counts any left)."""
    import random
    import threading

    path = tmp_path / "v.h5"
    rows = [np.arange(i % 7 + 1, dtype=np.int64) + i for i in range(3000)]
    with vellix.open_file(path, "w") as f:
        v = create_vlarray(f.root, "v", Atom("int64"), filters=Filters(1, "zlib"),
                           chunkshape=(256,))
        for r in rows:
            v.append(r)
    rng = random.Random(5)
    outcomes = []
    for _ in range(60):
        f = vellix.open_file(path, "r")
        v = f.get_node("/v")
        started = threading.Event()

        def read():
            started.set()
            try:
                got = v[:]
                outcomes.append("read" if len(got) == len(rows) else "short")
            except Exception as exc:  # a clean refusal of a closed node is fine
                outcomes.append(str(exc))

        t = threading.Thread(target=read)
        t.start()
        started.wait()
        time.sleep(rng.random() * 0.002)
        f.close()
        t.join()
    assert "short" not in outcomes
    assert not [o for o in outcomes if "freeing" in o], set(outcomes)
