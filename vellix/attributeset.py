"""The attributes of a node: small named values stored with it in the file.

    >>> attrs = f.root._v_attrs
    >>> attrs["units"] = "m/s"          # or attrs.units = "m/s"
    >>> attrs["units"]
    np.str_('m/s')
    >>> attrs._f_list()
    ['units']

Values are stored in the package's attribute encoding: NumPy scalars and
arrays natively, one text as UTF-8, and any other Python object as a pickle.
Plain Python numbers, booleans, texts and bytes are turned into their NumPy
scalars first so that they are stored natively.  A pickled value reads back
as the stored bytes (``numpy.bytes_``): it is only unpickled when asked for
with ``_f_get(name, unpickle=True)``, since unpickling data from a file can
run arbitrary code.
"""

import pickle

import numpy as np

from . import nodecore

_SCALAR_TYPES = (bool, int, float, complex, bytes)


def _to_numpy(value):
    """A NumPy scalar for plain Python scalars that NumPy represents natively."""
    if isinstance(value, str):
        return np.str_(value)
    if isinstance(value, _SCALAR_TYPES):
        try:
            arr = np.array(value)
        except OverflowError:  # an int beyond 64 bits: pickled instead
            return value
        if arr.dtype.kind in "biufcS":
            return arr[()]
    return value


class AttributeSet(nodecore.AttributeSet):
    """The attributes of one node, by name (``attrs[name]`` or ``attrs.name``)."""

    def __init__(self, node):
        d = self.__dict__
        d["_v_node"] = node
        d["_v_unimplemented"] = []
        self._g_new(node)

    # -- mapping interface ---------------------------------------------------
    def _f_list(self):
        """The names of the attributes, in the node's order."""
        node = self._v_node
        node._g_check_open()
        return list(self._g_list_attr(node))

    def _f_get(self, name, unpickle=False):
        """The value of attribute `name`.  With `unpickle` true, a value stored as a
        pickle is unpickled; only do this for files you trust."""
        node = self._v_node
        node._g_check_open()
        if name not in self._g_list_attr(node):
            raise AttributeError("Attribute '%s' does not exist in node: '%s'" % (name, node._v_pathname))
        value = self._g_getattr(node, name)
        if unpickle and isinstance(value, np.bytes_) and _looks_pickled(value):
            return pickle.loads(value)
        return value

    def _f_set(self, name, value):
        node = self._v_node
        node._g_check_open()
        node._v_file._g_check_writable()
        self._g_setattr(node, name, _to_numpy(value))

    def _f_remove(self, name):
        node = self._v_node
        node._g_check_open()
        node._v_file._g_check_writable()
        if name not in self._g_list_attr(node):
            raise AttributeError("Attribute '%s' does not exist in node: '%s'" % (name, node._v_pathname))
        self._g_remove(node, name)

    def _f_rename(self, oldname, newname):
        """Rename an attribute (the value is read and written again)."""
        value = self._f_get(oldname)
        self._f_set(newname, value)
        self._f_remove(oldname)

    def __getitem__(self, name):
        try:
            return self._f_get(name)
        except AttributeError as e:
            raise KeyError(name) from e

    def __setitem__(self, name, value):
        self._f_set(name, value)

    def __delitem__(self, name):
        try:
            self._f_remove(name)
        except AttributeError as e:
            raise KeyError(name) from e

    def __contains__(self, name):
        return name in self._f_list()

    def __iter__(self):
        return iter(self._f_list())

    def __len__(self):
        return len(self._f_list())

    def keys(self):
        return self._f_list()

    def items(self):
        return [(n, self._f_get(n)) for n in self._f_list()]

    # -- attribute-style access ----------------------------------------------
    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return self._f_get(name)

    def __setattr__(self, name, value):
        if name.startswith("_"):
            object.__setattr__(self, name, value)
        else:
            self._f_set(name, value)

    def __delattr__(self, name):
        if name.startswith("_"):
            object.__delattr__(self, name)
        else:
            self._f_remove(name)

    def __repr__(self):
        node = self._v_node
        if not node._v_isopen:
            return "<AttributeSet of closed node>"
        return "<AttributeSet of %s: %s>" % (node._v_pathname, ", ".join(self._f_list()))


def _looks_pickled(value):
    # Protocol-0 pickles end with the STOP opcode.
    return value.endswith(b".")
