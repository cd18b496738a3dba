"""Memory a long-running reader keeps: one file of N zlib int32 arrays of 64x64 in 16x16 chunks,
each read once with read(), in a fresh process (after a warm-up read of another file, so that
libraries loaded once are not counted).  Prints the RSS growth after 100 and N datasets, after
the close and after malloc_trim, and the CPU time per dataset of a first and a second pass.

    python scripts/node_memory.py [N ...]        (default: 2000 8000)
"""

import ctypes
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
import vellix  # noqa: E402


def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024
    return float("nan")


def make(path, n):
    with vellix.open_file(path, "w") as f:
        a = np.arange(64 * 64, dtype=np.int32).reshape(64, 64)
        for i in range(n):
            f.create_array("/", "a%d" % i, obj=a, chunkshape=(16, 16),
                           filters=vellix.Filters(1, "zlib"))


def child(path, n, warm):
    libc = ctypes.CDLL("libc.so.6")
    with vellix.open_file(warm) as g:
        g.get_node("/a0").read()
    libc.malloc_trim(0)
    before = rss_mib()
    f = vellix.open_file(path)
    names = ["/a%d" % i for i in range(n)]
    at100 = None
    times = []
    for _ in range(2):
        t = time.process_time()
        for k, name in enumerate(names):
            f.get_node(name).read()
            if k == 99 and at100 is None:
                at100 = rss_mib() - before
        times.append((time.process_time() - t) / n * 1e6)
    grown = rss_mib() - before
    f.close()
    closed = rss_mib() - before
    libc.malloc_trim(0)
    trimmed = rss_mib() - before
    print("%6d datasets: +%.1f MiB after 100, +%.1f after all (%.1f KiB per dataset beyond 100); "
          "after close +%.1f, after malloc_trim +%.1f; %.0f / %.0f us per dataset (first / "
          "second pass)" % (n, at100, grown, (grown - at100) * 1024 / max(n - 100, 1), closed,
                            trimmed, times[0], times[1]))


def main(argv):
    if len(argv) >= 1 and argv[0] == "--child":
        child(argv[1], int(argv[2]), argv[3])
        return
    counts = [int(a) for a in argv] or [2000, 8000]
    with tempfile.TemporaryDirectory() as d:
        warm = os.path.join(d, "warm.h5")
        make(warm, 1)
        for n in counts:
            path = os.path.join(d, "many%d.h5" % n)
            make(path, n)
            subprocess.run([sys.executable, __file__, "--child", path, str(n), warm], check=True)


if __name__ == "__main__":
    main(sys.argv[1:])
