"""keysort and the sequence bisection of vellix.seekcore, against NumPy and the bisect
module.  keysort is not stable: results are compared as sorted keys plus the multiset of
(key, record) pairs, which shows that every record moved with its key."""

import bisect
import subprocess
import sys

import numpy as np
import pytest

from vellix import seekcore
from oracles.forked import in_child


SIZES = [0, 1, 2, 16, 17, 100, 5000]

# dtype, value generator (rng, n) -> keys
def _ints(dt):
    info = np.iinfo(dt)
    def gen(rng, n):
        # Few distinct values (duplicates) plus the extremes.
        k = rng.integers(info.min, info.max, size=n, dtype=dt, endpoint=True)
        if n > 4:
            k[: n // 2] = rng.choice(k[n // 2:], size=n // 2)
            k[0], k[1] = info.min, info.max
        return k
    return gen


def _floats(dt):
    def gen(rng, n):
        k = rng.normal(size=n).astype(dt)
        if n > 8:
            k[:4] = [np.nan, np.inf, -np.inf, -0.0]
            k[4 : n // 3] = rng.choice(k[n // 3 :], size=n // 3 - 4)
        return k
    return gen


def _half_patterns(rng, n):
    # Any 16-bit pattern: NaNs of both signs, both zeros, infinities.
    return rng.integers(0, 1 << 16, size=n, dtype=np.uint16).view(np.float16)


def _strings(rng, n):
    alphabet = np.frombuffer(b"abc", dtype="S1")
    parts = [rng.choice(alphabet, size=n) for _ in range(3)]
    lens = rng.integers(0, 4, size=n)
    out = [b"".join(p[i] for p in parts)[: lens[i]] for i in range(n)]
    return np.array(out, dtype="S3")


KEY_CASES = [
    ("bool", lambda rng, n: rng.integers(0, 2, size=n).astype(bool)),
    ("i1", _ints(np.int8)), ("u1", _ints(np.uint8)), ("i2", _ints(np.int16)),
    ("u2", _ints(np.uint16)), ("i4", _ints(np.int32)), ("u4", _ints(np.uint32)),
    ("i8", _ints(np.int64)), ("u8", _ints(np.uint64)),
    ("f2", _half_patterns), ("f4", _floats(np.float32)), ("f8", _floats(np.float64)),
    ("g", _floats(np.longdouble)), ("S3", _strings),
]


def expected_order(keys):
    """Keys in keysort's order."""
    if keys.dtype == np.float16:
        return np.sort(keys.view(np.uint16)).view(np.float16)
    return np.sort(keys, kind="stable")


def pairs(keys, recs):
    kb = keys.view(np.uint8).reshape(len(keys), -1) if len(keys) else np.zeros((0, keys.itemsize), np.uint8)
    rb = recs.view(np.uint8).reshape(len(recs), -1) if len(recs) else np.zeros((0, recs.itemsize), np.uint8)
    if keys.dtype == np.longdouble:
        kb = kb[:, :10]  # the x87 value; the padding bytes are not part of it
    return sorted(zip(map(bytes, kb), map(bytes, rb)))


def equal_keys(a, b):
    if a.dtype.kind == "f":
        return np.array_equal(a, b, equal_nan=True) if a.dtype != np.float16 else \
            np.array_equal(a.view(np.uint16), b.view(np.uint16))
    return np.array_equal(a, b)


@pytest.mark.parametrize("name,gen", KEY_CASES, ids=[c[0] for c in KEY_CASES])
@pytest.mark.parametrize("n", SIZES)
def test_keysort_matches_numpy(name, gen, n):
    rng = np.random.default_rng(n)
    keys = np.ascontiguousarray(gen(rng, n))
    recs = np.arange(n, dtype=np.int64)
    before = pairs(keys, recs)
    k, r = keys.copy(), recs.copy()
    assert seekcore.keysort(k, r) is None
    assert equal_keys(k, expected_order(keys))
    assert pairs(k, r) == before


@pytest.mark.parametrize("recdtype", ["u1", "V3", "i2", "i4", "f8", "V12", "V16", "S5"])
@in_child
def test_keysort_moves_whole_records_of_any_size(recdtype):
    rng = np.random.default_rng(7)
    n = 1000
    keys = rng.integers(0, 50, size=n).astype(np.int32)
    recs = rng.integers(0, 256, size=n * np.dtype(recdtype).itemsize, dtype=np.uint8).view(recdtype)
    before = pairs(keys, recs)
    seekcore.keysort(keys, recs)
    assert np.all(np.diff(keys) >= 0)
    assert pairs(keys, recs) == before


def test_keysort_longer_companion_keeps_its_tail():
    keys = np.array([3, 1, 2], dtype=np.int64)
    recs = np.array([30, 10, 20, 99, 98], dtype=np.int64)
    seekcore.keysort(keys, recs)
    assert keys.tolist() == [1, 2, 3]
    assert recs.tolist() == [10, 20, 30, 99, 98]


@pytest.mark.parametrize("keys,expected", [
    (np.array([np.nan, 1.0, -np.inf, np.nan, 0.0]), [-np.inf, 0.0, 1.0, np.nan, np.nan]),
    (np.array([-1.0, 2.0, -2.0, 1.0], dtype=np.float16), [1.0, 2.0, -1.0, -2.0]),
    (np.array([1, -1, 0], dtype=np.int8), [-1, 0, 1]),
    (np.array([255, 0, 7], dtype=np.uint8), [0, 7, 255]),
    (np.array([True, False, True]), [False, True, True]),
    (np.array([b"b", b"abc", b"a", b"ab"], dtype="S3"), [b"a", b"ab", b"abc", b"b"]),
])
def test_keysort_documented_orders(keys, expected):
    recs = np.arange(len(keys), dtype=np.int16)
    orig = keys.copy()
    seekcore.keysort(keys, recs)
    assert equal_keys(keys, np.array(expected, dtype=keys.dtype))
    assert equal_keys(orig[recs], keys)


def test_keysort_two_dimensional_keys_sort_in_memory_order():
    keys = np.array([[5, 4, 3], [2, 1, 0]], dtype=np.int32)
    recs = np.arange(6, dtype=np.int64)
    seekcore.keysort(keys, recs)
    assert keys.ravel().tolist() == [0, 1, 2, 3, 4, 5]
    assert recs.tolist() == [5, 4, 3, 2, 1, 0]


def test_keysort_all_equal_keys_permutes_records():
    keys = np.zeros(1000, dtype=np.float64)
    recs = np.arange(1000, dtype=np.int64)
    seekcore.keysort(keys, recs)
    assert sorted(recs.tolist()) == list(range(1000))


@pytest.mark.parametrize("dtype", ["c8", "c16", "O", "U3", "M8[s]", "m8[s]", "i4,i4", "q", "Q"])
def test_keysort_refuses_unknown_types_untouched(dtype):
    keys = np.zeros(4, dtype=dtype)
    recs = np.array([4, 3, 2, 1], dtype=np.int64)
    k0 = keys.copy()
    with pytest.raises(ValueError, match="^Unknown array datatype$"):
        seekcore.keysort(keys, recs)
    assert recs.tolist() == [4, 3, 2, 1]
    assert (keys == k0).all()


def _bad_companions():
    n = 8
    ro = np.arange(n, dtype=np.int64)
    ro.flags.writeable = False
    return [
        ("short", np.arange(n - 1, dtype=np.int64), ValueError),
        ("None", None, TypeError),
        ("strided", np.arange(2 * n, dtype=np.int64)[::2], ValueError),
        ("readonly", ro, ValueError),
        ("zero-size records", np.zeros(n, dtype=[]), ValueError),
        ("list", list(range(n)), TypeError),
    ]


@pytest.mark.parametrize("what,recs,exc", _bad_companions(), ids=[c[0] for c in _bad_companions()])
@in_child
def test_keysort_checks_its_companion(what, recs, exc):
    keys = np.arange(8, dtype=np.int64)[::-1].copy()
    with pytest.raises(exc):
        seekcore.keysort(keys, recs)
    assert keys.tolist() == list(range(8))[::-1]


@in_child
def test_keysort_checks_its_keys():
    recs = np.arange(8, dtype=np.int64)
    with pytest.raises(TypeError, match="Argument 'array1' has incorrect type"):
        seekcore.keysort([1, 2], recs)
    with pytest.raises(TypeError):
        seekcore.keysort(None, recs)
    with pytest.raises(ValueError):
        seekcore.keysort(np.arange(16, dtype=np.int64)[::2], recs)


@in_child
def test_keysort_unaligned_arrays():
    # Views at an odd byte offset: keys and records are moved as bytes, never as
    # misaligned machine words.
    n = 500
    rng = np.random.default_rng(3)
    kbuf = np.zeros(n * 8 + 1, dtype=np.uint8)
    rbuf = np.zeros(n * 8 + 1, dtype=np.uint8)
    keys = kbuf[1:].view(np.float64)
    recs = rbuf[1:].view(np.int64)
    assert not keys.flags.aligned and not recs.flags.aligned
    keys[:] = rng.normal(size=n)
    recs[:] = np.arange(n)
    orig = keys.copy()
    seekcore.keysort(keys, recs)
    assert (np.diff(keys) >= 0).all() and (orig[recs] == keys).all()


def test_keysort_keyword_arguments():
    k = np.array([2, 1], dtype=np.int64)
    r = np.array([20, 10], dtype=np.int64)
    seekcore.keysort(array2=r, array1=k)
    assert k.tolist() == [1, 2] and r.tolist() == [10, 20]
    with pytest.raises(TypeError):
        seekcore.keysort(k)


def test_keysort_large_presorted_and_reversed_in_child():
    # Degenerate inputs for a quicksort: the spans set aside stay few.
    code = (
        "import numpy as np\n"
        "from vellix import seekcore\n"
        "for k in (np.arange(300000.0), np.arange(300000.0)[::-1].copy(), np.tile([1.0, 0.0], 150000)):\n"
        "    r = np.arange(len(k), dtype=np.int64); o = k.copy()\n"
        "    seekcore.keysort(k, r)\n"
        "    assert (np.diff(k) >= 0).all() and (o[r] == k).all()\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)


# ---------------------------------------------------------------- _bisect_left / _bisect_right

@pytest.mark.parametrize("seed", range(20))
def test_bisect_matches_bisect_module(seed):
    rng = np.random.default_rng(seed)
    a = sorted(rng.integers(0, 10, size=rng.integers(1, 30)).tolist())
    for x in range(-1, 12):
        for hi in range(0, len(a) + 1):
            exp_l = 0 if x <= a[0] else hi if a[-1] < x else bisect.bisect_left(a, x, 0, hi)
            exp_r = 0 if x < a[0] else hi if a[-1] <= x else bisect.bisect_right(a, x, 0, hi)
            assert seekcore._bisect_left(a, x, hi) == exp_l
            assert seekcore._bisect_right(a, x, hi) == exp_r
        assert seekcore._bisect_left(a, x, len(a)) == bisect.bisect_left(a, x)
        assert seekcore._bisect_right(a, x, len(a)) == bisect.bisect_right(a, x)


@pytest.mark.parametrize("a,x,hi,left,right", [
    ([1, 2, 2, 3], 2, 4, 1, 3),
    ([1, 2, 2, 3], 0, 4, 0, 0),
    ([1, 2, 2, 3], 5, 4, 4, 4),
    ([1, 2, 2, 3], 5, -7, -7, -7),       # the end test returns hi unchanged
    ([1, 2, 2, 3], 5, 99, 99, 99),
    ([1, 2, 2, 3], 2, 0, 0, 0),
    ([1, 2, 2, 3], 2, 2.9, 1, 2),         # hi through int(): truncated
    ([1.0, 2.0, 3.0], float("nan"), 3, 0, 3),
    (np.array([1, 2, 2, 3]), 2, 4, 1, 3),
])
def test_bisect_edge_cases(a, x, hi, left, right):
    assert seekcore._bisect_left(a, x, hi) == left
    assert seekcore._bisect_right(a, x, hi) == right
    assert seekcore._bisect_left(a=a, x=x, hi=hi) == left


@pytest.mark.parametrize("a,x,hi,exc", [
    ([], 1, 0, IndexError),
    ([1, 2, 3], 2, 10, IndexError),       # a[mid] beyond the end
    ([1, 2], 1, 2 ** 31, OverflowError),
    ([1, 2], 1, "3", TypeError),
    ([1, 2], 1, None, TypeError),
    (np.array([[1, 2], [3, 4]]), 2, 2, ValueError),  # truth of an array comparison
])
def test_bisect_errors_propagate(a, x, hi, exc):
    with pytest.raises(exc):
        seekcore._bisect_left(a, x, hi)
    with pytest.raises(exc):
        seekcore._bisect_right(a, x, hi)


def test_bisect_too_large_hi_message():
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        seekcore._bisect_left([1], 1, 2 ** 40)


def test_bisect_docstrings():
    assert seekcore._bisect_left.__doc__.startswith(
        "Return the index where to insert item x in list a, assuming a is sorted.\n\n"
        "  The return value i is such that all e in a[:i] have e < x, and all e in\n")
    assert seekcore._bisect_right.__doc__.endswith("beyond the rightmost x already there.\n\n  ")


def reference_keysort(keys, recs):
    """The documented quicksort (median of three, insertion sort for spans of 16 keys or
    fewer) with the NaN-aware less-than, on Python lists: the order equal keys end in."""
    def lt(a, b):
        return a < b or (b != b and a == a)

    def exchange(p, q):
        keys[p], keys[q] = keys[q], keys[p]
        recs[p], recs[q] = recs[q], recs[p]

    stack, first, last = [], 0, len(keys) - 1
    while True:
        while last - first > 15:
            mid = first + (last - first) // 2
            if lt(keys[mid], keys[first]):
                exchange(mid, first)
            if lt(keys[last], keys[mid]):
                exchange(last, mid)
            if lt(keys[mid], keys[first]):
                exchange(mid, first)
            pivot = keys[mid]
            exchange(mid, last - 1)
            i, j = first, last - 1
            while True:
                i += 1
                while lt(keys[i], pivot):
                    i += 1
                j -= 1
                while lt(pivot, keys[j]):
                    j -= 1
                if i >= j:
                    break
                exchange(i, j)
            exchange(i, last - 1)
            if i - first < last - i:
                stack.append((i + 1, last))
                last = i - 1
            else:
                stack.append((first, i - 1))
                first = i + 1
        for k in range(first + 1, last + 1):
            key, rec, p = keys[k], recs[k], k
            while p > first and lt(key, keys[p - 1]):
                keys[p], recs[p] = keys[p - 1], recs[p - 1]
                p -= 1
            keys[p], recs[p] = key, rec
        if not stack:
            return keys, recs
        first, last = stack.pop()


@pytest.mark.parametrize("dtype", ["f4", "f8"])
@pytest.mark.parametrize("n", [5, 16, 17, 40, 300])
def test_keysort_moves_nan_records_as_documented(dtype, n):
    rng = np.random.default_rng(n)
    keys = rng.integers(-3, 4, size=n).astype(dtype)
    keys[rng.random(n) < 0.3] = np.nan
    keys[::11] = np.inf
    recs = np.arange(n, dtype=np.int64)
    want_keys, want_recs = reference_keysort(keys.tolist(), recs.tolist())
    seekcore.keysort(keys, recs)
    np.testing.assert_array_equal(keys, np.array(want_keys, dtype))
    assert recs.tolist() == want_recs
