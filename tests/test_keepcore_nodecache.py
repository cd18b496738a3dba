"""NodeCache: operation sequences against a plain list of (path, node) entries, path
comparison rules, pickling and the native method list."""

import pickle
import random

import pytest

from oracles.keepcore_native import Native, field
from vellix import keepcore


class ListModel:
    """Entries in store order; a full cache drops the earliest; lookups find the newest."""

    def __init__(self, nslots):
        self.nslots = nslots
        self.entries = []

    def set(self, path, node):
        if self.nslots == 0:
            return
        if len(self.entries) == self.nslots:
            del self.entries[0]
        self.entries.append((path, node))

    def find(self, path):
        for i in range(len(self.entries) - 1, -1, -1):
            if self.entries[i][0] == path:
                return i
        return -1

    def pop(self, path):
        i = self.find(path)
        if i < 0:
            raise KeyError(path)
        return self.entries.pop(i)[1]


def run_sequence(nslots, ops):
    cache, model = keepcore.NodeCache(nslots), ListModel(nslots)
    for step, (op, path) in enumerate(ops):
        where = f"step {step}: {op} {path}"
        if op == "set":
            node = object()
            cache[path] = node
            model.set(path, node)
        elif op == "pop":
            try:
                expected = model.pop(path)
            except KeyError:
                with pytest.raises(KeyError) as info:
                    cache.pop(path)
                assert info.value.args == (path,), where
            else:
                assert cache.pop(path) is expected, where
        elif op == "popd":
            expected = model.pop(path) if model.find(path) >= 0 else "dflt"
            assert cache.pop(path, "dflt") is expected, where
        assert (path in cache) == (model.find(path) >= 0), where
        assert len(cache) == len(model.entries), where
        assert list(cache) == [p for p, _ in model.entries], where
    return cache


SEQUENCES = {
    "drops-earliest": (2, [("set", "a"), ("set", "b"), ("set", "c"), ("pop", "a")]),
    "stored-twice": (3, [("set", "a"), ("set", "a"), ("pop", "a"), ("pop", "a"), ("pop", "a")]),
    "pop-middle": (4, [("set", p) for p in "abcd"] + [("pop", "b"), ("set", "e"), ("set", "f"),
                                                        ("popd", "a"), ("popd", "zz")]),
    "no-slots": (0, [("set", "a"), ("pop", "a"), ("popd", "a")]),
    "one-slot": (1, [("set", "a"), ("set", "b"), ("popd", "a"), ("pop", "b"), ("set", "c")]),
    "bytes-paths": (3, [("set", b"/a"), ("set", b"/b"), ("pop", b"/a"), ("set", b"/c")]),
}


@pytest.mark.parametrize("name", SEQUENCES)
def test_sequence_matches_model(name):
    run_sequence(*SEQUENCES[name])


@pytest.mark.parametrize("seed", range(5))
def test_random_sequence_matches_model(seed):
    rng = random.Random(seed)
    ops = [(rng.choice(["set", "set", "pop", "popd"]), f"/g{rng.randrange(8)}")
           for _ in range(600)]
    run_sequence(rng.choice([1, 3, 6]), ops)


def test_iteration_walks_a_copy():
    c = keepcore.NodeCache(5)
    for p in "abcd":
        c[p] = p.upper()
    seen = []
    for p in c:
        seen.append(p)
        c.pop(p)
    assert seen == list("abcd") and len(c) == 0


def test_bytes_compare_up_to_first_zero_byte():
    c = keepcore.NodeCache(3)
    c[b"/a\x00junk"] = 1
    assert b"/a" in c and bytearray(b"/a\x00other") in c
    assert b"/ab" not in c
    assert c.pop(b"/a") == 1


@pytest.mark.parametrize("stored, lookup", [(b"/a", "/a"), ("/a", b"/a"), (1, "/a"), (1, b"/a"),
                                            (b"/a", 1)])
def test_mixed_path_kinds_raise(stored, lookup):
    c = keepcore.NodeCache(2)
    c[stored] = "node"
    with pytest.raises(TypeError):
        lookup in c
    with pytest.raises(TypeError):
        c.pop(lookup, "default")  # the TypeError is not turned into the default


def test_newer_match_found_before_incomparable_entry():
    c = keepcore.NodeCache(3)
    c[b"/old"] = 1
    c["/new"] = 2
    assert "/new" in c  # found before the bytes entry is reached


def test_subscript_rules():
    c = keepcore.NodeCache(2)
    c["/a"] = 1
    with pytest.raises(NotImplementedError,
                       match=r"^Subscript deletion not supported by vellix\.keepcore\.NodeCache$"):
        del c["/a"]
    with pytest.raises(TypeError, match="not subscriptable"):
        c["/a"]


def test_text_form_attributes_and_marker():
    c = keepcore.NodeCache(7)
    c["/x"] = 1
    assert repr(c) == "<<class 'vellix.keepcore.NodeCache'> (1 elements)>"
    assert c.nslots == 7
    with pytest.raises(AttributeError):
        c.nslots = 3
    assert type(keepcore.NodeCache._NodeCache__marker) is object
    with pytest.raises(KeyError):  # the marker itself means "no default"
        c.pop("/missing", keepcore.NodeCache._NodeCache__marker)
    assert keepcore.NodeCache.__doc__ == "Least-Recently-Used (LRU) cache for Quarnel nodes."


def test_pop_keywords():
    c = keepcore.NodeCache(2)
    c["/a"] = 1
    assert c.pop(path="/zz", d=5) == 5
    assert c.pop("/a", d=None) == 1
    with pytest.raises(TypeError):
        c.pop()
    with pytest.raises(TypeError):
        c.pop("/a", 1, 2)


class Sub(keepcore.NodeCache):
    pass


@pytest.mark.parametrize("cls", [keepcore.NodeCache, Sub])
@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_pickle_round_trip(cls, protocol):
    c = cls(3)
    for p in ["/a", "/b", "/c", "/d"]:
        c[p] = p * 2
    if cls is Sub:
        c.tag = "kept"
    back = pickle.loads(pickle.dumps(c, protocol))
    assert type(back) is cls and list(back) == ["/b", "/c", "/d"] and back.nslots == 3
    assert back.pop("/c") == "/c/c"
    back["/e"] = 1
    back["/f"] = 2
    assert list(back) == ["/d", "/e", "/f"]
    if cls is Sub:
        assert back.tag == "kept"


INCONSISTENT = r"^NodeCache state is inconsistent$"


@pytest.mark.parametrize("state, exc, text", [
    ((5, [], 3, []), ValueError, INCONSISTENT),              # count disagrees with the lists
    ((1, [1], 3, [1, 2]), ValueError, INCONSISTENT),         # lists of different lengths
    ((4, [1] * 4, 3, ["p"] * 4), ValueError, INCONSISTENT),  # more entries than slots
    ((1, [1], -1, ["p"]), ValueError, INCONSISTENT),
    ((1, (1,), 3, ("p",)), TypeError, r"^NodeCache state: nodes and paths must be lists$"),
    (("x", [1], 3, ["p"]), TypeError, "integer"),
    ((1, [1], 3), TypeError, r"^NodeCache state must be a \(nextslot, nodes, nslots, paths\) "
                             r"tuple$"),
])
def test_bad_pickle_state_raises(state, exc, text):
    c = keepcore.NodeCache(3)
    with pytest.raises(exc, match=text):
        c.__setstate__(state)
    assert len(c) == 0  # the cache was left as it was
    c["/ok"] = 1
    assert "/ok" in c


@pytest.mark.parametrize("arg, exc, text", [
    (-1, ValueError, r"^Negative number \(-1\) of slots!$"),
    (-2.5, ValueError, r"^Negative number \(-2.5\) of slots!$"),
    (2.5, TypeError, None),
    ("3", TypeError, None),
])
def test_bad_construction_raises(arg, exc, text):
    with pytest.raises(exc, match=text):
        keepcore.NodeCache(arg)


def test_native_methods():
    c = keepcore.NodeCache(2)
    n = Native(c)
    assert n.setitem("/a", "A") is None and n.setitem("/b", "B") is None
    assert n.getslot("/b") == 1 and n.getslot("/zz") == -1
    assert n.cpop("/a") == "A" and list(c) == ["/b"]
    with pytest.raises(KeyError):
        n.cpop("/a")
    with pytest.raises(TypeError):
        n.getslot(b"/b")
    assert field(c, "nextslot") == 1 and field(c, "nodes") == ["B"]


def test_unconstructed_cache_is_safe():
    class Lazy(keepcore.NodeCache):
        def __init__(self):
            pass

    lazy = Lazy()
    lazy["/a"] = 1  # no slots: nothing stored
    assert "/a" not in lazy
    assert lazy.pop("/a", 0) == 0
    with pytest.raises(TypeError):
        list(lazy)
    with pytest.raises(TypeError):
        len(lazy)
