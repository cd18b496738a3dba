"""Atoms: the type of one element of an array or of one table cell.

An atom has a type name (``"int32"``, ``"float64"``, ``"string"``, ``"enum"``,
...), a kind (``"int"``, ``"float"``, ``"string"``, ...), the byte size of one
item, a shape (an atom may itself be a small array) and a default value.
Atoms carry no byte order: data are kept in the machine's order in memory,
the order on disk is a property of the leaf.

    >>> Atom("int16", shape=(2, 3)).dtype
    dtype(('<i2', (2, 3)))
    >>> Atom.from_kind("string", 10).dtype
    dtype('S10')
"""

import numpy as np

from .misc.enum import Enum

# Type name -> (kind, NumPy type of one item).
_TYPES = {
    "bool": ("bool", "?"),
    "int8": ("int", "i1"), "int16": ("int", "i2"),
    "int32": ("int", "i4"), "int64": ("int", "i8"),
    "uint8": ("uint", "u1"), "uint16": ("uint", "u2"),
    "uint32": ("uint", "u4"), "uint64": ("uint", "u8"),
    "float16": ("float", "f2"), "float32": ("float", "f4"), "float64": ("float", "f8"),
    "complex64": ("complex", "c8"), "complex128": ("complex", "c16"),
    # Time32 is whole seconds, Time64 seconds with microseconds.
    "time32": ("time", "i4"), "time64": ("time", "f8"),
}
# Extended precision, under the name NumPy gives it on this machine (float128
# and complex256 on x86-64, float96 and complex192 on 32-bit x86); absent
# where long double is plain double.
for _kind, _nptype in (("float", np.longdouble), ("complex", np.clongdouble)):
    _dt = np.dtype(_nptype)
    _TYPES.setdefault(_dt.name, (_kind, _dt.str.lstrip("<>=|")))

# Item size used by from_kind() when none is given.
_DEFAULT_ITEMSIZE = {"bool": 1, "int": 4, "uint": 4, "float": 8, "complex": 16, "time": 4}


def _type_of(kind, itemsize):
    """The type name of `kind` with items of `itemsize` bytes."""
    return "bool" if kind == "bool" else "%s%d" % (kind, 8 * itemsize)


def _normalize_shape(shape):
    if isinstance(shape, (int, np.integer)):
        shape = (shape,)
    try:
        shape = tuple(int(n) for n in shape)
    except TypeError:
        raise TypeError("an atom shape is an int or a sequence of ints, not %r" % (shape,)) from None
    if any(n < 1 for n in shape):
        raise ValueError("the extents of an atom shape are at least 1: %r" % (shape,))
    return shape


def _normalize_dflt(dflt, base, shape):
    """The default as a NumPy scalar of `base` (or an array of `shape`)."""
    value = np.zeros((), dtype=base) if dflt is None else np.array(dflt, dtype=base)
    if value.ndim == 0:
        return value[()]
    try:
        np.broadcast_to(value, shape)
    except ValueError:
        raise ValueError("the default %r does not fit the atom shape %r" % (dflt, shape)) from None
    return value


class Atom:
    """The element type of a leaf: a type name, a kind, an item size and a shape.

    `type` is one of the names of ``Atom.types()``, or ``"string"`` together
    with `itemsize`.  `dflt` is the default value (zero, False or empty
    when None).  `dtype` is the NumPy dtype of one element (with the shape),
    `size` its byte size.
    """

    def __init__(self, type, shape=(), dflt=None, itemsize=None):
        if type == "string":
            if itemsize is None or int(itemsize) < 1:
                raise ValueError("a string atom needs an item size of at least 1, got %r" % (itemsize,))
            self.kind, base = "string", np.dtype("S%d" % int(itemsize))
        elif type in _TYPES:
            self.kind, base = _TYPES[type][0], np.dtype(_TYPES[type][1])
            if itemsize is not None and int(itemsize) != base.itemsize:
                raise ValueError("a %s atom has items of %d bytes, not %r"
                                 % (type, base.itemsize, itemsize))
        else:
            raise ValueError("unknown atom type %r; known are %s and 'string'"
                             % (type, ", ".join(repr(t) for t in _TYPES)))
        self.type = type
        self.shape = _normalize_shape(shape)
        self.dtype = np.dtype((base, self.shape)) if self.shape else base
        self.dflt = _normalize_dflt(dflt, base, self.shape)

    # -- constructors --------------------------------------------------------
    @staticmethod
    def types():
        """The type names an atom can have (besides "string", "enum", ...)."""
        return list(_TYPES)

    @classmethod
    def from_type(cls, type, shape=(), dflt=None):
        return Atom(type, shape=shape, dflt=dflt)

    @classmethod
    def from_kind(cls, kind, itemsize=None, shape=(), dflt=None):
        """The atom of `kind` ("int", "float", "string", ...) with items of `itemsize` bytes."""
        if kind == "string":
            return Atom("string", shape=shape, dflt=dflt, itemsize=itemsize)
        if kind not in _DEFAULT_ITEMSIZE:
            raise ValueError("unknown atom kind %r" % (kind,))
        if itemsize is None:
            itemsize = _DEFAULT_ITEMSIZE[kind]
        type = _type_of(kind, int(itemsize))
        if type not in _TYPES or _TYPES[type][0] != kind:
            raise ValueError("no %s atom has items of %r bytes on this machine" % (kind, itemsize))
        return Atom(type, shape=shape, dflt=dflt, itemsize=itemsize)

    @classmethod
    def from_dtype(cls, dtype, dflt=None):
        """The atom of a NumPy dtype (a subarray dtype gives the atom its shape).

        The dtype's byte order is not kept.
        """
        dtype = np.dtype(dtype)
        base, shape = dtype.base, dtype.shape
        if base.kind == "S":
            return Atom("string", shape=shape, dflt=dflt, itemsize=base.itemsize)
        if base.kind in "biufc" and base.name in _TYPES:
            return Atom(base.name, shape=shape, dflt=dflt)
        raise ValueError("there is no atom for the NumPy type %r" % (dtype,))

    # -- properties ------------------------------------------------------------
    @property
    def itemsize(self):
        """Byte size of one item (of the base type, without the shape)."""
        return self.dtype.base.itemsize

    @property
    def size(self):
        """Byte size of one whole element, shape included."""
        return self.dtype.itemsize

    @property
    def ndim(self):
        return len(self.shape)

    def _args(self):
        args = dict(type=self.type)
        if self.kind == "string":
            args["itemsize"] = self.itemsize
        args.update(shape=self.shape, dflt=self.dflt)
        return args

    def copy(self, **override):
        """A new atom like this one, with the constructor arguments in `override` changed.

        When only the shape changes, an array default is reduced to its first
        item.
        """
        args = self._args()
        if "shape" in override and "dflt" not in override and np.ndim(args.get("dflt")) > 0:
            args["dflt"] = np.asarray(args["dflt"]).flat[0]
        args.update(override)
        return type(self)(**args)

    def _key(self):
        return (type(self), self.type, self.dtype)

    def __eq__(self, other):
        if not isinstance(other, Atom):
            return NotImplemented
        return self._key() == other._key() and np.array_equal(self.dflt, other.dflt)

    def __hash__(self):
        return hash(self._key())

    def __repr__(self):
        args = self._args()
        parts = [repr(args.pop("type"))] + ["%s=%r" % kv for kv in args.items()]
        return "%s(%s)" % (type(self).__name__, ", ".join(parts))


class EnumAtom(Atom):
    """Elements that take one of the values of an enumeration.

    `enum` is an `Enum` (or what `Enum` accepts), `dflt` the name of the
    default member, `base` the integer atom (or its type name or dtype) in
    which the values are stored.  `dflt` holds the default's value,
    `_defname` its name; `_names` and `_values` list the members in order.
    """

    def __init__(self, enum, dflt, base="uint32", shape=()):
        enum = enum if isinstance(enum, Enum) else Enum(enum)
        if not isinstance(base, Atom):
            base = Atom.from_dtype(base) if not isinstance(base, str) else Atom(base)
        if base.kind not in ("int", "uint") or base.shape:
            raise ValueError("the values of an enumerated atom are stored as scalar integers, not %r"
                             % (base,))
        if dflt not in enum:
            raise ValueError("the default %r is not a member of %r" % (dflt, enum))
        limits = np.iinfo(base.dtype)
        for name, value in enum:
            if not isinstance(value, (int, np.integer)) or not limits.min <= value <= limits.max:
                raise ValueError("the value %r of member ``%s`` is not an integer that fits in %s"
                                 % (value, name, base.type))
        names = [name for name, _ in enum]
        stored = np.array([int(value) for _, value in enum], dtype=base.dtype)
        self.type = self.kind = "enum"
        self.enum = enum
        self.base = base
        self.shape = _normalize_shape(shape)
        self.dtype = np.dtype((base.dtype, self.shape)) if self.shape else base.dtype
        self.dflt = stored[names.index(dflt)]
        self._defname = dflt
        self._names = names
        self._values = stored

    def _args(self):
        return dict(enum=self.enum, dflt=self._defname, base=self.base, shape=self.shape)

    def copy(self, **override):
        args = self._args()
        args.update(override)
        return EnumAtom(**args)

    def _key(self):
        return (type(self), self.enum, self.base.type, self.dtype, self._defname)

    def __repr__(self):
        return "EnumAtom(%r, %r, base=%r, shape=%r)" % (self.enum, self._defname, self.base, self.shape)


class ReferenceAtom(Atom):
    """Elements that are HDF5 object references; read back as the referenced arrays."""

    def __init__(self, shape=()):
        self.type = "object"
        self.kind = "reference"
        self.shape = _normalize_shape(shape)
        self.dtype = np.dtype(("O", self.shape)) if self.shape else np.dtype("O")
        self.dflt = None

    def _args(self):
        return dict(shape=self.shape)

    def _key(self):
        return (type(self), self.shape)

    def __repr__(self):
        return "ReferenceAtom(shape=%r)" % (self.shape,)


class _PseudoAtom:
    """A variable-length row of bytes or text, stored as unsigned bytes.

    Pseudo-atoms have no `size`: a variable-length array stores rows of
    their `base` atom and converts with `toarray()` and `fromarray()`.
    """

    shape = ()
    base = Atom("uint8")

    def copy(self, **override):
        return type(self)()

    def __eq__(self, other):
        return type(self) is type(other)

    def __hash__(self):
        return hash(type(self))

    def __repr__(self):
        return "%s()" % type(self).__name__


class VLStringAtom(_PseudoAtom):
    """Rows of bytes of any length."""

    type = kind = "vlstring"

    def toarray(self, obj):
        if not isinstance(obj, bytes):
            raise TypeError("a vlstring row holds bytes, not %s" % type(obj).__name__)
        return np.frombuffer(obj, dtype=np.uint8)

    def fromarray(self, array):
        return np.asarray(array, dtype=np.uint8).tobytes()


class VLUnicodeAtom(_PseudoAtom):
    """Rows of text of any length, stored as UTF-8."""

    type = kind = "vlunicode"

    def toarray(self, obj):
        if not isinstance(obj, str):
            raise TypeError("a vlunicode row holds str, not %s" % type(obj).__name__)
        return np.frombuffer(obj.encode("utf-8"), dtype=np.uint8)

    def fromarray(self, array):
        return np.asarray(array, dtype=np.uint8).tobytes().decode("utf-8")
