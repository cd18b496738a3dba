"""Tables: vellix against h5py and python-blosc2 on the same data, as ratios.

    .venv/bin/python bench/tables.py [--quick] [--part N ...] [--repeat N]

h5py's wheel carries its own HDF5 library, which must not share a process with ours: each
side runs in a worker process of its own, and the workers take turns, case by case and
repetition by repetition (vellix, h5py, vellix, h5py, ...), so that both meet the same
machine load.  Both sides use their Python APIs and allocate their results inside the timed
call; h5py opens files with the chunk cache vellix.parameters gives vellix.  Printed: medians
with min-max of the repetitions, and ratios vellix / peer (below 1: vellix is faster).

1. Appending 1,000,000 rows (6 columns, one nested) in batches of 10 and of 10,000 rows,
   uncompressed and with zlib, against h5py resizing and writing a compound dataset of the
   same chunk shape and filter.  Timed: the appends and the closing of the file that stores
   them (the file and the empty table are made before, and the system's dirty pages are
   written back before each timing, so that one side's writes do not land in the other's).
2. Reading 1 row, 100 rows and the whole table (random starts) against h5py on the same file.
3. The Blosc2 direct read and write of a whole table against the HDF5 filter path on the same
   file (BLOSC2_FILTER=1), and against python-blosc2 decompressing and compressing the same
   frames in memory with the same settings (one thread each).
4. One column of the table (a top-level float column and the nested `pos/x`) with
   `Table.col`, uncompressed and Blosc2.  Uncompressed, the peer is h5py on the same file:
   `d.fields(name)[:]` for a top-level column; for a nested one h5py reads only top-level
   fields, so `np.ascontiguousarray(d.fields("pos")[:]["x"])` (the copy gives the same
   contiguous array `col` returns).  h5py cannot apply the Blosc2 filter (its wheel has its
   own HDF5, without the plugin), so for the Blosc2 table the peer is what its user writes
   instead: `d.id.read_direct_chunk` per chunk, python-blosc2 decoding the stored frame
   (`schunk_from_cframe(...).decompress_chunk`, one thread, as vellix decodes), and the field
   taken out of the decoded records into one result array.
"""

import json
import os
import subprocess
import sys
import tempfile
import textwrap

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import line, print_header, print_intro, ratio  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
QUICK = "--quick" in sys.argv
# --part N (repeatable): run only those parts.
PARTS = {int(sys.argv[i + 1]) for i, a in enumerate(sys.argv) if a == "--part"} or {1, 2, 3, 4}
NROWS = 100_000 if QUICK else 1_000_000
# --repeat N: repetitions of each case (at least 5).
REPEAT = max(5, int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 5)
CHUNKROWS = 4096

# 6 columns, one nested: 40 bytes a row.
ROW_DTYPE = [("id", "<i8"), ("pos", [("x", "<f8"), ("y", "<f4")]), ("energy", "<f4"),
              ("flag", "u1"), ("label", "S7"), ("count", "<u4")]

COMMON = r"""
import json, os, sys, time
import numpy as np
DT = np.dtype(%r)
CHUNKROWS = %d

def data(n, start=0):
    r = np.zeros(n, DT)
    i = np.arange(start, start + n)
    r["id"] = i
    r["pos"]["x"] = i * 0.5
    r["pos"]["y"] = np.sin(i).astype("f4")
    r["energy"] = (i %% 1000) * 0.25
    r["flag"] = i %% 3
    r["label"] = b"row"
    r["count"] = i %% 77
    return r

def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0

def serve(cases):
    for line in sys.stdin:
        name, args = json.loads(line)
        print(json.dumps(cases[name](*args)), flush=True)
""" % (ROW_DTYPE, CHUNKROWS)

VELLIX_WORKER = COMMON + r"""
sys.path.insert(0, %r)
import blosc2
import vellix
from vellix import parameters
from vellix.array import Filters

def filt(comp):
    return {"none": None, "zlib": Filters(4, "zlib"), "blosc2": Filters(5, "blosc2")}[comp]

def append(path, comp, batch, nrows):
    # Timed: the appends and the close that stores them; not the file's creation.
    rows = data(nrows)
    if os.path.exists(path):
        os.remove(path)
    f = vellix.open_file(path, "w")
    t = f.create_table("/", "t", DT, filters=filt(comp), chunkshape=CHUNKROWS)
    os.sync()  # the previous runs' pages are written back before, not during, the timing
    def run():
        for s in range(0, nrows, batch):
            t.append(rows[s:s + batch])
        f.close()
    return timed(run)

def make(path, comp, nrows):
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", DT, filters=filt(comp), chunkshape=CHUNKROWS)
        t.append(data(nrows))
    return 0

def read(path, nread, starts):
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        return timed(lambda: [t.read(s, s + nread) for s in starts])

def col(path, name):
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        return timed(lambda: t.col(name))

def direct(path, what, forced):
    # The direct paths serve a table this process created: it is written by the direct path
    # (so no chunk sits in HDF5's chunk cache), then the timed call runs with the direct path
    # allowed or with BLOSC2_FILTER=1.  Writes include the flush that stores the chunks.
    os.environ.pop("BLOSC2_FILTER", None)
    rows = data(NROWS_ALL)
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", DT, filters=Filters(5, "blosc2"), chunkshape=CHUNKROWS)
        t.append(rows)
        t.flush()
        if forced:
            os.environ["BLOSC2_FILTER"] = "1"
        if what == "read":
            dt = timed(lambda: t.read())
        else:
            def write():
                t.modify_rows(0, NROWS_ALL, 1, rows)
                t.flush()
            dt = timed(write)
        os.environ.pop("BLOSC2_FILTER", None)
    return dt

def frames(path):
    # The stored frames of the table `direct` wrote, for python-blosc2.
    global FRAMES
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        FRAMES = [bytes(t.read_chunk([c])) for c in range(0, t.nrows, CHUNKROWS)]
    return len(FRAMES)

def b2_decompress():
    def run():
        out = np.empty(len(FRAMES) * CHUNKROWS, DT)
        view = memoryview(out.view(np.uint8))
        step = CHUNKROWS * DT.itemsize
        for k, fr in enumerate(FRAMES):
            blosc2.schunk_from_cframe(fr).decompress_chunk(0, view[k * step:(k + 1) * step])
        return out
    return timed(run)

def b2_compress():
    rows = data(NROWS_ALL)
    cparams = {"codec": blosc2.Codec.BLOSCLZ, "clevel": 5, "typesize": DT.itemsize,
               "nthreads": 1, "filters": [blosc2.Filter.SHUFFLE], "splitmode": blosc2.SplitMode.FORWARD_COMPAT_SPLIT}
    def run():
        out = []
        for s in range(0, NROWS_ALL, CHUNKROWS):
            sc = blosc2.SChunk(chunksize=CHUNKROWS * DT.itemsize, data=rows[s:s + CHUNKROWS].tobytes(),
                               cparams=cparams)
            out.append(sc.to_cframe())
        return out
    return timed(run)

NROWS_ALL = int(os.environ["VX_BENCH_NROWS"]) // CHUNKROWS * CHUNKROWS
serve({"append": append, "make": make, "read": read, "col": col, "direct": direct, "frames": frames,
       "b2_decompress": b2_decompress, "b2_compress": b2_compress})
""" % (ROOT,)

H5PY_WORKER = COMMON + r"""
sys.path.insert(0, %r)
import h5py
from vellix import parameters

def open_file(path, mode):
    # The chunk cache vellix gives its datasets.
    return h5py.File(path, mode, rdcc_nslots=parameters.CHUNK_CACHE_NELMTS,
                     rdcc_nbytes=parameters.CHUNK_CACHE_SIZE, rdcc_w0=parameters.CHUNK_CACHE_PREEMPT)

def append(path, comp, batch, nrows):
    # Timed: the appends and the close that stores them; not the file's creation.
    rows = data(nrows)
    kw = {"zlib": dict(compression="gzip", compression_opts=4, shuffle=True)}.get(comp, {})
    if os.path.exists(path):
        os.remove(path)
    f = open_file(path, "w")
    d = f.create_dataset("t", shape=(0,), maxshape=(None,), dtype=DT, chunks=(CHUNKROWS,), **kw)
    os.sync()  # the previous runs' pages are written back before, not during, the timing
    def run():
        for s in range(0, nrows, batch):
            blk = rows[s:s + batch]
            n = d.shape[0]
            d.resize((n + len(blk),))
            d[n:] = blk
        f.close()
    return timed(run)

def read(path, nread, starts):
    with open_file(path, "r") as f:
        d = f["t"]
        return timed(lambda: [d[s:s + nread] for s in starts])

def col(path, name):
    # What an h5py user writes for one column: only top-level fields can be named.
    top, _, sub = name.partition("/")
    with open_file(path, "r") as f:
        d = f["t"]
        if sub:
            return timed(lambda: np.ascontiguousarray(d.fields(top)[:][sub]))
        return timed(lambda: d.fields(top)[:])

def col_blosc2(path, name):
    # The Blosc2 table: stored frames read with read_direct_chunk and decoded with
    # python-blosc2 (one thread), the field copied out of each chunk's records.
    import blosc2
    top, _, sub = name.partition("/")
    with open_file(path, "r") as f:
        d = f["t"]
        n, step = d.shape[0], d.chunks[0]
        ftype = DT[top][sub] if sub else DT[top]
        def run():
            out = np.empty(n, ftype)
            for s in range(0, n, step):
                mask, raw = d.id.read_direct_chunk((s,))
                assert mask == 0
                sc = blosc2.schunk_from_cframe(raw, False)
                b = sc.decompress_chunk(0) if sc.nchunks == 1 else sc[:]
                recs = np.frombuffer(b, DT)[top]
                k = min(step, n - s)
                out[s:s + k] = (recs[sub] if sub else recs)[:k]
            return out
        return timed(run)

serve({"append": append, "read": read, "col": col, "col_blosc2": col_blosc2})
""" % (ROOT,)


class Worker:
    def __init__(self, code):
        env = dict(os.environ, VX_BENCH_NROWS=str(NROWS))
        env.pop("LD_PRELOAD", None)
        self.p = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, env=env)

    def __call__(self, name, *args):
        self.p.stdin.write(json.dumps([name, list(args)]) + "\n")
        self.p.stdin.flush()
        line = self.p.stdout.readline()
        if not line:
            raise RuntimeError("worker died in %s%r" % (name, args))
        return json.loads(line)

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def row(label, ours, peer, goal=None):
    """Print one case (the times of each repetition, both sides); return its ratio."""
    print(line(label, ours, peer, goal), flush=True)
    return ratio(ours, peer)[0]


def alternate(a, b, repeat=REPEAT):
    ta, tb = [], []
    for _ in range(repeat):
        ta.append(a())
        tb.append(b())
    return ta, tb


def main():
    vx, h5 = Worker(VELLIX_WORKER), Worker(H5PY_WORKER)
    ratios = {}
    try:
        with tempfile.TemporaryDirectory() as tmp:
            print_intro("Tables: %d rows of %d bytes, chunks of %d rows"
                        % (NROWS, np.dtype(ROW_DTYPE).itemsize, CHUNKROWS), REPEAT)
            print_header("1. appends; peer: h5py resize + write")
            for comp in ("none", "zlib") if 1 in PARTS else ():
                for batch in (10_000, 10):
                    n = NROWS
                    pa, pb = os.path.join(tmp, "a_vx.h5"), os.path.join(tmp, "a_h5.h5")
                    ta, tb = alternate(lambda: vx("append", pa, comp, batch, n),
                                       lambda: h5("append", pb, comp, batch, n))
                    ratios["append %s x%d" % (comp, batch)] = row(
                        "%d rows, batches of %d, %s" % (n, batch, comp), ta, tb)
            print_header("2. range reads; peer: h5py, same file")
            rng = np.random.default_rng(7)
            for comp in ("none", "zlib") if 2 in PARTS else ():
                path = os.path.join(tmp, "r_%s.h5" % comp)
                vx("make", path, comp, NROWS)
                for nread, count in ((1, 2000), (100, 1000), (NROWS, 1)):
                    starts = [0] if nread == NROWS else rng.integers(0, NROWS - nread, count).tolist()
                    ta, tb = alternate(lambda: vx("read", path, nread, starts),
                                       lambda: h5("read", path, nread, starts))
                    label = "whole table" if nread == NROWS else "%d x %d row(s)" % (count, nread)
                    ratios["read %s %s" % (comp, label)] = row("%s, %s" % (label, comp), ta, tb)
            print_header("3. Blosc2 whole table, direct path; peer: HDF5's filter path, python-blosc2")
            if 3 in PARTS:
                part3(vx, tmp, ratios)
            print_header("4. one column; peer: h5py fields (uncompressed), "
                         "read_direct_chunk + python-blosc2 (Blosc2)")
            for comp in ("none", "blosc2") if 4 in PARTS else ():
                path = os.path.join(tmp, "c_%s.h5" % comp)
                vx("make", path, comp, NROWS)
                peer = "col" if comp == "none" else "col_blosc2"
                for name in ("energy", "pos/x"):
                    ta, tb = alternate(lambda: vx("col", path, name),
                                       lambda: h5(peer, path, name))
                    ratios["col %s %s" % (comp, name)] = row(
                        "col(%r), %s" % (name, comp), ta, tb, goal=1.0)
    finally:
        vx.close()
        h5.close()
    return ratios


def part3(vx, tmp, ratios):
    """The Blosc2 direct paths against the filter path and python-blosc2."""
    path = os.path.join(tmp, "b2.h5")
    for what in ("read", "write"):
        ta, tb = alternate(lambda: vx("direct", path, what, False),
                           lambda: vx("direct", path, what, True))
        ratios["b2 %s direct/hdf5" % what] = row("%s; peer: filter path" % what, ta, tb)
    vx("direct", path, "read", False)
    vx("frames", path)
    ta, tb = alternate(lambda: vx("direct", path, "read", False),
                       lambda: vx("b2_decompress"))
    ratios["b2 read direct/blosc2"] = row("read; peer: python-blosc2", ta, tb)
    ta, tb = alternate(lambda: vx("direct", path, "write", False),
                       lambda: vx("b2_compress"))
    ratios["b2 write direct/blosc2"] = row("write; peer: python-blosc2", ta, tb)


if __name__ == "__main__":
    main()
