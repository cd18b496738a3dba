"""Arrays of one chunk in newest-format files, which HDF5 indexes as a single chunk: chunks
stored whole (by assignment, or with write_chunk) read back right while the file is open,
after partial writes, and after reopening.  HDF5 1.10 answers the unstored chunk of such an
index with every filter skipped, and remembered that mask for the chunk stored there; a
fixed array of one chunk gives it nothing else to look up, so write_chunk stores there only
by the mask HDF5 would read it with."""

import zlib

import numpy as np
import pytest

import vellix
from oracles import h5py_json, run_h5py
from vellix.array import Filters, create_array
from vellix.atom import Atom
from vellix.exceptions import HDF5ExtError

COMPLIBS = ["blosc", "blosc:lz4", "blosc2", "lzo", "bzip2", "zlib"]
SHAPES = {"rank 1": (600,), "rank 2": (20, 30)}


def newest_format_file(path):
    run_h5py("import sys, h5py; h5py.File(sys.argv[1], 'w', libver='latest').close()", path)


def values(shape):
    return (np.arange(np.prod(shape), dtype=np.float64) % 97).reshape(shape)


@pytest.fixture(scope="module")
def packed(tmp_path_factory):
    """The stored chunk of each (filter, shape) case: what write_chunk is given."""
    path = tmp_path_factory.mktemp("packed") / "p.h5"
    chunks = {}
    with vellix.open_file(path, "w") as f:
        for complib in COMPLIBS:
            for name, shape in SHAPES.items():
                a = create_array(f.root, f"{complib.replace(':', '_')}_{len(shape)}",
                                 atom=Atom("float64"), shape=shape, filters=Filters(5, complib))
                a[...] = values(shape)
        f.flush()
        for complib in COMPLIBS:
            for name, shape in SHAPES.items():
                a = f.get_node(f"/{complib.replace(':', '_')}_{len(shape)}")
                mask, _, _ = a.chunk_info((0,) * len(shape))
                assert mask == 0
                chunks[complib, name] = a.read_chunk((0,) * len(shape))
    return chunks


@pytest.mark.parametrize("how", ["assign", "write_chunk", "write_chunk raw"])
@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("complib", COMPLIBS)
def test_single_chunk_of_newest_format_file_reads_back(tmp_path, packed, complib, shape, how):
    path = tmp_path / "latest.h5"
    newest_format_file(path)
    dims = SHAPES[shape]
    want = values(dims)
    with vellix.open_file(path, "a") as f:
        a = create_array(f.root, "x", atom=Atom("float64"), shape=dims,
                         filters=Filters(5, complib))
        assert a.chunkshape == dims  # one chunk: HDF5 indexes it as a single chunk
        if how == "assign":
            a[...] = want
        elif how == "write_chunk":
            a.write_chunk((0,) * len(dims), packed[complib, shape], 0)
        else:  # every filter skipped
            filters = a.filters
            nfilters = 1 + (filters.shuffle and not complib.startswith("blosc:")
                            and complib != "blosc")
            a.write_chunk((0,) * len(dims), want.view(np.uint8).ravel(), (1 << nfilters) - 1)
        np.testing.assert_array_equal(a[:], want)
        a[5] = -1
        want[5] = -1
        np.testing.assert_array_equal(a[:], want)
    with vellix.open_file(path, "a") as f:
        a = f.get_node("/x")
        np.testing.assert_array_equal(a[:], want)
        a[2] = -2
        want[2] = -2
    with vellix.open_file(path, "r") as f:
        np.testing.assert_array_equal(f.get_node("/x")[:], want)


# Each chunk index of the newest format holding a 40-element int32 array whose first chunk
# (of 64) is stored by write_chunk as its first write.  A fixed array of one chunk gives HDF5
# nothing else to look up: its memo of the chunk keeps the mask found before the write.
INDEXES = {
    "single chunk": dict(shape=(64,), maxshape=(64,), chunks=(64,)),
    "fixed array of one chunk": dict(shape=(40,), maxshape=(64,), chunks=(64,)),
    "fixed array": dict(shape=(40,), maxshape=(128,), chunks=(64,)),
    "extensible array": dict(shape=(40,), maxshape=(None,), chunks=(64,)),
    "v2 B-tree": dict(shape=(40, 1), maxshape=(None, None), chunks=(64, 1)),
}
PIPELINES = {
    "zlib": "compression='gzip'",
    "zlib+shuffle": "compression='gzip', shuffle=True",
    "blosc:lz4": "compression=32001, compression_opts=(2, 2, 4, 256, 5, 0, 1), "
                 "allow_unknown_filter=True",
    "lzo": "compression=305, allow_unknown_filter=True",
}
MAKE_INDEXES = r"""
import sys, h5py
with h5py.File(sys.argv[1], "w", libver=("v110", "v110")) as f:
    for i, (kind, layout) in enumerate(%r.items()):
        for j, pipe in enumerate(%r.values()):
            f.create_dataset("d%%d_%%d" %% (i, j), dtype="i4", **layout, **eval("dict(%%s)" %% pipe))
""" % (INDEXES, PIPELINES)


def chunk_values():
    return np.arange(64, dtype=np.int32) * 1000 + 7


def shuffled_bytes(v):
    return np.ascontiguousarray(v.view(np.uint8).reshape(-1, v.itemsize).T).ravel()


# (pipeline, mask, the bytes given for the chunk's values)
WRITES = [
    ("zlib", 1, lambda v: v.view(np.uint8)),
    ("blosc:lz4", 1, lambda v: v.view(np.uint8)),
    ("lzo", 1, lambda v: v.view(np.uint8)),
    ("zlib", 0xffffffff, lambda v: v.view(np.uint8)),
    ("zlib+shuffle", 3, lambda v: v.view(np.uint8)),
    ("zlib+shuffle", 2, shuffled_bytes),
    ("zlib+shuffle", 1, lambda v: np.frombuffer(zlib.compress(v.tobytes()), np.uint8)),
    ("zlib", 0, lambda v: np.frombuffer(zlib.compress(v.tobytes()), np.uint8)),
]


@pytest.fixture(scope="module")
def indexes(tmp_path_factory):
    path = tmp_path_factory.mktemp("indexes") / "i.h5"
    run_h5py(MAKE_INDEXES, path)
    return path


@pytest.mark.parametrize("pipe, mask, encode", WRITES,
                         ids=["%s-mask%x" % (p, m) for p, m, _ in WRITES])
@pytest.mark.parametrize("kind", INDEXES)
def test_first_write_chunk_of_newest_index_kinds(tmp_path, indexes, kind, pipe, mask, encode):
    path = tmp_path / "i.h5"
    path.write_bytes(indexes.read_bytes())
    name = "/d%d_%d" % (list(INDEXES).index(kind), list(PIPELINES).index(pipe))
    layout = INDEXES[kind]
    values = chunk_values()
    n = layout["shape"][0]
    want = values[:n].copy()
    refused = kind == "fixed array of one chunk" and mask != 0
    with vellix.open_file(path, "a") as f:
        a = f.get_node(name)
        at = (0,) * len(layout["shape"])
        if refused:
            # HDF5 would read it by the mask its lookup found (0): refused, nothing stored.
            with pytest.raises(HDF5ExtError, match="filter mask 0, not %d" % mask):
                a.write_chunk(at, encode(values), mask)
            assert a.chunk_info(at) == (None, None, None)
            want[:] = 0
        else:
            a.write_chunk(at, encode(values), mask)
        np.testing.assert_array_equal(a[:].ravel(), want)
        a[(0,) * len(layout["shape"])] = -1
        want[0] = -1
        np.testing.assert_array_equal(a[:].ravel(), want)
    with vellix.open_file(path, "r") as f:
        np.testing.assert_array_equal(f.get_node(name)[:].ravel(), want)
    if pipe in ("zlib", "zlib+shuffle"):
        got = h5py_json("import sys, json, h5py; f = h5py.File(sys.argv[1], 'r'); "
                        "print(json.dumps(f[sys.argv[2]][()].ravel().tolist()))", path, name)
        assert got == want.tolist()


def test_write_chunk_over_a_stored_chunk_of_a_one_chunk_fixed_array(tmp_path, indexes):
    path = tmp_path / "i.h5"
    path.write_bytes(indexes.read_bytes())
    name = "/d%d_%d" % (list(INDEXES).index("fixed array of one chunk"),
                        list(PIPELINES).index("zlib"))
    values = chunk_values()
    with vellix.open_file(path, "a") as f:
        a = f.get_node(name)
        a[:] = values[:40]  # stored by HDF5, every filter applied
        with pytest.raises(HDF5ExtError, match="filter mask 0, not 1"):
            a.write_chunk((0,), (-values).view(np.uint8), 1)
        np.testing.assert_array_equal(a[:], values[:40])
        a.write_chunk((0,), np.frombuffer(zlib.compress((-values).tobytes()), np.uint8), 0)
        np.testing.assert_array_equal(a[:], -values[:40])
    with vellix.open_file(path, "r") as f:
        np.testing.assert_array_equal(f.get_node(name)[:], -values[:40])
