"""IndexArray's typed range searches and the readers under them, on small indexes built
in tmp files: each search against np.searchsorted per row ('left' for the lower limit,
'right' for the upper one), and the checks that keep the native code inside the arrays it
is handed."""

import threading

import numpy as np
import pytest

import vellix
from oracles import hdf5lib
from vellix import seekcore
from vellix.index import CacheArray, Index, IndexArray
from oracles.forked import in_child


CS, SS = 4, 16  # values per chunk, values per slice (4 chunks, 3 bounds)

SUFFIX_DTYPES = {
    "b": np.int8, "ub": np.uint8, "s": np.int16, "us": np.uint16, "i": np.int32,
    "ui": np.uint32, "ll": np.int64, "ull": np.uint64, "e": np.float16,
    "f": np.float32, "d": np.float64, "g": np.longdouble,
}


def column(suffix, n, rng):
    dt = np.dtype(SUFFIX_DTYPES[suffix])
    if suffix == "e":
        # Any pattern but NaNs; the index orders them as unsigned integers.
        p = rng.integers(0, 0x7C00, size=n, dtype=np.uint16)
        p[::3] |= 0x8000
        return p.view(np.float16)
    if suffix == "ull":
        v = rng.integers(0, 40, size=n, dtype=np.uint64)
        return v + np.uint64(2 ** 63 - 20)  # around and above 2**63
    if dt.kind in "iu":
        return rng.integers(0, 40, size=n).astype(dt) + (dt.type(-20) if dt.kind == "i" else 0)
    return (rng.integers(-20, 20, size=n) / 2).astype(dt)


def compare_view(suffix, a):
    """The sorted values as the search compares them."""
    if suffix == "e":
        return a.view(np.uint16).astype(np.float64)
    if suffix in ("f", "d"):
        return a.astype(np.float64)
    if suffix in ("b", "ub", "s", "us", "i"):
        return a.astype(np.int64)
    return a


def items_for(suffix, values):
    c = np.unique(compare_view(suffix, values))
    lo, hi = c[0], c[-1]
    if suffix in ("ull", "ui", "ll"):
        cands = [lo, hi, c[len(c) // 2], c[len(c) // 2] + 1]
        if lo > 0:
            cands.append(lo - 1)
        if hi < np.iinfo(SUFFIX_DTYPES[suffix]).max:
            cands.append(hi + 1)
        return [int(x) for x in cands]
    if np.asarray(c).dtype.kind == "f":
        mids = (c[:-1] + c[1:]) / 2
        return [float(x) for x in [lo - 1, lo, c[len(c) // 3], mids[len(mids) // 2], hi, hi + 1]]
    return [int(x) for x in [lo - 1, lo, c[len(c) // 3], c[len(c) // 2] + 1, hi, hi + 1, -300, 300]]


@pytest.fixture
def h5file(tmp_path):
    f = vellix.open_file(str(tmp_path / "idx.h5"), "w")
    yield f
    f.close()


def build(f, values, name="col", cs=CS, ss=SS, **params):
    f.params.update(params)
    return Index.build(f.root, name, values, slicesize=ss, chunksize=cs)


def run_search(idx, suffix, item1, item2):
    idx._prepare()
    total = getattr(idx.sorted, "_search_bin_na_" + suffix)(item1, item2)
    return total, idx.starts.copy(), idx.lengths.copy()


@pytest.mark.parametrize("suffix", list(SUFFIX_DTYPES))
def test_search_matches_searchsorted_per_row(h5file, suffix):
    rng = np.random.default_rng(len(suffix))
    values = column(suffix, 5 * SS + 3, rng)
    idx = build(h5file, values)
    rows = idx.sorted[:]
    cmp = compare_view(suffix, rows.ravel()).reshape(rows.shape)
    items = items_for(suffix, values)
    for item1 in items:
        for item2 in items:
            total, starts, lengths = run_search(idx, suffix, item1, item2)
            # Limits in the compared type (NumPy would take a large Python int as int64).
            x1, x2 = cmp.dtype.type(item1), cmp.dtype.type(item2)
            exp_start = [np.searchsorted(r, x1, "left") for r in cmp]
            exp_stop = [np.searchsorted(r, x2, "right") for r in cmp]
            assert starts.tolist() == exp_start, (item1, item2)
            assert (starts + lengths).tolist() == exp_stop, (item1, item2)
            assert total == sum(exp_stop) - sum(exp_start)


def test_worked_example(h5file):
    # cs 4, ss 8: a row 1,2,3,5,5,5,6,7 with the bounds row [5].
    values = np.array([5, 1, 7, 5, 3, 6, 2, 5], dtype=np.int64)
    idx = build(h5file, values, cs=4, ss=8)
    assert idx.bounds[:].tolist() == [[5]]
    total, starts, lengths = run_search(idx, "ll", 5, 5)
    assert (total, starts.tolist(), lengths.tolist()) == (3, [3], [3])
    total, starts, lengths = run_search(idx, "ll", 4, 4)
    assert (total, starts.tolist(), lengths.tolist()) == (0, [3], [0])
    # item1 > item2 inside a row: a negative length, counted negatively.
    total, starts, lengths = run_search(idx, "ll", 6, 2)
    assert (starts.tolist(), lengths.tolist(), total) == ([6], [-4], -4)
    # Whole row and nothing at all, decided by the ranges alone.
    assert run_search(idx, "ll", 0, 100)[0] == 8
    assert run_search(idx, "ll", 100, 200)[1:][0].tolist() == [8]


@pytest.mark.parametrize("suffix", ["e", "f", "d", "g"])
def test_nan_limits(h5file, suffix):
    values = column(suffix, 3 * SS, np.random.default_rng(4))
    idx = build(h5file, values)
    _, starts, _ = run_search(idx, suffix, float("nan"), 1e9)
    assert (starts == 0).all()
    _, starts, lengths = run_search(idx, suffix, -1e9, float("nan"))
    assert (starts + lengths == 0).all()


@pytest.mark.parametrize("suffix", ["f", "d", "g"])
def test_rows_ending_in_nan(h5file, suffix):
    # A row whose last value is NaN yields nothing or the whole row.
    # The layer leaves NaNs out of its indexes: put one at the end of the first row.
    idx = build(h5file, np.arange(2 * SS, dtype=SUFFIX_DTYPES[suffix]))
    idx.sorted[0, SS - 1] = np.nan
    idx.ranges[0, 1] = np.nan
    total, starts, lengths = run_search(idx, suffix, 3, 5)
    assert starts[1] == 0 and lengths[1] == 0   # the row without NaN answers normally
    assert starts[0] == SS and lengths[0] == 0
    total, starts, lengths = run_search(idx, suffix, -5, 5)
    assert starts[0] == 0 and lengths[0] == SS


def test_half_pattern_limits_select_by_pattern(h5file):
    values = np.array([0.5, 1.0, 1.5, 2.0, 3.0, -1.0, -1.5, 0.0] * 4, dtype=np.float16)
    idx = build(h5file, values, cs=4, ss=32)
    total, starts, lengths = run_search(idx, "e", 15360, 16384)  # patterns of 1.0 and 2.0
    got = np.sort(idx.sorted[0].view(np.uint16)[starts[0]:starts[0] + lengths[0]]).view(np.float16)
    assert sorted(set(got.tolist())) == [1.0, 1.5, 2.0]
    total, starts, lengths = run_search(idx, "e", 32768, 65535)   # the negative ones
    assert sorted(set(idx.sorted[0][starts[0]:starts[0] + lengths[0]].tolist())) == [-1.5, -1.0]


def test_unsigned_item_conversions(h5file):
    idx = build(h5file, np.arange(SS, dtype=np.uint8))
    total, starts, _ = run_search(idx, "ub", -5, 3)
    assert starts.tolist() == [0] and total == 4
    idx2 = build(h5file, np.arange(SS, dtype=np.uint32), name="c2")
    idx2._prepare()
    with pytest.raises(OverflowError, match="can't convert negative value to npy_uint32"):
        idx2.sorted._search_bin_na_ui(-1, 3)
    with pytest.raises(OverflowError, match="value too large to convert to npy_uint32"):
        idx2.sorted._search_bin_na_ui(0, 2 ** 32)
    with pytest.raises(TypeError):
        idx2.sorted._search_bin_na_ui("a", 3)


# ---------------------------------------------------------------- the contract's edges

@in_child
def test_search_before_preparation_divides_by_zero(h5file):
    idx = build(h5file, np.arange(2 * SS, dtype=np.float64))
    with pytest.raises(ZeroDivisionError, match="integer division or modulo by zero"):
        idx.sorted._search_bin_na_d(0, 1)


def test_zero_rows_return_zero(h5file):
    idx = build(h5file, np.arange(SS - 1, dtype=np.float64))
    idx._prepare()
    assert idx.sorted._search_bin_na_d(0, 5) == 0


@in_child
def test_type_not_listed_gets_no_caches(h5file, monkeypatch):
    idx = build(h5file, np.arange(2 * SS, dtype=np.float64))
    monkeypatch.setattr(Index, "opt_search_types", ())
    idx.sorted._init_sorted_slice(idx)
    with pytest.raises(ValueError, match="no bounds cache"):
        idx.sorted._search_bin_na_d(3, 5)


def test_read_sorted_slice_returns_the_same_buffer(h5file):
    values = np.arange(2 * SS, dtype=np.float64)[::-1].copy()
    idx = build(h5file, values)
    idx._prepare()
    a = idx.sorted._read_sorted_slice(0, 0, CS)
    assert a.tolist() == list(range(SS, SS + CS))
    b = idx.sorted._read_sorted_slice(0, CS, 2 * CS)
    assert a is b and b.tolist() == list(range(SS + CS, SS + 2 * CS))
    with pytest.raises(ValueError):   # one chunk at a time: the buffer holds no more
        idx.sorted._read_sorted_slice(0, 0, 2 * CS)
    with pytest.raises(OverflowError, match="can't convert negative value to hsize_t"):
        idx.sorted._read_sorted_slice(-1, 0, CS)


@in_child
def test_index_slice_readers(h5file):
    values = np.arange(2 * SS + 5, dtype=np.float64)[::-1].copy()
    idx = build(h5file, values)
    idx._prepare()
    out = np.empty(3, np.int64)
    idx.indices._read_index_slice(1, 2, 5, out)
    assert out.tolist() == idx.indices[1, 2:5].tolist()
    idx.indicesLR._read_index_slice(1, 4, out)
    assert out.tolist() == idx.indicesLR[1:4].tolist()
    got = idx.sortedLR._read_sorted_slice(idx.sorted, 1, 4)
    assert got.tolist() == idx.sortedLR[1:4].tolist() and len(got) == 3
    for bad, exc in [(None, TypeError), (np.empty(2, np.int64), ValueError),
                     (np.empty(3, np.int32), ValueError), (np.empty(6, np.int64)[::2], ValueError),
                     ([0, 0, 0], TypeError)]:
        with pytest.raises(exc):
            idx.indices._read_index_slice(1, 2, 5, bad)
        with pytest.raises(exc):
            idx.indicesLR._read_index_slice(1, 4, bad)
    with pytest.raises(TypeError):
        idx.sortedLR._read_sorted_slice(None, 0, 2)
    with pytest.raises(ValueError):   # more than the chunk buffer holds
        idx.sortedLR._read_sorted_slice(idx.sorted, 0, CS + 1)


@in_child
def test_last_row_reader_needs_a_prepared_sorted_array(h5file):
    idx = build(h5file, np.arange(SS + 5, dtype=np.float64))
    with pytest.raises(ValueError, match="not prepared"):
        idx.sortedLR._read_sorted_slice(idx.sorted, 0, 2)


def test_second_preparation_keeps_buffer_replaces_caches(h5file):
    idx = build(h5file, np.arange(4 * SS, dtype=np.float64))
    idx._prepare()
    buf = idx.sorted._read_sorted_slice(0, 0, CS)
    idx.sorted._init_sorted_slice(idx)
    assert idx.sorted._read_sorted_slice(0, 0, CS) is buf
    assert idx.sorted._search_bin_na_d(3, 40) == 38


def test_tiny_caches_still_answer(h5file):
    values = np.random.default_rng(2).permutation(8 * SS).astype(np.float64)
    idx = build(h5file, values, BOUNDS_MAX_SIZE=1, SORTED_MAX_SIZE=1)
    assert idx.search(10, 50) == 41


# ---------------------------------------------------------------- mends

class FakeIndex:
    def __init__(self, idx, **over):
        self.starts, self.lengths, self.ranges, self.bounds = idx.starts, idx.lengths, idx.ranges, idx.bounds
        self.__dict__.update(over)


@pytest.mark.parametrize("field,value,exc", [
    ("bounds", None, TypeError),
    ("bounds", "sorted", TypeError),            # an IndexArray is no CacheArray
    ("starts", None, TypeError),
    ("starts", np.zeros(5, np.int64), ValueError),
    ("starts", np.zeros(10, np.int32)[::2], ValueError),
    ("lengths", np.zeros(5, np.float32), TypeError),
    ("lengths", "readonly", ValueError),
    ("ranges", np.zeros((5, 2), np.float32), ValueError),
    ("ranges", None, TypeError),
])
@in_child
def test_preparation_checks_what_it_is_handed(h5file, field, value, exc):
    idx = build(h5file, np.arange(5 * SS, dtype=np.float64))
    if isinstance(value, str) and value == "sorted":
        value = idx.sorted
    elif isinstance(value, str) and value == "readonly":
        value = np.zeros(5, np.int32)
        value.flags.writeable = False
    with pytest.raises(exc):
        idx.sorted._init_sorted_slice(FakeIndex(idx, **{field: value}))


@in_child
def test_search_refuses_arrays_shorter_than_the_grown_index(h5file):
    idx = build(h5file, np.arange(3 * SS, dtype=np.float64))
    idx._prepare()
    assert idx.sorted._search_bin_na_d(0, 100) == 3 * SS
    idx.sorted.append(np.arange(SS, dtype=np.float64)[None])  # one more row
    with pytest.raises(ValueError, match="do not cover"):
        idx.sorted._search_bin_na_d(0, 100)


@in_child
def test_search_holds_the_arrays_it_writes(h5file):
    idx = build(h5file, np.arange(3 * SS, dtype=np.float64))
    idx._prepare()
    old = idx.starts
    idx.starts = None  # the layer drops its array: the object keeps the one it points into
    import gc
    gc.collect()
    assert idx.sorted._search_bin_na_d(SS + 1, 100) == 2 * SS - 1
    assert old.tolist() == [SS, 1, 0]


@pytest.mark.parametrize("suffix", ["g", "ll", "f", "e"])
@in_child
def test_search_of_another_type_refuses(h5file, suffix):
    idx = build(h5file, np.arange(3 * SS, dtype=np.float64))
    idx._prepare()
    with pytest.raises(TypeError, match="_search_bin_na_" + suffix):
        getattr(idx.sorted, "_search_bin_na_" + suffix)(0, 5)


@in_child
def test_atom_wider_than_stored_type_refuses(h5file):
    from vellix.atom import Atom
    idx = build(h5file, np.arange(3 * SS, dtype=np.float32))
    idx.sorted.atom = Atom.from_dtype(np.dtype(np.float64))
    with pytest.raises(TypeError, match="bytes"):
        idx.sorted._init_sorted_slice(idx)


@in_child
def test_bounds_wider_than_the_chunks_refuses(h5file):
    # Bounds rows as wide as the number of chunks would name a chunk outside the slice.
    idx = build(h5file, np.arange(3 * SS, dtype=np.float64))
    wide = build(h5file, np.arange(3 * 2 * SS, dtype=np.float64), name="w", cs=CS, ss=2 * SS)
    idx.sorted._init_sorted_slice(FakeIndex(idx, bounds=wide.bounds))
    with pytest.raises(ValueError, match="bounds"):
        idx.sorted._search_bin_na_d(3, 5)


_MARK = []


def open_dataspaces():
    """Dataspaces created since the first call and still open: HDF5 numbers the identifiers
    of one type in sequence, so the ones after a fresh mark are scanned with H5Iis_valid."""
    import ctypes
    h5 = hdf5lib.lib()
    h5.H5Screate.restype = ctypes.c_int64
    h5.H5Sclose.argtypes = [ctypes.c_int64]
    h5.H5Iis_valid.argtypes = [ctypes.c_int64]
    if not _MARK:
        mark = h5.H5Screate(0)  # H5S_SCALAR
        h5.H5Sclose(mark)
        _MARK.append(mark)
    return sum(h5.H5Iis_valid(i) > 0 for i in range(_MARK[0], _MARK[0] + 5000))


def test_memory_dataspaces_closed_exactly_once(h5file):
    idx = build(h5file, np.arange(3 * SS, dtype=np.float64))
    # Arrays read through nodecore keep a reader with its own dataspace until they close:
    # read them first, so the counts below see only the index arrays' memory dataspaces.
    base = open_dataspaces()
    idx.bounds[:]
    idx.sorted[:1]
    readers = open_dataspaces() - base
    idx.ranges[:]
    before = open_dataspaces()
    idx._prepare()
    assert open_dataspaces() == before + 2  # the chunk one and the bounds one
    idx.sorted._init_sorted_slice(idx)      # the bounds array gets a new one
    assert open_dataspaces() == before + 2
    idx.bounds._g_close()
    idx.sorted._g_close()
    assert open_dataspaces() == before - readers
    idx.bounds._g_close()   # nothing stale is closed a second time
    idx.sorted._g_close()
    assert open_dataspaces() == before - readers


def test_bounds_dataspace_closed_on_deallocation(h5file):
    from vellix.index import _open_array
    idx = build(h5file, np.arange(3 * SS, dtype=np.float64))
    other = _open_array(CacheArray, idx, "bounds")
    h5file._alive.pop(other._v_pathname)
    h5file._displaced.clear()
    idx.ranges[:]  # its nodecore reader (and dataspace) stays for the rest of the test
    before = open_dataspaces()
    idx.sorted._init_sorted_slice(FakeIndex(idx, bounds=other))
    idx.sorted._init_sorted_slice(idx)       # the sorted array lets go of `other`
    assert open_dataspaces() == before + 3   # chunk, other's bounds, idx.bounds'
    import gc
    nodecore_close = super(seekcore.CacheArray, other)._g_close
    nodecore_close()                          # the dataset only, as a layer's close might
    del other, nodecore_close
    gc.collect()
    assert open_dataspaces() == before + 2


def test_pickling_refused():
    import pickle
    for t in (seekcore.CacheArray, seekcore.LastRowArray):
        with pytest.raises(TypeError, match=r"^self.dims,self.dims_chunk,self.maxdims cannot"):
            pickle.dumps(t())
    with pytest.raises(TypeError, match=r"self.rbufbc,self.rbuflb,self.rbufln,self.rbufrv,self.rbufst"):
        pickle.dumps(seekcore.IndexArray())


def test_index_pickles_its_dict():
    import pickle

    class Ix(seekcore.Index):
        pass
    globals()["Ix"] = Ix
    Ix.__qualname__ = "Ix"
    a = Ix()
    assert a.__reduce__()[1:] == ((Ix,),)
    a.x = [1, 2]
    b = pickle.loads(pickle.dumps(a))
    assert type(b) is Ix and b.x == [1, 2]


def test_unprepared_close_and_deallocation():
    a = seekcore.IndexArray()
    with pytest.raises(TypeError):
        a._g_close(1)
    del a


@in_child
def test_two_threads_searching_one_index(h5file):
    rng = np.random.default_rng(9)
    values = rng.permutation(40 * SS).astype(np.float64)
    # One-slot caches: nearly every chunk is read from the file, with the interpreter lock
    # released, while the other thread wants the same buffers.
    idx = build(h5file, values, BOUNDS_MAX_SIZE=1, SORTED_MAX_SIZE=1)
    idx._prepare()
    sorted_arr = idx.sorted
    limits = [(float(a), float(a + w)) for a, w in zip(rng.integers(0, 600, 50), rng.integers(0, 40, 50))]
    expected = {lim: int(np.count_nonzero((values[:40 * SS] >= lim[0]) & (values <= lim[1]))) for lim in limits}
    errors = []

    def worker(seed):
        r = np.random.default_rng(seed)
        for _ in range(150):
            lim = limits[r.integers(len(limits))]
            got = sorted_arr._search_bin_na_d(*lim)
            if got != expected[lim]:
                errors.append((lim, got, expected[lim]))

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors[:5]
