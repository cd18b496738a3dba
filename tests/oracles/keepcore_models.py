"""Reference models of the keepcore caches: plain Python ordered-dict LRUs with the same
capacity rules and the same hit-ratio probe, to run operation sequences against.

Where the caches break ties with NumPy (the ten largest sizes of the object cache), the
model asks NumPy too, so both must choose alike.
"""

from __future__ import annotations

from collections import OrderedDict

import numpy as np


class Probe:
    """The hit-ratio probe: counts sets, lookups and hits, measures once per nslots + 1 sets."""

    def __init__(self, nslots, disable_every, enable_every, lowest):
        self.nslots = nslots
        self.disable_every, self.enable_every, self.lowest = disable_every, enable_every, lowest
        self.setcount = self.getcount = self.containscount = 0
        self.disablecycles = self.enablecycles = 0
        self.nprobes = 0.0
        self.ratios = 0.0
        self.disabled = False
        self.counted = False

    def count_set(self):
        if self.counted:
            self.counted = False
        else:
            self.setcount += 1

    def couldenable(self):
        if self.nslots == 0:
            return 0
        self.setcount += 1
        self.counted = True
        return int(not self.disabled or self.setcount == self.nslots)

    def measure(self):
        """True when the cache may store after this set."""
        if self.setcount <= self.nslots:
            return not self.disabled
        self.disablecycles += 1
        self.enablecycles += 1
        self.nprobes += 1
        if self.containscount == 0:
            raise ZeroDivisionError("float division")
        ratio = self.getcount / self.containscount
        self.ratios += ratio
        self.setcount = self.getcount = self.containscount = 0
        if not self.disabled and self.disablecycles >= self.disable_every:
            self.disabled = ratio < self.lowest
            self.disablecycles = 0
        if self.enablecycles >= self.enable_every:
            self.disabled = False
            self.enablecycles = 0
        return not self.disabled

    def shown_ratio(self):
        if self.nprobes > 0:
            return self.ratios / self.nprobes
        if self.containscount > 0:
            return self.getcount / self.containscount
        return float("nan")


class NumLRU:
    """Rows of bytes under int keys; new keys fill slots 0, 1, ... then replace the least
    recently stored-or-hit key in its slot.  While the probe keeps the cache off, a set
    stores nothing and forgets every key."""

    def __init__(self, nslots, params):
        self.nslots = min(nslots, 65535)
        self.probe = Probe(self.nslots, *params)
        self.rows = OrderedDict()  # key -> [slot, row]; first = least recently used
        self.filled = 0

    def set(self, key, row):
        if self.nslots == 0:
            return -1
        self.probe.count_set()
        if not self.probe.measure():
            if self.filled:
                self.rows.clear()
                self.filled = 0
            return -1
        if key in self.rows:  # stored again: refreshed in its own slot
            self.rows[key][1] = row
            self.rows.move_to_end(key)
            return self.rows[key][0]
        if self.filled < self.nslots:
            slot = self.filled
            self.filled += 1
        else:
            _, (slot, _) = self.rows.popitem(last=False)
        self.rows[key] = [slot, row]
        return slot

    def getslot(self, key):
        self.probe.containscount += 1
        if self.filled == 0 or key not in self.rows:
            return -1
        return self.rows[key][0]

    def get(self, slot):
        key = next(k for k, (s, _) in self.rows.items() if s == slot)
        self.probe.getcount += 1
        self.rows.move_to_end(key)
        return self.rows[key][1]

    def repr_tail(self, slotsize, itemsize):
        kb = self.nslots * slotsize * itemsize / 1024
        return (f"({self.nslots} maxslots, {self.filled} slots used, {kb:.3f} KB cachesize,\n"
                f"  hit ratio: {self.probe.shown_ratio():.3f}, "
                f"disabled? {int(self.probe.disabled)})>\n  ")


class ObjLRU:
    """Objects under any keys, bounded by slots and by the total of their sizes.

    `order` holds every slot from least to most recently stamped (store or hit); slots never
    used come first, by index.  A store goes to the slot that was first in `order` when the
    previous store ended; when the object does not fit, the least recently used of the ten
    largest objects (NumPy's argsort decides among equal sizes) is removed until it does.
    """

    def __init__(self, nslots, maxcachesize, params):
        self.nslots, self.max = nslots, maxcachesize
        self.probe = Probe(nslots, *params)
        self._reset()

    def _reset(self):
        n = self.nslots
        self.order = OrderedDict((s, None) for s in range(n))
        self.never = set(range(n))
        self.sizes = np.zeros(n, dtype=np.int64)
        self.slots = [None] * n  # (key, value)
        self.keys = {}  # key -> slot
        self.next = 0
        self.cachesize = 0

    def _stamp(self, slot):
        self.order.move_to_end(slot)
        self.never.discard(slot)

    def _remove(self, slot):
        if self.slots[slot] is not None:
            key = self.slots[slot][0]
            self.slots[slot] = None
            del self.keys[key]
            self.cachesize -= int(self.sizes[slot])
            self.sizes[slot] = 0

    def _rank(self, slot):
        return -1 if slot in self.never else list(self.order).index(slot)

    def _victim(self):
        while True:
            ten = [int(s) for s in np.argsort(self.sizes)[-10:]]
            slot = min(ten, key=self._rank)  # first of the ten among equal times
            if self.slots[slot] is not None:
                return slot
            if self.sizes[slot] > 0:
                self.sizes[slot] = 0
                continue
            used = [s for s in ten if self.slots[s] is not None]
            if not used:
                used = [s for s in range(self.nslots) if self.slots[s] is not None]
            return min(used, key=self._rank)

    def set(self, key, value, size):
        if size < 0:
            raise ValueError
        if self.nslots == 0:
            return -1
        self.probe.count_set()
        if size > self.max:
            return -1
        if not self.probe.measure():
            self._reset()
            return -1
        slot = self.next
        self._remove(slot)
        if key in self.keys:
            self._remove(self.keys[key])
        while self.cachesize + size > self.max:
            self._remove(self._victim())
        self._stamp(slot)
        self.sizes[slot] = size
        self.slots[slot] = (key, value)
        self.keys[key] = slot
        self.cachesize += size
        self.next = next(iter(self.order))
        return slot

    def getslot(self, key):
        if self.nslots == 0:
            return -1
        self.probe.containscount += 1
        return self.keys.get(key, -1)

    def get(self, slot):
        self.probe.getcount += 1
        self._stamp(slot)
        return self.slots[slot][1]

    def repr_tail(self):
        return (f"({self.nslots} maxslots, {self.next} slots used, "
                f"{self.cachesize / 1024:.3f} KB cachesize,\n"
                f"  hit ratio: {self.probe.shown_ratio():.3f}, "
                f"disabled? {int(self.probe.disabled)})>\n  ")
