"""The direct Blosc2 paths of tables: every column kind under every filter round-trips through
the direct and the HDF5 path alike, the direct path is proven to have run where it may, and
corrupt or foreign chunks raise, in a child process, instead of crashing or giving wrong rows."""

import json
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vellix
from vellix import rowcore
from vellix.array import Filters
from vellix.atom import Atom, EnumAtom
from vellix.description import Col
from vellix.exceptions import HDF5ExtError

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

COLUMNS = {
    "i1": Col.from_type("int8", pos=0),
    "u8": Col.from_type("uint64", pos=1),
    "f4": Col.from_type("float32", shape=(2,), pos=2),
    "c16": Col.from_type("complex128", pos=3),
    "when": Col.from_type("time64", pos=4),
    "s": Col.from_kind("string", 5, pos=5),
    "b": Col.from_type("bool", pos=6),
    "color": Col.from_atom(EnumAtom({"red": 0, "green": 1, "blue": 9}, "green", base="uint8"), pos=7),
    "nest": {"_v_pos": 8, "x": Col.from_type("float64", pos=0),
             "deep": {"_v_pos": 1, "k": Col.from_type("int16", pos=0)}},
}


def fill(dtype, n, start=0):
    r = np.zeros(n, dtype)
    i = np.arange(start, start + n)
    r["i1"] = i % 100
    r["u8"] = i * 2 ** 40
    r["f4"] = np.stack([i * 0.5, -i * 0.25], axis=1)
    r["c16"] = i * (1 + 3j)
    r["when"] = 1.6e9 + i * 0.125
    r["s"] = [b"s%d" % k for k in i]
    r["b"] = i % 3 == 0
    r["color"] = np.array([0, 1, 9], np.uint8)[i % 3]
    r["nest"]["x"] = i / 7
    r["nest"]["deep"]["k"] = -i
    return r


FILTERS = [
    None,
    Filters(3, "zlib"),
    Filters(5, "blosc"),
    Filters(5, "blosc:lz4"),
    Filters(5, "blosc:zstd", bitshuffle=True),
    Filters(5, "blosc2"),
    Filters(1, "blosc2", shuffle=False),
    Filters(5, "blosc2:lz4"),
    Filters(9, "blosc2:zstd", bitshuffle=True),
    Filters(5, "blosc2", fletcher32=True),
    Filters(0, "blosc2"),
    Filters(1, "lzo", fletcher32=True),
    Filters(5, "bzip2"),
]


def direct_allowed(filters):
    return filters is not None and filters.complevel > 0 and \
        filters.complib.startswith("blosc2") and not filters.fletcher32


@pytest.mark.parametrize("forced", [False, True], ids=["direct", "hdf5"])
@pytest.mark.parametrize("filters", FILTERS, ids=repr)
def test_column_kinds_round_trip_under_every_filter(tmp_path, monkeypatch, filters, forced):
    if forced:
        monkeypatch.setenv("BLOSC2_FILTER", "1")
    else:
        monkeypatch.delenv("BLOSC2_FILTER", raising=False)
    path = tmp_path / "t.h5"
    before = rowcore._direct_stats()
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", COLUMNS, filters=filters, chunkshape=64)
        expected = fill(t._v_dtype, 700)
        for a, b in ((0, 3), (3, 64), (64, 65), (65, 400), (400, 700)):
            t.append(expected[a:b])
        assert np.array_equal(t.read(), expected)
        for sl in (slice(0, 1), slice(63, 130), slice(100, 300), slice(640, 700), slice(5, 600, 7)):
            assert np.array_equal(t.read(sl.start, sl.stop, sl.step), expected[sl])
        new = fill(t._v_dtype, 200, start=5000)
        t.modify_rows(60, 260, 1, new)
        expected[60:260] = new
        t.modify_rows(1, 41, 2, new[:20])
        expected[1:41:2] = new[:20]
        assert t.remove_rows(100, 230) == 130
        expected = np.delete(expected, np.arange(100, 230))
        assert np.array_equal(t.read(), expected)
        assert np.array_equal(t.read_coordinates([5, 0, 569]), expected[[5, 0, 569]])
    after = rowcore._direct_stats()
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        assert np.array_equal(t.read(), expected)
    # Proof of the path taken: frames decoded and stored by the direct path only where it
    # may run, and never when BLOSC2_FILTER asks for HDF5.
    read, written, fallbacks = (a - b for a, b in zip(after, before))
    if direct_allowed(filters) and not forced:
        assert read > 0 and written > 0 and fallbacks == 0
    else:
        assert read == 0 and written == 0
    # A table opened from a file always goes through HDF5.
    assert rowcore._direct_stats()[:2] == after[:2]


def test_direct_write_puts_whole_chunks_as_frames(tmp_path):
    path = tmp_path / "t.h5"
    dt = np.dtype([("a", "<i8"), ("b", "<f8")])
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", dt, filters=Filters(5, "blosc2"), chunkshape=100)
        t.append(np.zeros(50, dt))
        before = rowcore._direct_stats()
        t.append(np.ones(250, dt))       # rows 50-99 through HDF5, chunks 1 and 2 as frames
        assert rowcore._direct_stats()[1] - before[1] == 2
        before = rowcore._direct_stats()
        t.append(np.ones(225, dt))       # chunks 3 and 4 as frames, rows 500-524 through HDF5
        assert rowcore._direct_stats()[1] - before[1] == 2
        before = rowcore._direct_stats()
        t.append(np.ones(99, dt))        # rows 525-599 and 600-623: no whole chunk
        assert rowcore._direct_stats()[1] - before[1] == 0
        before = rowcore._direct_stats()
        t.read(50, 250)                  # part of chunk 0, chunk 1 whole, part of chunk 2
        assert rowcore._direct_stats()[0] - before[0] == 3


def test_direct_update_past_the_end_overwrites_nothing(tmp_path):
    dt = np.dtype([("a", "<i8")])
    with vellix.open_file(tmp_path / "t.h5", "w") as f:
        t = f.create_table("/", "t", dt, filters=Filters(5, "blosc2"), chunkshape=64)
        t.append(np.arange(150).astype(dt))
        bad = np.full(160, -1).astype(dt)
        with pytest.raises(HDF5ExtError, match="Problems updating the records."):
            t._update_records(10, 170, 1, bad)
        assert np.array_equal(t.read()["a"], np.arange(150))


@pytest.mark.parametrize("complib", ["blosc2:nosuchcodec", "blosc2"])
def test_tables_whose_chunks_are_no_frames_go_through_hdf5(tmp_path, complib):
    dt = np.dtype([("a", "<i8"), ("b", "<f4")])
    level = 5 if complib != "blosc2" else 0
    before = rowcore._direct_stats()
    with vellix.open_file(tmp_path / "t.h5", "w") as f:
        t = f.create_table("/", "t", dt, filters=Filters(level, complib), chunkshape=32)
        r = np.zeros(100, dt)
        r["a"] = np.arange(100)
        t.append(r)
        assert np.array_equal(t.read(), r)
    after = rowcore._direct_stats()
    assert after[0] == before[0] and after[1] == before[1]
    assert after[2] > before[2]


def test_chunk_size_past_the_filter_limit_is_refused(tmp_path):
    dt = np.dtype([("a", "<f8")])
    with vellix.open_file(tmp_path / "t.h5", "w") as f:
        with pytest.raises(HDF5ExtError, match="Problems creating the table"):
            f.create_table("/", "t", dt, filters=Filters(5, "blosc2"), chunkshape=2 ** 28)


# ---------------------------------------------------------------- corrupt and foreign chunks

CHILD = r"""
import json, sys
import numpy as np
import blosc2
import vellix
from vellix.array import Filters

path, case = sys.argv[1], sys.argv[2]
dt = np.dtype([("a", "<i8"), ("b", "<f8")])
rows = np.zeros(300, dt)
rows["a"] = np.arange(300)
rows["b"] = np.arange(300) * 0.5
with vellix.open_file(path, "w") as f:
    t = f.create_table("/", "t", dt, filters=Filters(5, "blosc2"), chunkshape=100)
    t.append(rows)
    stored = bytes(t.read_chunk([100]))
    mask = 0
    if case == "truncated":
        new = stored[:len(stored) // 2]
    elif case == "garbage":
        new = np.random.default_rng(1).integers(0, 256, len(stored), dtype=np.uint8).tobytes()
    elif case == "flipped":
        b = bytearray(stored)
        for i in range(len(b) // 3, len(b) - 40, 7):
            b[i] ^= 0x5A
        new = bytes(b)
    elif case == "other_typesize":
        new = blosc2.SChunk(chunksize=100 * 16, data=np.arange(200, dtype=np.int64).tobytes(),
                            cparams={"typesize": 4}).to_cframe()
    elif case == "fewer_rows":
        new = blosc2.SChunk(chunksize=50 * 16, data=rows[:50].tobytes(),
                            cparams={"typesize": 16}).to_cframe()
    elif case == "more_rows":
        new = blosc2.SChunk(chunksize=400 * 16, data=np.zeros(400, dt).tobytes(),
                            cparams={"typesize": 16}).to_cframe()
    elif case == "two_chunks":
        s = blosc2.SChunk(chunksize=100 * 16, cparams={"typesize": 16})
        s.append_data(rows[:100].tobytes())
        s.append_data(rows[:100].tobytes())
        new = s.to_cframe()
    elif case == "two_halves":
        # One chunk of rows held by a frame of two inner chunks: valid, the filter reads it.
        s = blosc2.SChunk(chunksize=50 * 16, cparams={"typesize": 16})
        s.append_data(rows[200:250].tobytes())
        s.append_data(rows[250:300].tobytes())
        new = s.to_cframe()
    elif case == "skipped_filter":
        # A chunk the optional filter left as plain rows: valid, readable through HDF5.
        new, mask = rows[100:200].tobytes(), 1
    else:
        raise ValueError(case)
    t.write_chunk([100], new, mask)
    # What the stored chunk holds for an independent decoder: python-blosc2 must open it as
    # a frame of exactly one chunk of 100 rows; otherwise it holds no rows at all.
    stored_rows = rows.copy()
    if mask:
        valid = True
    else:
        try:
            s = blosc2.schunk_from_cframe(new)
            body = b"".join(s.decompress_chunk(i) for i in range(s.nchunks))
            valid = len(body) == 100 * 16
            if valid:
                stored_rows[100:200] = np.frombuffer(body, dt)
        except Exception:
            valid = False
    before = vellix.rowcore._direct_stats()
    result = {"valid": valid}
    wants = {"range": stored_rows[150:160], "col": stored_rows["b"],
             "col_opened": stored_rows["b"]}
    def check(what, call):
        try:
            got = call()
            result[what] = "ok" if got is None or isinstance(got, int) or \
                np.array_equal(got, wants.get(what, stored_rows)) else "WRONG"
        except vellix.exceptions.HDF5ExtError as e:
            result[what] = "HDF5ExtError"
    for what, call in (("all", lambda: t.read()), ("range", lambda: t.read(150, 160)),
                       ("col", lambda: t.col("b"))):
        check(what, call)
    after = vellix.rowcore._direct_stats()
    result["fallbacks"] = after[2] - before[2]
    check("update", lambda: t.modify_rows(0, 300, 1, rows))
# The column of a table opened from the file: its frames are decoded here too.
with vellix.open_file(path, "a") as f:
    t = f.get_node("/t")
    t.write_chunk([100], new, mask)
    f.flush()
    check("col_opened", lambda: t.col("b"))
print(json.dumps(result))
"""


def run_child(tmp_path, case, trace=False):
    env = dict(os.environ, PYTHONPATH=ROOT)
    env.pop("BLOSC2_FILTER", None)
    env.pop("BLOSC_TRACE", None)
    if trace:
        env["BLOSC_TRACE"] = "1"
    proc = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "c.h5"), case],
                          capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, "child crashed (%d): %s" % (proc.returncode, proc.stderr[-2000:])
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    return (result, proc.stderr) if trace else result


@pytest.mark.parametrize("case, valid", [
    ("truncated", False), ("garbage", False), ("flipped", False), ("fewer_rows", False),
    ("more_rows", False), ("two_chunks", False), ("other_typesize", True), ("two_halves", True)])
def test_corrupt_or_foreign_frames_raise(tmp_path, case, valid):
    r = run_child(tmp_path, case)
    assert r["valid"] == valid
    # Never a crash and never rows the chunk does not hold: a damaged chunk raises, a
    # foreign but sound frame (another type size) gives exactly what it holds.
    want = "ok" if valid else "HDF5ExtError"
    assert r["all"] == want and r["range"] == want, r
    assert r["col"] == want and r["col_opened"] == want, r
    # A whole-table update replaces the damaged chunk.
    assert r["update"] == "ok", r


def test_chunk_the_filter_skipped_reads_through_hdf5(tmp_path):
    r = run_child(tmp_path, "skipped_filter")
    assert r["all"] == "ok" and r["range"] == "ok" and r["fallbacks"] >= 2
    assert r["col"] == "ok" and r["col_opened"] == "ok"


def test_direct_read_failures_are_traced(tmp_path):
    # With BLOSC_TRACE set, a frame the direct read cannot open is reported with the file.
    _, err = run_child(tmp_path, "garbage", trace=True)
    assert re.search(r"\[error\] - Cannot open schunk in .*c\.h5\n \(src/H5TB-opt:\d+\)\n", err), \
        err[-2000:]


ROWS_DT = np.dtype([("a", "<u8"), ("b", "<u8")])


def table_rows(kind, n, start=0):
    """`n` rows that Blosc2 cannot shrink ("noise") or shrinks well ("smooth")."""
    if kind == "noise":
        raw = np.random.default_rng(start + 17).integers(0, 2**63, 2 * n, dtype=np.uint64)
        return raw.view(ROWS_DT)
    r = np.zeros(n, ROWS_DT)
    r["a"] = np.arange(start, start + n)
    r["b"] = 7
    return r


@pytest.mark.parametrize("mode", ["w", "a", "r+"])
def test_direct_chunks_switching_between_noise_and_rows_read_back_after_reopening(tmp_path,
                                                                                   mode):
    # Whole chunks stored by the direct write, rewritten between frames and rows the filter
    # cannot shrink: a stored frame never has the rows' size (HDF5 keeps the old mask when a
    # chunk is rewritten at the same size), so every chunk reads back after reopening.
    path = tmp_path / "t.h5"
    chunk = 128
    kinds = ["noise", "smooth", "noise", "smooth"]
    want = np.concatenate([table_rows(k, chunk, i * chunk) for i, k in enumerate(kinds)])
    swapped = np.concatenate([table_rows("smooth" if k == "noise" else "noise", chunk, i * chunk)
                              for i, k in enumerate(kinds)])
    before = rowcore._direct_stats()[1]
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", ROWS_DT, filters=Filters(5, "blosc2"), chunkshape=chunk)
        t.append(want)
        if mode == "w":
            t.flush()
            t.modify_rows(0, len(swapped), 1, swapped)
            assert np.array_equal(t.read(), swapped)
    # Written by the direct path (a table opened from a file goes through HDF5).
    assert rowcore._direct_stats()[1] - before == (8 if mode == "w" else 4)
    if mode != "w":
        with vellix.open_file(path, mode) as f:
            t = f.get_node("/t")
            t.modify_rows(0, len(swapped), 1, swapped)
            assert np.array_equal(t.read(), swapped)
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        assert np.array_equal(t.read(), swapped)
        for i in range(len(kinds)):
            mask, _, size = t.chunk_info((i * chunk,))
            if mask == 0:
                assert size != chunk * ROWS_DT.itemsize, (i, size)
            else:
                assert size == chunk * ROWS_DT.itemsize, (i, mask, size)


def test_direct_appends_to_many_tables_in_turn_keep_each_ones_pipeline(tmp_path):
    """Six Blosc2 tables of other row sizes, chunk lengths and codecs, appended to in turn
    (more than the pipelines kept per thread), each chunk stored directly as a frame of its
    own table's rows; then again after the file is opened anew (through HDF5's filter)."""
    kinds = [(np.dtype([("a", "<i8")]), 16, "blosc2"),
             (np.dtype([("a", "<i4"), ("b", "<f8")]), 40, "blosc2:zstd"),
             (np.dtype([("a", "<i2")]), 7, "blosc2:lz4"),
             (np.dtype([("a", "<f8"), ("s", "S5")]), 64, "blosc2"),
             (np.dtype([("a", "<u1")]), 100, "blosc2:zlib"),
             (np.dtype([("a", "<i8"), ("b", "<i8"), ("c", "<i8")]), 3, "blosc2:lz4hc")]
    expected = [np.zeros(0, dt) for dt, _, _ in kinds]
    rng = np.random.default_rng(11)

    def append_all(f, rounds, direct):
        before = rowcore._direct_stats()[1]
        for _ in range(rounds):
            for i, (dt, _, _) in enumerate(kinds):
                rows = np.zeros(int(rng.integers(1, 90)), dt)
                for name in dt.names:
                    rows[name] = rng.integers(0, 100, len(rows)).astype(dt[name])
                f.get_node("/t%d" % i).append(rows)
                expected[i] = np.concatenate([expected[i], rows])
        assert (rowcore._direct_stats()[1] > before) == direct

    path = tmp_path / "t.h5"
    with vellix.open_file(path, "w") as f:
        for i, (dt, chunk, complib) in enumerate(kinds):
            f.create_table("/", "t%d" % i, dt, filters=Filters(5, complib), chunkshape=chunk)
        append_all(f, 12, True)
    with vellix.open_file(path, "a") as f:
        append_all(f, 6, False)
    with vellix.open_file(path, "r") as f:
        for i in range(len(kinds)):
            assert np.array_equal(f.get_node("/t%d" % i).read(), expected[i]), i
