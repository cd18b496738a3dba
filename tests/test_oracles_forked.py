"""The helper that runs a test in a child process: a pass, a failure and a crash in native code
each give the test's own outcome without ending the run, and a process with more than one
thread is never forked (the child could inherit a lock another thread holds; Python 3.12+
warns of it)."""

import os
import subprocess
import sys
import textwrap

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))

INNER = textwrap.dedent("""
    import ctypes, os, threading
    import pytest
    from oracles.forked import in_child

    if os.environ["INNER_THREADS"] == "1":
        threading.Thread(target=threading.Event().wait, daemon=True).start()

    @pytest.mark.parametrize("n", [3])
    @in_child
    def test_passes(tmp_path, n):
        (tmp_path / "f").write_text("x" * n)
        how = "fresh" if os.environ.get("VELLIX_TEST_IN_CHILD") else "forked"
        with open(os.environ["INNER_OUT"], "w") as out:
            out.write(how + " " + (tmp_path / "f").read_text())

    @in_child
    def test_fails():
        assert False, "failed on purpose"

    @in_child
    def test_crashes():
        ctypes.string_at(0)
""")


@pytest.mark.parametrize("threads, how", [(False, "forked"), (True, "fresh")],
                         ids=["one thread", "a second thread"])
def test_each_outcome_is_the_tests_own(tmp_path, threads, how):
    (tmp_path / "test_inner.py").write_text(INNER)
    out = tmp_path / "out.txt"
    env = dict(os.environ, PYTHONPATH=TESTS, INNER_THREADS=str(int(threads)), INNER_OUT=str(out))
    env.pop("VELLIX_TEST_IN_CHILD", None)
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         "-W", "error::DeprecationWarning", "test_inner.py"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    report = proc.stdout + proc.stderr
    assert proc.returncode == 1, report  # tests failed, the run itself ended normally
    assert "1 passed" in report and "2 failed" in report, report
    assert "failed on purpose" in report
    assert "DeprecationWarning" not in report, report
    assert out.read_text() == how + " xxx"
