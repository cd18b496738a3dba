"""Regenerates the seed corpora of the decoder harnesses: fuzz/seeds/<harness>/<name>.

    .venv/bin/python fuzz/make_seeds.py        (after `make build`: our filters write too)

Every seed is a stored chunk in the harness input layout (fuzz_input.h): the parameter
values and chunk size the dataset would hold, then the chunk.  The chunks come from the
codec packages (blosc, blosc2, bz2, lzo) and from our own filters (a file vellix writes, its
raw chunks read back with h5py in a subprocess).  Seeds stay small (a few KiB each).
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


def main():
    sets = [from_packages()]
    try:
        sets.append(from_our_filters())
    except (subprocess.CalledProcessError, OSError) as e:
        sys.exit(f"make_seeds: writing with our filters failed (run `make build` first): {e}")
    for harness in ("blosc", "blosc2", "bzip2", "lzo"):
        folder = SEEDS / harness
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        count = 0
        for s in sets:
            for name, data in sorted(s[harness].items()):
                (folder / name).write_bytes(data)
                count += 1
        print(f"{harness}: {count} seeds")


if __name__ == "__main__":
    main()
