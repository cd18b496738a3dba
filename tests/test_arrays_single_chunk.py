"""Arrays of one chunk in newest-format files, which HDF5 indexes as a single chunk: chunks
stored whole (by assignment, or with write_chunk) read back right while the file is open,
after partial writes, and after reopening.  HDF5 1.10 answers the unstored chunk of such an
index with every filter skipped, and remembered that mask for the chunk stored there."""

import numpy as np
import pytest

import vellix
from oracles import run_h5py
from vellix.array import Filters, create_array
from vellix.atom import Atom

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
