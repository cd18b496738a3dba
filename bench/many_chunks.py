"""Reads of uncompressed chunked arrays and tables of many chunks (more than the 1,024 whose
places HDF5 1.10 can afford to look up one by one) against h5py, as ratios.

    .venv/bin/python bench/many_chunks.py [--repeat N] [--no-large] [--only CASE ...]
                                          [--before CHECKOUT] [--cpu]

Each side runs in a worker process of its own (h5py's wheel carries its own HDF5 library);
the workers take turns, repetition by repetition.  h5py opens files with the chunk cache
vellix.parameters gives vellix.  Every timed read is the first after a fresh open of the
file (but "again": the second read of the same in one open), so that neither side's chunk
cache holds anything at the start ("100 slices 10x10": the first pass of five fresh opens,
summed, as one such pass takes a few milliseconds).  Printed: medians with min-max, ratios
vellix / peer (below 1: vellix is faster).  --only CASE (repeatable: slices, row, full, warm,
method, method2, steps, slices10, reread, where) runs only those cases.  --before CHECKOUT (a built checkout of
another revision) measures its vellix too, in the same turns, as a row of its own against
the same h5py times: before/after figures of one run, under one load.  --cpu times the
reading thread's CPU time (system time included) instead of the wall clock: on a machine
busy with other work, the time other processes take the processor from the reads then
does not count (what competes for its caches still does).

Cases (float64 arrays, in chunks of 64x64 unless said otherwise):
- 3000x3000 (2,209 chunks): 100 slices of 100x100 at random places, one row, a full read,
  a full read again in the same open, 100 slices of 10x10 at random places, and those read
  again in the same open (what the reader keeps from the first pass);
- 2000x2000 in chunks of 48x48 (1,764 chunks): 100 slices of 100x100, and the 10x10 slices,
  first and again;
- 1,000,000 rows of 24 bytes in chunks of 410 rows (2,440 chunks): the `where` loop at 10 %
  selectivity against h5py reading the rows and a NumPy mask;
- about 30 times the chunks, so that a cost growing with the dataset inside a per-chunk
  loop shows: 3000x3000 in chunks of 16x16 (35,344 chunks), 100 slices of 100x100, a full
  read, and the 10x10 slices, first and again; the same table in chunks of 33 rows (30,304
  chunks), the same loop.  (--no-large skips them.)
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import print_header, print_intro  # noqa: E402
from tables import Worker, alternate, row  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPEAT = max(5, int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 7)
LARGE = "--no-large" not in sys.argv
ONLY = {sys.argv[i + 1] for i, a in enumerate(sys.argv) if a == "--only"}
CPU = "--cpu" in sys.argv
BEFORE = (os.path.abspath(sys.argv[sys.argv.index("--before") + 1])
          if "--before" in sys.argv else None)
NROWS = 1_000_000
DT = [("id", "<i8"), ("x", "<f8"), ("pos", [("y", "<f8")])]

COMMON = r"""
import json, sys, time
import numpy as np
DT = np.dtype(%r)
CLOCK = time.%s

def rows(n):
    r = np.zeros(n, DT)
    r["id"] = np.arange(n)
    r["x"] = np.random.default_rng(1).random(n)
    r["pos"]["y"] = np.arange(n) * 0.5
    return r

def slices(shape, n=100, size=100):
    rng = np.random.default_rng(7)
    return [tuple(slice(s, s + size) for s in (int(rng.integers(0, e - size)) for e in shape))
            for _ in range(n)]

# A first pass of small slices is timed over this many fresh opens, summed.
OPENS = 5

def timed(fn):
    t0 = CLOCK()
    out = fn()
    return CLOCK() - t0, out

def check(out):
    # What the read gave, so that both sides can be compared once.
    return float(np.asarray(out, dtype=np.float64).sum()) if not isinstance(out, list) else \
        float(sum(np.asarray(o, dtype=np.float64).sum() for o in out))

def serve(cases):
    for line in sys.stdin:
        name, args = json.loads(line)
        print(json.dumps(cases[name](*args)), flush=True)
""" % (DT, "thread_time" if CPU else "perf_counter")

ARRAY_CASES = r"""
def array_case(d, what):
    shape = d.shape
    if what == "slices":
        sels = slices(shape)
        return timed(lambda: [d[s] for s in sels])
    if what == "row":
        return timed(lambda: d[shape[0] // 2 + 3])
    if what == "full":
        return timed(lambda: d[:])
    if what == "warm":
        d[:]
        return timed(lambda: d[:])
    if what == "method":
        # The read() method (HDF5 reads in bands, the chunk index looked up first); h5py: d[()].
        return timed(d.read if hasattr(d, "read") else (lambda: d[()]))
    if what == "method2":
        (d.read if hasattr(d, "read") else (lambda: d[()]))()
        return timed(d.read if hasattr(d, "read") else (lambda: d[()]))
    if what == "steps":
        return timed(lambda: d[::3, ::3])
    if what == "slices10":
        sels = slices(shape, size=10)
        return timed(lambda: [d[s] for s in sels])
    if what == "reread":
        sels = slices(shape, size=10)
        [d[s] for s in sels]
        return timed(lambda: [d[s] for s in sels])
    raise ValueError(what)
"""

VELLIX = COMMON + ARRAY_CASES + r"""
sys.path.insert(0, %r)
import vellix
from vellix.array import create_array
from vellix.file import open_leaf

def make(path, specs, chunkrows):
    with vellix.open_file(path, "w") as f:
        for name, shape, chunks in specs:
            k = np.arange(int(np.prod(shape)), dtype=np.float64).reshape(shape)
            create_array(f.root, name, obj=np.sin(k), chunkshape=tuple(chunks))
        for name, c in chunkrows:
            kw = {"expectedrows": %d} if c is None else {"chunkshape": c}
            f.create_table("/", name, DT, **kw).append(rows(%d))
    return 0

def chunks_of(path, name):
    with vellix.open_file(path, "r") as f:
        n = f.get_node("/" + name)
        shape = n.shape if hasattr(n, "shape") and n.shape else (n.nrows,)
        c = n.chunkshape
        return int(np.prod([-(-s // k) for s, k in zip(shape, c)]))

def array(path, name, what):
    total = 0.0
    for _ in range(OPENS if what == "slices10" else 1):
        with vellix.open_file(path, "r") as f:
            t, out = array_case(open_leaf(f.root, name), what)
            total += t
    return total, check(out)

def where(path, name, thr):
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/" + name)
        s, out = timed(lambda: [r["id"] for r in t.where("x < thr", {"thr": thr})])
        return s, float(sum(out))

serve({"make": make, "array": array, "where": where, "chunks_of": chunks_of})
"""


def vellix_worker(root):
    return Worker(VELLIX % (root, NROWS, NROWS))

H5PY = COMMON + ARRAY_CASES + r"""
sys.path.insert(0, %r)
import h5py
from vellix import parameters

def open_file(path):
    return h5py.File(path, "r", rdcc_nslots=parameters.CHUNK_CACHE_NELMTS,
                     rdcc_nbytes=parameters.CHUNK_CACHE_SIZE, rdcc_w0=parameters.CHUNK_CACHE_PREEMPT)

def array(path, name, what):
    total = 0.0
    for _ in range(OPENS if what == "slices10" else 1):
        with open_file(path) as f:
            t, out = array_case(f[name], what)
            total += t
    return total, check(out)

def where(path, name, thr):
    with open_file(path) as f:
        d = f[name]
        def run():
            r = d[:]
            return r[r["x"] < thr]["id"]
        s, out = timed(run)
        return s, float(out.sum())

serve({"array": array, "where": where})
""" % (ROOT,)


def goal(name, what):
    if what == "slices10":
        return 0.85
    if what == "reread":
        return 0.3
    if what in ("method", "method2", "steps"):
        return None  # HDF5 reads these on both sides: the cost of the checks before it shows
    return 0.85 if name != "a16" else None


def turns(sides, repeat=REPEAT):
    """The times of each side, the sides taking turns repetition by repetition."""
    times = [[] for _ in sides]
    for _ in range(repeat):
        for t, run in zip(times, sides):
            t.append(run())
    return times


def main():
    vx, h5 = vellix_worker(ROOT), Worker(H5PY)
    vb = vellix_worker(BEFORE) if BEFORE else None
    try:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "many.h5")
            specs = [("a64", (3000, 3000), (64, 64)), ("a48", (2000, 2000), (48, 48))]
            tables = [("t", 410)]
            if LARGE:
                specs.append(("a16", (3000, 3000), (16, 16)))
                tables.append(("t33", 33))
            vx("make", path, specs, tables)
            cases = [("a64", "slices", "100 slices 100x100"), ("a64", "row", "one row"),
                     ("a64", "full", "full read"), ("a64", "warm", "full read, warm"),
                     ("a64", "method", "read()"), ("a64", "method2", "read(), again"),
                     ("a64", "steps", "every third row and column"),
                     ("a64", "slices10", "100 slices 10x10 x5 opens"),
                     ("a64", "reread", "100 slices 10x10, again"),
                     ("a48", "slices", "100 slices 100x100"),
                     ("a48", "slices10", "100 slices 10x10 x5 opens"),
                     ("a48", "reread", "100 slices 10x10, again")]
            if LARGE:
                cases += [("a16", "slices", "100 slices 100x100"), ("a16", "full", "full read"),
                          ("a16", "method", "read()"), ("a16", "method2", "read(), again"),
                          ("a16", "steps", "every third row and column"),
                          ("a16", "slices10", "100 slices 10x10 x5 opens"),
                          ("a16", "reread", "100 slices 10x10, again")]
            if ONLY:
                cases = [c for c in cases if c[1] in ONLY]
                tables = tables if "where" in ONLY else []
            print_intro("Uncompressed datasets of many chunks: vellix against h5py", REPEAT)
            print_header("arrays, first reads after a fresh open; peer: h5py, same chunk cache")
            for name, what, label in cases:
                res = {}

                def side(w, key):
                    def run():
                        t, c = w("array", path, name, what)
                        res.setdefault(key, c)
                        return t
                    return run
                sides = [side(vx, "vx"), side(h5, "h5")] + ([side(vb, "vb")] if vb else [])
                ta, tb, *tc = turns(sides)
                assert res["vx"] == res["h5"] == res.get("vb", res["h5"]), (name, what, res)
                n = vx("chunks_of", path, name)
                text = "%s, %s chunks: %s" % (name, format(n, ","), label)
                if tc:
                    row(text + " (before)", tc[0], tb)
                row(text, ta, tb, goal(name, what))
            if tables:
                print_header("table `where` loop at 10 %%, %s rows; peer: h5py read + NumPy mask"
                             % format(NROWS, ","))
            for name, _ in tables:
                res = {}

                def side(w, key):
                    def run():
                        t, c = w("where", path, name, 0.1)
                        res.setdefault(key, c)
                        return t
                    return run
                ta, tb = alternate(side(vx, "vx"), side(h5, "h5"), REPEAT)
                assert res["vx"] == res["h5"], (name, res)
                n = vx("chunks_of", path, name)
                row("%s chunks: where loop" % format(n, ","), ta, tb, 0.8 if name == "t" else None)
    finally:
        vx.close()
        h5.close()
        if vb:
            vb.close()


if __name__ == "__main__":
    main()
