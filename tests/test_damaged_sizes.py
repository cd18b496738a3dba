"""Sizes a damaged file claims that cannot be right, found by searching a small file's bytes
for known values: a datatype's size (HDF5 would read that many bytes of the stored fill value)
and a table's extent (billions of rows for a few hundred written).  Opening or reading says so
at once with a clear error; nothing crashes, nothing scans without end.  Each damaged read runs
in a child where a crash is possible."""

import re
import struct
import warnings

import numpy as np
import pytest

import vellix
from oracles.forked import in_child
from vellix.array import Filters, create_array
from vellix.atom import Atom
from vellix.exceptions import HDF5ExtError
from vellix.file import open_leaf

# Datatype messages (version 1) of the atoms, up to the precision: class and version, class
# bits, size, offset, precision.
TYPES = {
    "int32": (Atom("int32", dflt=-7), b"\x10\x08\x00\x00\x04\x00\x00\x00\x00\x00\x20\x00"),
    "float64": (Atom("float64", dflt=2.5), b"\x11\x20\x3f\x00\x08\x00\x00\x00\x00\x00\x40\x00"),
}
# Which byte of the size field is set, to what.
SIZES = {"16 MiB more": (3, 1), "64 bytes more": (0, None)}


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("atom", TYPES)
@in_child
def test_damaged_type_size_is_refused_at_open(tmp_path, atom, size):
    at_byte, value = SIZES[size]
    dflt_atom, pattern = TYPES[atom]
    path = tmp_path / "t.h5"
    with vellix.open_file(path, "w") as f:
        a = create_array(f.root, "a", atom=dflt_atom, shape=(60, 50), chunkshape=(4, 5))
        a[:] = np.arange(3000).reshape(60, 50)
        create_array(f.root, "b", obj=np.arange(10))
    raw = bytearray(path.read_bytes())
    assert raw.count(pattern) == 1
    at = raw.find(pattern) + 4 + at_byte
    raw[at] = value if value is not None else raw[at] + 64
    path.write_bytes(bytes(raw))
    with vellix.open_file(path, "r") as f:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            a = open_leaf(f.root, "a")
        # Refused here (HDF5 1.10), or by HDF5 itself (1.14 checks a number's unused bits).
        assert any(re.search("fill value|unused bits", str(w.message)) for w in caught), \
            [str(w.message) for w in caught]
        with pytest.raises(HDF5ExtError):
            a.read()
        assert (open_leaf(f.root, "b").read() == np.arange(10)).all()


ROWS = np.zeros(577, [("a", "<i4"), ("b", "<f8")])
ROWS["a"] = np.arange(577) * 20


@pytest.mark.parametrize("filters", [Filters(5, "zlib"), Filters(0)], ids=["zlib", "plain"])
@in_child
def test_damaged_table_extent_is_refused_at_once(tmp_path, filters):
    # The dataspace's extent raised to 3.7e16 rows; its NROWS attribute still says 577.
    path = tmp_path / "t.h5"
    with vellix.open_file(path, "w") as f:
        f.create_table("/", "t", ROWS.dtype, filters=filters).append(ROWS)
        f.create_table("/", "u", ROWS.dtype, filters=filters).append(ROWS[:5])
    raw = bytearray(path.read_bytes())
    extent = struct.pack("<QQ", 577, 2**64 - 1)  # current and maximum rows
    assert raw.count(extent) == 1
    struct.pack_into("<Q", raw, raw.find(extent), 37717646879228481)
    path.write_bytes(bytes(raw))
    with vellix.open_file(path, "r") as f:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = f.get_node("/t")
        assert any("37717646879228481 rows" in str(w.message) and "NROWS attribute says 577"
                   in str(w.message) for w in caught), [str(w.message) for w in caught]
        for read in (lambda: t.read(), lambda: t.nrows, lambda: t[0]):
            with pytest.raises(HDF5ExtError, match="dataspace is damaged"):
                read()
        assert (f.get_node("/u").read() == ROWS[:5]).all()


def test_large_extent_without_rows_still_opens(tmp_path):
    # An extent far past what the file stores is no damage where NROWS agrees (or is absent):
    # rows never written read as the fill value.
    from oracles import run_h5py
    path = tmp_path / "big.h5"
    run_h5py("""
        import sys, h5py, numpy as np
        with h5py.File(sys.argv[1], "w") as f:
            d = f.create_dataset("t", shape=(10**9,), chunks=(1000,),
                                 dtype=np.dtype([("a", "<i4"), ("b", "<f8")]))
            d[5] = (7, 1.5)
        """, path)
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        assert t.nrows == 10**9
        assert t.read(5, 7)["a"].tolist() == [7, 0]
