"""Damaged indexes: one row number in the stored data of an index array changed (as a bit flip
or a stray write leaves it), so that the index answers a row past the end of its table, or a
negative one.  Such an answer is never believed: every indexed query path (get_where_list,
read_where, where; with or without start/stop/step) raises one error naming the column, and
the table's reindex() rebuilds what the error says is damaged.  The row numbers are found and
patched in the file's bytes where h5py (in a subprocess) locates the array's chunks."""

import struct

import numpy as np
import pytest

import vellix
from vellix.description import Col
from vellix.exceptions import HDF5ExtError
from vellix.index import create_index, open_index

from oracles import h5py_json

N = 300
SS, CS = 64, 16  # four full slices (the "indices" array) and a last row of 44 ("indicesLR")
LO, HI = 10, 40

# Where a row number's chunk lies in the file and where the row number lies in the chunk.
_LOCATE = r"""
import json, sys
import h5py
import numpy as np
path, name, row = sys.argv[1], sys.argv[2], int(sys.argv[3])
with h5py.File(path, "r") as f:
    d = f[name]
    data = d[...]
    at = tuple(int(i[0]) for i in np.nonzero(data == row))
    corner = tuple(a - a % c for a, c in zip(at, d.chunks))
    info = d.id.get_chunk_info_by_coord(corner)
    within = int(np.ravel_multi_index(tuple(a - c for a, c in zip(at, corner)), d.chunks))
    print(json.dumps({"offset": int(info.byte_offset) + within * d.dtype.itemsize,
                      "filtered": int(d.id.get_create_plist().get_nfilters())}))
"""


def column_values():
    return (np.arange(N) * 7 % N).astype(np.int32)  # a permutation: sorting moves every row


def write_table(path):
    desc = {"i4": Col.from_dtype(np.dtype("i4"), pos=0),
            "pos": {"x": Col.from_dtype(np.dtype("f8"), pos=0)}}
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", desc, chunkshape=(32,))
        rows = np.zeros(N, t._v_dtype)
        rows["i4"] = column_values()
        rows["pos"]["x"] = column_values()
        t.append(rows)
        for col in ("i4", "pos/x"):
            t.create_index(col, slicesize=SS, chunksize=CS)


_located = {}


def patch_row(path, array, row, damaged):
    """Replace the row number `row` in the stored data of the index array `array` (a path)
    of the file at `path` by `damaged`."""
    raw = bytearray(path.read_bytes())
    key = (bytes(raw), array, row)
    if key not in _located:  # the same file is damaged in many ways
        _located[key] = h5py_json(_LOCATE, path, array, row)
    where = _located[key]
    assert where["filtered"] == 0  # index arrays are stored as they are: int64, little-endian
    assert struct.unpack_from("<q", raw, where["offset"])[0] == row
    struct.pack_into("<q", raw, where["offset"], damaged)
    path.write_bytes(bytes(raw))


def matching_row(in_last_row):
    """A row of the table that the query answers, kept by the index's last row or by one of
    its full slices."""
    values = column_values()
    rows = [r for r in np.flatnonzero((values >= LO) & (values < HI))
            if (r >= (N // SS) * SS) == in_last_row]
    return int(rows[0])


PATHS = {
    "get_where_list": lambda t, cond, kw: t.get_where_list(cond, **kw),
    "read_where": lambda t, cond, kw: t.read_where(cond, **kw),
    "where": lambda t, cond, kw: [r.nrow for r in t.where(cond, **kw)],
}
RANGES = [{}, {"start": 0, "stop": N, "step": 2}, {"start": 5, "stop": 200, "step": 3},
          {"stop": 100}]


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    path = tmp_path_factory.mktemp("damaged") / "table.h5"
    write_table(path)
    return path.read_bytes()


@pytest.mark.parametrize("kw", RANGES, ids=["all", "step2", "start5step3", "stop100"])
@pytest.mark.parametrize("query", sorted(PATHS))
@pytest.mark.parametrize("damaged", [N, N + 77, 4398046511372, -5],
                         ids=["end", "past", "bitflip", "negative"])
@pytest.mark.parametrize("array", ["indices", "indicesLR"])
@pytest.mark.parametrize("col", ["i4", "pos/x"])
def test_rows_outside_the_table_raise(tmp_path, written, col, array, damaged, query, kw):
    path = tmp_path / "damaged.h5"
    path.write_bytes(written)
    patch_row(path, "/_i_t/%s/%s" % (col.replace("/", "__"), array), matching_row(array == "indicesLR"),
              damaged)
    cond = "(%s >= %d) & (%s < %d)" % (col, LO, col, HI)
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        with pytest.raises(HDF5ExtError) as err:
            PATHS[query](t, cond, kw)
        text = str(err.value)
        assert text.startswith("the index of the column %r of ``/t`` is damaged: it answers row %d"
                               % (col, damaged)), text
        assert "create_index(%r) or reindex()" % col in text
        # The other column's index is intact, and so is a query the scan answers.
        other = "pos/x" if col == "i4" else "i4"
        expected = np.flatnonzero((column_values() >= LO) & (column_values() < HI))
        assert np.array_equal(t.get_where_list("(%s >= %d) & (%s < %d)" % (other, LO, other, HI)),
                              expected)
        assert np.array_equal(t.get_where_list("(%s >= %d) & (%s < %d) & (%s >= 0)"
                                               % (col, LO, col, HI, other)), expected)


def test_reindex_mends_a_damaged_index(tmp_path, written):
    path = tmp_path / "damaged.h5"
    path.write_bytes(written)
    patch_row(path, "/_i_t/i4/indices", matching_row(False), N + 77)
    cond = "(i4 >= %d) & (i4 < %d)" % (LO, HI)
    with vellix.open_file(path, "a") as f:
        t = f.get_node("/t")
        with pytest.raises(HDF5ExtError, match="damaged"):
            t.get_where_list(cond)
        t.reindex()
        expected = np.flatnonzero((column_values() >= LO) & (column_values() < HI))
        assert np.array_equal(t.get_where_list(cond), expected)
        assert np.array_equal(t.read_where(cond)["i4"], column_values()[expected])
        assert [r.nrow for r in t.where(cond)] == list(expected)


def test_damaged_index_of_an_array(tmp_path):
    path = tmp_path / "array.h5"
    values = column_values()
    with vellix.open_file(path, "w") as f:
        create_index(f.create_array("/", "x", obj=values), slicesize=SS, chunksize=CS)
    patch_row(path, "/_i_x/values/indicesLR", matching_row(True), N)
    with vellix.open_file(path, "r") as f:
        idx = open_index(f.get_node("/x"))
        with pytest.raises(HDF5ExtError, match=r"^the index of the column 'values' of ``/x`` is "
                                               r"damaged: it answers row 300, outside its 300 rows; "
                                               r"remove the group ``/_i_x/values``"):
            idx.get_where_list(LO, HI, True, False)
