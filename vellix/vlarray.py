"""Variable-length arrays: rows of any number of elements of one atom.

    >>> from vellix.vlarray import create_vlarray
    >>> from vellix.atom import Atom, VLStringAtom
    >>> v = create_vlarray(f.root, "ragged", Atom("int32"))
    >>> v.append([1, 2, 3]); v.append([])
    >>> v[0], v.nrows
    (array([1, 2, 3], dtype=int32), 2)
    >>> s = create_vlarray(f.root, "texts", VLStringAtom())
    >>> s.append(b"hello")

Rows come back as NumPy arrays of shape (count,) + atom.shape; rows of the
pseudo-atoms `VLStringAtom` and `VLUnicodeAtom` come back as bytes and str.
"""

import operator
import sys

import numpy as np

from . import nodecore
from .array import Filters, _filters_from_file
from .atom import Atom, VLStringAtom, VLUnicodeAtom, _PseudoAtom
from .leaf import Leaf, _LeafMixin
from .node import check_new_child
from .utils import correct_byteorder

VLARRAY_VERSION = "1.0"

# Attribute recording which pseudo-atom a variable-length array was made with.
_PSEUDO_ATTR = "PSEUDOATOM"
_PSEUDO = {"vlstring": VLStringAtom, "vlunicode": VLUnicodeAtom}

# Rows per chunk when none is given.
_DEFAULT_CHUNK_ROWS = 1024


# What a variable-length array can be compressed with, as said when a request is refused.
_USABLE = ("zlib, bzip2, lzo or blosc (with any of its codecs: \"blosc:lz4\", ...), "
           "with or without shuffle, or no compression")


def _check_filters(filters):
    """Refuses, before anything is made, what the creator cannot put on variable-length data
    (it would fail with no reason but "Problems creating the VLArray")."""
    if filters.complevel and filters.complib.startswith("blosc2"):
        raise ValueError("a variable-length array cannot be compressed with Blosc2 (%r); "
                         "use %s" % (filters.complib, _USABLE))
    if filters.fletcher32:
        raise ValueError("a variable-length array cannot carry Fletcher-32 checksums (HDF5 "
                         "refuses them on variable-length data); leave fletcher32 off: "
                         "it can be compressed with %s" % _USABLE)


class VLArray(_LeafMixin, Leaf, nodecore.VLArray):
    """Rows of a variable number of elements of `atom`."""

    _c_classid = "VLARRAY"
    _v_version = VLARRAY_VERSION


    @property
    def shape(self):
        """(nrows,): a variable-length array is one-dimensional."""
        return (self.nrows,)

    def __init__(self, parentnode, name, atom=None, title="", filters=None, chunkshape=None,
                 byteorder=None, _new=False):
        if _new:
            # Refused before anything is bound or made.
            filters = filters if filters is not None else Filters()
            _check_filters(filters)
        self._g_bind(parentnode, name)
        self.extdim = -1
        if not _new:
            oid, nrows, chunkshape, stored = self._open_array()
            self.nrows = int(nrows)
            self.chunkshape = tuple(int(n) for n in chunkshape)
            self.filters = _filters_from_file(nodecore.get_filters(parentnode._v_objectid, name))
            self._v_objectid = oid
            self._g_register()
            kind = self._v_attrs[_PSEUDO_ATTR] if _PSEUDO_ATTR in self._v_attrs else b""
            kind = kind.decode("ascii", "replace") if isinstance(kind, bytes) else str(kind)
            self.atom = _PSEUDO[kind]() if kind in _PSEUDO else stored
            return
        if not isinstance(atom, (Atom, _PseudoAtom)):
            raise TypeError("a variable-length array needs an atom, not %r" % (atom,))
        base = atom.base if isinstance(atom, _PseudoAtom) else atom
        self.atom = atom
        self.filters = filters
        if chunkshape is None:
            chunkshape = (_DEFAULT_CHUNK_ROWS,)
        elif isinstance(chunkshape, int):
            chunkshape = (chunkshape,)
        self.chunkshape = tuple(int(n) for n in chunkshape)
        self.byteorder = correct_byteorder(base.type, byteorder or sys.byteorder)
        self._atomicdtype = base.dtype
        self._atomictype = base.type
        self._atomicshape = base.shape
        self._atomicsize = base.size
        self._v_objectid = self._create_array(title)
        self.nrows = 0
        self._g_register()
        if isinstance(atom, _PseudoAtom):
            self._v_attrs[_PSEUDO_ATTR] = np.bytes_(atom.type.encode())

    # -- rows ----------------------------------------------------------------------
    def _row_array(self, row):
        if isinstance(self.atom, _PseudoAtom):
            return self.atom.toarray(row)
        # A private copy: Time64 rows are converted in place when written.
        arr = np.array(row, dtype=self._atomicdtype.base, order="C", copy=True)
        return arr.reshape((-1,) + tuple(self._atomicshape))

    def _row_value(self, arr):
        if isinstance(self.atom, _PseudoAtom):
            return self.atom.fromarray(arr)
        return arr

    def append(self, row):
        """Append one row (a sequence of elements, or bytes / str for pseudo-atoms)."""
        self._g_check_open()
        self._v_file._g_check_writable()
        arr = self._row_array(row)
        self._append(arr, len(arr))
        self.nrows += 1

    def __len__(self):
        return self.nrows

    def read(self, start=None, stop=None, step=None):
        """The rows start:stop:step as a list."""
        self._g_check_open()
        start, stop, step = slice(start, stop, step).indices(self.nrows)
        if step < 1:
            raise ValueError("steps must be positive, not %d" % step)
        if start >= stop:
            return []
        return [self._row_value(a) for a in self._read_array(start, stop, step)]

    def __getitem__(self, key):
        if isinstance(key, slice):
            return self.read(key.start, key.stop, key.step)
        i = operator.index(key)
        if i < 0:
            i += self.nrows
        if not 0 <= i < self.nrows:
            raise IndexError("row %d is out of range for %d rows" % (key, self.nrows))
        return self.read(i, i + 1)[0]

    def __iter__(self):
        for i in range(self.nrows):
            yield self[i]

    def __setitem__(self, key, row):
        """Rewrite one row (its length may change)."""
        self._g_check_open()
        self._v_file._g_check_writable()
        i = operator.index(key)
        if i < 0:
            i += self.nrows
        if not 0 <= i < self.nrows:
            raise IndexError("row %d is out of range for %d rows" % (key, self.nrows))
        arr = self._row_array(row)
        self._modify(i, arr, len(arr))

    def truncate(self, size):
        """Keep the first `size` rows."""
        self._g_check_open()
        self._v_file._g_check_writable()
        self._g_truncate(size)

    @property
    def size_in_memory(self):
        """Bytes all rows take once read."""
        return self._get_memory_size()

    def row_size(self, row):
        return self.get_row_size(row)


def create_vlarray(parent_group, name, atom, title="", filters=None, chunkshape=None, byteorder=None):
    """Create the variable-length array `name` under `parent_group` and return it.
    `filters` may not use Blosc2 nor Fletcher-32 (ValueError)."""
    check_new_child(parent_group, name)
    return VLArray(parent_group, name, atom, title, filters, chunkshape, byteorder, _new=True)
