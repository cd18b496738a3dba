"""Tests that could fault in native code, run in a forked child."""

from __future__ import annotations

import functools
import os
import sys
import traceback


def in_child(test):
    """Runs the test in a forked child: a fault in native code fails the test instead of
    ending the run."""
    @functools.wraps(test)
    def run(*args, **kwargs):
        sys.stdout.flush()
        sys.stderr.flush()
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
