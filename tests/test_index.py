"""Column indexes end to end: built from a NumPy column, stored in a hidden group of the
file, reopened with the file, and queried: the row numbers found must be those NumPy finds
on the same column, for every column type."""

import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import vellix
from vellix.index import (Index, StaleIndexError, create_index, open_index,
                          parse_range_condition)

CS, SS = 8, 64

DTYPES = ["bool", "i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", "f2", "f4", "f8", "g"]


def column(dtype, n, rng):
    dt = np.dtype(dtype)
    if dt.kind == "b":
        return rng.integers(0, 2, size=n).astype(bool)
    if dt.kind in "iu":
        info = np.iinfo(dt)
        v = rng.integers(0, 50, size=n).astype(dt)
        v[:3] = info.min, info.max, info.max - 1
        if dt == np.uint64:
            v[3:n // 2] = rng.integers(2 ** 63, 2 ** 63 + 50, size=n // 2 - 3, dtype=np.uint64)
        return v
    v = (rng.integers(-40, 40, size=n) / 4).astype(dt)
    v[:5] = [np.inf, -np.inf, -0.0, 0.0, np.nan]
    v[rng.integers(0, n, size=n // 20)] = np.nan
    return v


def queries(dtype):
    dt = np.dtype(dtype)
    if dt.kind == "b":
        return [(0, 0, True, True), (1, None, True, True), (None, 0, True, False), (0, 1, False, True)]
    if dt.kind in "iu":
        q = [(3, 17, True, True), (3, 17, False, False), (None, 10, True, True), (40, None, False, True),
             (-5, 2.5, True, True), (10.5, 10.7, True, True), (20, 10, True, True), (7, 7, True, True)]
        info = np.iinfo(dt)
        q += [(int(info.max) - 1, None, True, True), (None, int(info.min), True, True)]
        if dt == np.uint64:
            q += [(2 ** 63, 2 ** 63 + 20, True, False), (-1, 2 ** 64 + 5, True, True)]
        return q
    return [(-2.5, 3.25, True, True), (-2.5, 3.25, False, False), (None, 0.0, True, True),
            (0.0, None, False, True), (-0.0, 0.0, True, True), (-np.inf, np.inf, True, True),
            (float("nan"), 1.0, True, True), (1.0, 1.0, True, True), (5, -5, True, True),
            (-100, -7.5, True, True), (0.1, 0.3, True, True)]


def numpy_rows(values, lo, hi, lo_incl, hi_incl):
    mask = np.ones(len(values), bool)
    if lo is not None:
        mask &= (values >= lo) if lo_incl else (values > lo)
    if hi is not None:
        mask &= (values <= hi) if hi_incl else (values < hi)
    return np.flatnonzero(mask)


def numpy_oracle(values, lo, hi, lo_incl, hi_incl):
    # NumPy compares an integer column with a Python int exactly only when the int fits the
    # column's type; out-of-range limits are clipped to the type's range first.
    dt = values.dtype
    if dt.kind in "iu":
        info = np.iinfo(dt)
        if lo is not None and lo > info.max or hi is not None and hi < info.min:
            return np.zeros(0, np.int64)
        if isinstance(lo, int) and lo < info.min:
            lo, lo_incl = None, True
        if isinstance(hi, int) and hi > info.max:
            hi, hi_incl = None, True
    return numpy_rows(values, lo, hi, lo_incl, hi_incl)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("n", [SS - 5, 5 * SS + 11])
def test_indexed_query_matches_numpy_after_reopening(tmp_path, dtype, n):
    rng = np.random.default_rng(n)
    values = column(dtype, n, rng)
    fn = str(tmp_path / "col.h5")
    with vellix.open_file(fn, "w") as f:
        a = f.create_array("/", "x", obj=values)
        idx = create_index(a, slicesize=SS, chunksize=CS)
        for q in queries(dtype)[:2]:
            assert np.array_equal(idx.get_where_list(*q), numpy_oracle(values, *q)), q
    with vellix.open_file(fn, "r") as f:
        a = f.get_node("/x")
        idx = open_index(a)
        assert isinstance(idx, Index)
        for q in queries(dtype):
            rows = idx.get_where_list(*q, owner_nrows=a.nrows)
            assert np.array_equal(rows, numpy_oracle(values, *q)), q
            assert idx.search(*q) == len(rows)


def test_stale_after_append(tmp_path):
    fn = str(tmp_path / "grow.h5")
    with vellix.open_file(fn, "w") as f:
        a = f.create_array("/", "x", obj=np.arange(200.0), extendable=True)
        idx = create_index(a, slicesize=SS, chunksize=CS)
        assert len(idx.get_where_list(10, 20, owner_nrows=a.nrows)) == 11
        a.append(np.arange(5.0))
        with pytest.raises(StaleIndexError):
            idx.get_where_list(10, 20, owner_nrows=a.nrows)
    with vellix.open_file(fn, "a") as f:
        a = f.get_node("/x")
        idx = open_index(a)
        with pytest.raises(StaleIndexError):
            idx.check_fresh(a.nrows)
        idx.check_fresh()  # not marked: only the row count tells
        idx.mark_dirty()
    with vellix.open_file(fn, "r") as f:
        idx = open_index(f.get_node("/x"))
        with pytest.raises(StaleIndexError):
            idx.search(0, 1)


def test_index_lives_in_a_hidden_group_and_is_found_again(tmp_path):
    fn = str(tmp_path / "h.h5")
    with vellix.open_file(fn, "w") as f:
        a = f.create_array("/", "x", obj=np.arange(10))
        assert open_index(a) is None
        create_index(a, slicesize=16, chunksize=4)
        assert open_index(a) is open_index(a)
        with pytest.raises(ValueError):
            create_index(a, slicesize=16, chunksize=4)   # one index per column
        with pytest.raises(ValueError):
            create_index(f.create_array("/", "y", obj=np.arange(10)), slicesize=12, chunksize=8)
        with pytest.raises(TypeError):
            create_index(f.create_array("/", "s", obj=np.array([1j])))
    with vellix.open_file(fn, "r") as f:
        assert "/_i_x/values/sorted" in f
        assert open_index(f.get_node("/x")).nelements == 10


def test_file_holds_what_h5py_reads_back(tmp_path):
    fn = str(tmp_path / "o.h5")
    values = np.random.default_rng(1).normal(size=3 * SS + 7)
    with vellix.open_file(fn, "w") as f:
        create_index(f.create_array("/", "x", obj=values), slicesize=SS, chunksize=CS)
    code = textwrap.dedent(f"""
        import h5py, numpy as np
        with h5py.File({fn!r}, "r") as f:
            x = f["x"][:]
            g = f["_i_x/values"]
            s, i = g["sorted"][:], g["indices"][:]
            assert (np.diff(s, axis=1) >= 0).all()
            assert (x[i] == s).all()
            assert (g["ranges"][:, 0] == s[:, 0]).all() and (g["ranges"][:, 1] == s[:, -1]).all()
            assert (g["bounds"][:] == s[:, {CS}::{CS}]).all()
            lr, li = g["sortedLR"][:], g["indicesLR"][:]
            assert (np.diff(lr) >= 0).all() and (x[li] == lr).all()
            assert sorted(np.concatenate([i.ravel(), li]).tolist()) == list(range(len(x)))
    """)
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)


def test_chunk_map(tmp_path):
    values = np.arange(1000) % 97
    with vellix.open_file(str(tmp_path / "c.h5"), "w") as f:
        idx = create_index(f.create_array("/", "x", obj=values), slicesize=SS, chunksize=CS)
        cmap = idx.chunk_map(10, 100, lo=95, hi=96)
        expected = np.zeros(10, bool)
        expected[np.unique(np.flatnonzero(values >= 95) // 100)] = True
        assert np.array_equal(cmap, expected)


def test_threads_share_one_index(tmp_path):
    values = np.random.default_rng(5).normal(size=20 * SS)
    with vellix.open_file(str(tmp_path / "t.h5"), "w", BOUNDS_MAX_SIZE=1, SORTED_MAX_SIZE=1) as f:
        idx = create_index(f.create_array("/", "x", obj=values), slicesize=SS, chunksize=CS)
        lims = [(-1.0 + k / 10, -0.5 + k / 10) for k in range(10)]
        expected = [numpy_rows(values, lo, hi, True, True) for lo, hi in lims]
        bad = []

        def work(k0):
            for k in range(40):
                j = (k0 + k) % len(lims)
                if not np.array_equal(idx.get_where_list(*lims[j]), expected[j]):
                    bad.append(j)
        ts = [threading.Thread(target=work, args=(t,)) for t in range(3)]
        [t.start() for t in ts]
        [t.join() for t in ts]
        assert not bad


@pytest.mark.parametrize("cond,vars_,expected", [
    ("(x >= 2) & (x < 5)", None, (2, 5, True, False)),
    ("2 <= x <= 5", None, (2, 5, True, True)),
    ("x > lo", {"lo": 3.5}, (3.5, None, False, True)),
    ("5 > x", None, (None, 5, True, False)),
    ("x == 7", None, (7, 7, True, True)),
    ("(x > 1) & (x > 3) & (x <= 9)", None, (3, 9, False, True)),
    ("x > -2", None, (-2, None, False, True)),
    ("y > 2", None, None),
    ("(x > 2) | (x < 1)", None, None),
    ("x != 2", None, None),
    ("x > y", {"y": "a"}, None),
])
def test_parse_range_condition(cond, vars_, expected):
    assert parse_range_condition(cond, "x", vars_) == expected


def test_index_of_a_named_column_of_any_owner(tmp_path):
    # What a table does: its column's values, its row count, a nested column name.
    rec = np.zeros(300, dtype=[("pos", [("x", "f8")]), ("id", "i4")])
    rec["pos"]["x"] = np.random.default_rng(3).normal(size=300)
    fn = str(tmp_path / "owner.h5")
    with vellix.open_file(fn, "w") as f:
        owner = f.create_array("/", "t", obj=np.arange(300))
        create_index(owner, "pos/x", values=rec["pos"]["x"], owner_nrows=300, slicesize=SS, chunksize=CS)
    with vellix.open_file(fn, "r") as f:
        owner = f.get_node("/t")
        assert open_index(owner, "id") is None
        idx = open_index(owner, "pos/x")
        x = rec["pos"]["x"]
        assert np.array_equal(idx.get_where_list(-0.2, 0.4, owner_nrows=300),
                              np.flatnonzero((x >= -0.2) & (x <= 0.4)))


def test_open_after_walking_the_file(tmp_path):
    fn = str(tmp_path / "w.h5")
    values = np.arange(500.0)[::-1].copy()
    with vellix.open_file(fn, "w") as f:
        create_index(f.create_array("/", "x", obj=values), slicesize=SS, chunksize=CS)
    with vellix.open_file(fn, "r") as f:
        walked = list(f.walk_nodes("/"))
        assert any(n._v_pathname == "/_i_x/values/sorted" for n in walked)
        idx = open_index(f.get_node("/x"))
        assert idx.get_where_list(10, 12).tolist() == [487, 488, 489]
