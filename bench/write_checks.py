"""What the checks before HDF5's writes cost and keep (src/chunk/write_check.cpp).

    PYTHONPATH=CHECKOUT .venv/bin/python bench/write_checks.py [time|mends|rss [DIR [ROWS]]]

time: a zlib int32 array of 30,720 chunks (16x16; ROWS rows of 128 chunks, 240 unless
given: 8 for about a thousand), written whole twice, then one element in each chunk (two
passes), then a[::2, ::2] twice (every chunk in part); per write, ms.
mends: four zlib+shuffle float64 arrays of 250 chunks (512 elements), each chunk stored with
write_chunk with the shuffle skipped and then written in part (so mended: re-encoded through
HDF5 first); the arrays one after the other, then each on a thread of its own; ms.
rss: a zlib array of 262,144 chunks of 4, written whole, then a[::2] and a[1::2] (every chunk
in part): the resident size and malloc's bytes in use (mallinfo2) before and after, KiB.
Run it against two checkouts in turn (PYTHONPATH) for before and after.  With no mode (as
`make bench` runs it) all three run, each in a process of its own (rss measures a fresh process),
in a temporary folder; DIR defaults to one too."""
import os, sys, time, tempfile
import numpy as np
import vellix
from vellix.atom import Atom

if len(sys.argv) < 2:
    import subprocess
    for m in ("time", "mends", "rss"):
        print(f"{m}: ", end="", flush=True)
        subprocess.run([sys.executable, os.path.abspath(__file__), m], check=True)
    sys.exit(0)
mode = sys.argv[1]
if mode not in ("time", "mends", "rss"):
    sys.exit(f"unknown mode {mode!r}: time, mends or rss")
if len(sys.argv) > 2:
    d = sys.argv[2]
else:
    _tmp = tempfile.TemporaryDirectory()
    d = _tmp.name
I4 = Atom.from_dtype(np.dtype("i4"))

import ctypes
class _MI(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]
_libc = ctypes.CDLL("libc.so.6"); _libc.mallinfo2.restype = _MI
def heap():
    m = _libc.mallinfo2(); return (m.uordblks + m.hblkhd) // 1024

def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1])

if mode == "time":
    path = os.path.join(d, "t.h5")
    rows = int(sys.argv[3]) if len(sys.argv) > 3 else 240
    shape, chunk = (16 * rows, 2048), (16, 16)   # 240 x 128 = 30,720 chunks
    data = np.arange(shape[0] * shape[1], dtype="i4").reshape(shape)
    with vellix.open_file(path, "w") as f:
        f.create_array("/", "a", atom=I4, shape=shape, chunkshape=chunk,
                       filters=vellix.Filters(1, "zlib"))
    res = {}
    with vellix.open_file(path, "a") as f:
        a = f.get_node("/a")
        for rep in range(2):
            t0 = time.perf_counter(); a[:] = data; res[f"whole{rep}"] = time.perf_counter() - t0
        for rep in range(2):
            t0 = time.perf_counter()
            for i in range(0, shape[0], 16):
                for j in range(0, shape[1], 16):
                    a[i, j] = -1
            res[f"one{rep}"] = time.perf_counter() - t0
        # one step write touching every chunk in part, twice (second: all remembered)
        for rep in range(2):
            t0 = time.perf_counter(); a[::2, ::2] = -2; res[f"steps{rep}"] = time.perf_counter() - t0
    print(" ".join(f"{k}={v*1e3:.1f}ms" for k, v in res.items()))
elif mode == "mends":
    import threading, zlib
    nchunks, n = 250, 512
    res = {}
    for how in ("serial", "threads"):
        path = os.path.join(d, "m.h5")
        with vellix.open_file(path, "w") as f:
            arrays = [f.create_array("/", "a%d" % i, atom=Atom.from_dtype(np.dtype("f8")),
                                     shape=(nchunks * n,), chunkshape=(n,),
                                     filters=vellix.Filters(5, "zlib", shuffle=True))
                      for i in range(4)]
            for a in arrays:
                a[:] = np.random.default_rng(0).random(nchunks * n)
            f.flush()

            def work(a):
                v = a[:]
                for c in range(nchunks):
                    plain = np.ascontiguousarray(v[c * n:(c + 1) * n]).tobytes()
                    a.write_chunk((c * n,), np.frombuffer(zlib.compress(plain), np.uint8),
                                  filter_mask=1)
                    a[c * n + 3] = -1
            t0 = time.perf_counter()
            if how == "serial":
                for a in arrays:
                    work(a)
            else:
                ts = [threading.Thread(target=work, args=(a,)) for a in arrays]
                for t in ts:
                    t.start()
                for t in ts:
                    t.join()
            res[how] = time.perf_counter() - t0
    print(" ".join(f"{k}={v*1e3:.1f}ms" for k, v in res.items()))
else:
    path = os.path.join(d, "r.h5")
    n = 262144 * 4
    with vellix.open_file(path, "w") as f:
        f.create_array("/", "a", atom=I4, shape=(n,), chunkshape=(4,),
                       filters=vellix.Filters(1, "zlib"))
    with vellix.open_file(path, "a") as f:
        a = f.get_node("/a")
        data = np.arange(n, dtype="i4")
        rb, hb = rss(), heap()
        a[:] = data          # whole: every chunk looked at (HDF5 writes it), remembered
        r0, h0 = rss(), heap()
        a[::2] = -1          # every chunk written in part: all 262,144 looked at, remembered
        r1, h1 = rss(), heap()
        a[1::2] = -2         # again: all remembered
        r2, h2 = rss(), heap()
        print(f"KiB rss: before={rb} before_steps={r0} after_first={r1} after_second={r2}; "
              f"malloc in use: before={hb} before_steps={h0} after_first={h1} after_second={h2} kept={h2 - hb}")
