"""The start-up every compiled module shares: each imports in a fresh interpreter, a start-up
that failed can be run again by a later import, and a start-up that succeeded runs once."""

import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# In import order: each module's own start-up imports only modules listed before it.
ORDER = ["vellix._lzo_glue", "vellix._bzip2_glue", "vellix.kitcore", "vellix.nodecore",
         "vellix.keepcore", "vellix.tiecore", "vellix.rowcore", "vellix.seekcore"]

# Module -> (a name its start-up imports late, after its types and bindings are in place;
# an attribute the module has once started).
LATE_IMPORT = {
    "vellix._lzo_glue": ("sys", "register_"),
    "vellix._bzip2_glue": ("sys", "register_"),
    "vellix.kitcore": ("vellix.description", "blosc_version"),
    "vellix.nodecore": ("vellix.kitcore", "File"),
    "vellix.keepcore": ("numpy", "NumCache"),
    "vellix.tiecore": ("vellix.exceptions", "SoftLink"),
    "vellix.rowcore": ("platform", "Table"),
    "vellix.seekcore": ("vellix.exceptions", "IndexArray"),
}


def run_python(code):
    env = dict(os.environ, PYTHONPATH=ROOT)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, cwd=ROOT, timeout=120)


@pytest.mark.parametrize("module", ORDER)
def test_each_module_imports_in_a_fresh_interpreter(module):
    # Alone: its start-up's checks (instance sizes of builtins, NumPy's and the package's
    # own types) pass on the running interpreter.
    r = run_python(f"""
        import {module} as m
        print("started", hasattr(m, {LATE_IMPORT[module][1]!r}))
    """)
    assert r.returncode == 0 and r.stdout.split() == ["started", "True"], r.stderr


@pytest.mark.parametrize("module", ORDER)
def test_a_failed_start_up_runs_again_at_the_next_import(module):
    late, attr = LATE_IMPORT[module]
    before = ORDER[:ORDER.index(module)]
    r = run_python(f"""
        import builtins, importlib, sys
        import numpy, vellix.utils, vellix.description, vellix.exceptions, vellix.parameters
        for name in {before!r}:
            importlib.import_module(name)

        real_import = builtins.__import__
        armed = [True]
        def refusing_import(name, *args, **kwargs):
            if armed[0] and name == {late!r}:
                armed[0] = False
                raise ImportError("refused once: " + name)
            return real_import(name, *args, **kwargs)
        builtins.__import__ = refusing_import
        try:
            import {module}
        except ImportError as e:
            print("first:", e)
        builtins.__import__ = real_import
        assert not armed[0], "the start-up never imported {late}"
        assert {module!r} not in sys.modules

        m = importlib.import_module({module!r})
        print("second:", hasattr(m, {attr!r}))

        # Started once: running the start-up again is still refused.
        del sys.modules[{module!r}]
        try:
            importlib.import_module({module!r})
        except ImportError as e:
            print("third:", e)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        f"first: refused once: {late}",
        "second: True",
        f"third: {module} cannot be initialised twice in one process",
    ], r.stderr
