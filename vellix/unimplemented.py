"""Datasets of a kind vellix cannot read (compound records outside tables,
opaque data, ...): opened only so that their attributes stay reachable.  A
dataset HDF5 cannot open at all (damaged) is one too, so that its group still
lists; reading it raises the error that kept it closed."""

from . import nodecore
from .exceptions import HDF5ExtError
from .leaf import Leaf, _LeafMixin


class UnImplemented(_LeafMixin, Leaf, nodecore.UnImplemented):
    """A leaf whose data cannot be read; its `shape`, `byteorder` and attributes can
    (unless HDF5 could not open the dataset: then `shape` and `byteorder` are None)."""

    _c_classid = "UNIMPLEMENTED"
    # Why the dataset could not be opened (an HDF5ExtError), when it could not.
    _v_failure = None

    def __init__(self, parentnode, name):
        self._g_bind(parentnode, name)
        self.shape, self.byteorder, self._v_objectid = self._open_unimplemented()
        self.extdim = -1
        self._g_register()

    @classmethod
    def _unopened(cls, parentnode, name, failure):
        """A node for the dataset `name` that HDF5 could not open, for the reason given by
        the HDF5ExtError `failure`: it holds no identifier, and its shape is unknown (None)."""
        self = cls.__new__(cls)
        self._g_bind(parentnode, name)
        self._v_failure = failure
        self.shape = self.byteorder = None
        self._v_objectid = -1
        self.extdim = -1
        self._g_register()
        return self

    def _g_check_opened(self):
        failure = self._v_failure
        if failure is not None:
            error = HDF5ExtError("``%s`` cannot be read: %s" % (self._v_pathname, failure._message()),
                                 h5bt=False)
            error.h5backtrace = failure.h5backtrace
            raise error

    @property
    def nrows(self):
        self._g_check_opened()
        return self.shape[0] if self.shape else 1

    def read(self, *args, **kwargs):
        self._g_check_opened()
        raise NotImplementedError("the data of ``%s`` are of a kind vellix cannot read" % self._v_pathname)

    __getitem__ = read
