"""Table record operations attacked through their native entry points: ranges the Python
layer never forms, buffers handed in by hand, and failures half-way."""

import numpy as np
import pytest

import vellix

DT = np.dtype([("a", "<i8"), ("b", "<f8")])


def rows(n, start=0):
    r = np.zeros(n, DT)
    r["a"] = np.arange(start, start + n)
    r["b"] = r["a"] * 0.5
    return r


@pytest.fixture
def table(tmp_path):
    with vellix.open_file(str(tmp_path / "t.h5"), "w") as f:
        t = f.create_table("/", "t", DT, chunkshape=4)
        t.append(rows(10))
        yield t


@pytest.mark.parametrize("start, stop, step", [
    (5, 2 ** 64 - 1, -1), (5, 5, -1), (2, 7, -1), (7, 2 ** 64 - 1, -3), (2, 5, -3)])
def test_descending_native_removal_of_an_empty_range_removes_nothing(table, start, stop, step):
    # range(start, stop, step) is empty for all of these: stop + 1 must not wrap to row 0.
    assert len(range(start, stop, step)) == 0
    assert table._remove_rows(start, stop, step) == 0
    assert table.nrows == 10
    np.testing.assert_array_equal(table.read(), rows(10))


@pytest.mark.parametrize("start, stop, step", [(7, 2, -1), (9, 0, -3), (8, 3, -2), (9, 0, -1)])
def test_descending_native_removal_matches_np_delete(table, start, stop, step):
    want = np.delete(rows(10), list(range(start, stop, step)))
    assert table._remove_rows(start, stop, step) == len(range(start, stop, step))
    assert table.nrows == len(want)
    np.testing.assert_array_equal(table.read(), want)


CHILD = r"""
import json, sys
import numpy as np
import vellix
path, start, stop, step = sys.argv[1], *map(int, sys.argv[2:])
dt = np.dtype([("a", "<i8"), ("b", "<f8")])
r = np.zeros(10, dt)
r["a"] = np.arange(10)
with vellix.open_file(path, "w") as f:
    t = f.create_table("/", "t", dt, chunkshape=4)
    t.append(r)
    n = t._remove_rows(start, stop, step)
    print(json.dumps([int(n), t.read()["a"].tolist()]))
"""


@pytest.mark.parametrize("start, stop, step", [
    (0, 2 ** 64 - 1, 2), (3, 2 ** 63, 3), (2 ** 64 - 1, 0, -2), (2 ** 63 + 1, 1, -3),
    (2 ** 64 - 2, 2 ** 64 - 40, -5)])
def test_strided_native_removal_walks_only_existing_rows(tmp_path, start, stop, step):
    # Rows past the end do not exist: the removal neither visits them one by one (a walk of
    # 2**63 rows never ends) nor misses the rows of the range that do exist.
    import json
    import os
    import subprocess
    import sys
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=root)
    try:
        proc = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "s.h5"), str(start),
                               str(stop), str(step)], capture_output=True, text=True, env=env,
                              timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the removal walks rows past the end")
    assert proc.returncode == 0, proc.stderr[-2000:]
    n, left = json.loads(proc.stdout.strip().splitlines()[-1])
    r = range(start, stop, step)
    gone = [i for i in range(10) if i in r]
    assert n == len(gone)
    assert left == [i for i in range(10) if i not in gone]


REMOVE_CHILD = r"""
import json, sys
import numpy as np
import vellix
from vellix.array import Filters
path, complib, forced = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
dt = np.dtype([("a", "<i8"), ("b", "<f8")])
rows = np.zeros(300, dt)
rows["a"] = np.arange(300)
rows["b"] = np.arange(300) * 0.5
out = {}
with vellix.open_file(path, "w") as f:
    t = f.create_table("/", "t", dt, filters=Filters(5, complib), chunkshape=100)
    t.append(rows)
    stored = bytes(t.read_chunk([200]))
    t.write_chunk([200], stored[:len(stored) // 2], 0)   # the last chunk damaged
    t.nrowsinbuf = 50                                  # the tail moves in several blocks
    try:
        t.remove_rows(0, 1)
        out["remove"] = "ok"
    except vellix.exceptions.HDF5ExtError:
        out["remove"] = "HDF5ExtError"
    out["nrows"] = int(t.nrows)
    out["kept"] = bool(np.array_equal(t.read(0, 200), rows[:200]))
print(json.dumps(out))
"""


@pytest.mark.parametrize("complib, forced", [("blosc2", "0"), ("blosc2", "1"), ("zlib", "0")])
def test_removal_failing_on_a_damaged_chunk_moves_no_row(tmp_path, complib, forced):
    # The tail is moved in blocks: a damaged chunk in a later block must be found before the
    # first block overwrites the rows in front of it.
    import json
    import os
    import subprocess
    import sys
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=root)
    env.pop("BLOSC2_FILTER", None)
    if forced == "1":
        env["BLOSC2_FILTER"] = "1"
    proc = subprocess.run([sys.executable, "-c", REMOVE_CHILD, str(tmp_path / "r.h5"), complib,
                           forced], capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, "child crashed (%d): %s" % (proc.returncode, proc.stderr[-2000:])
    r = json.loads(proc.stdout.strip().splitlines()[-1])
    assert r == {"remove": "HDF5ExtError", "nrows": 300, "kept": True}, r


FLIP_CHILD = r"""
import json
import numpy as np
import vellix
from vellix.array import Filters
import sys
dt = np.dtype([("a", "<i8"), ("b", "<f8")])
rng = np.random.default_rng(0)
rows = np.zeros(300, dt)
rows["a"] = rng.integers(0, 1 << 40, 300)
rows["b"] = rng.random(300)
res = {"ok": 0, "raised": 0, "wrong": 0}
with vellix.open_file(sys.argv[1], "w") as f:
    t = f.create_table("/", "t", dt, filters=Filters(5, "blosc2"), chunkshape=100)
    t.append(rows)
    stored = bytes(t.read_chunk([100]))
    for pos in range(0, len(stored), 7):
        b = bytearray(stored)
        b[pos] ^= 0x01
        t.write_chunk([100], bytes(b), 0)
        try:
            got = t.read(100, 200)
            res["ok" if np.array_equal(got, rows[100:200]) else "wrong"] += 1
        except vellix.exceptions.HDF5ExtError:
            res["raised"] += 1
print(json.dumps(res))
"""


@pytest.mark.xfail(strict=True, reason=(
    "a Blosc2 frame carries no checksum of its data: a bit flipped in the compressed bytes "
    "of a chunk (not in its headers) decodes to other rows without any error, on the direct "
    "path and through the HDF5 filter alike; only a checksum stored with the chunk (which the "
    "table format does not have for Blosc2 without Fletcher-32) could tell"))
def test_a_bit_flipped_in_a_blosc2_chunk_never_reads_as_rows(tmp_path):
    import json
    import os
    import subprocess
    import sys
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=root)
    env.pop("BLOSC2_FILTER", None)
    proc = subprocess.run([sys.executable, "-c", FLIP_CHILD, str(tmp_path / "f.h5")],
                          capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, "child crashed (%d): %s" % (proc.returncode, proc.stderr[-2000:])
    res = json.loads(proc.stdout.strip().splitlines()[-1])
    assert res["wrong"] == 0, res


def test_two_threads_appending_to_one_table_lose_no_row(table):
    import threading
    real = type(table)._append_records
    a_opened, b_done = threading.Event(), threading.Event()

    def hooked(n):
        # Thread A has opened its append cycle; B appends before A's rows are written.
        if threading.current_thread().name == "A":
            a_opened.set()
            b_done.wait(1)  # with the table held, B cannot finish: A goes on after 1 s
        return real(table, n)
    table._append_records = hooked

    def a():
        table.append(rows(5, start=100))

    def b():
        a_opened.wait(5)
        table.append(rows(5, start=200))
        b_done.set()
    threads = [threading.Thread(target=a, name="A"), threading.Thread(target=b, name="B")]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    got = np.sort(table.read()["a"])
    np.testing.assert_array_equal(got, np.r_[np.arange(10), np.arange(100, 105), np.arange(200, 205)])
