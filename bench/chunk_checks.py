"""What telling unstored chunks apart and refusing chunks stored short with their filters skipped
cost, against h5py, at about 1,000 and 30,000 chunks.

    .venv/bin/python bench/chunk_checks.py [--repeat N] [--before ROOT]

Each side runs in a worker process of its own (h5py's wheel carries its own HDF5 library), the
workers taking turns repetition by repetition; h5py opens files with the chunk cache
vellix.parameters gives vellix.  --before ROOT adds a worker running the vellix built in
another checkout (an older commit), so that before and after are measured in one run.
Printed: medians with min-max, ratios vellix / h5py (below 1: vellix is faster).

Cases (int32, chunks of 16x16):
1. Blosc arrays with every other chunk row stored (2048x4096: 32,768 chunks; 256x1024: 1,024),
   read whole once; then a 4x4 box of an unstored chunk read again and again (h5py: once read,
   then again and again; it cannot decode the stored chunks, this box needs no filter), and
   one of a stored chunk (vellix only).
2. zlib arrays of the same shapes, all stored (HDF5 reads them itself, each chunk checked by
   vellix first, once): the first full read after opening (a.read()), every third row and
   column of it, and 100 points read again and again.
3. zlib tables of as many chunks of 64 rows of 16 bytes: the first full read after opening, and
   100 ranges of 1,000 rows at random places after opening.
"""

import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import print_header, print_intro  # noqa: E402
from tables import row  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPEAT = max(5, int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 7)
BEFORE = sys.argv[sys.argv.index("--before") + 1] if "--before" in sys.argv else None
SHAPES = {1024: (256, 1024), 32768: (2048, 4096)}

COMMON = r"""
import json, sys, time
import numpy as np
RNG = np.random.default_rng(3)

def per_call(fn, n):
    fn()
    t0 = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - t0) / n

def main(handlers):
    for line in sys.stdin:
        name, args = json.loads(line)
        print(json.dumps(handlers[name](*args)), flush=True)
"""

VELLIX_WORKER = COMMON + r"""
import vellix
from vellix.atom import Atom

def make(path, comp, rows, cols, sparse):
    with vellix.open_file(path, "w") as f:
        a = f.create_array("/", "a", atom=Atom.from_dtype(np.dtype("i4")), shape=(rows, cols),
                           chunkshape=(16, 16), filters=vellix.Filters(5, comp))
        for r in range(0, rows, 32 if sparse else 16):
            a[r:r + 16] = np.arange(cols, dtype=np.int32) + r
    return 0

def reread(path, r0, n):
    with vellix.open_file(path, "r") as f:
        a = f.get_node("/a")
        a[...]
        return per_call(lambda: a[r0 + 4:r0 + 8, 36:40], n)

def cold_read(path):
    with vellix.open_file(path, "r") as f:
        a = f.get_node("/a")
        t0 = time.perf_counter()
        a.read()
        return time.perf_counter() - t0

def steps(path):
    with vellix.open_file(path, "r") as f:
        a = f.get_node("/a")
        t0 = time.perf_counter()
        a[::3, ::3]
        return time.perf_counter() - t0

def points(path, n):
    with vellix.open_file(path, "r") as f:
        a = f.get_node("/a")
        rows, cols = a.shape
        at = np.stack([RNG.integers(0, rows, 100), RNG.integers(0, cols, 100)], axis=1)
        return per_call(lambda: a.read_coordinates(at), n)

TDT = np.dtype([("id", "<i8"), ("x", "<f8")])

def make_table(path, nchunks):
    rows = np.zeros(nchunks * 64, TDT)
    rows["id"] = np.arange(len(rows))
    rows["x"] = np.arange(len(rows)) * 0.5
    with vellix.open_file(path, "w") as f:
        f.create_table("/", "t", TDT, filters=vellix.Filters(5, "zlib"), chunkshape=(64,)).append(rows)
    return 0

def table_read(path):
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        t0 = time.perf_counter()
        t.read()
        return time.perf_counter() - t0

def table_ranges(path):
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        starts = RNG.integers(0, t.nrows - 1000, 100)
        t0 = time.perf_counter()
        for s in starts:
            t.read(int(s), int(s) + 1000)
        return time.perf_counter() - t0

main(dict(make=make, reread=reread, cold_read=cold_read, steps=steps, points=points,
          make_table=make_table, table_read=table_read, table_ranges=table_ranges,
          where=lambda: vellix.__file__))
"""

H5PY_WORKER = COMMON + r"""
import h5py
sys.path.insert(0, %r)
from common import vellix_chunk_cache
CACHE = vellix_chunk_cache()

def reread(path, r0, n):
    with h5py.File(path, "r", **CACHE) as f:
        d = f["a"]
        return per_call(lambda: d[r0 + 4:r0 + 8, 36:40], n)

def cold_read(path):
    with h5py.File(path, "r", **CACHE) as f:
        t0 = time.perf_counter()
        f["a"][...]
        return time.perf_counter() - t0

def steps(path):
    with h5py.File(path, "r", **CACHE) as f:
        t0 = time.perf_counter()
        f["a"][::3, ::3]
        return time.perf_counter() - t0

def points(path, n):
    with h5py.File(path, "r", **CACHE) as f:
        d = f["a"]
        rows, cols = d.shape
        at = np.stack([RNG.integers(0, rows, 100), RNG.integers(0, cols, 100)], axis=1)
        # One element selection of all the points, as vellix makes (h5py's fancy indexing
        # takes other routes).
        def read():
            out = np.empty(len(at), d.dtype)
            space = d.id.get_space()
            space.select_elements(at)
            mspace = h5py.h5s.create_simple((len(at),))
            d.id.read(mspace, space, out)
            return out
        return per_call(read, n)

def table_read(path):
    with h5py.File(path, "r", **CACHE) as f:
        t0 = time.perf_counter()
        f["t"][...]
        return time.perf_counter() - t0

def table_ranges(path):
    with h5py.File(path, "r", **CACHE) as f:
        d = f["t"]
        starts = RNG.integers(0, d.shape[0] - 1000, 100)
        t0 = time.perf_counter()
        for s in starts:
            d[int(s):int(s) + 1000]
        return time.perf_counter() - t0

main(dict(reread=reread, cold_read=cold_read, steps=steps, points=points,
          table_read=table_read, table_ranges=table_ranges))
""" % os.path.dirname(os.path.abspath(__file__))


class Worker:
    def __init__(self, code, root=None):
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        if root:
            env["PYTHONPATH"] = root
        # Run outside any checkout: `python -c` puts the working folder first on sys.path.
        self.p = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, env=env,
                                  cwd=tempfile.gettempdir())

    def __call__(self, name, *args):
        self.p.stdin.write(json.dumps([name, list(args)]) + "\n")
        self.p.stdin.flush()
        line = self.p.stdout.readline()
        if not line:
            raise RuntimeError("worker died in %s%r" % (name, args))
        return json.loads(line)

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def main():
    sides = {"now": Worker(VELLIX_WORKER, ROOT)}
    if BEFORE:
        sides["before"] = Worker(VELLIX_WORKER, BEFORE)
    # The files are made by a worker of their own: a process that wrote a table of millions
    # of rows reads filtered arrays markedly slower afterwards (HDF5's and malloc's memory
    # left as the writes left it), which would count against whichever side made them.
    maker = Worker(VELLIX_WORKER, ROOT)
    h5 = Worker(H5PY_WORKER)
    try:
        with tempfile.TemporaryDirectory() as tmp:
            print_intro("Chunk checks: unstored chunks read again, filtered arrays read by HDF5",
                        REPEAT)
            for label, w in sides.items():
                print("%s: %s" % (label, w("where")))
            for nchunks, (rows, cols) in SHAPES.items():
                sparse = os.path.join(tmp, "sparse%d.h5" % nchunks)
                full = os.path.join(tmp, "zlib%d.h5" % nchunks)
                maker("make", sparse, "blosc:lz4", rows, cols, True)
                maker("make", full, "zlib", rows, cols, False)
                table = os.path.join(tmp, "table%d.h5" % nchunks)
                maker("make_table", table, nchunks)
                print_header("%d chunks (%dx%d)" % (nchunks, rows, cols))
                n = 200 if nchunks <= 1024 or BEFORE is None else 20
                cases = [
                    ("unstored 4x4 box read again", ("reread", sparse, 16, n),
                     ("reread", sparse, 16, n)),
                    ("stored 4x4 box read again (peer: unstored)", ("reread", sparse, 0, 200),
                     ("reread", sparse, 16, 200)),
                    ("zlib, first full read after opening", ("cold_read", full),
                     ("cold_read", full)),
                    ("zlib, a[::3, ::3] after opening", ("steps", full), ("steps", full)),
                    ("zlib, 100 points read again", ("points", full, 50),
                     ("points", full, 50)),
                    ("zlib table, first full read after opening", ("table_read", table),
                     ("table_read", table)),
                    ("zlib table, 100 ranges of 1,000 rows after opening",
                     ("table_ranges", table), ("table_ranges", table)),
                ]
                for label, ours, theirs in cases:
                    # Every side once per repetition, in turn: load on the machine meanwhile
                    # falls on all of them alike.
                    times = {name: [] for name in (*sides, "h5py")}
                    for _ in range(REPEAT):
                        for name, w in sides.items():
                            times[name].append(w(*ours))
                        times["h5py"].append(h5(*theirs))
                    for name in sides:
                        row("%s: %s" % (name, label), times[name], times["h5py"])
    finally:
        for w in (*sides.values(), maker, h5):
            w.close()


if __name__ == "__main__":
    main()
