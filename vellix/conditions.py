"""Row conditions: compiled from text once, evaluated on whole buffers of table records.

A condition is a ``numexpr`` expression over the table's columns and the caller's
variables, e.g. ``"(energy > emin) & (pos/x < 0.5)"`` with ``condvars={"emin": 3.5}``.
Nested columns are named by their path (``pos/x``).  The text is parsed and typed by
numexpr's own compiler (which refuses attribute access and anything but expressions);
nothing of it is ever evaluated as Python.

Every way of asking (row loops with or without an index, `read_where`, `get_where_list`,
before or after the file is reopened) answers by one rule, the arithmetic numexpr computes
the compiled condition in: a column is computed in its numexpr type (integers of up to 32
bits as int32, uint32 and int64 as int64, float16 and float32 as float32), a variable in
the numexpr type of its NumPy type (a Python float is a float64), a number written in the
text as numexpr reads it (an int as int32 when it fits, else int64; a float as float64),
and each comparison in the wider of its two sides' types.  So a float32 column compared
with ``0.1`` is compared in float64.  An index answers with the first and last stored value
of the column's type that meet such a comparison (`range_limits`).
"""

import functools
import operator
import re

import numexpr
import numpy as np
from numexpr import necompiler

from .kitcore import get_nested_field

# Conditions run on one buffer (about a megabyte) at a time: handing such small blocks to a
# pool of threads costs more than it saves (25 times slower than one thread, measured on
# buffers of 44,000 rows), so numexpr computes in the calling thread, as the Blosc
# libraries do by default here.
NUMEXPR_THREADS = 1
numexpr.set_num_threads(NUMEXPR_THREADS)

# A name followed by "/name" parts: a candidate nested column path.
_PATH = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(?:/[A-Za-z_][A-Za-z0-9_]*)+")
# Quoted texts (numexpr's byte strings), skipped when paths are looked for.
_QUOTED = re.compile(r"""[bB]?('([^'\\]|\\.)*'|"([^"\\]|\\.)*")""")

# NumPy kind and size -> the numexpr type a column or variable is computed in.
_INT_TYPES = {("i", 1): np.int32, ("i", 2): np.int32, ("i", 4): np.int32, ("i", 8): np.int64,
              ("u", 1): np.int32, ("u", 2): np.int32, ("u", 4): np.int64}
_FLOAT_TYPES = {2: np.float32, 4: np.float32, 8: np.float64}
_COMPLEX_TYPES = {8: np.complex128, 16: np.complex128}
# numexpr names single precision and complex by the Python types.
_SIGNATURE_TYPES = {np.bool_: bool, np.float32: float, np.complex128: complex}


def _numexpr_type(dtype, what):
    """The numexpr type for values of `dtype`, or TypeError naming `what`."""
    kind, size = dtype.kind, dtype.itemsize
    if kind == "b":
        return np.bool_
    if kind in "iu" and (kind, size) in _INT_TYPES:
        return _INT_TYPES[(kind, size)]
    if kind == "f" and size in _FLOAT_TYPES:
        return _FLOAT_TYPES[size]
    if kind == "c" and size in _COMPLEX_TYPES:
        return _COMPLEX_TYPES[size]
    if kind == "S":
        return bytes
    raise TypeError("%s has the type %s, which conditions cannot compute with" % (what, dtype))


def computable(dtype):
    """Whether conditions can compute with values of `dtype`."""
    try:
        _numexpr_type(np.dtype(dtype), "")
    except TypeError:
        return False
    return True


def variable_value(value):
    """`value` (a condition variable) as the compiled condition receives it: a NumPy scalar
    of its numexpr type, or bytes; TypeError when conditions cannot compute with it."""
    if isinstance(value, str):
        value = value.encode("utf-8")
    arr = np.asarray(value)
    ntype = _numexpr_type(arr.dtype, "the condition variable %r" % (value,))
    return arr.item() if ntype is bytes else arr.astype(ntype)[()]


def constant_value(value):
    """The number `value` written in a condition's text as numexpr types it, or None when
    it has no numexpr type."""
    if isinstance(value, (bool, np.bool_)):
        return np.bool_(value)
    if isinstance(value, int):
        if -2 ** 31 <= value < 2 ** 31:
            return np.int32(value)
        return np.int64(value) if -2 ** 63 <= value < 2 ** 63 else None
    if isinstance(value, float):
        return np.float64(value)
    return None


# numexpr's types from narrowest to widest: a comparison computes in the wider one.
_RANK = [np.bool_, np.int32, np.int64, np.float32, np.float64, np.complex128]


def _keys_to_values(keys, dtype):
    """The values of `dtype` at the ordered `keys` (see _value_key)."""
    if dtype.kind != "f":
        return keys.astype(dtype)
    utype = np.dtype("u%d" % dtype.itemsize)
    sign = utype.type(1 << (dtype.itemsize * 8 - 1))
    u = np.where(keys >= 0, keys, -1 - keys).astype(utype)
    return np.where(keys >= 0, u, u | sign).astype(utype).view(dtype)


def _value_key(v, dtype):
    """The position of `v` in the order of all values of `dtype`: integers are their own
    keys; floats are ordered by sign and magnitude, -0.0 just below +0.0."""
    if dtype.kind != "f":
        return int(v)
    bits = int(np.asarray(v, dtype).view(np.dtype("i%d" % dtype.itemsize)))
    return bits if bits >= 0 else -1 - (bits & ((1 << (dtype.itemsize * 8 - 1)) - 1))


def _first_true(pred, lo, hi, guess):
    """The smallest key in lo..hi where the monotone `pred` (false, then true; evaluated on
    arrays of keys) holds, or None.  `guess` is a key near the answer."""
    near = np.arange(max(lo, guess - 2), min(hi, guess + 2) + 1, dtype=np.int64)
    ok = pred(near)
    if ok[-1] and (not ok[0] or near[0] == lo):
        return int(near[int(np.argmax(ok))])
    if not pred(np.array([hi], np.int64))[0]:
        return None
    while hi - lo > 1:  # pred(hi) holds, pred(lo) is unknown: many keys a step
        step = max(1, (hi - lo) // 256)
        keys = np.array(sorted({min(lo + i * step, hi) for i in range(258)}), np.int64)
        ok = pred(keys)
        i = int(np.argmax(ok))
        if i == 0:
            return int(keys[0])
        lo, hi = int(keys[i - 1]), int(keys[i])
    return hi if not pred(np.array([lo], np.int64))[0] else lo


def range_limits(dtype, lo, hi, lo_incl, hi_incl):
    """See _range_limits; repeated queries reuse their limits."""
    key = (np.dtype(dtype).str, type(lo), lo, type(hi), hi, bool(lo_incl), bool(hi_incl))
    try:
        return _limits_cache(key)
    except TypeError:  # an unhashable value
        return _range_limits(dtype, lo, hi, lo_incl, hi_incl)


@functools.lru_cache(maxsize=256)
def _limits_cache(key):
    dtype, _, lo, _, hi, lo_incl, hi_incl = key
    return _range_limits(dtype, lo, hi, lo_incl, hi_incl)


def _range_limits(dtype, lo, hi, lo_incl, hi_incl):
    """(first, last): the first and last value of `dtype` (a column type conditions compute
    with, not NaN) that meet ``lo <(=) col <(=) hi`` in the conditions' arithmetic, as
    NumPy scalars of `dtype`; None when no value does.  `lo` and `hi` are values as the
    compiled condition gets them (`variable_value`, `constant_value`) or None."""
    dtype = np.dtype(dtype).newbyteorder("=")
    coltype = _numexpr_type(dtype, "the column")
    if dtype.kind == "f":
        kmin, kmax = _value_key(-np.inf, dtype), _value_key(np.inf, dtype)
    elif dtype.kind == "b":
        kmin, kmax = 0, 1
    else:
        kmin, kmax = int(np.iinfo(dtype).min), int(np.iinfo(dtype).max)

    def predicate(x, op):
        x = np.asarray(x)
        xtype = x.dtype.type
        wide = _RANK[max(_RANK.index(coltype), _RANK.index(xtype))]
        xw = x.astype(wide)

        def pred(keys):
            return op(_keys_to_values(keys, dtype).astype(coltype).astype(wide), xw)
        return pred

    def guess(x):
        with np.errstate(all="ignore"):
            if dtype.kind == "f":
                v = np.asarray(x).astype(dtype)
                return _value_key(v, dtype) if not np.isnan(v) else kmax
            v = float(x) if np.asarray(x).dtype.kind in "fc" else int(x)
            if v != v:
                return kmax
            return int(min(max(v, kmin), kmax))

    first, last = kmin, kmax
    if lo is not None:
        pred = predicate(lo, operator.ge if lo_incl else operator.gt)
        first = _first_true(pred, kmin, kmax, guess(lo))
        if first is None:
            return None
    if hi is not None:
        pred = predicate(hi, operator.le if hi_incl else operator.lt)
        # The last key where it holds: the first where it fails, less one.
        fails = _first_true(lambda keys: ~pred(keys), kmin, kmax, guess(hi))
        last = kmax if fails is None else fails - 1
    if first > last:
        return None
    pair = _keys_to_values(np.array([first, last], np.int64), dtype)
    return pair[0], pair[1]


class CompiledCondition:
    """A condition ready to run: `function(*args)` evaluates it on the columns and
    values of `params` (column paths as texts, variables as values), as
    ``call_on_recarr`` hands them over.  `columns` are the column paths it reads."""

    def __init__(self, text, function, params, columns):
        self.text = text
        self.function = function
        self.params = params
        self.columns = columns

    @property
    def where_condition(self):
        """The (function, arguments, keywords) triple a table's row loop takes."""
        return (self.function, self.params, {})

    def __repr__(self):
        return "<CompiledCondition %r on %s>" % (self.text, ", ".join(self.columns))


def _replace_paths(text, coldtypes):
    """`text` with every nested column path replaced by an alias, and {alias: path}."""
    aliases = {}
    out = []
    pos = 0
    for quoted in list(_QUOTED.finditer(text)) + [None]:
        end = quoted.start() if quoted else len(text)
        out.append(_PATH.sub(lambda m: _alias_path(m.group(0), coldtypes, aliases), text[pos:end]))
        if quoted:
            out.append(quoted.group(0))
            pos = quoted.end()
    return "".join(out), aliases


def _alias_path(path, coldtypes, aliases):
    """`path` with its longest leading part that names a column replaced by an alias
    (the rest stays a division)."""
    parts = path.split("/")
    for n in range(len(parts), 1, -1):
        candidate = "/".join(parts[:n])
        if candidate in coldtypes:
            alias = "_vxcol%d_" % len(aliases)
            for a, p in aliases.items():
                if p == candidate:
                    alias = a
                    break
            aliases[alias] = candidate
            rest = "/".join(parts[n:])
            return alias + ("/" + rest if rest else "")
    return path


def compile_condition(condition, coldtypes, condvars=None):
    """Compile the text `condition` over the columns `coldtypes` ({path: dtype} of the
    table's plain columns) and the variables `condvars` ({name: value}).

    Every name must be a column or a variable (variables take precedence), each
    variable one value (a scalar), and the expression must give one boolean per row:
    NameError, ValueError or TypeError otherwise, before any row is read."""
    if not isinstance(condition, str):
        raise TypeError("a condition is a text, not %r" % (condition,))
    if not condition.strip():
        raise ValueError("the condition is empty")
    condvars = dict(condvars or {})
    text, aliases = _replace_paths(condition, coldtypes)
    try:
        names = necompiler.getExprNames(text, {})[0]
    except Exception as e:
        raise ValueError("invalid condition %r: %s" % (condition, e)) from None
    signature, params, columns = [], [], []
    for name in names:
        if name in condvars:
            value = condvars[name]
            if isinstance(value, str):
                value = value.encode("utf-8")
            arr = np.asarray(value)
            if arr.ndim != 0:
                raise ValueError("the condition variable %r must be one value, not an array of "
                                 "shape %r" % (name, arr.shape))
            ntype = _numexpr_type(arr.dtype, "the condition variable %r" % name)
            value = arr.item() if ntype is bytes else arr.astype(ntype)[()]
            signature.append((name, _SIGNATURE_TYPES.get(ntype, ntype)))
            params.append(value)
            continue
        path = aliases.get(name, name)
        if path not in coldtypes:
            raise NameError("name %r in the condition %r is neither a column of the table nor "
                            "a condition variable" % (path, condition))
        dtype = np.dtype(coldtypes[path])
        if dtype.shape:
            raise TypeError("column %r has cells of shape %r: conditions compare single "
                            "values" % (path, dtype.shape))
        ntype = _numexpr_type(dtype, "column %r" % path)
        signature.append((name, _SIGNATURE_TYPES.get(ntype, ntype)))
        params.append(path)
        columns.append(path)
    if not columns:
        raise ValueError("the condition %r names no column: it would not give one value per row"
                         % (condition,))
    try:
        compiled = necompiler.NumExpr(text, signature)
    except NameError:
        raise
    except Exception as e:
        raise ValueError("invalid condition %r: %s" % (condition, e)) from None
    if compiled.fullsig[:1] != b"b":
        raise TypeError("the condition %r does not give a boolean per row" % (condition,))

    def function(*args):
        return compiled(*args)

    return CompiledCondition(condition, function, params, columns)


def call_on_recarr(func, params, recarr, **kwargs):
    """Evaluate the condition `func` on every record of `recarr`.

    Each item of `params` that is a ``str`` names a column of `recarr` ("a/b" for a
    nested column) and is replaced by that column; any other item is passed
    unchanged.  `kwargs` go to `func` as they are.  The result is a boolean array
    with one item per record (a scalar result applies to every record).
    """
    args = [get_nested_field(recarr, p) if isinstance(p, str) else p for p in params]
    result = np.asarray(func(*args, **kwargs), dtype=bool)
    nrecords = len(recarr)
    if result.ndim == 0:
        return np.full(nrecords, bool(result))
    if result.shape != (nrecords,):
        raise ValueError("the condition gave a result of shape %r for %d records"
                         % (result.shape, nrecords))
    return np.ascontiguousarray(result)


__all__ = ["CompiledCondition", "call_on_recarr", "compile_condition", "numexpr"]
