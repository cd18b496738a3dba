"""vellix.nodecore.Node and Group: creating, opening, listing and classifying children of every
link kind, moving and deleting; and the Python layer's tree operations."""

import json
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import vellix.nodecore as nc
from vellix.exceptions import FileModeError, HDF5ExtError, NodeError, NoSuchNodeError
from vellix.file import open_file
from vellix.group import Group
from oracles import h5py_json, run_h5py
from oracles.hdf5lib import create_ud_link


@pytest.fixture(scope="module")
def every_link_kind(tmp_path_factory):
    """A file written by h5py whose root holds every kind of child, plus a user-defined link
    made with this process's HDF5 (h5py cannot make one)."""
    path = tmp_path_factory.mktemp("links") / "links.h5"
    run_h5py("""
        import h5py, numpy as np, sys
        with h5py.File(sys.argv[1], "w") as f:
            a = f.create_group("a")
            a.attrs.create("CLASS", np.bytes_(b"GROUP"))
            a.create_group("inner")
            d = f.create_dataset("d", data=np.arange(4))
            d.attrs["TITLE"] = "a dataset"          # h5py writes str as UTF-8
            f["t"] = np.dtype("i4")                 # named datatype
            f["s"] = h5py.SoftLink("/a")
            f["dangling"] = h5py.SoftLink("/nowhere")
            f["e"] = h5py.ExternalLink("other.h5", "/x")
            f["a_again"] = a                        # second hard link to /a
            f["d_again"] = d                        # second hard link to /d
    """, path)
    with open_file(path, "a") as f:
        create_ud_link(f.root._v_objectid, "u")
    return path


def test_classify_every_child(every_link_kind):
    with open_file(every_link_kind, "r") as f:
        root = f.root
        got = {n: root._g_get_objinfo(n) for n in
               ["a", "d", "t", "s", "dangling", "e", "u", "missing", "a_again"]}
    assert got == {"a": "Group", "d": "Leaf", "t": "NamedType", "s": "SoftLink",
                   "dangling": "SoftLink", "e": "ExternalLink", "u": "Unknown",
                   "missing": "NoSuchNode", "a_again": "Group"}


def test_list_group_sorts_children_by_kind(every_link_kind):
    with open_file(every_link_kind, "r") as f:
        groups, leaves, links, unknown = f.root._g_list_group(f)
        assert sorted(groups) == ["a", "a_again"]
        assert sorted(leaves) == ["d", "d_again"]
        assert sorted(links) == ["dangling", "e", "s"]
        assert unknown == ["u"]
        # Listing works by name from the parent: an unopened group object lists too.
        sub = f.get_node("/a")
        assert sub._g_list_group(f.root) == (["inner"], [], [], [])
        kinds = {n._v_name: type(n).__name__ for n in f.list_nodes("/")}
    assert kinds == {"a": "Group", "a_again": "Group", "d": "Array", "d_again": "Array",
                     "dangling": "SoftLink", "e": "ExternalLink", "s": "SoftLink",
                     "u": "UnknownNode"}


def test_empty_group_lists_four_empty_lists(tmp_path):
    with open_file(tmp_path / "e.h5", "w") as f:
        g = f.create_group("/", "empty")
        assert g._g_list_group(f.root) == ([], [], [], [])


def test_child_attribute_readers(every_link_kind):
    with open_file(every_link_kind, "r") as f:
        root = f.root
        cls = root._g_get_gchild_attr("a", "CLASS")
        assert type(cls) is np.bytes_ and cls == b"GROUP"
        title = root._g_get_lchild_attr("d", "TITLE")
        assert type(title) is np.str_ and title == "a dataset"
        assert root._g_get_gchild_attr("a", "NOPE") is None
        assert root._g_get_lchild_attr("d", "NOPE") is None
        with pytest.raises(HDF5ExtError, match=r"^Non-existing node ``d`` under ``/``(\n|$)"):
            root._g_get_gchild_attr("d", "TITLE")
        with pytest.raises(HDF5ExtError, match=r"^Non-existing node ``zz`` under ``/``(\n|$)"):
            root._g_get_lchild_attr("zz", "TITLE")
        a = f.get_node("/a")
        with pytest.raises(HDF5ExtError, match=r"Non-existing node ``x`` under ``/a``"):
            a._g_get_gchild_attr("x", "CLASS")


def test_hard_links_share_address_and_count(every_link_kind):
    with open_file(every_link_kind, "r") as f:
        a, again = f.get_node("/a"), f.get_node("/a_again")
        ia, ib = a._get_obj_info(), again._get_obj_info()
        assert isinstance(ia, nc.ObjInfo) and ia.addr == ib.addr and ia.rc == 2
        inner = f.get_node("/a/inner")
        assert inner._get_obj_info().rc == 1
        ts = inner._get_obj_timestamps()
        assert isinstance(ts, nc.ObjTimestamps) and len(ts) == 4
        inner._f_close()
        with pytest.raises(HDF5ExtError, match=r"Unable to get object info for '/a/inner'"):
            nc.Node._get_obj_info(inner)


def test_object_info_is_what_h5py_reads(every_link_kind):
    # The header's file address (whatever form the library names objects by), its link
    # count and its times, as h5py's own HDF5 reads them.
    paths = ["/", "/a", "/a_again", "/a/inner", "/d", "/d_again"]
    want = h5py_json("""
        import h5py, json, sys
        with h5py.File(sys.argv[1], "r") as f:
            out = {}
            for p in sys.argv[2:]:
                i = h5py.h5o.get_info(f[p].id)
                out[p] = [i.addr, i.rc, i.atime, i.mtime, i.ctime, i.btime]
            print(json.dumps(out))
    """, every_link_kind, *paths)
    with open_file(every_link_kind, "r") as f:
        got = {p: [*f.get_node(p)._get_obj_info(), *f.get_node(p)._get_obj_timestamps()]
               for p in paths}
    assert got == want
    assert len({v[0] for v in got.values()}) == 4  # two pairs of hard links, two others


def test_create_open_close_messages(tmp_path):
    with open_file(tmp_path / "g.h5", "w") as f:
        f.create_group("/", "a")
        g = Group.__new__(Group)
        g._g_new(f.root, "a", True)
        with pytest.raises(HDF5ExtError, match=r"^Can't create the group a\.(\n|$)"):
            g._g_create()
        g._g_new(f.root, "zz", 0)
        with pytest.raises(HDF5ExtError, match=r"^Can't open the group: 'zz'\.(\n|$)"):
            g._g_open()
        g._g_new(f.root, "a", None)
        gid = g._g_open()
        assert gid > 0
        g._g_flush_group()
        g._g_close_group()
        with pytest.raises(HDF5ExtError, match=r"^Problems closing the Group a(\n|$)"):
            g._g_close_group()


def test_move_and_delete_messages(tmp_path):
    with open_file(tmp_path / "m.h5", "w") as f:
        a = f.create_group("/", "a")
        f.create_group("/", "b")
        rid = f.root._v_objectid
        assert f.root._g_move_node(rid, "a", rid, "a2", "/a", "/a2") == 0
        assert f.root._g_get_objinfo("a2") == "Group" and f.root._g_get_objinfo("a") == "NoSuchNode"
        with pytest.raises(HDF5ExtError, match=r"^Problems moving the node /a2 to /b(\n|$)"):
            f.root._g_move_node(rid, "a2", rid, "b", "/a2", "/b")
        with pytest.raises(TypeError):
            f.root._g_move_node("1", "a2", rid, "c", "/a2", "/c")
        node = nc.Group.__new__(Group)
        node._g_new(f.root, "ghost", True)
        with pytest.raises(HDF5ExtError, match=r"^problems deleting the node ``ghost``(\n|$)"):
            node._g_delete(f.root)
        node._g_new(f.root, "b", True)
        assert node._g_delete(f.root) == 0
        assert f.root._g_get_objinfo("b") == "NoSuchNode"
        del a


class Where:
    _v_objectid = 77


class RawNode(nc.Node):
    pass


def test_node_g_new_and_pickling():
    n = RawNode()
    n._g_new(Where(), "leafname", init=object())
    n.extra = [1, 2]
    m = pickle.loads(pickle.dumps(n))
    assert type(m) is RawNode and m.extra == [1, 2]
    assert m.__reduce__()[2][:2] == ("leafname", 77)
    n2 = RawNode()
    with pytest.raises(AttributeError):
        n2._g_new(object(), "x", True)  # no _v_objectid: only the name is bound
    assert n2.__reduce__()[2][:2] == ("x", 0)


class FloatWhere:
    _v_objectid = 77.9


@pytest.mark.parametrize("call", [
    lambda n: n._g_new(FloatWhere(), "x", True),
    lambda n: n.__setstate__(("x", 77.9)),
])
def test_identifiers_are_integers_never_truncated_floats(call):
    n = RawNode()
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        call(n)
    assert n.__reduce__()[2][1] == 0  # nothing bound


def test_leaf_refuses_pickling():
    with pytest.raises(TypeError, match="self.dims cannot be converted"):
        pickle.dumps(nc.Array())


# ---------------------------------------------------------------- Python layer


def test_tree_operations(tmp_path):
    path = tmp_path / "tree.h5"
    with open_file(path, "w") as f:
        a = f.create_group("/", "a", title="group a")
        b = f.create_group(a, "b")
        f.create_group("/x/y", "z", createparents=True)
        assert [g._v_pathname for g in f.walk_groups()] == ["/", "/a", "/a/b", "/x", "/x/y", "/x/y/z"]
        with pytest.raises(NodeError, match="already has a child"):
            f.create_group("/", "a")
        with pytest.raises(NoSuchNodeError):
            f.get_node("/nope")
        with pytest.raises(NoSuchNodeError):
            f.get_node("/a", "nope")
        assert f.get_node("/a/b") is b and "/a/b" in f and "/a/c" not in f
        # Move a subtree: the open nodes below it follow.
        f.move_node("/a", "/x", "moved")
        assert a._v_pathname == "/x/moved" and b._v_pathname == "/x/moved/b"
        assert f.get_node("/x/moved/b") is b
        b._v_attrs["k"] = 1
        f.rename_node(b, "bb")
        assert b._v_pathname == "/x/moved/bb" and b._v_attrs["k"] == 1
        with pytest.raises(NodeError, match="into itself"):
            f.move_node("/x", "/x/moved")
        with pytest.raises(NodeError, match="has children"):
            f.remove_node("/x")
        f.remove_node("/x/y/z")
        f.remove_node("/x", recursive=True)
        assert f.list_nodes("/") == []
    with open_file(path, "r") as f:
        assert f.list_nodes("/") == []
        with pytest.raises(FileModeError, match="is open read-only"):
            f.create_group("/", "ro")
        assert f.list_nodes("/") == []


def test_tree_reads_back_in_h5py(tmp_path):
    path = tmp_path / "tree.h5"
    with open_file(path, "w") as f:
        f.create_group("/", "a")
        f.create_group("/a", "b")
        f.create_group("/", "c")
        f.move_node("/c", "/a", "c2")
    got = h5py_json("""
        import h5py, json, sys
        names = []
        with h5py.File(sys.argv[1], "r") as f:
            f.visit(names.append)
        print(json.dumps(sorted(names)))
    """, path)
    assert got == ["a", "a/b", "a/c2"]


JUNK_CHILD = """
import json, sys
import vellix.nodecore as nc


class Junk:
    _v_objectid = 987654321
    _v_name = "junk"
    _v_pathname = "/junk"


JUNK_ARGS = [(), (None,), (Junk(),), (Junk(), "x"), (Junk(), "x", None), (-1, "a", -1, "b", "p", "q"),
             (2**70,), ("\\x00",), (Junk(), "n\\x00ul", 1)]
cls = getattr(nc, sys.argv[1])
sub = type("Sub" + cls.__name__, (cls,), {})
outcomes = {}
for name in dir(cls):
    if not name.startswith("_g_") and not name.startswith("_get") and name not in (
            "fileno", "get_filesize", "get_userblock_size", "_flush_file", "_close_file"):
        continue
    for args in JUNK_ARGS:
        obj = sub()
        obj._v_pathname = "/x"
        obj._v_node = "n"
        obj._v_unimplemented = []
        try:
            getattr(obj, name)(*args)
            outcome = "returned"
        except Exception as e:
            outcome = type(e).__name__
        outcomes.setdefault(outcome, []).append("%s%r" % (name, args))
print(json.dumps(outcomes))
"""

# What wrong arguments, missing state or an unopened object may raise (a leaf that holds no
# dataset refuses the calls that use one as closed).  A SystemError would be an internal
# failure (an exception lost, a C++ exception escaping).
ORDINARY = {"returned", "TypeError", "ValueError", "OverflowError", "AttributeError", "KeyError",
            "HDF5ExtError", "ClosedNodeError"}


@pytest.mark.parametrize("cls", ["Node", "Group", "File", "AttributeSet", "Leaf", "Array", "VLArray",
                                 "UnImplemented"])
def test_fresh_objects_and_junk_arguments_never_crash(cls):
    """Every method of a fresh object, with wrong arguments or none: ordinary exceptions only,
    in a child process so that a crash fails the test."""
    env = dict(os.environ)
    root = os.path.dirname(os.path.dirname(nc.__file__))
    env["PYTHONPATH"] = os.pathsep.join([root, env.get("PYTHONPATH", "")])
    proc = subprocess.run([sys.executable, "-c", JUNK_CHILD, cls], env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    outcomes = json.loads(proc.stdout.strip().splitlines()[-1])
    assert set(outcomes) <= ORDINARY, {k: v for k, v in outcomes.items() if k not in ORDINARY}
    # Most of the calls are refused: the arguments are wrong.
    assert sum(map(len, outcomes.values())) > len(outcomes.get("returned", [])) * 2
