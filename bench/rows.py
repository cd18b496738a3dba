"""Rows: the Row iterator, queries and buffered appends against NumPy and h5py, as ratios.

    .venv/bin/python bench/rows.py [--quick]

Each side runs in a worker process of its own (h5py's wheel carries its own HDF5 library);
the workers take turns, repetition by repetition.  h5py opens files with the chunk cache
vellix.parameters gives vellix.  Printed: medians with min-max, ratios vellix / peer (below
1: vellix is faster).

1. Iterating 1,000,000 rows reading one field per row, against iterating a NumPy structured
   array in Python.
2. `where` (and `read_where`) on 10,000,000 rows at 0.1 % and 10 % selectivity, against h5py
   reading the rows and a NumPy mask.
3. 1,000,000 `row.append()` calls, against h5py buffered by hand in batches of the same size
   (resize + write).
4. Peak memory (ru_maxrss) of iterating and querying a table 10x larger than the chunk cache.
"""

import json
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import print_header, print_intro  # noqa: E402
from tables import Worker, alternate, row  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
QUICK = "--quick" in sys.argv
NITER = 100_000 if QUICK else 1_000_000
NWHERE = 1_000_000 if QUICK else 10_000_000
REPEAT = 5
DT = [("id", "<i8"), ("x", "<f8"), ("pos", [("y", "<f8")])]

COMMON = r"""
import json, os, sys, time
import numpy as np
DT = np.dtype(%r)

def data(n):
    r = np.zeros(n, DT)
    r["id"] = np.arange(n)
    r["x"] = np.random.default_rng(1).random(n)
    r["pos"]["y"] = np.arange(n) * 0.5
    return r

def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0

def serve(cases):
    for line in sys.stdin:
        name, args = json.loads(line)
        print(json.dumps(cases[name](*args)), flush=True)
""" % (DT,)

VELLIX = COMMON + r"""
sys.path.insert(0, %r)
import vellix

def make(path, n):
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", DT, expectedrows=n)
        t.append(data(n))
    return 0

def iterate(path):
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        def run():
            s = 0.0
            for r in t:
                s += r["x"]
        return timed(run)

def numpy_iterate(n):
    arr = data(n)
    def run():
        s = 0.0
        for r in arr:
            s += r["x"]
    return timed(run)

def where(path, thr, how):
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        if how == "iter":
            return timed(lambda: [r["id"] for r in t.where("x < thr", {"thr": thr})])
        return timed(lambda: t.read_where("x < thr", {"thr": thr}))

def append(path, n):
    def run():
        with vellix.open_file(path, "w") as f:
            t = f.create_table("/", "t", DT, expectedrows=n)
            row = t.row
            for i in range(n):
                row["id"] = i
                row["x"] = 0.5
                row.append()
    return timed(run)

def nrowsinbuf(path):
    with vellix.open_file(path, "r") as f:
        return f.get_node("/t").nrowsinbuf

serve({"make": make, "iterate": iterate, "numpy_iterate": numpy_iterate, "where": where,
       "append": append, "nrowsinbuf": nrowsinbuf})
""" % (ROOT,)

H5PY = COMMON + r"""
sys.path.insert(0, %r)
import h5py
from vellix import parameters

def open_file(path, mode):
    return h5py.File(path, mode, rdcc_nslots=parameters.CHUNK_CACHE_NELMTS,
                     rdcc_nbytes=parameters.CHUNK_CACHE_SIZE, rdcc_w0=parameters.CHUNK_CACHE_PREEMPT)

def where(path, thr, how):
    with open_file(path, "r") as f:
        d = f["t"]
        def run():
            rows = d[:]
            return rows[rows["x"] < thr]
        return timed(run)

def append(path, n, batch):
    def run():
        with open_file(path, "w") as f:
            d = f.create_dataset("t", shape=(0,), maxshape=(None,), dtype=DT, chunks=(4096,))
            buf = np.zeros(batch, DT)
            k = 0
            for i in range(n):
                buf["id"][k] = i
                buf["x"][k] = 0.5
                k += 1
                if k == batch:
                    m = d.shape[0]
                    d.resize((m + k,))
                    d[m:] = buf
                    k = 0
            if k:
                m = d.shape[0]
                d.resize((m + k,))
                d[m:] = buf[:k]
    return timed(run)

serve({"where": where, "append": append})
""" % (ROOT,)

MEMORY = r"""
import resource, sys
sys.path.insert(0, %r)
import numpy as np, vellix
path = sys.argv[1]
with vellix.open_file(path, "r") as f:
    t = f.get_node("/t")
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    s = 0.0
    for r in t:
        s += r["x"]
    mid = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    n = sum(1 for r in t.where("x < 0.001"))
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(t.nrows * t.rowsize // 1024, before, mid, after)
""" % (ROOT,)


def main():
    vx, h5 = Worker(VELLIX), Worker(H5PY)
    try:
        with tempfile.TemporaryDirectory() as tmp:
            small, big = os.path.join(tmp, "small.h5"), os.path.join(tmp, "big.h5")
            vx("make", small, NITER)
            vx("make", big, NWHERE)
            print_intro("Rows: %d bytes a row" % np.dtype(DT).itemsize, REPEAT)
            print_header("1. iterating %d rows, one field each; peer: a NumPy structured array" % NITER)
            ta, tb = alternate(lambda: vx("iterate", small), lambda: vx("numpy_iterate", NITER), REPEAT)
            row("for r in table: r['x']", ta, tb)
            print_header("2. queries on %d rows; peer: h5py read + NumPy mask" % NWHERE)
            for thr, label in ((0.001, "0.1 %"), (0.1, "10 %")):
                for how in ("iter", "read"):
                    ta, tb = alternate(lambda: vx("where", big, thr, how), lambda: h5("where", big, thr, how), REPEAT)
                    row("%s at %s" % ("where loop" if how == "iter" else "read_where", label), ta, tb)
            print_header("3. %d row.append() calls; peer: h5py buffered by hand" % NITER)
            batch = vx("nrowsinbuf", small)
            pa, pb = os.path.join(tmp, "a_vx.h5"), os.path.join(tmp, "a_h5.h5")
            ta, tb = alternate(lambda: vx("append", pa, NITER), lambda: h5("append", pb, NITER, batch), REPEAT)
            row("row.append(), buffers of %d rows" % batch, ta, tb)
    finally:
        vx.close()
        h5.close()
    print()
    print("-- 4. peak memory (KiB) iterating and querying the %d-row table" % NWHERE)
    with tempfile.TemporaryDirectory() as tmp:
        big = os.path.join(tmp, "big.h5")
        vx = Worker(VELLIX)
        vx("make", big, NWHERE)
        vx.close()
        out = subprocess.run([sys.executable, "-c", MEMORY, big], capture_output=True, text=True,
                             check=True).stdout.split()
        size, before, mid, after = map(int, out)
        print("  table %d KiB; peak RSS before %d, after iterating %d (+%d), after a query %d (+%d)"
              % (size, before, mid, mid - before, after, after - mid))


if __name__ == "__main__":
    main()
