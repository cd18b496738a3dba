"""Tables: creation, opening, appends, reads, updates and removals through the Python layer,
and the record methods' checks of what they are handed."""

import numpy as np
import pytest

import vellix
from vellix import rowcore
from vellix.array import Filters
from vellix.description import Col
from vellix.exceptions import HDF5ExtError

DT = np.dtype([("id", "<i4"), ("pos", [("x", "<f8"), ("y", "<f4")]), ("when", "<f8"),
               ("z", "<c16"), ("name", "S6")])


def rows(n, start=0):
    r = np.zeros(n, DT)
    r["id"] = np.arange(start, start + n)
    r["pos"]["x"] = np.arange(start, start + n) * 0.5
    r["pos"]["y"] = -np.arange(start, start + n)
    r["when"] = 1.7e9 + np.arange(start, start + n) * 0.25
    r["z"] = np.arange(start, start + n) * (1 - 1j)
    r["name"] = [b"n%d" % i for i in range(start, start + n)]
    return r


class Described:
    id = Col.from_type("int32", pos=0)
    when = Col.from_type("time64", pos=1)

    class pos:
        _v_pos = 2
        x = Col.from_type("float64", pos=0)
        y = Col.from_type("float32", pos=1)


@pytest.fixture
def h5(tmp_path):
    with vellix.open_file(tmp_path / "t.h5", "w") as f:
        yield f


def make(f, filters=None, chunkshape=7, name="t", dtype=DT, **kw):
    return f.create_table("/", name, dtype, filters=filters, chunkshape=chunkshape, **kw)


def test_append_in_batches_and_read_back_after_reopening(tmp_path):
    path = tmp_path / "t.h5"
    expected = rows(40)
    with vellix.open_file(path, "w") as f:
        t = make(f, Filters(5, "zlib"))
        for a, b in ((0, 3), (3, 10), (10, 40)):
            t.append(expected[a:b])
        assert t.nrows == 40 and len(t) == 40
        assert np.array_equal(t.read(), expected)
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        assert isinstance(t, vellix.table.Table)
        assert t.nrows == 40 and t.chunkshape == (7,)
        assert t._v_attrs["NROWS"] == 40         # written once, when the table closed
        assert np.array_equal(t.read(), expected)
        assert t.byteorder == "little"
        assert t.coldtypes["pos/x"] == np.dtype("f8")
        assert t.filters.complib == "zlib" and t.filters.complevel == 5


@pytest.mark.parametrize("args, sl", [
    ((), slice(None)), ((5,), slice(5, None)), ((5, 6), slice(5, 6)), ((3, 30, 4), slice(3, 30, 4)),
    ((-5, None), slice(-5, None)), ((38, 100), slice(38, 100)), ((50, 60), slice(50, 60)),
])
def test_read_ranges_match_numpy(h5, args, sl):
    expected = rows(40)
    t = make(h5)
    t.append(expected)
    assert np.array_equal(t.read(*args), expected[sl])


@pytest.mark.parametrize("field", ["id", "pos", "pos/x", "pos/y", "z", "name", "when"])
def test_read_a_column(h5, field):
    expected = rows(20)
    t = make(h5)
    t.append(expected)
    want = expected
    for part in field.split("/"):
        want = want[part]
    assert np.array_equal(t.read(2, 15, field=field), want[2:15])


def test_read_coordinates_in_the_order_given(h5):
    expected = rows(30)
    t = make(h5)
    t.append(expected)
    coords = [29, 0, 7, 7, 13, -1]
    assert np.array_equal(t.read_coordinates(coords), expected[coords])
    assert np.array_equal(t.read_coordinates(coords, field="pos/y"), expected["pos"]["y"][coords])
    with pytest.raises(IndexError):
        t.read_coordinates([30])


@pytest.mark.parametrize("start, stop, step", [(0, 5, 1), (3, 20, 1), (2, 29, 3), (10, None, 2), (25, 30, 1)])
def test_modify_rows_matches_numpy(h5, start, stop, step):
    expected = rows(30)
    t = make(h5)
    t.append(expected)
    idx = range(*slice(start, stop, step).indices(30))
    new = rows(len(idx), start=1000)
    assert t.modify_rows(start, stop, step, new) == len(idx)
    expected[list(idx)] = new
    assert np.array_equal(t.read(), expected)


@pytest.mark.parametrize("start, stop, step", [
    (0, 1, None), (5, 9, None), (0, 30, None), (25, 30, None), (0, 9, 3), (1, 10, 3), (2, 30, 4),
    (9, 0, -3), (5, 2, -1), (29, None, -7), (10, 12, 5), (28, 100, 1),
])
def test_remove_rows_matches_numpy_delete(h5, start, stop, step):
    expected = rows(30)
    t = make(h5)
    t.append(expected)
    gone = list(range(*slice(start, stop, step).indices(30)))
    assert t.remove_rows(start, stop, step) == len(gone)
    want = np.delete(expected, gone)
    assert t.nrows == len(want)
    assert np.array_equal(t.read(), want)


def test_remove_single_row_and_empty_ranges(h5):
    expected = rows(10)
    t = make(h5)
    t.append(expected)
    assert t.remove_rows(4) == 1
    assert t.remove_rows(6, 3) == 0
    assert t.remove_rows(20, 30) == 0
    assert np.array_equal(t.read(), np.delete(expected, [4]))
    with pytest.raises(IndexError):
        t.remove_rows(9)


def test_description_class_with_time_and_nested_columns(tmp_path):
    path = tmp_path / "t.h5"
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "d", Described, title="described")
        r = np.zeros(3, t._v_dtype)
        r["id"] = [1, 2, 3]
        r["when"] = [1.5, 2.25, -3.5]
        r["pos"]["x"] = [0.5, 1.5, 2.5]
        t.append(r)
        assert np.array_equal(t.read(), r)
        assert t.colpathnames == ["id", "when", "pos/x", "pos/y"]
        # The time column is not swapped on reading a table described here.
        assert t.coldescrs["when"]._byteorder == vellix.kitcore.platform_byteorder
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/d")
        assert t.title == "described"
        assert np.array_equal(t.read(field="when"), [1.5, 2.25, -3.5])
        assert t.coltypes["when"] == "time64"


def test_failed_append_leaves_table_and_rows_untouched(h5):
    t = make(h5, dtype=np.dtype([("when", "<f8"), ("v", "<i4")]), chunkshape=4)
    t.coltypes = {"when": "time64", "v": "int32"}
    t._time64colnames = ["when"]
    good = np.zeros(3, t._v_dtype)
    good["when"] = [1.25, 2.5, 3.75]
    t.append(good)
    before = good.copy()
    calls = []

    def failing(recarr, nrecords, sense):
        calls.append(sense)
        raise RuntimeError("conversion failed")

    t._convert_types = failing
    with pytest.raises(RuntimeError):
        t.append(good)
    del t._convert_types
    assert np.array_equal(good, before)       # the caller's rows are not converted
    assert t.nrows == 3
    t.append(good)                            # a retry converts once
    assert np.array_equal(t.read(field="when"), np.tile([1.25, 2.5, 3.75], 2))


def test_python_override_of_convert_types_gets_the_calls(h5):
    t = make(h5)
    seen = []
    orig = vellix.table.Table._convert_types

    def spy(recarr, nrecords, sense):
        seen.append((len(recarr), nrecords, sense))
        return orig(t, recarr, nrecords, sense)

    t._convert_types = spy
    t.append(rows(5))
    t.read(1, 3)
    assert seen == [(5, 5, 0), (2, 2, 1)]


def test_empty_table_and_zero_row_append(h5):
    t = make(h5)
    t.append(rows(0))
    assert t.nrows == 0
    assert len(t.read()) == 0
    assert t.remove_rows(0, 10) == 0


def test_system_attributes_off(tmp_path):
    with vellix.open_file(tmp_path / "t.h5", "w", QUARNEL_SYS_ATTRS=False) as f:
        t = make(f)
        t.append(rows(3))
        for name in ("CLASS", "VERSION", "TITLE", "NROWS", "FIELD_0_NAME"):
            assert name not in t._v_attrs
        assert t._chunked is True
        assert np.array_equal(t.read(), rows(3))


def test_closed_and_read_only_tables_refuse(tmp_path):
    path = tmp_path / "t.h5"
    with vellix.open_file(path, "w") as f:
        make(f).append(rows(3))
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        with pytest.raises(vellix.exceptions.FileModeError):
            t.append(rows(1))
        with pytest.raises(vellix.exceptions.FileModeError):
            t.remove_rows(0)
    with pytest.raises(vellix.exceptions.ClosedNodeError):
        t.read()


# ---------------------------------------------------------------- the extension methods' checks

@pytest.fixture
def t(h5):
    table = make(h5)
    table.append(rows(20))
    return table


@pytest.mark.parametrize("call, exc", [
    (lambda t: t._read_records(0, 5, np.empty(4, t._v_dtype)), ValueError),
    (lambda t: t._read_records(0, 5, np.empty(10, t._v_dtype)[::2]), ValueError),
    (lambda t: t._read_records(0, 5, np.empty(5, np.int8)), ValueError),
    (lambda t: t._read_records(0, 2, np.empty(t.rowsize * 2, np.uint8)), ValueError),
    (lambda t: t._read_elements(np.arange(2, dtype=np.uint64), np.empty(t.rowsize * 2, np.uint8)), ValueError),
    (lambda t: t._update_records(0, 2, 1, np.zeros(t.rowsize * 2, np.uint8)), ValueError),
    (lambda t: t._read_records(0, 5, [1, 2]), TypeError),
    (lambda t: t._read_records(-1, 5, np.empty(5, t._v_dtype)), OverflowError),
    (lambda t: t._read_records(25, 5, np.empty(5, t._v_dtype)), OverflowError),
    (lambda t: t._read_elements(np.arange(3, dtype=np.uint64), np.empty(2, t._v_dtype)), ValueError),
    (lambda t: t._read_elements(np.arange(3, dtype=np.int32), np.empty(3, t._v_dtype)), ValueError),
    (lambda t: t._read_elements(np.arange(3, dtype=">u8"), np.empty(3, t._v_dtype)), ValueError),
    (lambda t: t._update_elements(4, np.arange(3, dtype=np.uint64), np.zeros(4, t._v_dtype)), ValueError),
    (lambda t: t._update_elements(4, np.arange(4, dtype=np.uint64), np.zeros(3, t._v_dtype)), ValueError),
    (lambda t: t._update_records(0, 5, 0, np.zeros(5, t._v_dtype)), ValueError),
    (lambda t: t._update_records(0, 5, 1, None), TypeError),
    (lambda t: t._remove_rows(0, 5, 0), ValueError),
    (lambda t: t._convert_types("x", 1, 0), TypeError),
    (lambda t: t._convert_types(np.zeros(2, t._v_dtype), -1, 0), OverflowError),
])
def test_raw_buffers_are_checked(t, call, exc):
    before = t.read()
    with pytest.raises(exc):
        call(t)
    assert np.array_equal(t.read(), before)


def test_read_only_buffer_refused(t):
    out = np.empty(5, t._v_dtype)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="writeable"):
        t._read_records(0, 5, out)


def test_append_records_checks_the_buffer(t):
    buf = np.zeros(3, t._v_dtype)
    t._open_append(buf)
    with pytest.raises(ValueError):
        t._append_records(4)
    t._close_append()
    # After the cycle the buffer is the caller's again: nothing writes from it.
    with pytest.raises(ValueError):
        t._append_records(1)
    assert t.nrows == 20


def test_update_past_the_end_fails_without_writing(t):
    before = t.read()
    with pytest.raises(HDF5ExtError, match="Problems updating the records."):
        t._update_records(18, 25, 1, rows(7, start=500))
    assert np.array_equal(t.read(), before)


@pytest.mark.parametrize("args, removed", [((0, 9, 3), [0, 3, 6]), ((1, 10, 3), [1, 4, 7]),
                                           ((9, 0, -3), [9, 6, 3]), ((5, 2, -1), [3, 4, 5]),
                                           ((2, 3, 5), [2]), ((15, 40, 1), list(range(15, 20))),
                                           ((12, 4, 1), [])])
def test_remove_rows_removes_exactly_the_range(t, args, removed):
    before = t.read()
    assert t._remove_rows(*args) == len(removed)
    assert np.array_equal(t.read(), np.delete(before, removed))
    t.flush()
    assert t._v_attrs["NROWS"] == 20 - len(removed)


def test_remove_rows_with_zero_rows_per_buffer_fails_instead_of_looping(t):
    t.nrowsinbuf = 0
    with pytest.raises(HDF5ExtError, match="Problems deleting records."):
        t._remove_rows(2, 4, 1)
    assert t.nrows == 20
    assert t._remove_rows(18, 20, 1) == 2    # nothing to move: no buffer needed


def test_time_conversion_never_runs_past_the_column(t):
    t._time64colnames = ["when"]
    buf = np.zeros(2, t._v_dtype)
    with pytest.raises(ValueError, match="at least 5 rows"):
        t._convert_types(buf, 5, 0)
    t._convert_types(buf, 2, 0)


def test_not_picklable(t):
    import pickle

    with pytest.raises(TypeError, match="cannot be converted to a Python object for pickling"):
        pickle.dumps(t)


def test_direct_stats_is_a_triple():
    s = rowcore._direct_stats()
    assert len(s) == 3 and all(isinstance(v, int) for v in s)


def test_read_only_rows_can_be_written(h5):
    t = make(h5, dtype=np.dtype([("a", "<i4")]))
    r = np.arange(5).astype(t._v_dtype)
    r.flags.writeable = False
    t.append(r)
    t.modify_rows(0, 5, 1, r[::-1])
    assert list(t.read()["a"]) == [4, 3, 2, 1, 0]
