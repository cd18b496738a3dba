"""HDF5 error stacks: the walker behind HDF5ExtError, and HDF5's automatic error printing,
which stays off for expected failures on every thread."""

import ctypes
import os
import subprocess
import sys
import textwrap

import pytest

import vellix.kitcore as kitcore
from oracles import kit_hdf5 as h5
from vellix.exceptions import HDF5ExtError

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_python(code):
    env = dict(os.environ, PYTHONPATH=ROOT + os.pathsep + os.path.join(ROOT, "tests"))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=120)


@pytest.fixture
def empty_file(tmp_path):
    path = tmp_path / "empty.h5"
    with h5.h5file(path, "w"):
        pass
    return path


def test_backtrace_of_a_failed_call(empty_file):
    with h5.h5file(empty_file) as fid:
        assert h5.lib.H5Dopen2(fid, b"missing", h5.H5P_DEFAULT) < 0
        stack = kitcore._dump_h5_backtrace()
        # Reading the stack leaves it as it was.
        assert kitcore._dump_h5_backtrace() == stack
    assert len(stack) >= 2
    for entry in stack:
        assert [type(v) for v in entry] == [str, int, str, str]
        assert entry[1] >= 0
    # Downward: from the API entry point inward.
    assert stack[0][2] == "H5Dopen2"
    assert "not found" in " ".join(e[3] for e in stack)


def test_backtrace_of_an_empty_stack(empty_file):
    with h5.h5file(empty_file):
        pass  # a successful call clears the stack
    assert kitcore._dump_h5_backtrace() == []
    assert HDF5ExtError._dump_h5_backtrace() == []


def push_error(func, desc):
    push = h5.lib.H5Epush2
    push.restype = h5.herr_t
    push.argtypes = [h5.hid_t, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint, h5.hid_t,
                     h5.hid_t, h5.hid_t, ctypes.c_char_p]
    h5.check(push(h5.H5E_DEFAULT, b"pushed.c", func, 7, h5.predefined("H5E_ERR_CLS"),
                  h5.predefined("H5E_ARGS"), h5.predefined("H5E_BADVALUE"), desc))


def test_undecodable_record_is_skipped(empty_file, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    with h5.h5file(empty_file):
        pass  # start from an empty stack
    push_error(b"first_fn", b"readable")
    push_error(b"second_fn", b"not utf-8: \xff")
    push_error(b"third_fn", b"also readable")
    stack = kitcore._dump_h5_backtrace()
    h5.lib.H5Eclear2(h5.H5E_DEFAULT)
    # Downward: the last pushed (the outermost call) first.
    assert stack == [("pushed.c", 7, "third_fn", "also readable"),
                     ("pushed.c", 7, "first_fn", "readable")]
    assert len(seen) == 1 and seen[0].exc_type is UnicodeDecodeError
    assert seen[0].object == "vellix.kitcore.e_walk_cb"


def test_hdf5exterror_records_the_stack():
    with pytest.raises(HDF5ExtError) as info:
        kitcore.read_f_attr(123456789, "QUARNEL_FORMAT_VERSION")
    assert info.value.h5backtrace
    assert info.value.h5backtrace[0][2].startswith("H5A")  # the attribute API refused the id
    assert "HDF5 error back trace" in str(info.value)


CHILD = """
import ctypes, os, sys, threading
import vellix.kitcore as k
from oracles import kit_hdf5 as h5
path = sys.argv[1]
with h5.h5file(path, "w"):
    pass

def expected_failures():
    with h5.h5file(path) as fid:
        assert k.which_class(fid, "missing") == "UNSUPPORTED"
        assert k.get_filters(fid, "missing") is None
        assert k.read_f_attr(fid, "missing") is None
        assert k.is_quarnel_file(path) is None
        for call, error in ((lambda: k.read_f_attr(987654321, "x"), k.HDF5ExtError),
                            (lambda: k.get_type_enum(987654321), k.HDF5ExtError),
                            (lambda: k.hdf5_to_np_ext_type(987654321), TypeError)):
            try:
                call()
            except error:
                pass
            else:
                raise AssertionError("no error")
        import types, numpy as np
        from vellix.atom import Atom
        dup = types.SimpleNamespace(dtype=np.dtype("i2"), _names=["a", "b"], _defname="a",
                                    _values=np.array([1, 1], dtype="i2"))
        desc = types.SimpleNamespace(_v_names=["a"], _v_colobjects={"a": Atom("int64")},
                                     _v_itemsize=4, _v_offsets=[0], _v_dtype=None)
        for call in (lambda: k.enum_to_hdf5(dup, "big"),
                     lambda: k.create_nested_type(desc, "little"),
                     lambda: k.atom_to_hdf5_type(Atom("int8", shape=(1,) * 33), "big")):
            try:
                call()
            except k.HDF5ExtError:
                pass
            else:
                raise AssertionError("no error")
    sys.stderr.flush()
    print("%s done" % threading.current_thread().name, flush=True)

def raw_failure():
    with h5.h5file(path) as fid:
        h5.lib.H5Dopen2(fid, b"missing", 0)

mode = sys.argv[2]
target = expected_failures if mode == "kitcore" else raw_failure
if mode == "silence-off":
    k.silence_hdf5_messages(False)
    target = expected_failures
t = threading.Thread(target=target, name="worker")
t.start(); t.join()
target()
"""


def run_child(tmp_path, mode):
    return subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "f.h5"), mode],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ,
                                   PYTHONPATH=ROOT + os.pathsep + os.path.join(ROOT, "tests")))


def test_expected_failures_print_nothing_on_any_thread(tmp_path):
    proc = run_child(tmp_path, "kitcore")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["worker", "done", "MainThread", "done"]
    assert proc.stderr == ""


def test_other_threads_print_by_default(tmp_path):
    # The control: HDF5 keeps the printing setting per thread, so a raw failing call on a
    # thread other than the importing one prints the stack.
    proc = run_child(tmp_path, "raw")
    assert proc.returncode == 0
    assert proc.stderr.count("H5Dopen2") == 1


def test_silence_off_restores_printing(tmp_path):
    proc = run_child(tmp_path, "silence-off")
    assert proc.returncode == 0, proc.stderr
    assert "HDF5-DIAG" in proc.stderr


def test_silence_hdf5_messages_switch():
    proc = run_python("""
        import vellix.kitcore as k
        from oracles import kit_hdf5 as h5
        def fail(tag):
            print(tag, file=__import__('sys').stderr, flush=True)
            h5.lib.H5Fopen(b"/nonexistent/x.h5", 0, 0)
        fail("default")
        k.silence_hdf5_messages(False); fail("off")
        k.silence_hdf5_messages(); fail("on")
        k.silence_hdf5_messages(silence=0); fail("zero")
        k.silence_hdf5_messages("yes"); fail("text")
        print(k.silence_hdf5_messages(True))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "None"
    blocks = {}
    for line in proc.stderr.splitlines():
        if line in ("default", "off", "on", "zero", "text"):
            current = line
            blocks[current] = ""
        else:
            blocks[current] += line
    assert blocks["default"] == "" and blocks["on"] == "" and blocks["text"] == ""
    assert "H5Fopen" in blocks["off"] and "H5Fopen" in blocks["zero"]


def test_silence_truth_test_error_propagates():
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError
    with pytest.raises(ZeroDivisionError):
        kitcore.silence_hdf5_messages(Bad())


def test_threads_whose_last_call_failed_leave_no_error_stack_behind(tmp_path):
    # HDF5 keeps an error stack per thread; a worker thread whose last HDF5 call failed must
    # not leave that stack's entries behind when it exits (HDF5 frees the stack, not its
    # entries).  Measured as the C heap in use (glibc's mallinfo2) after 2,000 short-lived
    # threads each fail once, in a child process: an open of a file that is not HDF5 (an
    # HDF5ExtError) and a lookup of a missing node (HDF5 fails, the answer is "no such node").
    code = textwrap.dedent("""
        import ctypes, sys, threading
        import vellix
        from vellix.exceptions import HDF5ExtError, NoSuchNodeError

        class MallInfo2(ctypes.Structure):
            _fields_ = [(n, ctypes.c_size_t) for n in
                        ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                         "fsmblks", "uordblks", "fordblks", "keepcost")]
        libc = ctypes.CDLL(None)
        libc.mallinfo2.restype = MallInfo2
        f = vellix.open_file(sys.argv[2], "w")

        def fail_once():
            try:
                vellix.open_file(sys.argv[1], "r")
            except HDF5ExtError:
                pass
            try:
                f.get_node("/missing")
            except NoSuchNodeError:
                pass

        def run(n):
            for _ in range(n):
                t = threading.Thread(target=fail_once)
                t.start()
                t.join()

        run(50)
        before = libc.mallinfo2().uordblks
        run(2000)
        print(libc.mallinfo2().uordblks - before)
        f.close()
    """)
    bogus = tmp_path / "not_hdf5.h5"
    bogus.write_bytes(b"not an HDF5 file" * 64)
    proc = subprocess.run([sys.executable, "-c", code, str(bogus), str(tmp_path / "ok.h5")],
                          capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, PYTHONPATH=ROOT))
    assert proc.returncode == 0, proc.stderr
    grown = int(proc.stdout.split()[-1])
    assert grown < 200_000, f"the C heap grew by {grown} bytes over 2,000 threads"
