"""Column indexes: sorted copies of a column that answer range queries without a scan.

An index of a column of n values keeps, in a hidden group of the file:

- ``sorted`` / ``indices``: rows ("slices") of `slicesize` values of the column, each
  sorted with `keysort`, and the row numbers of the values in the same order;
- ``ranges``: the first and last sorted value of every slice;
- ``bounds``: for every slice, the first value of each of its chunks of `chunksize`
  values but the first (the values the searches bisect to find a chunk);
- ``sortedLR`` / ``indicesLR``: the last, shorter slice.

String columns are indexed too: they are sorted in NumPy's order (the native string sort
stops at a NUL byte, NumPy's comparisons do not) and searched a slice at a time with the
bisections of `vellix.seekcore` over the bounds and one sorted chunk.

NaNs are left out: no range holds them, and sorted runs without them keep every search
exact (the searches compare by IEEE rules, under which a NaN is neither below nor above a
limit).

A query ``lo <= col <= hi`` searches every slice with the native typed range search of
`vellix.seekcore` (two bisections per slice, over cached bounds rows and sorted chunks)
and then reads only the row numbers it found::

    >>> import numpy as np, vellix
    >>> from vellix.index import create_index
    >>> with vellix.open_file("data.h5", "w") as f:
    ...     a = f.create_array("/", "x", obj=np.random.default_rng(0).normal(size=100_000))
    ...     idx = create_index(a)
    ...     rows = idx.get_where_list(lo=0.5, hi=0.6)

The index of a node named ``x`` lives in the group ``_i_x`` next to it, one subgroup per
indexed column (``values`` for a one-dimensional array), and is found again with
`open_index` after the file is reopened.  An index goes stale when its column changes:
`Index.check_fresh` compares the number of rows it was built for with the owner's, and
writers mark it dirty (`Index.mark_dirty`); a stale index refuses to answer
(`StaleIndexError`) instead of answering wrongly.  A write beside a build (another thread's,
once the build has read the column) leaves the new index stale too.

An index is checked as it opens, before any of its arrays is read: the attributes, the stored
types, shapes and chunk shapes its builds write, and the order of the values its searches
bisect (the last row, and the first, last and bounds values of every slice).  A damaged index
is not used: it counts as incomplete (`incomplete` says what is wrong), a table's queries scan
its column with a `DamagedIndexWarning`, and building the column again replaces it.  A damaged
index that passes these checks and answers a row outside its owner raises `HDF5ExtError`,
naming the column.

A build never leaves a half-built index under the index's name: the new index is written in
a side group (``<name>~build``) and takes the name only when whole, the index it replaces
kept whole until then; a build that fails (also by KeyboardInterrupt or MemoryError) removes
what it made.  An index group that lacks parts (a process killed while an older version
built it) or an unfinished side group left by a killed build opens as an incomplete index:
`Index.incomplete` says what is missing, it counts as stale, and building the column again
replaces it.  Queries use a file's indexes holding its `index_gate`, and an index is replaced
or removed only while no query uses one, so a query running beside a rebuild answers from
the old index, the new one, or a scan.
"""

import ast
import math
import operator
import threading
import warnings

import numpy as np

from . import conditions, seekcore
from .array import CArray, EArray, Filters
from .atom import Atom
from .exceptions import ClosedNodeError, HDF5ExtError
from .group import Group
from .node import check_name, join_path

INDEX_VERSION = "1.0"

# Column types searched by the native range searches (str() of their dtypes).
_SEARCH_SUFFIX = {
    "bool": "ub", "int8": "b", "uint8": "ub", "int16": "s", "uint16": "us",
    "int32": "i", "uint32": "ui", "int64": "ll", "uint64": "ull",
    "float16": "e", "float32": "f", "float64": "d", str(np.dtype(np.longdouble)): "g",
}
OPT_SEARCH_TYPES = tuple(_SEARCH_SUFFIX)


def can_index(dtype):
    """Whether a column of `dtype` can be indexed: the types the native searches know, and
    byte strings."""
    dtype = np.dtype(dtype)
    return str(dtype.newbyteorder("=")) in _SEARCH_SUFFIX or (dtype.kind == "S" and dtype.itemsize > 0)


DEFAULT_CHUNKSIZE = 1024
DEFAULT_SLICESIZE = 256 * DEFAULT_CHUNKSIZE


class DamagedIndexWarning(UserWarning):
    """An index whose file holds what no build writes (a damaged type, shape or attribute)
    is not used: queries scan its column."""


class StaleIndexError(RuntimeError):
    """The index no longer describes its column (rows appended, updated or removed), or its
    build did not finish."""


# The arrays and attributes of a whole index.
_ARRAY_NAMES = ("sorted", "indices", "ranges", "bounds", "sortedLR", "indicesLR")
_ATTR_NAMES = ("VERSION", "dtype", "nelements", "owner_nrows", "dirty")


def side_name(name, role, taken=()):
    """The name of the side group of the index group `name` for `role` ("build": a new index
    being written; "old": the index it replaces, while the new one takes its name): one that
    is not in `taken` (the group names of the owner's columns)."""
    side = "%s~%s" % (name, role)
    while side in taken:
        side += "~"
    return side


# ---------------------------------------------------------------- the gate of a file's indexes

class _Gate:
    """`lock` is held by a query while it finds and uses one of a file's indexes, and by a
    build while it replaces or removes one (whose arrays then close): a query never sees an
    index go from under it, and a swap waits for the queries under way.  One re-entrant lock
    for all: HDF5's own lock serializes the file's reads anyway, and taking it costs a query
    next to nothing."""

    __slots__ = ("lock", "building", "swaps")

    def __init__(self):
        self.lock = threading.RLock()
        # The paths of the side groups this process is building indexes in: not unfinished.
        self.building = set()
        # How many new indexes took their names (a writer that marked the indexes stale
        # before its write marks them again after it only if one did meanwhile).
        self.swaps = 0


def index_gate(f):
    """The gate of the indexes of the file `f` (see _Gate)."""
    gate = f.__dict__.get("_v_index_gate")
    if gate is None:
        gate = f.__dict__.setdefault("_v_index_gate", _Gate())
    return gate


# ---------------------------------------------------------------- the index arrays

class IndexArray(seekcore.IndexArray, EArray):
    """Sorted values (or their row numbers) of an index: one row per slice."""

    _c_classid = "INDEXARRAY"

    @property
    def chunksize(self):
        return self.chunkshape[1]

    @property
    def slicesize(self):
        return self.shape[1]


class CacheArray(seekcore.CacheArray, EArray):
    """The bounds of an index: one row of chunk boundaries per slice."""

    _c_classid = "CACHEARRAY"

    @property
    def _v_chunkshape(self):
        return self.chunkshape


class LastRowArray(seekcore.LastRowArray, EArray):
    """Sorted values (or their row numbers) of the last, shorter slice of an index."""

    _c_classid = "LASTROWARRAY"


def _new_array(cls, parent, name, dtype, shape, chunkshape, data):
    """A new extendable index array under `parent` holding `data` (may be empty)."""
    node = cls(parent, name, Atom.from_dtype(np.dtype(dtype)), shape, "", Filters(0),
               chunkshape, None, _new=True, _extdim=0)
    if len(data):
        node.append(data)
    return node


def _discard(parent, name):
    """Remove the child `name` of `parent` (a side group of an index), if any: a replaced
    index HDF5 cannot delete (damaged) is left."""
    if parent._g_child_kind(name) != "NoSuchNode":
        f = parent._v_file
        with index_gate(f).lock:
            try:
                f.remove_node(parent, name, recursive=True)
            except HDF5ExtError:
                if not name.rstrip("~").endswith("~old"):
                    raise


def _incomplete_at(parent, name):
    """Whether the group `name` under `parent` is an index whose build did not finish."""
    path = join_path(parent._v_pathname, name)
    found = parent._v_file._alive.get(path)
    if not (isinstance(found, Index) and found._v_isopen):
        found = Index(parent, name)
    return found.incomplete is not None


def _open_array(cls, parent, name):
    node = cls.__new__(cls)
    try:
        node.__init__(parent, name)
    except BaseException:
        # (KeyboardInterrupt, MemoryError) Stopped before the file knows it: its dataset
        # closes here, or it would stay open with no node to close it.
        if parent._v_file._alive.get(getattr(node, "_v_pathname", None)) is not node:
            try:
                node._g_close()
            except Exception:
                pass
        raise
    return node


# ---------------------------------------------------------------- limits of a query

def _limits(dtype, lo, hi, lo_incl, hi_incl):
    """The inclusive limits (item1, item2) of the native search for a query on a column of
    `dtype`, compared as NumPy compares a column with Python numbers; None when nothing can
    match.  Half precision gives a list of pattern ranges (see _half_ranges)."""
    kind = dtype.kind
    if kind in "iub":
        if kind == "b":
            info_min, info_max = 0, 1
        else:
            info = np.iinfo(dtype)
            info_min, info_max = int(info.min), int(info.max)
        item1, item2 = info_min, info_max
        if lo is not None:
            if isinstance(lo, float) and math.isnan(lo):
                return None
            item1 = max(item1, _int_limit(lo, lo_incl, low=True))
        if hi is not None:
            if isinstance(hi, float) and math.isnan(hi):
                return None
            item2 = min(item2, _int_limit(hi, hi_incl, low=False))
        return None if item1 > item2 else (item1, item2)
    # Floating columns: the limits in the column's type, as NumPy casts a Python number.
    typ = dtype.type
    lo_v = typ(-np.inf) if lo is None else typ(lo)
    hi_v = typ(np.inf) if hi is None else typ(hi)
    if np.isnan(lo_v) or np.isnan(hi_v):
        return None
    if dtype == np.longdouble:
        # The search takes its limits as doubles, so the next long double after a limit
        # cannot be passed: values equal to an exclusive limit are taken out afterwards.
        excl1 = lo is not None and not lo_incl
        excl2 = hi is not None and not hi_incl
        if lo_v > hi_v or (lo_v == hi_v and (excl1 or excl2)):
            return None
        return float(lo_v), float(hi_v), excl1, excl2
    # Nothing lies above +inf or below -inf: the next value would stay infinite.
    if lo is not None and not lo_incl:
        if lo_v == np.inf:
            return None
        lo_v = np.nextafter(lo_v, typ(np.inf))
    if hi is not None and not hi_incl:
        if hi_v == -np.inf:
            return None
        hi_v = np.nextafter(hi_v, typ(-np.inf))
    if lo_v > hi_v:
        return None
    if dtype == np.float16:
        return _half_ranges(lo_v, hi_v)
    return float(lo_v), float(hi_v)


def _sort(values, rownums):
    """Sort `values` in place, `rownums` along.  Strings are sorted in NumPy's order, by
    all their bytes: the native string sort stops at the first NUL."""
    if values.dtype.kind == "S":
        order = np.argsort(values, kind="stable")
        values[:] = values[order]
        rownums[:] = rownums[order]
    else:
        seekcore.keysort(values, rownums)


def _str_limits(lo, hi, lo_incl, hi_incl):
    """(lo, hi, lo_side, hi_side) of a query on a string column: the limits as NumPy
    compares them with the column (trailing NUL bytes do not count), and the sides the
    bisections take for them; None when nothing can match."""
    def limit(x):
        if x is None:
            return None
        if not isinstance(x, (bytes, np.bytes_)):
            raise TypeError("a string column is compared with bytes, not %r" % (x,))
        return bytes(x).rstrip(b"\0")

    lo, hi = limit(lo), limit(hi)
    if lo is not None and hi is not None and (lo > hi or (lo == hi and not (lo_incl and hi_incl))):
        return None
    return lo, hi, "left" if lo_incl else "right", "right" if hi_incl else "left"


def _int_limit(x, incl, low):
    if isinstance(x, (int, np.integer)):
        x = int(x)
        return x if incl else (x + 1 if low else x - 1)
    x = float(x)
    if math.isinf(x):
        return -(2 ** 70) if x < 0 else 2 ** 70
    if low:
        return math.ceil(x) if (incl or not x.is_integer()) else int(x) + 1
    return math.floor(x) if (incl or not x.is_integer()) else int(x) - 1


def _half_ranges(lo, hi):
    """Half-precision values v with lo <= v <= hi (both float16, not NaN) as ranges of their
    16-bit patterns, the order the index sorts them in: non-negative values by increasing
    pattern, then the negative ones (and -0.0) by increasing magnitude."""
    pat = lambda v: int(np.float16(v).view(np.uint16))
    ranges = []
    if hi >= 0:  # sign bit clear: +0.0 .. +inf (an upper limit of -0.0 is +0.0 here)
        ranges.append((0 if lo <= 0 else pat(lo), 0 if hi == 0 else pat(hi)))
    if lo <= 0:  # sign bit set: -0.0 .. -inf, patterns 0x8000 + magnitude
        top = np.float16(0.0) if hi >= 0 else -hi
        ranges.append((0x8000 | pat(top), 0x8000 | pat(-lo)))
    return ranges


# ---------------------------------------------------------------- the index

class Index(Group, seekcore.Index):
    """The index of one column: a group holding the index arrays (see the module's text).

    Make one with `Index.build` (or `create_index`), open one with `open_index`.
    `incomplete` is None, or says what an index whose build did not finish lacks."""

    _c_classid = "INDEX"
    opt_search_types = OPT_SEARCH_TYPES

    def __init__(self, parentnode, name, new=False, unfinished=False):
        try:
            super().__init__(parentnode, name, new=new)  # registers it with the file
            self._gate_lock = index_gate(self._v_file).lock
            self.rvcache = None
            self._prepared = False
            self._lr_cache = None
            self._str_cache = None
            self.incomplete = None
            # Searches leave their results in the shared starts / lengths arrays until they
            # are copied: one search at a time per index object.
            self._search_lock = threading.RLock()
            if unfinished:  # the side group of a build that never finished
                self._g_set_incomplete("its build did not finish")
            elif not new:
                self._g_open_arrays()
        except BaseException:
            # (KeyboardInterrupt, MemoryError) A half-made object must not be found again
            # at its path: the next lookup opens the index afresh.
            self._g_forget()
            raise

    def _g_forget(self):
        """Close this object and what it opened, and take it off its file's open nodes."""
        try:
            f = self._v_file
            if f._alive.get(self._v_pathname) is self:
                f._g_close_subtree(self._v_pathname)
            else:  # not registered (yet): what it holds closes, and the file forgets it
                f._g_forget(self)
        except Exception:
            pass

    # -- building ----------------------------------------------------------------------
    @classmethod
    def build(cls, parentnode, name, values, owner_nrows=None, slicesize=None, chunksize=None,
              attrs=None, replace=False, taken=(), fresh=None):
        """Index `values` (a one-dimensional NumPy array: the column) in a new group `name`
        under `parentnode`.  `owner_nrows` is the number of rows of the column's owner the
        index describes (default: the number of values); `attrs` more attributes of the new
        index.  An index group already named `name` is replaced when `replace` (or when it is
        incomplete); `taken`: the names its side groups must not take (see `side_name`).
        `fresh`, when given, is asked (holding the index gate) as the new index takes the
        name whether `values` are still the column's: if not, it takes the name stale.

        The index is written in a side group and renamed `name` when whole: a build that
        fails leaves `parentnode` as it was (what it made is removed, the index it would
        replace is kept whole)."""
        values = np.ascontiguousarray(values)
        if values.ndim != 1:
            raise ValueError("a column index needs one-dimensional values, not %d dimensions" % values.ndim)
        dtype = values.dtype
        if not can_index(dtype):
            raise TypeError("columns of %s cannot be indexed" % dtype)
        if not dtype.isnative:
            values = values.astype(dtype.newbyteorder("="))
            dtype = values.dtype
        cs = operator.index(chunksize or DEFAULT_CHUNKSIZE)
        ss = operator.index(slicesize or max(DEFAULT_SLICESIZE, cs * 2))
        if cs < 1 or ss < 2 * cs or ss % cs:
            raise ValueError("slicesize (%d) must be a multiple of chunksize (%d), at least two chunks"
                             % (ss, cs))
        n = len(values)
        rownums = np.arange(n, dtype=np.int64)
        if dtype.kind == "f":
            keep = ~np.isnan(values)
            if not keep.all():
                rownums = rownums[keep]
                values = values[keep]
        if n >= 2 ** 31:
            raise ValueError("columns of 2**31 values or more cannot be indexed")
        check_name(name)
        f = parentnode._v_file
        f._g_check_writable()
        kind = parentnode._g_child_kind(name)
        if kind != "NoSuchNode" and not (kind == "Group" and (replace or _incomplete_at(parentnode, name))):
            raise ValueError("``%s`` already has a child named ``%s``" % (parentnode._v_pathname, name))
        replacing = kind != "NoSuchNode"
        building, retired = side_name(name, "build", taken), side_name(name, "old", taken)
        for side in (building, retired):  # left by a build that was killed
            _discard(parentnode, side)
        while parentnode._g_child_kind(retired) != "NoSuchNode":  # one HDF5 could not delete
            retired += "~"

        nvals = len(values)
        nrows = nvals // ss
        ncs = ss // cs
        sorted_rows = np.empty((nrows, ss), dtype)
        index_rows = np.empty((nrows, ss), np.int64)
        for r in range(nrows):
            v = sorted_rows[r]
            v[:] = values[r * ss:(r + 1) * ss]
            idx = index_rows[r]
            idx[:] = rownums[r * ss:(r + 1) * ss]
            _sort(v, idx)
        ranges = np.empty((nrows, 2), dtype)
        if nrows:
            ranges[:, 0] = sorted_rows[:, 0]
            ranges[:, 1] = sorted_rows[:, -1]
        bounds = np.ascontiguousarray(sorted_rows[:, cs::cs]) if nrows else np.empty((0, ncs - 1), dtype)
        lr_sorted = values[nrows * ss:].copy()
        lr_index = rownums[nrows * ss:].copy()
        _sort(lr_sorted, lr_index)

        node = None
        swapping = placed = False
        gate = index_gate(f)
        building_path = join_path(parentnode._v_pathname, building)
        gate.building.add(building_path)
        try:
            node = cls(parentnode, building, new=True)
            a = node._v_attrs
            a["VERSION"] = np.bytes_(INDEX_VERSION)
            a["dtype"] = np.bytes_(str(dtype).encode())
            a["nelements"] = np.int64(n)
            a["owner_nrows"] = np.int64(n if owner_nrows is None else owner_nrows)
            a["dirty"] = np.int8(0)
            a["slicesize"] = np.int64(ss)
            a["chunksize"] = np.int64(cs)
            for key, value in (attrs or {}).items():
                a[key] = value
            _new_array(IndexArray, node, "sorted", dtype, (0, ss), (1, cs), sorted_rows)
            _new_array(IndexArray, node, "indices", np.int64, (0, ss), (1, cs), index_rows)
            _new_array(EArray, node, "ranges", dtype, (0, 2), (64, 2), ranges)
            _new_array(CacheArray, node, "bounds", dtype, (0, ncs - 1), (16, ncs - 1), bounds)
            _new_array(LastRowArray, node, "sortedLR", dtype, (0,), (cs,), lr_sorted)
            _new_array(LastRowArray, node, "indicesLR", np.int64, (0,), (cs,), lr_index)
            # Whole: it takes the name.  Queries may be using the index it replaces (whose
            # arrays close as it goes): they finish first, and wait for the swap.
            with gate.lock:
                if fresh is not None and not fresh():
                    a["dirty"] = np.int8(1)
                swapping = True
                if replacing:
                    # Its open objects close first: some may hang from objects a node walk
                    # opened (no longer registered), which a move would leave at this path.
                    f._g_close_subtree(join_path(parentnode._v_pathname, name))
                    f.move_node(parentnode, newname=retired, name=name)
                f.move_node(node, newname=name)
                placed = True
                gate.swaps += 1
                node._g_open_arrays()
                if replacing:
                    try:
                        f.remove_node(parentnode, retired, recursive=True)
                    except HDF5ExtError:
                        # A damaged index HDF5 cannot delete stays aside under a name no
                        # lookup takes; the new one is whole in its place.
                        pass
        except BaseException:
            # Undone as the file shows it (the failure may have come inside a move): the old
            # index back in its place unless the new one took it.  What is left (an old index
            # not removed, a side group) the next build removes.
            if placed and node is not None:
                # The new index is whole in the file, its object perhaps not set up: the next
                # lookup opens it afresh.
                node._g_forget()
            if not placed:
                try:
                    with gate.lock:
                        if swapping:  # the objects of both may be where a move left them
                            f._g_close_subtree(join_path(parentnode._v_pathname, name))
                            f._g_close_subtree(building_path)
                        if replacing and parentnode._g_child_kind(name) == "NoSuchNode" \
                                and parentnode._g_child_kind(retired) == "Group":
                            f.move_node(parentnode, newname=name, name=retired)
                        _discard(parentnode, building)  # (gone if it took the name)
                except Exception:
                    pass
            raise
        finally:
            gate.building.discard(building_path)
        return node

    def _g_set_incomplete(self, why):
        self.incomplete = why
        for name in _ARRAY_NAMES:
            setattr(self, name, None)
        self.dtype = None
        self.nelements = self.owner_nrows = -1
        self.starts = self.lengths = None
        self._prepared = False

    def _g_open_arrays(self):
        f = self._v_file
        base = self._v_pathname
        # A group some build left without all its parts is reported, never searched.
        missing = [n for n in _ARRAY_NAMES if self._g_child_kind(n) != "Leaf"]
        attrs = self._v_attrs
        missing += ["the attribute " + n for n in _ATTR_NAMES if n not in attrs]
        if missing:
            self._g_set_incomplete("it lacks %s" % ", ".join(missing))
            return
        # What the file says is checked before any array opens as a node: a damaged type
        # would have the arrays read (their fill values first) as what they are not.
        try:
            why = self._g_check_stored()
        except HDF5ExtError as exc:
            why = "its arrays do not open (%s)" % str(exc).splitlines()[0]
        if why is not None:
            self._g_set_damaged(why)
            return

        def get(cls, name):
            # A node walk may have opened the array as a plain leaf already: ours replaces it.
            node = f._alive.get(join_path(base, name))
            if isinstance(node, cls) and node._v_isopen:
                return node
            return _open_array(cls, self, name)

        try:
            self.sorted = get(IndexArray, "sorted")
            self.indices = get(IndexArray, "indices")
            self.ranges = get(EArray, "ranges")
            self.bounds = get(CacheArray, "bounds")
            self.sortedLR = get(LastRowArray, "sortedLR")
            self.indicesLR = get(LastRowArray, "indicesLR")
        except (HDF5ExtError, TypeError, ValueError) as exc:
            self._g_set_damaged("its arrays do not open (%s)" % str(exc).splitlines()[0])
            return
        nrows = self.sorted.nrows
        self.starts = np.zeros(nrows, np.int32)
        self.lengths = np.zeros(nrows, np.int32)
        self._prepared = False
        # The arrays' rows, written one after the other, must agree.
        ss = self.sorted.shape[1]
        counts = {self.sorted.nrows, self.indices.nrows, self.ranges.nrows, self.bounds.nrows}
        nvals = nrows * ss + self.sortedLR.nrows
        if len(counts) != 1 or self.sortedLR.nrows != self.indicesLR.nrows \
                or self.indices.shape[1] != ss or self.sortedLR.nrows >= max(ss, 1) \
                or nvals > self.nelements or (self.dtype.kind != "f" and nvals != self.nelements):
            self._g_set_incomplete("its arrays hold %s rows of %d values and %d + %d last values, "
                                   "for %d values" % (
                                       "/".join(str(c) for c in sorted(counts)), ss,
                                       self.sortedLR.nrows, self.indicesLR.nrows, self.nelements))
            return
        # (A value that does not read raises here, as it would in a search.)
        why = self._g_check_order()
        if why is not None:
            self._g_set_damaged(why)

    def _order_view(self, values):
        """`values` as the searches order them: half floats and booleans by their bits."""
        if self.dtype == np.float16:
            return values.view(np.uint16)
        if self.dtype.kind == "b":
            return values.view(np.uint8)
        return values

    def _g_check_order(self):
        """Why the values the searches bisect (the last row, whole; the first and last value
        and the bounds of every slice) are out of order, or None.  Values read in another
        byte order than written, say, are."""
        def ascending(v):
            return bool(np.all(v[1:] >= v[:-1])) if len(v) > 1 else True

        last = self._order_view(self._last_row())
        if not ascending(last):
            return "its last row is not sorted"
        n = self.sorted.nrows
        if n:
            ranges = self._order_view(self.ranges[:n])
            bounds = self._order_view(self.bounds[:n])
            rows = np.concatenate([ranges[:, :1], bounds, ranges[:, 1:]], axis=1)
            if not all(ascending(r) for r in rows):
                return "the ranges and bounds of its slices are not sorted"
        return None

    def _g_check_stored(self):
        """Why the index's attributes and stored arrays (types, shapes, chunks) are not what
        its builds write, or None.  Sets `dtype`, `nelements` and `owner_nrows`."""
        attrs = self._v_attrs

        class Damaged(Exception):
            pass

        def count(name):
            v = attrs[name]
            if not isinstance(v, (int, np.integer)) or isinstance(v, (bool, np.bool_)) \
                    or int(v) < 0:
                raise Damaged("its attribute %s is %r" % (name, v))
            return int(v)

        try:
            text = attrs["dtype"]
            try:  # (a UnicodeDecodeError is a ValueError)
                dtype = np.dtype(text.decode("ascii") if isinstance(text, bytes) else text)
            except (TypeError, ValueError):
                dtype = None
            if dtype is None or not isinstance(text, (bytes, str)) or not can_index(dtype) \
                    or not dtype.isnative:
                raise Damaged("its attribute dtype is %r" % (text,))
            nelements, owner_nrows = count("nelements"), count("owner_nrows")
            if nelements > owner_nrows:
                raise Damaged("it has %d values for %d rows" % (nelements, owner_nrows))
            sizes = [count(n) for n in ("slicesize", "chunksize") if n in attrs]
        except Damaged as exc:
            return str(exc)
        self.dtype, self.nelements, self.owner_nrows = dtype, nelements, owner_nrows
        if dtype.kind == "S":
            kind = "string"
        else:
            kind = "float" if dtype.kind == "f" else "integer"
        gid = self._v_objectid
        stored = {n: seekcore._stored_layout(gid, n) for n in _ARRAY_NAMES}
        ss = stored["sorted"]["shape"][-1]
        cs = (stored["sorted"]["chunkshape"] or (0, 0))[-1]
        if len(sizes) == 2 and sizes != [ss, cs]:
            return "its slices of %d values in chunks of %d are stored as %d in chunks of %d" \
                % (sizes[0], sizes[1], ss, cs)
        if cs < 1 or ss < 2 * cs or ss % cs:
            return "its slices of %d values are stored in chunks of %d" % (ss, cs)
        want = {  # name: (type, shape but the rows, chunk shape (None: any))
            "sorted": (dtype, (ss,), (1, cs)), "indices": (np.dtype(np.int64), (ss,), (1, cs)),
            "ranges": (dtype, (2,), (None, 2)),
            "bounds": (dtype, (ss // cs - 1,), (None, ss // cs - 1)),
            "sortedLR": (dtype, (), (cs,)), "indicesLR": (np.dtype(np.int64), (), (cs,)),
        }
        for name, (want_type, want_shape, want_chunks) in want.items():
            got = stored[name]
            want_kind = "integer" if want_type.kind in "iub" else kind
            precise = got["precision"] == 8 * got["size"] or \
                (want_type.kind == "f" and 0 < got["precision"] <= 8 * got["size"])
            if got["kind"] != want_kind or got["size"] != want_type.itemsize or not precise \
                    or not got["plain"] \
                    or (want_kind == "integer" and got["signed"] != (want_type.kind == "i")) \
                    or (want_kind != "string" and got["order"] not in ("little", "big")):
                return "its array %s stores %s%s of %d bytes (precision %d), not %s" % (
                    name, "" if got["plain"] else "unusual ", got["kind"], got["size"],
                    got["precision"], want_type)
            shape, chunks = got["shape"], got["chunkshape"]
            if tuple(shape[1:]) != want_shape or got["maxshape"][:1] != (-1,) \
                    or tuple(got["maxshape"][1:]) != want_shape or chunks is None \
                    or len(chunks) != len(want_chunks) \
                    or any(w is not None and c != w for c, w in zip(chunks, want_chunks)):
                return "its array %s has the shape %r in chunks of %r" % (name, shape, chunks)
        return None

    def _g_set_damaged(self, why):
        """The index is damaged (`why`): it is not used, queries scan, a build replaces it."""
        self._g_set_incomplete("it is damaged: " + why)
        warnings.warn(DamagedIndexWarning(
            "the index ``%s`` is damaged and is not used (queries scan its column): %s; build "
            "it again (a table's create_index() or reindex())" % (self._v_pathname, why)),
            stacklevel=2)

    # -- state -------------------------------------------------------------------------
    @property
    def suffix(self):
        return _SEARCH_SUFFIX[str(self.dtype)]

    @property
    def dirty(self):
        return self.incomplete is not None or bool(self._v_attrs["dirty"])

    def build_sizes(self):
        """(slicesize, chunksize) the index was built with (None: not known)."""
        attrs = self._v_attrs
        if "slicesize" in attrs and "chunksize" in attrs:
            try:
                ss, cs = operator.index(attrs["slicesize"]), operator.index(attrs["chunksize"])
            except TypeError:
                ss = cs = 0
            # Sizes a damaged index holds are not built again.
            if 1 <= cs <= DEFAULT_SLICESIZE and 2 * cs <= ss <= 64 * DEFAULT_SLICESIZE \
                    and ss % cs == 0:
                return int(ss), int(cs)
            return None, None
        if self.sorted is not None:
            return self.sorted.shape[1], self.sorted.chunkshape[1]
        return None, None

    def mark_dirty(self):
        """The column changed: the index answers nothing until it is rebuilt."""
        self._v_attrs["dirty"] = np.int8(1)

    def check_fresh(self, owner_nrows=None):
        """Raise StaleIndexError unless the index describes the column as it is (`owner_nrows`:
        the owner's current number of rows)."""
        if not self._v_isopen:
            raise ClosedNodeError("this index object is closed: its index was rebuilt or removed "
                                  "(ask its owner for the index again)")
        if self.incomplete is not None:
            raise StaleIndexError("the index ``%s`` is incomplete: %s; build it again (a table's "
                                  "create_index() or reindex())" % (self._v_pathname, self.incomplete))
        if self.dirty:
            raise StaleIndexError("the index ``%s`` is stale: its column changed" % self._v_pathname)
        if owner_nrows is not None and int(owner_nrows) != self.owner_nrows:
            raise StaleIndexError("the index ``%s`` describes %d rows, its column has %d"
                                  % (self._v_pathname, self.owner_nrows, owner_nrows))

    # -- searching ---------------------------------------------------------------------
    def _prepare(self):
        if not self._prepared:
            self.sorted._init_sorted_slice(self)
            self._prepared = True

    def _search_rows(self, item1, item2):
        """(starts, lengths) of the values item1 <= v <= item2 in every full slice (copies)."""
        if self.sorted.nrows == 0:
            return np.zeros(0, np.int32), np.zeros(0, np.int32)
        self._prepare()
        getattr(self.sorted, "_search_bin_na_" + self.suffix)(item1, item2)
        starts = self.starts.astype(np.int64)
        return starts, np.maximum(self.lengths.astype(np.int64), 0)

    def _last_row(self):
        if self._lr_cache is None:
            n = self.sortedLR.nrows
            self._lr_cache = self.sortedLR[:n] if n else np.zeros(0, self.dtype)
        return self._lr_cache

    def _search_last_row(self, item1, item2):
        v = self._order_view(self._last_row())
        # The limits in the values' own type (they lie in its range): a Python int against
        # uint64 values would be compared as float64, merging neighbours above 2**53.
        item1, item2 = v.dtype.type(item1), v.dtype.type(item2)
        start = int(np.searchsorted(v, item1, "left"))
        stop = int(np.searchsorted(v, item2, "right"))
        return start, max(stop, start)

    def _runs(self, lo, hi, lo_incl, hi_incl):
        """The matching runs: a list of (starts, lengths) of the full slices and
        (start, stop) of the last one, per range of search limits."""
        if self.dtype.kind == "S":
            lim = _str_limits(lo, hi, lo_incl, hi_incl)
            if lim is None:
                return []
            with self._search_lock:
                return [self._run_str(*lim)]
        lim = _limits(self.dtype, lo, hi, lo_incl, hi_incl)
        if lim is None:
            return []
        ranges = lim if self.dtype == np.float16 else [lim]
        with self._search_lock:
            return [self._run(r) for r in ranges]

    def _run(self, r):
        """The runs of one range of search limits (item1, item2[, excl1, excl2])."""
        item1, item2 = r[0], r[1]
        starts, lengths = self._search_rows(item1, item2)
        s, e = self._search_last_row(item1, item2)
        if len(r) > 2 and r[2]:  # exclusive lower limit: drop the values equal to it
            _, eq = self._search_rows(item1, item1)
            starts, lengths = starts + eq, np.maximum(lengths - eq, 0)
            s1, e1 = self._search_last_row(item1, item1)
            s = min(s + (e1 - s1), e)
        if len(r) > 2 and r[3]:  # exclusive upper limit
            _, eq = self._search_rows(item2, item2)
            lengths = np.maximum(lengths - eq, 0)
            s2, e2 = self._search_last_row(item2, item2)
            e = max(e - (e2 - s2), s)
        return starts, lengths, s, e

    def _run_str(self, lo, hi, lo_side, hi_side):
        """The runs of a query on a string column (see _str_limits): per slice, the
        positions of the limits found by bisecting its bounds row and then one sorted chunk
        (slices whose range misses the limits are not read)."""
        if self._str_cache is None:
            n = self.sorted.nrows
            self._str_cache = (self.ranges[:n], self.bounds[:n]) if n else (None, None)
        ranges, bounds = self._str_cache
        cs = self.sorted.chunksize
        nrows = self.sorted.nrows
        starts = np.zeros(nrows, np.int64)
        lengths = np.zeros(nrows, np.int64)

        def position(r, x, side, default):
            if x is None:
                return default
            bisect = seekcore._bisect_left if side == "left" else seekcore._bisect_right
            row = bounds[r]
            c = bisect(row, x, len(row))
            chunk = self.sorted[r, c * cs:(c + 1) * cs]
            return c * cs + bisect(chunk, x, len(chunk))

        for r in range(nrows):
            first, last = ranges[r]
            if (lo is not None and last < lo) or (hi is not None and first > hi):
                continue
            start = position(r, lo, lo_side, 0)
            stop = position(r, hi, hi_side, self.sorted.slicesize)
            starts[r], lengths[r] = start, max(stop - start, 0)
        v = self._last_row()
        s = e = 0
        if len(v):
            s = 0 if lo is None else (seekcore._bisect_left if lo_side == "left"
                                      else seekcore._bisect_right)(v, lo, len(v))
            e = len(v) if hi is None else (seekcore._bisect_left if hi_side == "left"
                                           else seekcore._bisect_right)(v, hi, len(v))
        return starts, lengths, s, max(e, s)

    def search(self, lo=None, hi=None, lo_incl=True, hi_incl=True):
        """Number of values v of the column with lo <= v <= hi (< with `lo_incl` /
        `hi_incl` false; None: no limit)."""
        with self._gate_lock:
            self.check_fresh()
            return sum(int(lengths.sum()) + (e - s)
                       for _, lengths, s, e in self._runs(lo, hi, lo_incl, hi_incl))

    def get_where_list(self, lo=None, hi=None, lo_incl=True, hi_incl=True, owner_nrows=None):
        """The row numbers (sorted, int64) of the values v with lo <= v <= hi."""
        with self._gate_lock:
            return self._where_list(lo, hi, lo_incl, hi_incl, owner_nrows)

    def _where_list(self, lo, hi, lo_incl, hi_incl, owner_nrows):
        self.check_fresh(owner_nrows)
        parts = []
        for starts, lengths, s, e in self._runs(lo, hi, lo_incl, hi_incl):
            for irow in np.flatnonzero(lengths):
                start, n = int(starts[irow]), int(lengths[irow])
                out = np.empty(n, np.int64)
                self.indices._read_index_slice(int(irow), start, start + n, out)
                parts.append(out)
            if e > s:
                out = np.empty(e - s, np.int64)
                self.indicesLR._read_index_slice(s, e, out)
                parts.append(out)
        if not parts:
            return np.zeros(0, np.int64)
        rows = np.sort(np.concatenate(parts))
        # Sorted: the two ends bound every row.  A damaged file can hold any row number, and
        # one past the owner's rows must never pass for an answer.
        if rows[0] < 0 or rows[-1] >= self.owner_nrows:
            raise self._damaged(int(rows[0] if rows[0] < 0 else rows[-1]))
        return rows

    def _damaged(self, row):
        """The error of an index that answers `row`, not a row of its owner."""
        column = self._v_name.replace("__", "/")
        group = self._v_parent
        owner = join_path(group._v_parent._v_pathname, group._v_name[len("_i_"):])
        if "owner_token" in self._v_attrs:  # a table's (see Table.create_index)
            rebuild = ("rebuild it with the table's create_index(%r) or reindex() in a file "
                       "opened for writing" % column)
        else:
            rebuild = "remove the group ``%s`` and index the column again" % self._v_pathname
        return HDF5ExtError("the index of the column %r of ``%s`` is damaged: it answers row %d, "
                            "outside its %d rows; %s"
                            % (column, owner, row, self.owner_nrows, rebuild), h5bt=False)

    def chunk_map(self, nchunks, chunkrows, lo=None, hi=None, lo_incl=True, hi_incl=True,
                  owner_nrows=None):
        """Boolean array of `nchunks` entries: the chunks of `chunkrows` rows of the owner
        holding at least one row that matches (the chunks an indexed row loop visits)."""
        rows = self.get_where_list(lo, hi, lo_incl, hi_incl, owner_nrows)
        cmap = np.zeros(nchunks, bool)
        cmap[np.unique(rows // chunkrows)] = True
        return cmap

    def _f_close(self):
        try:
            self.rvcache = None
            self._lr_cache = None
            self._str_cache = None
        finally:  # the group closes even when the interrupt comes first
            super()._f_close()


# ---------------------------------------------------------------- conditions

_OPS = {ast.Lt: "<", ast.LtE: "<=", ast.Gt: ">", ast.GtE: ">=", ast.Eq: "=="}
_FLIP = {"<": ">", "<=": ">=", ">": "<", ">=": "<=", "==": "=="}


def parse_range_condition(condition, colname, condvars=None):
    """(lo, hi, lo_incl, hi_incl) of a condition that bounds the one column `colname` by
    numbers or by byte strings ("lo <= col <= hi", "col > x", "(col >= a) & (col < b)",
    "col == x"; other names are looked up in `condvars`), or None for any other condition."""
    comparisons = range_comparisons(condition, colname, condvars)
    if comparisons is None:
        return None
    lo = hi = None
    lo_incl = hi_incl = True
    for op, x, _ in comparisons:
        if op in (">", ">=", "=="):
            incl = op != ">"
            if lo is None or x > lo or (x == lo and not incl):
                lo, lo_incl = x, incl
        if op in ("<", "<=", "=="):
            incl = op != "<"
            if hi is None or x < hi or (x == hi and not incl):
                hi, hi_incl = x, incl
    return lo, hi, lo_incl, hi_incl


def range_comparisons(condition, colname, condvars=None):
    """[(op, value, typed)] of a condition that bounds the one column `colname` by numbers or
    by byte strings (see parse_range_condition), each "col op value", with `typed` the value
    as the compiled condition computes with it (see vellix.conditions; None when it cannot);
    None for any other condition."""
    condvars = condvars or {}
    try:
        tree = ast.parse(condition, mode="eval").body
    except SyntaxError:
        return None
    comparisons = []

    def collect(node):
        if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitAnd):
            return collect(node.left) and collect(node.right)
        if isinstance(node, ast.BoolOp) and isinstance(node.op, ast.And):
            return all(collect(v) for v in node.values)
        if isinstance(node, ast.Compare):
            operands = [node.left] + node.comparators
            for op, a, b in zip(node.ops, operands[:-1], operands[1:]):
                if type(op) not in _OPS:
                    return False
                comparisons.append((_OPS[type(op)], a, b))
            return True
        return False

    if not collect(tree):
        return None

    def value(node):
        """(value, typed) of a number or byte string, or None."""
        if isinstance(node, ast.Constant) and isinstance(node.value, (int, float, bytes)) \
                and not isinstance(node.value, bool):
            v = node.value
            return v, (v if isinstance(v, bytes) else conditions.constant_value(v))
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.UAdd)):
            got = value(node.operand)
            if got is None or isinstance(got[0], bytes):
                return None
            v, typed = got
            if isinstance(node.op, ast.UAdd):
                return v, typed
            return -v, (None if typed is None else typed.dtype.type(-typed))
        if isinstance(node, ast.Name) and node.id != colname and node.id in condvars:
            v = condvars[node.id]
            if isinstance(v, (int, float, bytes, np.integer, np.floating, np.bytes_)) \
                    and not isinstance(v, bool):
                try:
                    typed = conditions.variable_value(v)
                except TypeError:
                    typed = None
                return (bytes(v) if isinstance(v, np.bytes_) else
                        v.item() if isinstance(v, np.generic) else v), typed
        return None

    found = []
    kinds = set()
    for op, a, b in comparisons:
        if isinstance(b, ast.Name) and b.id == colname:
            op, a, b = _FLIP[op], b, a
        if not (isinstance(a, ast.Name) and a.id == colname):
            return None
        got = value(b)
        if got is None or (kinds and isinstance(got[0], bytes) not in kinds):
            return None  # a missing value, or bytes and numbers mixed
        kinds.add(isinstance(got[0], bytes))
        found.append((op, got[0], got[1]))
    return found


# ---------------------------------------------------------------- arrays as owners

def _index_group_name(owner):
    return "_i_" + owner._v_name


def _column_group_name(column):
    # Nested column paths ("pos/x") name one group: HDF5 names cannot hold "/".
    return column.replace("/", "__")


def create_index(node, column="values", values=None, owner_nrows=None, slicesize=None,
                 chunksize=None, attrs=None, replace=False, taken=(), fresh=None):
    """Index the column `column` of `node` in the hidden group ``_i_<name>`` next to it and
    return the `Index`.  `values` is the column (a one-dimensional NumPy array; by default
    the values of `node`, which must then be a one-dimensional array), `owner_nrows` the
    number of rows of `node` it describes (default: its ``nrows``).  An index the column
    has already is replaced when `replace` or when it is incomplete (see `Index.build`
    for `attrs`, `taken` and `fresh`)."""
    if values is None:
        if len(node.shape) != 1:
            raise ValueError("only one-dimensional arrays can be indexed, not shape %r" % (node.shape,))
        values = node.read()
    parent = node._v_parent
    gname = _index_group_name(node)
    f = node._v_file
    made = parent._g_child_kind(gname) == "NoSuchNode"
    try:
        group = f.create_group(parent, gname) if made else f.get_node(parent, gname)
        return Index.build(group, _column_group_name(column), values,
                           owner_nrows=node.nrows if owner_nrows is None else owner_nrows,
                           slicesize=slicesize, chunksize=chunksize, attrs=attrs,
                           replace=replace, taken=taken, fresh=fresh)
    except BaseException:
        # The group of indexes too goes with the failed build that made it (also when the
        # failure came as the group was made).
        if made:
            try:
                if parent._g_child_kind(gname) == "Group":
                    group = f.get_node(parent, gname)
                    if not any(group._f_list_names()):
                        f.remove_node(group)
            except Exception:
                pass
        raise


def open_index(node, column="values", taken=()):
    """The `Index` of the column `column` of `node` (built by `create_index`, possibly in an
    earlier session), or None when it has none.  The side group of a build of it that never
    finished (a killed process; `taken` as for `Index.build`) opens as an incomplete index
    when the column has no other."""
    f = node._v_file
    with index_gate(f).lock:
        parent = node._v_parent
        gname = _index_group_name(node)
        if parent._g_child_kind(gname) != "Group":
            return None
        group = f.get_node(parent, gname)
        name = _column_group_name(column)
        unfinished = False
        if group._g_child_kind(name) != "Group":
            name = side_name(name, "build", taken)
            if group._g_child_kind(name) != "Group" or \
                    join_path(group._v_pathname, name) in index_gate(f).building:
                return None
            unfinished = True
        path = join_path(group._v_pathname, name)
        found = f._alive.get(path)
        if isinstance(found, Index) and found._v_isopen:
            return found
        return Index(group, name, unfinished=unfinished)
