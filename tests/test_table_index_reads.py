"""read_where with an index: the same rows in the same order as the scan, whichever way it
reads them (the rows the index finds, a run of chunks at a time, or the scan past a share of
the table), for narrow and wide ranges, sub-ranges with steps, one field and nested columns."""

import numpy as np
import pytest

import vellix
from vellix import table as vtable

N, CHUNK = 20_000, 410


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    path = tmp_path_factory.mktemp("ixreads") / "t.h5"
    dt = np.dtype([("id", "<i8"), ("x", "<f8"), ("pos", [("y", "<f8")])])
    rng = np.random.default_rng(5)
    rows = np.zeros(N, dt)
    rows["id"] = np.arange(N)
    rows["x"] = np.round(rng.random(N), 3)  # repeats: equal values at the limits
    rows["x"][::97] = np.nan
    rows["pos"]["y"] = rng.random(N)
    with vellix.open_file(path, "w") as f:
        for name in ("plain", "indexed"):
            t = f.create_table("/", name, dt, chunkshape=CHUNK)
            t.append(rows)
        t.create_index("x")
        t.create_index("pos/y")
    return path


CONDS = ["(x >= 0.3) & (x < 0.3005)", "(x >= 0.3) & (x <= 0.31)", "(x > 0.3) & (x < 0.4)",
         "(x >= 0.5) & (x < 0.62)", "(x >= 0.1) & (x < 0.7)", "x < 0.002", "x >= 0.999",
         "(pos/y >= 0.2) & (pos/y < 0.21)", "(x >= 2) & (x < 3)"]
RANGES = [{}, {"start": 7, "stop": 15_000, "step": 3}, {"start": 4_100}, {"stop": 411}]


@pytest.mark.parametrize("kw", RANGES, ids=["all", "step3", "from4100", "to411"])
@pytest.mark.parametrize("cond", CONDS)
@pytest.mark.parametrize("field", [None, "id", "pos/y"])
def test_indexed_read_where_is_the_scans_answer(tables, monkeypatch, cond, kw, field):
    with vellix.open_file(tables, "r") as f:
        plain, indexed = f.get_node("/plain"), f.get_node("/indexed")
        want = plain.read_where(cond, field=field, **kw)
        got = indexed.read_where(cond, field=field, **kw)
        assert got.dtype == want.dtype and got.tobytes() == want.tobytes()  # NaN rows too
        # Runs of a chunk or two at a time.
        monkeypatch.setattr(indexed, "nrowsinbuf", CHUNK + 1)
        assert indexed.read_where(cond, field=field, **kw).tobytes() == want.tobytes()


@pytest.mark.parametrize("cond,indexed_read", [("(x >= 0.3) & (x < 0.31)", True),
                                               ("(x >= 0.3) & (x < 0.6)", False)])
def test_narrow_ranges_read_chunks_and_wide_ones_scan(tables, monkeypatch, cond, indexed_read):
    """Rows are read a run of chunks at a time, never as points (one HDF5 point selection
    over the whole table was slower than the scan); past an eighth of the rows, the scan
    answers without reading the index's row numbers."""
    calls = []
    with vellix.open_file(tables, "r") as f:
        t = f.get_node("/indexed")
        want = f.get_node("/plain").read_where(cond)

        def refuse(*args):
            raise AssertionError("rows read as points")

        monkeypatch.setattr(vtable.Table, "_read_elements", refuse, raising=False)
        monkeypatch.setattr(t, "_read_elements", refuse, raising=False)
        idx = t.colindexes["x"]
        real = type(idx).get_where_list
        monkeypatch.setattr(type(idx), "get_where_list",
                            lambda self, *a, **k: calls.append(1) or real(self, *a, **k))
        assert t.read_where(cond).tobytes() == want.tobytes()
    assert bool(calls) == indexed_read
