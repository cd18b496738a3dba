"""Costs of NumCache and ObjectCache against an OrderedDict LRU doing the same work.

Each case runs the operations a reader performs (a lookup, then the row or object on a hit;
on a miss, a store that evicts the least recently used entry) on the keepcore cache and on a
plain Python LRU over collections.OrderedDict (the peer), in the same process on the same
keys, alternating.  Printed: time per operation, medians (min-max), and the ratio vellix /
peer (below 1: vellix is faster).

The last column, "call floor", is the ratio the same loop reaches when each cache call is
replaced by a call of the built-in dict.get on a dict of the same keys: what the
interpreter's own cost of calling into C leaves for any cache driven through these calls.  A
case whose ratio is close to that floor spends its time in the calls, not in the cache.
"""

from __future__ import annotations

import os
import sys
import time
from collections import OrderedDict

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import line, median, print_header, print_intro  # noqa: E402
from vellix import keepcore  # noqa: E402  (the in-place build of this checkout)

NSLOTS = 128
SLOTSIZE = 128  # float64 items per row: 1 KiB rows
OPS = 20000
REPEAT = 15


class RowLRU:
    """Rows of numbers by int key, least recently used dropped when full."""

    def __init__(self, nslots):
        self.nslots = nslots
        self.rows = OrderedDict()

    def get(self, key, out):
        row = self.rows.get(key)
        if row is None:
            return False
        self.rows.move_to_end(key)
        out[:] = row
        return True

    def set(self, key, data):
        if len(self.rows) >= self.nslots:
            self.rows.popitem(last=False)
        self.rows[key] = data.copy()


class ObjectLRU:
    """Objects by key, bounded by a slot count and a total size."""

    _missing = object()

    def __init__(self, nslots, maxsize):
        self.nslots, self.maxsize, self.total = nslots, maxsize, 0
        self.items = OrderedDict()

    def get(self, key):
        item = self.items.get(key, self._missing)
        if item is self._missing:
            return self._missing
        self.items.move_to_end(key)
        return item[0]

    def set(self, key, value, size):
        if size > self.maxsize:
            return
        while len(self.items) >= self.nslots or self.total + size > self.maxsize:
            _, (_, old) = self.items.popitem(last=False)
            self.total -= old
        self.items[key] = (value, size)
        self.total += size


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def compare(py, native, floor):
    """Seconds per operation of the three, each repetition, run in turn so that load on the
    machine hits them alike."""
    times = ([], [], [])
    for _ in range(REPEAT):
        for fn, runs in zip((py, native, floor), times):
            runs.append(timed(fn) / OPS)
    return times


def call_floors(hot, cold, nslots, arg):
    """Loops shaped like the cache loops, with dict.get calls in place of the cache calls."""
    dget = {k: k for k in range(nslots)}.get

    def hit():
        for k in hot:
            slot = dget(k)
            if slot >= 0:
                dget(slot, arg)

    def miss():
        for k in cold:
            dget(k)

    def store():
        for k in cold:
            if dget(k, -1) < 0:
                dget(k, arg)

    return hit, miss, store


def num_cases():
    data = np.arange(SLOTSIZE, dtype=np.float64)
    out = np.empty(SLOTSIZE, dtype=np.float64)
    hot = list(range(NSLOTS)) * (OPS // NSLOTS)
    cold = list(range(10**6, 10**6 + OPS))

    def fresh():
        c = keepcore.NumCache((NSLOTS, SLOTSIZE), np.float64, "bench")
        lru = RowLRU(NSLOTS)
        for k in range(NSLOTS):
            c.getslot(k)
            c.setitem(k, data, 0)
            lru.set(k, data)
        return c, lru

    c, lru = fresh()

    def nc_hit():
        getslot, getitem = c.getslot, c.getitem
        for k in hot:
            slot = getslot(k)
            if slot >= 0:
                getitem(slot, out, 0)

    def py_hit():
        get = lru.get
        for k in hot:
            get(k, out)

    def nc_miss():
        getslot = c.getslot
        for k in cold:
            getslot(k)

    def py_miss():
        get = lru.get
        for k in cold:
            get(k, out)

    def nc_store():  # miss, then store with eviction
        getslot, setitem = c.getslot, c.setitem
        for k in cold:
            if getslot(k) < 0:
                setitem(k, data, 0)

    def py_store():
        get, put = lru.get, lru.set
        for k in cold:
            if not get(k, out):
                put(k, data)

    fl_hit, fl_miss, fl_store = call_floors(hot, cold, NSLOTS, out)
    yield "NumCache get hit", *compare(py_hit, nc_hit, fl_hit)
    yield "NumCache get miss", *compare(py_miss, nc_miss, fl_miss)
    yield "NumCache miss + set", *compare(py_store, nc_store, fl_store)
    assert c.getslot(cold[-1]) >= 0 and "disabled? 0" in repr(c)


def obj_cases():
    value = list(range(16))
    hot = list(range(NSLOTS)) * (OPS // NSLOTS)
    cold = list(range(10**6, 10**6 + OPS))
    c = keepcore.ObjectCache(NSLOTS, 10**9, "bench")
    lru = ObjectLRU(NSLOTS, 10**9)
    for k in range(NSLOTS):
        c.getslot(k)
        c.setitem(k, value, 128)
        lru.set(k, value, 128)
    missing = ObjectLRU._missing

    def oc_hit():
        getslot, getitem = c.getslot, c.getitem
        for k in hot:
            slot = getslot(k)
            if slot >= 0:
                getitem(slot)

    def py_hit():
        get = lru.get
        for k in hot:
            get(k)

    def oc_miss():
        getslot = c.getslot
        for k in cold:
            getslot(k)

    def py_miss():
        get = lru.get
        for k in cold:
            get(k)

    def oc_store():
        getslot, setitem = c.getslot, c.setitem
        for k in cold:
            if getslot(k) < 0:
                setitem(k, value, 128)

    def py_store():
        get, put = lru.get, lru.set
        for k in cold:
            if get(k) is missing:
                put(k, value, 128)

    fl_hit, fl_miss, fl_store = call_floors(hot, cold, NSLOTS, value)
    yield "ObjectCache get hit", *compare(py_hit, oc_hit, fl_hit)
    yield "ObjectCache get miss", *compare(py_miss, oc_miss, fl_miss)
    yield "ObjectCache miss + set", *compare(py_store, oc_store, fl_store)
    assert cold[-1] in c and "disabled? 0" in repr(c)


def main():
    # Keep both caches enabled whatever the hit ratio, so every miss really stores.
    keepcore.LOWEST_HIT_RATIO = 0.0
    print_intro(f"Caches: keepcore against an OrderedDict LRU; {NSLOTS} slots, {OPS} operations"
                f" a run, rows of {SLOTSIZE} float64; times per operation", REPEAT)
    print_header("keepcore caches; peer: OrderedDict LRU", extra="call floor")
    for name, py, native, floor in [*num_cases(), *obj_cases()]:
        print(line(name, native, py, extra=f"{median(floor) / median(py):.2f}"))


if __name__ == "__main__":
    main()
