"""The Python layer that the compiled modules import: atoms, descriptions,
enumerations, byte orders, file access checks, parameters, exceptions."""

import os
import sys
import warnings

import numpy as np
import pytest

from vellix import parameters
from vellix.atom import Atom, EnumAtom, ReferenceAtom, VLStringAtom, VLUnicodeAtom
from vellix.conditions import call_on_recarr
from vellix.description import Col, Description, descr_from_dtype
from vellix.exceptions import DataTypeWarning, HDF5ExtError
from vellix.misc.enum import Enum
from vellix.utils import SizeType, byteorders, check_file_access, correct_byteorder

LONGDOUBLE = np.dtype(np.longdouble)
CLONGDOUBLE = np.dtype(np.clongdouble)

# type name, kind, item size, NumPy type of one item
ATOM_TYPES = [
    ("bool", "bool", 1, "?"),
    ("int8", "int", 1, "i1"),
    ("int16", "int", 2, "i2"),
    ("int32", "int", 4, "i4"),
    ("int64", "int", 8, "i8"),
    ("uint8", "uint", 1, "u1"),
    ("uint16", "uint", 2, "u2"),
    ("uint32", "uint", 4, "u4"),
    ("uint64", "uint", 8, "u8"),
    ("float16", "float", 2, "f2"),
    ("float32", "float", 4, "f4"),
    ("float64", "float", 8, "f8"),
    ("complex64", "complex", 8, "c8"),
    ("complex128", "complex", 16, "c16"),
    ("time32", "time", 4, "i4"),
    ("time64", "time", 8, "f8"),
]
if LONGDOUBLE.itemsize > 8:
    ATOM_TYPES += [(LONGDOUBLE.name, "float", LONGDOUBLE.itemsize, LONGDOUBLE.str),
                   (CLONGDOUBLE.name, "complex", CLONGDOUBLE.itemsize, CLONGDOUBLE.str)]


@pytest.mark.parametrize("type_, kind, itemsize, nptype", ATOM_TYPES)
@pytest.mark.parametrize("shape", [(), (3,), (2, 5)])
def test_atom_of_every_type(type_, kind, itemsize, nptype, shape):
    atom = Atom.from_type(type_, shape=shape)
    assert (atom.type, atom.kind, atom.itemsize, atom.shape) == (type_, kind, itemsize, shape)
    assert atom.dtype.base == np.dtype(nptype)
    assert atom.dtype.shape == shape
    assert atom.size == itemsize * int(np.prod(shape))
    # The type mapping rebuilds atoms from kind and size ("i4", "f16", "t8", ...).
    assert Atom.from_kind(kind, itemsize, shape=shape) == atom
    if kind != "time":  # time atoms are int32/float64 to NumPy
        assert Atom.from_dtype(atom.dtype) == atom
    scalar = atom.copy(shape=())
    assert scalar.shape == () and scalar.dtype == atom.dtype.base and scalar.type == type_


@pytest.mark.parametrize("dtype", ["S1", "S10", ("S3", (2,))])
def test_string_atom(dtype):
    dtype = np.dtype(dtype)
    atom = Atom.from_dtype(dtype)
    assert (atom.type, atom.kind, atom.itemsize) == ("string", "string", dtype.base.itemsize)
    assert atom.dtype == dtype
    assert atom.dflt == b""
    assert Atom.from_kind("string", dtype.base.itemsize, shape=dtype.shape) == atom


def test_atom_from_dtype_drops_byteorder():
    assert Atom.from_dtype(">i4").dtype == np.dtype("=i4")
    assert Atom.from_dtype(np.dtype((">f8", (2,)))) == Atom("float64", shape=(2,))


@pytest.mark.parametrize("call", [
    lambda: Atom.from_kind("float", 12 if LONGDOUBLE.itemsize != 12 else 11),
    lambda: Atom.from_kind("int", 3),
    lambda: Atom.from_kind("bool", 2),
    lambda: Atom.from_kind("decimal", 8),
    lambda: Atom.from_kind("string"),
    lambda: Atom.from_kind("string", 0),
    lambda: Atom.from_dtype("U3"),
    lambda: Atom.from_dtype("O"),
    lambda: Atom.from_dtype("M8[s]"),
    lambda: Atom.from_dtype("V8"),
    lambda: Atom("int32", shape=(-1,)),
    lambda: Atom("int32", shape=(2, 0)),
    lambda: Atom("int32", shape=(3,), dflt=[1, 2]),
])
def test_atom_refuses_with_value_error(call):
    with pytest.raises(ValueError):
        call()


@pytest.mark.parametrize("dflt, expected", [(None, 0), (7, 7), (2.9, 2)])
def test_atom_default_is_numpy_scalar_of_its_type(dflt, expected):
    atom = Atom("int16", dflt=dflt)
    assert atom.dflt == expected and isinstance(atom.dflt, np.int16)


def test_shaped_default_survives_copy():
    atom = Atom("int32", shape=(2,), dflt=[4, 5])
    assert np.array_equal(atom.dflt, [4, 5])
    assert atom.copy().dflt.tolist() == [4, 5]
    assert atom.copy(shape=()).dflt == 4  # a scalar atom keeps the first item


def test_enum_atom():
    enum = Enum({"red": 1, "green": 2, "blue": 3})
    atom = EnumAtom(enum, "green", Atom.from_dtype("int8"), shape=(2,))
    assert (atom.type, atom.kind, atom.shape) == ("enum", "enum", (2,))
    assert atom.dtype == np.dtype(("i1", (2,))) and atom.dtype.base == np.dtype("i1")
    assert atom._names == ["red", "green", "blue"]
    assert isinstance(atom._values, np.ndarray) and atom._values.tolist() == [1, 2, 3]
    assert atom._values.dtype == np.dtype("i1")
    assert atom._defname == "green" and atom.dflt == 2
    assert atom._names.index(atom._defname) == 1
    scalar = atom.copy(shape=())
    assert scalar.shape == () and scalar.enum == enum and scalar._defname == "green"
    assert atom.base == Atom("int8")


@pytest.mark.parametrize("enum, dflt, base", [
    ({"a": 1}, "b", "int32"),          # default not a member
    ({"a": 1.5}, "a", "int32"),        # value not an integer
    ({"a": 300}, "a", "uint8"),        # value too large for the base
    ({"a": -1}, "a", "uint32"),        # negative value in an unsigned base
    ({"a": 1}, "a", "float64"),        # values are stored as integers
    ({"a": "x"}, "a", "int32"),
    ({"a": 2**70}, "a", "int64"),
    ({"a": -1, "b": 2**64 - 1}, "a", "uint64"),
])
def test_enum_atom_refuses(enum, dflt, base):
    with pytest.raises(ValueError):
        EnumAtom(enum, dflt, base)


def test_reference_atom():
    atom = ReferenceAtom()
    assert (atom.kind, atom.shape, atom.dflt) == ("reference", (), None)
    assert atom.dtype == object  # arrays of references hold Python objects
    assert ReferenceAtom(shape=(2,)).dtype == np.dtype(("O", (2,)))


@pytest.mark.parametrize("atom, row", [(VLStringAtom(), b"ab\x00c"), (VLUnicodeAtom(), "h\u00e9llo \u2603")])
def test_pseudo_atoms_round_trip_rows_through_their_base(atom, row):
    assert not hasattr(atom, "size") and atom.base == Atom("uint8")
    array = atom.toarray(row)
    assert array.dtype == np.uint8
    assert atom.fromarray(array) == row


# --- enumerations -----------------------------------------------------------

def test_enum_iterates_name_value_pairs_in_order():
    enum = Enum({"b": np.int32(5), "a": np.int32(-2)})
    assert list(enum) == [("b", 5), ("a", -2)]
    assert next(iter(enum))[0] == "b"  # first member is the default of a read enum
    assert enum.a == -2 and enum["b"] == 5
    assert enum(5) == "b" and enum(np.int64(-2)) == "a"
    assert len(enum) == 2 and "a" in enum and "c" not in enum
    assert enum._names == ["b", "a"]


def test_enum_from_names_and_equality():
    enum = Enum(["x", "y", "z"])
    assert dict(enum) == {"x": 0, "y": 1, "z": 2}
    assert enum == Enum({"z": 2, "x": 0, "y": 1}) and enum != Enum(["x", "y"])
    assert Enum(enum) == enum


@pytest.mark.parametrize("members, error", [
    ({"a": 1, "b": 1}, ValueError),
    ({"": 1}, ValueError),
    ({1: 1}, TypeError),
    ("abc", TypeError),
])
def test_enum_refuses(members, error):
    with pytest.raises(error):
        Enum(members)


def test_enum_lookups_fail_clearly():
    enum = Enum({"a": 1})
    with pytest.raises(ValueError):
        enum(2)
    assert enum(2, None) is None
    with pytest.raises(KeyError):
        enum["b"]
    with pytest.raises(AttributeError):
        enum.b
    with pytest.raises(AttributeError):
        enum.a = 3


# --- descriptions -------------------------------------------------------------

NESTED_DTYPES = [
    [("a", "i4"), ("b", "f8")],
    [("a", ">i4"), ("b", [("c", ">f8"), ("d", "S3")]), ("e", "?", (2,))],
    [("x", "<c16"), ("n", [("m", [("deep", "<u2", (2, 3))]), ("s", "S1")])],
    {"names": ["a", "b"], "formats": ["<i2", "<f4"], "offsets": [8, 0], "itemsize": 16},
    {"names": ["p", "q"], "formats": [[("u", ">i8")], ">f4"], "offsets": [4, 0], "itemsize": 24},
    [("s", "S4"), ("flag", "?")],
    [("t", "<f2"), ("ld", np.longdouble)],
]


@pytest.mark.parametrize("fields", NESTED_DTYPES)
def test_descr_from_dtype_gives_the_same_dtype_back(fields):
    dtype = np.dtype(fields)
    desc, order = descr_from_dtype(dtype)
    assert desc._v_dtype == dtype
    assert desc._v_itemsize == dtype.itemsize
    assert desc._v_names == list(dtype.names)
    assert desc._v_offsets == [dtype.fields[n][1] for n in dtype.names]
    assert order in byteorders
    # A description rebuilt from its own columns lays the record out the same way.
    again = Description(dict(desc._v_colobjects, _v_itemsize=desc._v_itemsize))
    assert again._v_dtype.newbyteorder("=") == desc._v_dtype.newbyteorder("=")
    for name in dtype.names:  # nested descriptions share the byte order
        sub = desc._v_colobjects[name]
        if isinstance(sub, Description):
            assert sub._v_dtype == dtype[name]


@pytest.mark.parametrize("fields, order", [
    ([("a", ">i4"), ("b", ">f8")], ">"),
    ([("a", "<i4"), ("n", [("b", "<f8")])], "<"),
    ([("a", "=i4")], "<" if sys.byteorder == "little" else ">"),
    ([("a", "S2"), ("b", "?"), ("c", "i1")], "|"),
])
def test_descr_from_dtype_byteorder(fields, order):
    desc, found = descr_from_dtype(np.dtype(fields))
    assert found == order
    assert byteorders[found] in ("little", "big", "irrelevant")


def test_mixed_byteorders_are_described_in_machine_order():
    dtype = np.dtype([("a", "<i4"), ("b", ">i4")])
    desc, order = descr_from_dtype(dtype)
    assert order == "="
    assert desc._v_dtype == np.dtype([("a", "=i4"), ("b", "=i4")])
    values = np.array([(1, 2)], dtype=dtype)
    assert values.astype(desc._v_dtype).tolist() == [(1, 2)]


def test_astype_to_description_keeps_big_endian_bytes():
    # Attributes are written with the description's byte order: the bytes must not change.
    values = np.array([(1, (2.5,))], dtype=[("a", ">i4"), ("n", [("b", ">f8")])])
    desc, order = descr_from_dtype(values.dtype)
    assert byteorders[order] == "big"
    assert values.astype(desc._v_dtype).tobytes() == values.tobytes()


@pytest.mark.parametrize("dtype, error", [
    ("i4", ValueError),
    ([("u", "U3")], ValueError),
    ([("o", "O")], ValueError),
    ([("n", [("a", "i4")], (2,))], NotImplementedError),
    ([("_v_pos", "i4")], ValueError),
])
def test_descr_from_dtype_refuses(dtype, error):
    with pytest.raises(error):
        descr_from_dtype(np.dtype(dtype))


def test_nested_description_from_type_mapping_dictionary():
    # The shape the HDF5 type mapping hands over: member index as pos, member offsets.
    inner = {"c": Col.from_atom(Atom("float64"), pos=0, _offset=0),
             "d": Col.from_atom(Atom("int16"), pos=1, _offset=8),
             "_v_pos": 0, "_v_offset": 8}
    outer = {"b": inner,
             "a": Col.from_atom(Atom("int32"), pos=1, _offset=0),
             "_v_itemsize": 24}
    desc = Description(outer, qnparams=parameters.file_params())
    assert desc._v_names == ["b", "a"]
    assert desc._v_offsets == [8, 0]
    assert desc._v_itemsize == 24
    assert desc._v_dtype["b"] == np.dtype([("c", "f8"), ("d", "i2")])
    assert desc._v_pathnames == ["b/c", "b/d", "a"]
    assert desc._v_colobjects["b"]._v_pathname == "b"
    assert desc._f_col("b/d").type == "int16"


def test_description_orders_by_position_then_dictionary_order():
    desc = Description({"z": Col.from_type("int8"), "y": Col.from_type("int8", pos=1),
                        "x": Col.from_type("int8", pos=0), "w": Atom("bool")})
    assert desc._v_names == ["x", "y", "z", "w"]
    assert desc._v_offsets == [0, 1, 2, 3]
    assert desc._v_types == {"x": "int8", "y": "int8", "z": "int8", "w": "bool"}


def test_col_from_atom_reads_through_and_takes_a_byteorder():
    col = Col.from_atom(Atom("time64", shape=(2,)), pos=3, _offset=16)
    assert (col.kind, col.type, col.shape, col._v_pos, col._v_offset) == ("time", "time64", (2,), 3, 16)
    assert col._byteorder is None
    col._byteorder = 1
    assert col._byteorder == 1


@pytest.mark.parametrize("classdict, error", [
    ({"": Col.from_type("int8")}, ValueError),
    ({"a": "int8"}, TypeError),
])
def test_description_refuses(classdict, error):
    with pytest.raises(error):
        Description(classdict)


# --- byte orders, sizes, file access ----------------------------------------

def test_byteorders():
    assert byteorders == {"<": "little", ">": "big", "|": "irrelevant", "=": sys.byteorder}
    for dtype in ("<i4", ">f8", "S3", "=u2"):
        assert byteorders[np.dtype(dtype).byteorder] in ("little", "big", "irrelevant")


@pytest.mark.parametrize("type_, expected", [
    ("int8", "irrelevant"), ("uint8", "irrelevant"), ("bool", "irrelevant"),
    ("string", "irrelevant"), ("object", "irrelevant"), ("vlstring", "irrelevant"),
    ("int16", "big"), ("float64", "big"), ("time64", "big"), ("enum", "big"), ("complex128", "big"),
])
def test_correct_byteorder(type_, expected):
    assert correct_byteorder(type_, "big") == expected


def test_sizetype_wraps_counts():
    assert SizeType(5) == 5 and np.empty(2, dtype=SizeType).dtype.kind == "i"


@pytest.fixture
def existing(tmp_path):
    path = tmp_path / "f.h5"
    path.write_bytes(b"")
    return path


@pytest.mark.parametrize("mode", ["r", "r+", "a", "w"])
def test_check_file_access_on_existing_file(existing, mode):
    check_file_access(existing, mode)
    check_file_access(os.fsencode(existing), mode)


@pytest.mark.parametrize("mode, error", [
    ("r", FileNotFoundError), ("r+", FileNotFoundError), ("a", None), ("w", None)])
def test_check_file_access_on_missing_file(tmp_path, mode, error):
    path = tmp_path / "new.h5"
    if error:
        with pytest.raises(error):
            check_file_access(path, mode)
    else:
        check_file_access(path, mode)
    with pytest.raises(FileNotFoundError):
        check_file_access(tmp_path / "no-such-dir" / "new.h5", mode)


@pytest.mark.parametrize("mode", ["r", "r+", "a", "w"])
def test_check_file_access_refuses_directories(tmp_path, mode):
    with pytest.raises(IsADirectoryError):
        check_file_access(tmp_path, mode)


def test_check_file_access_default_mode_and_bad_mode(existing, tmp_path):
    check_file_access(existing)
    with pytest.raises(FileNotFoundError):
        check_file_access(tmp_path / "missing.h5")
    with pytest.raises(ValueError):
        check_file_access(existing, "x")
    with pytest.raises(ValueError):
        check_file_access("", "w")


@pytest.mark.skipif(os.name != "posix" or os.geteuid() == 0, reason="needs an unprivileged user")
@pytest.mark.parametrize("perm, mode", [(0o200, "r"), (0o400, "r+"), (0o400, "a"), (0o400, "w")])
def test_check_file_access_permissions(existing, perm, mode):
    os.chmod(existing, perm)
    with pytest.raises(PermissionError):
        check_file_access(existing, mode)


# --- conditions -----------------------------------------------------------------

@pytest.fixture
def records():
    recs = np.zeros(5, dtype=[("a", "i4"), ("n", [("b", "f8")])])
    recs["a"] = [1, 2, 3, 4, 5]
    recs["n"]["b"] = [0.5, 1.5, 2.5, 3.5, 4.5]
    return recs


def test_call_on_recarr_passes_columns_values_and_keywords(records):
    result = call_on_recarr(lambda a, b, low, high=0: (a > low) & (b < high),
                            ["a", "n/b", 1], records, high=4.0)
    assert result.dtype == np.bool_ and result.tolist() == [False, True, True, True, False]


def test_call_on_recarr_shapes_its_result(records):
    assert call_on_recarr(lambda a: True, ["a"], records).tolist() == [True] * 5
    assert call_on_recarr(lambda a: a > 0, ["a"], records[:0]).shape == (0,)
    with pytest.raises(ValueError):
        call_on_recarr(lambda a: a[:2] > 0, ["a"], records)


# --- parameters and exceptions ------------------------------------------------

def test_cache_tuning_values():
    assert isinstance(parameters.DISABLE_EVERY_CYCLES, int) and parameters.DISABLE_EVERY_CYCLES > 0
    assert isinstance(parameters.ENABLE_EVERY_CYCLES, int) and parameters.ENABLE_EVERY_CYCLES > 0
    assert 0.0 < parameters.LOWEST_HIT_RATIO < 1.0


def test_file_params_defaults_and_overrides():
    params = parameters.file_params(DRIVER="H5FD_CORE", DRIVER_CORE_BACKING_STORE=0)
    assert params["DRIVER"] == "H5FD_CORE" and params["DRIVER_CORE_BACKING_STORE"] == 0
    for key in ("QUARNEL_SYS_ATTRS", "CHUNK_CACHE_NELMTS", "CHUNK_CACHE_SIZE", "CHUNK_CACHE_PREEMPT",
                "METADATA_CACHE_SIZE", "MAX_BLOSC_THREADS", "ITERSEQ_MAX_ELEMENTS",
                "BOUNDS_MAX_SIZE", "SORTED_MAX_SIZE", "USER_BLOCK_SIZE", "DRIVER_CORE_INCREMENT"):
        assert key in params
    assert parameters.file_params()["DRIVER"] is None  # defaults untouched
    with pytest.raises(ValueError, match="DRIVR"):
        parameters.file_params(DRIVR="H5FD_CORE")


@pytest.fixture
def traced_error(monkeypatch):
    stack = [("H5D.c", 280, "H5Dopen2", "unable to open dataset")]

    class TracedError(HDF5ExtError):
        _dump_h5_backtrace = staticmethod(lambda: list(stack))
    return TracedError


def test_hdf5exterror_keeps_the_hdf5_stack(traced_error):
    err = traced_error("Problems opening")
    assert err.h5backtrace == [("H5D.c", 280, "H5Dopen2", "unable to open dataset")]
    text = str(err)
    assert text.startswith("Problems opening") and "H5Dopen2" in text and "unable to open dataset" in text


@pytest.mark.parametrize("keywords", [{"h5bt": False}, {"h5tb": False}])
def test_hdf5exterror_without_stack(traced_error, keywords):
    err = traced_error("no HDF5 call failed", **keywords)
    assert err.h5backtrace is None and str(err) == "no HDF5 call failed"


def test_hdf5exterror_without_kitcore_and_with_two_arguments():
    class Plain(HDF5ExtError):
        pass
    if hasattr(Plain, "_dump_h5_backtrace"):  # kitcore was imported in this process
        Plain._dump_h5_backtrace = None
    err = Plain("Problems getting desciption for table %s", "t1")
    assert err.h5backtrace is None and str(err) == "Problems getting desciption for table t1"
    assert isinstance(err, RuntimeError)


def test_hdf5exterror_survives_a_failing_stack_walk():
    class Broken(HDF5ExtError):
        @staticmethod
        def _dump_h5_backtrace():
            raise MemoryError
    assert str(Broken("msg")) == "msg"


def test_datatype_warning_is_a_warning_category():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.warn("Unsupported type for attribute 'x'", DataTypeWarning)
    assert caught[0].category is DataTypeWarning


@pytest.mark.parametrize("module", ["vellix.atom", "vellix.misc.enum", "vellix.description"])
def test_docstring_examples(module):
    import doctest
    import importlib
    assert doctest.testmod(importlib.import_module(module)).failed == 0
