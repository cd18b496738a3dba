"""Record descriptions: the columns of a table and their layout.

A `Description` is built from a dictionary that maps column names to
`Col` objects, to nested dictionaries or to other descriptions (nested
columns)::

    >>> d = Description({"x": Col.from_type("float64"),
    ...                  "name": Col.from_kind("string", 8),
    ...                  "pos": {"lat": Col.from_type("float32", pos=0),
    ...                          "lon": Col.from_type("float32", pos=1)}})
    >>> d._v_pathnames
    ['x', 'name', 'pos/lat', 'pos/lon']

Columns are ordered by their position (`pos`) where given, the others
follow in dictionary order.  When every column also has a byte offset
(`_offset`), the record keeps those offsets; otherwise the columns are packed
one after another.
"""

import sys

import numpy as np

from .atom import Atom

_NATIVE = "<" if sys.byteorder == "little" else ">"

# Keys of a description dictionary that are settings, not columns.
_SETTINGS = ("_v_pos", "_v_offset", "_v_itemsize")


class Col:
    """A column: an atom with its position and byte offset in the record.

    The atom's attributes (`type`, `kind`, `dtype`, `shape`, `dflt`, ...) are
    readable on the column.  `_byteorder` records a byte order found on disk
    (None when not known).
    """

    def __init__(self, atom, pos=None, _offset=None):
        if not isinstance(atom, Atom):
            raise TypeError("a column is made of an atom, not %r" % (atom,))
        self.atom = atom
        self._v_pos = pos
        self._v_offset = _offset
        self._byteorder = None

    @classmethod
    def from_atom(cls, atom, pos=None, _offset=None):
        return cls(atom, pos=pos, _offset=_offset)

    @classmethod
    def from_dtype(cls, dtype, dflt=None, pos=None, _offset=None):
        return cls(Atom.from_dtype(dtype, dflt=dflt), pos=pos, _offset=_offset)

    @classmethod
    def from_type(cls, type, shape=(), dflt=None, pos=None):
        return cls(Atom.from_type(type, shape=shape, dflt=dflt), pos=pos)

    @classmethod
    def from_kind(cls, kind, itemsize=None, shape=(), dflt=None, pos=None):
        return cls(Atom.from_kind(kind, itemsize, shape=shape, dflt=dflt), pos=pos)

    def __getattr__(self, name):
        # Only called for names the column itself lacks: ask the atom.
        if name.startswith("__") or name == "atom":
            raise AttributeError(name)
        return getattr(self.atom, name)

    def __repr__(self):
        return "Col(%r, pos=%r)" % (self.atom, self._v_pos)


class Description:
    """The columns of a record and its NumPy layout.

    Attributes: `_v_names` (column names in order), `_v_colobjects` (name ->
    `Col` or nested `Description`), `_v_types` and `_v_dflts` (name -> type
    and default of the plain columns), `_v_dtype` (the record dtype),
    `_v_itemsize`, `_v_offsets` (byte offset of each column, in order),
    `_v_pathnames` (paths of all plain columns, nested ones as "a/b"),
    `_v_nested_names`, `_v_is_nested`; for a nested description also
    `_v_name`, `_v_pathname`, `_v_pos` and `_v_offset`.

    `classdict` may carry the settings `_v_pos` and `_v_offset` (for its use
    as a nested column) and `_v_itemsize` (a record size larger than the
    columns need, e.g. trailing padding).  `qnparams` is the file's parameter
    dictionary; it is passed on to nested descriptions.
    """

    def __init__(self, classdict, qnparams=None):
        classdict = dict(classdict)
        self._v_pos = classdict.get("_v_pos")
        self._v_offset = classdict.get("_v_offset")
        itemsize = classdict.get("_v_itemsize")
        self._v_name = ""
        self._v_pathname = ""

        columns = []
        for order, (name, obj) in enumerate(classdict.items()):
            if name in _SETTINGS:
                continue
            if not isinstance(name, str) or not name:
                raise ValueError("column names are non-empty str, not %r" % (name,))
            if isinstance(obj, dict):
                obj = Description(obj, qnparams=qnparams)
            elif isinstance(obj, Atom):
                obj = Col.from_atom(obj)
            elif not isinstance(obj, (Col, Description)):
                raise TypeError("column ``%s`` is described by %r; use a Col, an Atom, "
                                "a dict or a Description" % (name, obj))
            columns.append((name, obj, order))
        # Positioned columns first, by position; the rest in dictionary order.
        columns.sort(key=lambda c: (c[1]._v_pos is None, c[1]._v_pos or 0, c[2]))

        self._v_names = [name for name, _, _ in columns]
        self._v_colobjects = {name: obj for name, obj, _ in columns}
        self._v_types, self._v_dflts = {}, {}
        self._v_pathnames, self._v_nested_names = [], []
        for name, obj, _ in columns:
            if isinstance(obj, Description):
                obj._set_path(name, "")
                self._v_pathnames += [name + "/" + p for p in obj._v_pathnames]
                self._v_nested_names.append((name, obj._v_nested_names))
            else:
                self._v_types[name] = obj.type
                self._v_dflts[name] = obj.dflt
                self._v_pathnames.append(name)
                self._v_nested_names.append(name)
        self._v_is_nested = any(isinstance(o, Description) for o in self._v_colobjects.values())

        formats = [self._dtype_of(obj) for _, obj, _ in columns]
        offsets = [obj._v_offset for _, obj, _ in columns]
        layout = {"names": self._v_names, "formats": formats}
        if columns and None not in offsets:
            layout["offsets"] = offsets
        if itemsize is not None:
            layout["itemsize"] = itemsize
        self._v_dtype = np.dtype(layout)
        self._v_itemsize = self._v_dtype.itemsize
        self._v_offsets = [self._v_dtype.fields[n][1] for n in self._v_names]

    @staticmethod
    def _dtype_of(obj):
        return obj._v_dtype if isinstance(obj, Description) else obj.dtype

    def _set_path(self, name, parent_path):
        self._v_name = name
        self._v_pathname = name if not parent_path else parent_path + "/" + name
        for child_name, obj in self._v_colobjects.items():
            if isinstance(obj, Description):
                obj._set_path(child_name, self._v_pathname)

    def _f_col(self, pathname):
        """The column (or nested description) at `pathname` ("a" or "a/b")."""
        obj = self
        for name in pathname.split("/"):
            if not isinstance(obj, Description) or name not in obj._v_colobjects:
                raise KeyError("no column ``%s``" % pathname)
            obj = obj._v_colobjects[name]
        return obj

    def __repr__(self):
        return "Description(%r)" % (self._v_dtype,)


def _with_byteorder(desc, order):
    """Give `desc` and its nested descriptions the byte order `order` ("<" or ">")."""
    desc._v_dtype = desc._v_dtype.newbyteorder(order)
    for obj in desc._v_colobjects.values():
        if isinstance(obj, Description):
            _with_byteorder(obj, order)


def _byteorders_of(dtype):
    """The byte orders ("<" or ">") of the plain fields of a record dtype."""
    found = set()
    for name in dtype.names:
        field = dtype.fields[name][0].base
        if field.names is not None:
            found |= _byteorders_of(field)
        elif field.byteorder != "|":
            found.add(_NATIVE if field.byteorder == "=" else field.byteorder)
    return found


def _native_description(dtype, qnparams, itemsize=None):
    fields = {}
    for pos, name in enumerate(dtype.names):
        if name in _SETTINGS:
            raise ValueError("``%s`` is a reserved name, not usable for a column" % name)
        field, offset = dtype.fields[name][:2]
        if field.base.names is not None:
            if field.shape:
                raise NotImplementedError("column ``%s``: arrays of nested records are not "
                                          "supported" % name)
            sub = _native_description(field, qnparams, field.itemsize)
            sub._v_pos, sub._v_offset = pos, offset
            fields[name] = sub
        else:
            try:
                fields[name] = Col.from_dtype(field, pos=pos, _offset=offset)
            except ValueError as exc:
                raise ValueError("column ``%s``: %s" % (name, exc)) from None
    if itemsize is not None:
        fields["_v_itemsize"] = itemsize
    return Description(fields, qnparams=qnparams)


def descr_from_dtype(dtype, qnparams=None):
    """The description of the record dtype `dtype`, and its byte order.

    The byte order is a NumPy byte-order character: "|" when no column has
    one, else the one all columns share ("<" or ">").  The description's
    `_v_dtype` equals `dtype` (same fields, offsets, size and byte order), so
    ``array.astype(desc._v_dtype)`` keeps the bytes as they are.  Columns with
    differing byte orders are described in the machine's order (byte order
    "="); ``astype`` then converts the values.
    """
    dtype = np.dtype(dtype)
    if dtype.names is None or dtype.shape:
        raise ValueError("a description needs a record dtype with named fields, not %r" % (dtype,))
    desc = _native_description(dtype, qnparams, dtype.itemsize)
    orders = _byteorders_of(dtype)
    if not orders:
        return desc, "|"
    if len(orders) > 1:
        return desc, "="
    order = orders.pop()
    # Writers store `_v_dtype` data under an HDF5 type of this byte order, so
    # the description must not turn the bytes into the machine's order.
    _with_byteorder(desc, order)
    return desc, order
