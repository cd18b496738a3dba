"""Chunks stored whole (by assignment, or raw with write_chunk) read back at once, through
every read path, with the file still open: HDF5 1.10 remembers the chunk it looked up last
with its old filter mask, and keeps the old mask in the index on a same-size overwrite."""

import zlib

import numpy as np
import pytest

import vellix
from vellix.array import Filters, create_array
from vellix.atom import Atom

RNG = np.random.default_rng(7)
NOISE = RNG.integers(0, 256, size=(64, 64), dtype=np.uint8)  # never compresses

# Each read of the node, and the same read of the NumPy array it should equal.
READS = {
    "slice": lambda a: a[0:32, 0:32],
    "part": lambda a: a[3:9, 5:30],
    "point": lambda a: a[3, 5],
    "stepped": lambda a: a[0:32:3, ::2],
    "whole": lambda a: a[:],
    "rows": lambda a: a.read(1, 30, 4) if hasattr(a, "read") else a[1:30:4],
    "list": lambda a: a[[1, 7, 30], 2:40],
}


@pytest.mark.parametrize("read", READS, ids=str)
@pytest.mark.parametrize("complib", ["blosc", "blosc:lz4", "blosc:zstd"])
def test_assigned_noise_reads_back_while_open(tmp_path, complib, read):
    with vellix.open_file(tmp_path / "n.h5", "w") as f:
        a = create_array(f.root, "a", atom=Atom("uint8"), shape=(64, 64), chunkshape=(32, 32),
                         filters=Filters(5, complib, shuffle=False))
        want = np.zeros((64, 64), np.uint8)
        want[:32, :32] = NOISE[:32, :32]  # one chunk, stored whole with the filter skipped
        a[:32, :32] = want[:32, :32]
        np.testing.assert_array_equal(READS[read](a), READS[read](want))


# (filters, shape, chunk shape): the chunk at (0, 0), which every read below meets first, is
# written with a mask that skips every filter of the pipeline.
RAW_CASES = {
    "zlib": (Filters(5, "zlib", shuffle=False), (64, 64), (32, 32)),
    "zlib+shuffle+fletcher32": (Filters(5, "zlib", fletcher32=True), (64, 64), (32, 32)),
    "blosc": (Filters(5, "blosc"), (64, 64), (32, 32)),
    "blosc2": (Filters(5, "blosc2"), (64, 64), (32, 32)),
    "bzip2": (Filters(5, "bzip2", shuffle=False), (64, 64), (32, 32)),
    "lzo": (Filters(5, "lzo", shuffle=False), (64, 64), (32, 32)),
    "one chunk": (Filters(5, "blosc"), (32, 32), (32, 32)),
}


@pytest.mark.parametrize("read", READS, ids=str)
@pytest.mark.parametrize("case", RAW_CASES, ids=str)
def test_chunk_written_raw_with_filters_skipped_reads_back_while_open(tmp_path, case, read):
    filters, shape, chunk = RAW_CASES[case]
    with vellix.open_file(tmp_path / "r.h5", "w") as f:
        a = create_array(f.root, "a", atom=Atom("uint8"), shape=shape, chunkshape=chunk,
                         filters=filters)
        want = np.zeros(shape, np.uint8)
        want[-32:, -32:] = np.arange(32 * 32).reshape(32, 32) % 251  # through the filters
        a[-32:, -32:] = want[-32:, -32:]
        block = NOISE[:32, :32]
        want[:32, :32] = block
        nfilters = 1 + filters.shuffle + filters.fletcher32 if filters.complib != "blosc" else 1
        a.write_chunk((0, 0), block.ravel(), (1 << nfilters) - 1)
        np.testing.assert_array_equal(READS[read](a), READS[read](want))
        mask, _, size = a.chunk_info((0, 0))
        assert (mask, size) == ((1 << nfilters) - 1, 32 * 32)
        assert a.read_chunk((0, 0)).tobytes() == block.tobytes()


def padded_deflate(raw, length):
    """A zlib stream of `raw` padded with zeros to `length` bytes (the deflate filter stops at
    the stream's end)."""
    stream = zlib.compress(raw, 9)
    assert len(stream) <= length
    return np.frombuffer(stream + bytes(length - len(stream)), np.uint8)


def test_same_size_overwrite_with_another_mask_is_recorded(tmp_path):
    path = tmp_path / "s.h5"
    first = np.arange(64, dtype=np.int16).reshape(8, 8)
    second = (np.arange(64, dtype=np.int16) * 257).reshape(8, 8)
    # Pipeline: shuffle, deflate.  First the chunk skips the shuffle (mask 1), then it is
    # overwritten by bytes of the same stored size with both applied (mask 0).
    plain = zlib.compress(first.tobytes(), 9)
    shuffled = second.view(np.uint8).reshape(-1, 2).T.tobytes()
    length = max(len(plain), len(zlib.compress(shuffled, 9))) + 8
    with vellix.open_file(path, "w") as f:
        a = create_array(f.root, "a", atom=Atom("int16"), shape=(8, 16), chunkshape=(8, 8),
                         filters=Filters(5, "zlib"))
        a.write_chunk((0, 0), padded_deflate(first.tobytes(), length), 1)
        np.testing.assert_array_equal(a[:, :8], first)
        a.write_chunk((0, 0), padded_deflate(shuffled, length), 0)
        assert a.chunk_info((0, 0))[::2] == (0, length)
        np.testing.assert_array_equal(a[:, :8], second)
    with vellix.open_file(path, "r") as f:
        a = f.get_node("/a")
        assert a.chunk_info((0, 0))[::2] == (0, length)
        np.testing.assert_array_equal(a[:, :8], second)


# Every filter, with the mask that skips each filter of its pipeline.
FILTERS = {
    "zlib+shuffle": Filters(5, "zlib"),
    "zlib": Filters(5, "zlib", shuffle=False),
    "zlib+shuffle+fletcher32": Filters(5, "zlib", fletcher32=True),
    "blosc": Filters(5, "blosc"),
    "blosc2": Filters(5, "blosc2"),
    "bzip2": Filters(5, "bzip2", shuffle=False),
    "lzo": Filters(5, "lzo", shuffle=False),
}


def skip_all_mask(filters):
    nfilters = 1 + filters.shuffle + filters.fletcher32 if filters.complib != "blosc" else 1
    return (1 << nfilters) - 1


# Chunks of a 64 x 64 array in 32 x 32 chunks stored beside the chunk (0, 0) written raw.
NEIGHBOURS = {
    "none": [],
    "below": [(32, 0)],
    "right": [(0, 32)],
    "diagonal": [(32, 32)],
    "all": [(32, 0), (0, 32), (32, 32)],
}


def touch(a, want, corner, value):
    """Assigns part of the chunk at `corner` (a part: through HDF5's chunk cache, where the
    chunk then stays, on every filter)."""
    r, c = corner
    want[r:r + 30, c + 1:c + 31] = value
    a[r:r + 30, c + 1:c + 31] = want[r:r + 30, c + 1:c + 31]


@pytest.mark.parametrize("flushed", [False, True], ids=["dirty", "flushed"])
@pytest.mark.parametrize("mode", ["w", "a", "r+"])
@pytest.mark.parametrize("neighbours", NEIGHBOURS, ids=str)
@pytest.mark.parametrize("case", FILTERS, ids=str)
def test_raw_chunk_beside_cached_neighbours_reads_back_while_open(tmp_path, case, neighbours,
                                                                  mode, flushed):
    # HDF5 answers a lookup of a chunk held in its chunk cache from the cache, without
    # forgetting the chunk it looked up last: a neighbour stored and cached (dirty, or clean
    # after a flush) must not be what makes HDF5 forget the raw chunk's old mask.
    filters = FILTERS[case]
    path = tmp_path / "n.h5"
    want = np.zeros((64, 64), np.uint8)
    if mode != "w":
        with vellix.open_file(path, "w") as f:
            a = create_array(f.root, "a", atom=Atom("uint8"), shape=(64, 64), chunkshape=(32, 32),
                             filters=filters)
            want[:32, :32] = 7  # the chunk later overwritten raw is stored, through the filters
            a[:32, :32] = want[:32, :32]
            for corner in NEIGHBOURS[neighbours]:
                touch(a, want, corner, 3)
    with vellix.open_file(path, mode) as f:
        if mode == "w":
            a = create_array(f.root, "a", atom=Atom("uint8"), shape=(64, 64), chunkshape=(32, 32),
                             filters=filters)
        else:
            a = f.get_node("/a")
        for corner in NEIGHBOURS[neighbours]:
            touch(a, want, corner, 5)
        if flushed:
            f.flush()
        np.testing.assert_array_equal(a[...], want)
        block = NOISE[:32, :32]
        want[:32, :32] = block
        mask = skip_all_mask(filters)
        a.write_chunk((0, 0), block.ravel(), mask)
        np.testing.assert_array_equal(a[...], want)
        assert a.read_chunk((0, 0)).tobytes() == block.tobytes()
        assert a.chunk_info((0, 0))[::2] == (mask, 32 * 32)
    with vellix.open_file(path, "r") as f:
        np.testing.assert_array_equal(f.get_node("/a")[...], want)


ROWS = np.arange(10 * 6, dtype=np.int32).reshape(10, 6)


@pytest.mark.parametrize("flushed", [False, True], ids=["dirty", "flushed"])
@pytest.mark.parametrize("mode", ["w", "a", "r+"])
@pytest.mark.parametrize("case", FILTERS, ids=str)
def test_raw_chunk_of_appended_array_reads_back_while_open(tmp_path, case, mode, flushed):
    # The rows appended last sit in a chunk HDF5 holds in its cache, next to the chunk (0, 0)
    # written raw.
    filters = FILTERS[case]
    path = tmp_path / "e.h5"
    want = ROWS
    if mode != "w":
        with vellix.open_file(path, "w") as f:
            a = create_array(f.root, "a", atom=Atom("int32"), shape=(0, 6), chunkshape=(8, 6),
                             filters=filters, extendable=True)
            a.append(ROWS)
    with vellix.open_file(path, mode) as f:
        if mode == "w":
            a = create_array(f.root, "a", atom=Atom("int32"), shape=(0, 6), chunkshape=(8, 6),
                             filters=filters, extendable=True)
            a.append(ROWS)
        else:
            a = f.get_node("/a")
            a.append(ROWS + 100)
            want = np.concatenate([ROWS, ROWS + 100])
        if flushed:
            f.flush()
        np.testing.assert_array_equal(a[...], want)
        raw = np.frombuffer(NOISE.tobytes()[:8 * 6 * 4], np.int32).reshape(8, 6)
        want = want.copy()
        want[:8] = raw
        mask = skip_all_mask(filters)
        a.write_chunk([0, 0], raw.ravel(), mask)
        np.testing.assert_array_equal(a[...], want)
        assert a.read_chunk([0, 0]).tobytes() == raw.tobytes()
    with vellix.open_file(path, "r") as f:
        np.testing.assert_array_equal(f.get_node("/a")[...], want)


SMOOTH = (np.arange(64 * 64) // 7 % 251).astype(np.uint8).reshape(64, 64)


@pytest.mark.parametrize("complib", ["blosc", "blosc:lz4"])
def test_assigned_chunks_overwritten_in_turn_read_back(tmp_path, complib):
    # Whole chunks assigned again and again: raw over raw (the same stored size and mask),
    # compressed over raw and raw over compressed, in every chunk of the array at once.
    path = tmp_path / "o.h5"
    steps = [NOISE, NOISE[::-1].copy(), SMOOTH, NOISE, SMOOTH[::-1].copy()]
    with vellix.open_file(path, "w") as f:
        a = create_array(f.root, "a", atom=Atom("uint8"), shape=(64, 64), chunkshape=(32, 32),
                         filters=Filters(5, complib, shuffle=False))
        for values in steps:
            a[...] = values
            np.testing.assert_array_equal(a[...], values)
            np.testing.assert_array_equal(a[3:40, 5:60], values[3:40, 5:60])
    with vellix.open_file(path, "r") as f:
        np.testing.assert_array_equal(f.get_node("/a")[...], steps[-1])
