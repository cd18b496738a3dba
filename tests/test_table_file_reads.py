"""Tables in files open for reading only: rows stored without filters are read from the
file's bytes, not through HDF5's chunk cache.  Every read, loop and query must give what
h5py reads from the same file; tables with filters or open for writing go through HDF5."""

import numpy as np
import pytest

import vellix
from vellix import rowcore

from oracles import run_h5py

DT = np.dtype([("id", "<i8"), ("x", "<f8"), ("cell", "<f4", (2,)), ("name", "S5"),
               ("pos", [("y", "<f4")])])
N = 5000

LAYOUTS = {
    # name: (create_table keywords, read from the file's bytes when open for reading)
    "chunked": ({"chunkshape": 256}, True),
    "big chunks": ({"chunkshape": 1000}, True),
    "zlib": ({"chunkshape": 256, "filters": vellix.Filters(complevel=1, complib="zlib")}, False),
    "big-endian": ({"chunkshape": 256, "byteorder": "big"}, None),
}


def rows():
    r = np.zeros(N, DT)
    r["id"] = np.arange(N)
    r["x"] = np.random.default_rng(2).random(N)
    r["cell"] = np.stack([np.arange(N), -np.arange(N)], axis=1)
    r["name"] = [b"r%d" % (k % 97) for k in range(N)]
    r["pos"]["y"] = np.arange(N) / 4
    return r


@pytest.fixture(scope="module", params=sorted(LAYOUTS))
def stored(request, tmp_path_factory):
    """(path, layout name, the rows as h5py reads them from the file)."""
    path = tmp_path_factory.mktemp("file_reads") / "t.h5"
    kwargs, _ = LAYOUTS[request.param]
    with vellix.open_file(path, "w") as f:
        f.create_table("/", "t", DT, **kwargs).append(rows())
    npy = path.with_suffix(".npy")
    run_h5py("""
        import sys, h5py, numpy as np
        with h5py.File(sys.argv[1], "r") as f:
            np.save(sys.argv[2], f["t"][()])
    """, path, npy)
    return path, request.param, np.load(npy).astype(DT)


@pytest.mark.parametrize("mode", ["r", "a"])
@pytest.mark.parametrize("nrowsinbuf", [None, 1000])
def test_reads_loops_and_queries_give_what_h5py_reads(stored, mode, nrowsinbuf):
    path, layout, want = stored
    np.testing.assert_array_equal(want, rows())
    before = rowcore._file_read_stats()
    with vellix.open_file(path, mode) as f:
        t = f.get_node("/t")
        if nrowsinbuf:
            t.nrowsinbuf = nrowsinbuf  # buffers that end inside chunks
        np.testing.assert_array_equal(t.read(), want)
        np.testing.assert_array_equal(t.read(1234, 4321), want[1234:4321])
        np.testing.assert_array_equal(t.read(7, 4999, 13), want[7:4999:13])
        assert [r["x"] for r in t.iterrows(3, None, 2)] == want["x"][3::2].tolist()
        mask = (want["x"] < 0.3) & (want["pos"]["y"] > 100)
        cond = "(x < 0.3) & (pos/y > 100)"
        assert [(r.nrow, r["name"]) for r in t.where(cond)] == \
            list(zip(np.flatnonzero(mask).tolist(), want["name"][mask].tolist()))
        np.testing.assert_array_equal(t.read_where(cond), want[mask])
        np.testing.assert_array_equal(t.read_where(cond, field="cell"), want["cell"][mask])
        np.testing.assert_array_equal(t.col("pos/y"), want["pos"]["y"])
    after = rowcore._file_read_stats()
    direct = LAYOUTS[layout][1]
    if direct is not None:
        assert (after != before) == (direct and mode == "r"), (before, after)


def test_a_closed_table_reads_through_its_reopened_node(stored):
    # Each opening is read anew: what a closed table's reader held is gone with it.
    path, _, want = stored
    for _ in range(3):
        with vellix.open_file(path, "r") as f:
            t = f.get_node("/t")
            np.testing.assert_array_equal(t.read(0, 300), want[:300])
            t.close()
            t = f.get_node("/t")
            np.testing.assert_array_equal(t.read(4000, 5000), want[4000:])
