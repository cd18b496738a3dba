"""The set-up scripts as a user meets them: what `make asan`'s pytest wrapper prints and keeps,
and what scripts/bootstrap does when run through sudo by the checkout's owner.

Each script runs in a subprocess, on a stand-in interpreter or checkout made here, without the
sanitizer runtime a `make asan` run preloads."""

import os
import shlex
import shutil
import stat
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from oracles import find_cpp_test, run_cpp

ROOT = Path(__file__).resolve().parents[1]
ASAN_PYTEST = ROOT / "scripts" / "asan-pytest"

PASSED = "....                                                                     [100%]\n4 passed in 0.50s\n"
FAILED = ("..F.                                                                     [100%]\n"
          "FAILED tests/test_x.py::test_y - AssertionError\n1 failed, 3 passed in 0.50s\n")
SANITIZER_RUNTIME = "    #0 0x7f0000000001 in malloc ../../../../src/libsanitizer/asan/asan_malloc_linux.cpp:69\n"
# A leak whose allocator a stripped interpreter called itself: it does not count.
INTERPRETERS = ("Direct leak of 64 byte(s) in 1 object(s) allocated from:\n" + SANITIZER_RUNTIME +
                "    #1 0x5600000000aa  (/usr/bin/python3.13+0x1234)\n"
                "    #2 0x5600000000bb  (/usr/bin/python3.13+0x5678)\n")
# One allocated by our own code: it counts.
OURS = ("Direct leak of 48 byte(s) in 1 object(s) allocated from:\n" + SANITIZER_RUNTIME +
        "    #1 0x7f00000000cc in vx_make_buffer /work/src/utils.cpp:12\n"
        "    #2 0x5600000000bb  (/usr/bin/python3.13+0x5678)\n")


def leak_report(interpreters, ours):
    """LeakSanitizer's report of `interpreters` leaks of the interpreter's and `ours` of ours."""
    if not interpreters + ours:
        return ""
    total = 64 * interpreters + 48 * ours
    return ("\n=================================================================\n"
            "==4242==ERROR: LeakSanitizer: detected memory leaks\n\n"
            + "\n".join([INTERPRETERS] * interpreters + [OURS] * ours)
            + f"\nSUMMARY: AddressSanitizer: {total} byte(s) leaked in {interpreters + ours}"
              " allocation(s).\n")


def fake_python(tmp_path, output, rc):
    """An interpreter whose `-m pytest` prints `output` and exits with `rc`; anything else
    (lsan-owners.py) runs in this interpreter."""
    (tmp_path / "out.txt").write_text(output)
    py = tmp_path / "python"
    py.write_text(textwrap.dedent(f"""\
        #!/bin/sh
        if [ "$1" = -m ]; then cat {shlex.quote(str(tmp_path / 'out.txt'))}; exit {rc}; fi
        exec {shlex.quote(sys.executable)} "$@"
        """))
    py.chmod(py.stat().st_mode | stat.S_IXUSR)
    return py


def run_asan_pytest(tmp_path, output, rc):
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env.update(SAN_PRELOAD="", ASAN_PYTEST_LOG=str(tmp_path / "logs" / "pytest.log"))
    return subprocess.run(["bash", str(ASAN_PYTEST), str(fake_python(tmp_path, output, rc)), "-q"],
                          capture_output=True, text=True, env=env, timeout=120)


@pytest.mark.parametrize("tests, interpreters, ours, rc, passes, shown, hidden", [
    # The interpreter's own leaks: a pass, their traces only in the log.
    (PASSED, 50, 0, 23, True, ["4 passed", "3200 byte(s) leaked in 50 allocation(s)"],
     ["Direct leak", "python3.13+0x1234", "SUMMARY: AddressSanitizer"]),
    # One of ours among them: a failure that shows that leak's trace.
    (PASSED, 50, 1, 23, False, ["4 passed", "vx_make_buffer", "1 that count",
                                "FAILED: leaks that count",
                                "3248 byte(s) leaked in 51 allocation(s)"],
     ["python3.13+0x1234"]),
    # A failed test: the failure is the tests', whatever the leaks.
    (FAILED, 50, 0, 23, False, ["1 failed", "FAILED: tests failed"],
     ["python3.13+0x1234", "leaks that count"]),
    # No report at all.
    (PASSED, 0, 0, 0, True, ["4 passed", "passed; no sanitizer report"], ["LeakSanitizer"]),
])
def test_asan_pytest_prints_the_verdict_and_keeps_the_traces(tmp_path, tests, interpreters, ours,
                                                             rc, passes, shown, hidden):
    report = leak_report(interpreters, ours)
    r = run_asan_pytest(tmp_path, tests + report, rc)
    printed = r.stdout + r.stderr
    assert (r.returncode == 0) == passes, printed
    for text in shown:
        assert text in printed
    for text in hidden:
        assert text not in printed
    assert len(printed.splitlines()) < 20, printed
    # Every trace is kept in the log the verdict names.
    log = tmp_path / "logs" / "pytest.log"
    assert str(log) in printed
    assert log.read_text() == tests + report


def test_asan_pytest_shows_other_sanitizer_reports(tmp_path):
    report = ("=================================================================\n"
              "==4242==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602\n"
              "    #0 0x7f00000000cc in vx_read /work/src/utils.cpp:40\n"
              "SUMMARY: AddressSanitizer: heap-buffer-overflow /work/src/utils.cpp:40 in vx_read\n")
    r = run_asan_pytest(tmp_path, PASSED + report, 1)
    assert r.returncode != 0
    assert report in r.stdout


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root, to give a folder to another user")
@pytest.mark.parametrize("owner, sudo_uid, refused", [
    (1234, "1234", True),       # `sudo make demo` in the user's own checkout
    (0, "1234", False),         # a checkout root owns (CI, scripts/in-debian)
    (1234, None, False),        # root, not through sudo
])
def test_bootstrap_refuses_sudo_in_a_users_checkout(tmp_path, owner, sudo_uid, refused):
    checkout = tmp_path / "checkout"
    (checkout / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "bootstrap", checkout / "scripts" / "bootstrap")
    os.chown(checkout, owner, owner)
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "SUDO_UID", "SUDO_USER", "SUDO_GID")}
    if sudo_uid is not None:
        env.update(SUDO_UID=sudo_uid, SUDO_USER="ada")
    # An unknown part stops bootstrap right after the sudo check, before any installing.
    r = subprocess.run(["bash", str(checkout / "scripts" / "bootstrap"), "nothing"],
                       capture_output=True, text=True, env=env, timeout=60)
    if refused:
        assert r.returncode == 1
        assert r.stderr.strip().splitlines() == [
            "bootstrap: run make as ada, without sudo (it asks sudo itself for the Debian packages)"]
    else:
        assert r.returncode == 2 and "unknown part 'nothing'" in r.stderr


CPP_TESTS = sorted(p.stem for p in (ROOT / "tests" / "cpp").glob("test_*.cpp"))


@pytest.mark.parametrize("name", CPP_TESTS)
def test_cpp_tests_remove_what_they_write(tmp_path, name):
    """Every C++ test program leaves its temporary folder as it found it."""
    if find_cpp_test(name) is None:
        pytest.skip(f"C++ test {name} is not built (set VELLIX_BUILD_DIR)")
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    # GoogleTest's TempDir() reads TEST_TMPDIR, std::filesystem's temp_directory_path() TMPDIR.
    run_cpp(name, env={"TEST_TMPDIR": f"{tmp}/", "TMPDIR": str(tmp)})
    assert sorted(os.listdir(tmp)) == []
