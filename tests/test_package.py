import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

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


# A checkout's vellix/ folder without its compiled modules, found first on sys.path: the first
# use says where the package came from, why the modules are not there and what to do, instead
# of "cannot import name 'kitcore' from 'vellix'".  With a built package also on sys.path, the
# checkout's folder is said to shadow it: an installed one (no checkout around it), or the
# package of another checkout built in place (as a venv's .pth may name).
NOT_BUILT_CASES = [
    ("shadows installed", ["-c", "import vellix; vellix.open_file('x.h5', 'w')"], "installed",
     "vellix.kitcore: vellix was imported from {copy} (the checkout's own vellix/ folder), "
     "where it is not built; that folder shadows the installed package in {built}"),
    ("shadows a built checkout", ["-c", "from vellix import tiecore"], "checkout",
     "vellix.tiecore: vellix was imported from {copy} (the checkout's own vellix/ folder), "
     "where it is not built; that folder shadows the built package of another checkout in "
     "{built}"),
    ("nothing built", ["-S", "-c", "from vellix import tiecore"], None,
     "vellix.tiecore: vellix was imported from {copy} (the checkout's own vellix/ folder), "
     "where it is not built.  Build the compiled modules with `make build`"),
]


@pytest.mark.parametrize("args, installed, said", [c[1:] for c in NOT_BUILT_CASES],
                         ids=[c[0] for c in NOT_BUILT_CASES])
def test_a_checkout_without_its_modules_says_so(tmp_path, args, installed, said):
    built = Path(vellix.__file__).resolve().parent
    if installed == "installed":  # the built package alone, as pip leaves it in site-packages
        site = tmp_path / "site"
        shutil.copytree(built, site / "vellix", ignore=shutil.ignore_patterns("__pycache__"))
        built = site / "vellix"
    checkout = tmp_path / "checkout"
    (checkout / "vellix").mkdir(parents=True)
    (checkout / "CMakeLists.txt").write_text("")
    for source in built.glob("*.py"):
        shutil.copy(source, checkout / "vellix")
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "VELLIX_MODULE_DIR", "VELLIX_SANITIZED", "PYTHONPATH")}
    if installed:
        env["PYTHONPATH"] = str(built.parent)
    proc = subprocess.run([sys.executable, *args], cwd=checkout, env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 1
    last = proc.stderr.strip().splitlines()[-1]
    want = said.format(copy=checkout.resolve() / "vellix", built=built)
    assert last.startswith("ImportError: cannot import " + want), proc.stderr


def test_every_built_module_is_one_the_package_explains():
    """The package's list of its compiled modules (which says why one is missing) is the
    build's."""
    cmake = (Path(__file__).resolve().parents[1] / "CMakeLists.txt").read_text()
    built = next(l for l in cmake.splitlines() if l.startswith("set(VELLIX_MODULES "))
    assert sorted(built[len("set(VELLIX_MODULES "):-1].split()) == sorted(vellix._COMPILED)
