"""ObjectCache and ObjectNode: operation sequences against an ordered-dict LRU model with the
same slot and size rules, the native method list, and the checks on what callers hand in."""

import os
import pickle
import random
import subprocess
import sys

import numpy as np
import pytest

from oracles.keepcore_models import ObjLRU
from oracles.keepcore_native import Native, field
from vellix import keepcore

DEFAULT = None
EAGER = (1, 3, 0.5)
NEVER_OFF = (1, 1, 0.5)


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


def run_sequence(nslots, maxsize, params, ops):
    cache = keepcore.ObjectCache(nslots, maxsize, "objs")
    model = ObjLRU(nslots, maxsize, params)
    seen = set()
    failed_sets = 0
    states = set()
    for step, (op, key, *rest) in enumerate(ops):
        where = f"step {step}: {op} {key} {rest}"
        seen.add(key)
        if op == "set":
            value = ("value", key, step)
            try:
                expected = model.set(key, value, rest[0])
            except ZeroDivisionError:
                with pytest.raises(ZeroDivisionError, match="float division"):
                    cache.setitem(key, value, rest[0])
                failed_sets += 1
                continue
            assert cache.setitem(key, value, rest[0]) == expected, where
        elif op == "look":
            assert cache.getslot(key) == model.getslot(key), where
        elif op == "get":
            slot = cache.getslot(key)
            assert slot == model.getslot(key), where
            if slot >= 0:
                assert cache.getitem(slot) == model.get(slot), where
        states.add(model.probe.disabled)
        assert repr(cache) == ("<objs(<class 'vellix.keepcore.ObjectCache'>)\n  "
                               + model.repr_tail()), where
        assert {k for k in seen if k in cache} == set(model.keys), where
        assert field(cache, "sizes").tolist() == model.sizes.tolist(), where
    return cache, model, failed_sets, states


def s(*items):
    """Stores as a reader does: a lookup first, then the set."""
    return [x for k, size in items for x in (("look", k), ("set", k, size))]


def raw(*items):
    return [("set", k, size) for k, size in items]


def g(*keys):
    return [("get", k) for k in keys]


def lk(*keys):
    return [("look", k) for k in keys]


BIG = 10**9
SEQUENCES = {
    # a, b, c take slots 0..2; after a hit on a (slot 0), d still replaces a, then e replaces b
    "slot-choice-ignores-hits-between-stores": (
        3, BIG, NEVER_OFF,
        s(("a", 1), ("b", 1), ("c", 1)) + g("a") + s(("d", 1), ("e", 1)) + g(*"abcde")),
    "wrap-around": (3, BIG, NEVER_OFF, [x for k in range(15) for x in s((k, 1)) + g(k - 1)]),
    # sizes bound the cache: the least recently used of the largest objects goes
    "size-bounded": (5, 100, NEVER_OFF,
                     s(("a", 30), ("b", 40), ("c", 20)) + g("a") + s(("d", 50))
                     + g("a", "b", "c", "d") + s(("e", 100)) + g("a", "b", "c", "d", "e")),
    # more than ten objects of equal size: NumPy's argsort picks the ten candidates
    "ties-among-equal-sizes": (14, 130, NEVER_OFF,
                               s(*[(k, 10) for k in range(13)]) + g(0, 5, 12, 3)
                               + s(("x", 25), ("y", 10), ("z", 40)) + g(*range(13), "x", "y", "z")),
    # an object larger than the whole cache is refused (and its set counted)
    "too-large": (3, 50, EAGER, s(("a", 10), ("big", 51)) + lk("a") + s(("b", 50))
                  + g("a", "big", "b")),
    # zero-size objects: eviction picks that land on empty slots must still end
    "eviction-terminates": (3, 10, NEVER_OFF,
                            s(("z1", 0), ("z2", 0), ("a", 10), ("b", 10), ("c", 0), ("d", 10))
                            + g("z1", "z2", "a", "b", "c", "d")),
    "eviction-terminates-many-slots": (16, 10, NEVER_OFF,
                                       s(*[(k, 0) for k in range(12)]) + s(("a", 10), ("b", 10))
                                       + g(*range(12), "a", "b")),
    # a key stored again keeps one node: its older slot is emptied
    "store-again": (3, 100, NEVER_OFF, s(("a", 10), ("b", 10), ("a", 30)) + g("a", "b")
                    + s(("c", 10), ("d", 10)) + g("a", "b", "c", "d")),
    "single-slot": (1, 100, NEVER_OFF, s(("a", 5)) + g("a") + s(("b", 5)) + g("a", "b")),
    "no-slots": (0, 100, DEFAULT, lk("a") + s(("a", 1)) + g("a")),
    # misses only: disabled, every set clears the whole cache; re-enabled it fills the
    # slots in order again
    "disable-clear-enable": (3, 100, EAGER, [x for k in range(30) for x in g(k) + s((k, 5))]),
    "stays-enabled": (4, 100, EAGER, s(("a", 1), ("b", 1))
                      + [x for k in range(10) for x in g("a", "b") + s((k, 1))]),
    "measure-without-lookups": (2, 100, EAGER, raw(("a", 1), ("b", 1), ("c", 1), ("d", 1))
                                + lk("a") + raw(("e", 1))),
}


@pytest.mark.parametrize("name", SEQUENCES)
def test_sequence_matches_model(name, tuning):
    nslots, maxsize, params, ops = SEQUENCES[name]
    _, _, failed_sets, states = run_sequence(nslots, maxsize, tuning(params), ops)
    # only the sequence built for it measures without a lookup
    assert (failed_sets > 0) == (name == "measure-without-lookups")
    assert (True in states) == name.startswith("disable")


@pytest.mark.parametrize("params", [DEFAULT, EAGER, NEVER_OFF], ids=["default", "eager", "on"])
@pytest.mark.parametrize("seed", range(4))
def test_random_sequences_match_model(seed, params, tuning):
    rng = random.Random(seed)
    nslots = rng.choice([1, 3, 12, 20])
    maxsize = rng.choice([40, 100, 400])
    ops = []
    for _ in range(800):
        key = rng.choice([rng.randrange(5), rng.randrange(30), f"s{rng.randrange(10)}"])
        r = rng.random()
        if r < 0.45:
            ops.append(("get", key))
        elif r < 0.55:
            ops.append(("look", key))
        else:
            ops += [("get", key), ("set", key, rng.choice([0, 1, 5, 10, 10, 20, 35, 41]))]
    run_sequence(nslots, maxsize, tuning(params), ops)


def test_size_pressure_keeps_total_within_bound():
    c = keepcore.ObjectCache(12, 100, "p")
    for k in range(12):
        c.setitem(k, k, 8)
        c.getslot(k)
    assert c.setitem("big", "B", 90) >= 0
    assert field(c, "cachesize") <= 100
    assert field(c, "cachesize") == sum(field(c, "sizes").tolist())
    assert "big" in c


def test_mru_lookup_answers_without_the_dict():
    c = keepcore.ObjectCache(3, 100, "m")
    c.setitem("a", 1, 1)
    assert field(c, "mrunode") is field(c, "keynodes")["a"]
    field(c, "keynodes").clear()  # only the most recent node can still be found
    assert c.getslot("a") == 0
    assert c.getslot("b") == -1


def test_membership_follows_removal():
    c = keepcore.ObjectCache(2, 100, "in")
    n = Native(c)
    c.setitem("a", 1, 1)
    assert "a" in c
    n.removeslot_(0)
    assert "a" not in c and c.getslot("a") == -1
    assert field(c, "cachesize") == 0 and field(c, "mrunode") is None


def test_clearcache_starts_over():
    c = keepcore.ObjectCache(3, 100, "cl")
    n = Native(c)
    for k in "abc":
        c.getslot(k)
        c.setitem(k, k, 7)
    assert n.clearcache_() is None
    assert not any(k in c for k in "abc")
    assert field(c, "atimes").tolist() == [0, 0, 0] and field(c, "sizes").tolist() == [0, 0, 0]
    # fills in order, evicting nothing
    assert [c.getslot(k) + c.setitem(k, k, 1) for k in "xyz"] == [-1, 0, 1]
    assert all(k in c for k in "xyz")


def test_text_forms_and_docs():
    c = keepcore.ObjectCache(4, 2048, "t")
    assert repr(c) == ("<t(<class 'vellix.keepcore.ObjectCache'>)\n  (4 maxslots, 0 slots used, "
                       "0.000 KB cachesize,\n  hit ratio: nan, disabled? 0)>\n  ")
    c.setitem("k", [1, 2], 1536)
    assert "1.500 KB cachesize" in repr(c)
    assert repr(keepcore.ObjectNode("k", [1], 3)) == (
        "<<class 'vellix.keepcore.ObjectNode'> k (slot #3) => [1]>")
    assert keepcore.ObjectCache.__doc__ == (
        "Least-Recently-Used (LRU) cache specific for python objects.")
    assert keepcore.ObjectNode.__doc__ == "Record of a cached value. Not for public consumption."
    with pytest.raises(TypeError, match=r"self\.ratimes,self\.rsizes cannot be converted"):
        pickle.dumps(c)


class Tagged(keepcore.ObjectNode):
    pass


@pytest.mark.parametrize("cls", [keepcore.ObjectNode, Tagged])
def test_objectnode_pickles(cls):
    node = cls(("k", 1), {"v": [1, 2]}, 7)
    if cls is Tagged:
        node.extra = "kept"
    for protocol in (0, 2, pickle.HIGHEST_PROTOCOL):
        back = pickle.loads(pickle.dumps(node, protocol))
        assert type(back) is cls and repr(back) == repr(node)
        if cls is Tagged:
            assert back.extra == "kept"


# ---------------------------------------------------------------- native method list


def test_native_setitem_as_rowcore_uses_it():
    c = keepcore.ObjectCache(2, 100, "seq")
    n = Native(c)
    coords = [np.int64(3), np.int64(9)]
    assert n.setitem_(("q", 1), coords, 8 * len(coords)) == 0
    slot = n.getslot_(("q", 1))
    assert n.getitem_(slot) is coords
    assert n.updateslot_(1, 5, "u", "U") is None
    assert c.getitem(c.getslot("u")) == "U"


@pytest.mark.parametrize("nslot, exc, text", [
    (2, AssertionError, "Attempting to remove beyond cache capacity."),
    (10**12, AssertionError, "Attempting to remove beyond cache capacity."),
    (-1, IndexError, "out of range"),
])
def test_removeslot_out_of_range_raises(nslot, exc, text):
    c = keepcore.ObjectCache(2, 100, "r")
    with pytest.raises(exc, match=text):
        Native(c).removeslot_(nslot)


@pytest.mark.parametrize("nslot, exc", [(2, AssertionError), (-1, IndexError), (-3, IndexError)])
def test_updateslot_out_of_range_raises(nslot, exc):
    c = keepcore.ObjectCache(2, 100, "u")
    with pytest.raises(exc):
        Native(c).updateslot_(nslot, 1, "k", "v")
    assert "k" not in c


@pytest.mark.parametrize("nslot", [-1, -2, 2, 1, 2**62])
def test_getitem_bad_slot_raises(nslot):
    c = keepcore.ObjectCache(2, 100, "g")
    c.setitem("a", 1, 1)  # slot 0 holds "a", slot 1 is empty
    before = repr(c)
    with pytest.raises(IndexError):
        c.getitem(nslot)
    with pytest.raises(IndexError):
        Native(c).getitem_(nslot)
    assert repr(c) == before


def test_negative_size_raises():
    c = keepcore.ObjectCache(2, 100, "n")
    with pytest.raises(ValueError, match="Negative object size"):
        c.setitem("a", 1, -5)
    with pytest.raises(ValueError):
        Native(c).updateslot_(0, -1, "a", 1)
    assert field(c, "cachesize") == 0 and "a" not in c


def test_unhashable_key_raises_and_leaves_cache_sound():
    c = keepcore.ObjectCache(1, 100, "h")
    c.setitem("a", 1, 10)
    c.getslot("a")
    with pytest.raises(TypeError):
        c.setitem(["list"], 2, 10)
    assert "a" in c and c.getitem(c.getslot("a")) == 1  # nothing was evicted for it
    assert field(c, "cachesize") == 10
    assert c.setitem("b", 2, 10) == 0 and "b" in c and "a" not in c


def test_key_equality_errors_propagate():
    class Bad:
        def __hash__(self):
            return 1

        def __eq__(self, other):
            raise RuntimeError("no comparing")

    c = keepcore.ObjectCache(2, 100, "e")
    c.setitem(Bad(), 1, 1)
    with pytest.raises(RuntimeError, match="no comparing"):
        c.getslot(Bad())


def test_values_dropped_during_update_may_reenter():
    c = keepcore.ObjectCache(2, 10, "re")

    class Noisy:
        def __del__(self):
            c.getslot("x")  # runs while the cache removes this object

    c.setitem("n", Noisy(), 10)
    c.getslot("n")
    assert c.setitem("x", 1, 10) >= 0 and "x" in c and "n" not in c


@pytest.mark.parametrize("args, exc", [
    ((-1, 10, "n"), ValueError),
    ((1.5, 10, "n"), TypeError),
    ((1, "10", "n"), TypeError),
    ((1, 10), TypeError),
])
def test_bad_construction_raises(args, exc):
    with pytest.raises(exc):
        keepcore.ObjectCache(*args)


def test_unconstructed_or_reconstructed_caches_are_safe():
    class Lazy(keepcore.ObjectCache):
        def __init__(self):
            pass

    lazy = Lazy()
    assert lazy.setitem("a", 1, 1) == -1 and lazy.getslot("a") == -1 and "a" not in lazy
    with pytest.raises(IndexError):
        lazy.getitem(0)
    assert Native(lazy).clearcache_() is None
    c = keepcore.ObjectCache(2, 100, "c")
    c.setitem("a", 1, 1)
    keepcore.BaseCache.__init__(c, 50, "c")  # replaces the slot count under the cache
    assert c.setitem("b", 1, 1) == -1 and "a" not in c
    with pytest.raises(IndexError):
        c.getitem(40)


def test_capacity_checks_without_assertions():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    code = ("import sys; sys.path.insert(0, 'tests')\n"
            "from oracles.keepcore_native import Native\n"
            "from vellix import keepcore\n"
            "n = Native(keepcore.ObjectCache(2, 10, 'o'))\n"
            "for call in (lambda: n.removeslot_(2), lambda: n.updateslot_(5, 1, 'k', 'v')):\n"
            "    try:\n"
            "        call()\n"
            "    except Exception as e:\n"
            "        print(type(e).__name__)\n")
    r = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                       cwd=root, env=dict(os.environ, PYTHONPATH=root), timeout=120)
    assert r.stdout.split() == ["IndexError", "IndexError"], r.stderr
