"""What chunk_info, read_chunk and variable-length array reads cost, against h5py, at about
1,000 and 30,000 chunks (and rows).

    .venv/bin/python bench/chunk_queries.py [--repeat N] [--before ROOT]

Each side runs in a worker process of its own (h5py's wheel carries its own HDF5 library), the
workers taking turns repetition by repetition; h5py opens files with the chunk cache
vellix.parameters gives vellix.  --before ROOT adds a worker running the vellix built in
another checkout (an older commit), so that before and after are measured in one run.
Printed: medians with min-max, ratios vellix / h5py (below 1: vellix is faster).

Cases (int32 chunks of 16x16, every chunk stored):
1. chunk_info and read_chunk of 100 chunks spread over the array, after a whole read (HDF5
   holds chunks in its cache): a zlib array of this library's own files (version-1 B-tree),
   and an unfiltered extendable one of a newest-format file (extensible-array index), where
   chunk_info reads a chunk it finds stored (h5py: get_chunk_info_by_coord, read_direct_chunk).
2. zlib variable-length arrays of 1 to 8 int64 per row, 256 rows a chunk: all rows read at
   once, and 100 single rows at random places.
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
SHAPES = {1024: (512, 512), 30000: (2400, 3200)}

COMMON = r"""
import json, sys, time
import numpy as np
RNG = np.random.default_rng(3)

def spread(shape, n=100):
    rows, cols = shape[0] // 16, shape[1] // 16
    picks = np.linspace(0, rows * cols - 1, n).astype(np.int64)
    return [(int(p // cols) * 16, int(p % cols) * 16) for p in picks]

def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0

def main(handlers):
    for line in sys.stdin:
        name, args = json.loads(line)
        print(json.dumps(handlers[name](*args)), flush=True)
"""

VELLIX_WORKER = COMMON + r"""
import vellix
from vellix.atom import Atom
from vellix.file import open_leaf

def make(path, rows, cols):
    with vellix.open_file(path, "w") as f:
        a = f.create_array("/", "a", atom=Atom.from_dtype(np.dtype("i4")), shape=(rows, cols),
                           chunkshape=(16, 16), filters=vellix.Filters(5, "zlib"))
        for r in range(0, rows, 16):
            a[r:r + 16] = np.arange(cols, dtype=np.int32) + r
    return 0

def make_vl(path, nrows):
    with vellix.open_file(path, "w") as f:
        v = f.create_vlarray("/", "v", Atom("int64"), filters=vellix.Filters(5, "zlib"),
                             chunkshape=(256,))
        for i in range(nrows):
            v.append(np.arange(i % 8 + 1, dtype=np.int64) + i)
    return 0

def info(path, node):
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, node)
        a.read()
        at = spread(a.shape)
        return timed(lambda: [a.chunk_info(c) for c in at])

def chunks(path, node):
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, node)
        a.read()
        at = spread(a.shape)
        return timed(lambda: [a.read_chunk(c) for c in at])

def vl_all(path):
    with vellix.open_file(path, "r") as f:
        v = f.get_node("/v")
        return timed(lambda: v[:])

def vl_rows(path):
    with vellix.open_file(path, "r") as f:
        v = f.get_node("/v")
        at = RNG.integers(0, v.nrows, 100)
        return timed(lambda: [v[int(i)] for i in at])

main(dict(make=make, make_vl=make_vl, info=info, chunks=chunks, vl_all=vl_all,
          vl_rows=vl_rows, where=lambda: vellix.__file__))
"""

H5PY_WORKER = COMMON + r"""
import h5py
sys.path.insert(0, %r)
from common import vellix_chunk_cache
CACHE = vellix_chunk_cache()

def make_earray(path, rows, cols):
    with h5py.File(path, "w", libver="latest") as f:
        d = f.create_dataset("e", shape=(rows, cols), maxshape=(None, cols), chunks=(16, 16),
                             dtype="i4")
        d[...] = np.arange(rows * cols, dtype=np.int32).reshape(rows, cols)
    return 0

def info(path, node):
    with h5py.File(path, "r", **CACHE) as f:
        d = f[node]
        d[...]
        at = spread(d.shape)
        return timed(lambda: [d.id.get_chunk_info_by_coord(c) for c in at])

def chunks(path, node):
    with h5py.File(path, "r", **CACHE) as f:
        d = f[node]
        d[...]
        at = spread(d.shape)
        return timed(lambda: [d.id.read_direct_chunk(c) for c in at])

def vl_all(path):
    with h5py.File(path, "r", **CACHE) as f:
        d = f["v"]
        return timed(lambda: d[...])

def vl_rows(path):
    with h5py.File(path, "r", **CACHE) as f:
        d = f["v"]
        at = RNG.integers(0, d.shape[0], 100)
        return timed(lambda: [d[int(i)] for i in at])

main(dict(make_earray=make_earray, info=info, chunks=chunks, vl_all=vl_all, vl_rows=vl_rows))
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
    h5 = Worker(H5PY_WORKER)
    try:
        with tempfile.TemporaryDirectory() as tmp:
            print_intro("Chunk queries (chunk_info, read_chunk) and variable-length rows", REPEAT)
            for label, w in sides.items():
                print("%s: %s" % (label, w("where")))
            for n, (rows, cols) in SHAPES.items():
                own = os.path.join(tmp, "zlib%d.h5" % n)
                latest = os.path.join(tmp, "earray%d.h5" % n)
                vl = os.path.join(tmp, "vl%d.h5" % n)
                sides["now"]("make", own, rows, cols)
                h5("make_earray", latest, rows, cols)
                sides["now"]("make_vl", vl, n)
                print_header("%d chunks (%dx%d), %d rows" % (rows * cols // 256, rows, cols, n))
                cases = [
                    ("zlib, chunk_info of 100 chunks", ("info", own, "a"), ("info", own, "a")),
                    ("zlib, read_chunk of 100 chunks", ("chunks", own, "a"),
                     ("chunks", own, "a")),
                    ("unfiltered extensible array, chunk_info of 100 chunks",
                     ("info", latest, "e"), ("info", latest, "e")),
                    ("unfiltered extensible array, read_chunk of 100 chunks",
                     ("chunks", latest, "e"), ("chunks", latest, "e")),
                    ("VLArray, every row at once", ("vl_all", vl), ("vl_all", vl)),
                    ("VLArray, 100 single rows", ("vl_rows", vl), ("vl_rows", vl)),
                ]
                for label, ours, theirs in cases:
                    times = {name: [] for name in (*sides, "h5py")}
                    for _ in range(REPEAT):
                        for name, w in sides.items():
                            times[name].append(w(*ours))
                        times["h5py"].append(h5(*theirs))
                    for name in sides:
                        row("%s: %s" % (name, label), times[name], times["h5py"])
    finally:
        for w in (*sides.values(), h5):
            w.close()


if __name__ == "__main__":
    main()
