"""Reads through HDF5 touching many chunks of a filtered dataset go in bands of whole chunks:
the values are the same whatever the selection's steps and bounds, a chunk stored short with
its filters skipped is refused wherever it lies (not only in the first band), and the read
leaves the process about as big as before it (HDF5 keeps what one call's chunks took: read
whole, an array of 32,768 chunks left about 200 MiB)."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vellix
from vellix.atom import Atom
from vellix.exceptions import HDF5ExtError
from oracles import run_h5py

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(vellix.__file__)))
TDT = np.dtype([("id", "<i8"), ("x", "<f8")])


def make(path, rows, cols, nrows_table, table_chunk):
    want = ((np.arange(rows * cols, dtype=np.int64) * 7) % 251).astype(np.int8).reshape(rows, cols)
    table = np.zeros(nrows_table, TDT)
    table["id"] = np.arange(nrows_table)
    table["x"] = np.arange(nrows_table) * 0.5
    with vellix.open_file(path, "w") as f:
        a = f.create_array("/", "a", atom=Atom.from_dtype(want.dtype), shape=want.shape,
                           chunkshape=(4, 4), filters=vellix.Filters(5, "zlib"))
        a[...] = want
        f.create_table("/", "t", TDT, filters=vellix.Filters(5, "zlib"),
                       chunkshape=(table_chunk,)).append(table)
    return want, table


@pytest.fixture(scope="module")
def many(tmp_path_factory):
    path = tmp_path_factory.mktemp("many") / "m.h5"
    want, table = make(path, 128, 1024, 20000, 8)  # 8,192 and 2,500 chunks
    return path, want, table


# Points in no order (some twice), and rows with gaps and runs.
POINTS = np.stack([np.random.default_rng(5).integers(0, 128, 3000),
                   np.random.default_rng(6).integers(0, 1024, 3000)], axis=1)
ROWS = [0, 3, 4, 9, 50, 51, 52, 90, 127]
# Many points to a chunk, chunks coming back in no order.
DENSE = np.stack([np.random.default_rng(7).integers(0, 64, 20000),
                  np.random.default_rng(8).integers(0, 1024, 20000)], axis=1)

ARRAY_READS = {
    "read": (lambda a: a.read(), lambda w: w),
    "read_rows": (lambda a: a.read(3, 121, 5), lambda w: w[3:121:5]),
    "whole": (lambda a: a[...], lambda w: w),
    "steps": (lambda a: a[::3, ::3], lambda w: w[::3, ::3]),
    "bounds": (lambda a: a[5:-3:2, 7::5], lambda w: w[5:-3:2, 7::5]),
    "wide_steps": (lambda a: a[1::9, ::7], lambda w: w[1::9, ::7]),
    "coords": (lambda a: a.read_coordinates(POINTS), lambda w: w[POINTS[:, 0], POINTS[:, 1]]),
    "coords_dense": (lambda a: a.read_coordinates(DENSE), lambda w: w[DENSE[:, 0], DENSE[:, 1]]),
    "rows_list": (lambda a: a[ROWS, 5:900], lambda w: w[ROWS, 5:900]),
    "cols_list": (lambda a: a[:, [1, 500, 501, 1023]], lambda w: w[:, [1, 500, 501, 1023]]),
}


@pytest.mark.parametrize("read", sorted(ARRAY_READS))
def test_array_reads_of_many_chunks_match_numpy(many, read):
    path, want, _ = many
    ours, theirs = ARRAY_READS[read]
    with vellix.open_file(path, "r") as f:
        np.testing.assert_array_equal(ours(f.get_node("/a")), theirs(want))


@pytest.mark.parametrize("bounds", [(None, None), (17, 19999), (4095, 12290)])
def test_table_reads_of_many_chunks_match_numpy(many, bounds):
    path, _, table = many
    with vellix.open_file(path, "r") as f:
        got = f.get_node("/t").read(*bounds)
    np.testing.assert_array_equal(got, table[slice(*bounds)])


_DAMAGE_AT = """
import sys, h5py
with h5py.File(sys.argv[1], "r+") as f:
    d = f[sys.argv[2]]
    at = tuple(int(v) for v in sys.argv[3].split(","))
    d.id.write_direct_chunk(at, b"\\x01" * 10, filter_mask=0xffffffff)
"""


@pytest.mark.parametrize("read", ["read", "whole", "steps", "coords", "cols_list", "table"])
def test_short_chunk_with_filters_skipped_in_a_late_band_is_refused(tmp_path, read):
    path = tmp_path / "d.h5"
    make(path, 128, 1024, 20000, 8)
    node, at = ("t", "19992") if read == "table" else ("a", "124,1020")
    run_h5py(_DAMAGE_AT, str(path), node, at)
    with vellix.open_file(path, "r") as f:
        n = f.get_node("/" + node)
        with pytest.raises(HDF5ExtError) as info:
            {"read": lambda: n.read(), "whole": lambda: n[...], "steps": lambda: n[::3, ::3],
             "coords": lambda: n.read_coordinates(np.concatenate([POINTS, [[125, 1021]]])),
             "cols_list": lambda: n[:, [1, 500, 1021]], "table": lambda: n.read()}[read]()
    text = str(info.value)
    assert "chunk at (%s)" % at.replace(",", ", ") in text and "every filter skipped" in text


_LEFT = """
import gc, json, sys
import numpy as np
import vellix

def rss():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmRSS:"))

with vellix.open_file(sys.argv[1], "r") as f:
    node = f.get_node(sys.argv[2])
    # One point in every chunk, as points or as rows of a list.
    grid = np.stack(np.meshgrid(np.arange(0, 512, 4), np.arange(0, 1024, 4), indexing="ij"), -1)
    read = {"read": node.read, "coords": lambda: node.read_coordinates(grid.reshape(-1, 2)),
            "list": lambda: node[list(range(0, 512, 4)), :]}[sys.argv[3]]
    gc.collect()
    before = rss()
    out = read()
    del out
    gc.collect()
    print(json.dumps(rss() - before))
"""


# Under the sanitizer build, freed memory waits in ASan's quarantine (and the child would need
# its runtime): the figure means nothing there.
@pytest.mark.skipif(os.environ.get("VELLIX_SANITIZED") == "1", reason="resident size under ASan")
def test_reads_of_many_chunks_leave_the_process_as_it_was(tmp_path):
    path = tmp_path / "big.h5"
    make(path, 512, 1024, 262144, 8)  # 32,768 chunks each
    env = dict(os.environ, PYTHONPATH=ROOT)
    env.pop("LD_PRELOAD", None)
    for node, read in [("/a", "read"), ("/a", "coords"), ("/a", "list"), ("/t", "read")]:
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(_LEFT), str(path), node,
                              read], env=env, check=True, capture_output=True, text=True)
        left = json.loads(out.stdout)
        assert left < 32 << 20, "%s %s: %d MiB left" % (node, read, left >> 20)
