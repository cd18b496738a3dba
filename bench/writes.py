"""Chunked writes through Blosc, whose cost per chunk must not grow with the number of chunks,
against h5py and against the codec's own package.

    .venv/bin/python bench/writes.py

1. 16 MiB of int32 written by create_array(obj=...) through Blosc (lz4) in 1,024, 16,384 and
   32,768 chunks, against h5py writing the same array in the same chunks with the shuffle
   filter only (a filter that costs almost nothing: what is left is each side's cost per
   chunk).  A step that grows with the chunks stored shows as a ratio growing down the table.
2. Blosc (blosclz, level 5, shuffle) in chunks of 64 KiB, 32 MiB of float64 and of int32:
   create_array(obj=...) against python-blosc compressing each chunk with the same settings
   and writing the compressed chunks to a plain file.
Each timed call creates the file, writes and closes it, on both sides.

Ratios are vellix / peer (below 1: vellix is faster); see common.py for how times are taken.
"""

from __future__ import annotations

import tempfile
from pathlib import Path

import numpy as np

from common import h5py_file, line, measure, measured, print_header, print_intro

LEVEL = 5
SMALL_MIB, BIG_MIB = 16, 32
COUNTS = (1024, 16384, 32768)
BLOSC_CHUNK = 64 * 1024


def main() -> None:
    import blosc

    import vellix
    from vellix.array import Filters, create_array

    blosc.set_nthreads(1)  # the filter compresses with one thread
    counts, packages = [], []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        ours_path, peer_path = tmp / "ours.h5", tmp / "peer.h5"
        small = (measured((SMALL_MIB * 2**20 // 4,)) * 100).astype(np.int32)
        for n in COUNTS:
            data = small.reshape(n, -1)
            chunk = (1, data.shape[1])

            def ours():
                with vellix.open_file(ours_path, "w") as f:
                    create_array(f.root, "x", obj=data, filters=Filters(LEVEL, "blosc:lz4"),
                                 chunkshape=chunk)

            def peer():
                with h5py_file(peer_path, "w") as f:
                    f.create_dataset("x", data=data, chunks=chunk, shuffle=True)

            ours()
            with vellix.open_file(ours_path, "r") as f:
                np.testing.assert_array_equal(f.get_node("/x")[:], data)
            counts.append((n, data.nbytes // n, measure({"ours": ours, "theirs": peer})))
        for dtype in (np.float64, np.int32):
            n = BIG_MIB * 2**20 // np.dtype(dtype).itemsize
            data = measured((n,)) if dtype == np.float64 else (measured((n,)) * 100).astype(dtype)
            rows = BLOSC_CHUNK // data.itemsize
            data = data.reshape(-1, rows)
            chunks = list(data)

            def ours():
                with vellix.open_file(ours_path, "w") as f:
                    create_array(f.root, "x", obj=data, filters=Filters(LEVEL, "blosc"),
                                 chunkshape=(1, rows))

            def peer():
                with open(tmp / "peer.bin", "wb") as fh:
                    for c in chunks:
                        fh.write(blosc.compress(c, typesize=c.itemsize, clevel=LEVEL,
                                                shuffle=blosc.SHUFFLE, cname="blosclz"))

            ours()
            with vellix.open_file(ours_path, "r") as f:
                np.testing.assert_array_equal(f.get_node("/x")[:], data)
            packages.append((np.dtype(dtype).name, len(chunks),
                             measure({"ours": ours, "theirs": peer})))
    print_intro("Chunked writes through Blosc: vellix against h5py and python-blosc")
    print_header(f"{SMALL_MIB} MiB of int32 through Blosc (lz4); peer: h5py, shuffle only, same chunks")
    for n, size, t in counts:
        print(line(f"{n:,} chunks of {size:,} bytes", t["ours"], t["theirs"],
                   2.0 if n >= 16384 else None))
    print_header(f"{BIG_MIB} MiB through Blosc in 64 KiB chunks; peer: python-blosc and a file write")
    for name, n, t in packages:
        print(line(f"{name}, {n:,} chunks", t["ours"], t["theirs"], 1.2))


if __name__ == "__main__":
    main()
