"""The extension modules vellix._bzip2_glue and vellix._lzo_glue: register_()."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import subprocess
import sys

import pytest

from vellix import _bzip2_glue, _lzo_glue

from oracles.refusing_hdf5 import preload, refusing_hdf5  # noqa: F401  (a fixture)


def libbz2_version() -> str:
    lib = ctypes.CDLL(ctypes.util.find_library("bz2") or "libbz2.so.1.0")
    lib.BZ2_bzlibVersion.restype = ctypes.c_char_p
    return lib.BZ2_bzlibVersion().decode("ascii")


def liblzo2_version() -> tuple[str, str]:
    lib = ctypes.CDLL(ctypes.util.find_library("lzo2") or "liblzo2.so.2")
    lib.lzo_version_string.restype = lib.lzo_version_date.restype = ctypes.c_char_p
    return (lib.lzo_version_string().decode("ascii"), lib.lzo_version_date().decode("ascii"))


def test_bzip2_register_reports_the_running_library():
    version, date = _bzip2_glue.register_()
    assert isinstance(version, str) and isinstance(date, str)
    assert f"{version}, {date}" == libbz2_version()


def test_lzo_register_reports_the_release_built_for():
    # Built against the headers of the installed liblzo2: the library says the same.
    assert _lzo_glue.register_() == liblzo2_version()


GLUE = [(_bzip2_glue, "register_bzip2", "bzip2_deflate"),
        (_lzo_glue, "register_lzo", "lzo_deflate")]


@pytest.mark.parametrize("module, register, deflate", GLUE)
def test_only_the_init_and_the_filter_functions_are_exported(module, register, deflate):
    out = subprocess.run(["nm", "-D", "--defined-only", module.__file__], capture_output=True,
                         text=True, check=True).stdout
    names = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert names == {f"PyInit_{module.__name__.rsplit('.', 1)[1]}", register, deflate}


# Called by name through ctypes, in a fresh process: there no dataset is open, so the
# decoder sizes its output by the stream alone, as for any caller outside HDF5.
BY_NAME = r"""
import ctypes, importlib, sys
module = importlib.import_module(sys.argv[1])
register, deflate = sys.argv[2], sys.argv[3]
lib = ctypes.CDLL(module.__file__)
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
version, date = ctypes.c_void_p(), ctypes.c_void_p()
assert getattr(lib, register)(ctypes.byref(version), ctypes.byref(date)) == 1
texts = tuple(ctypes.cast(p, ctypes.c_char_p).value.decode("ascii") for p in (version, date))
libc.free(version)
libc.free(date)
assert texts == module.register_(), texts

# A round trip through the filter function: compress, then decompress (H5Z_FLAG_REVERSE).
fn = getattr(lib, deflate)
fn.restype = ctypes.c_size_t
fn.argtypes = [ctypes.c_uint, ctypes.c_size_t, ctypes.POINTER(ctypes.c_uint), ctypes.c_size_t,
               ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_void_p)]
data = bytes(range(256)) * 64
buf = ctypes.c_void_p(libc.malloc(len(data)))
ctypes.memmove(buf, data, len(data))
size = ctypes.c_size_t(len(data))
values = (ctypes.c_uint * 1)(9)
packed = fn(0, 1, values, len(data), ctypes.byref(size), ctypes.byref(buf))
assert 0 < packed < len(data), packed
n = fn(0x100, 1, values, packed, ctypes.byref(size), ctypes.byref(buf))
assert n == len(data) and size.value >= n, (n, size.value)
assert ctypes.string_at(buf, n) == data
libc.free(buf)
print("ok")
"""


@pytest.mark.parametrize("module, register, deflate", GLUE)
def test_exported_functions_work_by_name(module, register, deflate):
    proc = subprocess.run([sys.executable, "-c", BY_NAME, module.__name__, register, deflate],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr


@pytest.mark.parametrize("module", [_bzip2_glue, _lzo_glue])
def test_modules_hold_sys(module):
    assert module.sys is sys


@pytest.mark.parametrize("module", [_bzip2_glue, _lzo_glue])
def test_register_again_replaces_the_registration(module):
    first = module.register_()
    assert module.register_() == first


@pytest.mark.parametrize("module, name", [("_bzip2_glue", "bzip2 compression filter (307)"),
                                          ("_lzo_glue", "lzo compression filter (305)")])
def test_register_raises_when_hdf5_refuses(refusing_hdf5, module, name):
    env = dict(os.environ)
    # The sanitizer runtime, when preloaded, must stay first.
    env["LD_PRELOAD"] = preload(refusing_hdf5, env)
    code = (f"import vellix.{module} as m\n"
            "try:\n    m.register_()\nexcept RuntimeError as e:\n    print('raised:', e)\n"
            "else:\n    print('no error')\n")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == f"raised: HDF5 refused to register the {name}"
