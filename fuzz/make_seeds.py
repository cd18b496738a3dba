"""Regenerates the seed corpora of the harnesses: fuzz/seeds/<harness>/<name>.

    .venv/bin/python fuzz/make_seeds.py        (after `make build`: our filters write too)

Every seed of a filter's harness is a stored chunk in the harness input layout
(fuzz_input.h): the parameter values and chunk size the dataset would hold, then the chunk.
The chunks come from the codec packages (blosc, blosc2, bz2, lzo) and from our own filters
(a file vellix writes, its raw chunks read back with h5py in a subprocess).  The deflate
decoder's seeds (fuzz_deflate.cpp's layout) are zlib streams of Python's zlib with the
pipelines, masks and settings the reader meets; the chunk index reader's (fuzz_chunk_btree.cpp)
are whole files vellix and h5py write, with what HDF5 says of each dataset.  Seeds stay small
(a few KiB each; the file images a few dozen).
"""

from __future__ import annotations

import bz2
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

import blosc
import blosc2
import lzo
import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
SEEDS = HERE / "seeds"


def seed_bytes(values, chunk, payload: bytes) -> bytes:
    return bytes([len(values)]) + struct.pack(f"<{len(values)}I", *values) + \
        struct.pack("<I", (chunk - 1) % (1 << 20)) + payload


def data_sets():
    rng = np.random.default_rng(5)
    smooth = np.cumsum(rng.integers(-2, 3, 512)).astype("f8")          # 4096 bytes
    ints = (np.arange(6 * 8 * 10) % 37).astype("i4").reshape(6, 8, 10)  # 1920 bytes
    noise = rng.integers(0, 256, 1000, dtype="u1")                      # incompressible
    zeros = np.zeros(2048, "u1")
    return {"smooth": smooth, "ints": ints, "noise": noise, "zeros": zeros}


def from_packages():
    seeds = {"blosc": {}, "blosc2": {}, "bzip2": {}, "lzo": {}}
    for name, a in data_sets().items():
        raw, n, ts = a.tobytes(), a.nbytes, a.itemsize
        for cname, code in (("blosclz", 0), ("lz4", 1), ("zlib", 4), ("zstd", 5)):
            for shuffle in (0, 1, 2):
                packed = blosc.compress(raw, typesize=ts, shuffle=shuffle, cname=cname)
                values = [2, 2, ts, n, 5, shuffle] + ([code] if shuffle == 1 else [])
                seeds["blosc"][f"pkg_{name}_{cname}_{shuffle}"] = seed_bytes(values, n, packed)
        # Plain super-chunk frames: one inner chunk and three.
        for parts in (1, 3):
            size = -(-n // parts // ts) * ts
            frame = blosc2.SChunk(chunksize=size, data=raw, cparams={"typesize": ts}).to_cframe()
            seeds["blosc2"][f"pkg_{name}_plain_{parts}"] = seed_bytes([1, 0, ts, n, 5, 1], n,
                                                                       frame)
        if a.ndim == 3:
            frame = blosc2.asarray(a, chunks=a.shape, blocks=(2, 4, 10)).to_cframe()
            values = [1, 0, ts, n, 5, 1, 0, 3, *a.shape]
            seeds["blosc2"][f"pkg_{name}_b2nd"] = seed_bytes(values, n, frame)
            seeds["blosc2"][f"pkg_{name}_b2nd_no_rank"] = seed_bytes(values[:6], n, frame)
        for level in (1, 9):
            seeds["bzip2"][f"pkg_{name}_{level}"] = seed_bytes([level, 24, 4], n,
                                                               bz2.compress(raw, level))
        seeds["lzo"][f"pkg_{name}"] = seed_bytes([5, 24, 4], n, lzo.compress(raw, 1, False))
    return seeds


WRITE_OURS = r"""
import sys
import numpy as np
import vellix
data = {k: np.load(sys.argv[2])[k] for k in np.load(sys.argv[2]).files}
with vellix.open_file(sys.argv[1], "w") as f:
    for complib in ("blosc", "blosc:zstd", "blosc2", "blosc2:lz4", "bzip2", "lzo"):
        for name, a in data.items():
            f.create_array("/", (complib + "_" + name).replace(":", "_"), a,
                           filters=vellix.Filters(5, complib), chunkshape=a.shape)
"""

READ_RAW = r"""
import json, sys
import h5py
out = {}
with h5py.File(sys.argv[1], "r") as f:
    for name, d in f.items():
        plist = d.id.get_create_plist()
        # Our filter, wherever the pipeline has it (HDF5's shuffle may come first: the stored
        # chunk is still what our filter made).
        fid, _, values, _ = [plist.get_filter(i) for i in range(plist.get_nfilters())
                             if plist.get_filter(i)[0] in (305, 307, 32001, 32026)][0]
        values = list(values)
        mask, raw = d.id.read_direct_chunk((0,) * d.ndim)
        out[name] = {"filter": fid, "values": values, "mask": mask, "raw": raw.hex(),
                     "nbytes": d.id.get_type().get_size() * int(__import__("numpy").prod(d.chunks))}
print(json.dumps(out))
"""


def from_our_filters():
    seeds = {"blosc": {}, "blosc2": {}, "bzip2": {}, "lzo": {}}
    harness = {32001: "blosc", 32026: "blosc2", 307: "bzip2", 305: "lzo"}
    py = str(ROOT / ".venv" / "bin" / "python")
    if not Path(py).exists():
        py = sys.executable
    with tempfile.TemporaryDirectory() as tmp:
        path, npz = os.path.join(tmp, "ours.h5"), os.path.join(tmp, "data.npz")
        np.savez(npz, **data_sets())
        env = dict(os.environ, PYTHONPATH=str(ROOT))
        subprocess.run([py, "-c", WRITE_OURS, path, npz], check=True, env=env)
        out = subprocess.run([py, "-c", READ_RAW, path], check=True, capture_output=True,
                             text=True).stdout
    for name, r in json.loads(out).items():
        if r["mask"] != 0:  # stored unfiltered (would not shrink)
            continue
        seeds[harness[r["filter"]]][f"ours_{name}"] = seed_bytes(r["values"], r["nbytes"],
                                                                 bytes.fromhex(r["raw"]))
    return seeds


def deflate_seed(pipeline, element, count, mask, stored) -> bytes:
    """fuzz_deflate.cpp's layout: pipeline [(filter id, [values])] in HDF5's order."""
    out = bytes([len(pipeline)])
    for fid, values in pipeline:
        out += bytes([fid - 1, len(values)]) + struct.pack(f"<{len(values)}I", *values)
    return out + struct.pack("<III", element - 1, count - 1, mask) + stored


def from_zlib():
    import zlib

    seeds = {}
    for name, a in data_sets().items():
        raw, es = a.tobytes(), a.itemsize
        n = a.size
        shuffled = np.frombuffer(raw, "u1").reshape(-1, es).T.tobytes() if es > 1 else raw
        for level in (1, 9):
            seeds[f"zlib_{name}_{level}"] = deflate_seed([(1, [level])], es, n, 0,
                                                         zlib.compress(raw, level))
            seeds[f"zlib_{name}_shuffle_{level}"] = deflate_seed(
                [(2, [es]), (1, [level])], es, n, 0, zlib.compress(shuffled, level))
        both = [(2, [es]), (1, [6])]
        seeds[f"zlib_{name}_mask2"] = deflate_seed(both, es, n, 2, shuffled)
        seeds[f"zlib_{name}_mask1"] = deflate_seed(both, es, n, 1, zlib.compress(raw))
        seeds[f"zlib_{name}_mask3"] = deflate_seed(both, es, n, 3, raw)
        seeds[f"zlib_{name}_short"] = deflate_seed(both, es, n, 0, zlib.compress(shuffled[:-8]))
        seeds[f"zlib_{name}_mask2_short"] = deflate_seed(both, es, n, 2, shuffled[:-2])
        seeds[f"zlib_{name}_after"] = deflate_seed([(1, [6]), (2, [es])], es, n, 0,
                                                   zlib.compress(raw))
        seeds[f"zlib_{name}_fletcher"] = deflate_seed([(2, [es]), (1, [6]), (3, [])], es, n, 0,
                                                      zlib.compress(shuffled) + b"\0" * 4)
    # Settings HDF5 refuses.
    raw = data_sets()["ints"].tobytes()
    for label, pipeline in (("level10", [(1, [10])]), ("novalue", [(1, [])]),
                            ("twovalues", [(1, [5, 5])]), ("shuffle2", [(2, [4, 4]), (1, [5])]),
                            ("shufflesize", [(2, [8]), (1, [5])])):
        seeds[f"zlib_settings_{label}"] = deflate_seed(pipeline, 4, len(raw) // 4, 0,
                                                       zlib.compress(raw))
    return seeds


# vellix and h5py each in a process of their own (h5py's HDF5 never meets ours).
def from_zlib_filter():
    """The project's deflate filter's seeds, in fuzz_input.h's layout: a level, the chunk a read
    expects (an odd size: none), a zlib stream."""
    import zlib

    seeds = {}
    for name, a in data_sets().items():
        raw = a.tobytes()
        for level in (1, 9):
            seeds[f"zlib_{name}_{level}"] = seed_bytes([level], len(raw), zlib.compress(raw, level))
        seeds[f"zlib_{name}_short"] = seed_bytes([6], len(raw), zlib.compress(raw[:-8]))
        seeds[f"zlib_{name}_more"] = seed_bytes([6], len(raw) - 16, zlib.compress(raw))
        seeds[f"zlib_{name}_unexpected"] = seed_bytes([6], len(raw) - 1, zlib.compress(raw))
    return seeds


WRITE_INDEXED_OURS = r"""
import sys
import numpy as np
import vellix
dt = np.dtype([("a", "<i4"), ("b", "<f8")])
with vellix.open_file(sys.argv[1], "w") as f:
    f.create_array("/", "grid", (np.arange(60 * 50, dtype="<i4") % 97).reshape(60, 50),
                   filters=vellix.Filters(5, "zlib"), chunkshape=(4, 5))
    t = f.create_table("/", "rows", dt, chunkshape=16, filters=vellix.Filters(1, "zlib"))
    rows = np.zeros(300, dt)
    rows["a"] = np.arange(300) % 11
    t.append(rows)
"""

WRITE_INDEXED_H5PY = r"""
import sys
import numpy as np
import h5py
theirs, small = sys.argv[1], sys.argv[2]
with h5py.File(theirs, "w", libver="earliest") as f:
    f.create_dataset("cube", data=(np.arange(10 * 12 * 14) % 13).reshape(10, 12, 14),
                     chunks=(3, 4, 5), compression="gzip")
    f.create_dataset("line", data=np.arange(640.0) % 7, chunks=(10,), maxshape=(None,))
fcpl = h5py.h5p.create(h5py.h5p.FILE_CREATE)
fcpl.set_sizes(4, 4)  # 4-byte addresses; a tree of two levels
fid = h5py.h5f.create(small.encode(), h5py.h5f.ACC_TRUNC, fcpl=fcpl)
with h5py.File(fid) as f:
    f.create_dataset("deep", data=np.arange(1200, dtype="<i2") % 5, chunks=(1,))
"""

READ_INDEXED = r"""
import json, struct, sys
import h5py
out = []
for path in sys.argv[1:]:
    image = open(path, "rb").read()
    # The superblock: version 1 holds the chunk index's K (version 0: HDF5's default, 32).
    istore_k = struct.unpack_from("<H", image, 24)[0] if image[8] == 1 else 32
    with h5py.File(path, "r") as f:
        sa, ss = f.id.get_create_plist().get_sizes()
        def visit(name, d):
            if not isinstance(d, h5py.Dataset) or d.chunks is None:
                return
            first = d.id.get_chunk_info(0)
            grid = [-(-n // c) for n, c in zip(d.shape, d.chunks)]
            out.append({"path": path, "name": name.replace("/", "_"), "sa": sa, "ss": ss,
                        "k": istore_k, "chunk": list(d.chunks),
                        "elsize": d.id.get_type().get_size(),
                        "header": h5py.h5o.get_info(d.id).addr,
                        "first": [first.byte_offset, first.size, first.filter_mask],
                        "storage": d.id.get_storage_size(), "grid": grid})
        f.visititems(visit)
print(json.dumps(out))
"""


def chunk_btree_seed(r, image: bytes) -> bytes:
    """fuzz_chunk_btree.cpp's layout."""
    rank = len(r["chunk"])
    grid = r["grid"]
    lookups = [[0] * rank, [g - 1 for g in grid], [g // 2 for g in grid], list(grid),
               [min(1, g - 1) for g in grid], [g - 2 if g > 1 else 0 for g in grid],
               [0] * (rank - 1) + [grid[-1] - 1], [grid[0] - 1] + [0] * (rank - 1)]
    out = struct.pack("<BBBH", rank - 1, r["sa"], r["ss"], r["k"])
    out += struct.pack(f"<{rank}I", *r["chunk"]) + struct.pack("<I", r["elsize"])
    out += struct.pack("<QQQIQ", r["header"], *r["first"], r["storage"])
    for coords in lookups:
        out += struct.pack(f"<{rank}H", *[c % 65536 for c in coords])
    return out + image


def from_indexed_files():
    py = str(ROOT / ".venv" / "bin" / "python")
    if not Path(py).exists():
        py = sys.executable
    seeds = {}
    with tempfile.TemporaryDirectory() as tmp:
        paths = [os.path.join(tmp, n) for n in ("ours.h5", "theirs.h5", "small.h5")]
        env = dict(os.environ, PYTHONPATH=str(ROOT))
        subprocess.run([py, "-c", WRITE_INDEXED_OURS, paths[0]], check=True, env=env)
        subprocess.run([py, "-c", WRITE_INDEXED_H5PY, *paths[1:]], check=True)
        out = subprocess.run([py, "-c", READ_INDEXED, *paths], check=True, capture_output=True,
                             text=True).stdout
        for r in json.loads(out):
            image = Path(r["path"]).read_bytes()
            who = "ours" if r["path"].endswith("ours.h5") else "h5py"
            seeds[f"{who}_{r['name']}"] = chunk_btree_seed(r, image)
    return seeds


def main():
    sets = [from_packages()]
    try:
        sets.append(from_our_filters())
        sets.append({"deflate": from_zlib(), "deflate_filter": from_zlib_filter(),
                     "chunk_btree": from_indexed_files()})
    except (subprocess.CalledProcessError, OSError) as e:
        sys.exit(f"make_seeds: writing with our filters failed (run `make build` first): {e}")
    for harness in ("blosc", "blosc2", "bzip2", "lzo", "deflate", "deflate_filter",
                    "chunk_btree"):
        folder = SEEDS / harness
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        count = 0
        for s in sets:
            for name, data in sorted(s.get(harness, {}).items()):
                (folder / name).write_bytes(data)
                count += 1
        print(f"{harness}: {count} seeds")


if __name__ == "__main__":
    main()
