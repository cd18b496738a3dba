"""The node cache: a read-only file keeps open only the leaves recently got and those a user
still holds; the others are closed when they fall out of the cache and open anew when asked."""

import gc
import weakref

import numpy as np
import pytest

import vellix
from vellix.array import Filters
from oracles.hdf5lib import lib, open_object_count

H5F_OBJ_ALL = 0x1F
H5F_OBJ_DATASET = 0x02


def open_datasets():
    return lib().H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_DATASET)

SLOTS = 8
LEAVES = 40


@pytest.fixture(scope="module")
def many(tmp_path_factory):
    path = tmp_path_factory.mktemp("cache") / "many.h5"
    with vellix.open_file(path, "w") as f:
        g = f.create_group("/", "g")
        for i in range(LEAVES):
            f.create_array(g, "a%d" % i, obj=np.full((8, 8), i, dtype=np.int32),
                           chunkshape=(4, 4), filters=Filters(1, "zlib"))
    return path


def _read_all(f, skip=(), upto=LEAVES):
    for i in range(upto):
        if i not in skip:
            node = f.get_node("/g/a%d" % i)
            assert node.read()[0, 0] == i


def test_open_objects_bounded_by_the_cache(many):
    base = open_object_count()
    with vellix.open_file(many, "r", NODE_CACHE_SLOTS=SLOTS) as f:
        _read_all(f, upto=2 * SLOTS)
        opened = open_object_count() - base
        _read_all(f)
        _read_all(f)
        # What the leaves hold (their datasets, types, spaces) grows no further with more
        # leaves read, and at most the cache's leaves stay open (one beyond it is the leaf
        # just got, before the next get trims).
        assert open_object_count() - base == opened
        assert open_datasets() <= SLOTS + 1
    assert open_object_count() == base


def test_unbounded_without_eviction_in_writable_files(many, tmp_path):
    # A close of a writable file's leaf stores what it holds and can fail: never done behind
    # the user's back.
    path = tmp_path / "copy.h5"
    path.write_bytes(many.read_bytes())
    base = open_object_count()
    with vellix.open_file(path, "a", NODE_CACHE_SLOTS=SLOTS) as f:
        _read_all(f)
        assert open_datasets() == LEAVES
    assert open_object_count() == base


def _held_attrs(f):
    node = f.get_node("/g/a0")
    assert "CLASS" in node._v_attrs
    return node._v_attrs


@pytest.mark.parametrize("hold", [
    lambda f: f.get_node("/g/a0"),
    lambda f: f.get_node("/g/a0").read,
    _held_attrs,
    lambda f: [f.get_node("/g/a0")],
], ids=["node", "bound method", "its attribute set", "in a list"])
def test_held_node_stays_the_same_open_object(many, hold):
    with vellix.open_file(many, "r", NODE_CACHE_SLOTS=SLOTS) as f:
        node = f.get_node("/g/a0")
        held = hold(f)
        ident = id(node)
        del node
        _read_all(f, skip=(0,))
        _read_all(f, skip=(0,))
        node = f.get_node("/g/a0")
        assert id(node) == ident and node._v_isopen
        assert node.read()[0, 0] == 0 and node[1:3, 2][0] == 0
        assert "CLASS" in node._v_attrs
        del held


def test_weakly_held_node_is_not_closed_under_the_user(many):
    with vellix.open_file(many, "r", NODE_CACHE_SLOTS=SLOTS) as f:
        ref = weakref.ref(f.get_node("/g/a0"))
        _read_all(f, skip=(0,))
        node = ref()
        assert node is not None and node._v_isopen and node.read()[0, 0] == 0


def test_unheld_node_is_closed_and_opened_anew(many):
    with vellix.open_file(many, "r", NODE_CACHE_SLOTS=SLOTS) as f:
        first = f.get_node("/g/a0")
        first._v_attrs["CLASS"]  # its attribute set names it back: a cycle of its own
        first.seen = True
        del first
        _read_all(f, skip=(0,))
        assert open_datasets() <= SLOTS + 1
        again = f.get_node("/g/a0")
        assert not hasattr(again, "seen")
        assert again._v_isopen and again.read()[0, 0] == 0
        # Recently got: kept while the next few are read.
        ident = id(again)
        del again
        for i in range(1, SLOTS // 2):
            f.get_node("/g/a%d" % i).read()
        assert id(f.get_node("/g/a0")) == ident


@pytest.fixture(scope="module")
def h5py_layouts(tmp_path_factory):
    # Every chunk index of the newest format HDF5 1.10 reads, deflated, five datasets of each.
    from oracles import run_h5py

    path = tmp_path_factory.mktemp("cache") / "layouts.h5"
    run_h5py("""
        import sys, h5py, numpy as np
        kinds = {"single": dict(chunks=(6, 4)), "fixed": dict(chunks=(2, 2)),
                 "extensible": dict(chunks=(2, 2), maxshape=(None, 4)),
                 "btree2": dict(chunks=(2, 2), maxshape=(None, None))}
        with h5py.File(sys.argv[1], "w", libver=("v108", "v110")) as f:
            for kind, how in kinds.items():
                for i in range(5):
                    data = np.arange(24, dtype="i4").reshape(6, 4) + 100 * i
                    f.create_dataset("%s%d" % (kind, i), data=data, compression="gzip", **how)
    """, path)
    return path


def test_evicted_leaves_of_every_chunk_index_open_anew(h5py_layouts):
    with vellix.open_file(h5py_layouts, "r", NODE_CACHE_SLOTS=3) as f:
        for _ in range(2):
            for kind in ("single", "fixed", "extensible", "btree2"):
                for i in range(5):
                    node = f.get_node("/%s%d" % (kind, i))
                    want = np.arange(24, dtype="i4").reshape(6, 4) + 100 * i
                    np.testing.assert_array_equal(node.read(), want)
                    np.testing.assert_array_equal(node[::3, 1::2], want[::3, 1::2])
            assert open_datasets() <= 3 + 1
