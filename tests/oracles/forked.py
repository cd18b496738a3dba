"""Tests run in a child process: those that could fault in native code, and those that leave
process-wide state behind (a library's pool of worker threads, say)."""

from __future__ import annotations

import functools
import inspect
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import traceback

# Set in the fresh interpreter that runs one such test: there the test runs in place.
_IN_CHILD = "VELLIX_TEST_IN_CHILD"


def thread_count() -> int:
    """The threads of this process, native ones included where the system tells."""
    try:
        return len(os.listdir("/proc/self/task"))
    except OSError:
        return threading.active_count()


def in_child(test):
    """Runs the test in a child process: a fault in native code fails the test instead of
    ending the run.  The child is a fork of this process while it has one thread; with more
    (a library's pool of workers, say), a fork could inherit a lock another thread holds, so
    the test runs in a fresh interpreter instead, its fixtures made there anew."""
    @functools.wraps(test)
    def run(*args, **kwargs):
        if os.environ.get(_IN_CHILD) == "1":
            return test(*args, **kwargs)
        sys.stdout.flush()
        sys.stderr.flush()
        if thread_count() > 1:
            return _run_in_fresh_interpreter(test)
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                test(*args, **kwargs)
                code = 0
            except BaseException:
                traceback.print_exc()
            finally:
                sys.stdout.flush()
                sys.stderr.flush()
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.WIFEXITED(status), "the child died: status %#x" % status
        assert os.WEXITSTATUS(status) == 0, "the test failed in the child (its traceback is above)"
    return run


def _run_in_fresh_interpreter(test):
    # pytest names the running test "<file>::<name>[<parameters>] (call)": the same test,
    # with the same parameters, is selected in the new interpreter by its file's own path.
    current = os.environ["PYTEST_CURRENT_TEST"].rsplit(" ", 1)[0]
    node = inspect.getfile(test) + "::" + current.partition("::")[2]
    # The child's temporary folders go into one folder of ours rather than the system's
    # pytest-of-<user> (where the child, which may not read this project's settings, would
    # keep them): removed when the test passes, kept for a look when it leaves something.
    basetemp = tempfile.mkdtemp(prefix="vellix-child-")
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         "--basetemp", basetemp, node],
        env=dict(os.environ, **{_IN_CHILD: "1"}), timeout=600)
    if proc.returncode == 0 or not any(os.scandir(basetemp)):
        shutil.rmtree(basetemp, ignore_errors=True)
        basetemp = None
    kept = "" if basetemp is None else "; its temporary files are in " + basetemp
    assert proc.returncode >= 0, "the child died: signal %d%s" % (-proc.returncode, kept)
    assert proc.returncode == 0, "the test failed in the child (its report is above)" + kept
