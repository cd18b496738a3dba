"""Layouts other programs write that HDF5 itself stumbles over: datasets with a null dataspace
(h5py's `h5py.Empty`), groups hard-linked into a cycle, and extendable datasets whose partial
edge chunks are stored unfiltered (H5Pset_chunk_opts), extended before anything was written.
The files are made by h5py in a subprocess."""

import itertools
import shutil

import numpy as np
import pytest

import vellix
from vellix.exceptions import HDF5ExtError, NodeError

from oracles import h5py_json, run_h5py
from oracles.forked import in_child

# ---------------------------------------------------------------- null dataspaces

# name: (h5py dtype text, NumPy dtype and element shape a read gives)
NULL_SPACES = {
    "i4": ("'<i4'", np.dtype("<i4"), ()),
    "f8": ("'<f8'", np.dtype("<f8"), ()),
    "S5": ("'S5'", np.dtype("S5"), ()),
    "c8": ("'<c8'", np.dtype("<c8"), ()),
    "arr": ("np.dtype(('<i4', (3,)))", np.dtype("<i4"), (3,)),
    "enum": ("h5py.enum_dtype({'a': 0, 'b': 1}, basetype='i1')", np.dtype("i1"), ()),
}


@pytest.fixture(scope="module")
def null_spaces(tmp_path_factory):
    """Datasets (and root attributes) of every NULL_SPACES type with a null dataspace, beside
    scalar datasets whose reads fill the buffers a wrong read of the others would hand back."""
    path = tmp_path_factory.mktemp("null") / "null.h5"
    made = ", ".join("%r: %s" % (name, text) for name, (text, _, _) in NULL_SPACES.items())
    run_h5py("""
        import sys, h5py, numpy as np
        types = {%s}
        with h5py.File(sys.argv[1], "w") as f:
            for name, dt in types.items():
                f[name] = h5py.Empty(dt)
                if not np.dtype(dt).shape:  # h5py makes no such attribute of an array type
                    f.attrs[name] = h5py.Empty(dt)
            f["scalar"] = np.int64(-6148914691236517206)
            f["text"] = np.bytes_(b"abcde")
            f["row"] = np.full(3, 42, "<i4")
    """ % made, path)
    return path


@pytest.mark.parametrize("name", sorted(NULL_SPACES))
def test_a_null_dataspace_reads_no_value(null_spaces, name):
    _, dtype, inner = NULL_SPACES[name]
    with vellix.open_file(null_spaces) as f:
        for other in ("scalar", "text", "row"):
            f.get_node("/" + other).read()
        node = f.get_node("/" + name)
        assert node.shape == (0,) and node.nrows == 0 and len(node) == 0
        for got in (node.read(), node[()], node[:], node[...], node.read_coordinates(np.zeros((0, 1), int))):
            assert isinstance(got, np.ndarray) and got.shape == (0,) + inner, name
            assert got.dtype == dtype, name
        with pytest.raises(IndexError):
            node[0]
        # A numeric attribute with a null dataspace reads the same (a text one reads as an
        # empty text, an enumerated one not at all).
        if name in ("i4", "f8", "c8"):
            attr = f.root._v_attrs[name]
            assert (attr.shape, attr.dtype) == ((0,), dtype)


def test_a_null_dataspace_refuses_writes(tmp_path, null_spaces):
    path = tmp_path / "null.h5"
    shutil.copy(null_spaces, path)
    with vellix.open_file(path, "a") as f:
        node = f.get_node("/i4")
        writes = [lambda: node.__setitem__((), 7), lambda: node.__setitem__(slice(None), []),
                  lambda: node.__setitem__(..., np.int32(7)),
                  lambda: node.write_coordinates(np.zeros((1, 1), int), [7])]
        for write in writes:
            with pytest.raises(NodeError, match="``/i4`` has a null dataspace"):
                write()
    got = h5py_json("""
        import sys, json, h5py
        with h5py.File(sys.argv[1], "r") as f:
            print(json.dumps([f["i4"].shape, f["i4"].id.get_space().get_simple_extent_type(),
                              f["scalar"][()].item()]))
    """, path)
    assert got == [None, 2, -6148914691236517206]  # still null (H5S_NULL); the rest as it was


# ---------------------------------------------------------------- hard-link cycles

@pytest.fixture(scope="module")
def linked_groups(tmp_path_factory):
    """/g holds a dataset and `up`, a hard link to the root; /self/me links /self to itself;
    /y/s is a second name of /x/s; /h/k is a plain subtree."""
    path = tmp_path_factory.mktemp("links") / "links.h5"
    run_h5py("""
        import sys, h5py
        with h5py.File(sys.argv[1], "w") as f:
            g = f.create_group("g")
            g["d"] = [1, 2]
            g["up"] = f["/"]
            f.create_group("h/k")
            s = f.create_group("self")
            s["me"] = s
            f.create_group("x/s")["v"] = [3]
            f.create_group("y")["s"] = f["x/s"]
    """, path)
    return path


WALKS = [
    ("/", ["/", "/g", "/h", "/h/k", "/self", "/x", "/x/s", "/y"],
     ["/g", "/h", "/self", "/x", "/y", "/g/d", "/g/up", "/h/k", "/self/me", "/x/s", "/x/s/v",
      "/y/s"]),
    ("/g", ["/g", "/g/up", "/g/up/h", "/g/up/h/k", "/g/up/self", "/g/up/x", "/g/up/x/s",
            "/g/up/y"],
     ["/g/d", "/g/up", "/g/up/g", "/g/up/h", "/g/up/self", "/g/up/x", "/g/up/y", "/g/up/h/k",
      "/g/up/self/me", "/g/up/x/s", "/g/up/x/s/v", "/g/up/y/s"]),
    ("/self", ["/self"], ["/self/me"]),
    ("/y", ["/y", "/y/s"], ["/y/s", "/y/s/v"]),
]


@pytest.mark.parametrize("where, groups, nodes", WALKS, ids=[w[0] for w in WALKS])
def test_walks_enter_each_group_once(linked_groups, where, groups, nodes):
    with vellix.open_file(linked_groups) as f:
        # Bounded: a walk that never ends shows as a walk too long.
        walked = [g._v_pathname for g in itertools.islice(f.walk_groups(where), 50)]
        assert walked == groups
        walked = [n._v_pathname for n in itertools.islice(f.walk_nodes(where), 50)]
        assert walked == nodes
        assert [n._v_pathname for n in itertools.islice(f, 50)] == WALKS[0][2]


# ---------------------------------------------------------------- unfiltered edge chunks

@pytest.fixture(scope="module")
def unfiltered_edges(tmp_path_factory):
    """Extendable datasets (chunks of 8 rows, extensible-array and version 2 B-tree indexes)
    whose partial edge chunks are left unfiltered, nothing written: `ea` (fill value -1, zlib),
    `ea2` (20 x 3, shuffle and zlib), `bt` (both dimensions unlimited), `t` (records), `vl`
    (variable-length rows, 23 of them), `lzf` (a mandatory filter vellix lacks); `written` is
    `ea` with its 20 values stored."""
    path = tmp_path_factory.mktemp("edges") / "edges.h5"
    run_h5py("""
        import ctypes, sys, h5py, numpy as np
        from h5py import h5d, h5p, h5s, h5t
        # h5py has no call for the option: HDF5's own, from the library h5py loaded.
        lib = next(ctypes.CDLL(p) for p in (l.split()[-1] for l in open("/proc/self/maps"))
                   if "/libhdf5" in p and "_hl" not in p)
        DONT_FILTER_PARTIAL_CHUNKS = 2
        U = h5s.UNLIMITED

        def make(f, name, shape, maxshape, chunk, tid, filters, fill=None):
            dcpl = h5p.create(h5p.DATASET_CREATE)
            dcpl.set_chunk(chunk)
            for add in filters:
                add(dcpl)
            if fill is not None:
                dcpl.set_fill_value(np.array(fill, "<i4"))
            assert lib.H5Pset_chunk_opts(ctypes.c_int64(dcpl.id),
                                         ctypes.c_uint(DONT_FILTER_PARTIAL_CHUNKS)) >= 0
            space = h5s.create_simple(shape, maxshape)
            return h5d.create(f.id, name.encode(), tid, space, dcpl=dcpl)

        zlib = lambda p: p.set_deflate(5)
        shuffle = lambda p: p.set_shuffle()
        i4 = h5t.STD_I32LE
        with h5py.File(sys.argv[1], "w", libver=("v108", "v110")) as f:
            make(f, "ea", (20,), (U,), (8,), i4, [zlib], fill=-1)
            make(f, "ea2", (20, 3), (U, 3), (8, 2), i4, [shuffle, zlib])
            make(f, "bt", (20, 3), (U, U), (8, 2), i4, [zlib])
            make(f, "t", (20,), (U,), (8,),
                 h5t.py_create(np.dtype([("a", "<i4"), ("b", "<f8")])), [zlib])
            make(f, "vl", (23,), (U,), (8,), h5t.vlen_create(h5t.STD_I32LE), [zlib])
            # h5py's own LZF filter: not registered where vellix runs.
            make(f, "lzf", (20,), (U,), (8,), i4, [lambda p: p.set_filter(32000, 0)])
            d = make(f, "written", (20,), (U,), (8,), i4, [zlib])
            d.write(h5s.ALL, h5s.ALL, np.arange(20, dtype="<i4"))
            assert f["ea"].id.get_offset() is None and f["written"].chunks == (8,)
    """, path)
    return path


def _rows(n, start):
    r = np.zeros(n, [("a", "<i4"), ("b", "<f8")])
    r["a"] = np.arange(start, start + n)
    r["b"] = r["a"] / 2
    return r


# name: (what is done to the node, what it holds afterwards)
EXTENSIONS = {
    "ea append": ("ea", lambda x: (x.append(np.arange(10)), x.append([7])),
                  np.r_[[-1] * 20, np.arange(10), 7]),
    "ea truncate": ("ea", lambda x: x.truncate(30), np.full(30, -1)),
    "ea shrink, grow": ("ea", lambda x: (x.truncate(10), x.truncate(30)), np.full(30, -1)),
    "ea2 append": ("ea2", lambda x: x.append(np.ones((10, 3), "i4")),
                   np.r_[np.zeros((20, 3), int), np.ones((10, 3), int)]),
    "bt append": ("bt", lambda x: x.append(np.full((5, 3), 4, "i4")),
                  np.r_[np.zeros((20, 3), int), np.full((5, 3), 4)]),
    "bt truncate": ("bt", lambda x: x.truncate(40), np.zeros((40, 3), int)),
    "table append": ("t", lambda x: x.append(_rows(10, 100)),
                     np.r_[np.zeros(20, _rows(0, 0).dtype), _rows(10, 100)]),
    "vlarray append": ("vl", lambda x: x.append([1, 2, 3]), [[]] * 23 + [[1, 2, 3]]),
    "written append": ("written", lambda x: x.append(np.arange(20, 30)), np.arange(30)),
}


def _as_json(want):
    """`want` as the JSON of h5py's read gives it."""
    if isinstance(want, list):
        return want
    if want.dtype.names:
        return [list(r) for r in want.tolist()]
    return want.tolist()


def _same(got, want):
    if isinstance(want, list):
        assert [list(v) for v in got] == want
    else:
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("case", sorted(EXTENSIONS))
@in_child
def test_extending_with_unfiltered_edge_chunks(tmp_path, unfiltered_edges, case):
    name, extend, want = EXTENSIONS[case]
    path = tmp_path / "edges.h5"
    shutil.copy(unfiltered_edges, path)
    with vellix.open_file(path, "a") as f:
        node = f.get_node("/" + name)
        extend(node)
        _same(node.read(), want)
    with vellix.open_file(path) as f:
        _same(f.get_node("/" + name).read(), want)
    got = h5py_json("""
        import sys, json, h5py
        with h5py.File(sys.argv[1], "r") as f:
            d = f[sys.argv[2]]
            v = d[...]
            print(json.dumps([x.tolist() for x in v] if d.dtype.kind == "O" else v.tolist()))
    """, path, name)
    assert got == _as_json(want)


@in_child
def test_extending_refused_when_the_first_write_fails(tmp_path, unfiltered_edges):
    path = tmp_path / "edges.h5"
    shutil.copy(unfiltered_edges, path)
    with vellix.open_file(path, "a") as f:
        node = f.get_node("/lzf")
        for extend in (lambda: node.append(np.arange(10)), lambda: node.truncate(30)):
            with pytest.raises(HDF5ExtError, match="32000") as failure:
                extend()
            assert "Problems" in failure.value.args[0]
            assert node.shape == (20,)
            np.testing.assert_array_equal(node.read(), np.zeros(20))
    with vellix.open_file(path) as f:
        assert f.get_node("/lzf").shape == (20,)
