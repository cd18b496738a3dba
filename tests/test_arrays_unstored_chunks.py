"""Compressed arrays whose chunks are partly unstored (never written): the unstored ones
read as the fill value, and telling them from stored ones costs the same whatever the
number of chunks (HDF5 fails its size query for both an unstored chunk and a real failure;
asking its chunk index which it was walks the whole index, per chunk)."""

import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import vellix
from vellix.exceptions import HDF5ExtError
from vellix.atom import Atom


@pytest.mark.parametrize("complib", ["blosc:lz4", "blosc2:zstd"])
def test_half_unstored_array_of_many_chunks_reads_in_linear_time(tmp_path, complib):
    path = tmp_path / "sparse.h5"
    rows, cols = 16 * 512, 16 * 64  # 32,768 chunks of 16x16
    want = np.zeros((rows, cols), np.int32)
    want[: rows // 2] = np.arange(cols, dtype=np.int32) + 1
    with vellix.open_file(path, "w") as f:
        a = f.create_array("/", "a", atom=Atom.from_dtype(np.dtype("i4")), shape=(rows, cols),
                           chunkshape=(16, 16), filters=vellix.Filters(5, complib))
        a[: rows // 2] = want[: rows // 2]
    with vellix.open_file(path, "r") as f:
        a = f.get_node("/a")
        t = time.perf_counter()
        got = a[:]
        spent = time.perf_counter() - t
        np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(a[rows // 2 - 3: rows // 2 + 5, 7:40],
                                      want[rows // 2 - 3: rows // 2 + 5, 7:40])
    # Walking the index for each of the 16,384 unstored chunks takes many seconds; the
    # sanitizer build is too slow for the time to say anything.
    if os.environ.get("VELLIX_SANITIZED") != "1":
        assert spent < 2.0, "%.1f s" % spent


@pytest.mark.parametrize("complib", ["blosc:lz4", "blosc2:zstd"])
def test_a_failing_chunk_index_is_no_unstored_chunk(tmp_path, complib):
    """Where the chunk index cannot be read (its nodes damaged), the size query fails too, but
    not as for an unstored chunk: the read is refused, never filled in with the fill value."""
    path = tmp_path / "damaged.h5"
    with vellix.open_file(path, "w") as f:
        a = f.create_array("/", "a", atom=Atom.from_dtype(np.dtype("i4")), shape=(64, 64),
                           chunkshape=(8, 8), filters=vellix.Filters(5, complib))
        a[:16] = 5
    raw = path.read_bytes()
    assert raw.count(b"TREE\x01") >= 1  # the nodes of the chunk index (type 1: chunks)
    path.write_bytes(raw.replace(b"TREE\x01", b"TRXE\x01"))
    with vellix.open_file(path, "r") as f:
        a = f.get_node("/a")
        for read in (lambda: a[:], lambda: a[40:48, 8:16], lambda: a[0:8, 0:8]):
            with pytest.raises(HDF5ExtError):
                read()


DATA_DIR = Path(__file__).resolve().parent / "data"

# Reads the whole array (HDF5 then holds its unstored chunks in its chunk cache: read by the
# array's reader, or by HDF5 alone), then again and again the box of a chunk never stored;
# prints the box's sum, the slowest read, and how many reads the reader handed to HDF5 whole
# (a failure it could not tell from an unstored chunk) and in parts (an unstored chunk).
_REREAD_UNSTORED = """
import sys, time
import vellix
from vellix import nodecore
with vellix.open_file(sys.argv[1], "r") as f:
    a = f.get_node("/a")
    whole = a[:] if sys.argv[2] == "reader" else a.read()
    was = nodecore._array_read_counters()
    slowest, total = 0.0, 0
    for _ in range(3):
        t = time.perf_counter()
        box = a[0:8, 24:32]
        slowest = max(slowest, time.perf_counter() - t)
        total += int(box.sum())
    now = nodecore._array_read_counters()
    print(int(whole[0:8, 24:32].sum()), total, slowest,
          now["hdf5_reads"] - was["hdf5_reads"], now["hdf5_parts"] - was["hdf5_parts"])
"""


@pytest.mark.parametrize("first", ["reader", "hdf5"])
def test_unstored_chunk_of_a_damaged_extensible_index_reads_at_once(first):
    """earray_maxidx.h5: the extensible-array index claims far more entries than it holds, so
    any walk of it never ends; a chunk never stored, read again once HDF5 holds it, answers
    the fill value at once (as HDF5's own read does), known as unstored by the error stack
    HDF5 leaves for a chunk it holds (not handed to HDF5 as a failure)."""
    env = dict(os.environ, PYTHONPATH=str(Path(__file__).resolve().parents[1]))
    try:
        proc = subprocess.run([sys.executable, "-c", _REREAD_UNSTORED,
                               str(DATA_DIR / "earray_maxidx.h5"), first],
                              capture_output=True, text=True, timeout=60, env=env)
    except subprocess.TimeoutExpired:
        pytest.fail("re-reading an unstored chunk walks the damaged chunk index")
    assert proc.returncode == 0, proc.stderr
    whole, box, slowest, whole_reads, parts = proc.stdout.split()
    assert (int(whole), int(box)) == (0, 0)
    assert (int(whole_reads), int(parts)) == (0, 3)
    if os.environ.get("VELLIX_SANITIZED") != "1":
        assert float(slowest) < 0.5, slowest


@pytest.mark.parametrize("complib", ["blosc:lz4", "blosc2:zstd"])
def test_unstored_chunk_read_again_costs_what_a_stored_one_does(tmp_path, complib):
    """Once HDF5 holds an unstored chunk in its chunk cache, the size query fails with another
    error stack than before; that one too is known as an unstored chunk's, never answered by
    walking the chunk index (32,768 chunks: hundreds of microseconds per read)."""
    path = tmp_path / "rows.h5"
    rows, cols = 16 * 128, 16 * 256  # 32,768 chunks of 16x16, every other chunk row stored
    with vellix.open_file(path, "w") as f:
        a = f.create_array("/", "a", atom=Atom.from_dtype(np.dtype("i4")), shape=(rows, cols),
                           chunkshape=(16, 16), filters=vellix.Filters(5, complib))
        for r in range(0, rows, 32):
            a[r:r + 16] = r + 1
    with vellix.open_file(path, "r") as f:
        a = f.get_node("/a")
        a[...]

        def per_read(r0):
            best = float("inf")
            for _ in range(5):
                t = time.perf_counter()
                for _ in range(20):
                    box = a[r0 + 4:r0 + 8, 36:40]
                best = min(best, (time.perf_counter() - t) / 20)
            return best, box

        stored, box = per_read(32 * 40)
        assert (box == 32 * 40 + 1).all()
        unstored, box = per_read(32 * 40 + 16)
        assert (box == 0).all()
    if os.environ.get("VELLIX_SANITIZED") != "1":
        assert unstored < 5 * stored + 50e-6, (unstored, stored)


@pytest.mark.parametrize("complib", ["blosc:lz4", "blosc2:zstd", "zlib"])
@pytest.mark.parametrize("read_first", [False, True], ids=["unread", "held-clean"])
def test_chunk_held_dirty_by_hdf5_reads_as_written(tmp_path, complib, read_first):
    """A chunk written in part through HDF5 is held dirty in its chunk cache, with no address
    in the chunk index yet: read before anything flushes it (the chunk never stored before,
    or stored), it reads as written, and so after reopening."""
    path = tmp_path / "dirty.h5"
    want = np.zeros((64, 64), np.int32)
    want[:16] = 5
    with vellix.open_file(path, "w") as f:
        a = f.create_array("/", "a", atom=Atom.from_dtype(np.dtype("i4")), shape=(64, 64),
                           chunkshape=(8, 8), filters=vellix.Filters(5, complib))
        a[:16] = want[:16]
        if read_first:
            np.testing.assert_array_equal(a[:], want)  # unstored chunks held as fill values
        a[40, 9] = want[40, 9] = 7  # an unstored chunk
        a[3, 3] = want[3, 3] = -1  # a stored one
        np.testing.assert_array_equal(a[40:48, 8:16], want[40:48, 8:16])
        np.testing.assert_array_equal(a[0:8, 0:8], want[0:8, 0:8])
        np.testing.assert_array_equal(a[:], want)
        np.testing.assert_array_equal(a[40:48, 8:16], want[40:48, 8:16])
    with vellix.open_file(path, "r") as f:
        np.testing.assert_array_equal(f.get_node("/a")[:], want)
