"""Independent oracles for the tests, each run in a subprocess.

h5py's wheel carries its own HDF5 library, which must never be loaded into the process that
holds ours: `run_h5py` runs a snippet in a fresh interpreter of the project's venv.  `h5dump`
runs the command-line tool of the system's HDF5.  `build_dir` and `run_cpp` find and run the
C++ test executables built by CMake.
"""

from __future__ import annotations

import functools
import json
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
VENV_PYTHON = ROOT / ".venv" / "bin" / "python"

__all__ = ["ROOT", "VENV_PYTHON", "OracleError", "run_h5py", "h5py_json", "h5dump",
           "h5dump_version", "h5dump_float16", "build_dir", "find_cpp_test", "run_cpp"]


class OracleError(AssertionError):
    """An oracle subprocess failed; the message carries its command, stdout and stderr."""


def _python() -> str:
    return str(VENV_PYTHON) if VENV_PYTHON.exists() else sys.executable


def _check(cmd, proc: subprocess.CompletedProcess, ok=(0,)) -> subprocess.CompletedProcess:
    if proc.returncode not in ok:
        raise OracleError(
            f"command failed with exit code {proc.returncode}: {cmd!r}\n"
            f"--- stdout ---\n{proc.stdout}\n--- stderr ---\n{proc.stderr}")
    return proc


def run_h5py(code: str, *args: str, timeout: float = 120, env: dict | None = None,
             cwd: str | os.PathLike | None = None) -> str:
    """Runs `code` (dedented) in a subprocess of the venv's Python, where h5py may be imported.

    Extra positional `args` become `sys.argv[1:]` of the snippet; `env` entries are added to
    the environment.  Returns the snippet's stdout; raises OracleError when it exits non-zero.
    """
    cmd = [_python(), "-c", textwrap.dedent(code), *map(str, args)]
    full_env = dict(os.environ)
    # Our own build's libraries must not leak into h5py's process.
    for var in ("LD_PRELOAD", "HDF5_PLUGIN_PATH"):
        full_env.pop(var, None)
    if env:
        full_env.update({k: str(v) for k, v in env.items()})
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=full_env,
                          cwd=cwd)
    return _check(cmd[:2] + ["<code>"] + cmd[3:], proc).stdout


def h5py_json(code: str, *args: str, **kw):
    """Like run_h5py, for a snippet that prints one JSON document as its last line."""
    out = run_h5py(code, *args, **kw).strip().splitlines()
    if not out:
        raise OracleError("h5py snippet printed nothing")
    return json.loads(out[-1])


def h5dump(path: str | os.PathLike, *args: str, timeout: float = 60) -> str:
    """Runs the system's `h5dump` with `args` (e.g. "-H", "-A", "-d", "/x") on `path`; returns
    stdout; raises OracleError when it fails."""
    cmd = ["h5dump", *map(str, args), str(path)]
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
    return _check(cmd, proc).stdout


@functools.cache
def h5dump_version() -> tuple[int, int, int]:
    """The version of the system's `h5dump`, e.g. (1, 10, 8)."""
    out = _check(["h5dump", "--version"], subprocess.run(
        ["h5dump", "--version"], capture_output=True, text=True, timeout=60)).stdout
    m = re.search(r"Version (\d+)\.(\d+)\.(\d+)", out)
    if m is None:
        raise OracleError(f"h5dump names no version: {out!r}")
    return tuple(int(g) for g in m.groups())


def h5dump_float16(order: str) -> str:
    """How `h5dump` shows IEEE half precision stored in `order` ("little" or "big").  HDF5
    1.14.4 and later have predefined half-precision types, and their h5dump names one only
    when the stored type is exactly it (sign, exponent and mantissa placed as IEEE places
    them); older ones describe any 16-bit float by its size and order alone."""
    if h5dump_version() >= (1, 14, 4):
        return "H5T_IEEE_F16" + {"little": "LE", "big": "BE"}[order]
    return f"16-bit {order}-endian floating-point 16-bit precision"


def build_dir() -> Path | None:
    """The CMake build directory holding the C++ tests: $VELLIX_BUILD_DIR, else `build/`."""
    env = os.environ.get("VELLIX_BUILD_DIR")
    candidates = [Path(env)] if env else [ROOT / "build"]
    for c in candidates:
        if not c.is_absolute():
            c = ROOT / c
        if (c / "CMakeCache.txt").exists():
            return c
    return None


def find_cpp_test(name: str) -> Path | None:
    """Path of the built C++ test executable `name` (e.g. "test_utils_oracle"), or None."""
    bd = build_dir()
    if bd is None:
        return None
    for p in (bd / "tests" / "cpp" / name, bd / name):
        if p.exists() and os.access(p, os.X_OK):
            return p
    return None


def run_cpp(name: str, *args: str, env: dict | None = None, timeout: float = 120) -> str:
    """Runs the built C++ test `name` with `args` and extra `env`; returns stdout; raises
    OracleError when it fails.  Callers skip when find_cpp_test(name) is None."""
    exe = find_cpp_test(name)
    if exe is None:
        raise OracleError(f"C++ test executable {name!r} is not built")
    full_env = dict(os.environ)
    # A sanitizer build links its own runtime; a normal build runs without a preloaded one.
    full_env.pop("LD_PRELOAD", None)
    if env:
        full_env.update({k: str(v) for k, v in env.items()})
    cmd = [str(exe), *map(str, args)]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=full_env)
    return _check(cmd, proc).stdout
