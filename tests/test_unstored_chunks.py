"""A chunk HDF5's own write leaves in its cache, which a mandatory filter then refuses to
store when the cache is flushed: every flush and close that meets it says so (HDF5ExtError
naming the file or leaf), and a close still releases the nodes and the file."""

import contextlib

import numpy as np
import pytest

import vellix
from oracles import run_h5py
from oracles.hdf5lib import open_object_count
from test_chunk_writes_masks import CHUNK, MAKE_MANDATORY
from vellix.array import Filters, create_array
from vellix.atom import Atom
from vellix.exceptions import ClosedNodeError, HDF5ExtError

NOISE = np.random.default_rng(5).integers(0, 256, CHUNK, dtype=np.uint8)  # never shrinks
KEPT = (np.arange(CHUNK) % 7).astype(np.uint8)
FILTER_IDS = {"blosc:lz4": 32001, "lzo": 305}


@pytest.fixture(scope="module", params=sorted(FILTER_IDS))
def mandatory(request, tmp_path_factory):
    """A file with an array of two chunks of CHUNK bytes whose filter `request.param` is
    mandatory (made by h5py, a stand-in registered under the filter's number)."""
    tmp = tmp_path_factory.mktemp("mandatory")
    with vellix.open_file(tmp / "src.h5", "w") as f:
        create_array(f.root, "s", atom=Atom("uint8"), shape=(2 * CHUNK,), chunkshape=(CHUNK,),
                     filters=Filters(5, request.param, shuffle=False))
    code = MAKE_MANDATORY.replace("32001", str(FILTER_IDS[request.param]))
    run_h5py(code, tmp / "src.h5", "/s", tmp / "mandatory.h5")
    return tmp / "mandatory.h5"


FILE_FAILED = r"Problems (flushing|closing) the file ``.*m\.h5``: data may not be stored"
LEAF_FAILED = r"Problems (flushing|closing) the leaf ``/m``: data may not be stored"
GROUP_FAILED = r"Problems flushing the Group /: data may not be stored"

def leave_with_block(f, a):
    with f:
        pass


# How the cached chunk meets its flush: (action, message, whether the file's close still meets
# the chunk afterwards).
PATHS = {
    "File.flush": (lambda f, a: f.flush(), FILE_FAILED, True),
    "File.close": (lambda f, a: f.close(), FILE_FAILED, False),
    "with exit": (leave_with_block, FILE_FAILED, False),
    "Array.flush": (lambda f, a: a.flush(), LEAF_FAILED, True),
    "Array.close": (lambda f, a: a.close(), LEAF_FAILED, False),
    "root group flush": (lambda f, a: f.root._g_flush_group(), GROUP_FAILED, True),
    "close of the root's subtree": (lambda f, a: f.root._f_close(), LEAF_FAILED, False),
}


@pytest.mark.parametrize("how", PATHS)
def test_unstorable_cached_chunk_is_reported(tmp_path, mandatory, how):
    action, message, close_meets_it = PATHS[how]
    path = tmp_path / "m.h5"
    path.write_bytes(mandatory.read_bytes())
    before = open_object_count()
    f = vellix.open_file(path, "a")
    a = f.get_node("/m")
    f.create_group("/", "g")  # another node the close must release
    a[CHUNK:] = KEPT
    f.flush()
    a[10:CHUNK] = NOISE[10:]  # a partial chunk: HDF5's own write, kept in its cache
    with pytest.raises(HDF5ExtError, match=message) as failed:
        action(f, a)
    assert "filter returned failure" in str(failed.value)  # HDF5's stack, recorded
    with pytest.raises(HDF5ExtError, match=FILE_FAILED) if close_meets_it \
            else contextlib.nullcontext():
        f.close()
    assert not f.isopen and not a._v_isopen
    f.close()  # a second close does nothing
    assert open_object_count() == before  # everything released though the close failed
    with vellix.open_file(path, "r") as f:
        a = f.get_node("/m")
        assert a.chunk_info((0,)) == (None, None, None)
        np.testing.assert_array_equal(a[CHUNK:], KEPT)  # what was stored stays


# An int32 array of 5x6 chunks whose Blosc entry is mandatory (h5py, the stand-in above), in
# the earliest format (v1 B-tree) or the newest HDF5 1.10 reads (extensible array; a fixed
# array for an extent without an unlimited dimension): extendable when made with 0 rows.
MAKE_MANDATORY_2D = MAKE_MANDATORY.split("with h5py.File(sys.argv[3]")[0] + r"""
libver = "earliest" if sys.argv[4] == "earliest" else ("v108", "v110")
with h5py.File(sys.argv[3], "w", libver=libver) as f:
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    dcpl.set_chunk((5, 6))
    dcpl.set_filter(fid, 0, values)
    rows = int(sys.argv[5])
    space = h5py.h5s.create_simple((rows, 6), (h5py.h5s.UNLIMITED if rows == 0 else rows, 6))
    h5py.h5d.create(f.id, b"e", h5py.h5t.STD_I32LE, space, dcpl=dcpl)
"""

ROWS = np.full((12, 6), 5, np.int32)  # 120-byte chunks Blosc cannot shrink


@pytest.fixture(scope="module", params=[("earliest", 0), ("newest", 0), ("newest", 15)],
                ids=["btree", "extensible", "fixed"])
def mandatory_2d(request, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("mandatory2d")
    with vellix.open_file(tmp / "src.h5", "w") as f:
        create_array(f.root, "s", atom=Atom("int32"), shape=(0, 6), chunkshape=(5, 6),
                     filters=Filters(5, "blosc:lz4", shuffle=False), extendable=True)
    libver, rows = request.param
    run_h5py(MAKE_MANDATORY_2D, tmp / "src.h5", "/s", tmp / "m.h5", libver, rows)
    return tmp / "m.h5", rows


def _store_rows(a, rows):
    if rows:  # point by point: HDF5's own write (whole chunks would be encoded here)
        a.write_coordinates(np.argwhere(ROWS >= 0), ROWS.ravel())
    else:
        a.append(ROWS)


# What meets the chunks HDF5 holds changed before any flush: each must raise the filter's
# failure, or read the values written, rather than ask HDF5 about the chunks in a way that
# drops them (a read would then give fill values, a write store into a chunk of them).
READS = {
    "whole read": (lambda a: a[:], ROWS),
    "slice read": (lambda a: a[2:9, 1:4], ROWS[2:9, 1:4]),
    "one element": (lambda a: a[1, 0], 5),
    "list read": (lambda a: a[[0, 7, 11], 1:3], ROWS[[0, 7, 11], 1:3]),
    "points read": (lambda a: a.read_coordinates([[0, 0], [7, 1], [11, 2]]), [5, 5, 5]),
}
WRITES = {"element write": ((1, 0), 7), "row write": (6, np.arange(6, dtype=np.int32))}


def _meet(a, meeting):
    """Runs the meeting: what it read (or read back after writing), or None when it raised
    the filter's failure."""
    try:
        if meeting in READS:
            return READS[meeting][0](a)
        where, value = WRITES[meeting]
        a[where] = value
        return a[where]
    except HDF5ExtError as e:
        assert "filter returned failure" in str(e)
        return None


@pytest.mark.parametrize("meeting", list(READS) + list(WRITES))
def test_filter_failure_is_never_hidden_by_a_read_or_write(tmp_path, mandatory_2d, meeting):
    source, rows = mandatory_2d
    path = tmp_path / "m.h5"
    path.write_bytes(source.read_bytes())
    before = open_object_count()
    f = vellix.open_file(path, "a")
    a = f.get_node("/e")
    _store_rows(a, rows)
    got = _meet(a, meeting)
    if got is not None:
        want = READS[meeting][1] if meeting in READS else WRITES[meeting][1]
        np.testing.assert_array_equal(got, want)
    # The chunks are still held: every flush and the close still say they cannot be stored.
    with pytest.raises(HDF5ExtError, match=FILE_FAILED):
        f.flush()
    with pytest.raises(HDF5ExtError, match=FILE_FAILED):
        f.close()
    assert open_object_count() == before



@pytest.mark.parametrize("ask", [lambda a: a.chunk_info((0, 0)), lambda a: a.read_chunk((0, 0))],
                         ids=["chunk_info", "read_chunk"])
def test_chunk_questions_never_drop_a_held_chunk(tmp_path, mandatory_2d, ask):
    # One chunk held (the only one): asking about it raises the filter's failure, and the
    # chunk is still there for the close to report.
    source, rows = mandatory_2d
    path = tmp_path / "m.h5"
    path.write_bytes(source.read_bytes())
    f = vellix.open_file(path, "a")
    a = f.get_node("/e")
    if rows:
        a.write_coordinates(np.argwhere(ROWS[:5] >= 0), ROWS[:5].ravel())
    else:
        a.append(ROWS[:5])
    with pytest.raises(HDF5ExtError, match="filter returned failure"):
        ask(a)
    with pytest.raises(HDF5ExtError, match=FILE_FAILED):
        f.close()


MAKE_MANDATORY_TABLE = MAKE_MANDATORY.split("with h5py.File(sys.argv[3]")[0] + r"""
import numpy as np
with h5py.File(sys.argv[3], "w") as f:
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    dcpl.set_chunk((5,))
    dcpl.set_filter(fid, 0, values)
    space = h5py.h5s.create_simple((0,), (h5py.h5s.UNLIMITED,))
    rec = h5py.h5t.py_create(np.dtype([("a", "<i4"), ("b", "<f8")]))
    h5py.h5d.create(f.id, b"t", rec, space, dcpl=dcpl)
"""
RECORDS = np.array([(i, i * 1.5) for i in range(12)], dtype=[("a", "<i4"), ("b", "<f8")])


@pytest.fixture(scope="module")
def mandatory_table(tmp_path_factory):
    """A table of 5-row chunks (60 bytes: Blosc cannot shrink them) whose Blosc entry is
    mandatory."""
    tmp = tmp_path_factory.mktemp("mandatorytable")
    with vellix.open_file(tmp / "src.h5", "w") as f:
        create_array(f.root, "s", atom=Atom("uint8"), shape=(0,), chunkshape=(10,),
                     filters=Filters(5, "blosc:lz4", shuffle=False), extendable=True)
    run_h5py(MAKE_MANDATORY_TABLE, tmp / "src.h5", "/s", tmp / "t.h5")
    return tmp / "t.h5"


def _table_close(tmp_path, mandatory_table):
    path = tmp_path / "t.h5"
    path.write_bytes(mandatory_table.read_bytes())
    f = vellix.open_file(path, "a")
    t = f.get_node("/t")
    t.append(RECORDS)
    return f, t, t.close, LEAF_FAILED.replace("/m", "/t"), t.read


def _link_close(tmp_path, mandatory_table):
    (tmp_path / "t.h5").write_bytes(mandatory_table.read_bytes())
    f = vellix.open_file(tmp_path / "links.h5", "w")
    link = f.create_external_link("/", "l", "t.h5:/t")
    link(mode="a").append(RECORDS)
    return f, link, link._f_close, FILE_FAILED.replace("m\\.h5", "t\\.h5"), link


# A node whose close fails (a chunk its mandatory filter refuses) is closed all the same:
# using it again says it is closed.  (Arrays and groups: test_unstorable_cached_chunk_is_reported.)
FAILED_CLOSES = {"table": _table_close, "external link": _link_close}


@pytest.mark.parametrize("kind", FAILED_CLOSES)
def test_node_whose_close_failed_is_closed(tmp_path, mandatory_table, kind):
    before = open_object_count()
    f, node, close, message, use = FAILED_CLOSES[kind](tmp_path, mandatory_table)
    with pytest.raises(HDF5ExtError, match=message):
        close()
    assert not node._v_isopen
    with pytest.raises(ClosedNodeError):
        use()
    close()  # a second close does nothing
    f.close()
    assert open_object_count() == before


@pytest.mark.parametrize("read", [lambda t: t.read(), lambda t: t.read(6, 7),
                                  lambda t: [row["a"] for row in t]],
                         ids=["whole", "one row", "rows iterated"])
def test_table_read_never_hides_the_filter_failure(tmp_path, mandatory_table, read):
    path = tmp_path / "t.h5"
    path.write_bytes(mandatory_table.read_bytes())
    f = vellix.open_file(path, "a")
    t = f.get_node("/t")
    t.append(RECORDS)
    with pytest.raises(HDF5ExtError, match="filter returned failure"):
        read(t)
    with pytest.raises(HDF5ExtError, match=FILE_FAILED.replace("m\\.h5", "t\\.h5")):
        f.close()
