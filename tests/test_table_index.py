"""Indexes of table columns: queries answered by a fresh index give the row numbers NumPy
finds on the same column (after the file is reopened), stale indexes (appended, modified or
removed rows, a mark kept in the file) answer nothing and the queries scan instead, and the
chunk map the indexed row loop follows never skips a chunk holding a match."""

import numpy as np
import pytest

import vellix
from vellix.description import Col
from vellix.index import Index, StaleIndexError

from oracles import h5py_json

CS, SS = 8, 64
NROWS = 3 * SS + 37  # three full slices and a last, shorter one
CHUNKROWS = 20

# (column type given to the table, dtype of the values in memory)
TYPES = [("bool", "bool"), ("int8", "i1"), ("uint8", "u1"), ("int16", "i2"), ("uint16", "u2"),
         ("int32", "i4"), ("uint32", "u4"), ("int64", "i8"), ("uint64", "u8"),
         ("float16", "f2"), ("float32", "f4"), ("float64", "f8"), ("longdouble", "g"),
         ("time32", "i4"), ("time64", "f8"), ("string", "S3")]

# Byte strings ordered by all their bytes (an embedded NUL counts, trailing ones do not).
STRINGS = [b"", b"a", b"a\x00b", b"a\x00", b"ab", b"abc", b"abd", b"b", b"ba", b"\xff\xff\xff", b"zz"]


def column_values(dtype, n, rng):
    dt = np.dtype(dtype)
    if dt.kind == "b":
        return rng.integers(0, 2, size=n).astype(bool)
    if dt.kind == "S":
        return np.array([STRINGS[i] for i in rng.integers(0, len(STRINGS), size=n)], dt)
    if dt.kind in "iu":
        info = np.iinfo(dt)
        v = rng.integers(0, 40, size=n).astype(dt)
        v[:3] = info.min, info.max, info.max - 1
        if dt == np.uint64:
            v[3:n // 2] = rng.integers(2 ** 63, 2 ** 63 + 40, size=n // 2 - 3, dtype=np.uint64)
        return v
    v = (rng.integers(-40, 40, size=n) / 4).astype(dt)
    v[:5] = [np.inf, -np.inf, -0.0, 0.0, np.nan]
    v[rng.integers(0, n, size=n // 20)] = np.nan
    return v


def limits(dtype):
    """(lo, hi, lo_incl, hi_incl) of the queries run on a column of `dtype`."""
    dt = np.dtype(dtype)
    if dt.kind == "b":
        return [(0, 0, True, True), (1, None, True, True), (None, 0, True, False)]
    if dt.kind == "S":  # limits longer than the column, with NULs, between and at values
        return [(b"a", b"ab", True, True), (b"a", b"ab", False, False), (b"a\x00", b"abcd", True, True),
                (None, b"a\x00b", True, False), (b"abc\x00", None, False, True), (b"b", b"b", True, True),
                (b"", b"", True, True), (b"zz", b"a", True, True), (b"\xff", None, True, True),
                (b"aa", b"ab\x00\x00", True, True)]
    if dt.kind in "iu":
        info = np.iinfo(dt)
        q = [(3, 17, True, True), (3, 17, False, False), (None, 10, True, True),
             (-5, 2.5, True, True), (10.5, 10.7, True, True), (20, 10, True, True),
             (int(info.max) - 1, None, True, True), (None, int(info.min), True, True)]
        if dt == np.uint64:
            q += [(2 ** 63, 2 ** 63 + 20, True, False), (-1, 2 ** 64 + 5, True, True)]
        return q
    return [(-2.5, 3.25, True, True), (-2.5, 3.25, False, False), (None, 0.0, True, True),
            (-0.0, 0.0, True, True), (-np.inf, np.inf, True, True), (float("nan"), 1.0, True, True),
            (1.0, 1.0, True, True), (0.1, 0.3, True, True)]


def condition(name, lo, hi, lo_incl, hi_incl):
    """The condition text of a range query on the column `name` (limits come in condvars)."""
    parts = []
    if lo is not None:
        parts.append("(%s %s lo)" % (name, ">=" if lo_incl else ">"))
    if hi is not None:
        parts.append("(%s %s hi)" % (name, "<=" if hi_incl else "<"))
    return " & ".join(parts), {"lo": lo, "hi": hi}


def numpy_rows(values, lo, hi, lo_incl, hi_incl):
    mask = np.ones(len(values), bool)
    if lo is not None:
        mask &= (values >= lo) if lo_incl else (values > lo)
    if hi is not None:
        mask &= (values <= hi) if hi_incl else (values < hi)
    return np.flatnonzero(mask)


@pytest.fixture
def index_calls(monkeypatch):
    """The number of queries an index answered."""
    calls = []
    original = Index.get_where_list

    def counted(self, *args, **kwargs):
        calls.append(self._v_pathname)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(Index, "get_where_list", counted)
    return calls


def make_table(path, coltype, values, other=None):
    col = Col.from_type(coltype, pos=0) if coltype.startswith("time") \
        else Col.from_dtype(np.dtype(values.dtype), pos=0)
    desc = {"c": col, "other": Col.from_dtype(np.dtype("i4"), pos=1),
            "pos": {"x": Col.from_dtype(np.dtype("f8"), pos=0), "y": Col.from_dtype(np.dtype("i2"), pos=1)}}
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", desc, chunkshape=CHUNKROWS)
        rows = np.zeros(len(values), t._v_dtype)
        rows["c"] = values
        rows["other"] = np.arange(len(values)) % 7
        rows["pos"]["x"] = np.linspace(-1, 1, len(values)) if other is None else other
        rows["pos"]["y"] = np.arange(len(values)) % 5
        t.append(rows)
        t.create_index("c", slicesize=SS, chunksize=CS)
    return rows


@pytest.mark.parametrize("coltype, dtype", TYPES, ids=[t for t, _ in TYPES])
def test_indexed_query_matches_numpy(tmp_path, coltype, dtype, index_calls):
    rng = np.random.default_rng(abs(hash(coltype)) % 1000)
    values = column_values(dtype, NROWS, rng)
    if coltype == "time64":  # stored as seconds and microseconds: finite values only
        values = np.where(np.isfinite(values), values, 1.5)
    path = tmp_path / "t.h5"
    rows = make_table(path, coltype, values)
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        assert list(t.colindexes) == ["c"]
        idx = t.colindexes["c"]
        assert not idx.dirty and idx.owner_nrows == NROWS and idx.sorted.nrows == 3
        col = t.read(field="c")
        assert col.dtype == np.dtype(dtype)
        np.testing.assert_array_equal(col, rows["c"])
        for lim in limits(dtype):
            cond, condvars = condition("c", *lim)
            expected = numpy_rows(values, *lim)
            n = len(index_calls)
            got = t.get_where_list(cond, condvars)
            assert len(index_calls) == n + 1, cond  # answered by the index
            assert got.dtype == np.int64
            np.testing.assert_array_equal(got, expected, err_msg="%s %r" % (cond, lim))
            # A row range of the table: the index's answer cut to start:stop:step.
            got = t.get_where_list(cond, condvars, start=5, stop=NROWS - 9, step=3)
            sel = np.arange(5, NROWS - 9, 3)
            np.testing.assert_array_equal(got, sel[np.isin(sel, expected)])


@pytest.mark.parametrize("text, expected", [
    ("c > 20", lambda r: r["c"] > 20),
    ("(c >= 5) & (c < 9)", lambda r: (r["c"] >= 5) & (r["c"] < 9)),
    ("  10 < c ", lambda r: r["c"] > 10),
    ("c == 7", lambda r: r["c"] == 7),
    ("(c > 5) & (other == 3)", lambda r: (r["c"] > 5) & (r["other"] == 3)),   # two columns: a scan
    ("(c < 3) | (c > 30)", lambda r: (r["c"] < 3) | (r["c"] > 30)),           # not one range: a scan
    ("pos__x < -0.5", lambda r: r["pos"]["x"] < -0.5),                       # nested, not indexed
    ("pos__y + other == 4", lambda r: r["pos"]["y"] + r["other"] == 4),
])
@pytest.mark.parametrize("bufrows", [1000, 7])
def test_conditions_indexed_or_scanned(tmp_path, text, expected, bufrows, index_calls):
    values = column_values("i8", NROWS, np.random.default_rng(3))
    path = tmp_path / "t.h5"
    rows = make_table(path, "int64", values)
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        t.nrowsinbuf = bufrows  # scans read several buffers
        mask = expected(rows)
        np.testing.assert_array_equal(t.get_where_list(text), np.flatnonzero(mask))
        np.testing.assert_array_equal(t.get_where_list(text, start=11, step=4),
                                      np.flatnonzero(mask[11::4]) * 4 + 11)
        assert t.get_where_list(text, start=50, stop=50).tolist() == []
        uses_index = text in ("c > 20", "(c >= 5) & (c < 9)", "  10 < c ", "c == 7")
        assert len(index_calls) == (2 if uses_index else 0)
        assert (t._where_index(text) is not None) == uses_index


def test_nested_column_index(tmp_path, index_calls):
    rng = np.random.default_rng(5)
    x = rng.normal(size=NROWS)
    x[::17] = np.nan
    path = tmp_path / "t.h5"
    rows = make_table(path, "int64", np.arange(NROWS), other=x)
    with vellix.open_file(path, "a") as f:
        t = f.get_node("/t")
        idx = t.create_index("pos/x", slicesize=SS, chunksize=CS)
        assert idx._v_pathname == "/_i_t/pos__x"
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        assert sorted(t.colindexes) == ["c", "pos/x"]
        for lo, hi in [(-0.5, 0.25), (1.0, 9.0), (-9.0, -2.0)]:
            got = t.get_where_list("(pos__x >= lo) & (pos__x < hi)", {"lo": lo, "hi": hi})
            np.testing.assert_array_equal(got, np.flatnonzero((x >= lo) & (x < hi)))
        assert len(index_calls) == 3
        # The spelling `where` takes ("pos/x") is answered by the same index, and the
        # indexed row loop visits exactly NumPy's rows.
        for lo, hi in [(-0.5, 0.25), (1.0, 9.0)]:
            cond = "(pos/x >= lo) & (pos/x < hi)"
            expected = np.flatnonzero((x >= lo) & (x < hi))
            np.testing.assert_array_equal(t.get_where_list(cond, {"lo": lo, "hi": hi}), expected)
            assert t._where_index(cond, {"lo": lo, "hi": hi}) is not None
            got = [r.nrow for r in t.where(cond, {"lo": lo, "hi": hi})]
            np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(rows["pos"]["x"], x)


def test_unindexable_columns(tmp_path):
    dt = np.dtype([("s", "S3"), ("z", "c16"), ("v", "f4", (2,)), ("i", "i4")])
    rows = np.array([(b"ab", 1j, (1, 2), 1), (b"k3", 2, (3, 4), 2), (b"k3", 0, (0, 0), 3)], dt)
    with vellix.open_file(tmp_path / "t.h5", "w") as f:
        t = f.create_table("/", "t", dt)
        t.append(rows)
        for col in ("z", "v"):
            with pytest.raises(TypeError, match=repr(col)):
                t.create_index(col)
        with pytest.raises(KeyError, match="nope"):
            t.create_index("nope")
        assert t.colindexes == {}
        # Queried all the same: by a scan.
        assert t.get_where_list("(z == 0) | (i == 1)").tolist() == [0, 2]
        assert t.get_where_list("i > 1").tolist() == [1, 2]
        # Bytes and numbers mixed bound no column: left to the scan, which refuses them.
        t.create_index("s")
        assert t.get_where_list("s == key", {"key": b"k3"}).tolist() == [1, 2]
        assert t._where_index("(s > b'a') & (s < 5)") is None
        with pytest.raises(Exception):
            t.get_where_list("(s > b'a') & (s < 5)")
        assert t._where_index("i > b'a'") is None
        assert t._where_index("s > -b'a'") is None
        with pytest.raises(SyntaxError):
            t.get_where_list("i >")
        with pytest.raises(NameError, match="'j'"):
            t.get_where_list("(i > 1) & (j < 2)")
        assert t.get_where_list("sqrt(i) > 1.5").tolist() == [2]
    with vellix.open_file(tmp_path / "t.h5", "r") as f:
        with pytest.raises(Exception, match="read-only|writable|mode"):
            f.get_node("/t").create_index("i")


def _modify(t, rows):
    changed = rows[40:60].copy()
    changed["c"] = 1000 + np.arange(20)
    t.modify_rows(40, rows=changed)
    rows[40:60] = changed
    return rows


def _remove(t, rows):
    t.remove_rows(10, 30)
    return np.concatenate([rows[:10], rows[30:]])


def _append(t, rows):
    more = rows[:15].copy()
    more["c"] = 2000
    t.append(more)
    return np.concatenate([rows, more])


def _remove_then_append(t, rows):
    # The row count ends where it was: only the marks tell the index is stale.
    rows = _remove(t, rows)
    more = rows[:20].copy()
    more["c"] = 3000
    t.append(more)
    return np.concatenate([rows, more])


@pytest.mark.parametrize("change", [_append, _modify, _remove, _remove_then_append],
                         ids=["append", "modify", "remove", "remove+append"])
def test_stale_after_change(tmp_path, change, index_calls):
    values = np.random.default_rng(9).integers(0, 50, NROWS)
    path = tmp_path / "t.h5"
    rows = make_table(path, "int64", values)
    queries = ["(c >= 10) & (c <= 20)", "c > 999", "c < 5"]
    with vellix.open_file(path, "a") as f:
        t = f.get_node("/t")
        rows = change(t, rows)
        idx = t.colindexes["c"]
        assert idx.dirty
        for q in queries:  # right by a scan
            np.testing.assert_array_equal(t.get_where_list(q), np.flatnonzero(eval(q, {"c": rows["c"]})))
            assert t._where_index(q) is None
        assert index_calls == []
    with vellix.open_file(path, "r") as f:  # the mark is in the file
        t = f.get_node("/t")
        idx = t.colindexes["c"]
        assert idx.dirty
        with pytest.raises(StaleIndexError):
            idx.get_where_list(10, 20, owner_nrows=t.nrows)
        index_calls.clear()
        np.testing.assert_array_equal(t.get_where_list(queries[0]),
                                      np.flatnonzero((rows["c"] >= 10) & (rows["c"] <= 20)))
        assert index_calls == []
    with vellix.open_file(path, "a") as f:
        t = f.get_node("/t")
        t.reindex()
        idx = t.colindexes["c"]
        assert not idx.dirty and idx.owner_nrows == len(rows) == t.nrows
        assert idx.sorted.shape[1] == SS and idx.sorted.chunkshape[1] == CS
        for q in queries:
            np.testing.assert_array_equal(t.get_where_list(q), np.flatnonzero(eval(q, {"c": rows["c"]})))
        assert len(index_calls) == len(queries)


def test_recreate_rebuilds(tmp_path, index_calls):
    values = np.arange(NROWS) % 50
    path = tmp_path / "t.h5"
    rows = make_table(path, "int64", values)
    with vellix.open_file(path, "a") as f:
        t = f.get_node("/t")
        rows = _modify(t, rows)
        assert t.colindexes["c"].dirty
        t.create_index("c", slicesize=SS, chunksize=CS)
        assert not t.colindexes["c"].dirty
        np.testing.assert_array_equal(t.get_where_list("c >= 1000"), np.arange(40, 60))
        assert len(index_calls) == 1


@pytest.mark.parametrize("keys, stale", [
    ({"c"}, {"c"}), ({0}, {"c"}), ({"pos"}, {"pos/x"}), ({"pos/x"}, {"pos/x"}),
    ({"pos/y", "other"}, set()), ({3.5}, {"c", "pos/x"}),
])
def test_row_updates_mark_their_columns(tmp_path, keys, stale):
    path = tmp_path / "t.h5"
    make_table(path, "int64", np.arange(NROWS))
    with vellix.open_file(path, "a") as f:
        t = f.get_node("/t")
        t.create_index("pos/x", slicesize=SS, chunksize=CS)
        t._mark_columns_as_dirty(keys)
        assert {c for c, idx in t.colindexes.items() if idx.dirty} == stale


@pytest.mark.parametrize("text", ["c > 45", "(c >= 10) & (c < 12)", "c == 3", "c < -1", "c >= 0"])
@pytest.mark.parametrize("start, stop", [(None, None), (0, NROWS), (25, 190), (41, 42), (100, 60)])
def test_where_index_chunk_map(tmp_path, text, start, stop):
    values = np.random.default_rng(11).integers(0, 50, NROWS)
    values[100:160] = 99  # chunks without any match for most conditions
    path = tmp_path / "t.h5"
    make_table(path, "int64", values)
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        cmap = t._where_index(text, None, start, stop)
        assert cmap.dtype == np.uint8 and cmap.shape == (-(-NROWS // CHUNKROWS),)
        match = eval(text, {"c": values})
        lo, hi, _ = slice(start, stop).indices(NROWS)
        inrange = np.zeros(NROWS, bool)
        inrange[lo:hi] = True
        # Every chunk flagged 0 holds no match in the range; every chunk holding one is flagged.
        expected = np.zeros(len(cmap), np.uint8)
        expected[np.flatnonzero(match & inrange) // CHUNKROWS] = 1
        np.testing.assert_array_equal(cmap, expected)


def test_where_index_without_index(tmp_path):
    path = tmp_path / "t.h5"
    make_table(path, "int64", np.arange(NROWS))
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        assert t._where_index("other > 3") is None           # no index
        assert t._where_index("(c > 3) & (other > 3)") is None  # two columns
        assert t._where_index("c > x", {"x": 4}) is not None
        assert t._where_index("c != 3") is None              # not a range


@pytest.mark.parametrize("leave", ["remove", "rename"])
def test_index_left_by_another_node_is_not_used(tmp_path, leave, index_calls):
    # The index group is named after the table: a new table of the same name and row count
    # must not be answered by the old table's index.
    path = tmp_path / "t.h5"
    make_table(path, "int64", np.zeros(NROWS, np.int64))
    with vellix.open_file(path, "a") as f:
        if leave == "remove":
            f.remove_node("/t")
        else:
            f.rename_node("/t", "old")
        t = f.create_table("/", "t", np.dtype([("c", "i8"), ("other", "i4")]), chunkshape=CHUNKROWS)
        t.append(np.array([(5, 0)] * NROWS, t._v_dtype))
        if leave == "rename":
            # An index group left under the old name, as files written before indexes moved
            # with their table hold it.
            assert f.root._g_child_kind("_i_t") == "NoSuchNode"
            f.rename_node("/_i_old", "_i_t")
            assert f.get_node("/_i_t/c") is not None
        else:
            assert f.root._g_child_kind("_i_t") == "NoSuchNode"  # removed with its table
        assert t.colindexes == {} and t._where_index("c == 5") is None
        np.testing.assert_array_equal(t.get_where_list("c == 5"), np.arange(NROWS))
        assert t.get_where_list("c == 0").tolist() == []
        assert index_calls == []
        t.create_index("c", slicesize=SS, chunksize=CS)  # replaces the old group
        np.testing.assert_array_equal(t.get_where_list("c == 5"), np.arange(NROWS))
        assert len(index_calls) == 1
    with vellix.open_file(path, "r") as f:
        assert list(f.get_node("/t").colindexes) == ["c"]


def test_big_endian_table(tmp_path, index_calls):
    dt = np.dtype([("c", ">f8"), ("i", ">u8")])
    rows = np.zeros(NROWS, dt)
    rows["c"] = np.linspace(-3, 3, NROWS)
    rows["i"] = np.uint64(2 ** 63) + (np.arange(NROWS) % 17).astype(np.uint64)
    with vellix.open_file(tmp_path / "t.h5", "w") as f:
        t = f.create_table("/", "t", dt, byteorder="big", chunkshape=CHUNKROWS)
        t.append(rows)
        t.create_index("c", slicesize=SS, chunksize=CS)
        t.create_index("i", slicesize=SS, chunksize=CS)
    with vellix.open_file(tmp_path / "t.h5", "r") as f:
        t = f.get_node("/t")
        assert t.byteorder == "big"
        np.testing.assert_array_equal(t.get_where_list("(c > 0.5) & (c <= 1)"),
                                      np.flatnonzero((rows["c"] > 0.5) & (rows["c"] <= 1)))
        np.testing.assert_array_equal(t.get_where_list("i == x", {"x": 2 ** 63 + 3}),
                                      np.flatnonzero(rows["i"] == 2 ** 63 + 3))
        assert len(index_calls) == 2


H5PY_INDEX_CHECK = """
import json, sys
import numpy as np, h5py
out = {}
with h5py.File(sys.argv[1], "r") as f:
    t = f["t"]
    token = int(t.attrs["INDEX_TOKEN"])
    for col, field in (("c", ("c",)), ("pos__x", ("pos", "x"))):
        g = f["_i_t"][col]
        column = t[field[0]] if len(field) == 1 else t[field[0]][field[1]]
        sorted_, indices = g["sorted"][...], g["indices"][...]
        lr_sorted, lr_indices = g["sortedLR"][...], g["indicesLR"][...]
        rows = np.concatenate([indices.reshape(-1), lr_indices])
        vals = np.concatenate([sorted_.reshape(-1), lr_sorted])
        keep = ~np.isnan(column)
        out[col] = {
            "dirty": int(g.attrs["dirty"]),
            "token": int(g.attrs["owner_token"]) == token,
            "owner_nrows": int(g.attrs["owner_nrows"]),
            "permutation": sorted(rows.tolist()) == np.flatnonzero(keep).tolist(),
            "values": bool(np.array_equal(column[rows], vals)),
            "slices_sorted": bool(all(np.all(r[:-1] <= r[1:]) for r in list(sorted_) + [lr_sorted])),
            "bounds": bool(np.array_equal(g["bounds"][...], sorted_[:, 8::8])),
        }
print(json.dumps(out))
"""


def test_index_read_by_h5py(tmp_path):
    # The indexes as another HDF5 reader sees them, after a change and a rebuild.
    x = np.random.default_rng(13).normal(size=NROWS)
    x[::23] = np.nan
    path = tmp_path / "t.h5"
    make_table(path, "float64", np.random.default_rng(14).normal(size=NROWS), other=x)
    with vellix.open_file(path, "a") as f:
        t = f.get_node("/t")
        t.create_index("pos/x", slicesize=SS, chunksize=CS)
        t.remove_rows(0, 50, 7)
        t.reindex()
        nrows = t.nrows
    assert nrows == NROWS - 8
    got = h5py_json(H5PY_INDEX_CHECK, path)
    expected = {"dirty": 0, "token": True, "owner_nrows": nrows, "permutation": True,
                "values": True, "slices_sorted": True, "bounds": True}
    assert got == {"c": expected, "pos__x": expected}


def test_indexed_loop_with_chunks_that_do_not_divide_the_buffer(tmp_path):
    # The row loop reads whole chunks into its buffer in indexed mode: a chunk shape that
    # does not divide the default buffer still gives NumPy's rows.
    dt = np.dtype([("id", "<i4"), ("v", "<f8")])
    rows = np.zeros(50_000, dt)
    rows["id"] = np.arange(len(rows))
    rows["v"] = np.random.default_rng(3).random(len(rows))
    with vellix.open_file(tmp_path / "t.h5", "w") as f:
        t = f.create_table("/", "t", dt, chunkshape=777)
        t.append(rows)
        t.create_index("v")
        assert t.nrowsinbuf % 777 == 0
        cond = "(v > 0.25) & (v <= 0.26)"
        assert t._where_index(cond) is not None
        got = [r["id"] for r in t.where(cond)]
        np.testing.assert_array_equal(got, np.flatnonzero((rows["v"] > 0.25) & (rows["v"] <= 0.26)))


@pytest.mark.parametrize("change", ["remove", "rename", "move"])
def test_index_group_follows_its_table(tmp_path, change, index_calls):
    # Removing a table removes its hidden index group; renaming or moving it takes the
    # group along, and the index keeps answering under the new name.
    dt = np.dtype([("v", "<f8")])
    rows = np.zeros(5000, dt)
    rows["v"] = np.random.default_rng(4).random(len(rows))
    path = tmp_path / "t.h5"
    with vellix.open_file(path, "w") as f:
        f.create_group("/", "g")
        t = f.create_table("/", "t", dt, chunkshape=500)
        t.append(rows)
        t.create_index("v")
        if change == "remove":
            f.remove_node("/t")
        elif change == "rename":
            f.rename_node("/t", "u")
        else:
            f.move_node("/t", "/g", "u")
    with vellix.open_file(path, "r") as f:
        names = {p for p in (n._v_pathname for n in f.walk_nodes())}
        assert not any(p.startswith("/_i_t") for p in names), sorted(names)
        if change != "remove":
            where, group = {"rename": ("/u", "/_i_u"), "move": ("/g/u", "/g/_i_u")}[change]
            assert group in names, sorted(names)
            t = f.get_node(where)
            got = t.get_where_list("(v > 0.5) & (v < 0.51)")
            np.testing.assert_array_equal(got, np.flatnonzero((rows["v"] > 0.5) & (rows["v"] < 0.51)))
            assert index_calls, "the moved index answered"
