"""Arrays: homogeneous n-dimensional datasets.

Three kinds, all read and written with NumPy indexing:

- `Array`: contiguous, fixed shape, written whole when created;
- `CArray`: chunked, fixed shape, compressed with any filter;
- `EArray`: chunked and extendable along one dimension (``append``).

    >>> import numpy as np, vellix
    >>> from vellix.array import create_array, Filters
    >>> with vellix.open_file("data.h5", "w") as f:
    ...     a = create_array(f.root, "temps", obj=np.arange(12.0).reshape(3, 4),
    ...                      filters=Filters(5, "zlib"))
    ...     a[1, ::2]
    array([4., 6.])

`create_array` is the one entry point for new arrays; existing datasets are
opened by their file (`vellix.file.open_leaf`), which picks the class.
"""

import operator
import sys

import numpy as np

from . import nodecore
from .atom import Atom
from .exceptions import NodeError
from .leaf import Leaf, _LeafMixin
from .node import check_new_child
from .utils import byteorders, correct_byteorder

# Version texts written in the VERSION attribute (and the filters' parameters).
ARRAY_VERSION = "1.0"
CARRAY_VERSION = "1.0"
EARRAY_VERSION = "1.0"

# Bytes aimed at for one chunk when no chunk shape is given.
_CHUNK_TARGET = 64 * 1024


class Filters:
    """How a chunked dataset is compressed.

    `complevel` 0 (none) to 9; `complib` "zlib", "bzip2", "lzo", "blosc",
    "blosc:<codec>" (blosclz, lz4, lz4hc, zlib, zstd), "blosc2" or
    "blosc2:<codec>"; `shuffle` / `bitshuffle` rearrange the bytes first
    (bit shuffle only with Blosc and Blosc2); `fletcher32` adds a checksum.
    """

    def __init__(self, complevel=0, complib="zlib", shuffle=True, bitshuffle=False,
                 fletcher32=False):
        complevel = operator.index(complevel)
        if not 0 <= complevel <= 9:
            raise ValueError("complevel must be from 0 to 9, not %r" % (complevel,))
        if not isinstance(complib, str):
            raise TypeError("complib must be a str, not %s" % type(complib).__name__)
        if bitshuffle and not complib.startswith("blosc"):
            raise ValueError("bit shuffle is only done by Blosc and Blosc2, not %r" % (complib,))
        self.complevel = complevel
        self.complib = complib
        self.shuffle = bool(shuffle) and not bitshuffle
        self.bitshuffle = bool(bitshuffle)
        self.fletcher32 = bool(fletcher32)

    @property
    def shuffle_bitshuffle(self):
        """0 none, 1 byte shuffle, 2 bit shuffle (the value the creators take)."""
        return 2 if self.bitshuffle else (1 if self.shuffle else 0)

    def __repr__(self):
        return ("Filters(complevel=%d, complib=%r, shuffle=%s, bitshuffle=%s, fletcher32=%s)"
                % (self.complevel, self.complib, self.shuffle, self.bitshuffle, self.fletcher32))


def _filters_from_file(info):
    """Filters of an existing dataset from kitcore's {name: values} listing."""
    f = Filters(complevel=0, shuffle=False)
    if not info:
        return f
    for name, values in info.items():
        if name == "shuffle":
            f.shuffle = True
        elif name == "fletcher32":
            f.fletcher32 = True
        elif name in ("deflate", "zlib"):
            f.complib, f.complevel = "zlib", int(values[0]) if values else 1
        elif name in ("bzip2", "lzo"):
            # Their first value is the level the creator wrote.
            f.complib, f.complevel = name, int(values[0]) if values else 1
        elif name in ("blosc", "blosc2"):
            f.complib = _blosc_complib(name, values)
            f.complevel = int(values[4]) if len(values) > 4 else 1
            if len(values) > 5:
                f.shuffle, f.bitshuffle = values[5] == 1, values[5] == 2
    return f


def _blosc_complib(name, values):
    """"blosc:<codec>" or "blosc2:<codec>" from the compressor code a Blosc filter keeps at
    position 6, or the bare name where the default codec (BloscLZ) stands without one."""
    if len(values) <= 6:
        return name
    # The Blosc2 filter fills position 6 itself for chunks stored as b2nd arrays (eight
    # values and more), with 0 when no codec was named: BloscLZ, which the bare name means.
    if name == "blosc2" and len(values) > 7 and values[6] == 0:
        return name
    from . import kitcore

    to_name = (kitcore.blosc_compcode_to_compname_ if name == "blosc"
               else kitcore.blosc2_compcode_to_compname_)
    try:
        codec = to_name(int(values[6]))
    except (OverflowError, ValueError):
        return name
    # A code this library does not know (written elsewhere) names no codec here.
    return "%s:%s" % (name, codec) if codec.isidentifier() else name


def _native_byteorder(dtype):
    return byteorders[np.dtype(dtype).byteorder]


def default_chunkshape(shape, itemsize, extdim=-1):
    """A chunk shape of about 64 KiB for data of `shape` (extendable along `extdim`)."""
    chunk = [max(int(d), 1) for d in shape]
    if extdim >= 0:
        rest = itemsize * int(np.prod([c for i, c in enumerate(chunk) if i != extdim], dtype=np.int64))
        chunk[extdim] = max(1, min(1 << 20, _CHUNK_TARGET // max(rest, 1)))
    while len(chunk) and itemsize * int(np.prod(chunk, dtype=np.int64)) > _CHUNK_TARGET:
        i = int(np.argmax(chunk))
        if chunk[i] == 1:
            break
        chunk[i] = (chunk[i] + 1) // 2
    return tuple(chunk)


def _converted_in_place(atom):
    """Whether the writers convert the values of `atom` in the caller's buffer."""
    return atom.type in ("time32", "time64")


def _checked_indices(idx, extent, what):
    """Integer index array `idx` with negative values counted from `extent`, as int64;
    IndexError for non-integers and for values outside the extent (uint64 values past
    2**63 included: a plain cast would wrap them to negative indices)."""
    idx = np.asarray(idx)
    if idx.size and idx.dtype.kind not in "iu":
        raise IndexError("%s must be integers, not %s" % (what, idx.dtype))
    if idx.size and idx.dtype.kind == "u" and idx.max() > np.iinfo(np.int64).max:
        raise IndexError("%s out of range for the extent %s" % (what, extent))
    idx = idx.astype(np.int64)
    idx = np.where(idx < 0, idx + extent, idx)
    if idx.size and (idx.min() < 0 or np.any(idx >= extent)):
        raise IndexError("%s out of range for the extent %s" % (what, extent))
    return idx


class _Key:
    """A NumPy-style index resolved against a shape: per dimension a start, stop
    and (positive) step, the dimensions an integer index removes, and at most one
    dimension indexed by a list of integers."""

    def __init__(self, key, shape):
        if not isinstance(key, tuple):
            key = (key,)
        ellipses = [n for n, k in enumerate(key) if k is Ellipsis]
        if len(ellipses) > 1:
            raise IndexError("an index can only have a single ellipsis ('...')")
        if ellipses:
            i = ellipses[0]
            fill = max(0, len(shape) - (len(key) - 1))
            key = key[:i] + (slice(None),) * fill + key[i + 1:]
        if len(key) > len(shape):
            raise IndexError("too many indices: the array has %d dimensions" % len(shape))
        key = key + (slice(None),) * (len(shape) - len(key))
        self.start, self.stop, self.step, self.count = [], [], [], []
        self.out_shape = []
        self.list_dim, self.list_index = None, None
        for dim, (k, n) in enumerate(zip(key, shape)):
            if isinstance(k, slice):
                start, stop, step = k.indices(n)
                if step < 1:
                    raise ValueError("steps must be positive, not %d" % step)
                count = len(range(start, stop, step))
                stop = start + (count - 1) * step + 1 if count else start
                self._add(start, stop, step, count)
                self.out_shape.append(count)
            elif isinstance(k, (list, np.ndarray)) and np.ndim(k) == 1:
                if self.list_dim is not None:
                    raise IndexError("only one dimension can be indexed by a list")
                idx = np.asarray(k)
                if idx.dtype.kind == "b":
                    if len(idx) != n:
                        raise IndexError("a boolean index must have the extent %d" % n)
                    idx = np.flatnonzero(idx)
                else:
                    idx = _checked_indices(idx, n, "list indices of dimension %d" % dim)
                self.list_dim, self.list_index = dim, idx
                self._add(0, n, 1, n)
                self.out_shape.append(len(idx))
            else:
                try:
                    i = operator.index(k)
                except TypeError:
                    raise IndexError("invalid index %r" % (k,)) from None
                if i < 0:
                    i += n
                if not 0 <= i < n:
                    raise IndexError("index %d is out of range for dimension %d of extent %d"
                                     % (k, dim, n))
                self._add(i, i + 1, 1, 1)
        self.out_shape = tuple(self.out_shape)

    def _add(self, start, stop, step, count):
        self.start.append(start)
        self.stop.append(stop)
        self.step.append(step)
        self.count.append(count)

    def vectors(self, *names):
        return [np.array(getattr(self, n), dtype=np.uint64) for n in names]

    def selection(self, sorted_index):
        """perform_selection entries: every sliced dimension ANDed in, then the
        listed dimension's bounding range ANDed and its gaps removed."""
        entries = []
        for dim, (s, c, st) in enumerate(zip(self.start, self.count, self.step)):
            if dim != self.list_dim:
                entries.append((s, c, st, dim, "AND"))
        if len(sorted_index) == 0:
            entries.append((0, 0, 1, self.list_dim, "AND"))
            return entries
        lo, hi = int(sorted_index[0]), int(sorted_index[-1])
        entries.append((lo, hi - lo + 1, 1, self.list_dim, "AND"))
        for a, b in zip(sorted_index[:-1], sorted_index[1:]):
            if b - a > 1:
                entries.append((int(a) + 1, int(b - a - 1), 1, self.list_dim, "NOTB"))
        return entries


_U64 = np.dtype(np.uint64)

# A list read's pieces: a gap of more bytes than this between two indices, or of more whole
# chunks (along the listed dimension) than _LIST_GAP_CHUNKS, starts a new piece, and no piece's
# box holds more than _LIST_BOX_BYTES (unless one index's elements alone do).  Reading across
# a smaller gap costs less than a read of its own.
_LIST_GAP_BYTES = 1 << 16
_LIST_GAP_CHUNKS = 4
_LIST_BOX_BYTES = 1 << 23


def _list_pieces(ordered, steps, row_bytes, chunk):
    """Where the pieces of the sorted indices `ordered` (`steps` their differences) start,
    and len(ordered) last: positions in `ordered`.  `row_bytes`: the bytes one index reads;
    `chunk`: the chunk extent along the listed dimension (0: not chunked)."""
    row_bytes = max(1, row_bytes)
    big = (steps - 1) * row_bytes > _LIST_GAP_BYTES
    if chunk:
        big |= (ordered[1:] // chunk - ordered[:-1] // chunk) > _LIST_GAP_CHUNKS + 1
    cuts = np.flatnonzero(big) + 1
    most = max(1, _LIST_BOX_BYTES // row_bytes)
    if len(ordered) and int(ordered[-1]) - int(ordered[0]) >= most:
        # Pieces too long for one box are cut where the box would be full.
        bounds = np.concatenate(([0], cuts, [len(ordered)]))
        more = []
        for a, b in zip(bounds[:-1], bounds[1:]):
            a = int(a)
            while int(ordered[b - 1]) - int(ordered[a]) >= most:
                a = int(np.searchsorted(ordered, int(ordered[a]) + most, "left"))
                more.append(a)
        if more:
            cuts = np.union1d(cuts, np.array(more, cuts.dtype))
    return np.concatenate(([0], cuts, [len(ordered)])).astype(np.intp)


def _unit_steps(rank):
    """A read-only uint64 vector of `rank` ones (the step vector of most slices), shared."""
    v = _UNIT_STEPS.get(rank)
    if v is None:
        v = np.ones(rank, _U64)
        v.flags.writeable = False
        _UNIT_STEPS[rank] = v
    return v


_UNIT_STEPS = {}
_ALL = slice(None)


def _simple_key(key, shape):
    """The common case of an index of slices (positive steps) and integers, one per leading
    dimension, resolved quickly: the start, stop and step uint64 vectors, the counts (a
    list), and the result shape when an integer removed a dimension (None when the result
    has the counts' shape); or None for anything else.

    This runs on every small read, so it stays a single pass over plain Python values with
    one NumPy allocation (the vectors are views of one array; steps of 1 share one vector)."""
    keys = key if type(key) is tuple else (key,)
    rank = len(shape)
    nkeys = len(keys)
    if nkeys > rank:
        return None
    # The start values, then the stop values (then the step values, when not all 1).
    vals = [0] * (2 * rank)
    steps = None
    count = [0] * rank
    squeezed = False
    for dim in range(rank):
        n = shape[dim]
        k = keys[dim] if dim < nkeys else _ALL
        if type(k) is slice:
            start, stop, step = k.indices(n)
            if step == 1:
                if stop > start:
                    c = stop - start
                else:
                    c, stop = 0, start
            elif step > 1:
                if stop > start:
                    c = (stop - start + step - 1) // step
                    stop = start + (c - 1) * step + 1
                else:
                    c, stop = 0, start
                if steps is None:
                    steps = [1] * rank
                steps[dim] = step
            else:
                return None
        elif type(k) is int:
            start = k + n if k < 0 else k
            if not 0 <= start < n:
                return None
            stop, c = start + 1, 1
            squeezed = True
        else:
            return None
        vals[dim] = start
        vals[rank + dim] = stop
        count[dim] = c
    out_shape = None
    if squeezed:
        out_shape = tuple(count[d] for d in range(rank) if d >= nkeys or type(keys[d]) is not int)
    if steps is None:
        vec = np.array(vals, _U64)
        return vec[:rank], vec[rank:], _unit_steps(rank), count, out_shape
    vec = np.array(vals + steps, _U64)
    return vec[:rank], vec[rank:2 * rank], vec[2 * rank:], count, out_shape


class Array(_LeafMixin, Leaf, nodecore.Array):
    """A contiguous array of fixed shape."""

    _c_classid = "ARRAY"
    _v_version = ARRAY_VERSION
    # True for a dataset with a null dataspace (written elsewhere): it holds no element, not
    # even a scalar's one, and opens with the shape (0,); writes to it are refused.
    _v_null_space = False

    def __init__(self, parentnode, name, obj=None, title="", atom=None, _new=False):
        self._g_bind(parentnode, name)
        self.filters = Filters(complevel=0, shuffle=False)
        self.extdim = -1
        self.chunkshape = None
        if _new:
            nparr = np.asarray(obj)
            if nparr.dtype.kind == "O":
                raise TypeError("arrays of Python objects cannot be stored")
            self.byteorder = correct_byteorder(
                Atom.from_dtype(nparr.dtype.base).type if nparr.dtype.kind != "V" else "",
                _native_byteorder(nparr.dtype.base))
            oid, shape, self.atom = self._create_array(nparr, title, atom)
            self.shape = tuple(int(n) for n in shape)
        else:
            oid, self.atom, shape, chunkshape = self._open_array()
            self.shape = tuple(int(n) for n in shape)
            self.chunkshape = chunkshape
            self.filters = _filters_from_file(nodecore.get_filters(parentnode._v_objectid, name)) \
                if chunkshape else self.filters
        self._v_objectid = oid
        self._g_register()

    # -- sizes -------------------------------------------------------------------
    @property
    def nrows(self):
        return self.shape[self.maindim] if self.shape else 1

    def __len__(self):
        if not self.shape:
            raise TypeError("len() of a scalar array")
        return self.nrows

    @property
    def size_in_memory(self):
        return int(np.prod(self.shape, dtype=np.int64)) * self.atom.size

    # -- reading -----------------------------------------------------------------
    def _mem(self):
        """(memory dtype, atom shape, whether a 0-d result becomes a scalar), worked out
        once per node."""
        mem = self.__dict__.get("_v_mem")
        if mem is None:
            atom = self.atom
            ref = atom.kind == "reference"
            dtype = np.dtype(object) if ref else atom.dtype.base
            shape = tuple(atom.shape)
            mem = self._v_mem = (dtype, shape, not ref and not shape)
        return mem

    def _empty(self, shape):
        mem = self._mem()
        return np.empty(tuple(shape) + mem[1], dtype=mem[0])

    def _result(self, out):
        if not self._mem()[2]:
            return out
        return out[()] if out.ndim == 0 else out

    def read(self, start=None, stop=None, step=None):
        """Rows start:stop:step along the main dimension (all by default)."""
        self._g_check_open()
        if not self.shape:
            out = self._empty(())
            self._read_array(0, 0, 1, out)
            return self._result(out)
        start, stop, step = slice(start, stop, step).indices(self.nrows)
        if step < 1:
            raise ValueError("steps must be positive, not %d" % step)
        n = len(range(start, stop, step))
        shape = list(self.shape)
        shape[self.maindim] = n
        out = self._empty(shape)
        if n:
            self._read_array(start, start + (n - 1) * step + 1, step, out)
        return self._result(out)

    def __getitem__(self, key):
        self._g_check_open()
        shape = self.shape
        if not shape:
            if key in ((), Ellipsis):
                return self.read()
            raise IndexError("a scalar array takes () or ... as index")
        mem = self.__dict__.get("_v_mem") or self._mem()
        if mem[2]:
            # Plain slices and ints on a plain type, resolved and read natively in one call.
            out = self._g_read_key(key, shape, mem[0])
            if out is not NotImplemented:
                return out
        simple = _simple_key(key, shape)
        if simple is not None:
            startl, stopl, stepl, count, out_shape = simple
            out = np.empty(count + list(mem[1]) if mem[1] else count, mem[0])
            if out.size:
                self._g_read_slice(startl, stopl, stepl, out)
            if out_shape is None:
                return out
            out = out.reshape(out_shape + mem[1])
            return out[()] if mem[2] and out.ndim == 0 else out
        k = _Key(key, self.shape)
        if k.list_dim is None:
            out = self._empty(k.count)
            if out.size:
                startl, stopl, stepl = k.vectors("start", "stop", "step")
                self._g_read_slice(startl, stopl, stepl, out)
            return self._result(out.reshape(k.out_shape + tuple(self.atom.shape)))
        out = self._read_listed(k)
        return self._result(out.reshape(k.out_shape + tuple(self.atom.shape)))

    def _read_listed(self, k):
        """The elements of `k`, whose one dimension is indexed by a list, in the order (and
        with the repeats) of the list.  The sorted indices are read in pieces of nearby ones,
        each piece one box (a plain slice read) from which NumPy takes the rows asked: a
        selection of one block per index would cost HDF5 1.10 time quadratic in the blocks."""
        ld, idx = k.list_dim, k.list_index
        count = list(k.count)
        count[ld] = len(idx)
        if len(idx) == 0 or 0 in count:
            return self._empty(count)
        steps = np.diff(idx)
        ordered = idx if np.all(steps >= 0) else np.sort(idx)
        if ordered is not idx:
            steps = np.diff(ordered)
        row_bytes = self._mem()[0].itemsize * int(np.prod(self._mem()[1], dtype=np.int64))
        for d, c in enumerate(count):
            if d != ld:
                row_bytes *= c
        start, stop, step = k.vectors("start", "stop", "step")
        step[ld] = 1
        taken = [slice(None)] * len(count)

        def box(lo, hi):
            start[ld], stop[ld] = lo, hi + 1
            shape = list(count)
            shape[ld] = hi - lo + 1
            got = self._empty(shape)
            self._g_read_slice(start, stop, step, got)
            return got

        cuts = _list_pieces(ordered, steps, row_bytes,
                            self.chunkshape[ld] if self.chunkshape else 0)
        if len(cuts) == 2:
            lo = int(ordered[0])
            return np.take(box(lo, int(ordered[-1])), idx - lo, axis=ld)
        # Several pieces: the distinct indices gathered piece by piece, then put in order.
        keep = np.empty(len(ordered), bool)
        keep[0] = True
        np.not_equal(steps, 0, out=keep[1:])
        uniq = ordered[keep]
        ends = np.cumsum(keep)[cuts[1:] - 1]
        count[ld] = len(uniq)
        out = self._empty(count)
        first = 0
        for end in ends:
            lo, hi = int(uniq[first]), int(uniq[end - 1])
            taken[ld] = slice(first, end)
            out[tuple(taken)] = np.take(box(lo, hi), uniq[first:end] - lo, axis=ld)
            first = end
        if len(uniq) == len(idx) and ordered is idx:
            return out
        return np.take(out, np.searchsorted(uniq, idx), axis=ld)

    def _point_coords(self, coords):
        """`coords` as an (n, ndim) int64 array of in-range element coordinates."""
        coords = np.asarray(coords)
        if coords.ndim != 2 or coords.shape[1] != len(self.shape):
            raise ValueError("coords must have the shape (n, %d)" % len(self.shape))
        extents = np.array(self.shape, dtype=np.int64) if coords.size else 0
        return _checked_indices(coords, extents, "coordinates")

    def read_coordinates(self, coords):
        """The elements at `coords`, an (n, ndim) array of element coordinates, in
        that order."""
        self._g_check_open()
        coords = self._point_coords(coords)
        out = self._empty((len(coords),))
        if len(coords):
            self._g_read_coords(np.ascontiguousarray(coords), out)
        return out

    def __array__(self, dtype=None, copy=None):
        out = self.read()
        return np.asarray(out, dtype=dtype)

    # -- writing -----------------------------------------------------------------
    def _source(self, value, shape):
        """`value` as a C-ordered array of `shape` in the atom's memory type: the caller's
        own array when it already is one (the writers only read it), else a copy (also
        for time atoms, whose values the writers convert in place)."""
        full = tuple(shape) + tuple(self.atom.shape)
        if (type(value) is np.ndarray and value.shape == full and value.flags.c_contiguous
                and value.dtype == self.atom.dtype.base and not _converted_in_place(self.atom)):
            return value
        arr = np.asarray(value, dtype=self.atom.dtype.base)
        arr = np.broadcast_to(arr, full)
        return np.array(arr, dtype=self.atom.dtype.base, order="C", copy=True)

    def _check_holds_elements(self):
        if self._v_null_space:
            raise NodeError("``%s`` has a null dataspace: it holds no value, and none can be "
                            "written to it" % self._v_pathname)

    def __setitem__(self, key, value):
        self._g_check_open()
        self._v_file._g_check_writable()
        self._check_holds_elements()
        if not self.shape:
            if key not in ((), Ellipsis):
                raise IndexError("a scalar array takes () or ... as index")
            arr = self._source(value, ())
            z = np.zeros(0, dtype=np.uint64)
            self._g_write_slice(z, z, z, arr)
            return
        k = _Key(key, self.shape)
        if k.list_dim is None:
            arr = self._source(np.reshape(np.broadcast_to(np.asarray(value), k.out_shape + tuple(self.atom.shape)),
                                          tuple(k.count) + tuple(self.atom.shape)), k.count)
            if arr.size:
                startl, stepl, countl = k.vectors("start", "step", "count")
                self._g_write_slice(startl, stepl, countl, arr)
            return
        uniq, first = np.unique(k.list_index, return_index=True)
        if len(uniq) != len(k.list_index) or np.any(np.diff(k.list_index) < 0):
            raise IndexError("writing through a list index needs increasing, distinct indices")
        count = list(k.count)
        count[k.list_dim] = len(uniq)
        arr = self._source(np.reshape(np.broadcast_to(np.asarray(value), k.out_shape + tuple(self.atom.shape)),
                                      tuple(count) + tuple(self.atom.shape)), count)
        if arr.size:
            self._g_write_selection(k.selection(uniq), arr)

    def write_coordinates(self, coords, values):
        """Write `values` (one per point, or one for all) at the points `coords`."""
        self._g_check_open()
        self._v_file._g_check_writable()
        self._check_holds_elements()
        coords = self._point_coords(coords)
        arr = self._source(values, (len(coords),))
        if len(coords):
            self._g_write_coords(np.ascontiguousarray(coords), arr)


class CArray(Array):
    """A chunked array of fixed shape, compressed with its `filters`."""

    _c_classid = "CARRAY"
    _v_version = CARRAY_VERSION

    def __init__(self, parentnode, name, atom=None, shape=None, title="", filters=None,
                 chunkshape=None, byteorder=None, _new=False, _extdim=-1):
        self._g_bind(parentnode, name)
        if not _new:
            oid, self.atom, shape, self.chunkshape = self._open_array()
            self.shape = tuple(int(n) for n in shape)
            self.filters = _filters_from_file(nodecore.get_filters(parentnode._v_objectid, name))
            self._v_objectid = oid
            self._g_register()
            return
        if not isinstance(atom, Atom):
            raise TypeError("a chunked array needs an Atom, not %r" % (atom,))
        self.atom = atom
        self.shape = tuple(int(n) for n in shape)
        self.extdim = _extdim
        self.filters = filters if filters is not None else Filters()
        if chunkshape is None:
            chunkshape = default_chunkshape(self.shape, atom.size, _extdim)
        self.chunkshape = tuple(int(n) for n in chunkshape)
        if len(self.chunkshape) != len(self.shape) or any(c < 1 for c in self.chunkshape):
            raise ValueError("the chunk shape %r does not fit the shape %r" % (self.chunkshape, self.shape))
        bo = byteorder or sys.byteorder
        self.byteorder = correct_byteorder(atom.type, bo)
        self._v_objectid = self._create_carray(title)
        self._g_register()


class EArray(CArray):
    """A chunked array that grows along one dimension with ``append``."""

    _c_classid = "EARRAY"
    _v_version = EARRAY_VERSION

    def append(self, sequence):
        """Append rows along the extendable dimension."""
        self._g_check_open()
        self._v_file._g_check_writable()
        arr = np.asarray(sequence, dtype=self.atom.dtype.base)
        inner = tuple(self.atom.shape)
        rank = len(self.shape)
        if arr.ndim == rank - 1 + len(inner):
            arr = np.expand_dims(arr, self.extdim)
        if arr.ndim != rank + len(inner):
            raise ValueError("appended data must have %d dimensions, not %d" % (rank, arr.ndim - len(inner)))
        # The appender only reads the rows, except time values it converts in place:
        # a private copy for those (and for rows not laid out in C order).
        if _converted_in_place(self.atom) or not arr.flags.c_contiguous:
            arr = np.array(arr, order="C", copy=True)
        self._append(arr)

    def truncate(self, size):
        """Keep the first `size` rows of the extendable dimension (or extend with
        fill values)."""
        self._g_check_open()
        self._v_file._g_check_writable()
        self._g_truncate(size)


# ---------------------------------------------------------------- creating and opening

def create_array(parent_group, name, obj=None, atom=None, shape=None, title="", filters=None,
                 chunkshape=None, extendable=False, byteorder=None):
    """Create an array `name` under `parent_group` and return it.

    - From `obj` (anything NumPy turns into an array) or from `atom` and `shape`.
    - Contiguous (`Array`) unless `filters` or `chunkshape` are given (`CArray`)
      or `extendable` is true (`EArray`, growing along the first zero extent of
      `shape`, or along dimension 0 when made from `obj`, which is appended).
    """
    check_new_child(parent_group, name)
    nparr = None
    if obj is not None:
        nparr = np.asarray(obj) if atom is None else np.asarray(obj, dtype=atom.dtype.base)
        if atom is None:
            atom = Atom.from_dtype(nparr.dtype.base)
    elif atom is None or shape is None:
        raise ValueError("give either `obj`, or both `atom` and `shape`")
    if extendable:
        if nparr is not None:
            shape = (0,) + nparr.shape[1:len(nparr.shape) - len(atom.shape)]
        shape = tuple(int(n) for n in shape)
        if 0 not in shape:
            raise ValueError("an extendable array needs a zero extent in its shape, got %r" % (shape,))
        node = EArray(parent_group, name, atom, shape, title, filters, chunkshape, byteorder,
                      _new=True, _extdim=shape.index(0))
        if nparr is not None and nparr.size:
            node.append(nparr)
        return node
    if filters is not None or chunkshape is not None or nparr is None:
        if nparr is not None:
            shape = nparr.shape[:len(nparr.shape) - len(atom.shape)]
        node = CArray(parent_group, name, atom, shape, title, filters, chunkshape, byteorder, _new=True)
        if nparr is not None and nparr.size:
            node[...] = nparr
        return node
    if byteorder is not None and byteorder != _native_byteorder(nparr.dtype):
        nparr = nparr.astype(nparr.dtype.newbyteorder("<" if byteorder == "little" else ">"))
    return Array(parent_group, name, nparr, title, atom if atom.shape else None, _new=True)
