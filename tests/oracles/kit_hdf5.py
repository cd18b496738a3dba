"""The system's HDF5 library through ctypes, for tests that drive kitcore's functions with raw
HDF5 identifiers (files, datasets, types) without going through the node classes.

This is the very library the extension modules link (it is already loaded once
``vellix.kitcore`` is imported), so identifiers made here are valid for kitcore.  Never use it
in a process that has imported h5py.
"""

from __future__ import annotations

import contextlib
import ctypes

import vellix.kitcore as kitcore

from .hdf5lib import bind_counters, held_identifier_count, linked_library

hid_t = ctypes.c_int64
herr_t = ctypes.c_int
htri_t = ctypes.c_int
hsize_t = ctypes.c_uint64


# The very file kitcore resolves its HDF5 calls to (sonames differ between HDF5 versions).
lib = ctypes.CDLL(linked_library(kitcore))

_SIGS = {
    "H5Fcreate": (hid_t, [ctypes.c_char_p, ctypes.c_uint, hid_t, hid_t]),
    "H5Fopen": (hid_t, [ctypes.c_char_p, ctypes.c_uint, hid_t]),
    "H5Fclose": (herr_t, [hid_t]),
    "H5Dopen2": (hid_t, [hid_t, ctypes.c_char_p, hid_t]),
    "H5Dclose": (herr_t, [hid_t]),
    "H5Dget_type": (hid_t, [hid_t]),
    "H5Dread": (herr_t, [hid_t, hid_t, hid_t, hid_t, hid_t, ctypes.c_void_p]),
    "H5Dget_space": (hid_t, [hid_t]),
    "H5Sget_simple_extent_npoints": (ctypes.c_int64, [hid_t]),
    "H5Sclose": (herr_t, [hid_t]),
    "H5Topen2": (hid_t, [hid_t, ctypes.c_char_p, hid_t]),
    "H5Tcommit2": (herr_t, [hid_t, ctypes.c_char_p, hid_t, hid_t, hid_t, hid_t]),
    "H5Tclose": (herr_t, [hid_t]),
    "H5Tcopy": (hid_t, [hid_t]),
    "H5Tcreate": (hid_t, [ctypes.c_int, ctypes.c_size_t]),
    "H5Tinsert": (herr_t, [hid_t, ctypes.c_char_p, ctypes.c_size_t, hid_t]),
    "H5Tget_class": (ctypes.c_int, [hid_t]),
    "H5Tget_size": (ctypes.c_size_t, [hid_t]),
    "H5Tset_size": (herr_t, [hid_t, ctypes.c_size_t]),
    "H5Tget_order": (ctypes.c_int, [hid_t]),
    "H5Tset_order": (herr_t, [hid_t, ctypes.c_int]),
    "H5Tget_precision": (ctypes.c_size_t, [hid_t]),
    "H5Tget_super": (hid_t, [hid_t]),
    "H5Tequal": (htri_t, [hid_t, hid_t]),
    "H5Tget_nmembers": (ctypes.c_int, [hid_t]),
    "H5Tget_array_ndims": (ctypes.c_int, [hid_t]),
    "H5Tget_array_dims2": (ctypes.c_int, [hid_t, ctypes.POINTER(hsize_t)]),
    "H5Tarray_create2": (hid_t, [hid_t, ctypes.c_uint, ctypes.POINTER(hsize_t)]),
    "H5Tvlen_create": (hid_t, [hid_t]),
    "H5Tenum_create": (hid_t, [hid_t]),
    "H5Tenum_insert": (herr_t, [hid_t, ctypes.c_char_p, ctypes.c_void_p]),
    "H5Iget_type": (ctypes.c_int, [hid_t]),
    "H5Iis_valid": (htri_t, [hid_t]),
    "H5Iget_ref": (ctypes.c_int, [hid_t]),
    "H5Fget_obj_count": (ctypes.c_ssize_t, [hid_t, ctypes.c_uint]),
    "H5Zfilter_avail": (htri_t, [ctypes.c_int]),
    "H5Eclear2": (herr_t, [hid_t]),
}
for _name, (_res, _args) in _SIGS.items():
    _f = getattr(lib, _name)
    _f.restype, _f.argtypes = _res, _args
bind_counters(lib)

H5F_ACC_RDONLY, H5F_ACC_RDWR, H5F_ACC_TRUNC = 0x0000, 0x0001, 0x0002
H5F_OBJ_ALL = 0x001F
H5P_DEFAULT = 0
H5S_ALL = 0
H5E_DEFAULT = 0

H5T_ORDER_LE, H5T_ORDER_BE = 0, 1
H5T_COMPOUND = 6
(H5T_INTEGER, H5T_FLOAT, H5T_TIME, H5T_STRING, H5T_BITFIELD, H5T_OPAQUE, _, H5T_REFERENCE,
 H5T_ENUM, H5T_VLEN, H5T_ARRAY) = range(11)


def predefined(name: str) -> int:
    """A predefined type identifier, e.g. predefined("H5T_STD_REF_OBJ")."""
    return hid_t.in_dll(lib, name + "_g").value


def check(value, what="HDF5 call"):
    if value < 0:
        raise RuntimeError("%s failed" % what)
    return value


@contextlib.contextmanager
def h5file(path, mode="r"):
    """An open file identifier: mode "r", "r+" or "w" (create/truncate)."""
    path = str(path).encode()
    if mode == "w":
        fid = lib.H5Fcreate(path, H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT)
    else:
        fid = lib.H5Fopen(path, H5F_ACC_RDWR if mode == "r+" else H5F_ACC_RDONLY, H5P_DEFAULT)
    check(fid, "opening %r" % path)
    try:
        yield fid
    finally:
        lib.H5Fclose(fid)


@contextlib.contextmanager
def dataset(fid, name):
    did = check(lib.H5Dopen2(fid, name.encode(), H5P_DEFAULT), "opening dataset %r" % name)
    try:
        yield did
    finally:
        lib.H5Dclose(did)


@contextlib.contextmanager
def owned_type(tid):
    """Closes the type identifier `tid` on exit."""
    check(tid, "making a type")
    try:
        yield tid
    finally:
        lib.H5Tclose(tid)


@contextlib.contextmanager
def dataset_type(fid, name):
    with dataset(fid, name) as did, owned_type(lib.H5Dget_type(did)) as tid:
        yield tid


def open_objects(fid) -> int:
    """Number of identifiers open in the file, the file's own included, plus the free-standing
    datatypes, dataspaces, property lists and error stacks made since the test started and
    still held."""
    return held_identifier_count(lib, fid)


def array_dims(tid):
    rank = check(lib.H5Tget_array_ndims(tid))
    dims = (hsize_t * max(rank, 1))()
    check(lib.H5Tget_array_dims2(tid, dims))
    return tuple(dims[i] for i in range(rank))


def make_array_type(base, dims):
    arr = (hsize_t * len(dims))(*dims)
    return check(lib.H5Tarray_create2(base, len(dims), arr))


def capi(name, restype, *argtypes, python=True):
    """A callable for kitcore's native function `name`, bound through its capsule in
    `capi_table`.  `python=True` keeps the interpreter lock and turns a pending Python
    exception into a raise."""
    cap = kitcore.capi_table[name]
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    get_ptr = ctypes.pythonapi.PyCapsule_GetPointer
    get_ptr.restype, get_ptr.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    address = get_ptr(cap, get_name(cap))
    factory = ctypes.PYFUNCTYPE if python else ctypes.CFUNCTYPE
    return factory(restype, *argtypes)(address)


libc = ctypes.CDLL(None)
libc.free.argtypes = [ctypes.c_void_p]
libc.free.restype = None


def open_in_process() -> int:
    """Number of HDF5 identifiers open in all files of the process, plus the free-standing
    datatypes, dataspaces, property lists and error stacks made since the test started and
    still held."""
    return held_identifier_count(lib)

