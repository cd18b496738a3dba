"""The build in a folder whose path holds a space: GNU ld 2.41+ writes its dependency files
(-Wl,--dependency-file, which CMake asks for where the linker has it) without escaping the
space, ninja splits the paths there and relinks every module on every build.  Such a build
must not ask for them.  (Linkers before 2.41 are never asked: there this holds either way.)"""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
BIN = Path(sys.executable).parent


@pytest.mark.skipif(not (BIN / "cmake").exists() or not (BIN / "ninja").exists(),
                    reason="the venv has no cmake or ninja")
def test_a_build_folder_with_a_space_gets_no_linker_dependency_files(tmp_path):
    build = tmp_path / "my build"
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # a sanitizer run's
    subprocess.run([str(BIN / "cmake"), "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                    f"-DCMAKE_MAKE_PROGRAM={BIN / 'ninja'}",
                    f"-DPython3_EXECUTABLE={sys.executable}", "-DVELLIX_TESTS=OFF"],
                   check=True, capture_output=True, timeout=300, env=env)
    ninja = (build / "build.ninja").read_text()
    assert "_glue" in ninja and "--dependency-file" not in ninja
