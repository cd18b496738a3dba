"""Small appends to a Blosc2 table against the same appends to an unfiltered one, in one run.

    .venv/bin/python bench/table_appends.py [--appends N] [--repeat N]

100,000 appends of 10 rows (6 columns, one nested, 40 bytes a row) to a table compressed
with Blosc2 and to an unfiltered one, in chunks of 1,000 rows (1,000 chunks in the end) and
of 33 rows (about 30,000 chunks).  An append of 10 rows never fills a whole chunk, so every
one of them goes through HDF5 either way: what is measured is what each append costs besides
the writing (the ratio shows what the Blosc2 table adds per append, compression on flushes
included).  Timed: the appends and the closing of the file that stores them; the file and
the empty table are made before.  The two tables alternate, repetition by repetition.

The peer here is vellix itself, on the unfiltered table: ratio = Blosc2 time / unfiltered time.
"""

from __future__ import annotations

import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import line, print_header, print_intro  # noqa: E402

APPENDS = int(sys.argv[sys.argv.index("--appends") + 1]) if "--appends" in sys.argv else 100_000
REPEAT = max(5, int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 5)
BATCH = 10
CHUNK_ROWS = {"1,000 chunks": 1000, "30,000 chunks": 33}

DT = np.dtype([("id", "<i8"), ("pos", [("x", "<f8"), ("y", "<f4")]), ("energy", "<f4"),
               ("flag", "u1"), ("label", "S7"), ("count", "<u4")])


def data(n):
    r = np.zeros(n, DT)
    i = np.arange(n)
    r["id"] = i
    r["pos"]["x"] = i * 0.5
    r["pos"]["y"] = np.sin(i).astype("f4")
    r["energy"] = (i % 1000) * 0.25
    r["flag"] = i % 3
    r["label"] = b"row"
    r["count"] = i % 77
    return r


def appends(path, filters, chunkrows, rows):
    import vellix

    f = vellix.open_file(path, "w")
    t = f.create_table("/", "t", DT, filters=filters, chunkshape=chunkrows)
    batches = [rows[s:s + BATCH] for s in range(0, len(rows), BATCH)]
    t0 = time.perf_counter()
    for b in batches:
        t.append(b)
    f.close()
    return time.perf_counter() - t0


def main() -> None:
    import vellix
    from vellix.array import Filters

    print_intro(f"{APPENDS:,} appends of {BATCH} rows: a Blosc2 table against an unfiltered "
                "one (the peer), both vellix", REPEAT)
    rows = data(APPENDS * BATCH)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        print_header("appends of 10 rows, Blosc2 / unfiltered")
        for label, chunkrows in CHUNK_ROWS.items():
            kinds = {"blosc2": Filters(5, "blosc2"), "none": None}
            times = {k: [] for k in kinds}
            for r in range(REPEAT):
                order = list(kinds) if r % 2 == 0 else list(kinds)[::-1]
                for k in order:
                    os.sync()  # the previous run's pages are written back before the timing
                    times[k].append(appends(tmp / f"{k}.h5", kinds[k], chunkrows, rows))
            with vellix.open_file(tmp / "blosc2.h5", "r") as f:
                back = f.get_node("/t").read()
            assert np.array_equal(back, rows)
            print(line(f"{label} ({chunkrows} rows a chunk)", times["blosc2"], times["none"]))


if __name__ == "__main__":
    main()
