"""What a read touching many chunks of a filtered dataset leaves in the process, and how long
it takes, against h5py.

    .venv/bin/python bench/whole_reads.py [--repeat N] [--before ROOT]

Every read runs in a fresh worker process (HDF5 keeps what a read took in its free lists for
the life of the process: a second read in the same process would hide it).  Measured there:
the process's resident size after opening the file, after the read, and after the result was
freed ("left": what the read left in the process, the goal's figure), and the read's time.
h5py (its wheel carries its own HDF5) opens files with the chunk cache vellix gives them.
--before ROOT adds a worker running the vellix built in another checkout (an older commit).
Printed: medians with min-max of the repetitions; ratios vellix / h5py for the time.

Cases:
1. int8 2048x2048 in chunks of 4x4 (262,144 chunks, 4 MiB of data), zlib: `read()`,
   `a[...]`, `a[::3, ::3]`, one point in every chunk (`read_coordinates`; h5py: one element
   selection of the points, as vellix makes), and every fourth row as a list (`a[rows, :]`).
2. A zlib table of 32,768 chunks of 64 rows of 16 bytes (32 MiB): `read()` (h5py: `d[...]`).
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import print_intro  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPEAT = max(5, int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 5)
BEFORE = sys.argv[sys.argv.index("--before") + 1] if "--before" in sys.argv else None
LEFT_GOAL = 64 << 20

COMMON = r"""
import gc, json, sys, time
import numpy as np

def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024

POINTS = np.stack(np.meshgrid(np.arange(0, 2048, 4), np.arange(0, 2048, 4), indexing="ij"),
                  -1).reshape(-1, 2)
ROWS = list(range(0, 2048, 4))

def measure(read):
    gc.collect()
    before = rss()
    t0 = time.perf_counter()
    out = read()
    took = time.perf_counter() - t0
    after = rss()
    del out
    gc.collect()
    return {"time": took, "grown": after - before, "left": rss() - before}
"""

VELLIX_WORKER = COMMON + r"""
import vellix
from vellix.atom import Atom

def make(path, table_path):
    rows = np.arange(2048 * 2048, dtype=np.int64).reshape(2048, 2048)
    data = ((rows * 7) % 251).astype(np.int8)
    with vellix.open_file(path, "w") as f:
        a = f.create_array("/", "a", atom=Atom.from_dtype(np.dtype("i1")), shape=(2048, 2048),
                           chunkshape=(4, 4), filters=vellix.Filters(5, "zlib"))
        for r in range(0, 2048, 256):
            a[r:r + 256] = data[r:r + 256]
    dt = np.dtype([("id", "<i8"), ("x", "<f8")])
    t = np.zeros(32768 * 64, dt)
    t["id"] = np.arange(len(t))
    t["x"] = np.arange(len(t)) * 0.5
    with vellix.open_file(table_path, "w") as f:
        f.create_table("/", "t", dt, filters=vellix.Filters(5, "zlib"), chunkshape=(64,)).append(t)
    return 0

def run(path, what):
    with vellix.open_file(path, "r") as f:
        node = f.get_node("/t" if what == "table" else "/a")
        read = {"read": node.read, "all": lambda: node[...], "steps": lambda: node[::3, ::3],
                "points": lambda: node.read_coordinates(POINTS), "rows": lambda: node[ROWS, :],
                "table": node.read}[what]
        return measure(read)

name, args = json.loads(sys.argv[1])
print(json.dumps({"make": make, "run": run, "where": lambda: vellix.__file__}[name](*args)))
"""

H5PY_WORKER = COMMON + r"""
import h5py
sys.path.insert(0, %r)
from common import vellix_chunk_cache

def run(path, what):
    with h5py.File(path, "r", **vellix_chunk_cache()) as f:
        d = f["t" if what == "table" else "a"]
        def points():
            out = np.empty(len(POINTS), d.dtype)
            space = d.id.get_space()
            space.select_elements(POINTS)
            d.id.read(h5py.h5s.create_simple((len(POINTS),)), space, out)
            return out
        read = {"read": lambda: d[...], "all": lambda: d[...], "steps": lambda: d[::3, ::3],
                "points": points, "rows": lambda: d[ROWS, :], "table": lambda: d[...]}[what]
        return measure(read)

name, args = json.loads(sys.argv[1])
print(json.dumps({"run": run}[name](*args)))
""" % os.path.dirname(os.path.abspath(__file__))


def call(code, root, name, *args):
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    if root:
        env["PYTHONPATH"] = root
    out = subprocess.run([sys.executable, "-c", code, json.dumps([name, list(args)])],
                         env=env, cwd=tempfile.gettempdir(), check=True, capture_output=True,
                         text=True)
    return json.loads(out.stdout)


def fmt(values, scale, unit):
    vs = sorted(v / scale for v in values)
    return "%.1f %s (%.1f-%.1f)" % (statistics.median(vs), unit, vs[0], vs[-1])


def main():
    sides = {"now": (VELLIX_WORKER, ROOT)}
    if BEFORE:
        sides["before"] = (VELLIX_WORKER, BEFORE)
    sides["h5py"] = (H5PY_WORKER, None)
    print_intro("Reads of many chunks: what they leave in the process, and their time", REPEAT)
    print("Each read in a fresh process; MiB over the resident size after opening the file;"
          " goal: at most %d MiB left." % (LEFT_GOAL >> 20))
    for label in sides:
        if label != "h5py":
            print("%s: %s" % (label, call(VELLIX_WORKER, sides[label][1], "where")))
    with tempfile.TemporaryDirectory() as tmp:
        array, table = os.path.join(tmp, "a.h5"), os.path.join(tmp, "t.h5")
        call(VELLIX_WORKER, ROOT, "make", array, table)
        cases = [("int8 2048x2048, 4x4 chunks, zlib: read()", array, "read"),
                 ("int8 2048x2048, 4x4 chunks, zlib: a[...]", array, "all"),
                 ("int8 2048x2048, 4x4 chunks, zlib: a[::3, ::3]", array, "steps"),
                 ("int8 2048x2048, 4x4 chunks, zlib: a point in every chunk", array, "points"),
                 ("int8 2048x2048, 4x4 chunks, zlib: every fourth row as a list", array, "rows"),
                 ("zlib table, 32,768 chunks of 64 rows: read()", table, "table")]
        for label, path, what in cases:
            print("\n-- %s" % label)
            got = {name: [] for name in sides}
            for _ in range(REPEAT):
                for name, (code, root) in sides.items():
                    got[name].append(call(code, root, "run", path, what))
            peer = statistics.median(r["time"] for r in got["h5py"])
            print("%-8s %-26s %-26s %-26s %s" % ("side", "time", "grown during the read",
                                                "left after it", "time / h5py"))
            for name, runs in got.items():
                t = statistics.median(r["time"] for r in runs)
                left = statistics.median(r["left"] for r in runs)
                flag = "" if name == "h5py" or left <= LEFT_GOAL else "  (left: goal NOT met)"
                print("%-8s %-26s %-26s %-26s %.2f%s" % (
                    name, fmt([r["time"] for r in runs], 1e-3, "ms"),
                    fmt([r["grown"] for r in runs], 1 << 20, "MiB"),
                    fmt([r["left"] for r in runs], 1 << 20, "MiB"), t / peer, flag))


if __name__ == "__main__":
    main()
