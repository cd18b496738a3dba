"""The process's own HDF5 library (the one vellix's modules are linked with), reached through
ctypes for checks the package does not offer: counting open identifiers, and making
user-defined links.  Never use this with h5py: its wheel carries another HDF5.
"""

from __future__ import annotations

import ctypes

_lib = None

H5F_OBJ_ALL = 0x1F
H5P_DEFAULT = 0


def lib() -> ctypes.CDLL:
    """The loaded libhdf5 of this process (vellix.nodecore is imported first)."""
    global _lib
    if _lib is None:
        import vellix.nodecore  # noqa: F401  (loads libhdf5)

        path = None
        with open("/proc/self/maps") as maps:
            for line in maps:
                fields = line.split()
                if len(fields) >= 6 and "/libhdf5" in fields[-1] and "_hl" not in fields[-1]:
                    path = fields[-1]
                    break
        if path is None:
            raise RuntimeError("libhdf5 is not loaded in this process")
        _lib = ctypes.CDLL(path)
        _lib.H5Fget_obj_count.restype = ctypes.c_ssize_t
        _lib.H5Fget_obj_count.argtypes = [ctypes.c_int64, ctypes.c_uint]
    return _lib


def open_object_count() -> int:
    """Number of HDF5 files, groups, datasets, types and attributes open in this process."""
    return lib().H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL)


# A user-defined link class: HDF5 needs a traversal callback, which refuses to traverse.
_TRAV = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_char_p, ctypes.c_int64, ctypes.c_void_p,
                         ctypes.c_size_t, ctypes.c_int64)


class _H5LClass(ctypes.Structure):
    _fields_ = [("version", ctypes.c_int), ("id", ctypes.c_int), ("comment", ctypes.c_char_p),
                ("create_func", ctypes.c_void_p), ("move_func", ctypes.c_void_p),
                ("copy_func", ctypes.c_void_p), ("trav_func", _TRAV),
                ("del_func", ctypes.c_void_p), ("query_func", ctypes.c_void_p)]


_registered = {}


def create_ud_link(loc_id: int, name: str, link_type: int = 100) -> None:
    """Create a user-defined link of type `link_type` (>= 65) named `name` in `loc_id`."""
    h5 = lib()
    if link_type not in _registered:
        trav = _TRAV(lambda *a: -1)
        cls = _H5LClass(1, link_type, b"vellix test link", None, None, None, trav, None, None)
        h5.H5Lregister.argtypes = [ctypes.POINTER(_H5LClass)]
        if h5.H5Lregister(ctypes.byref(cls)) < 0:
            raise RuntimeError("H5Lregister failed")
        _registered[link_type] = (cls, trav)  # keep the callback alive
    h5.H5Lcreate_ud.argtypes = [ctypes.c_int64, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p,
                                ctypes.c_size_t, ctypes.c_int64, ctypes.c_int64]
    if h5.H5Lcreate_ud(loc_id, name.encode(), link_type, None, 0, H5P_DEFAULT, H5P_DEFAULT) < 0:
        raise RuntimeError("H5Lcreate_ud failed")
