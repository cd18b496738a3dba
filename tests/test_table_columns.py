"""Whole columns read with Table.col: every kind of column (nested, multi-dimensional, whole
nested groups, time values) equals the NumPy column of the rows written, whatever the filter,
for tables created here or opened from a file, with a last partial chunk, buffers of one or
several chunks, and rows still waiting in a Row; Blosc2 frames are proven decoded where they
may be, and never when BLOSC2_FILTER asks for HDF5 or the stored rows are not the memory
rows."""

import sys

import numpy as np
import pytest

import vellix
from vellix import kitcore, rowcore
from vellix.array import Filters
from vellix.description import Col

COLUMNS = {
    "i1": Col.from_type("int8", pos=0),
    "u8": Col.from_type("uint64", pos=1),
    "grid": Col.from_type("float32", shape=(2, 3), pos=2),
    "c16": Col.from_type("complex128", pos=3),
    "when": Col.from_type("time64", pos=4),
    "s": Col.from_kind("string", 5, pos=5),
    "b": Col.from_type("bool", pos=6),
    "nest": {"_v_pos": 7, "x": Col.from_type("float64", pos=0),
             "deep": {"_v_pos": 1, "k": Col.from_type("int16", pos=0),
                      "v": Col.from_type("int32", shape=(3,), pos=1)}},
}
NAMES = ["i1", "u8", "grid", "c16", "when", "s", "b", "nest", "nest/x", "nest/deep",
         "nest/deep/k", "nest/deep/v"]
NROWS = 700      # 10 chunks of 64 rows and a last one of 60
CHUNK = 64


def fill(dtype, n, start=0):
    r = np.zeros(n, dtype)
    i = np.arange(start, start + n)
    r["i1"] = i % 100 - 50
    r["u8"] = i * 2 ** 40 + 3
    r["grid"] = (i[:, None, None] + np.arange(6).reshape(2, 3) / 8).astype("f4")
    r["c16"] = i * (1 - 3j)
    r["when"] = 1.6e9 + i * 0.125
    r["s"] = [b"s%d" % k for k in i]
    r["b"] = i % 3 == 0
    r["nest"]["x"] = i / 7
    r["nest"]["deep"]["k"] = -i
    r["nest"]["deep"]["v"] = i[:, None] * np.array([1, -1, 2])
    return r


OTHER_ORDER = "big" if sys.byteorder == "little" else "little"
CASES = [
    # (filters, byteorder, BLOSC2_FILTER, rows a read buffer holds, frames decoded directly)
    (None, None, False, None, False),
    (None, None, False, 3 * CHUNK, False),
    (Filters(4, "zlib"), None, False, 2 * CHUNK, False),
    (Filters(5, "blosc2"), None, False, None, True),
    (Filters(5, "blosc2:zstd", bitshuffle=True), None, False, CHUNK, True),
    (Filters(5, "blosc2"), None, True, 2 * CHUNK, False),
    (Filters(5, "blosc2"), OTHER_ORDER, False, None, False),
]


def case_id(case):
    filters, order, forced, buf, _ = case
    return "-".join([filters.complib if filters else "none", order or "native",
                     "forced" if forced else "", "buf%s" % buf if buf else ""]).strip("-")


@pytest.mark.parametrize("opened", [False, True], ids=["created", "opened"])
@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_col_equals_the_numpy_column_of_the_rows(tmp_path, monkeypatch, case, opened):
    filters, order, forced, buf, direct = case
    monkeypatch.delenv("BLOSC2_FILTER", raising=False)
    path = tmp_path / "t.h5"
    f = vellix.open_file(path, "w")
    t = f.create_table("/", "t", COLUMNS, filters=filters, chunkshape=CHUNK, byteorder=order)
    rows = fill(t._v_dtype, NROWS)
    t.append(rows[:NROWS - 5])
    # Rows still waiting in the Row are saved before the column is read.
    row = t.row
    for rec in rows[NROWS - 5:]:
        for name in ("i1", "u8", "grid", "c16", "when", "s", "b", "nest/x", "nest/deep/k",
                     "nest/deep/v"):
            row[name] = kitcore.get_nested_field(rec, name)
        row.append()
    if opened:
        f.close()
        f = vellix.open_file(path, "r")
        t = f.get_node("/t")
    if forced:
        monkeypatch.setenv("BLOSC2_FILTER", "1")
    if buf:
        t.nrowsinbuf = buf
    try:
        for name in NAMES:
            before = rowcore._direct_stats()
            got = t.col(name)
            decoded = rowcore._direct_stats()[0] - before[0]
            want = kitcore.get_nested_field(rows, name)
            assert got.dtype == want.dtype and got.shape == want.shape, name
            assert got.flags.c_contiguous
            np.testing.assert_array_equal(got, want, err_msg=name)
            np.testing.assert_array_equal(got, kitcore.get_nested_field(t.read(), name))
            # Every chunk decoded from its frame where that may be done (time values go
            # through whole rows, which an opened table reads through HDF5).
            if direct and not (opened and name == "when"):
                assert decoded == -(-NROWS // CHUNK), name
            elif not direct:
                assert decoded == 0, name
    finally:
        f.close()


def test_col_of_an_empty_table(tmp_path):
    with vellix.open_file(tmp_path / "t.h5", "w") as f:
        t = f.create_table("/", "t", COLUMNS, filters=Filters(5, "blosc2"), chunkshape=CHUNK)
        assert t.col("grid").shape == (0, 2, 3)
        assert t.col("nest/x").dtype == np.float64 and len(t.col("nest/x")) == 0


@pytest.mark.parametrize("offset, cell", [(-1, 8), (0, 10 ** 6), (10 ** 6, 1)])
def test_read_field_refuses_cells_outside_a_row(tmp_path, offset, cell):
    # The native reader never writes past the result nor reads past a row.
    with vellix.open_file(tmp_path / "t.h5", "w") as f:
        t = f.create_table("/", "t", COLUMNS, chunkshape=CHUNK)
        t.append(fill(t._v_dtype, 10))
        with pytest.raises((ValueError, OverflowError)):
            t._read_field(0, 10, offset, np.empty((10, cell), "u1"))
        with pytest.raises(ValueError, match="room"):
            t._read_field(0, 10, 0, np.empty(9, "i1"))
        with pytest.raises(ValueError, match="contiguous"):
            t._read_field(0, 10, 0, np.empty((10, 2), "i1")[:, :1])


def test_col_of_an_opened_table_sees_rows_written_since(tmp_path):
    # An opened table writes through HDF5 (its chunk cache may hold them unwritten) while
    # col decodes the stored frames itself: it must see every row written before it.
    dt = np.dtype([("a", "<i8"), ("b", "<f8")])
    path = tmp_path / "t.h5"
    rows = np.zeros(1000, dt)
    rows["a"] = np.arange(1000)
    with vellix.open_file(path, "w") as f:
        f.create_table("/", "t", dt, filters=Filters(5, "blosc2"), chunkshape=100).append(rows)
    with vellix.open_file(path, "a") as f:
        t = f.get_node("/t")
        new = np.zeros(250, dt)
        new["a"] = -np.arange(1, 251)
        t.modify_rows(120, 370, 1, new)
        rows[120:370] = new
        before = rowcore._direct_stats()
        np.testing.assert_array_equal(t.col("a"), rows["a"])
        assert rowcore._direct_stats()[0] - before[0] == 10
        t.append(new[:30])
        np.testing.assert_array_equal(t.col("a"), np.concatenate([rows["a"], new["a"][:30]]))
