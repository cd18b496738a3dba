"""What an array node's reader keeps decoded between reads: a working set of chunks that
fits the chunk-cache budget ends up read from the chunks it keeps, however many chunks it
spans, and the same values come back as from NumPy."""

import numpy as np
import pytest

import vellix
from vellix import nodecore
from vellix.array import Filters, create_array
from vellix.file import open_leaf

# 12 x 10 = 120 chunks of 20x20 float64 (3.2 KB each): far within the 16 MiB budget, and
# more chunks than a short list of recently read ones holds.
DATA = np.arange(240 * 200, dtype=np.float64).reshape(240, 200) * 0.25
CHUNK = (20, 20)
PARTS = [np.s_[r * 20 + 3:r * 20 + 6, c * 20 + 7:c * 20 + 9] for r in range(12) for c in range(10)]


def counters():
    return nodecore._array_read_counters()


@pytest.fixture(scope="module")
def path(tmp_path_factory):
    p = tmp_path_factory.mktemp("kept") / "k.h5"
    with vellix.open_file(p, "w") as f:
        create_array(f.root, "raw", obj=DATA, chunkshape=CHUNK)
        create_array(f.root, "b2", obj=DATA, filters=Filters(5, "blosc2"), chunkshape=CHUNK)
        create_array(f.root, "blosc", obj=DATA, filters=Filters(5, "blosc"), chunkshape=CHUNK)
    return p


def test_parts_of_a_working_set_within_the_budget_end_up_kept(path, monkeypatch):
    # Blosc2 parts (decoded block by block until a chunk's parts have cost a few chunks).
    name = "b2"
    monkeypatch.delenv("BLOSC2_FILTER", raising=False)
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, name)
        for _ in range(6):  # each chunk's part read over and over, a chunk after another
            for part in PARTS:
                np.testing.assert_array_equal(a[part], DATA[part])
        before = counters()
        for part in PARTS:
            np.testing.assert_array_equal(a[part], DATA[part])
        assert counters()["cache_hits"] - before["cache_hits"] == len(PARTS)


@pytest.mark.parametrize("name", ["blosc", "b2"])
def test_whole_reads_of_what_fits_the_budget_are_kept_when_read_again(path, monkeypatch, name):
    monkeypatch.delenv("BLOSC2_FILTER", raising=False)
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, name)
        for _ in range(2):  # decoded straight into the result, then into the kept chunks
            np.testing.assert_array_equal(a[:], DATA)
        before = counters()
        np.testing.assert_array_equal(a[:], DATA)
        got = {k: counters()[k] - before[k] for k in ("cache_hits", "whole_direct", "cached")}
        assert got == {"cache_hits": len(PARTS), "whole_direct": 0, "cached": 0}


# Chunks the Blosc2 filter stores as plain frames: rank 1, and ranks above b2nd's 8.
PLAIN = {
    "1-D": (np.arange(50_000, dtype=np.float64) % 977 * 0.5, (4096,),
            [np.s_[:], np.s_[4096:8192], np.s_[10:20], np.s_[-3:], np.s_[100:40_000]]),
    "9-D": (np.arange(2 ** 8 * 3, dtype=np.int32).reshape((2,) * 8 + (3,)), (1,) * 8 + (3,),
            [np.s_[:], np.s_[1, 0], np.s_[..., 1:3]]),
}


@pytest.mark.parametrize("case", PLAIN, ids=str)
def test_plain_blosc2_frames_are_decoded_by_the_reader(tmp_path, monkeypatch, case):
    data, chunk, keys = PLAIN[case]
    monkeypatch.delenv("BLOSC2_FILTER", raising=False)
    path = tmp_path / "p.h5"
    with vellix.open_file(path, "w") as f:
        create_array(f.root, "p", obj=data, filters=Filters(5, "blosc2:zstd"), chunkshape=chunk)
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, "p")
        for key in keys:
            before = counters()
            for _ in range(3):
                np.testing.assert_array_equal(a[key], data[key])
            got = {k: counters()[k] - before[k] for k in ("hdf5_reads", "hdf5_parts")}
            assert got == {"hdf5_reads": 0, "hdf5_parts": 0}, key
        monkeypatch.setenv("BLOSC2_FILTER", "1")
        before = counters()["hdf5_reads"]
        np.testing.assert_array_equal(a[:], data)
        assert counters()["hdf5_reads"] == before + 1


def test_small_slices_of_many_chunks_stay_kept_and_never_walk_the_chunk_index(tmp_path, monkeypatch):
    """An unfiltered array of more chunks than HDF5 1.10 lets the reader locate: small slices
    (within a chunk's extent), however many chunks they touch, keep their parts through HDF5
    and never call for the walk of the chunk index where HDF5 has one (1.14), so that reading
    them again takes no HDF5 read and no read of the file's bytes.  Larger slices still walk
    there, and the parts kept serve the small slices after it as before."""
    # The chunk index left to HDF5, as in a file open for writing (a read-only one has
    # it read from its bytes).
    monkeypatch.setenv("VELLIX_INDEX_BYTES", "0")
    walks = nodecore._chunk_address_rules()["can_walk"]
    path = tmp_path / "many.h5"
    data = np.arange(136 * 132, dtype=np.int32).reshape(136, 132) * 3 - 7  # 34 x 33 chunks
    with vellix.open_file(path, "w") as f:
        create_array(f.root, "a", obj=data, chunkshape=(4, 4))
    # 2 chunks each, 130 in all: more than a sixteenth of the 1,122 chunks.
    small = [np.s_[r * 4 + 1:r * 4 + 4, c * 4 + 2:c * 4 + 5] for r in range(0, 34, 3)
             for c in range(0, 32, 5)][:65]
    paths = ("hdf5_reads", "cached", "cache_hits", "file_parts", "file_chunks", "walked_chunks")

    def read_all(a, keys):
        before = counters()
        for key in keys:
            np.testing.assert_array_equal(a[key], data[key])
        return {k: counters()[k] - before[k] for k in paths}

    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, "a")
        first = read_all(a, small)
        assert first["hdf5_reads"] == len(small) and first["cached"] == 2 * len(small), first
        assert first["file_parts"] == first["file_chunks"] == first["walked_chunks"] == 0, first
        for _ in range(2):
            again = read_all(a, small)
            assert again == dict.fromkeys(paths, 0) | {"cache_hits": 2 * len(small)}, again
        larger = read_all(a, [np.s_[r:r + 10, 40:50] for r in range(0, 130, 10)])
        assert (larger["walked_chunks"] == 1122) == walks, larger
        after = read_all(a, small)
        assert after["hdf5_reads"] == after["file_parts"] == after["cached"] == 0, after
        assert after["cache_hits"] == 2 * len(small), after
