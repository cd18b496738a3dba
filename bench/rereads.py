"""Reads that come back to what was read before, and first reads of a node, through vellix's
Python API against h5py (opened with the same chunk cache), HDF5's filter path on the same
node (BLOSC2_FILTER=1) and python-blosc2 decoding the same stored frames.

    .venv/bin/python bench/rereads.py

- A working set of Blosc2 chunks within the chunk-cache budget (16 MiB): 100 small slices
  over about 116 chunks, read again and again (blocks chosen by libblosc2, and 32 KiB ones).
- A whole read, read again, of arrays that fit the chunk cache: uncompressed against h5py,
  Blosc2 against its HDF5 path.
- A whole read of a Blosc2 array of plain (not b2nd) frames against python-blosc2
  decompressing the same stored frames into a fresh array.
- The first slice of a node just opened (its reader's set-up) against a slice of a node
  already read.

Ratios are ours / theirs (below 1: we are faster); see common.py for how times are taken.
"""

from __future__ import annotations

import os
import tempfile
from pathlib import Path

import numpy as np

from common import (h5py_file, hdf5_path, line, measure, measured, print_header, print_intro,
                    values)


def main() -> None:
    import blosc2

    import vellix
    from vellix.array import Filters, create_array
    from vellix.file import open_leaf

    blosc2.set_nthreads(1)
    rng = np.random.default_rng(5)
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "rereads.h5"
        big = measured((4000, 4000))
        plain = values((4_000_000,))
        with vellix.open_file(path, "w") as f:
            for name, block in (("ws", 0), ("ws_blocks", 32768)):
                os.environ["QN_DEFAULT_B2_BLOCKSIZE"] = str(block)
                create_array(f.root, name, obj=big, filters=Filters(5, "blosc2"),
                             chunkshape=(100, 100))
            os.environ.pop("QN_DEFAULT_B2_BLOCKSIZE", None)
            create_array(f.root, "raw", obj=big[:1000, :1000], chunkshape=(100, 100))
            create_array(f.root, "b2", obj=big[:1000, :1000], filters=Filters(5, "blosc2"),
                         chunkshape=(100, 100))
            create_array(f.root, "plain", obj=plain, filters=Filters(5, "blosc2"),
                         chunkshape=(100_000,))
        # 100 slices of 10x10 over 116 chunks (80 KB each, 9.3 MB): the first 100 chunks of
        # a 4000x4000 grid region, 16 of them met twice, each slice inside or across chunks.
        chunks = [(int(r), int(c)) for r, c in rng.integers(0, 40, size=(116, 2))]
        sels = []
        for i in range(100):
            r, c = chunks[i] if i < 84 else chunks[84 + (i - 84) * 2]
            r0, c0 = r * 100 + int(rng.integers(0, 95)), c * 100 + int(rng.integers(0, 95))
            sels.append((slice(r0, r0 + 10), slice(c0, c0 + 10)))

        def cycle(node):
            state = [0]

            def run():
                i = state[0]
                state[0] = (i + 1) % len(sels)
                return node[sels[i]]
            return run

        import h5py

        with h5py.File(path, "r") as g:
            frames = [g["plain"].id.read_direct_chunk((i * 100_000,))[1] for i in range(40)]

        def blosc2_frames():
            out = np.empty(4_000_000, np.float64)
            view = out.view(np.uint8)
            step = 100_000 * 8
            for i, fr in enumerate(frames):
                sc = blosc2.schunk_from_cframe(fr, copy=False)
                sc.get_slice(0, 100_000, out=view[i * step:(i + 1) * step])
            return out

        with vellix.open_file(path, "r") as f, h5py_file(path) as g:
            results, firsts = [], []
            for name, blocks in (("ws", ""), ("ws_blocks", ", 32 KiB blocks")):
                a = open_leaf(f.root, name)
                for s in sels:
                    np.testing.assert_array_equal(a[s], big[s])
                t = measure({"ours": cycle(a), "hdf5": hdf5_path.wrap(cycle(a))})
                results.append((f"Blosc2 100 slices again vs HDF5 path{blocks}", t["ours"],
                                t["hdf5"], 1.0))
            raw, hraw = open_leaf(f.root, "raw"), g["raw"]
            np.testing.assert_array_equal(raw[:], hraw[:])
            t = measure({"ours": lambda: raw[:], "h5py": lambda: hraw[:]})
            results.append(("whole uncompressed 8 MB, again vs h5py", t["ours"], t["h5py"], 1.0))
            b2 = open_leaf(f.root, "b2")
            t = measure({"ours": lambda: b2[:], "hdf5": hdf5_path.wrap(lambda: b2[:])})
            results.append(("whole Blosc2 8 MB, again vs HDF5 path", t["ours"], t["hdf5"], 1.0))
            p = open_leaf(f.root, "plain")
            np.testing.assert_array_equal(p[:], blosc2_frames())
            t = measure({"ours": lambda: p[:], "blosc2": blosc2_frames})
            results.append(("whole Blosc2 plain frames vs python-blosc2", t["ours"],
                            t["blosc2"], 1.2))

            # The first slice of a node just opened (open, slice, close, less open and
            # close, timed in the same repetition) against a slice of a node read before.
            for name in ("raw", "b2"):
                node = open_leaf(f.root, name)
                node[5:7, 5:7]

                def opened(name=name):
                    open_leaf(f.root, name)._f_close()

                def first(name=name):
                    n = open_leaf(f.root, name)
                    n[5:7, 5:7]
                    n._f_close()
                t = measure({"open": opened, "first": first, "later": lambda n=node: n[5:7, 5:7]})
                t_first = [a - b for a, b in zip(t["first"], t["open"])]
                firsts.append((f"first slice of a node just opened ({name})", t_first,
                               t["later"], None))
            print_intro("Reads again, and first reads: data read before, then a node's first read")
            print_header("Reads again; peer: h5py, HDF5's filter path or python-blosc2, as named")
            for r in results:
                print(line(*r))
            print_header("First reads; peer: vellix itself, a later slice of a node already read")
            for r in firsts:
                print(line(*r))


if __name__ == "__main__":
    main()
