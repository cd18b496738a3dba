"""Arrays and variable-length arrays: vellix against h5py on the same data.

    .venv/bin/python bench/arrays.py [--quick]

Each case is timed in this process for vellix and in a separate process for h5py (whose
wheel carries its own HDF5 library), on the same file where both read, uncompressed and
with zlib.  Printed: the best of a few runs for each and the ratio vellix / h5py (below 1:
vellix is faster).
"""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import vellix  # noqa: E402
from vellix.array import Filters, create_array, open_leaf  # noqa: E402
from vellix.atom import Atom  # noqa: E402
from vellix.vlarray import create_vlarray  # noqa: E402

QUICK = "--quick" in sys.argv
N_APPENDS = 2000 if QUICK else 10000
BLOCK = (10, 8)
SHAPE = (2000, 1000)
CHUNK = (100, 100)
N_POINTS = 10000
N_SMALL = 1000
N_ROWS = 2000
REPEAT = 7


def best(fn, repeat=REPEAT):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


H5PY_CODE = r"""
import json, sys, time
import numpy as np, h5py
path, mode, n_appends, n_points, n_small, n_rows, repeat = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:8])
block = (10, 8)
def best(fn):
    ts = []
    for _ in range(repeat):
        t0 = time.perf_counter(); fn(); ts.append(time.perf_counter() - t0)
    return min(ts)
out = {}
comp = dict(compression="gzip", compression_opts=4) if mode == "zlib" else {}
def appends():
    with h5py.File(path + ".h5py-append.h5", "w") as f:
        d = f.create_dataset("e", shape=(0, 8), maxshape=(None, 8), dtype="f8", chunks=(1024, 8), **comp)
        blk = np.ones(block)
        for i in range(n_appends):
            n = d.shape[0]
            d.resize(n + block[0], axis=0)
            d[n:] = blk
out["appends"] = best(appends)
with h5py.File(path, "r") as f:
    d = f["a"]
    out["full read"] = best(lambda: d[:])
    rng = np.random.default_rng(1)
    starts = rng.integers(0, d.shape[0] - 10, n_small)
    out["small slices"] = best(lambda: [d[s:s + 10, 200:230] for s in starts])
    pts = np.stack([rng.integers(0, n, n_points) for n in d.shape], axis=1).astype(np.uint64)
    def points():
        fs = d.id.get_space()
        fs.select_elements(pts)
        ms = h5py.h5s.create_simple((len(pts),))
        buf = np.empty(len(pts), d.dtype)
        d.id.read(ms, fs, buf)
        return buf
    out["points"] = best(points)
    v = f["v"]
    out["vl rows one by one"] = best(lambda: [v[i] for i in range(n_rows)])
    out["vl rows at once"] = best(lambda: v[:])
print(json.dumps(out))
"""


def run(mode, tmp):
    filters = Filters(4, "zlib", shuffle=False) if mode == "zlib" else Filters(0)
    path = os.path.join(tmp, "bench-%s.h5" % mode)
    data = np.random.default_rng(0).random(SHAPE)
    with vellix.open_file(path, "w") as f:
        create_array(f.root, "a", obj=data, filters=filters, chunkshape=CHUNK)
        v = create_vlarray(f.root, "v", Atom("float64"), filters=filters if mode == "zlib" else None,
                           chunkshape=256)
        rng = np.random.default_rng(2)
        for i in range(N_ROWS):
            v.append(rng.random(rng.integers(0, 50)))
    res = {}

    def appends():
        with vellix.open_file(path + ".vellix-append.h5", "w") as f:
            e = create_array(f.root, "e", atom=Atom("float64"), shape=(0, 8), extendable=True,
                             chunkshape=(1024, 8), filters=filters)
            blk = np.ones(BLOCK)
            for _ in range(N_APPENDS):
                e.append(blk)

    res["appends"] = best(appends)
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, "a")
        res["full read"] = best(lambda: a[:])
        rng = np.random.default_rng(1)
        starts = rng.integers(0, SHAPE[0] - 10, N_SMALL)
        res["small slices"] = best(lambda: [a[s:s + 10, 200:230] for s in starts])
        pts = np.stack([rng.integers(0, n, N_POINTS) for n in SHAPE], axis=1)
        coords = np.ascontiguousarray(pts, dtype=np.uint64)
        out = np.empty(N_POINTS, np.float64)
        res["points"] = best(lambda: a._g_read_coords(coords, out))
        assert np.array_equal(out, data[tuple(pts.T)])
        v = open_leaf(f.root, "v")
        res["vl rows one by one"] = best(lambda: [v[i] for i in range(N_ROWS)])
        res["vl rows at once"] = best(lambda: v[:])

    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(H5PY_CODE), path, mode, str(N_APPENDS),
                           str(N_POINTS), str(N_SMALL), str(N_ROWS), str(REPEAT)],
                          capture_output=True, text=True, env=env, check=True)
    peer = json.loads(proc.stdout.strip().splitlines()[-1])
    return res, peer


def main():
    print("%-22s %-6s %12s %12s %8s" % ("case", "data", "vellix s", "h5py s", "ratio"))
    with tempfile.TemporaryDirectory() as tmp:
        for mode in ("none", "zlib"):
            mine, peer = run(mode, tmp)
            for case in mine:
                print("%-22s %-6s %12.5f %12.5f %8.2f" % (case, mode, mine[case], peer[case],
                                                         mine[case] / peer[case]))


if __name__ == "__main__":
    main()
