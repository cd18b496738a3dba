"""NumCache: operation sequences against an ordered-dict LRU model, the native method list
other modules call, and the checks on what callers hand in."""

import random

import numpy as np
import pytest

from oracles.keepcore_models import NumLRU
from oracles.keepcore_native import Native, field, set_field
from vellix import keepcore

SLOTSIZE = 3
DTYPE = np.dtype("<i8")

# (DISABLE_EVERY_CYCLES, ENABLE_EVERY_CYCLES, LOWEST_HIT_RATIO)
DEFAULT = None  # the values of vellix.parameters
EAGER = (1, 3, 0.5)  # decide at every measurement, force on every third
NEVER_OFF = (1, 1, 0.5)  # a disable decision is always overridden at once


def row(key, version=0):
    return np.array([key % 1009, version, -(key % 997)], dtype=DTYPE)


@pytest.fixture
def tuning(monkeypatch):
    def apply(params):
        if params is not None:
            for name, value in zip(("DISABLE_EVERY_CYCLES", "ENABLE_EVERY_CYCLES",
                                    "LOWEST_HIT_RATIO"), params):
                monkeypatch.setattr(keepcore, name, value)
        return (keepcore.DISABLE_EVERY_CYCLES, keepcore.ENABLE_EVERY_CYCLES,
                keepcore.LOWEST_HIT_RATIO)
    return apply


def run_sequence(nslots, params, ops):
    """Runs ops on a NumCache and on the model; compares every result and the text form."""
    cache = keepcore.NumCache((nslots, SLOTSIZE), DTYPE, "rows")
    model = NumLRU(nslots, params)
    versions = {}
    failed_sets = 0
    states = set()
    for step, (op, key) in enumerate(ops):
        where = f"step {step}: {op} {key}"
        if op == "set":
            versions[key] = versions.get(key, 0) + 1
            data = row(key, versions[key])
            try:
                expected = model.set(key, data.tobytes())
            except ZeroDivisionError:
                with pytest.raises(ZeroDivisionError, match="float division"):
                    cache.setitem(key, data, 0)
                failed_sets += 1
                continue
            assert cache.setitem(key, data, 0) == expected, where
        elif op == "look":
            assert cache.getslot(key) == model.getslot(key), where
        elif op == "get":  # how rowcore and seekcore read: lookup, then the row on a hit
            slot = cache.getslot(key)
            assert slot == model.getslot(key), where
            if slot >= 0:
                out = np.full(SLOTSIZE, 99, dtype=DTYPE)
                assert cache.getitem(slot, out, 0) is None
                assert out.tobytes() == model.get(slot), where
        states.add(model.probe.disabled)
        assert repr(cache) == ("<rows(<class 'vellix.keepcore.NumCache'>)\n  "
                               + model.repr_tail(SLOTSIZE, DTYPE.itemsize)), where
    return cache, model, failed_sets, states


def s(*keys):
    """Stores as a reader does: a lookup first, then the set."""
    return [x for k in keys for x in (("look", k), ("set", k))]


def raw(*keys):
    return [("set", k) for k in keys]


def g(*keys):
    return [("get", k) for k in keys]


def lk(*keys):
    return [("look", k) for k in keys]


SEQUENCES = {
    # slots fill in order; the next new key replaces the oldest
    "fill-then-replace": (3, NEVER_OFF, s(1, 2, 3) + g(1, 2, 3) + s(4) + g(1, 2, 3, 4)),
    # a hit refreshes its slot: 1 survives, 2 goes
    "hit-refreshes": (3, NEVER_OFF, s(1, 2, 3) + g(1) + s(4) + g(1, 2, 3, 4)),
    # a lookup alone does not refresh
    "lookup-does-not-refresh": (3, NEVER_OFF, s(1, 2, 3) + lk(1) + s(4) + g(1, 2, 3, 4)),
    # keys cycle through the slots many times (slot numbers wrap around)
    "wrap-around": (3, NEVER_OFF, [x for k in range(20) for x in s(k) + g(k - 2)]),
    # a key stored again is refreshed in its own slot, never held twice
    "store-again": (3, NEVER_OFF, s(1, 2, 3, 1) + g(1) + s(4, 5) + g(1, 2, 3, 4, 5)),
    # keys at the ends of the 64-bit range, -1 included
    "extreme-keys": (2, NEVER_OFF, s(-1, 2**63 - 1) + g(-1, 2**63 - 1) + s(-2**63)
                     + g(-1, 2**63 - 1, -2**63)),
    # one slot
    "single-slot": (1, NEVER_OFF, s(1) + g(1) + s(2) + g(1, 2) + s(1) + g(1, 2)),
    # no slots: lookups count, sets do not
    "no-slots": (0, DEFAULT, lk(1) + raw(1, 2, 3, 4) + g(1)),
    # misses only: the probe turns the cache off, sets then forget every key,
    # and the forced re-enable brings it back
    "disable-and-enable": (2, EAGER, [x for k in range(30) for x in g(k) + s(k)]),
    # good hit ratio: stays on
    "stays-enabled": (3, EAGER, s(1, 2) + [x for k in range(12) for x in g(1, 2) + s(10 + k)]),
    # a measurement without lookups fails every set until a lookup is counted
    "measure-without-lookups": (2, EAGER, raw(1, 2, 3, 4) + lk(1) + raw(5)),
}


@pytest.mark.parametrize("name", SEQUENCES)
def test_sequence_matches_model(name, tuning):
    nslots, params, ops = SEQUENCES[name]
    _, _, failed_sets, states = run_sequence(nslots, tuning(params), ops)
    # only the sequence built for it measures without a lookup
    assert (failed_sets > 0) == (name == "measure-without-lookups")
    assert (True in states) == name.startswith("disable")


@pytest.mark.parametrize("params", [DEFAULT, EAGER, (2, 5, 0.3)], ids=["default", "eager", "mixed"])
@pytest.mark.parametrize("seed", range(4))
def test_random_reads_match_model(seed, params, tuning):
    rng = random.Random(seed)
    ops = []
    for _ in range(1500):
        key = rng.choice([rng.randrange(6), rng.randrange(40)])
        ops += [("get", key)] if rng.random() < 0.5 else [("get", key), ("set", key)]
    run_sequence(rng.choice([1, 4, 7]), tuning(params), ops)


def test_disabling_set_forgets_keys(tuning):
    tuning(EAGER)
    c = keepcore.NumCache((2, SLOTSIZE), DTYPE, "c")
    assert c.setitem(1, row(1), 0) == 0 and c.setitem(2, row(2), 0) == 1
    assert c.getslot(7) == -1
    # third set: measurement with ratio 0 < 0.5 disables; nothing stored, keys forgotten
    assert c.setitem(3, row(3), 0) == -1
    assert "disabled? 1" in repr(c) and "0 slots used" in repr(c)
    assert c.getslot(1) == -1 and c.getslot(2) == -1


def test_shape_caps_slots_and_reads_dtype():
    c = keepcore.NumCache((100000, 8), np.float32, "big")
    assert len(c) == 65535
    assert field(c, "cachedata").shape == (65536, 8)
    assert field(c, "cachedata").dtype == np.float32
    assert (field(c, "itemsize"), field(c, "slotsize")) == (4, 8)
    assert (field(c, "cachekeys") == -1).all() and field(c, "cachekeys").dtype == np.int64


def test_fresh_repr_shows_nan():
    c = keepcore.NumCache((4, 2), np.float64, "fresh")
    assert repr(c) == ("<fresh(<class 'vellix.keepcore.NumCache'>)\n  (4 maxslots, 0 slots used, "
                       "0.062 KB cachesize,\n  hit ratio: nan, disabled? 0)>\n  ")
    assert type(c).__doc__ == "Least-Recently-Used (LRU) cache specific for Numerical data."


def test_pickling_refused():
    import pickle
    c = keepcore.NumCache((2, 2), np.float64, "p")
    with pytest.raises(TypeError, match=r"self\.ratimes,self\.rcache,self\.rkeys cannot be"):
        pickle.dumps(c)


# ---------------------------------------------------------------- native method list


def test_native_list_as_rowcore_uses_it():
    c = keepcore.NumCache((2, SLOTSIZE), DTYPE, "native")
    n = Native(c)
    buf = np.zeros(2 * SLOTSIZE, dtype=DTYPE)  # rowcore hands in an advanced address
    src = np.concatenate([row(0), row(5)])
    assert n.getslot_(5) == -1
    assert n.setitem_(5, src.ctypes.data + SLOTSIZE * DTYPE.itemsize, 0) == 0
    slot = n.getslot_(5)
    assert slot == 0
    assert n.getitem_(slot, buf.ctypes.data + SLOTSIZE * DTYPE.itemsize, 0) is None
    assert (buf[SLOTSIZE:] == row(5)).all() and (buf[:SLOTSIZE] == 0).all()
    # seekcore: a hit hands out the row's address
    addr = n.getitem1_(slot)
    assert np.ctypeslib.as_array((np.ctypeslib.ctypes.c_int64 * SLOTSIZE).from_address(addr)
                                 ).tolist() == row(5).tolist()
    # start counts items of the cache's dtype
    assert n.setitem_(6, src.ctypes.data, 1) == 1
    c.getitem(1, buf, 0)
    assert buf[:SLOTSIZE].tolist() == src[1:1 + SLOTSIZE].tolist()


def test_getrowaddr_and_spare_row():
    c = keepcore.NumCache((3, 4), np.float64, "rows")
    n = Native(c)
    base = field(c, "cachedata").ctypes.data
    assert n.getrowaddr_(0) == base
    assert n.getrowaddr_(2) == base + 2 * 32
    assert n.getrowaddr_(-1) == base + 3 * 32  # the spare row after the last slot
    with pytest.raises(IndexError):
        n.getrowaddr_(4)


def test_setitem1_chooses_slots_without_copying():
    c = keepcore.NumCache((2, 1), np.int64, "s1")
    n = Native(c)
    assert [n.setitem1_(k) for k in (10, 11)] == [0, 1]
    assert field(c, "cachekeys").tolist() == [10, 11]
    assert n.getslot_(10) == 0  # the coming measurement needs a lookup
    n.getitem1_(0)  # 10 used last
    assert n.setitem1_(12) == 1
    assert c.getslot(11) == -1 and c.getslot(12) == 1


def test_sequence_counter_restarts_at_largest_value():
    c = keepcore.NumCache((3, 1), np.int64, "wrap")
    n = Native(c)
    for k in range(3):
        c.setitem(k, np.array([k]), 0)
    set_field(c, "seqn", 2**63 - 1)
    assert n.incseqn() == 1
    assert field(c, "atimes").tolist() == [2**63 - 1] * 3
    assert field(c, "seqn") == 1
    # the next stamp counts as older than every slot: ties among the rest go to index order
    assert c.getslot(1) == 1
    c.getitem(1, np.zeros(1, np.int64), 0)
    assert field(c, "atimes").tolist() == [2**63 - 1, 2, 2**63 - 1]
    assert c.setitem(9, np.array([9]), 0) == 1


# ---------------------------------------------------------------- bad input


@pytest.fixture
def filled():
    c = keepcore.NumCache((3, 4), np.float64, "bad")
    c.setitem(1, np.arange(4.0), 0)
    return c


BAD_BUFFERS = [
    ("none", None, 0, TypeError, "nparr"),
    ("list", [0.0] * 4, 0, TypeError, "nparr"),
    ("short", np.zeros(3), 0, ValueError, "no room"),
    ("offset-past-end", np.zeros(8), 5, ValueError, "no room"),
    ("negative-start", np.zeros(8), -1, ValueError, "no room"),
    ("huge-start", np.zeros(8), 2**62, ValueError, "no room"),
    ("strided", np.zeros(8)[::2], 0, ValueError, "contiguous"),
    ("objects", np.zeros(4, dtype=object), 0, TypeError, "Python objects"),
]


@pytest.mark.parametrize("op", ["setitem", "getitem"])
@pytest.mark.parametrize("case", BAD_BUFFERS, ids=[b[0] for b in BAD_BUFFERS])
def test_bad_buffers_raise(filled, op, case):
    _, arr, start, exc, text = case
    before = repr(filled)
    with pytest.raises(exc, match=text):
        getattr(filled, op)(0 if op == "getitem" else 5, arr, start)
    assert repr(filled) == before  # nothing counted, nothing stored


def test_read_only_buffer_refused_for_getitem(filled):
    out = np.zeros(4)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        filled.getitem(0, out, 0)
    assert filled.setitem(2, out, 0) == 1  # reading from it is fine


def test_buffer_of_other_dtype_is_bytes(filled):
    out = np.zeros(32, dtype=np.uint8)  # 4 float64 = 32 bytes
    filled.getitem(0, out, 0)
    assert (out.view(np.float64) == np.arange(4.0)).all()
    with pytest.raises(ValueError):
        filled.getitem(0, out, 1)  # start counts 8-byte items


@pytest.mark.parametrize("nslot", [-1, -3, 3, 2**40, -2**63])
def test_slot_out_of_range_raises(filled, nslot):
    with pytest.raises(IndexError):
        filled.getitem(nslot, np.zeros(4), 0)
    n = Native(filled)
    with pytest.raises(IndexError):
        n.getitem1_(nslot)
    with pytest.raises(IndexError):
        n.getitem_(nslot, np.zeros(4).ctypes.data, 0)


def test_native_null_buffer_raises(filled):
    n = Native(filled)
    with pytest.raises(ValueError):
        n.setitem_(7, None, 0)
    with pytest.raises(ValueError):
        n.getitem_(0, None, 0)
    with pytest.raises(ValueError):
        n.setitem_(7, np.zeros(4).ctypes.data, -1)


@pytest.mark.parametrize("args, exc", [
    (((-1, 4), np.float64, "n"), ValueError),
    (((4,), np.float64, "n"), IndexError),
    (((4.0, 4), np.float64, "n"), TypeError),
    (((4, 4), object, "n"), TypeError),
    (((4, -2), np.float64, "n"), ValueError),
    (((4, 4), np.float64), TypeError),
    (((4, 4), np.float64, "n", 1), TypeError),
])
def test_bad_construction_raises(args, exc):
    with pytest.raises(exc):
        keepcore.NumCache(*args)


def test_negative_slots_message():
    with pytest.raises(ValueError, match=r"^Negative number \(-1\) of slots!$"):
        keepcore.NumCache((-1, 4), np.float64, "n")


def test_key_out_of_int64_raises(filled):
    with pytest.raises(OverflowError):
        filled.setitem(2**63, np.zeros(4), 0)
    with pytest.raises(OverflowError):
        filled.getslot(-2**63 - 1)


def test_unconstructed_or_reconstructed_caches_are_safe():
    class Lazy(keepcore.NumCache):
        def __init__(self):  # never runs NumCache's construction
            pass

    lazy = Lazy()
    assert lazy.getslot(1) == -1 and lazy.setitem(1, np.zeros(1), 0) == -1
    with pytest.raises(IndexError):
        lazy.getitem(0, np.zeros(1), 0)
    with pytest.raises(ValueError):
        Native(lazy).getrowaddr_(-1)
    # BaseCache's construction run again by hand replaces the slot count: the rows go
    c = keepcore.NumCache((2, 4), np.float64, "c")
    c.setitem(1, np.ones(4), 0)
    keepcore.BaseCache.__init__(c, 1000, "c")
    assert len(c) == 1000 and c.getslot(1) == -1
    assert c.setitem(2, np.ones(4), 0) == -1
    with pytest.raises(IndexError):
        c.getitem(999, np.zeros(4), 0)
    # and a failed reconstruction leaves no rows behind either
    with pytest.raises(TypeError):
        c.__init__((5, 4), object, "c")
    assert c.setitem(2, np.ones(4), 0) == -1


def test_keywords_and_subclass():
    class Sub(keepcore.NumCache):
        pass

    c = Sub(shape=(2, 2), dtype=np.int32, name="sub")
    a = np.array([7, 8], dtype=np.int32)
    assert c.setitem(key=3, nparr=a, start=0) == 0
    assert c.getslot(key=3) == 0
    out = np.zeros(2, np.int32)
    c.getitem(nslot=0, nparr=out, start=0)
    assert out.tolist() == [7, 8]
    assert field(c, "vtab") == field(keepcore.NumCache((1, 1), np.int8, "x"), "vtab")
    with pytest.raises(TypeError, match="unexpected keyword"):
        c.getslot(kee=3)
