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


def test_bzip2_register_reports_the_running_library():
    version, date = _bzip2_glue.register_()
    assert isinstance(version, str) and isinstance(date, str)
    assert f"{version}, {date}" == libbz2_version()


def test_lzo_register_reports_the_release_built_for():
    assert _lzo_glue.register_() == ("2.10", "Mar 01 2017")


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
