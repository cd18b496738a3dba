"""A stand-in HDF5 that refuses every filter registration, for child interpreters.

`refusing_hdf5` (a module-scoped pytest fixture: import it into a test module) builds a
small shared library whose `H5Zregister` always returns -1; `preload` puts it into a
child's LD_PRELOAD after whatever is preloaded already (the sanitizer runtime must stay
first)."""

from __future__ import annotations

import os
import shutil
import subprocess

import pytest

SHIM = "int H5Zregister(const void *cls) { (void)cls; return -1; }\n"


@pytest.fixture(scope="module")
def refusing_hdf5(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the H5Zregister shim")
    d = tmp_path_factory.mktemp("shim")
    (d / "shim.c").write_text(SHIM)
    lib = d / "librefuse.so"
    # The compiler runs without the sanitizer runtime a sanitized suite preloads.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(lib), str(d / "shim.c")], check=True,
                   env=env)
    return lib


def preload(lib, env=None) -> str:
    """The LD_PRELOAD value of `env` (default: this process's) with `lib` added last."""
    env = os.environ if env is None else env
    return " ".join(filter(None, [env.get("LD_PRELOAD", ""), str(lib)]))
