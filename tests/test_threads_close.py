"""A file closed while other threads open and read its nodes, and interrupts while a node
opens, moves or closes: every call gets a right answer or ClosedFileError/ClosedNodeError,
and once the file is closed nothing of it stays open (its HDF5 objects, its descriptor)."""
import os
import shutil
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import vellix
from vellix.atom import Atom
from vellix.exceptions import ClosedFileError, ClosedNodeError
from oracles import run_h5py
from oracles.hdf5lib import open_object_count

NAMES = 4
ROWS = 2000
RECORD = np.dtype([("x", "i4"), ("y", "f8")])


def _descriptors(path):
    """This process's descriptors open on `path`."""
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            n += os.path.realpath("/proc/self/fd/" + fd) == os.path.realpath(path)
        except OSError:
            pass
    return n


@pytest.fixture(scope="module", params=["vellix", "h5py"])
def shared_file(request, tmp_path_factory):
    """Arrays (contiguous and chunked) and tables whose values name them: a<i>, c<i>, t<i>
    hold i + their row numbers.  Written by vellix, or by h5py in the newest format (its
    chunked arrays indexed by a fixed array, an extensible array, a single chunk)."""
    path = str(tmp_path_factory.mktemp("threads") / "f.h5")
    if request.param == "h5py":
        run_h5py("""
            import sys, h5py, numpy as np
            n, rows = int(sys.argv[2]), int(sys.argv[3])
            rec = np.dtype([("x", "<i4"), ("y", "<f8")])
            with h5py.File(sys.argv[1], "w", libver=("v110", "v110")) as f:
                for i in range(n):
                    f["a%d" % i] = np.arange(rows, dtype="<i8") + i
                    kind = [dict(chunks=(50,), compression="gzip"),
                            dict(chunks=(50,), maxshape=(None,), shuffle=True, compression="gzip"),
                            dict(chunks=(rows,)), dict(chunks=(64,), maxshape=(None,))][i % 4]
                    f.create_dataset("c%d" % i, data=np.arange(rows, dtype="<i8") + i, **kind)
                    t = np.zeros(rows, rec)
                    t["x"] = np.arange(rows) + i
                    f.create_dataset("t%d" % i, data=t, chunks=(100,), maxshape=(None,))
        """, path, NAMES, ROWS)
        return path
    with vellix.open_file(path, "w") as f:
        for i in range(NAMES):
            f.create_array("/", "a%d" % i, obj=np.arange(ROWS) + i)
            c = f.create_array("/", "c%d" % i, atom=Atom.from_dtype(np.dtype("i8")),
                               shape=(ROWS,), chunkshape=(50,), filters=vellix.Filters(complevel=1))
            c[:] = np.arange(ROWS) + i
            t = f.create_table("/", "t%d" % i, RECORD)
            rows = np.zeros(ROWS, RECORD)
            rows["x"] = np.arange(ROWS) + i
            t.append(rows)
    return path


# What the reading threads do with a node (and what they must get): the paths a read takes
# through the modules, each with the interpreter lock released while HDF5 or the file's bytes
# are read.
READS = {
    "read": lambda n: n.read(0, 5),
    "slice": lambda n: n.read(3, 8) if n._v_pathname.startswith("/t") else n[3:8],
    "coordinates": lambda n: n.read_coordinates(
        [1, 4, 9] if n._v_pathname.startswith("/t") else [[1], [4], [9]]),
    "whole": lambda n: n.read(),
}
EXPECTED = {"read": np.arange(5), "slice": np.arange(3, 8), "coordinates": np.array([1, 4, 9]),
            "whole": np.arange(ROWS)}


def _values(node, got):
    return got["x"] if node._v_pathname.startswith("/t") else got


@pytest.mark.parametrize("mode", ["r", "a"])
@pytest.mark.parametrize("how", sorted(READS))
def test_reads_racing_closes_answer_right_or_closed(shared_file, how, mode):
    before = open_object_count()
    current = [vellix.open_file(shared_file, mode)]
    stop = threading.Event()
    wrong, answered = [], [0]

    def reader(k):
        n = 0
        while not stop.is_set():
            f = current[0]
            n += 1
            i = (k + n) % NAMES
            path = "/%s%d" % ("act"[n % 3], i)
            try:
                node = f.get_node(path)
                got = _values(node, READS[how](node))
            except (ClosedFileError, ClosedNodeError):
                continue
            except Exception as e:  # anything else is a fault: kept, shown below
                wrong.append("%s: %r" % (path, e))
                continue
            if not np.array_equal(got, EXPECTED[how] + i):
                wrong.append("%s: %r" % (path, got[:10]))
            answered[0] += 1

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        threads = [threading.Thread(target=reader, args=(k,)) for k in range(6)]
        for t in threads:
            t.start()
        try:
            deadline = time.monotonic() + 1.0
            cycles = 0
            while time.monotonic() < deadline and cycles < 200:
                time.sleep(0.001)
                old = current[0]
                if mode == "a":  # one file open for writing at a time
                    old.close()
                    current[0] = vellix.open_file(shared_file, mode)
                else:
                    current[0] = vellix.open_file(shared_file, mode)
                    old.close()
                cycles += 1
        finally:
            stop.set()
            for t in threads:
                t.join()
            current[0].close()
    assert not wrong, wrong[:5]
    assert not [str(w.message) for w in caught]
    assert answered[0] > 0
    assert open_object_count() == before
    assert _descriptors(shared_file) == 0
    vellix.open_file(shared_file, "a").close()


def test_opens_racing_a_close_report_the_close(shared_file):
    """Nodes opened (not read) by threads while the file closes: never reported missing nor
    handed out as unopened leaves."""
    before = open_object_count()
    stop = threading.Event()
    wrong = []
    current = [vellix.open_file(shared_file, "r")]

    def opener(k):
        n = 0
        while not stop.is_set():
            n += 1
            try:
                for node in current[0].list_nodes("/"):
                    if type(node).__name__ == "UnImplemented":
                        wrong.append(node._v_pathname)
            except (ClosedFileError, ClosedNodeError):
                pass
            except Exception as e:
                wrong.append(repr(e))

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        threads = [threading.Thread(target=opener, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        try:
            for _ in range(60):
                time.sleep(0.002)
                old = current[0]
                current[0] = vellix.open_file(shared_file, "r")
                old.close()
        finally:
            stop.set()
            for t in threads:
                t.join()
            current[0].close()
    assert not wrong, wrong[:5]
    assert not [str(w.message) for w in caught]
    assert open_object_count() == before
    assert _descriptors(shared_file) == 0


# -- interrupts -----------------------------------------------------------------------------

_LAYER = os.path.dirname(vellix.__file__)
# Where a node object is made, opened, registered, moved or closed: the functions whose lines
# an interrupt is injected at (the layer's other lines hold no node between two states).
_NODE_FILES = {"file.py", "node.py", "group.py", "leaf.py", "array.py", "table.py",
               "vlarray.py", "unimplemented.py", "index.py", "link.py"}
_NODE_FUNCTIONS = {
    "__init__", "_v_init", "_g_bind", "_g_register", "_g_opening", "_g_register_node",
    "_g_place", "_g_forget", "_g_release", "_g_get_child", "open_node", "open_leaf", "_made",
    "_open_unimplemented", "move_node", "rename_node", "_g_close_subtree", "_g_close_below",
    "_f_close", "create_group", "create_array", "create_table", "create_vlarray",
    "_new_array", "build"}


class _Interrupt:
    """A trace that raises `exc` at the `at`-th line run in `functions`."""

    def __init__(self, at, exc, functions):
        self.at, self.exc, self.functions, self.seen, self.fired = at, exc, functions, 0, False

    def __call__(self, frame, event, arg):
        code = frame.f_code
        if self.fired or not code.co_filename.startswith(_LAYER):
            return None
        if os.path.basename(code.co_filename) not in _NODE_FILES or \
                code.co_name not in self.functions:
            return None
        if event == "line":
            self.seen += 1
            if self.seen == self.at:
                self.fired = True
                raise self.exc()
        return self


def _interrupted_everywhere(tmp_path, make, act, exc=KeyboardInterrupt, functions=_NODE_FUNCTIONS,
                            limit=2000):
    """Runs act(file) on a copy of the file `make` wrote, once for every line of `functions`
    it runs, interrupting there; after each, closing the file must leave
    nothing open.  Returns the number of places interrupted."""
    pristine, path = str(tmp_path / "pristine.h5"), str(tmp_path / "f.h5")
    make(pristine)
    shutil.copy(pristine, path)
    with vellix.open_file(path, "a") as f:  # a first run warms what HDF5 keeps for itself
        act(f)
    before = open_object_count()
    for at in range(1, limit):
        shutil.copy(pristine, path)
        f = vellix.open_file(path, "a")
        trace = _Interrupt(at, exc, functions)
        sys.settrace(trace)
        try:
            act(f)
        except exc:
            pass
        finally:
            sys.settrace(None)
        f.close()
        assert open_object_count() == before, "interrupted at line %d" % at
        if not trace.fired:
            vellix.open_file(path, "w").close()  # HDF5 truncates only a file it has closed
            return at - 1
    raise AssertionError("the act runs more than %d lines" % limit)


def _make_nodes(path):
    with vellix.open_file(path, "w") as f:
        g = f.create_group("/", "g")
        f.create_array(g, "a", obj=np.arange(10))
        f.create_table(g, "t", RECORD).append(np.zeros(3, RECORD))
        f.create_array(g, "c", atom=Atom.from_dtype(np.dtype("i4")), shape=(10,), chunkshape=(5,))


def _open_all(f):
    for name in ("g/a", "g/t", "g/c"):
        f.get_node("/" + name)


def _move(f):
    f.get_node("/g/t")
    f.create_group("/", "h")
    f.move_node("/g", "/h", "moved")
    f.rename_node("/h/moved/a", "b")


def _create(f):
    g = f.create_group("/", "new")
    f.create_array(g, "a", obj=np.arange(4))
    f.create_table(g, "t", RECORD)
    f.create_vlarray(g, "v", Atom("int32"))


@pytest.mark.parametrize("act", [_open_all, _move, _create], ids=["open", "move", "create"])
def test_an_interrupt_anywhere_leaves_nodes_registered_or_closed(tmp_path, act):
    places = _interrupted_everywhere(tmp_path, _make_nodes, act)
    assert places > 20


def test_an_interrupt_while_a_first_index_takes_its_name(tmp_path):
    """Building a first index moves its side group to the index's name (File.move_node)."""
    def make(path):
        with vellix.open_file(path, "w") as f:
            t = f.create_table("/", "t", RECORD)
            rows = np.zeros(40, RECORD)
            rows["x"] = np.arange(40)[::-1]
            t.append(rows)

    # The index's own arrays are made as any node (the cases above): here the moves.
    places = _interrupted_everywhere(tmp_path, make, lambda f: f.get_node("/t").create_index("x"),
                                     functions={"move_node", "_g_place", "_g_close_subtree"})
    assert places > 10


def test_a_memory_error_while_a_node_opens(tmp_path):
    places = _interrupted_everywhere(tmp_path, _make_nodes, _open_all, MemoryError)
    assert places > 20


@pytest.mark.parametrize("kind", ["earray", "table"])
def test_appends_racing_a_close_are_whole_or_closed(tmp_path, kind):
    """Threads appending batches while the file closes: a batch is appended whole or refused
    as closed, and the file keeps whole batches only."""
    path = str(tmp_path / "app.h5")
    rows = np.zeros(5, RECORD)
    rows["x"] = 7
    faults = []
    deadline = time.monotonic() + 1.5
    while time.monotonic() < deadline:
        with vellix.open_file(path, "w") as f:
            if kind == "earray":
                f.create_array("/", "n", atom=Atom.from_dtype(np.dtype("i4")), shape=(0,),
                               chunkshape=(8,), extendable=True)
            else:
                f.create_table("/", "n", RECORD, chunkshape=(8,))
        f = vellix.open_file(path, "a")
        node = f.get_node("/n")
        batch = np.full(5, 7, "i4") if kind == "earray" else rows

        def append():
            try:
                while True:
                    node.append(batch)
            except (ClosedFileError, ClosedNodeError):
                pass
            except Exception as e:
                faults.append(repr(e))

        threads = [threading.Thread(target=append)]
        for t in threads:
            t.start()
        time.sleep(0.003)
        f.close()
        for t in threads:
            t.join()
        with vellix.open_file(path, "r") as f:
            got = f.get_node("/n").read()
        got = got if kind == "earray" else got["x"]
        if len(got) % 5 or not (got == 7).all():
            faults.append("%d values, %d wrong" % (len(got), int((got != 7).sum())))
    assert not faults, faults[:5]


def test_a_close_between_an_appends_two_steps_waits_for_it(tmp_path):
    """A table's append hands its rows over in two native steps; a close that comes between
    them (another thread) lets the append end first."""
    path = str(tmp_path / "two.h5")
    with vellix.open_file(path, "w") as f:
        f.create_table("/", "t", RECORD, chunkshape=(8,))
    f = vellix.open_file(path, "a")
    t = f.get_node("/t")
    opened, outcome = threading.Event(), []
    first_step = t._open_append

    def slow_open_append(buffer):
        first_step(buffer)
        opened.set()
        time.sleep(0.2)  # the close starts here

    t._open_append = slow_open_append
    rows = np.zeros(5, RECORD)
    rows["x"] = 7

    def append():
        try:
            t.append(rows)
            outcome.append("appended")
        except (ClosedFileError, ClosedNodeError):
            outcome.append("closed")
        except Exception as e:
            outcome.append(repr(e))

    thread = threading.Thread(target=append)
    thread.start()
    assert opened.wait(5)
    f.close()
    thread.join()
    assert outcome == ["appended"]
    with vellix.open_file(path, "r") as f:
        assert f.get_node("/t").read()["x"].tolist() == [7] * 5


def test_indexed_queries_racing_a_close_answer_right_or_closed(tmp_path):
    # The index's own arrays are read with the interpreter lock released: a close of the file
    # meanwhile must wait for those reads, and a query after it began is told the node closed
    # (never handed HDF5 identifiers the close released).
    path = tmp_path / "indexed.h5"
    rows = np.zeros(300_000 + 77, [("x", "i8")])
    rows["x"] = np.random.default_rng(0).permutation(len(rows))
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", rows.dtype, chunkshape=(1000,))
        t.append(rows)
        t.create_index("x")
    want = int(((rows["x"] >= 10) & (rows["x"] < 300_070)).sum())
    before = open_object_count()
    wrong = []
    for k in range(40):
        f = vellix.open_file(path, "r")
        t = f.get_node("/t")
        assert len(t.get_where_list("(x >= 10) & (x < 20)")) == 10  # the index is open
        stop = threading.Event()

        def query():
            while not stop.is_set():
                try:
                    got = len(t.get_where_list("(x >= 10) & (x < 300070)"))
                except (ClosedFileError, ClosedNodeError):
                    return
                except Exception as e:  # anything else is a fault
                    wrong.append(repr(e))
                    return
                if got != want:
                    wrong.append("%d rows, not %d" % (got, want))

        threads = [threading.Thread(target=query) for _ in range(4)]
        for th in threads:
            th.start()
        time.sleep(0.002 * (k % 10))
        f.close()
        stop.set()
        for th in threads:
            th.join()
    assert not wrong, wrong[:5]
    assert open_object_count() == before
