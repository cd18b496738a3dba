"""flush() and close() of a file with many open nodes, vellix against h5py (both flushing and
closing the same file with every dataset open), at 1,000 and 30,000 nodes: a flush or close
checks HDF5's answers, which must not change what it costs.

    .venv/bin/python bench/flush_close.py            # this checkout's vellix
    VX_BENCH_TREE=/other/checkout .venv/bin/python bench/flush_close.py   # another build's

Each repetition opens the file and every node outside the clock, writes one element of the
first array (so the flush has something to store), then times one flush and one close.
"""

from __future__ import annotations

import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import REPS, ROOT, h5py_file, line, print_header, print_intro  # noqa: E402

sys.path.insert(0, os.environ.get("VX_BENCH_TREE", str(ROOT)))
import h5py  # noqa: E402

import vellix  # noqa: E402

SIZES = (1_000, 30_000)


def make(path: Path, n: int) -> None:
    with h5py.File(path, "w") as f:
        for i in range(n):
            f.create_dataset("a%05d" % i, shape=(16,), chunks=(8,), dtype="f8")


def time_vellix(path: Path, n: int) -> tuple[float, float]:
    f = vellix.open_file(path, "a")
    nodes = [f.get_node("/a%05d" % i) for i in range(n)]
    nodes[0][3] = 1.0
    t0 = time.perf_counter()
    f.flush()
    t1 = time.perf_counter()
    f.close()
    t2 = time.perf_counter()
    return t1 - t0, t2 - t1


def time_h5py(path: Path, n: int) -> tuple[float, float]:
    f = h5py_file(path, "a")
    nodes = [f["a%05d" % i] for i in range(n)]
    nodes[0][3] = 1.0
    t0 = time.perf_counter()
    f.flush()
    t1 = time.perf_counter()
    f.close()
    t2 = time.perf_counter()
    del nodes
    return t1 - t0, t2 - t1


def main() -> None:
    print_intro("flush() and close() of a file with every one of its nodes open")
    print("vellix from", os.path.dirname(vellix.__file__))
    with tempfile.TemporaryDirectory() as tmp:
        for n in SIZES:
            path = Path(tmp) / ("n%d.h5" % n)
            make(path, n)
            ours = {"flush": [], "close": []}
            theirs = {"flush": [], "close": []}
            for rep in range(REPS):
                sides = [(time_vellix, ours), (time_h5py, theirs)]
                for timer, into in sides if rep % 2 == 0 else sides[::-1]:
                    fl, cl = timer(path, n)
                    into["flush"].append(fl)
                    into["close"].append(cl)
            print_header("%d nodes" % n)
            for what in ("flush", "close"):
                print(line(what, ours[what], theirs[what]))


if __name__ == "__main__":
    main()
