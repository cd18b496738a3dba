"""Index arrays attacked from outside the paths the Python layer takes: objects closed and
reopened, arrays handed in by hand.  Each case runs in a child process, so a native fault
fails the test instead of ending the run."""


import numpy as np
import pytest

import vellix
from vellix.index import Index
from oracles.forked import in_child

CS, SS = 4, 16


@pytest.fixture
def h5file(tmp_path):
    f = vellix.open_file(str(tmp_path / "idx.h5"), "w")
    yield f
    f.close()


@in_child
def test_sorted_array_closed_and_reopened_reads_into_its_chunk_buffer(h5file):
    # Closing drops the chunk memory dataspace; reading through identifier 0 (H5S_ALL)
    # would place the chunk at its row's offset, far past the one-chunk buffer.
    values = np.arange(3 * SS, dtype=np.float64)
    idx = Index.build(h5file.root, "col", values, slicesize=SS, chunksize=CS)
    idx._prepare()
    s = idx.sorted
    s._g_close()
    s._open_array()
    with pytest.raises(ValueError, match="not prepared"):
        s._read_sorted_slice(2, 0, CS)
    with pytest.raises(ValueError, match="not prepared"):
        s._search_bin_na_d(3.0, 40.0)
    s._init_sorted_slice(idx)
    np.testing.assert_array_equal(s._read_sorted_slice(2, 0, CS), values[2 * SS:2 * SS + CS])
    total = s._search_bin_na_d(3.0, 40.0)
    assert total == 38
    expect = [np.searchsorted(values[r * SS:(r + 1) * SS], 3.0, "left") for r in range(3)]
    np.testing.assert_array_equal(idx.starts, expect)


@pytest.mark.parametrize("dtype, base", [("u8", 2 ** 61), ("u8", 2 ** 63 + 2 ** 61), ("i8", 2 ** 61),
                                         ("i8", -2 ** 61)])
@pytest.mark.parametrize("n", [5, 2 * SS + 5])  # the last row alone, full rows and the last
def test_wide_integers_apart_by_one_are_told_apart(h5file, dtype, base, n):
    # Neighbours above 2**53 are one float64: every comparison must stay in integers.
    rng = np.random.default_rng(3)
    values = (np.array(base, dtype=dtype) + rng.integers(0, 6, size=n).astype(dtype)).astype(dtype)
    idx = Index.build(h5file.root, "col", values, slicesize=SS, chunksize=CS)
    for k in range(6):
        lim = int(base) + k
        for lo, hi in [(lim, None), (None, lim), (lim, lim), (5, lim)]:
            mask = np.ones(n, bool)
            if lo is not None:
                mask &= values >= np.array(lo, dtype=dtype)
            if hi is not None:
                mask &= values <= np.array(hi, dtype=dtype)
            got = idx.get_where_list(lo, hi)
            np.testing.assert_array_equal(got, np.flatnonzero(mask), err_msg=repr((lo, hi)))


def _prepared(f, values):
    idx = Index.build(f.root, "col", values, slicesize=SS, chunksize=CS)
    idx._prepare()
    return idx


@pytest.mark.parametrize("which", ["starts", "lengths"])
def test_results_never_written_into_arrays_made_read_only(h5file, which):
    idx = _prepared(h5file, np.arange(3 * SS, dtype=np.float64))
    arr = getattr(idx, which)
    arr.setflags(write=False)
    before = arr.copy()
    with pytest.raises(ValueError, match="changed since _init_sorted_slice"):
        idx.sorted._search_bin_na_d(3.0, 40.0)
    np.testing.assert_array_equal(arr, before)


@pytest.mark.parametrize("which", ["starts", "lengths", "rvcache", "bufferlb"])
@in_child
def test_buffers_resized_in_place_are_not_used_after_their_memory_is_freed(h5file, which):
    # resize(refcheck=False) moves an array's data: the pointers kept from preparation must
    # be taken again, not written through (a use after free).
    values = np.arange(3 * SS, dtype=np.float64)
    idx = _prepared(h5file, values)
    want = idx.sorted._search_bin_na_d(3.0, 40.0), idx.starts.copy(), idx.lengths.copy()
    # The chunk buffer reaches Python as what _read_sorted_slice returns.
    arr = idx.sorted._read_sorted_slice(0, 0, CS) if which == "bufferlb" else getattr(idx, which)
    arr.resize(arr.size * 1000 + 64, refcheck=False)
    if which == "rvcache":
        arr[:6] = idx.ranges[:].ravel()
    total = idx.sorted._search_bin_na_d(3.0, 40.0)
    assert total == want[0]
    np.testing.assert_array_equal(idx.starts[:3], want[1])
    np.testing.assert_array_equal(idx.lengths[:3], want[2])
    np.testing.assert_array_equal(idx.sorted._read_sorted_slice(2, 0, CS)[:CS],
                                  values[2 * SS:2 * SS + CS])
