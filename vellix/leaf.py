"""Leaves: the dataset nodes of a vellix file.

This layer only places a dataset in the tree; reading and writing its data
comes with the array classes.
"""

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
