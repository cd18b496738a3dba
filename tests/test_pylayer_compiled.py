"""The Python layer's atoms and descriptions through the compiled modules:
what goes into an HDF5 type comes back as the same atom or record dtype, and
record attributes keep their values and byte order on disk."""

import numpy as np
import pytest

from vellix.atom import Atom, EnumAtom
from vellix.description import descr_from_dtype
from vellix.utils import byteorders

from oracles import h5py_json

kitcore = pytest.importorskip("vellix.kitcore")
if not all(hasattr(kitcore, name) for name in
           ("atom_to_hdf5_type", "atom_from_hdf5_type", "create_nested_type", "hdf5_to_np_ext_type")):
    pytest.skip("kitcore has no type mapping yet", allow_module_level=True)

TYPES = [t for t in Atom.types()]


@pytest.mark.parametrize("byteorder", ["little", "big"])
@pytest.mark.parametrize("shape", [(), (2, 3)])
@pytest.mark.parametrize("type_", TYPES)
def test_atom_round_trips_through_hdf5_type(type_, shape, byteorder):
    atom = Atom(type_, shape=shape)
    type_id = kitcore.atom_to_hdf5_type(atom, byteorder)
    assert type_id >= 0
    assert kitcore.atom_from_hdf5_type(type_id) == atom


@pytest.mark.parametrize("atom", [
    Atom.from_kind("string", 10),
    Atom("bool", shape=(4,)),
    EnumAtom({"off": 0, "on": 1, "broken": -3}, "off", Atom("int16"), shape=(2,)),
])
def test_special_atoms_round_trip(atom):
    assert kitcore.atom_from_hdf5_type(kitcore.atom_to_hdf5_type(atom, "big")) == atom


@pytest.mark.parametrize("fields", [
    [("a", "i4"), ("b", "f8")],
    [("a", ">i4"), ("n", [("c", ">f8"), ("d", "S3")]), ("e", "?", (2,))],
    [("x", "<c16"), ("n", [("m", [("deep", "<u2", (2, 3))]), ("s", "S1")])],
])
def test_record_dtype_round_trips_through_compound(fields):
    dtype = np.dtype(fields)
    desc, order = descr_from_dtype(dtype)
    type_id = kitcore.create_nested_type(desc, byteorders[order])
    assert type_id >= 0
    back, shape = kitcore.hdf5_to_np_ext_type(type_id)
    assert shape == () and back == dtype.newbyteorder("=")


RECORD_ATTRS = [
    # dtype, byte order h5py must find on disk for the int field
    ([("a", ">i4"), ("n", [("b", ">f8")])], ">"),
    ([("a", "<i4"), ("n", [("b", "<f8")])], "<"),
    ([("a", ">i4"), ("b", "<i4")], "="),  # mixed: stored in the machine's order
]


@pytest.mark.parametrize("fields, order", RECORD_ATTRS)
def test_record_attribute_keeps_values_and_byteorder(tmp_path, fields, order):
    file_module = pytest.importorskip("vellix.file")
    dtype = np.dtype(fields)
    values = np.zeros(2, dtype=dtype)
    values["a"] = [1, -7]
    path = tmp_path / "attrs.h5"
    with file_module.open_file(path, "w") as f:
        f.root._v_attrs["rec"] = values
    found = h5py_json("""
        import h5py, json, sys
        with h5py.File(sys.argv[1], "r") as f:
            rec = f.attrs["rec"]
            print(json.dumps([rec["a"].tolist(), rec.dtype["a"].str]))
        """, path)
    assert found[0] == [1, -7]
    expected = np.dtype("i4").newbyteorder(order).str
    assert found[1] == expected
