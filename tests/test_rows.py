"""The Row iterator against NumPy on the same records: row ranges, coordinates,
conditions and chunk maps; field access and column reads; the condition compiler."""

import subprocess
import sys

import numpy as np
import pytest

import vellix
from vellix import rowcore
from vellix.atom import EnumAtom
from vellix.conditions import call_on_recarr, compile_condition
from vellix.description import Col

CHUNK = 4
NBUF = 8


class Described:
    id = Col.from_type("int32", pos=0)
    when = Col.from_type("time64", pos=1)
    color = Col.from_atom(EnumAtom({"red": 1, "green": 2, "blue": 7}, "green", base="int16"), pos=2)
    name = Col.from_kind("string", itemsize=4, pos=3)
    cell = Col.from_type("float32", shape=(2,), pos=4)
    u = Col.from_type("uint16", pos=5)

    class pos:
        _v_pos = 6
        x = Col.from_type("float64", pos=0)
        y = Col.from_type("float32", pos=1)


def records(t, n):
    r = np.zeros(n, t._v_dtype)
    i = np.arange(n)
    r["id"] = i
    r["when"] = 1.7e9 + i * 0.25
    r["color"] = np.array([1, 2, 7])[i % 3]
    r["name"] = [b"n%d" % (k % 5) for k in i]
    r["cell"] = np.stack([i, -i], axis=1)
    r["u"] = (i * 7) % 11
    r["pos"]["x"] = i * 0.5
    r["pos"]["y"] = -i
    return r


def make(tmp_path, n, nbuf=NBUF):
    f = vellix.open_file(tmp_path / "r.h5", "w")
    t = f.create_table("/", "t", Described, chunkshape=CHUNK)
    t.nrowsinbuf = nbuf
    expected = records(t, n)
    if n:
        t.append(expected)
    return f, t, expected


@pytest.fixture(params=[0, 1, 23, 40], ids=lambda n: "rows%d" % n)
def table(tmp_path, request):
    f, t, expected = make(tmp_path, request.param)
    yield t, expected
    f.close()


def ids(it):
    return [r["id"] for r in it]


# --- row ranges ------------------------------------------------------------------

@pytest.mark.parametrize("start, stop, step", [
    (None, None, None), (0, 10, 3), (0, 20, 10), (3, None, 1), (5, 17, 7), (1, None, 20),
    (None, None, -1), (9, None, -1), (None, None, -3), (22, 2, -2), (15, 3, -9), (2, 5, -1),
    (-5, None, None), (None, -3, 2),
])
def test_iterrows_matches_numpy(table, start, stop, step):
    t, expected = table
    assert ids(t.iterrows(start, stop, step)) == expected["id"][start:stop:step].tolist()


def test_iteration_positions_the_row(table):
    t, expected = table
    seen = [(r.nrow, r["pos/x"], r["name"], r[0]) for r in t]
    assert seen == [(i, i * 0.5, b"n%d" % (i % 5), i) for i in range(len(expected))]


@pytest.mark.parametrize("start, stop, step, reads", [
    (0, 10, 3, [0, 4, 8]),
    (0, 20, 10, [0, 8]),
    (9, -1, -1, [6, 2, 0]),
])
def test_general_mode_reads_only_the_buffers_it_needs(tmp_path, start, stop, step, reads):
    f, t, _ = make(tmp_path, 23, nbuf=4)
    calls = []
    orig = type(t)._read_records

    class Spy(type(t)):
        def _read_records(self, s, n, buf):
            calls.append(s)
            return orig(self, s, n, buf)

    t.__class__ = Spy
    row = rowcore.Row(t)
    got = [r.nrow for r in row._iter(start, stop, step)]
    want = list(range(start, stop, step))
    if step < 0:
        want = want[:-1]  # the downward loop stops one row above its stop
    assert got == want and calls == reads
    f.close()


# --- coordinates -------------------------------------------------------------------

@pytest.mark.parametrize("coords", [[7, 2, 5], [3, 3, 0, 3], [22, 0, 11, 1, 9, 9, 20, 4, 5, 6, 7],
                                    [-1, 0], []])
def test_itersequence_matches_numpy(tmp_path, coords):
    f, t, expected = make(tmp_path, 23)
    assert ids(t.itersequence(coords)) == expected["id"][coords].tolist()
    f.close()


@pytest.mark.parametrize("coords", [[23], [0, 40], [-24], [1.5]])
def test_itersequence_refuses_rows_out_of_range(tmp_path, coords):
    f, t, _ = make(tmp_path, 23)
    with pytest.raises(IndexError):
        t.itersequence(coords)
    f.close()


@pytest.mark.parametrize("coords, start, stop, step, want", [
    ([4, 8, 15], 2, -1, -1, [15, 8, 4]),
    (list(range(10)), 0, 10, 3, [0, 3, 6, 9]),
    (list(range(20, 0, -1)), 19, -1, -2, list(range(1, 21, 2))),
])
def test_coordinate_mode_steps(tmp_path, coords, start, stop, step, want):
    f, t, _ = make(tmp_path, 23)
    row = rowcore.Row(t)
    assert [r.nrow for r in row._iter(start, stop, step, coords=np.array(coords))] == want
    f.close()


# --- conditions --------------------------------------------------------------------

CONDITIONS = [
    ("id > 10", None, lambda e: e["id"] > 10),
    ("(pos/x >= lo) & (pos/y > -20)", {"lo": 2.5}, lambda e: (e["pos"]["x"] >= 2.5) & (e["pos"]["y"] > -20)),
    ("when < t0", {"t0": 1.7e9 + 3}, lambda e: e["when"] < 1.7e9 + 3),
    ("color == blue", {"blue": 7}, lambda e: e["color"] == 7),
    ("name == b'n3'", None, lambda e: e["name"] == b"n3"),
    ("name != s", {"s": "n1"}, lambda e: e["name"] != b"n1"),
    ("u > 5", None, lambda e: e["u"] > 5),
    ("id < 0", None, lambda e: e["id"] < 0),
    ("id >= 0", None, lambda e: e["id"] >= 0),
    ("(id % 9) == 0", None, lambda e: e["id"] % 9 == 0),
    ("pos/x/2 > 3", None, lambda e: e["pos"]["x"] / 2 > 3),
]


@pytest.mark.parametrize("condition, condvars, mask", CONDITIONS, ids=[c[0] for c in CONDITIONS])
@pytest.mark.parametrize("start, stop, step", [(None, None, None), (3, 21, 1), (1, None, 3), (0, 40, 10)])
def test_where_and_read_where_match_numpy(table, condition, condvars, mask, start, stop, step):
    t, expected = table
    sel = expected[start:stop:step]
    want = sel["id"][mask(sel)].tolist()
    assert ids(t.where(condition, condvars, start, stop, step)) == want
    assert t.read_where(condition, condvars, "id", start, stop, step).tolist() == want
    assert t._where_condition is None


# Matches spread thin, dense, in runs that leave whole buffers without one, and none.
SPREADS = {
    "thin": lambda i, x: x < 0.05,
    "dense": lambda i, x: x < 0.9,
    "runs": lambda i, x: ((i // 20) % 3 == 1) & (x < 0.5),
    "none": lambda i, x: x > 2.0,
}


@pytest.mark.parametrize("spread", sorted(SPREADS))
@pytest.mark.parametrize("start, stop, step", [(None, None, None), (5, 190, 1), (3, None, 3),
                                               (0, None, 9), (2, 150, 16), (1, None, 7), (0, 205, 200)])
def test_condition_loops_land_on_each_matching_row(tmp_path, spread, start, stop, step):
    # Rows of every buffer are passed over up to the next match: the loop must stand on
    # each matching row (its number, its fields, update() writing it) whatever the step.
    n = 205
    f = vellix.open_file(tmp_path / "c.h5", "w")
    t = f.create_table("/", "t", np.dtype([("id", "<i8"), ("x", "<f8"), ("u", "<i4")]), chunkshape=CHUNK)
    t.nrowsinbuf = NBUF
    rows = np.zeros(n, t._v_dtype)
    rows["id"] = np.arange(n)
    rows["x"] = np.random.default_rng(3).random(n)
    t.append(rows)
    i = np.arange(n)[start:stop:step]
    want = i[SPREADS[spread](i, rows["x"][i])]
    cond = {"thin": "x < 0.05", "dense": "x < 0.9", "runs": "((id // 20) % 3 == 1) & (x < 0.5)",
            "none": "x > 2.0"}[spread]
    got = []
    for r in t.where(cond, None, start, stop, step):
        got.append((r.nrow, r["id"], r["x"]))
        r["u"] = r["id"] + 1
        r.update()
    assert got == [(k, k, rows["x"][k]) for k in want]
    expected = rows.copy()
    expected["u"][want] = want + 1
    np.testing.assert_array_equal(t.read(), expected)
    np.testing.assert_array_equal(t.read_where(cond, None, None, start, stop, step), expected[want])
    f.close()


@pytest.mark.parametrize("field", [None, "id", "cell", "pos", "pos/y", "name", "when"])
@pytest.mark.parametrize("cond, mask", [
    ("u > 2", lambda e: e["u"] > 2),                  # most rows
    ("u == 3", lambda e: e["u"] == 3),                # few, spread out
    ("(id >= 9) & (id < 30)", lambda e: (e["id"] >= 9) & (e["id"] < 30)),  # one run
    ("id >= 0", lambda e: e["id"] >= 0),              # all
    ("id < 0", lambda e: e["id"] < 0),                # none
])
@pytest.mark.parametrize("start, stop, step", [(None, None, None), (2, 37, 1), (1, None, 3), (0, 40, 17)])
def test_read_where_gives_what_numpy_selects(tmp_path, field, cond, mask, start, stop, step):
    # The result grows past the first buffer's worth of rows and is cut to size.
    f, t, expected = make(tmp_path, 40)
    sel = t.read()[start:stop:step]
    want = sel[mask(sel)]
    if field is not None:
        want = want[field] if "/" not in field else want["pos"]["y"]
    got = t.read_where(cond, None, field, start, stop, step)
    assert got.dtype == want.dtype and got.shape == want.shape and got.flags.c_contiguous
    np.testing.assert_array_equal(got, want)
    f.close()


@pytest.mark.parametrize("condition, condvars, exc", [
    ("nosuch > 1", None, NameError),
    ("pos > 1", None, NameError),
    ("id + 1", None, TypeError),
    ("lim > 1", {"lim": 3}, ValueError),
    ("id > lim", {"lim": [1, 2]}, ValueError),
    ("cell > 1", None, TypeError),
    ("id >", None, ValueError),
    ("id.__class__", None, ValueError),
    ("", None, ValueError),
])
def test_bad_conditions_are_refused_before_any_read(tmp_path, condition, condvars, exc):
    f, t, _ = make(tmp_path, 23)
    t._read_records = None  # any read would fail with another error
    with pytest.raises(exc):
        t.where(condition, condvars)
    with pytest.raises(exc):
        t.read_where(condition, condvars)
    f.close()


def test_compiled_condition_names_its_columns():
    c = compile_condition("(a/b > 1) & (c < v)", {"a/b": np.dtype("f8"), "c": np.dtype("i2")}, {"v": 3})
    assert c.columns == ["a/b", "c"]
    func, params, kwargs = c.where_condition
    assert kwargs == {} and "a/b" in params and 3 in params


def test_condition_results_are_checked(tmp_path):
    f, t, _ = make(tmp_path, 23)
    for bad in (lambda f, a, r: np.ones(3, bool), lambda f, a, r: np.ones(len(r), np.int64),
                lambda f, a, r: np.ones((len(r), 2), bool), lambda f, a, r: np.ones(2 * len(r), bool)[::2],
                lambda f, a, r: list(np.ones(len(r), bool))):
        rowcore.call_on_recarr = bad
        try:
            t._where_condition = (None, ["id"], {})
            with pytest.raises((ValueError, TypeError)):
                list(rowcore.Row(t)._iter(0, 23, 1))
        finally:
            rowcore.call_on_recarr = call_on_recarr
    t._where_condition = (lambda x: x > 1, ["id"], None)
    with pytest.raises(TypeError, match="must be a mapping"):
        list(rowcore.Row(t)._iter(0, 23, 1))
    f.close()


# --- chunk maps --------------------------------------------------------------------

def chunk_rows(chunkmap, n):
    return np.concatenate([np.arange(c * CHUNK, min((c + 1) * CHUNK, n))
                           for c in np.flatnonzero(chunkmap)] or [np.zeros(0, int)])


@pytest.mark.parametrize("pattern", ["all", "none", "alternate", "first", "last"])
@pytest.mark.parametrize("start, stop, step", [(None, None, None), (5, 12, 2), (9, 30, 1), (0, 40, 3)])
def test_chunk_map_mode_matches_numpy(table, pattern, start, stop, step):
    t, expected = table
    n = len(expected)
    nchunks = -(-n // CHUNK)
    chunkmap = {"all": np.ones(nchunks, bool), "none": np.zeros(nchunks, bool),
                "alternate": np.arange(nchunks) % 2 == 0,
                "first": np.arange(nchunks) == 0, "last": np.arange(nchunks) == nchunks - 1}[pattern]
    asked = []
    t._where_index = lambda cond, condvars, s, e: asked.append((s, e)) or chunkmap
    rows = set(chunk_rows(chunkmap, n).tolist())
    sel = np.arange(n)[start:stop:step]
    mask = (expected["pos"]["x"] > 1.0) & (expected["color"] != 2)
    want = [i for i in sel if i in rows and mask[i]]
    got = [(r.nrow, r["id"], r["pos/x"]) for r in t.where("(pos/x > one) & (color != 2)", {"one": 1.0},
                                                          start, stop, step)]
    assert got == [(i, i, i * 0.5) for i in want]
    assert asked and t._use_index is False


@pytest.mark.parametrize("chunkmap, exc", [
    (np.ones(2, bool), ValueError),
    (np.ones(6, np.float64), ValueError),
    ([1, 1, 1, 1, 1, 1], TypeError),
])
def test_chunk_maps_are_checked(tmp_path, chunkmap, exc):
    f, t, _ = make(tmp_path, 23)
    t._where_condition = (lambda x: x > 1, ["id"], {})
    t._use_index = True
    with pytest.raises(exc):
        rowcore.Row(t)._iter(0, 23, 1, chunkmap=chunkmap)
    f.close()


def test_sequence_cache_serves_repeated_queries_until_the_table_changes(tmp_path):
    f, t, expected = make(tmp_path, 23)
    chunkmap = np.ones(6, bool)
    t._where_index = lambda *a: chunkmap
    q = ("id % 3 == 0", None, 2, 20, 2)
    first = [r.nrow for r in t.where(*q)]
    assert first == [i for i in range(2, 20, 2) if i % 3 == 0]
    # A second run takes the cached rows (a changed chunk map is not consulted).
    chunkmap[:] = False
    assert [r.nrow for r in t.where(*q)] == first
    # Any change to the rows invalidates the cached rows.
    for k, change in enumerate((lambda: t.append(records(t, 1)),
                                lambda: t.modify_rows(0, 1, 1, records(t, 1)),
                                lambda: t.remove_rows(22))):
        q = ("id % 3 == 0", None, 2 * k, 20, 2)
        chunkmap[:] = True
        first = [r.nrow for r in t.where(*q)]
        assert first == [i for i in range(2 * k, 20, 2) if i % 3 == 0]
        chunkmap[:] = False
        assert [r.nrow for r in t.where(*q)] == first
        change()
        assert [r.nrow for r in t.where(*q)] == []
    f.close()


# --- fields --------------------------------------------------------------------------

def test_field_access_inside_and_outside_loops(tmp_path):
    f, t, expected = make(tmp_path, 23)
    row = rowcore.Row(t)
    assert row["color"] == 2 and row["name"] == b""  # the write record holds the defaults
    with pytest.raises(KeyError):
        row[0]
    it = row._iter(0, 23, 1)
    with pytest.raises(IndexError):
        row["id"]  # the loop stands before its first row
    with pytest.raises(IndexError):
        row["id"] = 3
    next(it)
    next(it)
    assert row[0] == row["id"] == 1
    assert row[:][0] == 1 and row[:][-1] == (0.5, -1.0)
    assert row[1::3][0] == expected[1]["when"] and row[1::3][1].tolist() == [1.0, -1.0]
    cell = row["cell"]
    cell[:] = 99
    assert row["cell"].tolist() == [1.0, -1.0]
    row["pos/x"] = 42.0
    assert row["pos/x"] == 42.0 and row["pos"] == (42.0, -1.0)
    with pytest.raises(KeyError, match="no such column"):
        row["nosuch"]
    with pytest.raises(NotImplementedError):
        del row["id"]
    with pytest.raises(TypeError, match="invalid type"):
        row["id"] = object()
    with pytest.raises(ValueError):
        row["color"] = 5  # not a value of the enumeration
    assert row.fetch_all_fields()["id"] == 1
    assert str(row) == "/t.row (Row), pointing to row #1"
    list(it)
    f.close()


# Column types whose cells a Row gives back as Python values, stored either byte order.
CELL_TYPES = ["<i8", ">i8", "<i4", ">i4", "<f8", ">f8", "<f4", ">f4", "<u8", "<u4", "<i2", "?",
              "<c16", "S3", "<f2"]


@pytest.mark.parametrize("byteorder", ["little", "big"])
def test_fields_read_back_as_numpy_gives_them(tmp_path, byteorder):
    # Keys asked in turn, repeated, and after writes: each read is the cell's Python value.
    dt = np.dtype([("c%d" % k, t) for k, t in enumerate(CELL_TYPES)] + [("n", [("a", "<i8"), ("b", "<f4")])])
    n = 37
    rows = np.zeros(n, dt)
    rng = np.random.default_rng(5)
    for name in dt.names[:-1]:
        kind = dt[name].kind
        rows[name] = (rng.integers(0, 3, n).astype(bool) if kind == "b" else
                      [b"a%d" % k for k in range(n)] if kind == "S" else
                      rng.integers(-100, 100, n) * (1.5 if kind in "fc" else 1) if kind != "u" else
                      rng.integers(0, 2 ** 31, n))
    rows["n"]["a"] = np.arange(n) * -3
    rows["n"]["b"] = np.arange(n) / 3
    with vellix.open_file(tmp_path / "f.h5", "w") as f:
        t = f.create_table("/", "t", dt, chunkshape=CHUNK, byteorder=byteorder)
        t.nrowsinbuf = NBUF
        t.append(rows)
        keys = list(dt.names[:-1]) + ["n/a", "n/b", 0, 5, "n/a"]
        for loop in (t.iterrows(), t.where("c0 > -1000"), t.where("c0 % 3 == 0")):
            for r in loop:
                i = r.nrow
                for key in keys + keys[::-1] + [keys[0]] * 3:
                    name = dt.names[key] if isinstance(key, int) else key
                    want = rows[i][name] if "/" not in name else rows[i]["n"][name[2:]]
                    got = r[key]
                    assert type(got) is type(want.item()) and got == want.item(), (key, i)
                if i % 5 == 0:
                    r["c0"] = -7
                    assert r["c0"] == -7
        row = t.row
        row["c4"] = 2.5
        assert row["c4"] == 2.5 and row["c4"] == 2.5 and row["c0"] == 0


def test_row_text_and_warnings(tmp_path):
    f, t, _ = make(tmp_path, 5)
    row = rowcore.Row(t)
    assert str(row) == repr(row) == "/t.row (Row), pointing to row #0"
    row._iter(0, 5, 1)
    assert str(row).endswith("this object in iterator contexts.")
    assert row.fetch_all_fields().endswith("this method in iterator contexts.")
    with pytest.raises(TypeError):
        import pickle
        pickle.dumps(row)
    f.close()


@pytest.mark.parametrize("start, stop, step, field", [
    (0, 23, 1, "id"), (0, 10, 3, "pos/x"), (0, 23, 10, "name"), (1, 23, 9, "cell"),
    (22, -1, -1, "id"), (20, 2, -3, "pos"), (22, 0, -9, None), (5, 5, 1, "id"), (3, 9, 2, None),
])
def test_fill_col_matches_numpy(tmp_path, start, stop, step, field):
    f, t, expected = make(tmp_path, 23)
    row = rowcore.Row(t)
    want = expected[start:stop if stop >= 0 else None:step]
    if field:
        want = want[field.split("/")[0]] if "/" not in field else want["pos"]["x"]
    result = np.zeros(len(want), want.dtype) if not field or want.ndim == 1 else np.zeros_like(want)
    row._fill_col(result, start, stop, step, field)
    assert result.tobytes() == np.ascontiguousarray(want).tobytes()
    row["id"] = 5  # the loop is over: the write record takes it
    f.close()


def test_col_reads_whole_columns(table):
    t, expected = table
    assert t.col("pos/x").tolist() == expected["pos"]["x"].tolist()
    assert t.col("cell").tolist() == expected["cell"].tolist()
    assert t.col("when").tolist() == expected["when"].tolist()


# --- set-up ---------------------------------------------------------------------------

@pytest.mark.parametrize("state", ["open", "closed", "gone"])
def test_row_follows_its_table_object(tmp_path, state):
    # A Row holds its table weakly: while that object is open it is the Row's table; once
    # closed, or closed and gone, the Row takes the node now at its path, and its appends
    # reach that node.
    import gc
    import weakref

    f, t, _ = make(tmp_path, 3)
    row = t.row
    was = weakref.ref(t)
    if state != "open":
        t.close()
    if state == "gone":
        now = f.get_node("/t")  # the path's object from here on
        del t
        gc.collect()
        assert was() is None
    table = row.table
    assert table._v_isopen and table._v_pathname == "/t"
    assert (table is was()) == (state == "open")
    if state == "gone":
        assert table is now
    assert row.table is table
    row["id"] = 99
    row.append()
    table.flush()
    assert table.read()["id"].tolist() == [0, 1, 2, 99]
    f.close()


def test_row_construction_checks_the_table(tmp_path):
    f, t, _ = make(tmp_path, 3)
    row = rowcore.Row(table=t)
    assert row.nrow == 0 and row.table is t
    with pytest.raises(TypeError):
        rowcore.Row()
    with pytest.raises(TypeError):
        rowcore.Row(t, t)
    t._get_container = lambda n: np.empty(n + 1, t._v_dtype)
    with pytest.raises(ValueError, match="container"):
        rowcore.Row(t)
    t._get_container = lambda n: np.empty(n, [("id", "i4")])
    with pytest.raises(ValueError, match="container"):
        rowcore.Row(t)
    del t._get_container
    t._v_wdflts = np.zeros(2, t._v_dtype)
    with pytest.raises(ValueError, match="one row"):
        rowcore.Row(t)
    t.chunkshape = (0,)
    with pytest.raises(ZeroDivisionError):
        rowcore.Row(t)
    f.close()


def test_loop_requests_are_one_shot(tmp_path):
    f, t, _ = make(tmp_path, 10)
    t._where_condition = (lambda x: x > 6, ["id"], {})
    t._seqcache_key = "k"
    assert [r.nrow for r in rowcore.Row(t)._iter(0, 10, 1)] == [7, 8, 9]
    assert t._where_condition is None and t._seqcache_key is None
    assert [r.nrow for r in rowcore.Row(t)._iter(0, 10, 4)] == [0, 4, 8]
    assert list(rowcore.Row(t)._iter()) == []
    f.close()


def test_native_method_list_is_published():
    import ctypes

    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    cap = rowcore.Row.__dict__["__vx_native_methods__"]
    assert get(cap, b"vellix.rowcore.RowMethods")  # seven entries, in the documented order
    assert [m for m in ("_iter", "_fill_col", "append", "_flush_buffered_rows", "_get_unsaved_nrows",
                        "update", "_flush_mod_rows", "fetch_all_fields") if not hasattr(rowcore.Row, m)] == []


def test_abandoned_loops_do_not_crash(tmp_path):
    # Fields of a loop abandoned half-way, of a closed file, and a Row outliving its file.
    code = r"""
import sys, numpy as np, vellix
from vellix import rowcore
f = vellix.open_file(sys.argv[1], "w")
t = f.create_table("/", "t", np.dtype([("a", "i4")]), chunkshape=4)
t.append(np.zeros(10, t._v_dtype))
row = rowcore.Row(t)
it = row._iter(0, 10, 1)
next(it)
f.close()
for op in (lambda: row["a"], lambda: next(it), lambda: str(row), lambda: row._fill_col(np.zeros(3), 0, 3, 1, "a")):
    try:
        op()
    except Exception:
        pass
print("ok")
"""
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "c.h5")], capture_output=True,
                         text=True, cwd=str(tmp_path),
                         env={"PYTHONPATH": str(__import__("pathlib").Path(__file__).resolve().parents[1])})
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr


@pytest.mark.parametrize("start, stop, step", [(-3, 5, 1), (-8, 3, 2)])
def test_coordinate_loops_outside_their_coordinates_raise(tmp_path, start, stop, step):
    f, t, _ = make(tmp_path, 23)
    row = rowcore.Row(t)
    with pytest.raises(IndexError):
        list(row._iter(start, stop, step, coords=np.array([1, 2, 3, 4, 5])))
    f.close()


@pytest.mark.parametrize("nrows, nbuf, start, stop, step, reads", [
    (23, 4, 0, 10, 3, [0, 4, 8]),
    (100, 10, 0, 100, 25, [0, 20, 50, 70]),
    (23, 4, 22, -1, -5, [19, 14, 9, 4, 0]),
])
def test_fill_col_reads_only_buffers_with_selected_rows(tmp_path, nrows, nbuf, start, stop, step, reads):
    f, t, expected = make(tmp_path, nrows, nbuf=nbuf)
    calls = []
    orig = type(t)._read_records

    class Spy(type(t)):
        def _read_records(self, s, n, buf):
            calls.append(s)
            return orig(self, s, n, buf)

    t.__class__ = Spy
    want = expected["id"][start:stop if stop >= 0 else None:step]
    out = np.zeros(len(want), "i4")
    rowcore.Row(t)._fill_col(out, start, stop, step, "id")
    assert out.tolist() == want.tolist() and calls == reads
    f.close()


def test_chunk_map_mode_converts_time_columns(tmp_path):
    f, t, expected = make(tmp_path, 23)
    t._where_index = lambda *a: np.ones(6, bool)
    t0 = 1.7e9 + 3
    want = [(i, w) for i, w in enumerate(expected["when"]) if w < t0]
    # A second query (another range: not the sequence cache) reads the chunks from the
    # chunk cache, which holds them as stored.
    for stop in (23, 22):
        assert [(r.nrow, r["when"]) for r in t.where("when < t0", {"t0": t0}, 0, stop, 1)] == want
    f.close()


@pytest.mark.parametrize("limit, stored", [(10, 9), (9, None)])
def test_collected_rows_are_bounded(tmp_path, limit, stored):
    f = vellix.open_file(tmp_path / "c.h5", "w", ITERSEQ_MAX_ELEMENTS=limit)
    t = f.create_table("/", "t", Described, chunkshape=CHUNK)
    t.nrowsinbuf = NBUF
    t.append(records(t, 23))
    t._where_condition = (lambda i: i < 9, ["id"], {})
    t._use_index = True
    t._seqcache_key = "k%d" % limit
    row = rowcore.Row(t)
    assert len(list(row._iter(0, 23, 1, chunkmap=np.ones(6, bool)))) == 9
    if stored is None:
        assert "k%d" % limit not in t._seqcache
    else:
        assert t._seqcache.getitem(t._seqcache.getslot("k%d" % limit)) == list(range(9))
    # A coordinate loop after it on the same Row stores nothing.
    assert [r.nrow for r in row._iter(0, 2, 1, coords=np.array([3, 1]))] == [3, 1]
    f.close()


def test_updating_loops_collect_nothing(tmp_path):
    f, t, _ = make(tmp_path, 23)
    t._where_condition = (lambda i: i < 9, ["id"], {})
    t._use_index = True
    t._seqcache_key = "u"
    for r in rowcore.Row(t)._iter(0, 23, 1, chunkmap=np.ones(6, bool)):
        r.update()
    assert "u" not in t._seqcache
    f.close()


def test_whole_row_before_a_loops_first_step_is_the_buffers_last(tmp_path):
    # A loop from row 5 stands before its first row (number 4) at buffer position -1: the
    # whole row is a copy of the buffer's last row, what the previous loop left there.
    f, t, expected = make(tmp_path, 23)
    row = t._g_loop_start()
    seen = [int(r["id"]) for r in row._iter(0, 23, 1)]
    assert seen == list(range(23))
    last = (23 // NBUF) * NBUF - 1 if 23 % NBUF else 22  # last row of the last full buffer
    row._iter(5, 23, 1)
    assert row.nrow == 4
    rec = row.fetch_all_fields()
    assert rec.dtype == t._v_dtype and rec["id"] == expected[last]["id"]
    f.close()


def test_flushing_updates_with_none_waiting_still_reports_to_the_table(tmp_path):
    f, t, _ = make(tmp_path, 5)
    calls = []
    update, mark = t._update_elements, t._mark_columns_as_dirty
    t._update_elements = lambda *a: (calls.append(("_update_elements",) + a), update(*a))[1]
    t._mark_columns_as_dirty = lambda k: (calls.append(("_mark_columns_as_dirty", k)), mark(k))[1]
    row = rowcore.Row(t)
    assert row._flush_mod_rows() is None
    assert calls == [("_update_elements", 0, None, None), ("_mark_columns_as_dirty", set())]
    assert t.read(field="u").tolist() == [0, 7, 3, 10, 6]
    f.close()
