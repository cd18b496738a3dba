"""Datasets HDF5 cannot open, next to healthy siblings in a group and at the root: one object
header message damaged (datatype, dataspace, layout, an attribute a variable-length array
needs), or contiguous storage whose address lies past the file's end (HDF5 1.14 refuses to
open that dataset; 1.10 opens it and fails its read).  The groups still list and walk, the
siblings read, a warning names each dataset that could not be opened and why, and every read
of a damaged dataset raises HDF5ExtError."""

import struct
import warnings

import numpy as np
import pytest

import vellix
from vellix.array import create_array
from vellix.atom import Atom
from vellix.exceptions import HDF5ExtError
from vellix.table import Table
from vellix.unimplemented import UnImplemented
from vellix.vlarray import create_vlarray

from oracles import run_h5py

# HDF5 object header message types.
DATASPACE, DATATYPE, LAYOUT, ATTRIBUTE = 1, 3, 8, 12


def set_version(raw, at):
    raw[at] = 9  # no version of these messages is 9


def set_unknown_class(raw, at):
    raw[at] = (raw[at] & 0xF0) | 0x0E  # datatype classes stop at 10


def address_past_end(raw, at):
    # Layout message, version 3, contiguous: version, class, address, size.
    assert raw[at:at + 2] == b"\x03\x01"
    struct.pack_into("<Q", raw, at + 2, len(raw) * 16)


# name: (kind of the damaged dataset, message damaged, damage, what HDF5 says is wrong when it
# refuses the dataset, whether every HDF5 release refuses it: 1.10 opens the first)
DAMAGES = {
    "storage past the end": ("array", LAYOUT, address_past_end, "dataset size", False),
    "datatype class": ("array", DATATYPE, set_unknown_class, "datatype class", True),
    "dataspace version": ("array", DATASPACE, set_version, "dataspace message", True),
    "layout version": ("array", LAYOUT, set_version, "layout message", True),
    "attribute of a variable-length array": ("vlarray", ATTRIBUTE, set_version, "attribute message", True),
    "table storage past the end": ("table", LAYOUT, address_past_end, "dataset size", False),
}


def message_at(raw, header, msg_type):
    """Offset of the data of the first message `msg_type` in the version 1 object header at
    `header`: a 16-byte prefix (version, reserved, message count, ...), then messages of
    type (2 bytes), size (2), flags (1), reserved (3) and data."""
    version, _, count = struct.unpack_from("<BBH", raw, header)
    assert version == 1
    at = header + 16
    for _ in range(count):
        kind, size = struct.unpack_from("<HH", raw, at)
        if kind == msg_type:
            return at + 8
        at += 8 + size
    raise AssertionError("no message %d in the object header at %d" % (msg_type, header))


@pytest.fixture(params=list(DAMAGES))
def damaged(request, tmp_path):
    """(damage name, path) of a file whose /bad and /g/bad are damaged, each between the
    healthy a_good (contiguous) and z_good (chunked).  Header messages are found by walking
    the datasets' object headers, so that each damage lands where it is meant to."""
    kind, msg_type, damage, _, _ = DAMAGES[request.param]
    path = tmp_path / "damaged.h5"
    with vellix.open_file(path, "w") as f:
        g = f.create_group("/", "g")
        for where in (f.root, g):
            create_array(where, "a_good", obj=np.arange(10.0))
            if kind == "array":
                create_array(where, "bad", obj=np.arange(20, dtype="i4"))
            elif kind == "vlarray":
                v = create_vlarray(where, "bad", Atom.from_dtype(np.dtype("i4")))
                v.append(np.arange(3))
            create_array(where, "z_good", obj=np.arange(6).reshape(2, 3), chunkshape=(1, 3))
    if kind == "table":  # records stored contiguously, which vellix itself never writes
        run_h5py("""
            import sys, h5py, numpy as np
            with h5py.File(sys.argv[1], "r+") as f:
                for name in ("bad", "g/bad"):
                    f.create_dataset(name, data=np.ones(8, [("a", "i4"), ("b", "f8")]))
        """, path)
    with vellix.open_file(path, "r") as f:
        headers = [f.get_node(p)._get_obj_info().addr for p in ("/bad", "/g/bad")]
    raw = bytearray(path.read_bytes())
    for header in headers:
        damage(raw, message_at(raw, header, msg_type))
    path.write_bytes(bytes(raw))
    return request.param, path


def reads(node):
    if isinstance(node, Table):  # its records read whole, by rows, or by column
        return [node.read, lambda: list(node), lambda: node.col("a")]
    return [node.read, lambda: node[:], lambda: node[0]]


def test_groups_list_and_walk_around_a_dataset_that_cannot_be_opened(damaged):
    name, path = damaged
    reason, always_refused = DAMAGES[name][3:]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with vellix.open_file(path, "r") as f:
            # Straight to the node first, then through the listings that find it again.
            bad = {"/g/bad": f.get_node("/g/bad")}
            assert [n._v_pathname for n in f.list_nodes("/")] == ["/a_good", "/bad", "/g", "/z_good"]
            assert [n._v_pathname for n in f.list_nodes("/g")] == ["/g/a_good", "/g/bad", "/g/z_good"]
            assert [n._v_pathname for n in f.walk_nodes("/")] == [
                "/a_good", "/bad", "/g", "/z_good", "/g/a_good", "/g/bad", "/g/z_good"]
            bad["/bad"] = f.get_node("/bad")
            assert f.get_node("/g/bad") is bad["/g/bad"]  # opened once, warned once
            for group in ("/", "/g/"):
                np.testing.assert_array_equal(f.get_node(group + "a_good").read(), np.arange(10.0))
                np.testing.assert_array_equal(f.get_node(group + "z_good")[:], np.arange(6).reshape(2, 3))
            unopened = []
            for pathname, node in bad.items():
                if always_refused:
                    assert isinstance(node, UnImplemented)
                for read in reads(node):
                    with pytest.raises(HDF5ExtError) as err:
                        read()
                    if isinstance(node, UnImplemented):
                        assert str(err.value).startswith(
                            "``%s`` cannot be read: it could not be opened (" % pathname)
                        assert err.value.h5backtrace  # HDF5's own account, kept
                if isinstance(node, UnImplemented):
                    unopened.append(pathname)
    said = [str(w.message) for w in caught]
    assert len(said) == len(unopened), said
    for pathname in unopened:
        [text] = [s for s in said if s.startswith("``%s`` cannot be opened (" % pathname)]
        assert reason in text, text
