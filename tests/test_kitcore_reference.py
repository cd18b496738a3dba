"""load_reference on object references written by h5py: references to datasets become arrays,
references to references nested arrays, with a depth limit and exact buffer sizes."""

import ctypes

import numpy as np
import pytest

from oracles import kit_hdf5 as h5
from oracles import h5py_json, run_h5py

load_reference = h5.capi("load_reference", ctypes.c_int, h5.hid_t, ctypes.c_void_p,
                         ctypes.c_size_t, ctypes.py_object)

FIXTURE = r"""
import sys, json, h5py, numpy as np
with h5py.File(sys.argv[1], "w") as f:
    data = f.create_dataset("data", data=np.arange(10, dtype="i4"), maxshape=(None,), chunks=(4,))
    grid = f.create_dataset("grid", data=np.arange(6, dtype=">f8").reshape(2, 3))
    wide = f.create_dataset("wide", data=np.arange(6, dtype="u2").reshape(3, 2),
                            maxshape=(3, None), chunks=(3, 1))
    scalar = f.create_dataset("scalar", data=np.float32(2.5))
    empty = f.create_dataset("empty", shape=(0,), maxshape=(None,), dtype="i8", chunks=(4,))
    elarr_t = h5py.h5t.array_create(h5py.h5t.STD_U16LE, (3,))
    elarr = h5py.Dataset(h5py.h5d.create(f.id, b"elarr", elarr_t, h5py.h5s.create_simple((2,))))
    elarr[...] = np.arange(6, dtype="u2").reshape(2, 3)
    bits = h5py.Dataset(h5py.h5d.create(f.id, b"bits", h5py.h5t.STD_B16LE, h5py.h5s.create_simple((2,))))
    grp = f.create_group("grp")
    f.create_dataset("refs", data=[data.ref, grid.ref, wide.ref, scalar.ref, empty.ref, elarr.ref],
                     dtype=h5py.ref_dtype)
    refs = f["refs"]
    f.create_dataset("refs2", data=[refs.ref, data.ref], dtype=h5py.ref_dtype)
    f.create_dataset("refs3", data=[f["refs2"].ref], dtype=h5py.ref_dtype)
    f.create_dataset("grpref", data=[grp.ref], dtype=h5py.ref_dtype)
    f.create_dataset("bitsref", data=[bits.ref], dtype=h5py.ref_dtype)
    f.create_dataset("nullref", shape=(1,), dtype=h5py.ref_dtype)
    selfref = f.create_dataset("selfref", shape=(2,), dtype=h5py.ref_dtype)
    selfref[0] = data.ref
    selfref[1] = selfref.ref
    print(json.dumps({"grid": f["grid"][...].tolist(), "wide": wide[...].tolist()}))
"""


@pytest.fixture(scope="module")
def ref_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("refs") / "refs.h5"
    values = h5py_json(FIXTURE, path)
    with h5.h5file(path) as fid:
        yield fid, values


def read_refs(did):
    """The dataset's references as a native buffer (one hobj_ref_t each)."""
    space = h5.lib.H5Dget_space(did)
    n = h5.lib.H5Sget_simple_extent_npoints(space)
    h5.lib.H5Sclose(space)
    buf = np.zeros(n, dtype=np.uint64)
    h5.check(h5.lib.H5Dread(did, h5.predefined("H5T_STD_REF_OBJ"), h5.H5S_ALL, h5.H5S_ALL,
                            h5.H5P_DEFAULT, buf.ctypes.data))
    return buf


def load(fid, name, item_size=8, shape=None):
    with h5.dataset(fid, name) as did:
        refs = read_refs(did)
        out = np.empty(shape or len(refs), dtype=object)
        try:
            assert load_reference(did, refs.ctypes.data, item_size, out) == 0
        finally:
            assert h5.open_objects(fid) == 2, "an identifier leaked"  # the file and `did`
    return out


def test_references_to_datasets(ref_file):
    fid, values = ref_file
    out = load(fid, "refs")
    arrays = [item[0] for item in out]
    assert all(type(item) is list and len(item) == 1 for item in out)
    np.testing.assert_array_equal(arrays[0], np.arange(10, dtype="i4"))
    assert arrays[0].dtype == np.dtype("i4")
    np.testing.assert_array_equal(arrays[1], values["grid"])
    assert arrays[1].dtype == np.dtype("f8") and arrays[1].shape == (2, 3)
    # Read along the unlimited second dimension: the whole dataset all the same.
    np.testing.assert_array_equal(arrays[2], values["wide"])
    assert arrays[3].shape == () and arrays[3][()] == np.float32(2.5)
    assert arrays[4].shape == (0,) and arrays[4].dtype == np.dtype("i8")
    # An HDF5 array element type: the dataset's shape followed by the element's.
    np.testing.assert_array_equal(arrays[5], np.arange(6, dtype="u2").reshape(2, 3))


def test_references_to_references(ref_file):
    fid, values = ref_file
    out = load(fid, "refs3")
    inner = out[0][0]
    assert inner.dtype == object and inner.shape == (2,)
    refs = inner[0][0]
    assert refs.dtype == object and refs.shape == (6,)
    np.testing.assert_array_equal(refs[0][0], np.arange(10))
    np.testing.assert_array_equal(refs[1][0], values["grid"])
    np.testing.assert_array_equal(inner[1][0], np.arange(10))


def test_multidimensional_target_is_filled_in_flat_order(ref_file):
    fid, values = ref_file
    out = load(fid, "refs2", shape=(1, 2))
    np.testing.assert_array_equal(out[0, 1][0], np.arange(10))
    assert out[0, 0][0].shape == (6,)


def test_self_reference_stops_at_the_depth_limit(ref_file):
    fid, _ = ref_file
    with pytest.raises(RecursionError, match="nested more than 32 levels"):
        load(fid, "selfref")


def test_reference_to_a_group(ref_file):
    fid, _ = ref_file
    with pytest.raises(ValueError, match="^Invalid reference type 2 8$"):
        load(fid, "grpref")


def test_null_reference(ref_file):
    fid, _ = ref_file
    with pytest.raises(ValueError, match="^Invalid reference type -1 8$"):
        load(fid, "nullref")


def test_item_size_must_match_the_native_reference_size(ref_file):
    fid, _ = ref_file
    # Nested references are read into a buffer of item_size bytes each: 4 would overflow.
    with pytest.raises(ValueError, match="item size of 4"):
        load(fid, "refs2", item_size=4)


def test_bitfield_wider_than_its_numpy_type(ref_file):
    fid, _ = ref_file
    # A 16-bit bit field maps to "b1" (one byte): reading it would overflow the array.
    with pytest.raises(ValueError, match="do not match"):
        load(fid, "bitsref")


def test_buffer_and_empty_target(ref_file):
    fid, _ = ref_file
    with h5.dataset(fid, "refs") as did:
        with pytest.raises(ValueError, match="^Invalid reference buffer$"):
            load_reference(did, None, 8, np.empty(0, dtype=object))
        refs = read_refs(did)
        assert load_reference(did, refs.ctypes.data, 8, np.empty(0, dtype=object)) == 0
        assert load_reference(-1, refs.ctypes.data, 8, np.empty(0, dtype=object)) == 0
        with pytest.raises(TypeError, match="Python objects"):
            load_reference(did, refs.ctypes.data, 8, np.empty(2, dtype="i8"))
