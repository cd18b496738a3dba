"""Writes that convert types between memory and file: a variable-length row (always), rows and
elements stored in another byte order.  HDF5 1.10's default transfer list gives every such
write a 1 MiB conversion buffer from the system (and for variable-length and compound types a
1 MiB background buffer, zeroed): small writes get buffers sized to them instead, large ones
keep the default (on 1.14, where the default list costs little, every write keeps it).
What is written is what h5py reads back, for writes on both sides of every size boundary."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vellix
from vellix.atom import Atom
from vellix.vlarray import create_vlarray
from oracles import h5py_json

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Snippets run in a fresh interpreter, where no earlier big allocation has moved glibc's
# threshold for serving large blocks from the heap (which hides the page faults counted).
# Each makes `write` (one small converting write), then the page faults of 200 of them.
SMALL_WRITES = {
    "vlarray append": """
        v = f.create_vlarray("/", "v", Atom("int32"))
        row = np.arange(5, dtype=np.int32)
        write = lambda: v.append(row)
    """,
    "vlarray row rewrite": """
        v = f.create_vlarray("/", "v", Atom("int32"))
        for i in range(10):
            v.append(np.arange(i + 1, dtype=np.int32))
        row = np.arange(7, dtype=np.int32)
        write = lambda: v.__setitem__(3, row)
    """,
    "big-endian table append": """
        dt = np.dtype([("a", "<i8"), ("b", "<f4")])
        t = f.create_table("/", "t", dt, byteorder="big")
        rows = np.zeros(10, dt)
        write = lambda: t.append(rows)
    """,
    "big-endian table row rewrite": """
        dt = np.dtype([("a", "<i8"), ("b", "<f4")])
        t = f.create_table("/", "t", dt, byteorder="big")
        t.append(np.zeros(100, dt))
        rows = np.ones(10, dt)
        write = lambda: t.modify_rows(20, 30, rows=rows)
    """,
}

FAULTS = """
import resource, sys
import numpy as np
import vellix
from vellix.atom import Atom
f = vellix.open_file(sys.argv[1], "w")
{setup}
for _ in range(20):
    write()
before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
for _ in range(200):
    write()
print((resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / 200)
f.close()
"""


@pytest.mark.parametrize("case", list(SMALL_WRITES))
def test_small_converting_writes_touch_no_megabyte_buffers(tmp_path, case):
    # With HDF5's default list each write faults in about 480 fresh pages (its two 1 MiB
    # buffers); buffers sized to the write are reused from the allocator's free memory.
    code = FAULTS.format(setup=textwrap.dedent(SMALL_WRITES[case]).strip())
    env = dict(os.environ, PYTHONPATH=ROOT)
    proc = subprocess.run([sys.executable, "-c", code, str(tmp_path / "f.h5")],
                          capture_output=True, text=True, env=env, cwd=ROOT, timeout=120)
    assert proc.returncode == 0, proc.stderr
    faults = float(proc.stdout.split()[-1])
    assert faults < 32, f"{faults} page faults per write"


# Element counts around the buffer size classes (4 KiB ... 512 KiB, 8-byte elements) and
# past the largest, where HDF5's default list converts.
COUNTS = [1, 512, 513, 65536, 65537, 200_000]


@pytest.mark.parametrize("n", COUNTS)
def test_big_endian_array_writes_read_back(tmp_path, n):
    path = tmp_path / "a.h5"
    appended = np.arange(n, dtype="f8") * 0.5
    with vellix.open_file(path, "w") as f:
        e = f.create_array("/", "e", atom=Atom("float64"), shape=(0,), extendable=True,
                           byteorder="big")
        e.append(appended)
        a = f.create_array("/", "a", obj=np.zeros(n + 3, dtype=">f8"))
        a[1:n + 1] = appended
        a[[0, n + 2]] = [7.0, 9.0]
    got = h5py_json("""
        import h5py, json, sys
        with h5py.File(sys.argv[1]) as h:
            print(json.dumps({k: [h[k].dtype.str, h[k][:].tolist()] for k in ("a", "e")}))
    """, path)
    assert got["e"][0] == ">f8" and got["a"][0] == ">f8"
    assert np.array_equal(got["e"][1], appended)
    assert np.array_equal(got["a"][1], np.concatenate([[7.0], appended, [0.0, 9.0]]))


@pytest.mark.parametrize("n", [1, 300, 30_000])
def test_big_endian_table_writes_read_back(tmp_path, n):
    # 12-byte rows: 300 fill a 4 KiB buffer, 30,000 need the 512 KiB one; 60,000 below go
    # past it.
    path = tmp_path / "t.h5"
    dt = np.dtype([("a", "<i8"), ("b", "<f4")])
    rows = np.zeros(n, dt)
    rows["a"] = np.arange(n)
    rows["b"] = np.arange(n) * 0.25
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", dt, byteorder="big")
        t.append(rows)
        t.append(rows)
        big = np.zeros(60_000, dt)
        big["a"] = -np.arange(60_000)
        t.append(big)
        rows2 = rows.copy()
        rows2["a"] += 1000
        t.modify_rows(n, 2 * n, rows=rows2)
    got = h5py_json("""
        import h5py, json, sys
        with h5py.File(sys.argv[1]) as h:
            t = h["t"][:]
            print(json.dumps([h["t"].dtype["a"].str, t["a"].tolist(), t["b"].tolist()]))
    """, path)
    assert got[0] == ">i8"
    want = np.concatenate([rows, rows2, big])
    assert got[1] == want["a"].tolist() and got[2] == want["b"].tolist()


@pytest.mark.parametrize("lengths", [[0, 1, 17], [300_000, 2]])
def test_vlarray_rows_read_back(tmp_path, lengths):
    # A row is one variable-length element whatever its length: the smallest buffer holds it.
    path = tmp_path / "v.h5"
    rows = [np.arange(k, dtype=np.int32) * 3 for k in lengths]
    with vellix.open_file(path, "w") as f:
        v = create_vlarray(f.root, "v", Atom("int32"))
        for r in rows:
            v.append(r)
        v[0] = rows[0] = np.arange(lengths[-1] + 5, dtype=np.int32)
    got = h5py_json("""
        import h5py, json, sys
        with h5py.File(sys.argv[1]) as h:
            print(json.dumps([r.tolist() for r in h["v"][:]]))
    """, path)
    assert [len(g) for g in got] == [len(r) for r in rows]
    assert all(g == r.tolist() for g, r in zip(got, rows))
