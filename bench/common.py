"""What every benchmark here shares: both sides timed through their Python APIs in this one
process, the cases alternating within each repetition, and medians with the min-max of the
repetitions printed next to each ratio.

- A repetition times a batch of calls of each case in turn (the order rotates from one
  repetition to the next), a batch sized beforehand to take about VX_BENCH_BATCH seconds
  (0.05 by default); the time kept is the batch's mean per call.
- VX_BENCH_REPS repetitions (7 by default, never fewer than 5).
- h5py opens files with the chunk cache vellix.open_file gives them (h5py_file), so neither
  side holds more decoded chunks than the other.
- Every timed call allocates its result: nothing is prepared outside the clock.
- Every ratio is vellix's time over the peer's (below 1: vellix is faster); print_intro
  says so once at the top of each script's output.

The machine these run on is shared: single figures are noisy, the min-max says how much.
"""

from __future__ import annotations

import os
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

REPS = max(5, int(os.environ.get("VX_BENCH_REPS", "7")))
BATCH_SECONDS = float(os.environ.get("VX_BENCH_BATCH", "0.05"))


def vellix_chunk_cache() -> dict:
    """h5py.File keyword arguments for the chunk cache vellix.open_file gives a file."""
    from vellix import parameters

    return {"rdcc_nslots": parameters.CHUNK_CACHE_NELMTS,
            "rdcc_nbytes": parameters.CHUNK_CACHE_SIZE,
            "rdcc_w0": parameters.CHUNK_CACHE_PREEMPT}


def h5py_file(path, mode="r", default_cache=False):
    import h5py

    return h5py.File(path, mode, **({} if default_cache else vellix_chunk_cache()))


def measure(cases: dict, reps: int = REPS) -> dict:
    """{name: [seconds per call, one per repetition]} for the callables of `cases`."""
    names = list(cases)
    batch = {}
    for name in names:
        fn = cases[name]
        fn()  # warm: first-call costs (imports, page faults) are not what we measure
        t0, n = time.perf_counter(), 0
        while True:
            fn()
            n += 1
            if time.perf_counter() - t0 >= BATCH_SECONDS:
                break
        batch[name] = n
    out = {name: [] for name in names}
    for r in range(reps):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            fn, n = cases[name], batch[name]
            t0 = time.perf_counter()
            for _ in range(n):
                fn()
            out[name].append((time.perf_counter() - t0) / n)
    return out


def median(ts) -> float:
    return float(np.median(ts))


def fmt_time(ts) -> str:
    """Median (min-max) in a readable unit."""
    m = median(ts)
    unit, k = (("s", 1.0) if m >= 1 else ("ms", 1e3) if m >= 1e-3 else ("us", 1e6) if m >= 1e-6
               else ("ns", 1e9))
    return f"{m * k:.1f} {unit} ({min(ts) * k:.1f}-{max(ts) * k:.1f})"


def ratio(ours, theirs) -> tuple:
    """(median ratio, min, max) of ours/theirs, pairing the repetitions (each pair was timed
    in the same repetition, under the same load)."""
    rs = [a / b for a, b in zip(ours, theirs)]
    return median(ours) / median(theirs), min(rs), max(rs)


# The one way every script here states its ratios.
RATIO_NOTE = "ratio = vellix time / peer time: below 1, vellix is faster"
GOAL_NOTE = ("Goal: the highest ratio a case aims for (\"<= 0.50\": at least twice as fast as"
             " the peer); \"NOT met\" when the median ratio is above it.")

LABEL_WIDTH = 52


def print_intro(what: str, reps: int = REPS) -> None:
    """The first lines of a script's output: what it compares, and how ratios read."""
    print(what)
    print(f"Times: medians (min-max) of {reps} alternating repetitions; {RATIO_NOTE}.")
    print(GOAL_NOTE)


def print_header(title: str, extra: str | None = None) -> None:
    """A section: its title and the column names (`extra`: the name of one more column)."""
    print()
    print(f"-- {title}")
    head = (f"{'case':{LABEL_WIDTH}s} {'vellix':>26s} {'peer':>26s} {'vellix/peer':>18s}"
            f"  {'goal':16s}")
    print((head + (f" {extra:>12s}" if extra else "")).rstrip())


def line(label, ours, theirs, goal=None, extra=None) -> str:
    """One row: both medians with their range, the ratio with its range, whether the goal
    (an upper bound of the ratio) holds for the median, and `extra` (a text) if given."""
    r, lo, hi = ratio(ours, theirs)
    g = "" if goal is None else f"<= {goal:.2f} {'met' if r <= goal else 'NOT met'}"
    text = (f"{label:{LABEL_WIDTH}s} {fmt_time(ours):>26s} {fmt_time(theirs):>26s}"
            f" {f'{r:.2f} ({lo:.2f}-{hi:.2f})':>18s}  {g:16s}")
    return (text + (f" {extra:>12s}" if extra is not None else "")).rstrip()


def values(shape) -> np.ndarray:
    """Moderately compressible float64 values."""
    k = np.arange(int(np.prod(shape)), dtype=np.uint64)
    return ((k % 1024).astype(np.float64) * 0.125 + ((k // 1024) % 7).astype(np.float64)).reshape(shape)


def measured(shape, seed=42) -> np.ndarray:
    """A random walk rounded to two decimals: measured values, moderately compressible."""
    rng = np.random.default_rng(seed)
    return np.round(np.cumsum(rng.normal(0, 1, int(np.prod(shape)))).reshape(shape), 2)


class hdf5_path:
    """Context in which vellix reads Blosc2 arrays through HDF5's filter (BLOSC2_FILTER=1),
    and a wrapper making a callable do so."""

    def __enter__(self):
        os.environ["BLOSC2_FILTER"] = "1"

    def __exit__(self, *exc):
        os.environ.pop("BLOSC2_FILTER", None)

    @staticmethod
    def wrap(fn):
        def run():
            with hdf5_path():
                return fn()
        return run
