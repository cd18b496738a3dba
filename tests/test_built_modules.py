"""What the build leaves in the compiled modules themselves: where they look for libraries,
and which NumPy C-API table each of their files uses."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("VELLIX_BUILD_DIR", ROOT / "build"))
MODULE_DIR = Path(os.environ.get("VELLIX_MODULE_DIR", ROOT / "vellix"))


def module_files():
    return sorted(MODULE_DIR.glob("*.so"))


def run_path_entries(readelf_output):
    """The entries of the RUNPATH and RPATH tags `readelf -d` shows, empty ones included."""
    entries = []
    for m in re.finditer(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\]", readelf_output):
        entries += m.group(1).split(":")
    return entries


def test_run_path_of_every_module_names_no_folder_relative_to_the_caller():
    # An empty or relative entry is searched from the process's current folder: a library
    # of the same name there would be loaded instead of the system's.
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf (binutils) is not installed")
    files = module_files()
    assert files, f"no built modules in {MODULE_DIR}"
    bad = {}
    for so in files:
        out = subprocess.run([readelf, "-d", str(so)], capture_output=True, text=True,
                             check=True).stdout
        wrong = [e for e in run_path_entries(out)
                 if not (e.startswith("/") or re.match(r"\$(ORIGIN|\{ORIGIN\})(/|$)", e))]
        if wrong:
            bad[so.name] = wrong
    assert not bad, f"empty or relative run-path entries: {bad}"
