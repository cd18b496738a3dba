"""Closing a file closes every node object opened on it, also when two objects share a path."""
import numpy as np

import vellix
from vellix.file import open_leaf
from oracles.hdf5lib import open_object_count


def test_second_object_for_a_path_is_closed_with_the_file(tmp_path):
    before = open_object_count()
    with vellix.open_file(tmp_path / "t.h5", "w") as f:
        f.create_array("/", "a", obj=np.arange(10), chunkshape=(5,))
        first = f.get_node("/a")
        second = open_leaf(f.root, "a")  # another object for the same dataset
        assert first is not second and second[3] == 3
        f.create_soft_link("/", "s", "/a")
        f.get_node("/s")
    assert open_object_count() == before
    assert not first._v_isopen and not second._v_isopen


def test_removing_a_node_closes_its_other_objects(tmp_path):
    before = open_object_count()
    with vellix.open_file(tmp_path / "t.h5", "w") as f:
        g = f.create_group("/", "g")
        f.create_array(g, "a", obj=np.arange(4))
        extra = open_leaf(g, "a")
        f.remove_node("/g", recursive=True)
        assert not extra._v_isopen
    assert open_object_count() == before


def test_failing_node_calls_leak_no_message_objects(tmp_path):
    import sys

    from vellix.exceptions import HDF5ExtError

    with vellix.open_file(tmp_path / "t.h5", "w") as f:
        root = f.root

        def fail():
            try:
                root._g_get_gchild_attr("missing", "TITLE")
            except HDF5ExtError:
                pass

        for _ in range(200):  # warm up caches and free lists
            fail()
        before = sys.getallocatedblocks()
        for _ in range(2000):
            fail()
        assert sys.getallocatedblocks() - before < 500
