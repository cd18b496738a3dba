"""Column indexes: keysort, the native range search and an indexed query, against what a user
would otherwise do with NumPy and h5py.

    .venv/bin/python bench/index.py [--quick]

Printed per case: medians with min-max of the repetitions for both sides (ours and the
peer's alternate, each result array allocated inside the timed call), and the ratio
vellix / peer (below 1: vellix is faster).

- keysort of float64 keys with int64 companions, against np.argsort + take of both;
- the range search of every slice of a large index (cached bounds and chunks), against
  np.searchsorted ('left' and 'right') on the same sorted slices held in memory;
- the same search as a user meets it: an index built with the default sizes, the file
  reopened with the default parameters (default caches), a few limits asked in turn with no
  warming, so that the first round reads from the file;
- an indexed query (get_where_list) on a float64 column of a one-dimensional array at
  0.1 % selectivity, against h5py reading the column plus np.nonzero of a NumPy mask (h5py
  runs in a worker process, since its wheel carries another HDF5 library; each repetition
  is asked of it in turn);
- the same query on a float64 column of a Table (Table.get_where_list with a condition),
  against h5py reading that column of the same compound dataset plus np.nonzero; the build
  time of the table column's index, and the query answered by a scan of an unindexed copy
  of the table for comparison.
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "bench"))

import vellix  # noqa: E402
from common import line, print_header, print_intro  # noqa: E402
from vellix import seekcore  # noqa: E402
from vellix.index import create_index  # noqa: E402

QUICK = "--quick" in sys.argv
N = 1_000_000 if QUICK else 10_000_000
REPEAT = 5 if QUICK else 7


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def report(name, ours, peer):
    print(line(name, ours, peer), flush=True)


def alternate(ours_fn, peer_fn, repeat=REPEAT):
    ours, peer = [], []
    for _ in range(repeat):
        ours.append(timed(ours_fn))
        peer.append(timed(peer_fn))
    return ours, peer


# ---------------------------------------------------------------- keysort

def bench_keysort():
    rng = np.random.default_rng(0)
    keys = rng.normal(size=N)
    comp = rng.integers(0, 2 ** 62, size=N)

    def ours():
        k, r = keys.copy(), comp.copy()
        seekcore.keysort(k, r)

    def peer():
        order = np.argsort(keys)
        keys.take(order), comp.take(order)

    o, p = alternate(ours, peer)
    report("keysort %dM f8 + i8" % (N // 1_000_000), o, p)


# ---------------------------------------------------------------- range search

def search_rounds(idx, rows, limits, repeat=REPEAT, per_repeat=10):
    """Times of our range search and of the peer's (np.searchsorted on each sorted slice of
    `rows`, held in memory), alternating, over `limits` asked in turn."""
    nrows = len(rows)
    state = {"k": 0}

    def ours():
        lo, hi = limits[state["k"] % len(limits)]
        idx.sorted._search_bin_na_d(lo, hi)

    def peer():
        lo, hi = limits[state["k"] % len(limits)]
        starts = np.empty(nrows, np.int32)
        lengths = np.empty(nrows, np.int32)
        for r in range(nrows):
            row = rows[r]
            s = row.searchsorted(lo, "left")
            starts[r] = s
            lengths[r] = row.searchsorted(hi, "right") - s

    ours_t, peer_t = [], []
    for _ in range(repeat):
        for _ in range(per_repeat):
            ours_t.append(timed(ours))
            peer_t.append(timed(peer))
            state["k"] += 1
    return ours_t, peer_t, peer


def bench_search(tmpdir):
    rng = np.random.default_rng(1)
    values = rng.normal(size=N)
    ss, cs = 16384, 1024
    path = os.path.join(tmpdir, "search.h5")
    with vellix.open_file(path, "w", BOUNDS_MAX_SIZE=64 << 20, SORTED_MAX_SIZE=256 << 20) as f:
        idx = create_index(f.create_array("/", "x", obj=values), slicesize=ss, chunksize=cs)
        idx._prepare()
        rows = idx.sorted[:]  # the peer's slices, in memory
        nrows = len(rows)
        limits = [(lo, lo + 0.01) for lo in rng.normal(size=64)]
        for lo, hi in limits:  # warm the caches: both sides then search memory
            idx.sorted._search_bin_na_d(lo, hi)
        ours_t, peer_t, peer = search_rounds(idx, rows, limits)
        report("search %d slices (cached)" % nrows, ours_t, peer_t)

        # Cold: a fresh preparation empties the caches, every bounds row and chunk is read.
        def ours_cold():
            idx.sorted._init_sorted_slice(idx)
            idx.sorted._search_bin_na_d(0.5, 0.51)

        o, p = alternate(ours_cold, peer)
        report("search %d slices (from file)" % nrows, o, p)


def bench_search_defaults(tmpdir):
    """The range search as a user meets it: an index built with the default sizes, the file
    reopened with the default parameters (so the default bounds and sorted caches), and a few
    query limits asked in turn, each call reading from the file what its caches miss."""
    rng = np.random.default_rng(4)
    values = rng.normal(size=N)
    path = os.path.join(tmpdir, "search_defaults.h5")
    with vellix.open_file(path, "w") as f:
        create_index(f.create_array("/", "x", obj=values))
    del values
    limits = [(lo, lo + 0.05) for lo in rng.normal(size=8)]
    with vellix.open_file(path, "r") as f:
        from vellix.index import open_index
        idx = open_index(f.get_node("/x"))
        idx._prepare()
        rows = idx.sorted[:]
        # No warming: the first round of limits reads everything from the file.
        ours_t, peer_t, _ = search_rounds(idx, rows, limits)
        report("search %d slices, %d limits in turn (default caches)" % (len(rows), len(limits)),
               ours_t, peer_t)


# ---------------------------------------------------------------- indexed query vs h5py

H5PY_WORKER = textwrap.dedent(r"""
    import sys, time
    import numpy as np, h5py
    path, lo, hi = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    f = h5py.File(path, "r", rdcc_nbytes=16 * 1024 * 1024, rdcc_nslots=521, rdcc_w0=0.0)
    d = f["x"]
    for line in sys.stdin:
        t0 = time.perf_counter()
        x = d[:]
        rows = np.nonzero((x >= lo) & (x <= hi))[0]
        t = time.perf_counter() - t0
        print(t, len(rows), flush=True)
""")


def bench_query(tmpdir):
    rng = np.random.default_rng(2)
    values = rng.normal(size=N)
    path = os.path.join(tmpdir, "query.h5")
    lo = 0.0
    hi = float(np.quantile(values, 0.5 + 0.001)) - float(np.quantile(values, 0.5)) + lo
    expected = np.flatnonzero((values >= lo) & (values <= hi))
    with vellix.open_file(path, "w") as f:
        a = f.create_array("/", "x", obj=values)
        t0 = time.perf_counter()
        create_index(a)
        build = time.perf_counter() - t0
    print("  (index build: %d values in %.2f s)" % (N, build))
    worker = subprocess.Popen([sys.executable, "-c", H5PY_WORKER, path, repr(lo), repr(hi)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        with vellix.open_file(path, "r") as f:
            from vellix.index import open_index
            a = f.get_node("/x")
            idx = open_index(a)
            got = idx.get_where_list(lo, hi)
            assert np.array_equal(got, expected), "indexed query disagrees with NumPy"

            def peer_once():
                worker.stdin.write("go\n")
                worker.stdin.flush()
                t, n = worker.stdout.readline().split()
                assert int(n) == len(expected)
                return float(t)

            ours, peer = [], []
            for _ in range(REPEAT):
                ours.append(timed(lambda: idx.get_where_list(lo, hi)))
                peer.append(peer_once())
            report("get_where_list 0.1%% of %dM (array)" % (N // 1_000_000), ours, peer)
    finally:
        worker.stdin.close()
        worker.wait()


H5PY_TABLE_WORKER = textwrap.dedent(r"""
    import sys, time
    import numpy as np, h5py
    path, name, lo, hi = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
    # The chunk cache vellix opens files with (its CHUNK_CACHE_* parameters).
    f = h5py.File(path, "r", rdcc_nbytes=16 * 1024 * 1024, rdcc_nslots=521, rdcc_w0=0.0)
    d = f[name]
    for line in sys.stdin:
        t0 = time.perf_counter()
        x = d.fields("x")[:]
        rows = np.nonzero((x >= lo) & (x <= hi))[0]
        t = time.perf_counter() - t0
        print(t, len(rows), flush=True)
""")


def bench_table_query(tmpdir):
    rng = np.random.default_rng(3)
    dt = np.dtype([("id", "i4"), ("x", "f8")])
    path = os.path.join(tmpdir, "table.h5")
    lo = 0.0
    values = rng.normal(size=N)
    hi = float(np.quantile(values, 0.5 + 0.001)) - float(np.quantile(values, 0.5)) + lo
    expected = np.flatnonzero((values >= lo) & (values <= hi))
    cond, condvars = "(x >= lo) & (x <= hi)", {"lo": lo, "hi": hi}
    with vellix.open_file(path, "w") as f:
        for name in ("t", "plain"):
            t = f.create_table("/", name, dt, expectedrows=N)
            step = 1_000_000
            for b in range(0, N, step):
                rows = np.empty(min(step, N - b), dt)
                rows["id"] = np.arange(b, b + len(rows))
                rows["x"] = values[b:b + len(rows)]
                t.append(rows)
        del rows
        t = f.get_node("/t")
        t0 = time.perf_counter()
        t.create_index("x")
        build = time.perf_counter() - t0
    print("  (table index build: %d rows in %.2f s)" % (N, build))
    del values
    workers = {name: subprocess.Popen([sys.executable, "-c", H5PY_TABLE_WORKER, path, name,
                                       repr(lo), repr(hi)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
               for name in ("t", "plain")}
    try:
        with vellix.open_file(path, "r") as f:
            for name, what in (("t", "indexed"), ("plain", "scan")):
                t = f.get_node("/" + name)
                assert (t._where_index(cond, condvars) is not None) == (name == "t")
                got = t.get_where_list(cond, condvars)
                assert np.array_equal(got, expected), "table query disagrees with NumPy"
                worker = workers[name]

                def peer_once():
                    worker.stdin.write("go\n")
                    worker.stdin.flush()
                    t_, n = worker.stdout.readline().split()
                    assert int(n) == len(expected)
                    return float(t_)

                ours, peer = [], []
                for _ in range(REPEAT):
                    ours.append(timed(lambda: t.get_where_list(cond, condvars)))
                    peer.append(peer_once())
                report("get_where_list 0.1%% of %dM (table, %s)" % (N // 1_000_000, what), ours, peer)
    finally:
        for worker in workers.values():
            worker.stdin.close()
            worker.wait()


def main():
    print_intro("Column indexes, %d values: vellix against NumPy and h5py" % N, REPEAT)
    with tempfile.TemporaryDirectory() as tmpdir:
        print_header("keysort; peer: np.argsort + take of both arrays")
        bench_keysort()
        print_header("range search of every slice; peer: np.searchsorted on the slices in memory")
        bench_search(tmpdir)
        bench_search_defaults(tmpdir)
        print_header("queries at 0.1 % selectivity; peer: h5py reading the column + np.nonzero")
        bench_query(tmpdir)
        bench_table_query(tmpdir)


if __name__ == "__main__":
    main()
