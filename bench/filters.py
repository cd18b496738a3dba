"""Throughput of the compression filters through HDF5, as ratios against the same codecs
used in memory by their own Python packages (the filter's overhead), and against h5py with
gzip on the same data (what a user would otherwise pick).

Our side runs in the C++ driver test_filters_oracle (FilterBench.Throughput), which writes
and reads a chunked float64 dataset through each filter; build it first (make build, or set
VELLIX_BUILD_DIR).  Prints one table; a time ratio below 1 means we are faster.
"""

from __future__ import annotations

import bz2
import os
import re
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from oracles import find_cpp_test, run_cpp  # noqa: E402

ROWS, COLS, CHUNK_ROWS = 2048, 2048, 64      # 32 MiB of float64 in 1 MiB chunks
REPEATS = 5


def make_data() -> np.ndarray:
    rng = np.random.default_rng(42)
    walk = np.cumsum(rng.normal(0, 1, ROWS * COLS)).reshape(ROWS, COLS)
    return np.round(walk, 2)  # measured values with two decimals: moderately compressible


def best(fn) -> float:
    t = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        fn()
        t.append(time.perf_counter() - t0)
    return min(t)


def package_times(data: np.ndarray) -> dict[str, tuple[float, float]]:
    import blosc
    import blosc2
    import lzo

    blosc.set_nthreads(1)          # the filters compress with one thread
    blosc2.set_nthreads(1)
    chunks = [np.ascontiguousarray(data[r:r + CHUNK_ROWS]).tobytes()
              for r in range(0, ROWS, CHUNK_ROWS)]
    codecs = {
        "blosc": (lambda b: blosc.compress(b, typesize=8, clevel=5, shuffle=blosc.SHUFFLE,
                                           cname="lz4"),
                  lambda c, n: blosc.decompress(c)),
        "blosc2": (lambda b: blosc2.compress2(b, typesize=8, clevel=5, nthreads=1,
                                              codec=blosc2.Codec.LZ4,
                                              filters=[blosc2.Filter.SHUFFLE]),
                   lambda c, n: blosc2.decompress2(c, nthreads=1)),
        "bzip2": (lambda b: bz2.compress(b, 9), lambda c, n: bz2.decompress(c)),
        "lzo": (lambda b: lzo.compress(b, 1, False), lambda c, n: lzo.decompress(c, False, n)),
    }
    # What the Blosc2 filter makes of a 2-D chunk: a b2nd frame (its block shape is the
    # filter's own choice; the package picks its own here).
    codecs["blosc2 b2nd"] = (
        lambda b: blosc2.asarray(np.frombuffer(b, "f8").reshape(CHUNK_ROWS, COLS),
                                 chunks=(CHUNK_ROWS, COLS),
                                 cparams={"codec": blosc2.Codec.LZ4, "clevel": 5, "nthreads": 1,
                                          "filters": [blosc2.Filter.SHUFFLE]}).to_cframe(),
        lambda c, n: blosc2.ndarray_from_cframe(c)[...])
    out = {}
    for name, (enc, dec) in codecs.items():
        packed = [enc(b) for b in chunks]
        w = best(lambda: [enc(b) for b in chunks])
        r = best(lambda: [dec(c, len(b)) for c, b in zip(packed, chunks)])
        out[name] = (w, r)
    return out


def h5py_gzip_times(data: np.ndarray, path: str) -> tuple[float, float, int]:
    import h5py  # our HDF5 is never loaded in this process: the driver runs apart

    def write():
        with h5py.File(path, "w") as f:
            f.create_dataset("x", data=data, chunks=(CHUNK_ROWS, COLS), compression="gzip")

    def read():
        with h5py.File(path, "r") as f:
            f["x"][...]

    w, r = best(write), best(read)
    with h5py.File(path, "r") as f:
        size = f["x"].id.get_storage_size()
    return w, r, size


def ours_times(raw: str) -> dict[str, tuple[float, float, int, float, float]]:
    out = run_cpp("test_filters_oracle", "--gtest_filter=FilterBench.Throughput",
                  env={"VX_FILTERS_BENCH": raw, "VX_FILTERS_BENCH_SHAPE": f"{ROWS},{COLS}",
                       "VX_FILTERS_BENCH_CHUNK": str(CHUNK_ROWS)}, timeout=900)
    res = {}
    for m in re.finditer(r"BENCH (\w+) write=([\d.]+) read=([\d.]+) stored=(\d+) "
                         r"direct_write=([\d.]+) direct_read=([\d.]+)", out):
        res[m[1]] = (float(m[2]), float(m[3]), int(m[4]), float(m[5]), float(m[6]))
    return res


def main() -> int:
    if find_cpp_test("test_filters_oracle") is None:
        print("bench/filters.py: build test_filters_oracle first (make build)", file=sys.stderr)
        return 1
    data = make_data()
    mib = data.nbytes / 2**20
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "data.bin")
        data.tofile(raw)
        ours = ours_times(raw)
        pkg = package_times(data)
        gz_w, gz_r, gz_size = h5py_gzip_times(data, os.path.join(tmp, "gzip.h5"))
    print(f"{mib:.0f} MiB float64, chunks of {CHUNK_ROWS}x{COLS}, best of {REPEATS}; "
          "ratios are our time / theirs (below 1: faster)")
    print("'vs pkg': through HDF5 against the package in memory; 'alone': our filter function "
          "called in memory, against the package")
    print(f"{'filter':8} {'write MiB/s':>11} {'read MiB/s':>10} {'vs pkg write':>12} "
          f"{'vs pkg read':>11} {'alone write':>11} {'alone read':>10} {'vs gzip write':>13} "
          f"{'vs gzip read':>12} {'size/gzip':>9}")
    for name, (w, r, size, dw, dr) in ours.items():
        pw, pr = pkg[name]
        print(f"{name:8} {mib / w:11.0f} {mib / r:10.0f} {w / pw:12.2f} {r / pr:11.2f} "
              f"{dw / pw:11.2f} {dr / pr:10.2f} {w / gz_w:13.2f} {r / gz_r:12.2f} "
              f"{size / gz_size:9.2f}")
        if name == "blosc2":
            pw, pr = pkg["blosc2 b2nd"]
            print(f"{'  vs the package making b2nd frames':32} {w / pw:12.2f} {r / pr:11.2f} "
                  f"{dw / pw:11.2f} {dr / pr:10.2f}")
    print(f"{'h5py gzip':8} {mib / gz_w:10.0f} {mib / gz_r:10.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
