"""HDF5's automatic error printing follows kitcore's switch on every thread: expected failures
in nodecore and tiecore (a file that is not HDF5, a missing node, a missing attribute, a
refused link) raise their exception and print nothing on standard error, whichever Python
thread calls; with silence_hdf5_messages(False) HDF5 prints them again, on every thread.

HDF5 prints with C stdio, so each scenario runs in a child process whose standard error is
checked as a whole, with a marker line before each failing call."""

import os
import subprocess
import sys
import textwrap

import pytest

import vellix.kitcore as kitcore

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = textwrap.dedent(r"""
    import os, queue, sys, threading

    # A thread that exists before the package is imported, fed one step at a time.
    jobs, done = queue.Queue(), queue.Queue()
    def serve():
        while True:
            job = jobs.get()
            if job is None:
                return
            job()
            done.put(None)
    worker = threading.Thread(target=serve, name="worker")
    worker.start()

    import vellix.kitcore as kitcore
    import vellix.nodecore as nodecore
    import vellix.tiecore as tiecore
    from vellix.file import open_file

    class Soft(tiecore.SoftLink):
        pass

    workdir, plan = sys.argv[1], sys.argv[2].split(",")
    good = os.path.join(workdir, "good.h5")
    bad = os.path.join(workdir, "bad.h5")
    with open(bad, "wb") as fh:
        fh.write(b"not an HDF5 file" * 64)
    with open_file(good, "w") as f:
        f.create_group("/", "g")
        f.root._v_attrs._g_setattr(f.root, "a", 1)
    f = open_file(good, "a")      # shared by every thread
    root, g = f.root, f.get_node("/g")
    rid = root._v_objectid

    def bound(cls, name):
        obj = cls()
        obj._g_new(root, name, True)
        return obj

    def soft_create():
        link = bound(Soft, "g")
        link.target = "/elsewhere"
        link._g_create()

    SCENARIOS = [
        ("open_not_hdf5", lambda: open_file(bad, "r")),
        ("group_child_missing", lambda: root._g_get_gchild_attr("missing", "TITLE")),
        ("leaf_child_missing", lambda: root._g_get_lchild_attr("g", "TITLE")),
        ("delete_missing", lambda: bound(nodecore.Node, "missing")._g_delete(root)),
        ("move_missing", lambda: root._g_move_node(rid, "missing", rid, "b", "/missing", "/b")),
        ("attr_missing", lambda: root._v_attrs._g_getattr(root, "nope")),
        ("remove_attr_missing", lambda: root._v_attrs._g_remove(root, "nope")),
        ("hard_link_refused", lambda: tiecore._g_create_hard_link(root, "g", g)),
        ("soft_link_refused", soft_create),
        ("soft_link_missing", lambda: bound(Soft, "missing")._g_open()),
        ("link_class_missing", lambda: tiecore._get_link_class(rid, b"missing")),
    ]

    def run(step):
        who = threading.current_thread().name
        for label, call in SCENARIOS:
            sys.stderr.write("@%d %s %s\n" % (step, who, label))
            sys.stderr.flush()
            try:
                call()
            except Exception as exc:
                stack = getattr(exc, "h5backtrace", None)
                print(step, who, label, type(exc).__name__, bool(stack), flush=True)
            else:
                print(step, who, label, "no-error", flush=True)
        sys.stderr.flush()

    for step, what in enumerate(plan):
        if what == "worker":
            jobs.put(lambda step=step: run(step))
            done.get()
        elif what == "fresh":
            t = threading.Thread(target=run, args=(step,), name="fresh")
            t.start(); t.join()
        elif what == "main":
            threading.current_thread().name = "main"
            run(step)
        else:
            kitcore.silence_hdf5_messages(what == "on")
    jobs.put(None)
    worker.join()
    f.close()
""")

N_SCENARIOS = 11


def run_plan(tmp_path, plan):
    """Runs the child with `plan`; returns ({(step, scenario): what the child wrote on
    standard error during that scenario}, stdout lines)."""
    proc = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path), ",".join(plan)],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=ROOT + os.pathsep + os.path.join(ROOT, "tests")))
    assert proc.returncode == 0, proc.stderr
    blocks = {}
    current = None
    for line in proc.stderr.splitlines(keepends=True):
        if line.startswith("@"):
            step, _, label = line[1:].split()
            current = (int(step), label)
            blocks[current] = ""
        else:
            assert current is not None, "printed before any scenario: %r" % line
            blocks[current] += line
    return blocks, proc.stdout.splitlines()


def check_results(stdout, steps):
    """Every scenario of every run step raised HDF5ExtError carrying HDF5's error stack."""
    rows = [line.split() for line in stdout]
    assert len(rows) == N_SCENARIOS * len(steps)
    assert sorted({int(r[0]) for r in rows}) == sorted(steps)
    for step, who, label, exc, stack in rows:
        assert (exc, stack) == ("HDF5ExtError", "True"), (step, who, label)


@pytest.mark.parametrize("plan, loud", [
    # Silenced at import: a thread that existed before, the main thread, a new thread.
    (["worker", "main", "fresh"], [False, False, False]),
    # Printing switched back on from the main thread: every thread prints, including one
    # that existed before the switch and one started after it.
    (["off", "worker", "main", "fresh"], [True, True, True]),
    # The switch goes back and forth while the same threads keep calling.
    (["worker", "main", "off", "worker", "main", "fresh", "on", "worker", "main", "fresh"],
     [False, False, True, True, True, False, False, False]),
], ids=["silenced", "printing", "switched"])
def test_expected_failures_follow_the_switch_on_every_thread(tmp_path, plan, loud):
    blocks, stdout = run_plan(tmp_path, plan)
    steps = [i for i, what in enumerate(plan) if what in ("worker", "main", "fresh")]
    check_results(stdout, steps)
    assert sorted({s for s, _ in blocks}) == steps
    assert len(blocks) == N_SCENARIOS * len(steps)
    expected = dict(zip(steps, loud))
    wrong = []
    for (step, label), text in blocks.items():
        as_expected = "HDF5-DIAG" in text if expected[step] else text == ""
        if not as_expected:
            wrong.append((plan[step], step, label, text))
    assert wrong == []


QUIET_STATE_SIG = ("vx::QuietState {std::atomic<uint64_t> word; uint64_t (*follow)() noexcept; "
                   "vx::filters::FailureNote* (*filter_note)() noexcept}")


def test_quiet_state_capsule_is_published():
    cap = kitcore._hdf5_quiet_state
    assert type(cap).__name__ == "PyCapsule"
    assert '"%s"' % QUIET_STATE_SIG in repr(cap)


@pytest.mark.parametrize("module", ["nodecore", "tiecore"])
@pytest.mark.parametrize("replacement, message", [
    # One byte off: a state of another layout must not be bound.
    ("capsule(%r)" % (QUIET_STATE_SIG + " "), "has wrong signature"),
    ("capsule(None)", "has wrong signature (expected %s, got <unnamed>)" % QUIET_STATE_SIG),
    ("12345", "is not a capsule"),
], ids=["renamed", "unnamed", "not-a-capsule"])
def test_importers_refuse_a_mismatched_state(module, replacement, message):
    # tiecore imports nodecore first: nodecore is imported before the state is replaced.
    code = textwrap.dedent("""
        import ctypes
        import vellix.kitcore as kitcore
        new = ctypes.pythonapi.PyCapsule_New
        new.restype = ctypes.py_object
        new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        buf = ctypes.create_string_buffer(64)
        def capsule(name):
            return new(ctypes.addressof(buf), name and name.encode(), None)
        %s
        kitcore._hdf5_quiet_state = %s
        try:
            import vellix.%s
        except ImportError as exc:
            print(exc)
        else:
            print("imported")
    """) % ("import vellix.nodecore" if module == "tiecore" else "", replacement, module)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60, env=dict(os.environ, PYTHONPATH=ROOT))
    assert proc.returncode == 0, proc.stderr
    assert "vellix.kitcore._hdf5_quiet_state" in proc.stdout
    assert message in proc.stdout


LEAF_CHILD = textwrap.dedent(r"""
    import sys, threading
    import numpy as np
    from vellix.file import open_file
    from vellix.array import create_array

    f = open_file(sys.argv[1], "w")
    contiguous = create_array(f.root, "a", np.arange(12).reshape(3, 4))
    chunked = create_array(f.root, "c", np.arange(12).reshape(3, 4), chunkshape=(2, 2))

    def work():
        # Objects opened on the main thread; this thread enters the package only here.
        for label, call in [("chunk_info_contiguous", lambda: contiguous.chunk_info((0, 0))),
                            ("read_chunk_misaligned", lambda: chunked.read_chunk((1, 1)))]:
            try:
                call()
            except Exception as exc:
                print(label, type(exc).__name__, flush=True)
    t = threading.Thread(target=work)
    t.start(); t.join()
    f.close()
""")


def test_leaf_failures_print_nothing_on_a_thread_that_only_uses_leaves(tmp_path):
    proc = subprocess.run([sys.executable, "-c", LEAF_CHILD, str(tmp_path / "l.h5")],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=ROOT))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["chunk_info_contiguous", "HDF5ExtError",
                                   "read_chunk_misaligned", "HDF5ExtError"]
    assert proc.stderr == ""
