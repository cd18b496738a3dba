"""Extensible-array chunk indexes whose header claims far more entries than are stored (its
"max index set", hundreds of billions): HDF5's own reads look each chunk up and answer at
once, while any walk of such an index (H5Dchunk_iter, H5Dget_chunk_info_by_coord for a chunk
it does not find) covers every claimed entry and never ends.  Every read path of an unfiltered
array (the one read from the file's bytes) and of a Blosc2 one (its blocks read from the
file's bytes) answers at once, as HDF5 does: each case runs in a subprocess with a timeout."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import vellix
from oracles import run_h5py
from vellix.array import Filters, create_array

TESTS = Path(__file__).resolve().parent
SHAPE, CHUNK = (32, 32), (8, 8)
# The chunks written (first elements); every other one is never stored.
STORED = [(r, c) for r in (0, 8) for c in range(0, 32, 8)] + [(24, 0)]

# A newest-format file (HDF5 1.10's: one unlimited dimension gives an extensible-array chunk
# index) holding "raw" (no filter) and "b2nd" (Blosc2 frames copied raw from `src`), then the
# "max index set" of both index headers raised by 0x4E << 32, checksums made right again.
MAKE_DAMAGED = r"""
import struct, sys, numpy as np, h5py
sys.path.insert(0, sys.argv[3])
from oracles.lookup3 import hashlittle
src, out, stored = sys.argv[1], sys.argv[2], eval(sys.argv[4])
want = np.arange(32 * 32, dtype=np.int32).reshape(32, 32) + 1
with h5py.File(out, "w", libver=("v110", "v110")) as g:
    raw = g.create_dataset("raw", shape=(32, 32), maxshape=(None, 32), chunks=(8, 8), dtype="i4")
    for r, c in stored:
        raw[r:r + 8, c:c + 8] = want[r:r + 8, c:c + 8]
    with h5py.File(src, "r") as s:
        b2 = s["b2nd"]
        fid, flags, vals, _ = b2.id.get_create_plist().get_filter(0)
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_chunk((8, 8))
        # Optional: h5py's HDF5 has no such filter, and the chunks are written raw anyway.
        dcpl.set_filter(fid, flags | h5py.h5z.FLAG_OPTIONAL, vals)
        space = h5py.h5s.create_simple((32, 32), (h5py.h5s.UNLIMITED, 32))
        did = h5py.h5d.create(g.id, b"b2nd", h5py.h5t.STD_I32LE, space, dcpl=dcpl)
        for off in stored:
            mask, chunk = b2.id.read_direct_chunk(off)
            did.write_direct_chunk(off, chunk, mask)
raw = bytearray(open(out, "rb").read())
headers = [i for i in range(len(raw)) if raw[i:i + 4] == b"EAHD"]
assert len(headers) == 2, headers
for i in headers:
    # After the signature and 8 bytes of settings, six 8-byte statistics (the fifth the max
    # index set) and the index block's address; then the lookup3 checksum of all before it.
    (max_set,) = struct.unpack_from("<Q", raw, i + 44)
    assert 0 < max_set <= 32, max_set
    struct.pack_into("<Q", raw, i + 44, max_set + (0x4E << 32))
    struct.pack_into("<I", raw, i + 68, hashlittle(bytes(raw[i:i + 68])))
open(out, "wb").write(raw)
"""


def expected():
    want = np.zeros(SHAPE, np.int32)
    full = np.arange(SHAPE[0] * SHAPE[1], dtype=np.int32).reshape(SHAPE) + 1
    for r, c in STORED:
        want[r:r + 8, c:c + 8] = full[r:r + 8, c:c + 8]
    return full, want


@pytest.fixture(scope="module")
def damaged(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("earray")
    full, _ = expected()
    with vellix.open_file(tmp / "src.h5", "w") as f:
        create_array(f.root, "b2nd", obj=full, filters=Filters(5, "blosc2"), chunkshape=CHUNK)
    run_h5py(MAKE_DAMAGED, tmp / "src.h5", tmp / "damaged.h5", TESTS, repr(STORED))
    return tmp / "damaged.h5"


# Each read prints what it got; `a.read()` first has HDF5 hold every chunk (the unstored ones
# too) in its chunk cache, after which HDF5 1.10 reports an unstored unfiltered chunk stored.
READS = {
    "stored slice": "a[0:8, 8:16]",
    "unstored slice": "a[16:24, 8:16]",
    "whole, then an unstored slice": "a[:]; r = a[16:24, 8:16]",
    "HDF5's whole read, then an unstored slice": "a.read(); r = a[16:24, 8:16]",
    "HDF5's whole read, then a stored slice": "a.read(); r = a[8:16, 8:16]",
    "slice across chunks": "a[4:20, 2:30]",
    "whole": "a[:]",
    "points": "a.read_coordinates(np.array([[1, 9], [17, 9], [25, 1], [30, 30]]))",
    "unstored point": "a[17, 9]",
    "chunk_info, unstored": "a.chunk_info((16, 8))",
    "chunk_info, stored": "a.chunk_info((8, 24))",
    "read_chunk, unstored": "a.read_chunk((16, 8))",
    "HDF5's whole read, then chunk_info, unstored": "a.read(); r = a.chunk_info((16, 8))",
    "a slice, then chunk_info, unstored": "a[16:24, 8:16]; r = a.chunk_info((16, 8))",
    "HDF5's whole read, then chunk_info, stored": "a.read(); r = a.chunk_info((8, 24))",
    "HDF5's whole read, then read_chunk, unstored": "a.read(); r = a.read_chunk((16, 8))",
}

_RUN = """
import sys, numpy as np, vellix
from vellix.file import open_leaf
with vellix.open_file(sys.argv[1], "r") as f:
    a = open_leaf(f.root, sys.argv[2])
    r = %s
    if isinstance(r, tuple):
        print("info", r[0], r[2])
    elif r is None:
        print("none")
    else:
        print("values", " ".join(map(str, np.asarray(r).ravel().tolist())))
"""


def run_read(path, node, expr, timeout=10):
    env = dict(os.environ, PYTHONPATH=str(TESTS.parent))
    try:
        proc = subprocess.run([sys.executable, "-c", _RUN % expr.replace("; r = ", "\n    r = "),
                               str(path), node], capture_output=True, text=True,
                              timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        pytest.fail("the read walks the damaged chunk index")
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout.split()


@pytest.mark.parametrize("node", ["raw", "b2nd"])
@pytest.mark.parametrize("read", list(READS), ids=list(READS))
def test_reads_of_a_damaged_extensible_index_answer_at_once(damaged, node, read):
    _, want = expected()
    got = run_read(damaged, node, READS[read])
    expr = READS[read].split("r = ")[-1]
    if got[0] == "values":
        ref = eval(expr, {"a": _Reads(want), "np": np})
        np.testing.assert_array_equal(np.array(got[1:], np.int64), np.asarray(ref).ravel())
    elif expr == "a.chunk_info((16, 8))":
        assert got == ["info", "None", "None"]
    elif expr == "a.chunk_info((8, 24))":
        assert got[0] == "info" and got[1] == "0" and int(got[2]) > 0, got
        if node == "raw":
            assert int(got[2]) == 8 * 8 * 4
    else:
        assert expr == "a.read_chunk((16, 8))" and got == ["none"], got


class _Reads:
    """NumPy's answers to the reads above."""

    def __init__(self, want):
        self.want = want

    def __getitem__(self, key):
        return self.want[key]

    def read(self):
        return self.want

    def read_coordinates(self, coords):
        return self.want[tuple(np.asarray(coords).T)]
