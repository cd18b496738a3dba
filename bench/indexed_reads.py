"""read_where on an indexed table against the same query scanned on an unindexed copy, each
the first query after a fresh open of its file, the two alternating in one process.

    .venv/bin/python bench/indexed_reads.py [--rows N] [--cpu]

A table of 1,000,000 rows (`id` int64, `x` float64 uniform in [0, 1), a nested float64) in
chunks of 410 rows, one copy with an index on `x`; `read_where("(x >= lo) & (x < hi)")` at
0.1 %, 1 %, 10 % and 20 % selectivity, the same rows returned.  Goals: at most 0.3 of the
scan's time at 0.1 %, at most the scan's at 1 % and 10 % (past an eighth of the rows
read_where scans: 20 % is the scan on both sides).  --cpu times the thread's CPU time
instead of the wall clock (on a busy machine).

The peer here is vellix itself, scanning: ratio = indexed time / scanned time.
"""

from __future__ import annotations

import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import REPS, line, print_header, print_intro  # noqa: E402

ROWS = int(sys.argv[sys.argv.index("--rows") + 1]) if "--rows" in sys.argv else 1_000_000
CLOCK = time.thread_time if "--cpu" in sys.argv else time.perf_counter
DT = np.dtype([("id", "<i8"), ("x", "<f8"), ("pos", [("y", "<f8")])])
CASES = {"0.1 %": (0.001, 0.3), "1 %": (0.01, 1.0), "10 %": (0.1, 1.0), "20 %": (0.2, None)}


def main() -> None:
    import vellix

    rows = np.zeros(ROWS, DT)
    rows["id"] = np.arange(ROWS)
    rows["x"] = np.random.default_rng(1).random(ROWS)
    rows["pos"]["y"] = np.arange(ROWS) * 0.5
    print_intro(f"read_where on {ROWS:,} rows in chunks of 410, the first query after a fresh "
                "open: indexed against scanned (an unindexed copy)")
    with tempfile.TemporaryDirectory() as tmp:
        paths = {k: os.path.join(tmp, k + ".h5") for k in ("indexed", "scanned")}
        for kind, path in paths.items():
            with vellix.open_file(path, "w") as f:
                t = f.create_table("/", "t", DT, chunkshape=410)
                t.append(rows)
                if kind == "indexed":
                    t.create_index("x")

        def query(kind, lo, hi):
            with vellix.open_file(paths[kind], "r") as f:
                t = f.get_node("/t")
                t0 = CLOCK()
                out = t.read_where("(x >= lo) & (x < hi)", {"lo": lo, "hi": hi})
                return CLOCK() - t0, out

        print_header("read_where((x >= lo) & (x < hi)); peer: the same query scanned",
                     extra="rows")
        for label, (share, goal) in CASES.items():
            lo, hi = 0.3, 0.3 + share
            a, b = query("indexed", lo, hi)[1], query("scanned", lo, hi)[1]
            assert a.tobytes() == b.tobytes()
            times = {"indexed": [], "scanned": []}
            for r in range(REPS):
                for kind in (("indexed", "scanned") if r % 2 == 0 else ("scanned", "indexed")):
                    times[kind].append(query(kind, lo, hi)[0])
            print(line(label, times["indexed"], times["scanned"], goal, extra=f"{len(a):,}"),
                  flush=True)


if __name__ == "__main__":
    main()
