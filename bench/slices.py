"""Slice reads of Blosc2 arrays through vellix's Python API (Array.__getitem__), against
HDF5's filter path on the same node (BLOSC2_FILTER=1) and against python-blosc2 slicing its
own in-memory array of the same data with the same chunk and block shapes and codec
settings, one thread each.

    .venv/bin/python bench/slices.py

- Two arrays of each rank: Blosc2 blocks as libblosc2 chooses them (for these chunks and
  data, the whole chunk: a part cannot be decoded alone), and blocks of 32 KiB
  (QN_DEFAULT_B2_BLOCKSIZE), smaller than the chunks.
- "small, moving": each call reads the next of 64 slices spread over the array, so HDF5's
  chunk cache (vellix's defaults: 16 MiB) holds few of the chunks a call touches: what a
  first read costs.
- "again": the same slice read over and over: HDF5's cache then holds the decoded chunks.
- Last, a 10,000-chunk array: a small slice in its first and in its last chunk (the cost
  must not depend on where the chunk is).

Ratios are vellix / peer (below 1: vellix is faster); see common.py for how times are taken.
"""

from __future__ import annotations

import os
import tempfile
from pathlib import Path

import numpy as np

from common import hdf5_path, line, measure, print_header, print_intro, values

# name: (shape, chunks, Blosc2 block size in bytes: 0 lets libblosc2 choose, which for
# these chunks and data is the whole chunk)
SHAPES = {"2d": ((4000, 4000), (200, 200), 0), "3d": ((200, 200, 200), (50, 50, 50), 0),
          "2d_blocks": ((4000, 4000), (200, 200), 32768),
          "3d_blocks": ((200, 200, 200), (50, 50, 50), 32768)}
NPOS = 64


def moving(shape, chunks, size, rng):
    """NPOS slices of extent `size` spread over `shape`, each crossing the chunk boundaries
    of every dimension it does not span whole."""
    out = []
    for _ in range(NPOS):
        sel = []
        for e, c, n in zip(shape, chunks, size):
            if n >= e:
                sel.append(slice(0, e))
                continue
            edge = int(rng.integers(1, e // c)) * c  # a chunk boundary inside the extent
            s = min(max(edge - n // 2, 0), e - n)
            sel.append(slice(s, s + n))
        out.append(tuple(sel))
    return out


def cycler(arr, sels):
    state = [0]

    def run():
        i = state[0]
        state[0] = (i + 1) % len(sels)
        return arr[sels[i]]
    return run


def main() -> None:
    import blosc2

    import vellix
    from vellix.array import Filters, create_array
    from vellix.file import open_leaf

    blosc2.set_nthreads(1)
    rng = np.random.default_rng(3)
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "slices.h5"
        data = {k: values(s) for k, (s, c, b) in SHAPES.items()}
        with vellix.open_file(path, "w") as f:
            for k, (s, c, b) in SHAPES.items():
                os.environ["QN_DEFAULT_B2_BLOCKSIZE"] = str(b)
                create_array(f.root, "b" + k, obj=data[k], filters=Filters(5, "blosc2"), chunkshape=c)
            os.environ.pop("QN_DEFAULT_B2_BLOCKSIZE", None)
            create_array(f.root, "scan", obj=values((1000, 1000)), filters=Filters(5, "blosc2"),
                         chunkshape=(10, 10))
        import h5py
        with h5py.File(path, "r") as g:
            blocks = {k: blosc2.ndarray_from_cframe(g["b" + k].id.read_direct_chunk((0,) * len(s))[1]).blocks
                      for k, (s, c, b) in SHAPES.items()}
        mem = {k: blosc2.asarray(data[k], chunks=c, blocks=blocks[k],
                                 cparams=blosc2.CParams(codec=blosc2.Codec.BLOSCLZ, clevel=5,
                                                        filters=[blosc2.Filter.SHUFFLE], nthreads=1),
                                 dparams=blosc2.DParams(nthreads=1))
               for k, (s, c, b) in SHAPES.items()}
        cases = [
            # (label, array, slices)
            ("2-D 10x10 over 4 chunks, moving", "2d", moving(*SHAPES["2d"][:2], (10, 10), rng)),
            ("2-D 10x10, small blocks, moving", "2d_blocks", moving(*SHAPES["2d"][:2], (10, 10), rng)),
            ("2-D 2x3000, small blocks, moving", "2d_blocks", moving(*SHAPES["2d"][:2], (2, 3000), rng)),
            ("3-D 10x10x10, small blocks, moving", "3d_blocks", moving(*SHAPES["3d"][:2], (10, 10, 10), rng)),
            ("3-D 1x200x200, small blocks, moving", "3d_blocks", moving(*SHAPES["3d"][:2], (1, 200, 200), rng)),
            ("2-D 2x3000 row band, moving", "2d", moving(*SHAPES["2d"][:2], (2, 3000), rng)),
            ("2-D 2000x3 column band, moving", "2d", moving(*SHAPES["2d"][:2], (2000, 3), rng)),
            ("3-D 10x10x10 over 8 chunks, moving", "3d", moving(*SHAPES["3d"][:2], (10, 10, 10), rng)),
            ("3-D 1x200x200 plane, moving", "3d", moving(*SHAPES["3d"][:2], (1, 200, 200), rng)),
            ("2-D 10x10 over 4 chunks, again", "2d", [(slice(195, 205), slice(195, 205))]),
            ("2-D 10x10, small blocks, again", "2d_blocks", [(slice(195, 205), slice(195, 205))]),
            ("2-D 2x3000 row band, again", "2d", [(slice(1000, 1002), slice(0, 3000))]),
            ("3-D 10x10x10 over 8 chunks, again", "3d", [(slice(45, 55),) * 3]),
            ("2-D 1800x2800 large", "2d", [(slice(100, 1900), slice(100, 2900))]),
            ("3-D 180^3 large", "3d", [(slice(10, 190),) * 3]),
            ("2-D 1800x2800 large, small blocks", "2d_blocks", [(slice(100, 1900), slice(100, 2900))]),
        ]
        with vellix.open_file(path, "r") as f:
            nodes = {k: open_leaf(f.root, "b" + k) for k in SHAPES}
            print_intro("Blosc2 slices: vellix's direct path against HDF5's filter path and python-blosc2")
            print("Blosc2 block shapes: " + ", ".join(f"{k} {SHAPES[k][1]} in {blocks[k]}" for k in SHAPES))
            results = []
            for label, k, sels in cases:
                a, m = nodes[k], mem[k]
                for s in sels:
                    want = data[k][s]
                    np.testing.assert_array_equal(a[s], want)
                    with hdf5_path():
                        np.testing.assert_array_equal(a[s], want)
                    np.testing.assert_array_equal(m[s], want)
                t = measure({"direct": cycler(a, sels), "hdf5": hdf5_path.wrap(cycler(a, sels)),
                             "blosc2": cycler(m, sels)})
                results.append((label, t))
            print_header("Blosc2 slices, direct path; peer: HDF5's filter path (BLOSC2_FILTER=1)")
            for label, t in results:
                # Never slower than HDF5's path; 3x faster where blocks are smaller than
                # chunks (only those can be decoded in part); re-reads within 1.2x.
                goal = 1.2 if "again" in label else (1 / 3 if "small blocks, moving" in label else 1.0)
                print(line(label, t["direct"], t["hdf5"], goal))
            print_header("Blosc2 slices, direct path; peer: python-blosc2 in memory")
            for label, t in results:
                print(line(label, t["direct"], t["blosc2"], 1.5))

            scan = open_leaf(f.root, "scan")
            t = measure({"first": lambda: scan[0:2, 0:2], "last": lambda: scan[-2:, -2:]})
            print_header("10,000-chunk Blosc2 array (chunks 10x10), last chunk; peer: the first chunk")
            print(line("2x2 slice, last chunk vs first", t["last"], t["first"], 1.2))


if __name__ == "__main__":
    main()
