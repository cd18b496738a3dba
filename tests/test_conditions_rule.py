"""One answer per condition: row loops with and without an index, read_where and
get_where_list, before and after the file is reopened, all select the rows NumPy finds
when it computes in the conditions' arithmetic (each comparison in the wider numexpr type
of its two sides: a float32 column against a Python float in float64), also where a limit
is not a value of the column's type."""

import numpy as np
import pytest

import vellix
from vellix.index import create_index, open_index

NROWS, CHUNKROWS = 1000, 500
SS, CS = 256, 32  # index slices: three full ones and a shorter last one


def f4_tenths():
    v = np.full(NROWS, np.float32(0.1))
    v[750:] = np.float32(0.2)
    return v


def f4_sevenths():
    v = np.full(NROWS, np.float32(0.5))
    v[::3] = np.float32(0.7)
    v[1::7] = np.float32(0.75)
    return v


def i8_beyond_exact():
    v = np.arange(NROWS, dtype=np.int64)
    v[::2] = 2 ** 53 + 1
    return v


def f2_zeros():
    v = (np.arange(NROWS) % 9 - 4).astype(np.float16)
    v[::8] = -0.0
    v[5::8] = 0.0
    v[1::50] = np.inf
    v[2::50] = -np.inf
    v[3::50] = np.nan
    return v


def f8_infinite():
    v = np.linspace(-5, 5, NROWS)
    v[::7] = np.inf
    v[1::7] = -np.inf
    v[2::11] = np.nan
    return v


def i4_large():
    v = np.arange(NROWS, dtype=np.int32) + 16777000
    return v


f8 = np.float64
CASES = [
    # values, condition, condvars, NumPy's mask in the conditions' arithmetic
    (f4_tenths, "c > 0.1", None, lambda v: v.astype(f8) > 0.1),
    (f4_tenths, "c > a", {"a": 0.1}, lambda v: v.astype(f8) > 0.1),
    (f4_tenths, "c > a", {"a": np.float32(0.1)}, lambda v: v > np.float32(0.1)),
    (f4_tenths, "(c >= 0.1) & (c <= 0.2)", None,
     lambda v: (v.astype(f8) >= 0.1) & (v.astype(f8) <= 0.2)),
    (f4_sevenths, "c < 0.7", None, lambda v: v.astype(f8) < 0.7),
    (f4_sevenths, "(c > 0.5) & (c < 0.75)", None,
     lambda v: (v.astype(f8) > 0.5) & (v.astype(f8) < 0.75)),
    (i8_beyond_exact, "c == a", {"a": 2.0 ** 53}, lambda v: v.astype(f8) == 2.0 ** 53),
    (i8_beyond_exact, "c > a", {"a": 2.0 ** 53}, lambda v: v.astype(f8) > 2.0 ** 53),
    (i8_beyond_exact, "c == 9007199254740993", None, lambda v: v == 2 ** 53 + 1),
    (f2_zeros, "c <= a", {"a": -0.0}, lambda v: v <= 0),
    (f2_zeros, "(c >= -0.0) & (c <= 0.0)", None, lambda v: v == 0),
    (f2_zeros, "c > 2.5", None, lambda v: v > 2.5),
    (f8_infinite, "c < a", {"a": -np.inf}, lambda v: v < -np.inf),
    (f8_infinite, "c > a", {"a": np.inf}, lambda v: v > np.inf),
    (f8_infinite, "c <= a", {"a": -np.inf}, lambda v: v == -np.inf),
    (f8_infinite, "c > a", {"a": np.nan}, lambda v: np.zeros(len(v), bool)),
    (i4_large, "c == a", {"a": np.float32(16777217)},
     lambda v: v.astype(np.float32) == np.float32(16777217)),
]


def write(path, values):
    dt = np.dtype([("c", values.dtype), ("i", "i4")])
    rows = np.zeros(len(values), dt)
    rows["c"] = values
    rows["i"] = np.arange(len(values))
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", dt, chunkshape=CHUNKROWS)
        t.append(rows)


def answers(t, cond, condvars):
    """The row numbers every way of asking gives."""
    return {
        "where": [r.nrow for r in t.where(cond, condvars)],
        "where ids": [r["i"] for r in t.where(cond, condvars)],
        "read_where": t.read_where(cond, condvars, field="i").tolist(),
        "get_where_list": t.get_where_list(cond, condvars).tolist(),
        "range": t.get_where_list(cond, condvars, start=3, stop=NROWS - 5, step=4).tolist(),
    }


@pytest.mark.parametrize("make, cond, condvars, numpy_mask", CASES,
                         ids=["%s: %s %s" % (c[0].__name__, c[1], c[2] or "") for c in CASES])
def test_every_path_gives_numpys_rows(tmp_path, make, cond, condvars, numpy_mask):
    values = make()
    with np.errstate(invalid="ignore"):
        mask = numpy_mask(values)
    rows = np.flatnonzero(mask).tolist()
    sel = np.arange(3, NROWS - 5, 4)
    expected = {"where": rows, "where ids": rows, "read_where": rows, "get_where_list": rows,
                "range": sel[mask[sel]].tolist()}
    path = tmp_path / "t.h5"
    write(path, values)
    with vellix.open_file(path, "a") as f:
        t = f.get_node("/t")
        assert answers(t, cond, condvars) == expected, "without an index"
        t.create_index("c", slicesize=SS, chunksize=CS)
        assert t._where_index(cond, condvars) is not None
        assert answers(t, cond, condvars) == expected, "indexed"
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        assert answers(t, cond, condvars) == expected, "indexed, reopened"
        assert answers(t, cond, condvars) == expected, "indexed, rows cached"


@pytest.mark.parametrize("dtype", ["f2", "f4", "f8"])
@pytest.mark.parametrize("lo, hi, lo_incl, hi_incl", [
    (None, -np.inf, True, False), (np.inf, None, False, True), (None, -0.0, True, True),
    (None, -0.0, True, False), (-0.0, None, True, True), (-0.0, None, False, True),
    (-np.inf, np.inf, False, False), (0.0, -0.0, True, True),
])
def test_index_limits_at_infinities_and_zeros(tmp_path, dtype, lo, hi, lo_incl, hi_incl):
    values = np.array([-np.inf, -2, -0.0, 0.0, -0.0, 1.5, np.inf, np.nan, 0.0, -np.inf] * 30,
                      dtype)
    with vellix.open_file(tmp_path / "a.h5", "w") as f:
        a = f.create_array("/", "x", obj=values)
        create_index(a, slicesize=64, chunksize=16)
    with vellix.open_file(tmp_path / "a.h5", "r") as f:
        idx = open_index(f.get_node("/x"))
        mask = np.ones(len(values), bool)
        if lo is not None:
            mask &= (values >= lo) if lo_incl else (values > lo)
        if hi is not None:
            mask &= (values <= hi) if hi_incl else (values < hi)
        np.testing.assert_array_equal(idx.get_where_list(lo, hi, lo_incl, hi_incl),
                                      np.flatnonzero(mask))
        assert idx.search(lo, hi, lo_incl, hi_incl) == mask.sum()


def test_string_variable_given_as_text(tmp_path):
    keys = np.array([b"k%03d" % i for i in range(NROWS)])
    dt = np.dtype([("s", "S4"), ("i", "i4")])
    rows = np.zeros(NROWS, dt)
    rows["s"] = keys
    rows["i"] = np.arange(NROWS)
    expected = np.flatnonzero(keys > b"k250").tolist()
    with vellix.open_file(tmp_path / "s.h5", "w") as f:
        t = f.create_table("/", "t", dt, chunkshape=CHUNKROWS)
        t.append(rows)
        for indexed in (False, True):
            if indexed:
                t.create_index("s")
            assert t.get_where_list("s > v", {"v": "k250"}).tolist() == expected
            assert [r.nrow for r in t.where("s > v", {"v": "k250"})] == expected
            assert t.read_where("s > v", {"v": "k250"}, field="i").tolist() == expected
