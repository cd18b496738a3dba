"""Reads by an array of increasing indices (a[idx], a[idx, :]) through vellix's Python API
against h5py's fancy indexing on the same file, from 1,000 to 100,000 indices: the cost must
grow linearly with them.

    .venv/bin/python bench/list_reads.py [--quick]

Cases (float64):
- 1-D, every third element (a[np.arange(0, 3 * n, 3)]) of an array of max(100,000, 3n)
  elements: contiguous, in one chunk, and in chunks of 8,192;
- 1-D, n distinct indices drawn at random (sorted) from 2,000,000 elements in chunks of
  8,192 (zlib too): scattered over the chunks;
- rows of a 2-D array of 50 columns (a[np.arange(0, 2 * n, 2), :], max(4,000, 2n) rows):
  contiguous and in chunks of 100x50.
--quick: 1,000 and 16,000 indices only.

Ratios are vellix / h5py (below 1: vellix is faster); see common.py for how times are taken.
"""

from __future__ import annotations

import sys
import tempfile
from pathlib import Path

import numpy as np

from common import h5py_file, line, measure, print_header, print_intro

COUNTS = (1000, 16000) if "--quick" in sys.argv else (1000, 4000, 16000, 100000)


def main() -> None:
    import vellix
    from vellix.array import Filters, create_array
    from vellix.file import open_leaf

    rng = np.random.default_rng(5)
    top = max(COUNTS)
    n1, n2, nr = max(100_000, 3 * top), max(4000, 2 * top), 2_000_000
    d1 = rng.random(n1)
    d2 = rng.random((n2, 50))
    dr = np.round(rng.random(nr) * 100, 1)
    layouts = {  # name: (data, chunk shape or None, filters)
        "1-D contiguous": (d1, None, None), "1-D one chunk": (d1, (n1,), None),
        "1-D chunks of 8,192": (d1, (8192,), None),
        "1-D random, chunks 8,192": (dr, (8192,), None),
        "1-D random, zlib 8,192": (dr, (8192,), Filters(1, "zlib")),
        "2-D rows, contiguous": (d2, None, None), "2-D rows, chunks 100x50": (d2, (100, 50), None),
    }
    print_intro("Reads by an array of increasing indices, vellix against h5py's fancy indexing "
                "(h5py given vellix's chunk cache), the same file and indices.")
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "lists.h5"
        with vellix.open_file(path, "w") as f:
            for i, (name, (data, chunk, filters)) in enumerate(layouts.items()):
                create_array(f.root, "a%d" % i, obj=data, chunkshape=chunk, filters=filters)
        print_header("a[idx] (1-D) and a[idx, :] (2-D); goal: at most h5py's time",
                     extra="per index")
        with vellix.open_file(path, "r") as f, h5py_file(path) as g:
            for i, (name, (data, chunk, filters)) in enumerate(layouts.items()):
                a, d = open_leaf(f.root, "a%d" % i), g["a%d" % i]
                for n in COUNTS:
                    if "random" in name:
                        idx = np.sort(rng.choice(len(data), n, replace=False))
                    else:
                        idx = np.arange(0, (3 if data.ndim == 1 else 2) * n,
                                        3 if data.ndim == 1 else 2)
                    np.testing.assert_array_equal(a[idx], d[idx])
                    t = measure({"vellix": lambda a=a, idx=idx: a[idx],
                                 "h5py": lambda d=d, idx=idx: d[idx]})
                    per = np.median(t["vellix"]) / n * 1e9
                    print(line(f"{name}, {n:,}", t["vellix"], t["h5py"], 1.0,
                               extra=f"{per:.0f} ns"), flush=True)


if __name__ == "__main__":
    main()
