"""NaN-aware comparisons and bisection: NaN sorts after everything and equal to NaN."""

import bisect
import math
import random

import numpy as np
import pytest

from vellix import kitcore

NAN = float("nan")

FUNCS = ["nan_aware_lt", "nan_aware_le", "nan_aware_gt", "nan_aware_ge"]
PAIRS = [(1.0, NAN), (NAN, 1.0), (NAN, NAN), (1.0, 1.0), (1.0, 2.0)]
TABLE = {
    "nan_aware_lt": [True, False, False, False, True],
    "nan_aware_le": [True, False, True, True, True],
    "nan_aware_gt": [False, True, False, False, False],
    "nan_aware_ge": [False, True, True, True, False],
}


def key_nan_last(x):
    return (1, 0.0) if x != x else (0, x)


@pytest.mark.parametrize("name", FUNCS)
def test_comparison_table(name):
    fn = getattr(kitcore, name)
    assert [bool(fn(a, b)) for a, b in PAIRS] == TABLE[name]
    assert [bool(fn(b=b, a=a)) for a, b in PAIRS] == TABLE[name]


@pytest.mark.parametrize("name", FUNCS)
def test_comparisons_agree_with_nan_last_order(name):
    values = [NAN, -1.5, 0.0, 2.0, math.inf, -math.inf]
    op = {"nan_aware_lt": lambda x, y: x < y, "nan_aware_le": lambda x, y: x <= y,
          "nan_aware_gt": lambda x, y: x > y, "nan_aware_ge": lambda x, y: x >= y}[name]
    fn = getattr(kitcore, name)
    for a in values:
        for b in values:
            assert bool(fn(a, b)) == op(key_nan_last(a), key_nan_last(b)), (a, b)


def test_result_is_the_last_comparison_object():
    a, b = np.float64(1.0), np.float64(2.0)
    assert type(kitcore.nan_aware_lt(a, b)) is np.bool_
    # a < b is false, b != b is false: that object is the answer.
    assert kitcore.nan_aware_lt(2.0, 1.0) is False

    class Weird:
        def __lt__(self, other):
            return 0
        def __ne__(self, other):
            return "yes"
        def __eq__(self, other):
            return [1]
    # 0 is false, "yes" is true, so the chain ends at a == a.
    assert kitcore.nan_aware_lt(Weird(), Weird()) == [1]


def test_comparison_errors_propagate():
    with pytest.raises(TypeError):
        kitcore.nan_aware_lt(1.0, "x")
    with pytest.raises(ValueError):
        kitcore.nan_aware_lt(np.array([1.0, 2.0]), np.array([2.0, 1.0]))
    with pytest.raises(TypeError):
        kitcore.nan_aware_le(1.0)


def test_bisect_examples():
    seq = [1.0, 2.0, 2.0, NAN]
    assert kitcore.bisect_left(seq, 2.0) == 1
    assert kitcore.bisect_right(seq, 2.0) == 3
    assert kitcore.bisect_left(seq, NAN) == 3
    assert kitcore.bisect_right(seq, NAN) == 4
    assert kitcore.bisect_left([], NAN) == 0


@pytest.mark.parametrize("seed", range(5))
def test_bisect_against_python_bisect(seed):
    rng = random.Random(seed)
    values = [rng.choice([NAN, rng.randint(-5, 5) / 2]) for _ in range(rng.randint(0, 40))]
    ordered = sorted(values, key=key_nan_last)
    keys = [key_nan_last(v) for v in ordered]
    for x in [NAN, -10.0, 10.0] + [rng.randint(-6, 6) / 2 for _ in range(10)]:
        assert kitcore.bisect_left(ordered, x) == bisect.bisect_left(keys, key_nan_last(x))
        assert kitcore.bisect_right(ordered, x) == bisect.bisect_right(keys, key_nan_last(x))
    # NumPy arrays and scalars work the same way.
    arr = np.array(ordered, dtype=np.float64)
    for x in [np.float64(NAN), np.float64(0.5)]:
        assert kitcore.bisect_left(arr, x) == bisect.bisect_left(keys, key_nan_last(float(x)))


def test_bisect_on_integers_matches_bisect():
    seq = list(range(0, 100, 3))
    for x in range(-2, 102):
        assert kitcore.bisect_left(seq, x) == bisect.bisect_left(seq, x)
        assert kitcore.bisect_right(seq, x) == bisect.bisect_right(seq, x)


def test_bisect_lo_is_checked_but_not_used():
    for lo in (0, 2, 10):
        assert kitcore.bisect_left([1, 2, 3], 3, lo) == 2
    assert kitcore.bisect_right(a=[1, 2, 3], x=1, lo=3) == 1
    with pytest.raises(TypeError, match="^an integer is required$"):
        kitcore.bisect_left([1, 2, 3], 3, "x")
    with pytest.raises(OverflowError, match="^value too large to convert to int$"):
        kitcore.bisect_left([1, 2, 3], 3, 2 ** 31)


def test_bisect_errors_propagate():
    with pytest.raises(TypeError):
        kitcore.bisect_left(5, 1)
    with pytest.raises(TypeError):
        kitcore.bisect_left([1, "a", 3], 2)


def test_bisect_docs():
    assert kitcore.bisect_left.__doc__ == (
        "Return the index where to insert item x in list a, assuming a is sorted.\n\n"
        "  The return value i is such that all e in a[:i] have e < x, and all e in\n"
        "  a[i:] have e >= x.  So if x already appears in the list, i points just\n"
        "  before the leftmost x already there.\n\n  ")
    assert kitcore.bisect_right.__doc__ == (
        "Return the index where to insert item x in list a, assuming a is sorted.\n\n"
        "  The return value i is such that all e in a[:i] have e <= x, and all e in\n"
        "  a[i:] have e > x.  So if x already appears in the list, i points just\n"
        "  beyond the rightmost x already there.\n\n  ")


def test_bisect_does_not_look_up_the_module_attribute(monkeypatch):
    monkeypatch.setattr(kitcore, "nan_aware_lt", lambda a, b: True)
    assert kitcore.bisect_left([1.0, 2.0, NAN], 1.5) == 1
