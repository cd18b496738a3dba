"""Index builds that fail or are cut short, and queries beside a rebuild.

- A build that fails anywhere (KeyboardInterrupt, MemoryError, an HDF5 error; raised from
  inside it here) leaves the file as it was: what it made is gone, the index it would have
  replaced is whole, stale or fresh as before, and answers as before.
- A half-built index left by a killed process (a process killed with SIGKILL inside a build,
  or a file whose index group lacks parts, as builds of old left it) is listed by
  `colindexes` as incomplete, queries scan, and create_index() / reindex() build it again.
- Queries while another thread rebuilds the index answer right: a swap of indexes waits for
  the queries using the old one.
"""

import os
import re
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import vellix
import vellix.file
from vellix import index as vindex
from vellix.exceptions import HDF5ExtError
from vellix.index import StaleIndexError

from oracles import ROOT, kit_hdf5, run_h5py

N = 300
SS, CS = 64, 16  # four full slices and a last row of 44
COND = "(x >= 10) & (x < 40)"


def rows():
    r = np.zeros(N, np.dtype([("x", "f8"), ("i", "i4")]))
    r["x"] = np.arange(N) * 7 % N
    r["x"][5] = np.nan
    r["i"] = np.arange(N)[::-1]
    return r


EXPECTED = np.flatnonzero((rows()["x"] >= 10) & (rows()["x"] < 40))


def write_table(path, indexed=("x",), stale=False):
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", rows().dtype, chunkshape=(32,))
        t.append(rows())
        for col in indexed:
            t.create_index(col, slicesize=SS, chunksize=CS)
        if stale:
            t.modify_rows(0, 1, rows=rows()[:1])


def index_state(f):
    """Every node under the table's group of indexes: attributes and stored values."""
    out = {}
    if "/_i_t" not in f:
        return out
    for node in [f.get_node("/_i_t")] + list(f.walk_nodes("/_i_t")):
        attrs = node._v_attrs
        got = {k: np.asarray(attrs[k]).tobytes() for k in sorted(attrs)}
        if not isinstance(node, vellix.group.Group):
            got["data"] = node.read().tobytes()
        out[node._v_pathname] = got
    return out


def table_attrs(t):
    """The table's own attributes (a failed first build leaves no INDEX_TOKEN)."""
    a = t._v_attrs
    return {k: np.asarray(a[k]).tobytes() for k in sorted(a)}


def table_indexes(t):
    return {c: (idx.incomplete, idx.dirty) for c, idx in t.colindexes.items()}


def check_answers(t):
    assert np.array_equal(t.get_where_list(COND), EXPECTED)
    assert np.array_equal(t.read_where(COND)["i"], rows()["i"][EXPECTED])
    assert [r.nrow for r in t.where(COND)] == list(EXPECTED)


def check_rebuilt(t):
    """The index of x is whole, fresh and answers; no side group is left."""
    idx = t._g_usable_index("x")
    assert idx is not None and idx.incomplete is None
    assert np.array_equal(idx.get_where_list(10, 40, True, False), EXPECTED)
    check_answers(t)
    assert not [n._v_pathname for n in t._v_file.walk_nodes("/") if "~" in n._v_pathname]


class Fail:
    """Raises `exc` from the `nth` call of the function `name` of `owner` (monkeypatched),
    before it does its work, or once it has done it when `after`."""

    def __init__(self, monkeypatch, owner, name, nth, exc, after=False):
        self.calls = 0
        orig = getattr(owner, name)

        def failing(*args, **kwargs):
            self.calls += 1
            if self.calls == nth and not after:
                raise exc
            got = orig(*args, **kwargs)
            if self.calls == nth:
                raise exc
            return got
        monkeypatch.setattr(owner, name, failing)


# (where the build fails, on which call); "move 2" only where an old index is replaced;
# "moved": once the move is made (the old index moved aside, or the new one in place if none)
POINTS = [("read", 1), ("array", 1), ("array", 4), ("array", 6), ("move", 1), ("move", 2),
          ("moved", 1)]
# Made afresh for each case: an exception kept at module level would keep the traceback of its
# last raise, and with it the frames and nodes of that case, alive until the process ends.
ERRORS = [KeyboardInterrupt, MemoryError, lambda: HDF5ExtError("disk trouble", h5bt=False)]
ERROR_NAMES = ["KeyboardInterrupt", "MemoryError", "HDF5ExtError"]
# what runs: (operation, the table's indexes before it)
OPERATIONS = [("create_index", ()), ("create_index", ("x",)), ("reindex", ("x", "i"))]

CASES = [(p, n, e, op, before) for (p, n) in POINTS for op, before in OPERATIONS
         for e in ERRORS[:1 if p == "read" else 3]
         if not (p == "move" and n == 2 and not before) and not (p == "moved" and not before)]


def run(t, op):
    return t.create_index("x") if op == "create_index" else t.reindex()


@pytest.mark.parametrize("point, nth, error, op, before", CASES,
                         ids=["%s%d-%s-%s-%s" % (p, n, ERROR_NAMES[ERRORS.index(e)], op,
                                                 "+".join(b) or "new")
                              for p, n, e, op, b in CASES])
def test_failed_build_leaves_the_table_as_it_was(tmp_path, monkeypatch, point, nth, error, op,
                                                 before):
    error = error()
    path = tmp_path / "t.h5"
    write_table(path, before, stale=op == "reindex")
    with vellix.open_file(path, "a") as f:
        t = f.get_node("/t")
        state, indexes, attrs = index_state(f), table_indexes(t), table_attrs(t)
        with monkeypatch.context() as m:
            owner, name = {"read": (vellix.table.Table, "_g_read_column"),
                           "array": (vindex, "_new_array"),
                           "move": (vellix.file.File, "move_node"),
                           "moved": (vellix.file.File, "move_node")}[point]
            Fail(m, owner, name, nth, error, after=point == "moved")
            with pytest.raises(type(error)):
                run(t, op)
        assert index_state(f) == state
        assert table_indexes(t) == indexes
        assert table_attrs(t) == attrs
        check_answers(t)
    with vellix.open_file(path, "a") as f:
        t = f.get_node("/t")
        assert index_state(f) == state and table_indexes(t) == indexes
        assert table_attrs(t) == attrs
        run(t, op)
        check_rebuilt(t)
    assert kit_hdf5.open_in_process() == 0  # nothing the walk above opened is left open


@pytest.mark.parametrize("error", ERRORS[:2], ids=ERROR_NAMES[:2])
def test_failure_as_the_group_of_indexes_is_made(tmp_path, monkeypatch, error):
    """The group of the table's indexes made, the failure before the build holds it: gone."""
    path = tmp_path / "t.h5"
    write_table(path, ())
    with vellix.open_file(path, "a") as f:
        t = f.get_node("/t")
        attrs = table_attrs(t)
        with monkeypatch.context() as m:
            Fail(m, vellix.file.File, "create_group", 1, error(), after=True)
            with pytest.raises(error().__class__):
                t.create_index("x")
        assert "/_i_t" not in f and table_attrs(t) == attrs
        check_answers(t)
        t.create_index("x", slicesize=SS, chunksize=CS)
        check_rebuilt(t)


def test_failed_array_index_build_leaves_nothing(tmp_path, monkeypatch):
    values = rows()["x"]
    with vellix.open_file(tmp_path / "a.h5", "w") as f:
        a = f.create_array("/", "a", obj=values)
        Fail(monkeypatch, vindex, "_new_array", 3, MemoryError())
        with pytest.raises(MemoryError):
            vindex.create_index(a, slicesize=SS, chunksize=CS)
        assert [n._v_pathname for n in f.walk_nodes("/")] == ["/a"]
        monkeypatch.undo()
        idx = vindex.create_index(a, slicesize=SS, chunksize=CS)
        assert np.array_equal(idx.get_where_list(10, 40, True, False), EXPECTED)


@pytest.mark.parametrize("name, nth", [("move_node", 2), ("remove_node", 1)])
def test_failure_once_the_new_index_has_the_name(tmp_path, monkeypatch, name, nth):
    """Once the new index has the name, a failure (right after the move, or removing the old
    index) leaves the new one in place; the next build clears what the old one left."""
    path = tmp_path / "t.h5"
    write_table(path, stale=True)
    with vellix.open_file(path, "a") as f:
        t = f.get_node("/t")
        with monkeypatch.context() as m:
            Fail(m, vellix.file.File, name, nth, KeyboardInterrupt(), after=name == "move_node")
            with pytest.raises(KeyboardInterrupt):
                t.reindex()
        idx = t._g_usable_index("x")
        assert idx is not None and np.array_equal(t.get_where_list(COND), EXPECTED)
        t.reindex()
        check_rebuilt(t)


# ---------------------------------------------------------------- an index object that fails to open

OPENING = [("_open_array", 1), ("_open_array", 4), ("_open_array", 6),
           ("Index._g_check_stored", 1), ("Index._g_check_order", 1)]


def failing_at(m, where, nth, error):
    owner, name = (vindex.Index, where.split(".")[1]) if "." in where else (vindex, where)
    Fail(m, owner, name, nth, error)


@pytest.mark.parametrize("error", ERRORS[:2], ids=ERROR_NAMES[:2])
@pytest.mark.parametrize("where, nth", OPENING)
@pytest.mark.parametrize("mode", ["r", "a"])
def test_interrupted_index_open_then_queries_answer(tmp_path, monkeypatch, mode, where, nth,
                                                    error):
    """An interrupt (or MemoryError) while a query first opens the index: that query raises
    it, and every later one answers from the index (the half-made object is not kept)."""
    path = tmp_path / "t.h5"
    write_table(path)
    with vellix.open_file(path, mode) as f:
        t = f.get_node("/t")
        with monkeypatch.context() as m:
            failing_at(m, where, nth, error())
            with pytest.raises(error().__class__):
                t.get_where_list(COND)
        assert t._g_usable_index("x") is not None
        check_answers(t)
        assert table_indexes(t) == {"x": (None, False)}
    assert kit_hdf5.open_in_process() == 0


@pytest.mark.parametrize("error", ERRORS[:2], ids=ERROR_NAMES[:2])
@pytest.mark.parametrize("where, nth", [("Index._g_open_arrays", 1), ("Index._g_check_stored", 1),
                                        ("Index._g_check_order", 1)])
@pytest.mark.parametrize("before", [(), ("x",)], ids=["new", "replaced"])
def test_interrupted_once_the_new_index_has_the_name(tmp_path, monkeypatch, before, where, nth,
                                                     error):
    """The new index whole under its name, its object failing to open at the end of the build:
    the build raises, and queries answer from the new index."""
    path = tmp_path / "t.h5"
    write_table(path, before, stale=bool(before))
    with vellix.open_file(path, "a") as f:
        t = f.get_node("/t")
        with monkeypatch.context() as m:
            failing_at(m, where, nth, error())
            with pytest.raises(error().__class__):
                t.create_index("x", slicesize=SS, chunksize=CS)
        assert t._g_usable_index("x") is not None
        check_answers(t)
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        assert t._g_usable_index("x") is not None
        check_answers(t)
    assert kit_hdf5.open_in_process() == 0


# ---------------------------------------------------------------- writes beside a build

def _modify(t):
    r = t.read(50, 51)
    r["x"] = 20.5  # now matches COND
    t.modify_rows(50, 51, rows=r)


def _update(t):
    for row in t.iterrows(50, 51):
        row["x"] = 20.5
        row.update()


def _remove(t):
    t.remove_rows(EXPECTED[0])


WRITES = {"modify_rows": _modify, "Row.update": _update, "remove_rows": _remove}


@pytest.mark.parametrize("op", ["create_index", "reindex"])
@pytest.mark.parametrize("write", sorted(WRITES))
def test_write_beside_a_build_leaves_the_new_index_stale(tmp_path, monkeypatch, write, op):
    """A write made once the build has read the column (and the old index is marked stale)
    leaves the new index stale too: queries scan and find the written rows."""
    path = tmp_path / "t.h5"
    write_table(path)
    midway, go = threading.Event(), threading.Event()
    orig = vindex._new_array

    def held(cls, parent, name, *args):
        if name == "bounds":
            midway.set()
            go.wait(10)
        return orig(cls, parent, name, *args)

    monkeypatch.setattr(vindex, "_new_array", held)
    with vellix.open_file(path, "a") as f:
        t = f.get_node("/t")
        errors = []

        def rebuild():
            try:
                run(t, op)
            except BaseException as exc:
                errors.append(exc)
            finally:
                midway.set()
        builder = threading.Thread(target=rebuild)
        builder.start()
        assert midway.wait(10)
        WRITES[write](t)
        go.set()
        builder.join(10)
        assert not errors
        x = t.read()["x"]
        want = np.flatnonzero((x >= 10) & (x < 40))
        assert t._g_usable_index("x") is None and t.colindexes["x"].dirty
        assert np.array_equal(t.get_where_list(COND), want)
        assert np.array_equal(t.read_where(COND)["x"], x[want])
        monkeypatch.undo()
        t.reindex()
        assert t._g_usable_index("x") is not None
        assert np.array_equal(t.get_where_list(COND), want)


# ---------------------------------------------------------------- left by a killed process

_KILLED = r"""
import os, signal, sys
sys.path.insert(0, sys.argv[1])
import vellix
from vellix import index as vindex
path, op, nth = sys.argv[2], sys.argv[3], int(sys.argv[4])
orig, calls = vindex._new_array, [0]
def killing(cls, parent, *args):
    calls[0] += 1
    if calls[0] == nth:  # what the build wrote so far is in the file, then the process dies
        parent._v_file.flush()
        os.kill(os.getpid(), signal.SIGKILL)
    return orig(cls, parent, *args)
vindex._new_array = killing
with vellix.open_file(path, "a") as f:
    t = f.get_node("/t")
    t.create_index("x", slicesize=64, chunksize=16) if op == "create_index" else t.reindex()
"""


@pytest.mark.parametrize("op, before, nth", [("create_index", (), 2), ("create_index", (), 6),
                                             ("reindex", ("x",), 3)])
def test_build_killed(tmp_path, op, before, nth):
    path = tmp_path / "t.h5"
    write_table(path, before, stale=bool(before))
    proc = subprocess.run([sys.executable, "-c", _KILLED, str(ROOT), str(path), op, str(nth)],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == -signal.SIGKILL, proc.stderr
    with vellix.open_file(path, "a") as f:
        t = f.get_node("/t")
        idx = t.colindexes["x"]
        assert idx.dirty
        if before:  # the old index, whole and stale as it was
            assert idx.incomplete is None
        else:
            assert idx.incomplete == "its build did not finish"
            with pytest.raises(StaleIndexError, match="incomplete: its build did not finish"):
                idx.get_where_list(10, 40)
        check_answers(t)
        t.reindex()
        check_rebuilt(t)


# What builds of old left when they failed or were killed part way: the arrays written so
# far (in the order sorted, indices, ranges, bounds, sortedLR, indicesLR), no owner token.
_HALF_BUILT = r"""
import sys
import h5py
path, kind = sys.argv[1], sys.argv[2]
with h5py.File(path, "a") as f:
    g = f["/_i_t/x"]
    del g.attrs["owner_token"]
    if kind == "no ranges":
        for name in ("ranges", "bounds", "sortedLR", "indicesLR"):
            del g[name]
    elif kind == "no indices":
        for name in ("indices", "ranges", "bounds", "sortedLR", "indicesLR"):
            del g[name]
    elif kind == "no attributes":
        for name in list(g):
            del g[name]
        del g.attrs["owner_nrows"]
    elif kind == "indicesLR empty":
        g["indicesLR"].resize((0,))
"""


@pytest.mark.parametrize("kind, lacks", [
    ("no ranges", "it lacks ranges, bounds, sortedLR, indicesLR"),
    ("no indices", "it lacks indices, ranges"),
    ("no attributes", "it lacks sorted, indices, ranges, bounds, sortedLR, indicesLR, the "
                      "attribute owner_nrows"),
    ("indicesLR empty", "its arrays hold 4 rows of 64 values and 43 + 0 last values"),
])
@pytest.mark.parametrize("op", ["create_index", "reindex"])
def test_half_built_index_in_the_file(tmp_path, kind, lacks, op):
    path = tmp_path / "t.h5"
    write_table(path)
    run_h5py(_HALF_BUILT, path, kind)
    with vellix.open_file(path, "a") as f:
        t = f.get_node("/t")
        idx = t.colindexes["x"]
        assert idx.dirty and idx.incomplete.startswith(lacks)
        assert t._g_usable_index("x") is None
        with pytest.raises(StaleIndexError, match="incomplete: " + re.escape(lacks)):
            idx.search(10, 40)
        check_answers(t)
        t.modify_rows(1, 2, rows=rows()[1:2])  # marking it stale goes by
        run(t, op)
        check_rebuilt(t)
    with vellix.open_file(path, "r") as f:
        check_rebuilt(f.get_node("/t"))


# ---------------------------------------------------------------- queries beside a rebuild

QUERIES = {
    "get_where_list": lambda t, idx: t.get_where_list(COND),
    "read_where": lambda t, idx: t.read_where(COND)["i"],
    "where": lambda t, idx: np.array([r.nrow for r in t.where(COND)]),
    "index": lambda t, idx: idx.get_where_list(10, 40, True, False),
}


@pytest.mark.parametrize("query", sorted(QUERIES))
@pytest.mark.parametrize("op", ["create_index", "reindex"])
def test_query_under_way_while_the_index_is_replaced(tmp_path, monkeypatch, query, op):
    """A query holds the old index midway (inside its search) while the main thread rebuilds
    it: the old index is not taken away under the query, which answers right."""
    path = tmp_path / "t.h5"
    write_table(path)
    querying, swapped = threading.Event(), threading.Event()
    orig_search = vindex.Index._search_last_row
    orig_remove = vellix.file.File.remove_node

    def held_search(self, *args):
        found = orig_search(self, *args)
        if threading.current_thread() is not threading.main_thread() and not querying.is_set():
            querying.set()  # the row numbers are read next
            swapped.wait(0.25)  # the old index would be gone by now, unless the swap waits
        return found

    def remove_node(self, *args, **kwargs):
        orig_remove(self, *args, **kwargs)
        swapped.set()

    monkeypatch.setattr(vindex.Index, "_search_last_row", held_search)
    monkeypatch.setattr(vellix.file.File, "remove_node", remove_node)
    with vellix.open_file(path, "a") as f:
        t = f.get_node("/t")
        idx = t.colindexes["x"]
        got = []

        def ask():
            try:
                got.append(QUERIES[query](t, idx))
            except BaseException as exc:
                got.append(exc)
            finally:
                querying.set()
        worker = threading.Thread(target=ask)
        worker.start()
        assert querying.wait(10)
        run(t, op)
        worker.join(10)
        want = rows()["i"][EXPECTED] if query == "read_where" else EXPECTED
        assert len(got) == 1 and not isinstance(got[0], BaseException), got
        assert np.array_equal(got[0], want)
        check_rebuilt(t)
        if query == "index":  # the object of the replaced index says so
            with pytest.raises(vellix.exceptions.ClosedNodeError, match="rebuilt or removed"):
                idx.get_where_list(10, 40)


@pytest.mark.parametrize("stale", [False, True])
def test_queries_while_a_rebuild_is_held_midway(tmp_path, monkeypatch, stale):
    """Queries asked while another thread's build is held between two of its arrays answer
    right (from the old index while it is fresh, else by a scan), and so do those asked as
    it swaps the indexes."""
    path = tmp_path / "t.h5"
    write_table(path, stale=stale)
    midway, go = threading.Event(), threading.Event()
    orig = vindex._new_array

    def held(cls, parent, name, *args):
        if name == "bounds":
            midway.set()
            go.wait(10)
        return orig(cls, parent, name, *args)

    monkeypatch.setattr(vindex, "_new_array", held)
    with vellix.open_file(path, "a") as f:
        t = f.get_node("/t")
        errors = []

        def rebuild():
            try:
                t.reindex()
            except BaseException as exc:
                errors.append(exc)
            finally:
                midway.set()
        builder = threading.Thread(target=rebuild)
        builder.start()
        assert midway.wait(10)
        assert (t._g_usable_index("x") is None) == stale
        check_answers(t)
        go.set()
        while builder.is_alive():
            assert np.array_equal(t.get_where_list(COND), EXPECTED)
        builder.join()
        assert not errors
        check_rebuilt(t)
