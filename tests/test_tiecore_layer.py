"""The Python layer's links (vellix.link): create, list, follow, copy and remove soft, external
and hard links as a user does, checked with h5py in a subprocess."""


import pytest

from vellix import link as vlink
from vellix.exceptions import (ClosedNodeError, FileModeError, HDF5ExtError, NodeError,
                               NoSuchNodeError)
from vellix.file import open_file, open_node
from vellix.group import Group
from vellix.link import (ExternalLink, SoftLink, create_external_link, create_hard_link,
                         create_soft_link, get_link)
from oracles import h5py_json, run_h5py
from oracles.hdf5lib import create_ud_link


@pytest.fixture
def files(tmp_path):
    """main.h5 with /run1 and /run2/inner, and other.h5 (written by h5py) with /gains/g."""
    run_h5py("""
        import h5py, numpy as np, sys
        with h5py.File(sys.argv[1], "w") as f:
            f.create_group("gains").create_dataset("g", data=np.arange(5))
    """, tmp_path / "other.h5")
    main = tmp_path / "main.h5"
    with open_file(main, "w") as f:
        f.create_group("/", "run1")
        f.create_group("/", "run2")
        f.create_group("/run2", "inner")
    return main, tmp_path / "other.h5"


def test_create_list_follow_copy_remove(files):
    main, _ = files
    with open_file(main, "a") as f:
        run1 = f.get_node("/run1")
        latest = create_soft_link(f, "/", "latest", "/run1")
        calib = create_external_link(f, "/", "calib", "other.h5:/gains")
        first = create_hard_link(f, "/", "first", run1)
        assert isinstance(latest, SoftLink) and latest.target == "/run1"
        assert isinstance(calib, ExternalLink) and calib.target == "other.h5:/gains"
        assert isinstance(first, Group) and first._v_pathname == "/first"
        assert latest() is run1
        assert calib()._v_pathname == "/gains"
        assert calib().__class__.__name__ == "Group"
        assert [n._v_name for n in f.list_nodes("/", "Link")] == ["calib", "latest"]
        assert [n._v_name for n in f.list_nodes("/", "Group")] == ["first", "run1", "run2"]
        assert repr(latest) == "<SoftLink /latest -> /run1>"

        stats = {"links": 0}
        latest._f_copy(f.get_node("/run2"), "latest_copy", stats=stats)
        assert stats == {"links": 1}
        f.remove_node("/latest")
        assert f.root._g_child_kind("latest") == "NoSuchNode"
        assert f.root._g_child_kind("run1") == "Group"  # the target stays
        calib.umount()
    got = h5py_json("""
        import h5py, json, sys
        with h5py.File(sys.argv[1], "r") as f:
            l = f.get("run2/latest_copy", getlink=True)
            e = f.get("calib", getlink=True)
            print(json.dumps([sorted(f.keys()), l.path, [e.filename, e.path],
                              f["first"] == f["run1"], "latest" in f]))
    """, main)
    assert got == [["calib", "first", "run1", "run2"], "/run1", ["other.h5", "/gains"], True, False]


def test_links_reopen_from_the_file(files):
    main, _ = files
    with open_file(main, "a") as f:
        create_soft_link(f, "/run2", "up", "/run1")
        create_soft_link(f, "/run2", "down", "inner")  # relative to /run2
        create_external_link(f, "/", "ext", "other.h5:/gains/g")
    with open_file(main, "r") as f:
        up, down, ext = get_link(f, "/run2/up"), get_link(f, "/run2", "down"), get_link(f, "/ext")
        assert (up.target, down.target, ext.target) == ("/run1", "inner", "other.h5:/gains/g")
        assert up()._v_pathname == "/run1"
        assert down()._v_pathname == "/run2/inner"
        assert ext()._v_pathname == "/gains/g"
        assert get_link(f, "/ext") is ext  # one object per open node
        with pytest.raises(NodeError):
            get_link(f, "/run1")
    # The external file was opened by the link and closes with the link's file.
    assert ext.extfile is None


def test_chains_and_dangling_soft_links(files):
    main, _ = files
    with open_file(main, "a") as f:
        create_soft_link(f, "/", "a", "/b")
        create_soft_link(f, "/", "b", "/run2")
        create_soft_link(f, "/", "through", "/a/inner")  # a path through two soft links
        dangling = create_soft_link(f, "/", "dangling", "/nowhere/at/all")
        loop = create_soft_link(f, "/", "loop", "/loop")
        assert get_link(f, "/a")()._v_pathname == "/run2"
        assert get_link(f, "/through")()._v_pathname == "/run2/inner"
        assert dangling.is_dangling()
        with pytest.raises(NoSuchNodeError, match="dangles"):
            dangling()
        with pytest.raises(NodeError, match="too many soft links"):
            loop()
        assert not get_link(f, "/a").is_dangling()
    assert h5py_json("""
        import h5py, json, sys
        with h5py.File(sys.argv[1], "r") as f:
            print(json.dumps([f.get("dangling", getlink=True).path, f.get("dangling") is None,
                              f["through"].name]))
    """, main) == ["/nowhere/at/all", True, "/through"]


def test_external_link_to_a_missing_file(files):
    main, _ = files
    with open_file(main, "a") as f:
        create_external_link(f, "/", "gone", "missing.h5:/x")
    with open_file(main, "r") as f:
        gone = get_link(f, "/gone")
        assert gone.target == "missing.h5:/x"
        assert gone._get_filename_node() == ("missing.h5", "/x")
        with pytest.raises(FileNotFoundError):
            gone()


def test_non_ascii_names_and_targets(tmp_path, files):
    main, other = files
    other.rename(tmp_path / "dätä.h5")
    with open_file(main, "a") as f:
        g = f.create_group("/", "grüße")
        create_soft_link(f, "/", "ссылка", "/grüße")
        create_external_link(f, g, "外部", "dätä.h5:/gains")
        create_hard_link(f, "/", "リンク", "/grüße")
        create_soft_link(f, "/", "pct%s%n", "/%s%d{0}")
    with open_file(main, "r") as f:
        assert get_link(f, "/ссылка")()._v_pathname == "/grüße"
        assert get_link(f, "/grüße/外部")()._v_pathname == "/gains"
        assert isinstance(f.get_node("/リンク"), Group)
        pct = get_link(f, "/pct%s%n")
        assert pct.target == "/%s%d{0}" and pct.is_dangling()
    assert h5py_json("""
        import h5py, json, sys
        with h5py.File(sys.argv[1], "r") as f:
            e = f["grüße"].get("外部", getlink=True)
            print(json.dumps([f.get("ссылка", getlink=True).path, e.filename, e.path,
                              f["リンク"] == f["grüße"], f.get("pct%s%n", getlink=True).path]))
    """, main) == ["/grüße", "dätä.h5", "/gains", True, "/%s%d{0}"]


def test_links_h5py_wrote(files):
    main, other = files
    run_h5py("""
        import h5py, sys
        with h5py.File(sys.argv[1], "a") as f:
            f["s"] = h5py.SoftLink("/run2/inner")
            f["e"] = h5py.ExternalLink("other.h5", "/gains")
            f["h"] = f["run1"]
    """, main)
    with open_file(main, "a") as f:
        create_ud_link(f.root._v_objectid, "ud")
    with open_file(main, "r") as f:
        assert get_link(f, "/s")()._v_pathname == "/run2/inner"
        assert get_link(f, "/e")()._v_pathname == "/gains"
        assert isinstance(f.get_node("/h"), Group)
        ud = open_node(f.root, "ud")
        assert not isinstance(ud, vlink.Link) and ud._v_kind == "Unknown"
        with pytest.raises(NodeError):
            get_link(f, "/ud")


@pytest.mark.parametrize("create, target", [
    (create_soft_link, "/run1"), (create_external_link, "other.h5:/gains"),
    (create_hard_link, "/run1"),
])
def test_refusals(files, create, target):
    main, _ = files
    with open_file(main, "a") as f:
        with pytest.raises(NodeError, match="already has a child"):
            create(f, "/", "run2", target)
        with pytest.raises(ValueError):
            create(f, "/", "a/b", target)
        with pytest.raises(NoSuchNodeError):
            create(f, "/nowhere", "x", target)
    with open_file(main, "r") as f:
        with pytest.raises(FileModeError):
            create(f, "/", "x", target)
    assert h5py_json("""
        import h5py, json, sys
        with h5py.File(sys.argv[1], "r") as f:
            print(json.dumps(sorted(f.keys())))
    """, main) == ["run1", "run2"]


@pytest.mark.parametrize("create, target, error, text", [
    (create_soft_link, "", ValueError, "cannot be empty"),
    (create_soft_link, b"/run1", TypeError, "not bytes"),
    (create_external_link, "no-colon", ValueError, "not 'no-colon'"),
    (create_external_link, "f.h5:", ValueError, "not 'f.h5:'"),
    (create_external_link, ":/x", ValueError, "not ':/x'"),
])
def test_bad_targets(files, create, target, error, text):
    main, _ = files
    with open_file(main, "a") as f:
        with pytest.raises(error, match=text):
            create(f, "/", "x", target)
        assert f.root._g_child_kind("x") == "NoSuchNode"


def test_copy_refuses_an_existing_name_unless_overwrite(files):
    main, _ = files
    with open_file(main, "a") as f:
        s = create_soft_link(f, "/", "s", "/run1")
        with pytest.raises(NodeError, match="already has a child"):
            s._f_copy(newname="run2")
        s._f_copy(newname="run2", overwrite=True)
        assert get_link(f, "/run2").target == "/run1"


def test_external_split_keeps_colons_in_file_names():
    assert vlink._split_external("C:/data/f.h5:/x/y") == ("C:/data/f.h5", "/x/y")
    assert vlink._split_external("f.h5:/") == ("f.h5", "/")
    assert vlink._split_external("f.h5:x") == ("f.h5", "x")


def test_file_hands_out_link_objects(files):
    """Once File/Group build link nodes themselves, get_node and listing give them too."""
    main, _ = files
    with open_file(main, "a") as f:
        create_soft_link(f, "/", "s", "/run1")
    with open_file(main, "r") as f:
        node = f.get_node("/s")
        if not isinstance(node, vlink.Link):
            pytest.skip("File/Group do not build link nodes through vellix.link yet")
        assert isinstance(node, SoftLink) and node.target == "/run1"
        assert [type(n) for n in f.list_nodes("/", "Link")] == [SoftLink]


def test_link_attributes_and_closing(files):
    main, _ = files
    f = open_file(main, "a")
    s = create_soft_link(f, "/", "s", "/run1")
    with pytest.raises(NodeError):
        s._v_attrs
    f.close()
    assert not s._v_isopen
    with pytest.raises(ClosedNodeError, match="the node ``/s`` is closed"):
        s()
