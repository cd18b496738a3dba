"""Damaged-file campaign over the read paths: bytes of the metadata (chunk index nodes, object
headers, superblock: everything but the stored chunks) of a few vellix and h5py files are
flipped with a seeded RNG, and every mutant is read in a child process through each read path
of vellix (whole `a[...]`, `read()`, chunk-row slices, steps, points, one point at a time;
tables: `read()`, slices, steps, points, `read_where`, `iterrows`), opened read-only and
writable, and by h5py (its own HDF5) in another child.  Each path's values are compared with
the others' on the elements they share, and with h5py's.

    python tests/corrupt/read_paths.py [--count N] [--seed S] [--root CHECKOUT] [--env K=V]

Outcomes per mutant and mode, worst first: ``signal`` (the child died), ``hang``,
``paths-differ`` (two vellix paths returned different values for the same elements),
``h5py-differs`` (a vellix path returned values other than h5py's, both reading), ``wrong``
(a vellix path returned values other than the undamaged file's where h5py raised),
``refused`` (some path raised, or the open did, no path returned wrong values), ``correct``.  `--root` reads
with the vellix of another built checkout (before/after figures); `--env
VELLIX_INDEX_BYTES=0` reads with HDF5's own chunk lookups.  A tool, not a test.
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# Sources: (name, maker kind).  Arrays are /a (60 x 50), tables /t (5,000 rows).
SOURCES = ["vellix-raw", "vellix-zlib", "vellix-table", "h5py-raw-k2-ub512", "h5py-zlib"]

_MAKE_VELLIX = """
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np
import vellix
from vellix.atom import Atom
kind, path = sys.argv[2], sys.argv[3]
with vellix.open_file(path, "w") as f:
    if kind == "vellix-table":
        rows = np.zeros(5000, [("a", "<i4"), ("b", "<f8")])
        rows["a"] = np.arange(5000) * 3
        rows["b"] = np.arange(5000) * 0.5
        t = f.create_table("/", "t", rows.dtype, chunkshape=(16,))
        t.append(rows)
    else:
        filters = vellix.Filters(5, "zlib", shuffle=True) if kind == "vellix-zlib" else None
        a = f.create_array("/", "a", atom=Atom("int32", dflt=-7), shape=(60, 50),
                           chunkshape=(4, 5), filters=filters)
        a[...] = -(np.arange(3000, dtype="<i4").reshape(60, 50)) - 100
"""

_MAKE_H5PY = """
import ctypes, sys, h5py, numpy as np
from h5py import h5f, h5p
kind, path = sys.argv[1], sys.argv[2]
fcpl = h5p.create(h5p.FILE_CREATE)
if kind == "h5py-raw-k2-ub512":
    lib = next(ctypes.CDLL(p) for p in (l.split()[-1] for l in open("/proc/self/maps"))
               if "/libhdf5" in p and "_hl" not in p)
    fcpl.set_userblock(512)
    assert lib.H5Pset_istore_k(ctypes.c_int64(fcpl.id), ctypes.c_uint(2)) >= 0
extra = {"compression": "gzip", "shuffle": True} if kind == "h5py-zlib" else {}
with h5py.File(h5f.create(path.encode(), h5f.ACC_TRUNC, fcpl=fcpl)) as f:
    d = f.create_dataset("a", shape=(60, 50), chunks=(4, 5), dtype="<i4", fillvalue=-7, **extra)
    d[...] = -(np.arange(3000, dtype="<i4").reshape(60, 50)) - 100
"""

# The stored chunks' byte ranges (h5py), so that flips fall outside them.
_CHUNKS = """
import json, sys, h5py
out = []
with h5py.File(sys.argv[1], "r") as f:
    d = f["a"] if "a" in f else f["t"]
    for i in range(d.id.get_num_chunks()):
        c = d.id.get_chunk_info(i)
        out.append([c.byte_offset, c.size])
print(json.dumps(out))
"""

# Every path as (name, elements it covers, values): arrays by flat element numbers, tables
# by row numbers (column "a").
_READ_VELLIX = """
import json, sys, warnings, zlib
sys.path.insert(0, sys.argv[1])
import numpy as np
import vellix
warnings.simplefilter("ignore")
path, mode = sys.argv[2], sys.argv[3]
out = {}

def run(name, f):
    try:
        out[name] = [True, np.ascontiguousarray(f(), "<i8").tolist()]
    except Exception as e:
        out[name] = [False, "%s: %s" % (type(e).__name__, str(e)[-200:])]

with vellix.open_file(path, mode) as f:
    if "/a" in f:
        a = f.get_node("/a")
        cells = [(r, c) for r in range(60) for c in range(50)]
        run("all", lambda: a[...].ravel())
        run("read", lambda: a.read().ravel())
        run("slices", lambda: np.concatenate([a[r:r + 4, :].ravel() for r in range(0, 60, 4)]))
        run("steps", lambda: a[1::2, ::3].ravel())
        run("points", lambda: a.read_coordinates(cells))
        run("point", lambda: np.array([a[r, c] for r, c in cells[::7]]))
    else:
        t = f.get_node("/t")
        run("read", lambda: t.read()["a"])
        run("slices", lambda: np.concatenate([t.read(r, r + 700)["a"] for r in range(0, 5000, 700)]))
        run("steps", lambda: t.read(1, None, 3)["a"])
        run("points", lambda: t.read_coordinates(np.arange(0, 5000, 7))["a"])
        run("where", lambda: np.sort(t.read_where("a >= 0")["a"]))
        run("iterrows", lambda: np.array([r["a"] for r in t.iterrows()]))
print(json.dumps(out))
"""

_READ_H5PY = """
import json, sys
import h5py, numpy as np
try:
    with h5py.File(sys.argv[1], "r") as f:
        d = f["a"] if "a" in f else f["t"]
        v = d[...]
        v = v["a"] if v.dtype.names else v.ravel()
        print(json.dumps([True, np.asarray(v, "<i8").tolist()]))
except Exception as e:
    print(json.dumps([False, "%s: %s" % (type(e).__name__, str(e)[-200:])]))
"""


def covers(name, table):
    """The element numbers a path reads, in its order."""
    if table:
        rows = list(range(5000))
        return {"read": rows, "slices": rows, "steps": rows[1::3], "points": rows[::7],
                "where": rows, "iterrows": rows}[name]
    cells = [r * 50 + c for r in range(60) for c in range(50)]
    return {"all": cells, "read": cells, "slices": cells, "points": cells, "point": cells[::7],
            "steps": [r * 50 + c for r in range(1, 60, 2) for c in range(0, 50, 3)]}[name]


def child(args, timeout, env=None):
    """(status, parsed stdout): status "ok", "signal" or "hang"."""
    e = dict(os.environ, **(env or {}))
    e.pop("LD_PRELOAD", None) if args[0] == "h5py" else None
    cmd = [sys.executable, "-c"] + args[1:]
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=e)
    except subprocess.TimeoutExpired:
        return "hang", None
    if proc.returncode != 0:
        if proc.returncode == 1 and "vellix.exceptions." in proc.stderr:
            return "open-refused", None  # the open raised: every path does
        return "signal" if proc.returncode < 0 else "exit %d" % proc.returncode, proc.stderr[-300:]
    lines = proc.stdout.strip().splitlines()
    return "ok", json.loads(lines[-1]) if lines else None


def classify(table, good, got, h5):
    """The outcome of one reading of a mutant."""
    full = {}  # element -> {path: value}
    refused = False
    for name, (ok, values) in got.items():
        if not ok:
            refused = True
            continue
        elems = covers(name, table)
        if name == "where":
            # The rows a query returns: compared as a set with the scan's.
            want = sorted(v for v in good)
            if values != want:
                return "wrong" if not h5[0] else "h5py-differs"
            continue
        if len(values) != len(elems):
            return "paths-differ"
        for e, v in zip(elems, values):
            full.setdefault(e, {})[name] = v
    if any(len(set(d.values())) > 1 for d in full.values()):
        return "paths-differ"
    for e, d in full.items():
        v = next(iter(d.values()))
        if h5[0]:
            if v != h5[1][e]:
                return "h5py-differs"
        elif v != good[e]:
            return "wrong"
    return "refused" if refused else "correct"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--count", type=int, default=200, help="mutants per source")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--root", default=ROOT, help="the built checkout whose vellix reads")
    ap.add_argument("--env", action="append", default=[], help="K=V for the vellix children")
    ap.add_argument("--sources", nargs="*", default=SOURCES)
    ap.add_argument("--modes", nargs="*", default=["r", "a"])
    ap.add_argument("--show", type=int, default=3, help="examples shown per bad outcome")
    opts = ap.parse_args()
    env = dict(kv.split("=", 1) for kv in opts.env)
    rng = random.Random(opts.seed)
    counts = collections.Counter()
    examples = collections.defaultdict(list)
    with tempfile.TemporaryDirectory(prefix="vellix-read-paths-") as tmp:
        for source in opts.sources:
            good_path = os.path.join(tmp, source + ".h5")
            if source.startswith("h5py"):
                st, _ = child(["h5py", _MAKE_H5PY, source, good_path], 120)
            else:
                st, _ = child(["vellix", _MAKE_VELLIX, ROOT, source, good_path], 120)
            assert st == "ok" or os.path.exists(good_path), (source, st)
            raw = open(good_path, "rb").read()
            _, ranges = child(["h5py", _CHUNKS, good_path], 120)
            data = bytearray(len(raw))
            for off, size in ranges:
                data[off:off + size] = b"\1" * size
            meta = [i for i in range(len(raw)) if not data[i]]
            # Flips weighted toward the chunk index nodes, where the read paths part ways.
            near = bytearray(len(raw))
            at = raw.find(b"TREE\x01")
            while at >= 0:
                near[at:at + 1600] = b"\1" * len(near[at:at + 1600])
                at = raw.find(b"TREE\x01", at + 1)
            tree = [i for i in meta if near[i]]
            table = source.endswith("table")
            st, h5good = child(["h5py", _READ_H5PY, good_path], 120)
            good = h5good[1]
            for n in range(opts.count):
                m = bytearray(raw)
                pool = tree if tree and rng.random() < 0.6 else meta
                for _ in range(rng.randint(1, 4)):
                    at = rng.choice(pool)
                    m[at] ^= 1 << rng.randrange(8)
                path = os.path.join(tmp, "m.h5")
                open(path, "wb").write(m)
                st, h5 = child(["h5py", _READ_H5PY, path], 60)
                if st != "ok":
                    h5 = [False, "h5py child: " + st]
                for mode in opts.modes:
                    if mode == "a":
                        open(path, "wb").write(m)  # a writable open may change the file
                    st, got = child(["vellix", _READ_VELLIX, opts.root, path, mode], 60, env)
                    if st == "open-refused":
                        outcome = "refused"
                    else:
                        outcome = st if st != "ok" else classify(table, good, got, h5)
                    counts[(source, mode, outcome)] += 1
                    if outcome not in ("correct", "refused") and \
                            len(examples[(source, mode, outcome)]) < opts.show:
                        flipped = [i for i in range(len(raw)) if raw[i] != m[i]]
                        examples[(source, mode, outcome)].append(
                            (n, flipped[:4], {k: (v[1][:60] if not v[0] else "values")
                                              for k, v in got.items()}
                             if isinstance(got, dict) else got,
                             h5[1][:60] if not h5[0] else "values"))
    bad_total = 0
    print("source mode outcome count")
    for key in sorted(counts):
        print(*key, counts[key])
        if key[2] not in ("correct", "refused"):
            bad_total += counts[key]
    for key, ex in sorted(examples.items()):
        print("\n", key)
        for e in ex:
            print("  ", e)
    by = collections.Counter()
    for (s, m, o), c in counts.items():
        by[o] += c
    print("\ntotals:", dict(by))
    return 1 if bad_total else 0


if __name__ == "__main__":
    sys.exit(main())
