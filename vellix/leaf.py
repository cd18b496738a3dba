"""Leaves: the dataset nodes of a vellix file.

`Leaf` only places a dataset in the tree; `_LeafMixin` adds what every leaf
class (arrays, variable-length arrays, tables, unimplemented leaves) has in
common.  Reading and writing data comes with those classes.
"""

import numpy as np

from . import nodecore
from .exceptions import NodeError
from .node import Node


class Leaf(Node, nodecore.Leaf):
    """A dataset child of a group, known by its place."""

    def __init__(self, parentnode, name):
        self._v_init(parentnode, name)
        self._g_new(parentnode, name, True)
        self._v_isopen = True

    @property
    def _v_attrs(self):
        raise NodeError("attributes of the dataset ``%s`` are not reachable through this layer yet"
                        % self._v_pathname)

    def _f_close(self):
        self._v_isopen = False

    def _g_release(self):
        self._v_isopen = False
        self._g_close()  # closes each identifier once


class _LeafMixin:
    """What every vellix leaf built on `Leaf` adds: the user-facing state the
    extension types read, attributes, chunk access, closing."""

    _want_track_times = 1

    # Attributes live on the dataset like on any node.
    _v_attrs = Node._v_attrs

    def _g_bind(self, parentnode, name):
        self._v_init(parentnode, name)
        self._g_new(parentnode, name, True)

    def _g_register(self):
        """Let the file close this node with the others."""
        self._v_isopen = True
        self._v_file._g_register_node(self)

    @property
    def maindim(self):
        return self.extdim if getattr(self, "extdim", -1) >= 0 else 0

    @property
    def ndim(self):
        return len(self.shape)

    @property
    def title(self):
        attrs = self._v_attrs
        return str(attrs["TITLE"]) if "TITLE" in attrs else ""

    def flush(self):
        self._g_check_open()
        self._g_flush()

    def _f_close(self):
        if self._v_isopen:
            try:
                self._g_close()
            finally:
                self._v_isopen = False  # released even when storing what it held failed

    close = _f_close

    # -- raw chunks --------------------------------------------------------------
    def _coords(self, coords):
        return np.ascontiguousarray(coords, dtype=np.uint64)

    def chunk_info(self, coords):
        """(filter mask, file address, stored size) of the chunk starting at
        `coords` (element coordinates), or (None, None, None) when never written."""
        self._g_check_open()
        return self._g_chunk_info(self._coords(coords))

    def read_chunk(self, coords, out=None):
        """The stored (still compressed) bytes of the chunk at `coords`, as a "u1"
        array (`out` when given), or None when it was never written."""
        self._g_check_open()
        return self._g_read_chunk(self._coords(coords), out)

    def write_chunk(self, coords, data, filter_mask=0):
        """Store `data` (bytes already through the dataset's filters, except those
        whose bit is set in `filter_mask`) as the chunk at `coords`."""
        self._g_check_open()
        self._v_file._g_check_writable()
        if isinstance(data, (bytes, bytearray, memoryview)):
            data = np.frombuffer(data, dtype=np.uint8)
        self._g_write_chunk(self._coords(coords), np.ascontiguousarray(data), filter_mask)

    def __repr__(self):
        state = "" if self._v_isopen else " (closed)"
        return "<%s %s %s %s%s>" % (type(self).__name__, self._v_pathname, getattr(self, "shape", "?"),
                                     getattr(self, "atom", "?"), state)
