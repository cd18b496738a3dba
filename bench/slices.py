"""Slice reads of Blosc2 arrays: the direct b2nd path against its peers, as ratios.

For a 2-D and a 3-D Blosc2 array written by H5ARRAYOmake, small slices that span many
chunks and large slices are read by H5ARRAYOreadSlice (C++ driver `slices_driver`):

* direct / hdf5     the direct path against HDF5's filter path on the same file
                    (BLOSC2_FILTER=1); below 1 means the direct path is faster.
* direct / blosc2   the direct path against python-blosc2 reading the same slice of the same
                    data from its own in-memory b2nd array with the same chunk and block shapes
                    and codec settings, one thread each (the codec's own speed; target <= 1.5).

Then small reads of an uncompressed array: H5ARRAYOreadSlice / h5py on the same file, with
the file opened as vellix.open_file opens it (its chunk cache from vellix.parameters'
CHUNK_CACHE_NELMTS, CHUNK_CACHE_SIZE, CHUNK_CACHE_PREEMPT).  The last column times the same
read with HDF5's default 1 MiB chunk cache: a one-row read of the chunked array touches 15
chunks of 320 KB, which cannot all stay in 1 MiB, so HDF5 1.10 reads every whole chunk again
on each call (newer HDF5, as in h5py's wheel, reads unfiltered chunks that are not cached
straight into the selection instead).
Times are the best of repeated calls.

Last, a Blosc2 array of 10,000 chunks read through vellix's Python API (vellix.open_file,
Array.__getitem__), in one process, the cases alternating, each repetition the mean of a
batch of calls: a small slice in the first and in the last chunk through the direct path
(their cost should not depend on where the chunk is: last/first near 1), and the whole array
through the direct path and through HDF5's filter (BLOSC2_FILTER=1).  Medians with min-max of
the repetitions.  Needs a CMake build (VELLIX_BUILD_DIR, else build/).
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
SECONDS = float(os.environ.get("VX_BENCH_SECONDS", "0.5"))

B2_CASES = [
    # (label, dataset, start, stop)
    ("2-D small, 4 chunks", "b2_2d", (195, 195), (205, 205)),
    ("2-D small, 15 chunks (row band)", "b2_2d", (1000, 0), (1002, 3000)),
    ("2-D small, 10 chunks (column band)", "b2_2d", (0, 1500), (2000, 1503)),
    ("2-D large", "b2_2d", (100, 100), (1900, 2900)),
    ("3-D small, 8 chunks", "b2_3d", (45, 45, 45), (55, 55, 55)),
    ("3-D small, 16 chunks (plane)", "b2_3d", (100, 0, 0), (101, 200, 200)),
    ("3-D large", "b2_3d", (10, 10, 10), (190, 190, 190)),
]
RAW_CASES = [
    ("chunked 10x10", "raw_2d", (995, 1495), (1005, 1505)),
    ("chunked 1 row", "raw_2d", (1000, 0), (1001, 3000)),
    ("contiguous 10x10", "raw_contig", (995, 1495), (1005, 1505)),
    ("contiguous 1 row", "raw_contig", (1000, 0), (1001, 3000)),
]
SCAN_SHAPE, SCAN_CHUNK = (1000, 1000), (10, 10)  # 10,000 chunks
REPS = int(os.environ.get("VX_BENCH_REPS", "9"))
SHAPES = {"b2_2d": ((2000, 3000), (200, 200)), "b2_3d": ((200, 200, 200), (50, 50, 50))}


def build_dir() -> Path:
    d = Path(os.environ.get("VELLIX_BUILD_DIR", ROOT / "build"))
    return d if d.is_absolute() else ROOT / d


def build_driver(out: Path) -> Path:
    bd = build_dir()
    libs = [bd / "src" / "libvellix_helpers.a"] + [
        bd / "filters" / f / f"libvellix_filter_{f}.a" for f in ("blosc2", "blosc", "bzip2", "lzo")]
    missing = [str(p) for p in libs if not p.exists()]
    if missing:
        sys.exit(f"build the helpers and filters first (missing: {', '.join(missing)})")
    import blosc2
    b2 = Path(blosc2.__file__).parent
    hdf5 = subprocess.run(["pkg-config", "--cflags-only-I", "--libs", "hdf5"], capture_output=True,
                          text=True, check=True).stdout.split()
    exe = out / "slices_driver"
    cmd = ["g++", "-O2", "-std=c++20", "-o", str(exe), str(ROOT / "bench" / "slices_driver.cpp"),
           f"-I{ROOT / 'src'}", f"-I{ROOT / 'include'}", f"-I{ROOT / 'filters' / 'blosc2'}", f"-isystem{b2 / 'include'}",
           f"-isystem{sysconfig.get_config_var('INCLUDEPY')}",
           *[a.replace("-I", "-isystem", 1) if a.startswith("-I") else a for a in hdf5 if a.startswith("-I")],
           *map(str, libs),
           *[a for a in hdf5 if not a.startswith("-I")], "-lblosc", "-lbz2", "-llzo2",
           f"-L{b2 / 'lib'}", "-lblosc2", f"-Wl,-rpath,{b2 / 'lib'}",
           f"-L{sysconfig.get_config_var('LIBDIR')}", "-lpython3.11",
           f"-Wl,-rpath,{sysconfig.get_config_var('LIBDIR')}"]
    subprocess.run(cmd, check=True)
    return exe


def values(shape) -> np.ndarray:
    k = np.arange(int(np.prod(shape)), dtype=np.uint64)
    return ((k % 1024).astype(np.float64) * 0.125 + ((k // 1024) % 7).astype(np.float64)).reshape(shape)


def best(fn, seconds=SECONDS) -> float:
    t_best, calls, until = 1e30, 0, time.perf_counter() + seconds
    while time.perf_counter() < until or calls < 3:
        t0 = time.perf_counter()
        fn()
        t_best = min(t_best, time.perf_counter() - t0)
        calls += 1
    return t_best


def vellix_chunk_cache() -> tuple:
    """(slots, bytes, w0) of the chunk cache vellix.open_file gives a file by default."""
    sys.path.insert(0, str(ROOT))
    from vellix import parameters

    return (parameters.CHUNK_CACHE_NELMTS, parameters.CHUNK_CACHE_SIZE,
            parameters.CHUNK_CACHE_PREEMPT)


def h5py_times(path: Path, cases) -> dict:
    """Best time per read of each case in h5py (own process: its HDF5 is not ours), and the
    b2nd block shapes stored in the first chunk of each Blosc2 array."""
    code = r"""
import json, sys, time
import blosc2, h5py, numpy as np
path, cases, seconds = sys.argv[1], json.loads(sys.argv[2]), float(sys.argv[3])
def best(fn):
    t_best, calls, until = 1e30, 0, time.perf_counter() + seconds
    while time.perf_counter() < until or calls < 3:
        t0 = time.perf_counter(); fn(); t_best = min(t_best, time.perf_counter() - t0); calls += 1
    return t_best
out = {"times": {}, "blocks": {}}
with h5py.File(path, "r") as f:
    for label, name, start, stop in cases:
        sel = tuple(slice(a, b) for a, b in zip(start, stop))
        d = f[name]
        out["times"][label] = best(lambda: d[sel])
    for name in ("b2_2d", "b2_3d"):
        d = f[name]
        mask, raw = d.id.read_direct_chunk((0,) * d.ndim)
        out["blocks"][name] = list(blosc2.ndarray_from_cframe(raw).blocks)
print(json.dumps(out))
"""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "HDF5_PLUGIN_PATH")}
    res = subprocess.run([sys.executable, "-c", code, str(path), json.dumps(cases), str(SECONDS)],
                         capture_output=True, text=True, env=env, check=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def main() -> None:
    import blosc2

    if "--scan-only" in sys.argv:
        with tempfile.TemporaryDirectory() as tmp:
            scan_section(Path(tmp))
        return

    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        exe = build_driver(tmp)
        path = tmp / "slices.h5"
        subprocess.run([str(exe), "make", str(path)], check=True)

        def driver(name, start, stop, cache=()):
            res = subprocess.run([str(exe), "time", str(path), name, str(SECONDS),
                                  ",".join(map(str, start)), ",".join(map(str, stop)),
                                  *map(str, cache)],
                                 capture_output=True, text=True, check=True)
            r = json.loads(res.stdout)
            assert r["same"], (name, start, stop)
            return r

        peer = h5py_times(path, [list(c) for c in RAW_CASES])

        # python-blosc2's own in-memory arrays: same data, chunks, blocks and codec settings.
        blosc2.set_nthreads(1)
        arrays = {}
        for name, (shape, chunks) in SHAPES.items():
            arrays[name] = blosc2.asarray(
                values(shape), chunks=chunks, blocks=tuple(peer["blocks"][name]),
                cparams=blosc2.CParams(codec=blosc2.Codec.BLOSCLZ, clevel=5,
                                       filters=[blosc2.Filter.SHUFFLE], nthreads=1),
                dparams=blosc2.DParams(nthreads=1))

        print(f"{'Blosc2 slice':36s} {'bytes':>10s} {'chunks':>6s} {'direct us':>10s} "
              f"{'direct/hdf5':>11s} {'direct/blosc2':>13s}")
        ratios_b2 = []
        for label, name, start, stop in B2_CASES:
            r = driver(name, start, stop)
            arr = arrays[name]
            sel = tuple(slice(a, b) for a, b in zip(start, stop))
            want = values(SHAPES[name][0])[sel]
            np.testing.assert_array_equal(arr[sel], want)
            t_b2 = best(lambda: arr[sel])
            ratios_b2.append(r["direct"] / t_b2)
            print(f"{label:36s} {r['bytes']:10d} {r['chunks']:6d} {r['direct'] * 1e6:10.1f} "
                  f"{r['direct'] / r['hdf5']:11.2f} {r['direct'] / t_b2:13.2f}")
        print(f"worst direct/blosc2 ratio: {max(ratios_b2):.2f} (target <= 1.5)")

        print()
        print(f"{'uncompressed small read':36s} {'ours us':>10s} {'h5py us':>10s} {'ours/h5py':>10s} "
              f"{'1 MiB cache us':>14s}")
        for label, name, start, stop in RAW_CASES:
            r = driver(name, start, stop, vellix_chunk_cache())
            small = driver(name, start, stop)
            # No Blosc2 here: both timings are the HDF5 path.
            ours, ours_small = min(r["direct"], r["hdf5"]), min(small["direct"], small["hdf5"])
            theirs = peer["times"][label]
            print(f"{label:36s} {ours * 1e6:10.1f} {theirs * 1e6:10.1f} {ours / theirs:10.2f} "
                  f"{ours_small * 1e6:14.1f}")

        scan_section(tmp)


def alternating(cases: dict, reps: int = REPS) -> dict:
    """{name: [seconds per call of each repetition]}, the cases run in turn each repetition,
    a repetition being the mean of a batch sized to take about 50 ms."""
    batch = {}
    for name, fn in cases.items():
        fn()
        t0, n = time.perf_counter(), 0
        while time.perf_counter() - t0 < 0.05:
            fn()
            n += 1
        batch[name] = max(1, n)
    out = {name: [] for name in cases}
    for _ in range(reps):
        for name, fn in cases.items():
            t0 = time.perf_counter()
            for _ in range(batch[name]):
                fn()
            out[name].append((time.perf_counter() - t0) / batch[name])
    return out


def fmt(times) -> str:
    return (f"{np.median(times) * 1e6:10.1f} us ({min(times) * 1e6:.1f}-"
            f"{max(times) * 1e6:.1f})")


def scan_section(tmp: Path) -> None:
    sys.path.insert(0, str(ROOT))
    import vellix
    from vellix.array import Filters, create_array, open_leaf

    path = tmp / "scan.h5"
    data = values(SCAN_SHAPE)
    with vellix.open_file(path, "w") as f:
        create_array(f.root, "a", obj=data, filters=Filters(5, "blosc2"), chunkshape=SCAN_CHUNK)
    os.environ.pop("BLOSC2_FILTER", None)

    def hdf5_path(fn):
        def run():
            os.environ["BLOSC2_FILTER"] = "1"
            try:
                return fn()
            finally:
                del os.environ["BLOSC2_FILTER"]
        return run

    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, "a")
        first, last, whole = (lambda: a[0:2, 0:2]), (lambda: a[-2:, -2:]), (lambda: a[:])
        np.testing.assert_array_equal(first(), data[0:2, 0:2])
        np.testing.assert_array_equal(last(), data[-2:, -2:])
        np.testing.assert_array_equal(whole(), data)
        np.testing.assert_array_equal(hdf5_path(whole)(), data)
        t = alternating({"first": first, "last": last})
        print()
        print(f"10,000-chunk Blosc2 array {SCAN_SHAPE}, chunks {SCAN_CHUNK}, Python API, "
              f"median (min-max) of {REPS}")
        print(f"{'2x2 slice, first chunk, direct':36s} {fmt(t['first'])}")
        print(f"{'2x2 slice, last chunk, direct':36s} {fmt(t['last'])}")
        print(f"{'last / first':36s} {np.median(t['last']) / np.median(t['first']):10.2f}"
              " (goal <= 1.2)")
        t = alternating({"direct": whole, "hdf5": hdf5_path(whole)})
        print(f"{'whole array, direct':36s} {fmt(t['direct'])}")
        print(f"{'whole array, HDF5 filter':36s} {fmt(t['hdf5'])}")
        print(f"{'direct / hdf5':36s} {np.median(t['direct']) / np.median(t['hdf5']):10.2f}"
              " (goal < 1)")


if __name__ == "__main__":
    main()
