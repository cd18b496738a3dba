"""The process's own HDF5 library (the one vellix's modules are linked with), reached through
ctypes for checks the package does not offer: counting open identifiers, and making
user-defined links.  Never use this with h5py: its wheel carries another HDF5.

Identifier counts cover every kind a leak can hide in: free-standing datatypes, dataspaces,
property lists and error stacks too, not only objects attached to open files.
"""

from __future__ import annotations

import ctypes
import os

_lib = None

H5F_OBJ_ALL = 0x1F
H5F_OBJ_DATATYPE = 0x08
H5P_DEFAULT = 0


def lib() -> ctypes.CDLL:
    """The loaded libhdf5 of this process (vellix.nodecore is imported first)."""
    global _lib
    if _lib is None:
        import vellix.nodecore

        _lib = ctypes.CDLL(linked_library(vellix.nodecore))
        bind_counters(_lib)
    return _lib


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


def linked_library(module) -> str:
    """The file of the HDF5 library the loaded extension `module` is linked with, whatever its
    soname (libhdf5_serial.so.103 on HDF5 1.10, .so.310 on 1.14, ...): the file holding the
    H5open that the module's own symbol lookup finds (the module first, then what it needs)."""
    handle = ctypes.CDLL(module.__file__, mode=os.RTLD_NOLOAD | os.RTLD_NOW)
    address = ctypes.cast(handle.H5open, ctypes.c_void_p).value
    libc = ctypes.CDLL(None)
    libc.dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
    libc.dladdr.restype = ctypes.c_int
    info = _DlInfo()
    if not libc.dladdr(address, ctypes.byref(info)) or not info.dli_fname:
        raise RuntimeError(f"no library holds the H5open that {module.__name__} uses")
    path = os.fsdecode(info.dli_fname)
    if path == os.path.realpath(module.__file__) or path == module.__file__:
        raise RuntimeError(f"{module.__name__} carries its own H5open")
    return path


# Free-standing identifiers (datatypes, dataspaces, property lists, error stacks) are not
# attached to any file, so H5Fget_obj_count never sees them, and HDF5 1.10 refuses H5Inmembers
# on its own kinds.  Every kind numbers its identifiers in order, so the ones made since a mark
# are the numbers between the mark and a fresh identifier; H5Iis_valid tells which of them an
# application still holds (identifiers HDF5 keeps for itself inside open objects do not count).
_ID_BITS = 56
_FREE_KINDS = ("datatype", "dataspace", "property list", "error stack")
_marks: dict[str, int] = {}


def bind_counters(h5: ctypes.CDLL) -> None:
    """Declares the signatures the identifier counts need on the library handle `h5`."""
    for name, res, args in (
            ("H5open", ctypes.c_int, []),
            ("H5Iis_valid", ctypes.c_int, [ctypes.c_int64]),
            ("H5Tcopy", ctypes.c_int64, [ctypes.c_int64]), ("H5Tclose", ctypes.c_int, [ctypes.c_int64]),
            ("H5Screate", ctypes.c_int64, [ctypes.c_int]), ("H5Sclose", ctypes.c_int, [ctypes.c_int64]),
            ("H5Pcreate", ctypes.c_int64, [ctypes.c_int64]), ("H5Pclose", ctypes.c_int, [ctypes.c_int64]),
            ("H5Ecreate_stack", ctypes.c_int64, []), ("H5Eclose_stack", ctypes.c_int, [ctypes.c_int64]),
            ("H5Fget_obj_count", ctypes.c_ssize_t, [ctypes.c_int64, ctypes.c_uint])):
        f = getattr(h5, name)
        f.restype, f.argtypes = res, args


def _fresh_ids(h5: ctypes.CDLL) -> dict[str, int]:
    """The number the next identifier of each free-standing kind will get."""
    if h5.H5open() < 0:
        raise RuntimeError("H5open failed")
    makers = {
        "datatype": (lambda: h5.H5Tcopy(ctypes.c_int64.in_dll(h5, "H5T_NATIVE_INT_g").value),
                     h5.H5Tclose),
        "dataspace": (lambda: h5.H5Screate(0), h5.H5Sclose),  # H5S_SCALAR
        "property list": (lambda: h5.H5Pcreate(
            ctypes.c_int64.in_dll(h5, "H5P_CLS_DATASET_CREATE_ID_g").value), h5.H5Pclose),
        "error stack": (h5.H5Ecreate_stack, h5.H5Eclose_stack),
    }
    fresh = {}
    for kind, (make, close) in makers.items():
        hid = make()
        if hid < 0:
            raise RuntimeError(f"making a probe {kind} failed")
        close(hid)
        fresh[kind] = hid + 1
    return fresh


def mark_identifiers(h5: ctypes.CDLL | None = None) -> None:
    """From now on, free-standing identifiers are counted from here (tests/conftest.py marks
    before every test)."""
    h5 = lib() if h5 is None else h5
    _marks.update(_fresh_ids(h5))


def free_identifier_counts(h5: ctypes.CDLL | None = None) -> dict[str, int]:
    """Free-standing identifiers of each kind made since the mark and still held."""
    h5 = lib() if h5 is None else h5
    fresh = _fresh_ids(h5)
    if not _marks:
        _marks.update(fresh)
    counts = {}
    for kind in _FREE_KINDS:
        kind_bits = fresh[kind] >> _ID_BITS << _ID_BITS
        start = max(_marks[kind], kind_bits)
        counts[kind] = sum(1 for hid in range(start, fresh[kind] - 1) if h5.H5Iis_valid(hid) > 0)
    return counts


def held_identifier_count(h5: ctypes.CDLL | None = None, fid: int = H5F_OBJ_ALL) -> int:
    """Objects open in file `fid` (default: in every file) plus the free-standing identifiers
    made since the mark and still held."""
    h5 = lib() if h5 is None else h5
    # Over all files HDF5 counts transient datatypes too: those are in the free-standing count.
    kinds = H5F_OBJ_ALL & ~H5F_OBJ_DATATYPE if fid == H5F_OBJ_ALL else H5F_OBJ_ALL
    return h5.H5Fget_obj_count(fid, kinds) + sum(free_identifier_counts(h5).values())


def open_object_count() -> int:
    """Number of HDF5 identifiers held in this process: files, groups, datasets, named types and
    attributes, and free-standing datatypes, dataspaces, property lists and error stacks made
    since the test started.  Compare two readings."""
    return held_identifier_count()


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
