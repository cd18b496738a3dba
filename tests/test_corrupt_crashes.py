"""Every crash the corrupt-file campaign found in this package's code, kept as a small file in
tests/corrupt/crashes/ with a note (.json): each must read in a child process without a
crash or, under the sanitizer build (`make asan`), a memory fault.  A note with "xfail" names
a fault whose mend belongs to other code (the filters); "sanitizer_only" when only the
sanitizer sees it (an over-read of a small buffer returns garbage instead of crashing).
"""
import glob
import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
WALKER = os.path.join(HERE, "corrupt", "walker.py")
CRASHES = sorted(glob.glob(os.path.join(HERE, "corrupt", "crashes", "*.h5")))
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def _case(path):
    with open(path[:-3] + ".json") as fh:
        note = json.load(fh)
    marks = []
    if note.get("xfail"):
        marks.append(pytest.mark.xfail(condition=SANITIZED or not note.get("sanitizer_only"),
                                       strict=True, reason=note["xfail"]))
    return pytest.param(path, note, marks=marks, id=os.path.basename(path)[:-3])


def test_every_saved_crash_has_its_note():
    assert CRASHES
    for path in CRASHES:
        assert os.path.exists(path[:-3] + ".json"), path
        assert os.path.getsize(path) < 64 * 1024, path


@pytest.mark.parametrize("path, note", [_case(p) for p in CRASHES])
def test_saved_crash_reads_without_a_fault(path, note):
    out = subprocess.run([sys.executable, WALKER, path], capture_output=True, text=True,
                         timeout=300, cwd=os.path.dirname(HERE))
    assert out.returncode == 0, "%s: exit %d\n%s" % (note["what"], out.returncode, out.stderr[-4000:])
    assert "ERROR: AddressSanitizer" not in out.stderr and "runtime error" not in out.stderr, out.stderr[-4000:]
    result = json.loads(out.stdout)
    # The damaged dataset is reached and read (an exception is a fine answer).
    assert any(k.startswith(("data:" + note["target"], "attr:")) for k in result), sorted(result)
