"""scripts/lsan-owners.py: which leaks in LeakSanitizer's report a stripped interpreter
allocated itself (scripts/asan-pytest lets only those pass), in the report formats of GCC 12's
and GCC 14's runtimes."""

from __future__ import annotations

import importlib.util
from pathlib import Path

import pytest

_SCRIPT = Path(__file__).resolve().parents[1] / "scripts" / "lsan-owners.py"
_loader = importlib.util.spec_from_file_location("lsan_owners", _SCRIPT)
owners = importlib.util.module_from_spec(_loader)
_loader.loader.exec_module(owners)

PY313 = "/usr/bin/python3.13"
ALLOCATOR = ("malloc", "../../../../src/libsanitizer/asan/asan_malloc_linux.cpp:69")
OURS = ("vx::filters::report_failure", "/work/vellix/include/vellix/filter_failure.h:91")


def _leak(frames, build_id):
    lines = []
    for i, (func, where) in enumerate([ALLOCATOR] + frames):
        if where.startswith("/") and ":" not in where:
            where = "(%s+0x%x)%s" % (where, 0x554eec + i,
                                     " (BuildId: 7e8d5f6d0cd6cd1e)" if build_id else "")
        lines.append("    #%d 0x%012x%s %s" % (i, 0x7f525b8f4c57 + i, " in " + func if func else " ",
                                               where))
    return "Direct leak of 643 byte(s) in 1 object(s) allocated from:\n%s\n" % "\n".join(lines)


def _log(*leaks):
    return ("1 passed in 0.5s\n\n=================================================================\n"
            "==13381==ERROR: LeakSanitizer: detected memory leaks\n\n%s\n"
            "SUMMARY: AddressSanitizer: 1286 byte(s) leaked in 2 allocation(s).\n" % "\n".join(leaks))


CASES = [
    # The stripped interpreter's own allocations: unnamed, or inside an exported function that
    # inlined its allocator; the interpreter as a shared library too.
    ("unnamed", [(None, PY313), (None, PY313), ("Py_BytesMain", PY313)], True),
    ("exported", [("PyBytes_FromStringAndSize", PY313), (None, PY313)], True),
    ("libpython", [(None, "/usr/lib/x86_64-linux-gnu/libpython3.13.so.1.0")], True),
    # An interpreter in a folder whose name has a space.
    ("spaced", [(None, "/opt/my python/bin/python3.13"), ("Py_BytesMain", "/opt/my python/bin/python3.13")],
     True),
    # Ours, however far out the interpreter's frames are.
    ("ours", [OURS, ("PyObject_Call", PY313), (None, PY313)], False),
    ("our_module", [(None, "/work/vellix/build-asan/vellix/nodecore.cpython-313-x86_64-linux-gnu.so"),
                    (None, PY313)], False),
    # HDF5's and the codecs', named or not.
    ("hdf5", [(None, "/usr/lib/x86_64-linux-gnu/libhdf5_serial.so.310"), OURS], False),
    ("codec", [("blosc2_create_cctx", "/venv/lib/python3.13/site-packages/blosc2/lib/libblosc2.so.4"),
               (None, PY313)], False),
    # An interpreter with its symbols is left to the suppression file, as before.
    ("symbolized", [("_PyObject_Malloc", "/root/.pyenv/Python-3.11.9/Objects/obmalloc.c:1962"),
                    (None, PY313)], False),
]


@pytest.mark.parametrize("build_id", [False, True], ids=["gcc12", "gcc14"])
@pytest.mark.parametrize("frames, own", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_leak_is_the_interpreters_own_by_its_first_caller(tmp_path, frames, own, build_id):
    log = tmp_path / "log"
    log.write_text(_log(_leak(frames, build_id)))
    [(kind, size, caller, _)] = list(owners.leaks(log.read_text()))
    assert (kind, size, owners.interpreters_own(caller)) == ("Direct", 643, own)
    assert owners.main(["lsan-owners", str(log)]) == (0 if own else 1)


def test_one_leak_that_counts_among_the_interpreters_fails(tmp_path):
    log = tmp_path / "log"
    log.write_text(_log(_leak([(None, PY313)], True), _leak([OURS], True)))
    assert owners.main(["lsan-owners", str(log)]) == 1
    log.write_text(_log(_leak([(None, PY313)], True), _leak([("PyUnicode_New", PY313)], True)))
    assert owners.main(["lsan-owners", str(log)]) == 0
