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
from vellix.exceptions import HDF5ExtError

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
