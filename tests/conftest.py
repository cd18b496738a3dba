"""Checks made once per test session, and the checkout's own package first on sys.path.

When VELLIX_MODULE_DIR names a folder of compiled modules built apart (the sanitizer build's
build-asan/vellix), every module found there must be the one the package loads (found without
importing it), or the run would silently test the in-place build instead.  With
VELLIX_SANITIZED=1 each of them must also be linked with the AddressSanitizer runtime.

Before every test, the identifier oracles (when a test module loaded them) mark where the
test's own free-standing HDF5 identifiers start, so a leak is charged to the test that made it.
"""

from __future__ import annotations

import importlib
import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

_EXT_SUFFIX = ".so"

# NumPy's BLAS would start a pool of idle workers at import; the tests run in children
# (oracles/forked.py) fork this process only while it has one thread.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

# The tests test the checkout they belong to, even when the venv's .pth names another one
# (a venv shared between checkouts).
_ROOT = str(Path(__file__).resolve().parents[1])
if _ROOT not in sys.path:
    sys.path.insert(0, _ROOT)


def _asan_linked(path: Path) -> bool:
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    out = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True,
                         check=True, env=env).stdout
    return any("NEEDED" in line and "libasan" in line for line in out.splitlines())


def pytest_sessionstart(session):
    moddir = os.environ.get("VELLIX_MODULE_DIR")
    if not moddir:
        return
    want = Path(moddir).resolve()
    # lib*.so: the helper library the modules load from their own folder, not a module.
    built = sorted(p for p in want.glob("*" + _EXT_SUFFIX) if not p.name.startswith("lib"))
    if not built:
        raise pytest.UsageError(f"VELLIX_MODULE_DIR={want} holds no compiled modules")
    sanitized = os.environ.get("VELLIX_SANITIZED") == "1"
    for so in built:
        name = "vellix." + so.name.split(".", 1)[0]
        # Where the package loads the module from, found without running its start-up: a
        # module that fails to import fails the tests that use it, not the whole session.
        found = importlib.util.find_spec(name)
        if found is None or not found.origin:
            raise pytest.UsageError(f"{name} is not found by the package")
        got = Path(found.origin).resolve()
        if got.parent != want:
            raise pytest.UsageError(f"{name} is loaded from {got}, not from {want}")
        if sanitized and not _asan_linked(got):
            raise pytest.UsageError(f"{name} ({got}) is not linked with AddressSanitizer")
    helpers = want / "libvellix_helpers.so"
    if sanitized and not _asan_linked(helpers):
        raise pytest.UsageError(f"{helpers} is not linked with AddressSanitizer")
    if sanitized and "detect_leaks=1" in os.environ.get("ASAN_OPTIONS", ""):
        # Leaks are checked in this process, which runs nearly all of the suite.  The child
        # processes tests start (to survive a crash) keep AddressSanitizer and UBSan but not
        # leak detection: LeakSanitizer's exit-time tracer itself faults in children that
        # decode with libblosc2 (inside the sanitizer runtime, never in our frames).  A test
        # that checks a child for leaks sets detect_leaks=1 itself.
        os.environ["ASAN_OPTIONS"] += ":detect_leaks=0"


@pytest.fixture(autouse=True)
def _mark_hdf5_identifiers():
    hdf5lib = sys.modules.get("oracles.hdf5lib")
    if hdf5lib is not None and (hdf5lib._lib is not None or "oracles.kit_hdf5" in sys.modules):
        kit = sys.modules.get("oracles.kit_hdf5")
        hdf5lib.mark_identifiers(kit.lib if kit is not None else None)
    yield
