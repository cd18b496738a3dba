import os
import subprocess
import sys
import sysconfig

import pytest

import vellix


def test_package_imports():
    assert vellix.__version__


# The session check of a separately built module folder (tests/conftest.py), run on a
# folder holding one module file: a module that cannot even be imported leaves the session
# running (the tests that use it fail); a file the package does not load stops it.
CHECKED_FOLDER_CASES = [
    ("unimportable", "kitcore" + sysconfig.get_config_var("EXT_SUFFIX"), 0, "1 passed"),
    ("not_loaded", "kitcore.cpython-399-x86_64-linux-gnu.so", 4, "loaded from"),
]


@pytest.mark.parametrize("filename, status, said", [c[1:] for c in CHECKED_FOLDER_CASES],
                         ids=[c[0] for c in CHECKED_FOLDER_CASES])
def test_module_folder_check(tmp_path, filename, status, said):
    folder = tmp_path / "modules"
    folder.mkdir()
    (folder / filename).write_bytes(b"not a shared object")
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "VELLIX_SANITIZED")}
    env["VELLIX_MODULE_DIR"] = str(folder)
    tests = os.path.dirname(os.path.abspath(__file__))
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           os.path.join(tests, "test_package.py") + "::test_package_imports"],
                          capture_output=True, text=True, env=env, cwd=tests, timeout=120)
    assert proc.returncode == status, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert said in proc.stdout + proc.stderr
