"""The helper layer is loaded once per process, whichever modules use it: what one module's
writes teach the checks is seen by every other module's.

A chunk stored with a filter skipped (a caller's write_chunk, through nodecore) must be seen
by the check a table's writes run (in rowcore) before HDF5 rewrites that chunk: HDF5 keeps the
old mask in the index when the rewrite has the same size (always so with the shuffle filter
alone), and the filtered bytes would then be read back as rows."""

import numpy as np
import pytest

import vellix
from oracles import h5py_json, run_h5py

ROWS = np.dtype([("a", "<i4"), ("b", "<f8")])

# A table as h5py writes one, its pipeline the shuffle alone (h5py's shuffle=True).
_H5PY_TABLE = """
import sys, h5py, numpy as np
rows = np.zeros(100, [("a", "<i4"), ("b", "<f8")])
rows["a"] = np.arange(100); rows["b"] = np.arange(100) * 0.5
with h5py.File(sys.argv[1], "w") as f:
    d = f.create_dataset("t", data=rows, chunks=(64,), maxshape=(None,), shuffle=True)
    for k, v in (("CLASS", "TABLE"), ("VERSION", "2.7"), ("TITLE", ""),
                 ("FIELD_0_NAME", "a"), ("FIELD_1_NAME", "b")):
        d.attrs[k] = np.bytes_(v)
    d.attrs["NROWS"] = np.int64(100)
"""

_H5PY_ROWS = """
import sys, json, h5py
with h5py.File(sys.argv[1], "r") as f:
    t = f["t"][:]
print(json.dumps([t["a"].tolist(), t["b"].tolist()]))
"""


def _h5py_table(path):
    run_h5py(_H5PY_TABLE, str(path))


def _lzo_table(path):
    rows = np.zeros(100, ROWS)
    rows["a"] = np.arange(100)
    rows["b"] = np.arange(100) * 0.5
    with vellix.open_file(path, "w") as f:
        f.create_table("/", "t", ROWS, filters=vellix.Filters(5, "lzo", shuffle=True),
                       chunkshape=(64,)).append(rows)


def _three(first):
    new = np.zeros(3, ROWS)
    new["a"] = [first, first - 1, first - 2]
    return new


@pytest.mark.parametrize("make", [_h5py_table, _lzo_table], ids=["shuffle", "lzo-shuffle"])
@pytest.mark.parametrize("mask", ["codec", 3, 0xFFFFFFFF])
@pytest.mark.parametrize("before", ["modify", "read", "nothing"])
def test_a_table_write_after_write_chunk_keeps_every_row(tmp_path, make, mask, before):
    path = tmp_path / "t.h5"
    make(path)
    with vellix.open_file(path, "a") as f:
        t = f.get_node("/t")
        want = t.read()
        if before == "modify":  # the table's write check learns chunk 0 (in rowcore)
            t.modify_rows(2, rows=_three(-1))
            want[2:5] = _three(-1)
        elif before == "read":
            t.read(0, 10)
        plain = want[:64].copy()
        plain["a"][10] = 999
        want[10]["a"] = 999
        stored = plain.tobytes()
        if mask == "codec" and make is _lzo_table:  # LZO skipped: the shuffle's bytes
            mask = 2
            stored = np.ascontiguousarray(
                plain.view(np.uint8).reshape(-1, ROWS.itemsize).T).tobytes()
        elif mask == "codec":  # the shuffle, the only filter, skipped
            mask = 1
        t.write_chunk((0,), stored, filter_mask=mask)  # in nodecore
        t.modify_rows(5, rows=_three(-4))  # in rowcore: must see the chunk stored masked
        want[5:8] = _three(-4)
        np.testing.assert_array_equal(t.read(), want)
    with vellix.open_file(path, "r") as f:
        np.testing.assert_array_equal(f.get_node("/t").read(), want)
    if make is _h5py_table:  # h5py has no LZO filter
        a, b = h5py_json(_H5PY_ROWS, str(path))
        assert a == want["a"].tolist() and b == want["b"].tolist()
