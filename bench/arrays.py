"""Array reads through vellix's Python API against h5py's on the same file (h5py given
vellix's chunk cache; the last column: h5py with its own defaults), and a full read of an
uncompressed chunked array against a raw read of the same bytes from a plain file.

    .venv/bin/python bench/arrays.py

Cases, each one call of the timed function:
- 1,000 10x10 slices at random places (spread over the array, and within a region whose
  chunks fit in the chunk cache), 100 rows, 10,000 points (read_coordinates; h5py:
  a point selection read into a fresh array), on a chunked and on a contiguous array;
- a full read of an uncompressed chunked array (a[:]) against reading the same number of
  bytes into a fresh array from a plain file: chunks of 100x100, vellix's default chunk
  shape, and chunks of whole rows.

Ratios are vellix / peer (below 1: vellix is faster); see common.py for how times are taken.
"""

from __future__ import annotations

import tempfile
from pathlib import Path

import numpy as np

from common import h5py_file, line, measure, print_header, print_intro

SHAPE, CHUNK = (2000, 3000), (100, 100)
N_SMALL, N_ROWS, N_POINTS = 1000, 100, 10000


def main() -> None:
    import h5py

    import vellix
    from vellix.array import Filters, create_array
    from vellix.file import open_leaf

    rng = np.random.default_rng(1)
    data = rng.random(SHAPE)
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "arrays.h5"
        raw = Path(tmp) / "arrays.bin"
        data.tofile(raw)
        with vellix.open_file(path, "w") as f:
            create_array(f.root, "chunked", obj=data, chunkshape=CHUNK)
            create_array(f.root, "contig", obj=data)
            create_array(f.root, "rows", obj=data, chunkshape=(64, SHAPE[1]))
            create_array(f.root, "default", obj=data, filters=Filters(0))
        starts = [(int(rng.integers(0, SHAPE[0] - 10)), int(rng.integers(0, SHAPE[1] - 10)))
                  for _ in range(N_SMALL)]
        # The same number of slices within 1000x1000 elements (8 MB of chunks, which both
        # chunk caches hold): what reads cost once the chunks are in memory.
        near = [(int(rng.integers(0, 990)), int(rng.integers(0, 990))) for _ in range(N_SMALL)]
        rows = [int(r) for r in rng.integers(0, SHAPE[0], N_ROWS)]
        pts = np.stack([rng.integers(0, n, N_POINTS) for n in SHAPE], axis=1)
        pts_u = np.ascontiguousarray(pts, dtype=np.uint64)

        def h5py_points(d):
            def run():
                fs = d.id.get_space()
                fs.select_elements(pts_u)
                ms = h5py.h5s.create_simple((N_POINTS,))
                out = np.empty(N_POINTS, d.dtype)
                d.id.read(ms, fs, out)
                return out
            return run

        def raw_read():
            out = np.empty(SHAPE, np.float64)
            with open(raw, "rb", buffering=0) as fh:
                fh.readinto(memoryview(out).cast("B"))
            return out

        results = []
        with vellix.open_file(path, "r") as f, h5py_file(path) as g, h5py_file(path, default_cache=True) as gd:
            for name in ("chunked", "contig"):
                a, d, dd = open_leaf(f.root, name), g[name], gd[name]
                # Same answers before timing.
                for s0, s1 in starts[:20]:
                    np.testing.assert_array_equal(a[s0:s0 + 10, s1:s1 + 10], d[s0:s0 + 10, s1:s1 + 10])
                np.testing.assert_array_equal(a[rows[0]], d[rows[0]])
                np.testing.assert_array_equal(a.read_coordinates(pts), h5py_points(d)())
                for label, ours, theirs in [
                    ("1,000 10x10 slices", lambda a=a: [a[i:i + 10, j:j + 10] for i, j in starts],
                     lambda d=d: [d[i:i + 10, j:j + 10] for i, j in starts]),
                    ("1,000 10x10 slices, cached region", lambda a=a: [a[i:i + 10, j:j + 10] for i, j in near],
                     lambda d=d: [d[i:i + 10, j:j + 10] for i, j in near]),
                    ("100 rows", lambda a=a: [a[r] for r in rows], lambda d=d: [d[r] for r in rows]),
                    ("10,000 points", lambda a=a: a.read_coordinates(pts), h5py_points(d)),
                ]:
                    theirs_default = {"1,000 10x10 slices": lambda dd=dd: [dd[i:i + 10, j:j + 10] for i, j in starts],
                                      "1,000 10x10 slices, cached region": lambda dd=dd: [dd[i:i + 10, j:j + 10] for i, j in near],
                                      "100 rows": lambda dd=dd: [dd[r] for r in rows],
                                      "10,000 points": h5py_points(dd)}[label]
                    t = measure({"ours": ours, "theirs": theirs, "default": theirs_default})
                    results.append((f"{label}, {name}", t))
            full = []
            for name in ("chunked", "default", "rows"):
                a = open_leaf(f.root, name)
                np.testing.assert_array_equal(a[:], data)
                np.testing.assert_array_equal(raw_read(), data)
                full.append((f"{SHAPE} float64, chunks {a.chunkshape}",
                             measure({"ours": lambda a=a: a[:], "theirs": raw_read})))
        print_intro("Array reads: vellix against h5py and against a raw read of a plain file")
        print_header("Small reads; peer: h5py with the same chunk cache (goal: 2x faster); last"
                     " column: the ratio to h5py with its default cache", extra="default")
        for label, t in results:
            print(line(label, t["ours"], t["theirs"], 0.5,
                       extra=f"{np.median(t['ours']) / np.median(t['default']):.2f}"))
        print_header("Full read of an uncompressed chunked array; peer: a raw read of the same bytes")
        for label, t in full:
            print(line(label, t["ours"], t["theirs"], 1.2))


if __name__ == "__main__":
    main()
