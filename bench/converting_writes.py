"""Writes that convert types between memory and file, against h5py doing the same, each batch
in a fresh process.

    .venv/bin/python bench/converting_writes.py [--rows N]

A variable-length row is always converted (its memory form points at the elements, its file
form at a heap); rows and elements stored in another byte order are converted too.  HDF5 1.10
gives each such write, by default, a 1 MiB conversion buffer (and for variable-length and
compound types a 1 MiB background buffer, zeroed) taken from the system and given back; on
1.14 the default list costs little, and vellix keeps it.  The cost shows in a fresh process:
one that made big allocations before hides part of it (glibc then serves the blocks from its
heap).  So every batch runs in a process of its own, vellix's and h5py's alternating, and
times only the writes (the file and its dataset made before the clock starts, the closing
after it stops).  h5py opens its file with the chunk cache vellix gives files (h5py_file); its
wheel has its own HDF5.

Cases: one-row appends to a VLArray (rows of 1 to 17 int32 in turn; h5py: resize, then write
the row) and rewrites of one row; appends of 10 rows to a table stored big-endian and of 10
float64 to an extendable array stored big-endian (h5py: resize, write), and the same in the
machine's order (nothing converted: the choice of transfer list must cost nothing there); one
write of 50,000 and of 2,000,000 big-endian float64 (400 KB: the largest buffer vellix sizes
to a write; 16 MB: HDF5's default buffer, converting in 1 MiB strips).
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import textwrap

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import REPS, ROOT, line, print_header, print_intro  # noqa: E402

ROWS = int(sys.argv[sys.argv.index("--rows") + 1]) if "--rows" in sys.argv else 3000
DT = '[("a", "<i8"), ("b", "<f4")]'

# Each case: (label, number of timed calls, vellix's set-up and call, h5py's), the set-up
# making `write(i)`, the i-th call.  `f` is the open file on either side.
CASES = [
    ("VLArray: append one row of 1-17 int32", ROWS, """
        from vellix.atom import Atom
        v = f.create_vlarray("/", "v", Atom("int32"))
        rows = [np.arange(1 + i % 17, dtype=np.int32) for i in range(N)]
        write = lambda i: v.append(rows[i])
    """, """
        ds = f.create_dataset("v", (0,), maxshape=(None,), chunks=(1024,),
                              dtype=h5py.vlen_dtype(np.int32))
        rows = [np.arange(1 + i % 17, dtype=np.int32) for i in range(N)]
        def write(i):
            ds.resize((i + 1,))
            ds[i] = rows[i]
    """),
    ("VLArray: rewrite one row of 1-17 int32 (of 1,000)", ROWS, """
        from vellix.atom import Atom
        v = f.create_vlarray("/", "v", Atom("int32"))
        for i in range(1000):
            v.append(np.arange(3, dtype=np.int32))
        rows = [np.arange(1 + i % 17, dtype=np.int32) for i in range(N)]
        write = lambda i: v.__setitem__(i % 1000, rows[i])
    """, """
        ds = f.create_dataset("v", (1000,), maxshape=(None,), chunks=(1024,),
                              dtype=h5py.vlen_dtype(np.int32))
        for i in range(1000):
            ds[i] = np.arange(3, dtype=np.int32)
        rows = [np.arange(1 + i % 17, dtype=np.int32) for i in range(N)]
        def write(i):
            ds[i % 1000] = rows[i]
    """),
    ("big-endian table: append 10 rows of 12 bytes", ROWS, f"""
        t = f.create_table("/", "t", np.dtype({DT}), byteorder="big", chunkshape=1024)
        rows = np.zeros(10, np.dtype({DT}))
        write = lambda i: t.append(rows)
    """, f"""
        dt = np.dtype({DT})
        ds = f.create_dataset("t", (0,), maxshape=(None,), chunks=(1024,),
                              dtype=dt.newbyteorder(">"))
        rows = np.zeros(10, dt)
        def write(i):
            ds.resize((10 * i + 10,))
            ds[10 * i:10 * i + 10] = rows
    """),
    ("big-endian array: append 10 float64", ROWS, """
        from vellix.atom import Atom
        e = f.create_array("/", "e", atom=Atom("float64"), shape=(0,), extendable=True,
                           byteorder="big", chunkshape=(4096,))
        x = np.arange(10, dtype="f8")
        write = lambda i: e.append(x)
    """, """
        ds = f.create_dataset("e", (0,), maxshape=(None,), chunks=(4096,), dtype=">f8")
        x = np.arange(10, dtype="f8")
        def write(i):
            ds.resize((10 * i + 10,))
            ds[10 * i:10 * i + 10] = x
    """),
    # Writes that convert nothing, to show they pay nothing for the choice of list.
    ("native table: append 10 rows (no conversion)", ROWS, f"""
        t = f.create_table("/", "t", np.dtype({DT}), chunkshape=1024)
        rows = np.zeros(10, np.dtype({DT}))
        write = lambda i: t.append(rows)
    """, f"""
        dt = np.dtype({DT})
        ds = f.create_dataset("t", (0,), maxshape=(None,), chunks=(1024,), dtype=dt)
        rows = np.zeros(10, dt)
        def write(i):
            ds.resize((10 * i + 10,))
            ds[10 * i:10 * i + 10] = rows
    """),
    ("native array: append 10 float64 (no conversion)", ROWS, """
        from vellix.atom import Atom
        e = f.create_array("/", "e", atom=Atom("float64"), shape=(0,), extendable=True,
                           chunkshape=(4096,))
        x = np.arange(10, dtype="f8")
        write = lambda i: e.append(x)
    """, """
        ds = f.create_dataset("e", (0,), maxshape=(None,), chunks=(4096,), dtype="<f8")
        x = np.arange(10, dtype="f8")
        def write(i):
            ds.resize((10 * i + 10,))
            ds[10 * i:10 * i + 10] = x
    """),
    ("big-endian array: write 50,000 float64 (400 KB)", 200, """
        a = f.create_array("/", "a", obj=np.zeros(1 << 20, ">f8"), chunkshape=(1 << 16,))
        x = np.arange(50_000, dtype="f8")
        write = lambda i: a.__setitem__(slice(0, 50_000), x)
    """, """
        ds = f.create_dataset("a", data=np.zeros(1 << 20, ">f8"), chunks=(1 << 16,))
        x = np.arange(50_000, dtype="f8")
        def write(i):
            ds[0:50_000] = x
    """),
    ("big-endian array: write 2,000,000 float64 (16 MB)", 10, """
        a = f.create_array("/", "a", obj=np.zeros(1 << 21, ">f8"), chunkshape=(1 << 16,))
        x = np.arange(2_000_000, dtype="f8")
        write = lambda i: a.__setitem__(slice(0, 2_000_000), x)
    """, """
        ds = f.create_dataset("a", data=np.zeros(1 << 21, ">f8"), chunks=(1 << 16,))
        x = np.arange(2_000_000, dtype="f8")
        def write(i):
            ds[0:2_000_000] = x
    """),
]

CHILD = """
import sys, time
sys.path.insert(0, {root!r})
sys.path.insert(0, {bench!r})
import numpy as np
N = {n}
if {side!r} == "vellix":
    import vellix
    f = vellix.open_file({path!r}, "w")
else:
    import h5py
    from common import h5py_file
    f = h5py_file({path!r}, "w")
{setup}
t0 = time.perf_counter()
for i in range(N):
    write(i)
t = time.perf_counter() - t0
f.close()
print(t / N)
"""


def run(side, n, setup, folder):
    code = CHILD.format(root=str(ROOT), bench=os.path.dirname(os.path.abspath(__file__)), n=n,
                        side=side, path=os.path.join(folder, f"{side}.h5"),
                        setup=textwrap.dedent(setup).strip())
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         text=True, timeout=600, env=dict(os.environ, PYTHONPATH=str(ROOT)))
    return float(out.stdout.split()[-1])


def main():
    # Neither library is loaded here: each has its own HDF5.
    h5py_hdf5 = subprocess.run(
        [sys.executable, "-c", "import h5py; print(h5py.version.hdf5_version)"], check=True,
        capture_output=True, text=True).stdout.strip()
    print_intro(f"Converting writes, vellix ({ROOT}) against h5py (its HDF5 {h5py_hdf5}), each "
                "batch of calls in a fresh process.")
    print_header("time per call; peer: h5py (resize and write for appends)", extra="calls")
    goals = {0: 0.5}
    with tempfile.TemporaryDirectory() as folder:
        for k, (label, n, ours, theirs) in enumerate(CASES):
            times = {"vellix": [], "h5py": []}
            for r in range(REPS):
                order = ("vellix", "h5py") if r % 2 == 0 else ("h5py", "vellix")
                for side in order:
                    times[side].append(run(side, n, ours if side == "vellix" else theirs,
                                           folder))
            print(line(label, times["vellix"], times["h5py"], goals.get(k), extra=f"{n:,}"),
                  flush=True)


if __name__ == "__main__":
    main()
