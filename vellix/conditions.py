"""Row conditions: compiled from text once, evaluated on whole buffers of table records.

A condition is a ``numexpr`` expression over the table's columns and the caller's
variables, e.g. ``"(energy > emin) & (pos/x < 0.5)"`` with ``condvars={"emin": 3.5}``.
Nested columns are named by their path (``pos/x``).  The text is parsed and typed by
numexpr's own compiler (which refuses attribute access and anything but expressions);
nothing of it is ever evaluated as Python.
"""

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
