"""vellix.tiecore: soft, external and hard links, checked against h5py (in a subprocess) both
ways: links made here are read there with the right kind and target, and links h5py writes are
classified and opened here."""

import pickle
from types import SimpleNamespace

import pytest

import vellix.exceptions
import vellix.nodecore as nodecore
import vellix.tiecore as tiecore
from vellix.exceptions import HDF5ExtError
from vellix.file import open_file
from oracles import h5py_json, run_h5py
from oracles.hdf5lib import create_ud_link, open_object_count


class Soft(tiecore.SoftLink):
    """The Python layer's part of a soft link: it keeps `target`."""


class Ext(tiecore.ExternalLink):
    def _get_filename_node(self):
        return self.parts


def bind(cls, group, name, **attrs):
    """A link object named `name` in `group` (anything with `_v_objectid`)."""
    link = cls()
    link._g_new(group, name, True)
    link.__dict__.update(attrs)
    return link


def h5py_links(path, names):
    """{name: [kind, soft path or external file name, external object path]} as h5py sees
    the links `names` of the root group."""
    return h5py_json("""
        import h5py, json, sys
        out = {}
        with h5py.File(sys.argv[1], "r") as f:
            for name in json.loads(sys.argv[2]):
                link = f.get(name, getlink=True)
                if link is None:
                    out[name] = None
                elif isinstance(link, h5py.SoftLink):
                    out[name] = ["soft", link.path, None]
                elif isinstance(link, h5py.ExternalLink):
                    out[name] = ["external", link.filename, link.path]
                else:
                    out[name] = ["hard", None, None]
        print(json.dumps(out))
    """, path, __import__("json").dumps(names))


# ---------------------------------------------------------------- files written by h5py

@pytest.fixture(scope="module")
def h5py_file(tmp_path_factory):
    """Every kind of link, written by h5py; the user-defined link is made with this process's
    HDF5 (h5py cannot make one)."""
    path = tmp_path_factory.mktemp("tie") / "h5py_links.h5"
    run_h5py("""
        import h5py, numpy as np, sys
        with h5py.File(sys.argv[1], "w") as f:
            g = f.create_group("g")
            d = g.create_dataset("d", data=np.arange(3))
            g.create_dataset("данные", data=np.arange(2))
            f["soft"] = h5py.SoftLink("/g")
            f["relative"] = h5py.SoftLink("g/d")
            f["dangling"] = h5py.SoftLink("/nowhere/at/all")
            f["ссылка"] = h5py.SoftLink("/g/данные")
            f["%s%n{0}"] = h5py.SoftLink("/%s%n{0}/%d")
            f["ext"] = h5py.ExternalLink("other.h5", "/x")
            f["ext_missing"] = h5py.ExternalLink("no_such_file.h5", "/y/z")
            f["外部"] = h5py.ExternalLink("dätä.h5", "/ü/%s")
            f["hard"] = g
            f["hard_d"] = d
            # Values that are not UTF-8, through h5py's low-level interface.
            f.id.links.create_soft(b"bad_soft", b"/\\xff\\xfe")
            f.id.links.create_external(b"bad_ext", b"\\xff.h5", b"/x")
    """, path)
    with open_file(path, "a") as f:
        create_ud_link(f.root._v_objectid, "user_defined")
    return path


CLASSES = [
    ("soft", "SoftLink"), ("relative", "SoftLink"), ("dangling", "SoftLink"),
    ("ссылка", "SoftLink"), ("%s%n{0}", "SoftLink"), ("bad_soft", "SoftLink"),
    ("ext", "ExternalLink"), ("ext_missing", "ExternalLink"), ("外部", "ExternalLink"),
    ("bad_ext", "ExternalLink"),
    ("hard", "UnImplemented"), ("hard_d", "UnImplemented"), ("g", "UnImplemented"),
    ("user_defined", "UnImplemented"),
]


@pytest.mark.parametrize("name, cls", CLASSES)
def test_get_link_class_of_links_h5py_wrote(h5py_file, name, cls):
    with open_file(h5py_file, "r") as f:
        gid = f.root._v_objectid
        assert tiecore._get_link_class(gid, name.encode()) == cls
        assert tiecore._get_link_class(parent_id=gid, name=bytearray(name.encode())) == cls


@pytest.mark.parametrize("name, target", [
    ("soft", "/g"), ("relative", "g/d"), ("dangling", "/nowhere/at/all"),
    ("ссылка", "/g/данные"), ("%s%n{0}", "/%s%n{0}/%d"),
])
def test_open_soft_links_h5py_wrote(h5py_file, name, target):
    with open_file(h5py_file, "r") as f:
        link = bind(Soft, f.root, name)
        assert link._g_open() == 0
        assert link.target == target


@pytest.mark.parametrize("name, target", [
    ("ext", "other.h5:/x"), ("ext_missing", "no_such_file.h5:/y/z"), ("外部", "dätä.h5:/ü/%s"),
])
def test_open_external_links_h5py_wrote(h5py_file, name, target):
    with open_file(h5py_file, "r") as f:
        link = bind(Ext, f.root, name)
        assert link._g_open() == 0
        assert link.target == target
        assert link._get_obj_info() == (0, 1)


@pytest.mark.parametrize("cls, name", [(Soft, "bad_soft"), (Ext, "bad_ext")])
def test_link_values_that_are_not_utf8_raise(h5py_file, cls, name):
    with open_file(h5py_file, "r") as f:
        link = bind(cls, f.root, name)
        with pytest.raises(UnicodeDecodeError):
            link._g_open()
        assert "target" not in link.__dict__


# A link of another kind must not be read as a soft or external one: for a hard link HDF5
# reports the object's address where the value's size would be.
@pytest.mark.parametrize("cls, name, kind", [
    (Soft, "hard", "a soft"), (Soft, "ext", "a soft"), (Soft, "user_defined", "a soft"),
    (Ext, "soft", "an external"), (Ext, "hard_d", "an external"), (Ext, "user_defined", "an external"),
    (Soft, "%s%n{0}", None),  # a soft link opens as one; its name is no format
    (Ext, "%s%n{0}", "an external"),
])
def test_open_refuses_a_link_of_another_kind(h5py_file, cls, name, kind):
    with open_file(h5py_file, "r") as f:
        link = bind(cls, f.root, name)
        if kind is None:
            assert link._g_open() == 0
            return
        with pytest.raises(HDF5ExtError) as exc:
            link._g_open()
        assert exc.value.args[0] == "the link ``%s`` is not %s link" % (name, kind)
        assert exc.value.h5backtrace is None  # no HDF5 call failed


# ---------------------------------------------------------------- files written here

@pytest.fixture
def new_file(tmp_path):
    path = tmp_path / "made_here.h5"
    f = open_file(path, "w")
    f.create_group("/", "g")
    yield path, f
    f.close()


SOFT = [("s_abs", "/g"), ("s_rel", "g"), ("dangling", "/nowhere/at/all"),
        ("ссылка", "/g/данные"), ("リンク", "/g"), ("pct%s%n{0}", "/%s%n{0}/%d")]
EXTERNAL = [("e", "other.h5", "/x"), ("e_missing", "no_such_file.h5", "/y/z"),
            ("外部", "dätä.h5", "/ü/%s"), ("e_root", "sub/dir/f.h5", "/")]


def test_links_made_here_are_seen_by_h5py(new_file):
    path, f = new_file
    root = f.root
    for name, target in SOFT:
        assert bind(Soft, root, name, target=target)._g_create() == 0
    for name, fname, objpath in EXTERNAL:
        assert bind(Ext, root, name, parts=(fname, objpath))._g_create() == 0
    assert tiecore._g_create_hard_link(root, "hård", f.get_node("/g")) is None
    f.close()

    seen = h5py_links(path, [n for n, _ in SOFT] + [n for n, *_ in EXTERNAL] + ["hård", "g"])
    assert seen == {**{n: ["soft", t, None] for n, t in SOFT},
                    **{n: ["external", fn, p] for n, fn, p in EXTERNAL},
                    "hård": ["hard", None, None], "g": ["hard", None, None]}


def test_links_made_here_read_back_here(new_file):
    path, f = new_file
    for name, target in SOFT:
        bind(Soft, f.root, name, target=target)._g_create()
    for name, fname, objpath in EXTERNAL:
        bind(Ext, f.root, name, parts=(fname, objpath))._g_create()
    f.close()
    with open_file(path, "r") as f:
        gid = f.root._v_objectid
        for name, target in SOFT:
            link = bind(Soft, f.root, name)
            assert (tiecore._get_link_class(gid, name.encode()), link._g_open()) == ("SoftLink", 0)
            assert link.target == target
        for name, fname, objpath in EXTERNAL:
            link = bind(Ext, f.root, name)
            assert (tiecore._get_link_class(gid, name.encode()), link._g_open()) == ("ExternalLink", 0)
            assert link.target == fname + ":" + objpath


def test_hard_link_names_the_same_object(new_file):
    path, f = new_file
    g = f.get_node("/g")
    tiecore._g_create_hard_link(f.root, "again", g)
    tiecore._g_create_hard_link(g, "itself", g)  # a group may hold a name of itself
    assert tiecore._get_link_class(f.root._v_objectid, b"again") == "UnImplemented"
    f.close()
    got = h5py_json("""
        import h5py, json, sys
        with h5py.File(sys.argv[1], "r") as f:
            print(json.dumps([f["again"] == f["g"], f["g/itself"] == f["g"],
                              h5py.h5o.get_info(f["g"].id).rc]))
    """, path)
    assert got == [True, True, 3]


def test_copy_copies_the_link_not_its_target(new_file):
    path, f = new_file
    g = f.get_node("/g")
    bind(Soft, f.root, "s", target="/g")._g_create()
    bind(Ext, f.root, "e", parts=("other.h5", "/x"))._g_create()
    stats = {"links": 4}
    new = bind(Soft, f.root, "s")._g_copy(g, "s_copy", True, stats=stats)
    assert stats == {"links": 5}
    assert new._v_pathname == "/g/s_copy"
    assert bind(Ext, f.root, "e")._g_copy(g, "e_copy", False, False, stats=None) is not None
    bind(Ext, f.root, "e")._g_copy(newparent=f.root, newname="ü", recursive=False)
    f.close()
    seen = h5py_json("""
        import h5py, json, sys
        with h5py.File(sys.argv[1], "r") as f:
            out = {}
            for p in ["g/s_copy", "g/e_copy", "ü"]:
                l = f.get(p, getlink=True)
                out[p] = [type(l).__name__, l.path, getattr(l, "filename", None)]
            out["groups"] = sorted(f["g"].keys())
            print(json.dumps(out))
    """, path)
    assert seen == {"g/s_copy": ["SoftLink", "/g", None], "g/e_copy": ["ExternalLink", "/x", "other.h5"],
                    "ü": ["ExternalLink", "/x", "other.h5"], "groups": ["e_copy", "s_copy"]}


def test_copy_with_stats_lacking_links_raises_after_copying(new_file):
    path, f = new_file
    bind(Soft, f.root, "s", target="/g")._g_create()
    with pytest.raises(KeyError):
        bind(Soft, f.root, "s")._g_copy(f.root, "s2", False, stats={})
    assert tiecore._get_link_class(f.root._v_objectid, b"s2") == "SoftLink"


# ---------------------------------------------------------------- HDF5 refusals are reported

def refusals(f):
    root, g = f.root, f.get_node("/g")
    bind(Soft, root, "s", target="/g")._g_create()
    bind(Ext, root, "e", parts=("other.h5", "/x"))._g_create()
    return [
        ("failed to create HDF5 soft link", lambda: bind(Soft, root, "g", target="/x")._g_create()),
        ("failed to create HDF5 soft link", lambda: bind(Soft, root, "n", target="")._g_create()),
        ("failed to create HDF5 external link",
         lambda: bind(Ext, root, "s", parts=("f.h5", "/x"))._g_create()),
        ("failed to create HDF5 hard link", lambda: tiecore._g_create_hard_link(root, "e", g)),
        ("failed to create HDF5 hard link",
         lambda: tiecore._g_create_hard_link(root, "h", SimpleNamespace(_v_name="missing", _v_parent=root))),
        ("failed to copy HDF5 link", lambda: bind(Soft, root, "s")._g_copy(root, "g", False)),
        ("failed to copy HDF5 link", lambda: bind(Soft, root, "missing")._g_copy(root, "x", False)),
        ("failed to get info about soft link", lambda: bind(Soft, root, "missing")._g_open()),
        ("failed to get info about external link", lambda: bind(Ext, root, "missing")._g_open()),
        ("failed to get info about link", lambda: tiecore._get_link_class(root._v_objectid, b"missing")),
        ("failed to get info about link", lambda: tiecore._get_link_class(-1, b"s")),
    ]


def test_every_refusal_raises_its_message_and_changes_nothing(new_file):
    path, f = new_file
    for msg, call in refusals(f):
        with pytest.raises(HDF5ExtError) as exc:
            call()
        assert exc.value.args == (msg,)
        assert exc.value.h5backtrace  # HDF5's own account of the refusal
    f.close()
    assert h5py_links(path, ["g", "s", "e", "n", "h", "x"]) == {
        "g": ["hard", None, None], "s": ["soft", "/g", None], "e": ["external", "other.h5", "/x"],
        "n": None, "h": None, "x": None}


def test_creating_in_a_read_only_file_is_refused(new_file):
    path, f = new_file
    f.close()
    with open_file(path, "r") as f:
        root = f.root
        for call in [lambda: bind(Soft, root, "s", target="/g")._g_create(),
                     lambda: bind(Ext, root, "e", parts=("o.h5", "/x"))._g_create(),
                     lambda: tiecore._g_create_hard_link(root, "h", f.get_node("/g"))]:
            with pytest.raises(HDF5ExtError):
                call()
    assert h5py_links(path, ["s", "e", "h"]) == {"s": None, "e": None, "h": None}


# Names are data: a NUL byte would make HDF5 act on the name's prefix (another link).
@pytest.mark.parametrize("make", [
    lambda root: bind(Soft, root, "g\x00x", target="/g")._g_create(),
    lambda root: bind(Soft, root, "t", target="/g\x00/x")._g_create(),
    lambda root: bind(Ext, root, "e", parts=("f.h5\x00", "/x"))._g_create(),
    lambda root: bind(Ext, root, "e", parts=("f.h5", "/x\x00y"))._g_create(),
    lambda root: tiecore._g_create_hard_link(root, "g\x00", SimpleNamespace(_v_name="g", _v_parent=root)),
    lambda root: bind(Soft, root, "g\x00")._g_open(),
    lambda root: bind(Soft, root, "g")._g_copy(root, "c\x00d", False),
    lambda root: tiecore._get_link_class(root._v_objectid, b"g\x00junk"),
    lambda root: tiecore._get_link_class(root._v_objectid, bytearray(b"g\x00")),
], ids=["soft-name", "soft-target", "ext-file", "ext-path", "hard-name", "open-name",
        "copy-newname", "class-bytes", "class-bytearray"])
def test_names_with_nul_are_refused(new_file, make):
    path, f = new_file
    with pytest.raises(ValueError, match="NUL"):
        make(f.root)
    f.close()
    assert h5py_links(path, ["g", "t", "e", "c"]) == {
        "g": ["hard", None, None], "t": None, "e": None, "c": None}


@pytest.mark.parametrize("call, exc", [
    (lambda root: bind(Soft, root, "s")._g_copy(root, "x"), TypeError),
    (lambda root: bind(Soft, root, "s")._g_copy(root, "x", False, True, 5), TypeError),
    (lambda root: bind(Soft, root, "s")._g_copy(root, "x", False, newname="y"), TypeError),
    (lambda root: bind(Soft, root, "s", target="/g")._g_create(1), TypeError),
    (lambda root: bind(Soft, root, "s")._g_open(1), TypeError),
    (lambda root: bind(Ext, root, "e")._get_obj_info(1), TypeError),
    (lambda root: tiecore._get_link_class(root._v_objectid, "g"), TypeError),
    (lambda root: tiecore._get_link_class("1", b"g"), TypeError),
    (lambda root: tiecore._g_create_hard_link(root, b"h", root), TypeError),
    (lambda root: tiecore._g_create_hard_link(root, None, root), AttributeError),
    (lambda root: bind(Soft, root, "s", target=b"/g")._g_create(), AttributeError),
    (lambda root: bind(Soft, root, "s", target="/\udcff")._g_create(), UnicodeEncodeError),
    (lambda root: bind(Soft, root, "s")._g_create(), AttributeError),  # no target set
    (lambda root: bind(Ext, root, "e", parts=("a.h5",))._g_create(), ValueError),
    (lambda root: bind(Ext, root, "e", parts=("a.h5", "/x", "z"))._g_create(), ValueError),
    (lambda root: bind(Ext, root, "e", parts=("a.h5", 5))._g_create(), AttributeError),
    (lambda root: Soft()._g_open(), AttributeError),  # never bound: its name is None
], ids=["copy-2-args", "copy-5-args", "copy-twice-newname", "create-arg", "open-arg",
        "objinfo-arg", "class-str-name", "class-str-id", "hard-bytes-name", "hard-none-name",
        "soft-bytes-target", "soft-surrogate", "soft-no-target", "ext-1-part", "ext-3-parts",
        "ext-int-path", "unbound"])
def test_bad_arguments_raise_before_hdf5_is_called(new_file, call, exc):
    path, f = new_file
    with pytest.raises(exc):
        call(f.root)
    assert sorted(f.root._f_list_names()[2]) == []  # no link was made


def test_link_calls_keep_no_identifier_open(h5py_file):
    with open_file(h5py_file, "r") as f:
        before = open_object_count()
        for name, cls in CLASSES:
            tiecore._get_link_class(f.root._v_objectid, name.encode())
        bind(Soft, f.root, "soft")._g_open()
        bind(Ext, f.root, "ext")._g_open()
        with pytest.raises(HDF5ExtError):
            bind(Soft, f.root, "missing")._g_open()
        assert open_object_count() == before


# ---------------------------------------------------------------- types and pickling

def test_types_extend_nodecore_node():
    assert tiecore.Link.__base__ is nodecore.Node
    assert tiecore.SoftLink.__base__ is tiecore.Link
    assert tiecore.ExternalLink.__base__ is tiecore.Link
    for t in (tiecore.Link, tiecore.SoftLink, tiecore.ExternalLink):
        assert t.__basicsize__ == nodecore.Node.__basicsize__
        assert t.__module__ == "vellix.tiecore"
    assert tiecore.HDF5ExtError is vellix.exceptions.HDF5ExtError
    link = tiecore.SoftLink()
    assert not hasattr(link, "__dict__")
    with pytest.raises(AttributeError):
        link.target = "/x"  # the Python layer's subclass keeps the target


@pytest.mark.parametrize("cls", [tiecore.Link, tiecore.SoftLink, tiecore.ExternalLink])
def test_pickles_name_and_parent_id(cls):
    link = cls()
    link._g_new(SimpleNamespace(_v_objectid=72057594037927936), "ü%s", None)
    reduced = link.__reduce__()
    assert reduced[2] == ("ü%s", 72057594037927936)
    back = pickle.loads(pickle.dumps(link))
    assert type(back) is cls
    assert back.__reduce__()[2] == ("ü%s", 72057594037927936)


class PickledSoft(tiecore.SoftLink):
    pass


def test_pickle_keeps_the_instance_dict_and_still_opens(h5py_file):
    with open_file(h5py_file, "r") as f:
        link = bind(PickledSoft, f.root, "ссылка", note=[1, 2])
        assert link.__reduce__()[2] == ("ссылка", f.root._v_objectid, {"note": [1, 2]})
        back = pickle.loads(pickle.dumps(link))
        assert back.__dict__ == {"note": [1, 2]}
        assert back._g_open() == 0  # both fields came back: the parent is the open root
        assert back.target == "/g/данные"
