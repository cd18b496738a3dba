"""The 24 exported typed bisection functions of vellix.seekcore, called by name through
ctypes, against np.searchsorted ('left' and 'right') on the same values."""

import ctypes
import subprocess

import numpy as np
import pytest

from vellix import seekcore

LIB = ctypes.CDLL(seekcore.__file__)

# suffix: (stored dtype, ctypes type of x)
SUFFIXES = {
    "b": (np.int8, ctypes.c_int64), "ub": (np.uint8, ctypes.c_int64),
    "s": (np.int16, ctypes.c_int64), "us": (np.uint16, ctypes.c_int64),
    "i": (np.int32, ctypes.c_int64), "ui": (np.uint32, ctypes.c_uint32),
    "ll": (np.int64, ctypes.c_int64), "ull": (np.uint64, ctypes.c_uint64),
    "e": (np.uint16, ctypes.c_double), "f": (np.float32, ctypes.c_double),
    "d": (np.float64, ctypes.c_double), "g": (np.longdouble, ctypes.c_longdouble),
}


def fn(side, suffix):
    f = getattr(LIB, "bisect_%s_%s" % (side, suffix))
    f.restype = ctypes.c_int32
    f.argtypes = [ctypes.c_void_p, SUFFIXES[suffix][1], ctypes.c_int32, ctypes.c_int32]
    return f


def test_exactly_the_24_functions_are_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", seekcore.__file__], check=True,
                         capture_output=True, text=True).stdout
    names = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
    expected = sorted(["PyInit_seekcore"] + ["bisect_%s_%s" % (side, s) for s in SUFFIXES
                                              for side in ("left", "right")])
    assert names == expected


def values_for(suffix, rng, n):
    dt = SUFFIXES[suffix][0]
    if suffix == "e":  # float16 patterns, searched as unsigned integers
        return np.sort(rng.integers(0, 1 << 16, size=n, dtype=np.uint16))
    if suffix == "ull":
        v = rng.integers(0, 2 ** 64 - 1, size=n, dtype=np.uint64, endpoint=True)
        v[: n // 2] = rng.integers(2 ** 63, 2 ** 64 - 1, size=n // 2, dtype=np.uint64, endpoint=True)
        return np.sort(v)
    if np.dtype(dt).kind in "iu":
        info = np.iinfo(dt)
        return np.sort(rng.integers(info.min, info.max, size=n, dtype=dt, endpoint=True))
    v = (rng.normal(size=n) * 100).astype(dt)
    if n >= 3:
        v[:3] = -np.inf, np.inf, -0.0
    return np.sort(v)


def probes(suffix, a):
    """Limits below, inside, between, equal to and above the values."""
    dt = SUFFIXES[suffix][0]
    out = set()
    for v in a[:: max(1, len(a) // 7)]:
        out.add(v.item())
    if np.dtype(dt).kind == "f":
        out |= {float(a[0]) - 1, float(a[-1]) + 1, 0.0, 0.5, -0.5}
    else:
        lo, hi = int(a[0]), int(a[-1])
        out |= {lo, hi, (lo + hi) // 2, (lo + hi) // 2 + 1}
        if suffix not in ("ui", "ull"):
            out |= {lo - 1, hi + 1, -300, 300}
        elif lo > 0:
            out.add(lo - 1)
    if suffix in ("ull",):
        out |= {2 ** 63, 2 ** 63 + 1, 2 ** 64 - 1}
    return sorted(out)


@pytest.mark.parametrize("suffix", list(SUFFIXES))
@pytest.mark.parametrize("n", [1, 2, 7, 64, 1000])
def test_bisect_matches_searchsorted(suffix, n):
    rng = np.random.default_rng(n)
    a = values_for(suffix, rng, n)
    left, right = fn("left", suffix), fn("right", suffix)
    cmp_dtype = {"e": np.float64, "f": np.float64, "g": np.longdouble}.get(suffix)
    for offset in (0, n // 3):
        run = a[offset:]
        hi = len(run)
        ref = run.astype(cmp_dtype) if cmp_dtype else run
        for x in probes(suffix, a):
            if suffix in ("b", "ub", "s", "us", "i"):
                ref_x = np.int64(x)
                cmp = ref.astype(np.int64)
            else:
                cmp = ref
                ref_x = np.array(x, dtype=cmp.dtype) if not (suffix == "ull" and x < 0) else None
            ptr = a.ctypes.data
            assert left(ptr, x, hi, offset) == np.searchsorted(cmp, ref_x, "left"), (x, offset)
            assert right(ptr, x, hi, offset) == np.searchsorted(cmp, ref_x, "right"), (x, offset)


@pytest.mark.parametrize("suffix", ["e", "f", "d", "g"])
def test_bisect_nan_limit(suffix):
    a = values_for(suffix, np.random.default_rng(1), 50)
    assert fn("left", suffix)(a.ctypes.data, float("nan"), 50, 0) == 0
    assert fn("right", suffix)(a.ctypes.data, float("nan"), 50, 0) == 50


@pytest.mark.parametrize("suffix", list(SUFFIXES))
def test_bisect_short_runs(suffix):
    a = np.array([5, 9], dtype=SUFFIXES[suffix][0])
    left, right = fn("left", suffix), fn("right", suffix)
    assert left(None, 5, 0, 0) == 0 and right(None, 5, 0, 0) == 0  # nothing read
    assert [left(a.ctypes.data, x, 1, 0) for x in (4, 5, 6)] == [0, 0, 1]
    assert [right(a.ctypes.data, x, 1, 0) for x in (4, 5, 6)] == [0, 1, 1]
    assert [left(a.ctypes.data, x, 1, 1) for x in (8, 9, 10)] == [0, 0, 1]


def test_bisect_half_patterns_order_negatives_last():
    # 1.0, 2.0, -0.0, -1.0 as patterns: negative numbers order after positive ones.
    a = np.array([1.0, 2.0, -0.0, -1.0], dtype=np.float16).view(np.uint16)
    assert (np.diff(a.astype(np.int64)) > 0).all()
    left = fn("left", "e")
    assert left(a.ctypes.data, 15360.0, 4, 0) == 0   # 1.0
    assert left(a.ctypes.data, 16384.0, 4, 0) == 1   # 2.0
    assert left(a.ctypes.data, 32768.0, 4, 0) == 2   # -0.0
    assert fn("right", "e")(a.ctypes.data, 65535.0, 4, 0) == 4


_A = np.zeros(3)


@pytest.mark.parametrize("call, text", [
    (lambda: seekcore.keysort(), "keysort() takes exactly 2 positional arguments (0 given)"),
    (lambda: seekcore.keysort(_A), "keysort() takes exactly 2 positional arguments (1 given)"),
    (lambda: seekcore.keysort(array2=_A), "keysort() takes exactly 2 positional arguments (0 given)"),
    (lambda: seekcore.keysort(_A, _A, _A), "keysort() takes exactly 2 positional arguments (3 given)"),
    (lambda: seekcore.keysort(_A, _A, keys=_A), "keysort() got an unexpected keyword argument 'keys'"),
    (lambda: seekcore.keysort(_A, _A, array1=_A),
     "keysort() got multiple values for keyword argument 'array1'"),
    (lambda: seekcore._bisect_left([1], 1),
     "_bisect_left() takes exactly 3 positional arguments (2 given)"),
    (lambda: seekcore._bisect_right([1], hi=1),
     "_bisect_right() takes exactly 3 positional arguments (1 given)"),
    (lambda: seekcore._bisect_left([1], 1, 1, 1),
     "_bisect_left() takes exactly 3 positional arguments (4 given)"),
    (lambda: seekcore._bisect_right([1], 1, lo=0),
     "_bisect_right() got an unexpected keyword argument 'lo'"),
    (lambda: seekcore._bisect_left([1], 1, 1, x=2),
     "_bisect_left() got multiple values for keyword argument 'x'"),
])
def test_argument_errors_use_the_usual_texts(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == text
