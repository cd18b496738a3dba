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
- Lines fit 120 columns.  Each script ends with its rows that missed their goal; with
  VX_BENCH_GOALS naming a file, it also adds its rows there, and `python bench/common.py FILE`
  (the end of `make bench`) lists those of every script.

The machine these run on is shared: single figures are noisy, the min-max says how much.
"""

from __future__ import annotations

import atexit
import json
import os
import sys
import textwrap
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


def _figure(x: float) -> str:
    """Three significant digits at most: 0.123, 1.23, 12.3, 123 (or more digits above 999)."""
    return f"{x:.0f}" if x >= 99.95 else f"{x:.1f}" if x >= 9.995 else f"{x:.2f}"


def fmt_time(ts) -> str:
    """Median (min-max) in a readable unit."""
    m = median(ts)
    unit, k = (("s", 1.0) if m >= 1 else ("ms", 1e3) if m >= 1e-3 else ("us", 1e6) if m >= 1e-6
               else ("ns", 1e9))
    return f"{_figure(m * k)} {unit} ({_figure(min(ts) * k)}-{_figure(max(ts) * k)})"


def ratio(ours, theirs) -> tuple:
    """(median ratio, min, max) of ours/theirs, pairing the repetitions (each pair was timed
    in the same repetition, under the same load)."""
    rs = [a / b for a, b in zip(ours, theirs)]
    return median(ours) / median(theirs), min(rs), max(rs)


# The one way every script here states its ratios.
RATIO_NOTE = "ratio = vellix time / peer time: below 1, vellix is faster"
GOAL_NOTE = ("Goal: the highest ratio a case aims for (\"<= 0.50\": at least twice as fast as"
             " the peer); \"NOT met\" when the median ratio is above it.")

# Rows fit a terminal of WIDTH columns: a longer label wraps within its column, the figures
# stay on its first line.  Columns: label, both times, the ratio, the goal, one optional more
# (as wide as its name; the label's column gives way to it).
WIDTH = 120
LABEL_WIDTH = 40
TIME_WIDTH = 19
RATIO_WIDTH = 16
GOAL_WIDTH = 15
_FIGURES_WIDTH = 1 + TIME_WIDTH + 2 + TIME_WIDTH + 2 + RATIO_WIDTH + 2 + GOAL_WIDTH

# The current section's title and column widths; every row with a goal so far (section,
# label, ratio, goal), for the summary at the end.
_section = {"title": "", "label": LABEL_WIDTH, "extra": 0}
_goals = []


def _wrapped(text: str, indent: str = "") -> str:
    return "\n".join(textwrap.wrap(text, WIDTH, subsequent_indent=indent, break_on_hyphens=False))


def print_intro(what: str, reps: int = REPS) -> None:
    """The first lines of a script's output: what it compares, and how ratios read."""
    print(_wrapped(what))
    print(_wrapped(f"Times: medians (min-max) of {reps} alternating repetitions; {RATIO_NOTE}."))
    print(_wrapped(GOAL_NOTE))


def print_header(title: str, extra: str | None = None) -> None:
    """A section: its title and the column names (`extra`: the name of one more column)."""
    extra_width = max(6, len(extra)) if extra else 0
    label = min(LABEL_WIDTH, WIDTH - _FIGURES_WIDTH - (extra_width + 1 if extra else 0))
    _section.update(title=title, label=label, extra=extra_width)
    print()
    print(_wrapped(f"-- {title}", "   "))
    head = (f"{'case':{label}s} {'vellix':>{TIME_WIDTH}s}  {'peer':>{TIME_WIDTH}s}"
            f"  {'vellix/peer':>{RATIO_WIDTH}s}  {'goal':{GOAL_WIDTH}s}")
    print((head + (f" {extra:>{extra_width}s}" if extra else "")).rstrip())


def line(label, ours, theirs, goal=None, extra=None) -> str:
    """One row: both medians with their range, the ratio with its range, whether the goal
    (an upper bound of the ratio) holds for the median, and `extra` (a text) if given.  A
    label longer than its column goes on over the lines that follow."""
    r, lo, hi = ratio(ours, theirs)
    g = "" if goal is None else f"<= {goal:.2f} {'met' if r <= goal else 'NOT met'}"
    if goal is not None:
        _goals.append((_section["title"], str(label), r, goal))
    width = _section["label"]
    first, *rest = textwrap.wrap(str(label), width, subsequent_indent="  ",
                                 break_on_hyphens=False) or [""]
    text = (f"{first:{width}s} {fmt_time(ours):>{TIME_WIDTH}s}  {fmt_time(theirs):>{TIME_WIDTH}s}"
            f"  {f'{r:.2f} ({lo:.2f}-{hi:.2f})':>{RATIO_WIDTH}s}  {g:{GOAL_WIDTH}s}")
    if extra is not None:
        text += f" {extra:>{_section['extra']}s}"
    return "\n".join([text.rstrip(), *rest])


def goal_summary(rows, what="") -> str:
    """The rows (section, label, ratio, goal) whose median ratio is above their goal, under
    their section titles, after a count of all the rows that have a goal."""
    missed = [row for row in rows if row[2] > row[3]]
    if not rows:
        return f"Goals{what}: no row has one."
    if not missed:
        return f"Goals{what}: all {len(rows)} met."
    out = [f"Goals{what}: {len(missed)} of {len(rows)} NOT met (median ratio > goal):"]
    width = min(max(len(label) for _, label, _, _ in missed), WIDTH - 20)
    section = None
    for sec, label, r, goal in missed:
        if sec != section:
            section = sec
            out.append(_wrapped(f"  {sec}", "    "))
        first, *rest = textwrap.wrap(label, width, subsequent_indent="  ",
                                     break_on_hyphens=False)
        out.append(f"    {first:{width}s}  {r:.2f} > {goal:.2f}")
        out.extend("    " + more for more in rest)
    return "\n".join(out)


@atexit.register
def _print_goal_summary() -> None:
    # The script's own summary, and its rows for the summary of a whole `make bench` run.
    if not _goals:
        return
    print()
    print(goal_summary(_goals, " of this script"))
    collect = os.environ.get("VX_BENCH_GOALS")
    if collect:
        script = Path(sys.argv[0]).name
        with open(collect, "a") as f:
            for sec, label, r, goal in _goals:
                f.write(json.dumps([f"{script}: {sec}", label, r, goal]) + "\n")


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


if __name__ == "__main__":
    # `python bench/common.py FILE`: the summary of a whole run's rows, which the scripts
    # appended to FILE (VX_BENCH_GOALS).
    rows = []
    if os.path.exists(sys.argv[1]):
        with open(sys.argv[1]) as f:
            rows = [tuple(json.loads(row)) for row in f]
    print(goal_summary(rows, " of all the scripts"))
