"""Compressed arrays whose chunks are partly unstored (never written): the unstored ones
read as the fill value, and telling them from stored ones costs the same whatever the
number of chunks (HDF5 fails its size query for both an unstored chunk and a real failure;
asking its chunk index which it was walks the whole index, per chunk)."""

import os
import time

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
