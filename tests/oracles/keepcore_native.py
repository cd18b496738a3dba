"""Reach vellix.keepcore's native interface from Python, as rowcore and seekcore do from C++.

The native method lists are read from the capsules the types publish and called through
ctypes with the interpreter lock held (PYFUNCTYPE), so a pending Python exception surfaces
as that exception.  The field offsets are the binary layout other modules compile against.
"""

from __future__ import annotations

import ctypes

from vellix import keepcore

PTR = ctypes.sizeof(ctypes.c_void_p)
HEAD = 2 * PTR  # PyObject header: reference count and type

# Offsets of the fields other modules read, per type.
BASE = {
    "vtab": HEAD, "iscachedisabled": HEAD + 8, "setcountcounted": HEAD + 12, "setcount": HEAD + 16,
    "getcount": HEAD + 24, "containscount": HEAD + 32, "disablecyclecount": HEAD + 40,
    "disableeverycycles": HEAD + 48, "enablecyclecount": HEAD + 56, "enableeverycycles": HEAD + 64,
    "nprobes": HEAD + 72, "hitratio": HEAD + 80, "seqn": HEAD + 88, "nextslot": HEAD + 96,
    "nslots": HEAD + 104, "ratimes": HEAD + 112, "lowesthitratio": HEAD + 120, "atimes": HEAD + 128,
    "name": HEAD + 136,
}
BASE_SIZE = HEAD + 144
NUM = {"itemsize": BASE_SIZE, "slotsize": BASE_SIZE + 8, "cachedata": BASE_SIZE + 16,
       "cachekeys": BASE_SIZE + 24, "rcache": BASE_SIZE + 32, "rkeys": BASE_SIZE + 40,
       "slotdict": BASE_SIZE + 48}
NUM_SIZE = BASE_SIZE + 56
OBJ = {"maxcachesize": BASE_SIZE, "cachesize": BASE_SIZE + 8, "maxobjsize": BASE_SIZE + 16,
       "rsizes": BASE_SIZE + 24, "sizes": BASE_SIZE + 32, "slotnodes": BASE_SIZE + 40,
       "keynodes": BASE_SIZE + 48, "mrunode": BASE_SIZE + 56}
OBJ_SIZE = BASE_SIZE + 64
NODE = {"key": HEAD, "obj": HEAD + 8, "nslot": HEAD + 16}
NODE_SIZE = HEAD + 24
NODECACHE = {"vtab": HEAD, "nslots": HEAD + 8, "nextslot": HEAD + 16, "nodes": HEAD + 24,
             "paths": HEAD + 32}
NODECACHE_SIZE = HEAD + 40

_OBJECT_FIELDS = {"atimes", "name", "cachedata", "cachekeys", "slotdict", "sizes", "slotnodes",
                  "keynodes", "mrunode", "key", "obj", "nodes", "paths"}
_DOUBLE_FIELDS = {"nprobes", "hitratio", "lowesthitratio"}
_INT32_FIELDS = {"iscachedisabled", "setcountcounted"}
_POINTER_FIELDS = {"vtab", "ratimes", "rcache", "rkeys", "rsizes"}


def _ctype(field):
    if field in _DOUBLE_FIELDS:
        return ctypes.c_double
    if field in _INT32_FIELDS:
        return ctypes.c_int32
    if field in _POINTER_FIELDS or field in _OBJECT_FIELDS:
        return ctypes.c_void_p
    return ctypes.c_int64


def _offset(obj, name):
    if isinstance(obj, keepcore.BaseCache):
        if name in BASE:
            return BASE[name]
        return (NUM if isinstance(obj, keepcore.NumCache) else OBJ)[name]
    if isinstance(obj, keepcore.NodeCache):
        return NODECACHE[name]
    return NODE[name]


def field(obj, name):
    """The value of a native field (objects as the objects they point at)."""
    raw = _ctype(name).from_address(id(obj) + _offset(obj, name)).value
    if name in _OBJECT_FIELDS:
        return ctypes.cast(raw, ctypes.py_object).value
    return raw


def set_field(obj, name, value):
    """Writes a numeric field (test set-up only: counters, sequence numbers)."""
    assert name not in _OBJECT_FIELDS and name not in _POINTER_FIELDS
    _ctype(name).from_address(id(obj) + _offset(obj, name)).value = value


_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

P = ctypes.py_object
I64 = ctypes.c_int64
VP = ctypes.c_void_p
_BASE_SIGS = [
    ("checkhitratio", ctypes.PYFUNCTYPE(ctypes.c_int, P)),
    ("couldenablecache_", ctypes.PYFUNCTYPE(ctypes.c_int, P)),
    ("incseqn", ctypes.PYFUNCTYPE(I64, P)),
]
SIGNATURES = {
    "BaseCache": ("vellix.keepcore.BaseCacheMethods", _BASE_SIGS),
    "NumCache": ("vellix.keepcore.NumCacheMethods", _BASE_SIGS + [
        ("getrowaddr_", ctypes.PYFUNCTYPE(VP, P, I64)),
        ("setitem_", ctypes.PYFUNCTYPE(I64, P, I64, VP, I64)),
        ("setitem1_", ctypes.PYFUNCTYPE(I64, P, I64)),
        ("getslot_", ctypes.PYFUNCTYPE(I64, P, I64)),
        ("getitem_", ctypes.PYFUNCTYPE(P, P, I64, VP, I64)),
        ("getitem1_", ctypes.PYFUNCTYPE(VP, P, I64)),
    ]),
    "ObjectCache": ("vellix.keepcore.ObjectCacheMethods", _BASE_SIGS + [
        ("removeslot_", ctypes.PYFUNCTYPE(P, P, I64)),
        ("clearcache_", ctypes.PYFUNCTYPE(P, P)),
        ("updateslot_", ctypes.PYFUNCTYPE(P, P, I64, I64, P, P)),
        ("setitem_", ctypes.PYFUNCTYPE(I64, P, P, P, I64)),
        ("getslot_", ctypes.PYFUNCTYPE(I64, P, P)),
        ("getitem_", ctypes.PYFUNCTYPE(P, P, I64)),
    ]),
    "NodeCache": ("vellix.keepcore.NodeCacheMethods", [
        ("setitem", ctypes.PYFUNCTYPE(P, P, P, P)),
        ("getslot", ctypes.PYFUNCTYPE(I64, P, P)),
        ("cpop", ctypes.PYFUNCTYPE(P, P, P)),
    ]),
}


def table_address(typename):
    capsule_name, _ = SIGNATURES[typename]
    cap = getattr(getattr(keepcore, typename), "__vx_native_methods__")
    return _capsule_pointer(cap, capsule_name.encode())


class Native:
    """The native methods of one cache object, called through its type's published list."""

    def __init__(self, obj, typename=None):
        if typename is None:
            for name in ("NumCache", "ObjectCache", "NodeCache", "BaseCache"):
                if isinstance(obj, getattr(keepcore, name)):
                    typename = name
                    break
        self._obj = obj
        address = table_address(typename)
        for i, (name, proto) in enumerate(SIGNATURES[typename][1]):
            fn = proto(ctypes.c_void_p.from_address(address + i * PTR).value)
            setattr(self, name, (lambda f: lambda *a: f(self._obj, *a))(fn))
