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
    # The system's temporary folder, as the runs below see it: nothing may be left there.
    system_tmp = tmp_path / "system-tmp"
    system_tmp.mkdir()
    env = dict(os.environ, PYTHONPATH=TESTS, INNER_THREADS=str(int(threads)), INNER_OUT=str(out),
               TMPDIR=str(system_tmp))
    env.pop("VELLIX_TEST_IN_CHILD", None)
    env.pop("PYTEST_DEBUG_TEMPROOT", None)
    # The inner run reads none of this project's settings; its temporary folders live in ours.
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         "--basetemp", str(tmp_path / "inner-tmp"), "-W", "error::DeprecationWarning",
         "test_inner.py"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    report = proc.stdout + proc.stderr
    assert proc.returncode == 1, report  # tests failed, the run itself ended normally
    assert "1 passed" in report and "2 failed" in report, report
    assert "failed on purpose" in report
    assert "DeprecationWarning" not in report, report
    assert out.read_text() == how + " xxx"
    assert sorted(p.relative_to(system_tmp) for p in system_tmp.rglob("*")) == []
