"""Small costs that a change can add unnoticed, each measured in fresh processes, the two sides
taking turns repetition by repetition: this checkout's vellix against an older build's
(--before CHECKOUT, a built checkout of another revision) or, without one, against h5py doing
the same.

    .venv/bin/python bench/small_costs.py [--before CHECKOUT] [--repeat N] [--appends N]
                                          [--only appends|slices|rows] [--cpu]

Cases (each repetition a fresh process per side; files written beforehand by another one):
- appends: 100,000 appends of 10 rows (6 columns, one nested, 40 bytes a row) into a new
  table in chunks of 1,000 rows, unfiltered and Blosc2 (h5py: resize and write, unfiltered
  and gzip), the file closed at the end; per append.
- slices: 100 slices of 100x100 at random places of an unfiltered float64 2000x2000 array in
  chunks of 48x48, the first reads of a fresh process; the minor page faults they take are
  printed too.
- rows: one row at random of that array, the first read after the file is opened for writing
  ("a"), 200 times; per read.
Ratios: this checkout / the peer (below 1: this checkout is faster).  --cpu times the thread's
CPU time (system time, page faults' included) instead of the wall clock: on a busy machine
the time other processes take the processor then does not count.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import line, print_header, print_intro  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BEFORE = (os.path.abspath(sys.argv[sys.argv.index("--before") + 1])
          if "--before" in sys.argv else None)
REPEAT = max(5, int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 9)
APPENDS = int(sys.argv[sys.argv.index("--appends") + 1]) if "--appends" in sys.argv else 100_000
ONLY = {sys.argv[i + 1] for i, a in enumerate(sys.argv) if a == "--only"}
CLOCK = "thread_time" if "--cpu" in sys.argv else "perf_counter"

WORKER = r"""
import json, resource, sys, time
import numpy as np
side, root, case, path, arg, clock = sys.argv[1:7]
clock = getattr(time, clock)
if side == "vellix":
    sys.path.insert(0, root)
    import vellix
    from vellix.array import Filters
else:
    import h5py
    sys.path.insert(0, root)
    from vellix import parameters
    CACHE = dict(rdcc_nslots=parameters.CHUNK_CACHE_NELMTS, rdcc_nbytes=parameters.CHUNK_CACHE_SIZE,
                 rdcc_w0=parameters.CHUNK_CACHE_PREEMPT)

DT = np.dtype([("id", "<i8"), ("pos", [("x", "<f8"), ("y", "<f4")]), ("energy", "<f4"),
               ("flag", "u1"), ("label", "S7"), ("count", "<u4")])

def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt

def rows(n):
    r = np.zeros(n, DT)
    i = np.arange(n)
    r["id"], r["pos"]["x"], r["energy"], r["flag"], r["count"] = i, i * 0.5, i % 1000, i % 3, i % 77
    r["label"] = b"row"
    return r

def slices():
    rng = np.random.default_rng(7)
    return [tuple(slice(s, s + 100) for s in (int(rng.integers(0, 1900)) for _ in "ij"))
            for _ in range(100)]

if case == "make":
    d = np.sin(np.arange(2000 * 2000, dtype=np.float64)).reshape(2000, 2000)
    with vellix.open_file(path, "w") as f:
        vellix.array.create_array(f.root, "a", obj=d, chunkshape=(48, 48))
    out = 0
elif case == "appends":
    n = int(arg.split(":")[1])
    data = rows(n * 10)
    batches = [data[s:s + 10] for s in range(0, len(data), 10)]
    if side == "vellix":
        f = vellix.open_file(path, "w")
        t = f.create_table("/", "t", DT, chunkshape=1000,
                           filters=Filters(5, "blosc2") if arg.startswith("filtered") else None)
        t0 = clock()
        for b in batches:
            t.append(b)
        f.close()
    else:
        f = h5py.File(path, "w")
        d = f.create_dataset("t", (0,), DT, chunks=(1000,), maxshape=(None,),
                             compression="gzip" if arg.startswith("filtered") else None)
        t0 = clock()
        at = 0
        for b in batches:
            d.resize((at + 10,))
            d[at:at + 10] = b
            at += 10
        f.close()
    out = (clock() - t0) / n
elif case == "slices":
    f = vellix.open_file(path, "r") if side == "vellix" else h5py.File(path, "r", **CACHE)
    a = f.get_node("/a") if side == "vellix" else f["a"]
    sels = slices()
    f0 = faults()
    t0 = clock()
    for s in sels:
        a[s]
    out = [clock() - t0, faults() - f0]
    f.close()
elif case == "rows":
    # Each read the first of the node after the file is opened: what a node's first read
    # costs on top of the reading, timed alone.
    out = 0.0
    picks = np.random.default_rng(3).integers(0, 2000, 200)
    for i in picks:
        f = vellix.open_file(path, "a") if side == "vellix" else h5py.File(path, "a", **CACHE)
        a = f.get_node("/a") if side == "vellix" else f["a"]
        t0 = clock()
        a[int(i)]
        out += clock() - t0
        f.close()
    out /= len(picks)
print(json.dumps(out))
"""


def run(side, root, case, path, arg=""):
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    p = subprocess.run([sys.executable, "-c", WORKER, side, root, case, path, arg, CLOCK], env=env,
                       check=True, capture_output=True, text=True)
    return json.loads(p.stdout)


def turns(case, path_of, arg=""):
    """Each side's results, the sides taking turns (which goes first alternating too)."""
    sides = [("vellix", ROOT, "now"), ("vellix", BEFORE, "peer") if BEFORE else ("h5py", ROOT, "peer")]
    got = {"now": [], "peer": []}
    for r in range(REPEAT):
        for side, root, key in (sides if r % 2 == 0 else sides[::-1]):
            got[key].append(run(side, root, case, path_of(key), arg))
    return got["now"], got["peer"]


def main():
    peer = f"vellix at {BEFORE}" if BEFORE else "h5py doing the same"
    print_intro(f"Small costs, this checkout against {peer}; each repetition a fresh process",
                REPEAT)
    with tempfile.TemporaryDirectory() as tmp:
        if not ONLY or "appends" in ONLY:
            print_header(f"{APPENDS:,} appends of 10 rows to a new table, per append; "
                         f"peer: {peer}" + ("" if BEFORE else " (h5py: resize and write, gzip)"))
            for label, arg in (("unfiltered", "plain"), ("Blosc2" if BEFORE else "Blosc2 (h5py gzip)",
                                                          "filtered")):
                now, other = turns("appends", lambda key: os.path.join(tmp, key + ".h5"),
                                   f"{arg}:{APPENDS}")
                print(line(label, now, other, 1.0 if BEFORE else None), flush=True)
        path = os.path.join(tmp, "a.h5")
        run("vellix", ROOT, "make", path)
        if not ONLY or "slices" in ONLY:
            print_header(f"float64 2000x2000 in chunks of 48x48, the first 100 slices of 100x100 "
                         f"in a fresh process; peer: {peer}", extra="minor faults now/peer")
            now, other = turns("slices", lambda key: path)
            faults = "%d/%d" % (sorted(x[1] for x in now)[len(now) // 2],
                                sorted(x[1] for x in other)[len(other) // 2])
            print(line("100 slices", [x[0] for x in now], [x[0] for x in other],
                       1.0 if BEFORE else None, extra=faults), flush=True)
        if not ONLY or "rows" in ONLY:
            print_header(f"that array opened \"a\", the first read: one row at random, per read; "
                         f"peer: {peer}")
            now, other = turns("rows", lambda key: path)
            print(line("one row", now, other, 1.0 if BEFORE else None), flush=True)


if __name__ == "__main__":
    main()
