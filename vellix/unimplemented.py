"""Datasets of a kind vellix cannot read (compound records outside tables,
opaque data, ...): opened only so that their attributes stay reachable."""

from . import nodecore
from .leaf import Leaf, _LeafMixin


class UnImplemented(_LeafMixin, Leaf, nodecore.UnImplemented):
    """A leaf whose data cannot be read; its `shape`, `byteorder` and attributes can."""

    _c_classid = "UNIMPLEMENTED"

    def __init__(self, parentnode, name):
        self._g_bind(parentnode, name)
        self.shape, self.byteorder, self._v_objectid = self._open_unimplemented()
        self.extdim = -1
        self._g_register()

    @property
    def nrows(self):
        return self.shape[0] if self.shape else 1

    def read(self, *args, **kwargs):
        raise NotImplementedError("the data of ``%s`` are of a kind vellix cannot read" % self._v_pathname)

    __getitem__ = read
