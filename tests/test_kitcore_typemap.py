"""The type mapping in both directions.

Reading: HDF5 types written by h5py (in a subprocess) map to type strings, dtypes and atoms.
Writing: atoms and descriptions become HDF5 types that are committed to a file, checked with
h5dump and read back by h5py.
"""

import ctypes
import os
import re
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

import vellix.kitcore as kitcore
from oracles import h5dump, h5dump_float16, h5py_json, run_h5py
from oracles import kit_hdf5 as h5
from vellix.atom import Atom, EnumAtom, ReferenceAtom
from vellix.description import Col, Description, descr_from_dtype
from vellix.exceptions import HDF5ExtError
from vellix.misc.enum import Enum

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

NATIVE = "<" if sys.byteorder == "little" else ">"


def class_msg(name):
    return "^the HDF5 class ``%s`` is not supported yet$" % name


# ================================================================ reading direction
#
# name, h5py expression of the HDF5 type, result of hdf5_to_np_ext_type(t) (defaults:
# pure_numpy_types=True, atom=False), result with pure_numpy_types=False and atom=True, and
# the atom that atom_from_hdf5_type(t) makes (None when it refuses).  A result is a pair
# (type, shape) or an exception (class, message pattern).

T = "h5py.h5t."
PY = "h5py.h5t.py_create"
READ_CASES = [
    *[("%s%d%s" % (k, n, o), "%sSTD_%s%d%s" % (T, k.upper(), n * 8, o), ("%s%d" % (k, n), ()),
       ("%s%d" % (k, n), ()), Atom("%sint%d" % ("" if k == "i" else "u", n * 8)))
      for k in "iu" for n in (1, 2, 4, 8) for o in ("LE", "BE")],
    ("f2le", PY + "(np.dtype('<f2'))", ("f2", ()), ("f2", ()), Atom("float16")),
    ("f2be", PY + "(np.dtype('>f2'))", ("f2", ()), ("f2", ()), Atom("float16")),
    ("f4be", T + "IEEE_F32BE", ("f4", ()), ("f4", ()), Atom("float32")),
    ("f8le", T + "IEEE_F64LE", ("f8", ()), ("f8", ()), Atom("float64")),
    ("f16", PY + "(np.dtype(np.longdouble))", ("f16", ()), ("f16", ()), Atom("float128")),
    ("c8le", PY + "(np.dtype('<c8'))", ("c8", ()), ("c8", ()), Atom("complex64")),
    ("c16be", PY + "(np.dtype('>c16'))", ("c16", ()), ("c16", ()), Atom("complex128")),
    ("c32", PY + "(np.dtype(np.clongdouble))", ("c32", ()), ("c32", ()), Atom("complex256")),
    ("s10", "_fixed_string(10)", ("S10", ()), ("S10", ()), Atom("string", itemsize=10)),
    ("vlstr", PY + "(h5py.string_dtype(), logical=True)",
     (TypeError, "^variable length strings are not supported yet$"),
     (TypeError, "^variable length strings are not supported yet$"), None),
    ("t4", T + "UNIX_D32LE", (TypeError, class_msg("H5T_TIME")), ("t4", ()), Atom("time32")),
    ("t8be", T + "UNIX_D64BE", (TypeError, class_msg("H5T_TIME")), ("t8", ()), Atom("time64")),
    ("b8", T + "STD_B8LE", ("b1", ()), ("b1", ()), Atom("bool")),
    ("b16be", T + "STD_B16BE", ("b1", ()), ("b1", ()), Atom("bool")),
    ("enum_be", PY + "(h5py.enum_dtype({'a': 1, 'b': -2}, basetype='>i2'), logical=True)",
     (TypeError, class_msg("H5T_ENUM")), ("e", ()),
     EnumAtom({"a": 1, "b": -2}, "a", Atom("int16"))),
    ("h5py_bool", PY + "(np.dtype('?'))", (TypeError, class_msg("H5T_ENUM")), ("e", ()),
     EnumAtom({"FALSE": 0, "TRUE": 1}, "FALSE", Atom("int8"))),
    ("ref", T + "STD_REF_OBJ", (TypeError, class_msg("H5T_REFERENCE")), ("_ref_", ()),
     ReferenceAtom()),
    ("regref", T + "STD_REF_DSETREG", (TypeError, class_msg("H5T_REFERENCE")),
     (TypeError, class_msg("H5T_REFERENCE")), None),
    ("opaque", "h5py.h5t.create(h5py.h5t.OPAQUE, 4)", (TypeError, class_msg("H5T_OPAQUE")),
     (TypeError, class_msg("H5T_OPAQUE")), None),
    ("nested", PY + "(np.dtype([('a', '<i4'), ('b', [('c', '>f8'), ('d', 'S3')]), "
                    "('e', '<u2', (2,))]))",
     ("dtype", [("a", "i4"), ("b", [("c", "f8"), ("d", "S3")]), ("e", "u2", (2,))]),
     (TypeError, class_msg("H5T_COMPOUND")), None),
    ("arr_u4", "h5py.h5t.array_create(%sSTD_U32BE, (2, 3))" % T, ("u4", (2, 3)),
     ("u4", (2, 3)), Atom("uint32", shape=(2, 3))),
    ("arr_arr", "h5py.h5t.array_create(h5py.h5t.array_create(%sSTD_I8LE, (4,)), (2,))" % T,
     ("i1", (2,)), ("i1", (2,)), Atom("int8", shape=(2,))),
    ("arr_c16", "h5py.h5t.array_create(%s(np.dtype('<c16')), (3,))" % PY, ("c16", (3,)),
     ("c16", (3,)), Atom("complex128", shape=(3,))),
    ("arr_enum", "h5py.h5t.array_create(%s(h5py.enum_dtype({'x': 5, 'y': 6}, basetype='u1'), "
                 "logical=True), (2,))" % PY,
     (TypeError, class_msg("H5T_ENUM")), ("e", (2,)),
     EnumAtom({"x": 5, "y": 6}, "x", Atom("uint8"), shape=(2,))),
    ("arr_ref", "h5py.h5t.array_create(%sSTD_REF_OBJ, (2,))" % T,
     (TypeError, class_msg("H5T_REFERENCE")), (TypeError, class_msg("H5T_REFERENCE")), None),
    ("vlen_f8", "h5py.h5t.vlen_create(%sIEEE_F64LE)" % T, (TypeError, class_msg("H5T_VLEN")),
     ("f8", ()), Atom("float64")),
    ("vlen_arr", "h5py.h5t.vlen_create(h5py.h5t.array_create(%sSTD_I16BE, (2, 2)))" % T,
     (TypeError, class_msg("H5T_VLEN")), ("i2", (2, 2)), Atom("int16", shape=(2, 2))),
]

READ_FIXTURE = """
import sys, h5py, numpy as np
def _fixed_string(n):
    t = h5py.h5t.C_S1.copy(); t.set_size(n); return t
cases = %r
with h5py.File(sys.argv[1], "w") as f:
    for name, expr in cases:
        tid = eval(expr)
        h5py.h5d.create(f.id, name.encode(), tid, h5py.h5s.create(h5py.h5s.SCALAR)).close()
        tid.copy().commit(f.id, ("t_" + name).encode())
"""


@pytest.fixture(scope="module")
def read_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("typemap") / "read.h5"
    run_h5py(READ_FIXTURE % ([(c[0], c[1]) for c in READ_CASES],), path)
    with h5.h5file(path) as fid:
        yield fid
        assert h5.open_objects(fid) == 1, "an identifier leaked"


def check_result(result_fn, expected):
    if isinstance(expected[0], type) and issubclass(expected[0], Exception):
        with pytest.raises(expected[0], match=expected[1]):
            result_fn()
        return
    result = result_fn()
    if expected[0] == "dtype":
        assert result == (np.dtype(expected[1]), ())
    else:
        assert result == expected
        assert type(result[0]) is str and type(result[1]) is tuple


@pytest.mark.parametrize("case", READ_CASES, ids=[c[0] for c in READ_CASES])
def test_hdf5_to_np_ext_type(read_file, case):
    name, _, default, as_atom, _ = case
    # The same mapping whether the type comes from a dataset or is committed.
    with h5.dataset_type(read_file, name) as tid:
        check_result(lambda: kitcore.hdf5_to_np_ext_type(tid), default)
        check_result(lambda: kitcore.hdf5_to_np_ext_type(tid, pure_numpy_types=False, atom=True),
                     as_atom)
        assert h5.lib.H5Iis_valid(tid) > 0  # the caller's identifier stays open


@pytest.mark.parametrize("case", READ_CASES, ids=[c[0] for c in READ_CASES])
def test_atom_from_hdf5_type(read_file, case):
    name, _, _, _, atom = case
    with h5.owned_type(h5.lib.H5Topen2(read_file, ("t_" + name).encode(), 0)) as tid:
        if atom is None:
            with pytest.raises(TypeError):
                kitcore.atom_from_hdf5_type(tid)
        else:
            got = kitcore.atom_from_hdf5_type(tid)
            assert got == atom
            assert got.shape == atom.shape
            if isinstance(atom, EnumAtom):
                assert got._defname == atom._defname and got.enum == atom.enum


def test_pure_numpy_types_refuses_enum_and_time_atoms(read_file):
    for name, cls in (("t4", "H5T_TIME"), ("enum_be", "H5T_ENUM"), ("vlen_f8", "H5T_VLEN")):
        with h5.dataset_type(read_file, name) as tid:
            with pytest.raises(TypeError, match=class_msg(cls)):
                kitcore.atom_from_hdf5_type(tid, pure_numpy_types=True)


def test_nested_description(read_file):
    with h5.dataset_type(read_file, "nested") as tid:
        desc = kitcore.hdf5_to_np_nested_type(tid)
    assert list(desc) == ["a", "b", "e"]
    assert isinstance(desc["a"], Col) and desc["a"].atom == Atom("int32")
    assert (desc["a"]._v_pos, desc["a"]._v_offset) == (0, 0)
    assert desc["e"].atom == Atom("uint16", shape=(2,)) and desc["e"]._v_offset == 15
    nested = desc["b"]
    assert isinstance(nested, dict) and nested["_v_pos"] == 1 and nested["_v_offset"] == 4
    assert nested["c"].atom == Atom("float64") and nested["d"].atom == Atom("string", itemsize=3)
    assert (nested["c"]._v_pos, nested["d"]._v_pos, nested["d"]._v_offset) == (0, 1, 8)


def test_nested_description_of_empty_compound():
    with h5.owned_type(h5.lib.H5Tcreate(h5.H5T_COMPOUND, 8)) as tid:
        assert kitcore.hdf5_to_np_nested_type(tid) == {}


def test_compound_keeps_offsets_and_size():
    # A record with a hole and trailing padding comes back with the same layout.
    with h5.owned_type(h5.lib.H5Tcreate(h5.H5T_COMPOUND, 24)) as tid:
        h5.check(h5.lib.H5Tinsert(tid, b"x", 0, kitcore.H5T_STD_I16))
        h5.check(h5.lib.H5Tinsert(tid, b"y", 8, kitcore.H5T_IEEE_F64))
        dtype, shape = kitcore.hdf5_to_np_ext_type(tid, qnparams={"X": 1})
    assert dtype == np.dtype({"names": ["x", "y"], "formats": ["i2", "f8"], "offsets": [0, 8],
                              "itemsize": 24})


def test_array_extent_above_int32():
    # Extents are 64-bit: 2**31 is not shown as a negative number.
    with h5.owned_type(h5.make_array_type(kitcore.H5T_STD_U8, [2 ** 31])) as tid:
        assert kitcore.hdf5_to_np_ext_type(tid) == ("u1", (2 ** 31,))


def test_invalid_identifier_is_named_by_its_class():
    with pytest.raises(TypeError, match=class_msg("H5T_NO_CLASS")):
        kitcore.hdf5_to_np_ext_type(-1)


# ---------------------------------------------------------------- enumerations

def test_load_enum_of_a_big_endian_type(read_file):
    with h5.dataset_type(read_file, "enum_be") as tid:
        enum, dtype = kitcore.load_enum(tid)
    assert enum == Enum({"a": 1, "b": -2}) and dtype == np.dtype("int16")
    assert [type(v) for _, v in enum] == [np.int16, np.int16]


def test_get_type_enum_reaches_through_arrays_and_vlens():
    with h5.owned_type(h5.lib.H5Tenum_create(kitcore.H5T_STD_U8)) as e:
        for name, value in ((b"p", 3), (b"q", 4)):
            h5.check(h5.lib.H5Tenum_insert(e, name, ctypes.byref(ctypes.c_uint8(value))))
        with h5.owned_type(h5.lib.H5Tvlen_create(e)) as v, \
                h5.owned_type(h5.make_array_type(v, [2])) as a:
            with h5.owned_type(kitcore.get_type_enum(a)) as native:
                assert h5.lib.H5Tequal(native, e) > 0
            assert kitcore.load_enum(a) == (Enum({"p": 3, "q": 4}), np.dtype("uint8"))


def test_enum_errors(read_file):
    with pytest.raises(TypeError, match="^enumerated values can not be stored using the given type$"):
        kitcore.get_type_enum(kitcore.H5T_STD_I32)
    with pytest.raises(HDF5ExtError) as info:
        kitcore.get_type_enum(-1)
    assert info.value.args == ("failed to get class of HDF5 type",)
    with h5.owned_type(h5.lib.H5Tenum_create(kitcore.H5T_STD_I8)) as e:
        with pytest.raises(TypeError, match="byteorder"):
            kitcore.enum_from_hdf5(e, 1)
        assert kitcore.enum_from_hdf5(e, None) == (Enum({}), np.dtype("int8"))


# ================================================================ writing direction
#
# name, atom, byte order, the type h5dump shows, the dtype h5py reads (None: h5py has none).

EA = EnumAtom({"off": 0, "on": 1, "broken": -3}, "on", Atom("int16"))
WRITE_CASES = [
    *[("%s_%s" % (t, o), Atom(t), o, "H5T_STD_%s%s%s" % ("U" if t[0] == "u" else "I",
                                                        t.lstrip("uint"), o[0].upper() + "E"),
       ("|" if np.dtype(t).itemsize == 1 else "<" if o == "little" else ">") + np.dtype(t).str[1:])
      for t in ("int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64")
      for o in ("little", "big")],
    ("float32_big", Atom("float32"), "big", "H5T_IEEE_F32BE", ">f4"),
    ("float64_little", Atom("float64"), "little", "H5T_IEEE_F64LE", "<f8"),
    ("float16_little", Atom("float16"), "little", h5dump_float16("little"), "<f2"),
    ("float16_big", Atom("float16"), "big", h5dump_float16("big"), ">f2"),
    ("float128", Atom("float128"), "little", "128-bit little-endian floating-point", "<f16"),
    ("complex64_big", Atom("complex64"), "big",
     'H5T_COMPOUND { H5T_IEEE_F32BE "r"; H5T_IEEE_F32BE "i"; }', ">c8"),
    ("complex128_little", Atom("complex128"), "little",
     'H5T_COMPOUND { H5T_IEEE_F64LE "r"; H5T_IEEE_F64LE "i"; }', "<c16"),
    ("complex256", Atom("complex256"), "little", "H5T_COMPOUND {", "<c32"),
    # Time types keep the machine's order whatever is asked.
    ("time32_big", Atom("time32"), "big", "H5T_TIME", None),
    ("time64_big", Atom("time64"), "big", "H5T_TIME", None),
    ("string10", Atom("string", itemsize=10), "big",
     "H5T_STRING { STRSIZE 10; STRPAD H5T_STR_NULLTERM; CSET H5T_CSET_ASCII; CTYPE H5T_C_S1; }",
     "|S10"),
    ("bool", Atom("bool"), "big", "H5T_STD_B8" + ("LE" if NATIVE == "<" else "BE"), "|u1"),
    ("enum_big", EA, "big",
     'H5T_ENUM { H5T_STD_I16BE; "on" 1; "off" 0; "broken" -3; }', ">i2"),
    ("enum_little", EA, "little",
     'H5T_ENUM { H5T_STD_I16LE; "on" 1; "off" 0; "broken" -3; }', "<i2"),
    ("int16_3x4", Atom("int16", shape=(3, 4)), "big", "H5T_ARRAY { [3][4] H5T_STD_I16BE }",
     [">i2", [3, 4]]),
    ("enum_shape", EnumAtom({"a": 7, "b": 9}, "b", Atom("uint32"), shape=(2,)), "big",
     'H5T_ARRAY { [2] H5T_ENUM { H5T_STD_U32BE; "b" 9; "a" 7; } }', [">u4", [2]]),
]

NESTED_DTYPES = {
    "nested_big": np.dtype([("a", ">i4"), ("n", [("c", ">f8"), ("d", "S3")]), ("e", ">u2", (2,))]),
    "nested_deep": np.dtype([("x", "<c16"), ("n", [("m", [("deep", "<u2", (2, 3))]), ("s", "S1")])]),
}


def normalise(text):
    return re.sub(r"\s+", " ", text).strip()


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """The file with every written type committed as "<case name>", its h5dump header and what
    h5py reads back."""
    path = tmp_path_factory.mktemp("typemap") / "write.h5"
    with h5.h5file(path, "w") as fid:
        for name, atom, order, _, _ in WRITE_CASES:
            with h5.owned_type(kitcore.atom_to_hdf5_type(atom, order)) as tid:
                h5.check(h5.lib.H5Tcommit2(fid, name.encode(), tid, 0, 0, 0), name)
        for name, dtype in NESTED_DTYPES.items():
            desc, order = descr_from_dtype(dtype)
            byteorder = {"<": "little", ">": "big", "|": "irrelevant", "=": sys.byteorder}[order]
            with h5.owned_type(kitcore.create_nested_type(desc, byteorder)) as tid:
                h5.check(h5.lib.H5Tcommit2(fid, name.encode(), tid, 0, 0, 0), name)
        assert h5.open_objects(fid) == 1
    dump = normalise(h5dump(path, "-H"))
    seen = h5py_json("""
        import sys, json, h5py
        out = {}
        with h5py.File(sys.argv[1], "r") as f:
            for name in f:
                try:
                    dt = f[name].dtype
                except TypeError:
                    out[name] = None
                    continue
                enum = h5py.check_enum_dtype(dt.base)
                out[name] = {"repr": repr(dt),
                             "str": dt.base.str, "shape": list(dt.shape),
                             "enum": {k: int(v) for k, v in enum.items()} if enum else None}
        print(json.dumps(out))
    """, path)
    return path, dump, seen


@pytest.mark.parametrize("case", WRITE_CASES, ids=[c[0] for c in WRITE_CASES])
def test_written_type_in_h5dump(written, case):
    name, _, _, shown, _ = case
    _, dump, _ = written
    assert 'DATATYPE "%s" %s' % (name, normalise(shown)) in dump


@pytest.mark.parametrize("case", WRITE_CASES, ids=[c[0] for c in WRITE_CASES])
def test_written_type_read_by_h5py(written, case):
    name, atom, _, _, expected = case
    _, _, seen = written
    if expected is None:
        assert seen[name] is None
        return
    got = seen[name]
    if isinstance(expected, list):
        assert (got["str"], got["shape"]) == (expected[0], expected[1])
    else:
        assert (got["str"], got["shape"]) == (expected, [])
    if isinstance(atom, EnumAtom):
        # Values in the base type's byte order: h5py sees the true numbers.
        assert got["enum"] == {k: int(v) for k, v in atom.enum}


@pytest.mark.parametrize("name", list(NESTED_DTYPES))
def test_nested_type_read_by_h5py(written, name):
    path, dump, seen = written
    expected = NESTED_DTYPES[name]
    assert eval(seen[name]["repr"], {"dtype": np.dtype}) == expected
    with h5.h5file(path) as fid, h5.owned_type(h5.lib.H5Topen2(fid, name.encode(), 0)) as tid:
        back, shape = kitcore.hdf5_to_np_ext_type(tid)
    assert shape == () and back == expected.newbyteorder("=")


def test_enum_default_member_first(written):
    path, _, _ = written
    with h5.h5file(path) as fid, h5.owned_type(h5.lib.H5Topen2(fid, b"enum_big", 0)) as tid:
        atom = kitcore.atom_from_hdf5_type(tid)
    assert atom._defname == "on" and atom.enum == EA.enum and atom.base == Atom("int16")


# ---------------------------------------------------------------- writing: refusals

def fake_atom(**kw):
    base = dict(type="int32", kind="int", shape=(), itemsize=4)
    base.update(kw)
    return types.SimpleNamespace(**base)


@pytest.mark.parametrize("atom, error, pattern", [
    (fake_atom(type="decimal", kind="decimal"), TypeError, "^Invalid type for atom namespace"),
    (fake_atom(type="complex512", kind="complex"), TypeError, "^Invalid type for atom "),
    (fake_atom(type="string", kind="string", itemsize=-1), OverflowError,
     "can't convert negative value to size_t"),
    (fake_atom(type="string", kind="string", itemsize=0), HDF5ExtError, "failed to create"),
    (ReferenceAtom(), TypeError, "^Invalid type for atom ReferenceAtom"),
    (fake_atom(shape=(3, -1)), OverflowError, "^can't convert negative value to hsize_t$"),
    (fake_atom(shape=(1,) * 33), HDF5ExtError, "array type"),
])
def test_atom_to_hdf5_type_refusals(atom, error, pattern):
    with pytest.raises(error, match=pattern):
        kitcore.atom_to_hdf5_type(atom, "little")


@pytest.mark.parametrize("type_, machine", [("time32", "H5T_UNIX_D32"), ("time64", "H5T_UNIX_D64")])
@pytest.mark.parametrize("order", ["little", "big"])
def test_time_types_keep_the_machine_order(type_, machine, order):
    with h5.owned_type(kitcore.atom_to_hdf5_type(Atom(type_), order)) as tid:
        assert h5.lib.H5Tequal(tid, getattr(kitcore, machine)) > 0


def test_atom_to_hdf5_type_byteorder_argument():
    with pytest.raises(TypeError, match="byteorder"):
        kitcore.atom_to_hdf5_type(Atom("int32"), b"big")
    with pytest.raises(AttributeError):
        kitcore.atom_to_hdf5_type(Atom("int32"), None)
    with pytest.raises(HDF5ExtError, match="byte order"):
        kitcore.atom_to_hdf5_type(Atom("int32"), "sideways")
    # "irrelevant" keeps the machine's order.
    with h5.owned_type(kitcore.atom_to_hdf5_type(Atom("int32"), "irrelevant")) as tid:
        assert h5.lib.H5Tequal(tid, kitcore.H5T_STD_I32) > 0


def fake_enum(names, values, defname, base="int16"):
    return types.SimpleNamespace(dtype=np.dtype(base), _names=names, _values=values,
                                 _defname=defname, kind="enum", type="enum", shape=())


@pytest.mark.parametrize("atom, error, pattern", [
    (fake_enum(["a", "b"], np.array([1], dtype="i2"), "a"), ValueError, "one integer of 2 bytes per name"),
    (fake_enum(["a", "b"], np.array([1, 2], dtype="i8"), "a"), ValueError, "one integer of 2 bytes"),
    (fake_enum(["a", "b"], [1, 2], "a"), TypeError, "NumPy array"),
    (fake_enum(["a", "b"], np.array([1, 1], dtype="i2"), "a"), HDF5ExtError,
     "^failed to insert value into HDF5 enumerated type\n"),
    (fake_enum(["a", "a"], np.array([1, 2], dtype="i2"), "a"), HDF5ExtError,
     "^failed to insert value into HDF5 enumerated type\n"),
    (fake_enum(["a", "b"], np.array([1, 2], dtype="i2"), "zz"), ValueError, "is not in list"),
])
def test_enum_to_hdf5_refusals(atom, error, pattern):
    with pytest.raises(error, match=pattern):
        kitcore.enum_to_hdf5(atom, "big")


def test_enum_to_hdf5_byteorder_argument():
    with pytest.raises(TypeError, match="byteorder"):
        kitcore.enum_to_hdf5(EA, 0)
    with pytest.raises(AttributeError):
        kitcore.enum_to_hdf5(EA, None)


def fake_desc(names, colobjects, itemsize, offsets=(), dtype=None):
    return types.SimpleNamespace(_v_names=names, _v_colobjects=colobjects, _v_itemsize=itemsize,
                                 _v_offsets=list(offsets), _v_dtype=dtype)


def test_create_nested_type_with_and_without_offsets():
    cols = {"a": Col.from_atom(Atom("int32")), "b": Col.from_atom(Atom("float64"))}
    with h5.owned_type(kitcore.create_nested_type(
            fake_desc(["a", "b"], cols, 16, [0, 8]), "little")) as tid:
        assert kitcore.hdf5_to_np_ext_type(tid)[0] == np.dtype(
            {"names": ["a", "b"], "formats": ["<i4", "<f8"], "offsets": [0, 8], "itemsize": 16})
    packed = np.dtype([("a", "i4"), ("b", "f8")])
    with h5.owned_type(kitcore.create_nested_type(
            fake_desc(["a", "b"], cols, 12, (), packed), "big")) as tid:
        assert kitcore.hdf5_to_np_ext_type(tid)[0] == packed


def test_create_nested_type_nested_member_is_a_compound():
    desc = Description({"outer": Col.from_atom(Atom("int8"), pos=0),
                        "inner": {"x": Col.from_atom(Atom("uint16"), pos=0)}})
    with h5.owned_type(kitcore.create_nested_type(desc, "little")) as tid:
        nested = kitcore.hdf5_to_np_nested_type(tid)
    assert isinstance(nested["inner"], dict) and nested["inner"]["_v_offset"] == 1


@pytest.mark.parametrize("desc, error, pattern", [
    # A member outside the record: HDF5 refuses the insertion.
    (fake_desc(["a"], {"a": Col.from_atom(Atom("int64"))}, 4, [0]), HDF5ExtError,
     "failed to insert member ``a`` at offset 0"),
    (fake_desc(["a", "b"], {"a": Col.from_atom(Atom("int32")), "b": Col.from_atom(Atom("int32"))},
               8, [0, 2]), HDF5ExtError, "failed to insert member ``b``"),
    (fake_desc(["a"], {"a": Col.from_atom(Atom("int8"))}, -1, [0]), OverflowError,
     "can't convert negative value to size_t"),
    (fake_desc(["a"], {"a": Col.from_atom(Atom("int8"))}, 0, [0]), HDF5ExtError,
     "failed to create HDF5 compound type"),
    (fake_desc(["a"], {"a": Col.from_atom(Atom("int8"))}, 4, [-1]), OverflowError,
     "can't convert negative value to size_t"),
    (fake_desc(["a"], {"a": fake_atom(type="decimal", kind="decimal")}, 4, [0]), TypeError,
     "Invalid type for atom"),
])
def test_create_nested_type_refusals(desc, error, pattern):
    with pytest.raises(error, match=pattern):
        kitcore.create_nested_type(desc, "little")


def test_create_nested_type_names_member_by_its_text():
    # A member name whose str() cannot be taken still reaches the message as its text; run
    # apart, since a message format trusting the name's type crashes the interpreter.
    code = textwrap.dedent("""
        import types
        import vellix.kitcore as kitcore
        from vellix.description import Col
        from vellix.atom import Atom

        class Name(str):
            def __str__(self):
                raise RuntimeError("no str for this name")

        name = Name("a")
        desc = types.SimpleNamespace(_v_names=[name], _v_colobjects={"a": Col.from_atom(Atom("int64"))},
                                     _v_itemsize=4, _v_offsets=[0], _v_dtype=None)
        try:
            kitcore.create_nested_type(desc, "little")
        except kitcore.HDF5ExtError as exc:
            print(exc.args[0])
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, PYTHONPATH=ROOT))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == ("failed to insert member ``a`` at offset 0 into HDF5 compound "
                                   "type")


def test_create_nested_type_byteorder_argument():
    desc = Description({"a": Col.from_atom(Atom("int8"))})
    with pytest.raises(TypeError, match="byteorder"):
        kitcore.create_nested_type(desc, 1)
