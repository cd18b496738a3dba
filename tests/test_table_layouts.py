"""Tables stored in layouts other programs write: contiguous compound datasets (h5py's
default for `create_dataset(data=records)`) are iterated, queried and read by column like
chunked ones, and refuse appends; members of types tables cannot hold are named."""

import numpy as np
import pytest

import vellix
from vellix.exceptions import HDF5ExtError

from oracles import run_h5py

DT = np.dtype([("a", "i4"), ("b", "f8"), ("p", [("x", "f4"), ("y", "i2")])])


def records(n):
    r = np.zeros(n, DT)
    r["a"] = np.arange(n)
    r["b"] = np.arange(n) / 2
    r["p"]["x"] = -np.arange(n, dtype="f4")
    r["p"]["y"] = np.arange(n) % 5
    return r


@pytest.fixture(scope="module")
def contiguous(tmp_path_factory):
    """A file holding /t, 3000 records written by h5py without chunks."""
    path = tmp_path_factory.mktemp("layouts") / "contiguous.h5"
    run_h5py("""
        import sys, h5py, numpy as np
        dt = np.dtype([("a", "i4"), ("b", "f8"), ("p", [("x", "f4"), ("y", "i2")])])
        r = np.zeros(3000, dt)
        r["a"] = np.arange(3000); r["b"] = np.arange(3000) / 2
        r["p"]["x"] = -np.arange(3000, dtype="f4"); r["p"]["y"] = np.arange(3000) % 5
        with h5py.File(sys.argv[1], "w") as f:
            d = f.create_dataset("t", data=r)
            assert d.chunks is None
    """, path)
    return path


@pytest.mark.parametrize("nrowsinbuf", [None, 7])
def test_contiguous_table_iterates_and_queries(contiguous, nrowsinbuf):
    rows = records(3000)
    with vellix.open_file(contiguous, "r") as f:
        t = f.get_node("/t")
        assert t.chunkshape is None and t.nrows == 3000
        if nrowsinbuf:
            t.nrowsinbuf = nrowsinbuf  # loops read many buffers
        assert [r["a"] for r in t] == rows["a"].tolist()
        assert [r.nrow for r in t.iterrows(5, 2000, 9)] == list(range(5, 2000, 9))
        assert [r["b"] for r in t.itersequence([2999, 0, 17])] == [1499.5, 0.0, 8.5]
        np.testing.assert_array_equal(t.col("b"), rows["b"])
        np.testing.assert_array_equal(t.col("p/x"), rows["p"]["x"])
        mask = (rows["p"]["x"] > -40) | (rows["a"] % 500 == 3)
        cond = "(p/x > -40) | (a % 500 == 3)"
        assert [r.nrow for r in t.where(cond)] == np.flatnonzero(mask).tolist()
        np.testing.assert_array_equal(t.read_where(cond), rows[mask])
        np.testing.assert_array_equal(t.get_where_list("b >= 1400"),
                                      np.flatnonzero(rows["b"] >= 1400))


def test_contiguous_table_updates_but_refuses_appends(tmp_path, contiguous):
    path = tmp_path / "c.h5"
    path.write_bytes(contiguous.read_bytes())
    with vellix.open_file(path, "a") as f:
        t = f.get_node("/t")
        for r in t.where("a < 3"):
            r["b"] = 42.0
            r.update()
        with pytest.raises(HDF5ExtError, match="non-chunked"):
            t.append(records(2))
        row = t.row
        row["a"] = 1
        with pytest.raises(HDF5ExtError, match="non-chunked"):
            row.append()
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        assert t.nrows == 3000
        assert t.col("b")[:4].tolist() == [42.0, 42.0, 42.0, 1.5]


def test_variable_length_member_is_named(tmp_path):
    path = tmp_path / "vlen.h5"
    run_h5py("""
        import sys, h5py, numpy as np
        vl = h5py.vlen_dtype(np.dtype("i4"))
        dt = np.dtype([("a", "i4"), ("n", [("seq", vl), ("x", "f8")])])
        r = np.zeros(3, dt)
        r["a"] = [1, 2, 3]
        for i in range(3):
            r["n"]["seq"][i] = np.arange(i + 1, dtype="i4")
        with h5py.File(sys.argv[1], "w") as f:
            f.create_dataset("t", data=r, chunks=(2,), maxshape=(None,))
    """, path)
    with vellix.open_file(path, "r") as f:
        with pytest.warns(vellix.exceptions.DataTypeWarning,
                          match=r"column ``n/seq``: variable-length sequences of 4-byte integers"):
            t = f.get_node("/t")
        assert t.col("a").tolist() == [1, 2, 3]


@pytest.mark.parametrize("nrowsinbuf", [None, 7])
def test_contiguous_table_indexed_read_where_is_the_scans(tmp_path, contiguous, nrowsinbuf):
    """An index on a contiguous table: read_where reads the rows it finds a run of pieces at
    a time, and gives the scan's rows."""
    import shutil

    path = tmp_path / "c.h5"
    shutil.copy(contiguous, path)
    rows = records(3000)
    with vellix.open_file(path, "a") as f:
        f.get_node("/t").create_index("p/y")
        f.get_node("/t").create_index("b")
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        if nrowsinbuf:
            t.nrowsinbuf = nrowsinbuf
        for cond, mask in [("(b >= 10) & (b < 12)", (rows["b"] >= 10) & (rows["b"] < 12)),
                           ("(b > 1499) | (b < 0)", rows["b"] > 1499),
                           ("(p/y >= 1) & (p/y < 2)", rows["p"]["y"] == 1)]:
            np.testing.assert_array_equal(t.read_where(cond), rows[mask])
            np.testing.assert_array_equal(t.read_where(cond, field="a", start=5, step=3),
                                          np.flatnonzero(mask)[np.flatnonzero(mask) % 3 == 2])
