"""What `read_chunk` and `chunk_info` cost per call against h5py's `read_direct_chunk` and
`get_chunk_info_by_coord`, right after opening a file and read again, at about 1,000 and
30,000 chunks, in files open read-only and for writing.

    .venv/bin/python bench/chunk_reads.py [--repeat N] [--before ROOT]

Each side runs in a worker process of its own (h5py's wheel carries its own HDF5 library), the
workers taking turns repetition by repetition; a file is written by a process of its own (not
a worker that times it), and h5py opens files with the chunk cache vellix.parameters gives
vellix.  --before ROOT adds a worker running the vellix built in another checkout (an older
commit), so that before and after are measured in one run.  Printed: per-call medians with
min-max, ratios vellix / h5py (below 1: vellix is faster).

Cases: int32 arrays in chunks of 16x16, zlib, every chunk stored, written by vellix (version-1
B-tree index); 1,024 chunks (512x512) and 30,000 chunks (2400x3200).  A repetition opens the
file, then calls on 1,024 chunks spread evenly over the array (every chunk of the smaller one)
twice: the first pass ("first") right after opening, the second ("again") on the same chunks.
The time per call at 30,000 chunks against 1,024 tells whether reading every chunk this way
grows linearly with the chunks (the same per call) or faster.  Goals: `read_chunk` at most 1.5
times h5py's time, `chunk_info` at most h5py's.
"""

import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import line, print_header, print_intro  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPEAT = max(5, int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 7)
BEFORE = sys.argv[sys.argv.index("--before") + 1] if "--before" in sys.argv else None
SHAPES = {1024: (512, 512), 30000: (2400, 3200)}
CALLS = 1024
GOALS = {"read_chunk": 1.5, "chunk_info": 1.0}

COMMON = r"""
import json, sys, time
import numpy as np

def spread(shape, n=%d):
    rows, cols = shape[0] // 16, shape[1] // 16
    picks = np.unique(np.linspace(0, rows * cols - 1, min(n, rows * cols)).astype(np.int64))
    return [np.array([p // cols * 16, p %% cols * 16], np.uint64) for p in picks]

def passes(fn, at):
    # Per call: the first pass right after opening, then the same chunks again.
    out = []
    for _ in range(2):
        t0 = time.perf_counter()
        for c in at:
            fn(c)
        out.append((time.perf_counter() - t0) / len(at))
    return out

def main(handlers):
    for line in sys.stdin:
        name, args = json.loads(line)
        print(json.dumps(handlers[name](*args)), flush=True)
""" % CALLS

VELLIX_WORKER = COMMON + r"""
import vellix
from vellix.file import open_leaf

def run(what, path, mode):
    with vellix.open_file(path, mode) as f:
        a = open_leaf(f.root, "a")
        at = spread(a.shape)
        return passes(a.read_chunk if what == "read_chunk" else a.chunk_info, at)

main(dict(run=run, where=lambda: vellix.__file__))
"""

H5PY_WORKER = COMMON + r"""
import h5py
sys.path.insert(0, %r)
from common import vellix_chunk_cache
CACHE = vellix_chunk_cache()

def run(what, path, mode):
    with h5py.File(path, mode, **CACHE) as f:
        d = f["a"]
        at = [tuple(int(v) for v in c) for c in spread(d.shape)]
        fn = d.id.read_direct_chunk if what == "read_chunk" else d.id.get_chunk_info_by_coord
        return passes(fn, at)

main(dict(run=run))
""" % os.path.dirname(os.path.abspath(__file__))

MAKE = r"""
import sys
import numpy as np
import vellix
from vellix.atom import Atom
path, rows, cols = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with vellix.open_file(path, "w") as f:
    a = f.create_array("/", "a", atom=Atom.from_dtype(np.dtype("i4")), shape=(rows, cols),
                       chunkshape=(16, 16), filters=vellix.Filters(5, "zlib"))
    for r in range(0, rows, 16):
        a[r:r + 16] = np.arange(cols, dtype=np.int32) + r
"""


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
        got = self.p.stdout.readline()
        if not got:
            raise RuntimeError("worker died in %s%r" % (name, args))
        return json.loads(got)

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
            print_intro("Raw chunk reads and chunk queries per call (read_chunk, chunk_info) "
                        "against h5py (read_direct_chunk, get_chunk_info_by_coord)", REPEAT)
            for label, w in sides.items():
                print("%s: %s" % (label, w("where")))
            for n, (rows, cols) in SHAPES.items():
                path = os.path.join(tmp, "zlib%d.h5" % n)
                env = dict(os.environ, PYTHONPATH=ROOT)
                subprocess.run([sys.executable, "-c", MAKE, path, str(rows), str(cols)],
                               check=True, env=env, cwd=tmp)
                print_header("%d chunks (%dx%d), %d calls a pass"
                             % (rows * cols // 256, rows, cols, min(CALLS, rows * cols // 256)))
                for mode, mode_label in (("r", "read-only"), ("r+", "writable")):
                    for what in ("read_chunk", "chunk_info"):
                        times = {name: [] for name in (*sides, "h5py")}
                        for _ in range(REPEAT):
                            for name, w in sides.items():
                                times[name].append(w("run", what, path, mode))
                            times["h5py"].append(h5("run", what, path, mode))
                        for k, when in enumerate(("first", "again")):
                            for name in sides:
                                print(line("%s: %s, %s, %s" % (name, what, mode_label, when),
                                           [t[k] for t in times[name]],
                                           [t[k] for t in times["h5py"]],
                                           goal=GOALS[what] if name == "now" else None))
    finally:
        for w in (*sides.values(), h5):
            w.close()


if __name__ == "__main__":
    main()
