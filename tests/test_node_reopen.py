"""A node whose object was closed opens again on the next lookup; closing the file closes
every object once."""
import numpy as np
import pytest

import vellix
from vellix.array import Filters
from vellix.atom import Atom
from vellix.exceptions import ClosedNodeError
from oracles.hdf5lib import open_object_count

A = np.arange(40, dtype="int32").reshape(8, 5)
B = np.linspace(0.0, 1.0, 7)
ROWS = [[1, 2, 3], [], [4]]


@pytest.fixture
def tree(tmp_path):
    """/g/a (chunked, zlib), /g/v (VLArray), /g/sub/b (contiguous), /g/s -> /g/sub/b."""
    path = tmp_path / "t.h5"
    with vellix.open_file(path, "w") as f:
        g = f.create_group("/", "g")
        f.create_array(g, "a", obj=A, chunkshape=(3, 5), filters=Filters(3, "zlib"))
        v = f.create_vlarray(g, "v", Atom("int16"))
        for row in ROWS:
            v.append(row)
        f.create_array(f.create_group(g, "sub"), "b", obj=B)
        f.create_soft_link(g, "s", "/g/sub/b")
    return path


def _close_leaf(f):
    f.get_node("/g/sub/b").close()


def _close_leaf_f(f):
    f.get_node("/g/sub/b")._f_close()


def _close_group(f):
    f.get_node("/g/sub")._f_close()


def _close_parent(f):
    f.get_node("/g")._f_close()


def _close_root(f):
    f.root._f_close()


# (how, path of the object the closing leaves closed)
CLOSINGS = [
    pytest.param(_close_leaf, "/g/sub/b", id="leaf.close()"),
    pytest.param(_close_leaf_f, "/g/sub/b", id="leaf._f_close()"),
    pytest.param(_close_group, "/g/sub", id="group._f_close()"),
    pytest.param(_close_parent, "/g/sub", id="parent group closed"),
    pytest.param(_close_root, "/g/sub", id="root closed"),
]

# Each lookup gives the objects for "/g/sub" and "/g/sub/b".
LOOKUPS = {
    "get_node(path)": lambda f: (f.get_node("/g/sub"), f.get_node("/g/sub/b")),
    "get_node(where, name)": lambda f: (f.get_node("/g", "sub"), f.get_node("/g/sub", "b")),
    "list_nodes": lambda f: ([n for n in f.list_nodes("/g") if n._v_name == "sub"][0],
                             f.list_nodes("/g/sub")[0]),
    "walk_nodes": lambda f: tuple(n for n in f.walk_nodes("/") if n._v_pathname in ("/g/sub", "/g/sub/b")),
    "walk_groups": lambda f: ([n for n in f.walk_groups() if n._v_pathname == "/g/sub"][0],
                              f.get_node("/g/sub/b")),
    "group child": lambda f: (f.root._f_get_child("g")._f_get_child("sub"),
                              f.get_node("/g/sub")._f_get_child("b")),
    "soft link": lambda f: (f.get_node("/g/sub"), f.get_node("/g/s")()),
}


@pytest.mark.parametrize("lookup", LOOKUPS.values(), ids=LOOKUPS.keys())
@pytest.mark.parametrize("close, closedpath", CLOSINGS)
def test_closed_node_opens_again(tree, close, closedpath, lookup):
    before = open_object_count()
    with vellix.open_file(tree, "r") as f:
        old = {p: f.get_node(p) for p in ("/g", "/g/sub", "/g/sub/b", "/g/a", "/g/v")}
        close(f)
        assert not old[closedpath]._v_isopen
        sub, b = lookup(f)
        assert sub._v_pathname == "/g/sub" and b._v_pathname == "/g/sub/b"
        assert sub._v_isopen and b._v_isopen
        np.testing.assert_array_equal(b[:], B)
        # Siblings reopen too, with their own data.
        np.testing.assert_array_equal(f.get_node("/g/a")[2:7, 1:4], A[2:7, 1:4])
        assert [list(r) for r in f.get_node("/g/v")[:]] == ROWS
        # The registry hands out one object per path until that one is closed.
        assert f.get_node("/g/sub/b") is b and f.get_node("/g/sub") is sub
        if closedpath == "/g/sub/b":
            assert b is not old[closedpath]
        assert f.get_node("/g/sub/b")._v_parent is f.get_node("/g/sub")
    assert open_object_count() == before
    assert not sub._v_isopen and not b._v_isopen


@pytest.mark.parametrize("close, closed", [
    pytest.param(_close_group, ["/g/sub", "/g/sub/b"], id="group"),
    pytest.param(_close_parent, ["/g", "/g/a", "/g/v", "/g/s", "/g/sub", "/g/sub/b"], id="parent"),
    pytest.param(_close_root, ["/", "/g", "/g/a", "/g/v", "/g/s", "/g/sub", "/g/sub/b"], id="root"),
])
def test_closing_a_group_closes_what_was_opened_through_it(tree, close, closed):
    with vellix.open_file(tree, "r") as f:
        before = open_object_count()
        every = ["/", "/g", "/g/a", "/g/v", "/g/s", "/g/sub", "/g/sub/b"]
        old = {p: f.get_node(p) for p in every}
        opened = open_object_count()
        close(f)
        assert sorted(p for p in every if not old[p]._v_isopen) == sorted(closed)
        # Children borrowed the group's identifier: none of them is left open on it.
        with pytest.raises(ClosedNodeError):
            old["/g/sub/b"][:]
        # Opening everything again takes as many identifiers as before, no more.
        for p in every:
            f.get_node(p)
        assert open_object_count() == opened
        np.testing.assert_array_equal(f.get_node("/g/s")()[:], B)
    assert before > 0


def test_close_and_reopen_many_times_leaks_nothing(tree):
    before = open_object_count()
    with vellix.open_file(tree, "a") as f:
        for i in range(20):
            a = f.get_node("/g/a")
            a[i % 8, 0] = -i
            (a.close if i % 2 else f.get_node("/g")._f_close)()
        assert len(f._displaced) == 0
        assert f.get_node("/g/a")[:, 0].tolist() == [-16, -17, -18, -19, -12, -13, -14, -15]
    assert open_object_count() == before


def test_a_closed_object_itself_stays_closed(tree):
    with vellix.open_file(tree, "r") as f:
        g = f.get_node("/g")
        g._f_close()
        with pytest.raises(ClosedNodeError):
            f.get_node(g)
        with pytest.raises(ClosedNodeError):
            g._f_get_child("a")
        with pytest.raises(ClosedNodeError):
            f.list_nodes(g)
        assert f.get_node("/g") is not g and f.get_node(f.get_node("/g"), "a")[0, 0] == 0


def test_writes_through_a_reopened_group(tree):
    with vellix.open_file(tree, "a") as f:
        f.get_node("/g")._f_close()
        f.create_array("/g/sub", "c", obj=np.arange(3))
        f.get_node("/g/sub")._v_attrs["note"] = np.int64(7)
        f.root._f_close()
        f.rename_node("/g/sub/c", "d")
        f.get_node("/g/sub/d").close()
        f.move_node("/g/sub/d", "/", "e")
    with vellix.open_file(tree, "r") as f:
        assert f.get_node("/e")[:].tolist() == [0, 1, 2]
        assert f.get_node("/g/sub")._v_attrs["note"] == 7
        assert f.root._v_attrs["QUARNEL_FORMAT_VERSION"] == b"1.0"
