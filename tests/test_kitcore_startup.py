"""kitcore's start-up: module values, type maps, the native function table, filter
registration, library versions and compressor queries."""

import os
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pytest

import vellix.kitcore as kitcore
from oracles import kit_hdf5 as h5
from oracles.forked import in_child
from oracles.refusing_hdf5 import preload, refusing_hdf5  # noqa: F401  (a fixture)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_python(code, env=None):
    """Runs `code` in a fresh interpreter with the repository on sys.path."""
    full_env = dict(os.environ, PYTHONPATH=ROOT + os.pathsep + os.path.join(ROOT, "tests"))
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=full_env, timeout=120)


# ---------------------------------------------------------------- native function table

def test_capi_table_names_and_signatures():
    table = kitcore.capi_table
    assert list(table) == ["cstr_to_pystr", "get_native_type", "malloc_dims", "load_reference"]
    names = {k: repr(v).split('"')[1] for k, v in table.items()}
    assert names == {
        "cstr_to_pystr": "PyObject *(char const *)",
        "get_native_type": "hid_t (hid_t)",
        "malloc_dims": "hsize_t *(PyObject *)",
        "load_reference": "int (hid_t, hobj_ref_t *, size_t, PyArrayObject *)",
    }


# ---------------------------------------------------------------- values and type maps

def test_byte_order_and_standard_types():
    little = sys.byteorder == "little"
    assert kitcore.platform_byteorder == (0 if little else 1)
    suffix = "LE" if little else "BE"
    for name in ("STD_B8", "STD_I8", "STD_I16", "STD_I32", "STD_I64", "STD_U8", "STD_U16",
                 "STD_U32", "STD_U64", "IEEE_F32", "IEEE_F64", "UNIX_D32", "UNIX_D64"):
        assert getattr(kitcore, "H5T_" + name) == h5.predefined("H5T_" + name + suffix), name


def test_qntype_to_hdf5():
    qn = kitcore.qntype_to_hdf5
    assert list(qn) == ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64",
                        "float32", "float64", "float96", "float128", "time32", "time64"]
    assert qn["int64"] == kitcore.H5T_STD_I64 and qn["time32"] == kitcore.H5T_UNIX_D32
    assert qn["float96"] == qn["float128"] == h5.predefined("H5T_NATIVE_LDOUBLE")


def test_special_kinds_prefixes_and_class_names():
    assert kitcore.qn_special_kinds == ["complex", "string", "enum", "bool"]
    assert isinstance(kitcore.qn_special_kinds, list)
    assert list(kitcore.npext_prefixes_to_qnkinds.items()) == [
        ("S", "string"), ("b", "bool"), ("i", "int"), ("u", "uint"), ("f", "float"),
        ("c", "complex"), ("t", "time"), ("e", "enum")]
    assert kitcore.hdf5_class_to_string == {
        -1: "H5T_NO_CLASS", 0: "H5T_INTEGER", 1: "H5T_FLOAT", 2: "H5T_TIME", 3: "H5T_STRING",
        4: "H5T_BITFIELD", 5: "H5T_OPAQUE", 6: "H5T_COMPOUND", 7: "H5T_REFERENCE",
        8: "H5T_ENUM", 9: "H5T_VLEN", 10: "H5T_ARRAY"}
    assert 11 not in kitcore.hdf5_class_to_string


@pytest.mark.parametrize("alias, name", [
    ("QNTypeToHDF5", "qntype_to_hdf5"),
    ("QNSpecialKinds", "qn_special_kinds"),
    ("NPExtPrefixesToQNKinds", "npext_prefixes_to_qnkinds"),
    ("HDF5ClassToString", "hdf5_class_to_string"),
])
def test_aliases_are_the_same_objects(alias, name):
    assert getattr(kitcore, alias) is getattr(kitcore, name)


def test_imported_names():
    import vellix.atom, vellix.description, vellix.exceptions, vellix.misc.enum, vellix.utils
    assert kitcore.np is np and kitcore.zlib is zlib and kitcore.zlib_imported is True
    assert kitcore.os is os and kitcore.sys is sys
    assert kitcore.Atom is vellix.atom.Atom and kitcore.EnumAtom is vellix.atom.EnumAtom
    assert kitcore.ReferenceAtom is vellix.atom.ReferenceAtom
    assert kitcore.check_file_access is vellix.utils.check_file_access
    assert kitcore.Enum is vellix.misc.enum.Enum
    assert kitcore.HDF5ExtError is vellix.exceptions.HDF5ExtError
    assert kitcore.Description is vellix.description.Description
    assert kitcore.Col is vellix.description.Col
    assert kitcore.sctypeDict is np.sctypeDict
    assert kitcore.vellix is sys.modules["vellix"]


def test_dump_h5_backtrace_installed_as_static_method():
    from vellix.exceptions import HDF5ExtError
    assert isinstance(HDF5ExtError.__dict__["_dump_h5_backtrace"], staticmethod)
    assert HDF5ExtError._dump_h5_backtrace is kitcore._dump_h5_backtrace
    assert isinstance(HDF5ExtError._dump_h5_backtrace(), list)


def test_module_cannot_start_twice():
    # Forgetting the loaded module makes the next import run the module's start-up again.
    code = ("import importlib, sys\n"
            "import vellix.kitcore\n"
            "del sys.modules['vellix.kitcore']\n"
            "try:\n    importlib.import_module('vellix.kitcore')\n"
            "except ImportError as e:\n    print('refused', e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60, env=dict(os.environ, PYTHONPATH=ROOT))
    assert "refused" in out.stdout and "twice" in out.stdout, (out.stdout, out.stderr)


# ---------------------------------------------------------------- filters and libraries

@pytest.mark.parametrize("filter_id", [32001, 32026, 305, 307])
def test_filters_registered(filter_id):
    assert h5.lib.H5Zfilter_avail(filter_id) > 0


def test_blosc_versions_are_those_of_the_linked_libraries():
    import blosc2
    for pair in (kitcore.blosc_version, kitcore.blosc2_version):
        assert isinstance(pair, tuple) and len(pair) == 2
        assert all(type(s) is str for s in pair)
        assert pair[1].startswith("$Date:: ")
    # kitcore links the very libblosc2 the blosc2 wheel ships.
    assert kitcore.blosc2_version[0] == blosc2.blosclib_version.split(" ")[0]
    assert kitcore.blosc_version[0].startswith("1.")


def test_glue_versions():
    assert kitcore.lzo_version == ("2.10", "Mar 01 2017")
    version, date = kitcore.bzip2_version
    import bz2  # noqa: F401  (the codec the glue module links is the system's libbz2)
    assert version[0].isdigit() and "," not in version and date


@pytest.mark.parametrize("name, slot", [
    ("lzo", "lzo_version"), ("bzip2", "bzip2_version"),
    ("blosc", "blosc_version"), ("blosc:lz4", "blosc_version"),
    ("blosc2", "blosc2_version"), ("blosc2:zstd", "blosc2_version"),
])
def test_which_lib_version_of_filters(name, slot):
    pair = getattr(kitcore, slot)
    assert kitcore.which_lib_version(name) == (pair, pair[0], pair[1])


def test_which_lib_version_hdf5_and_zlib():
    number, text, date = kitcore.which_lib_version("hdf5")
    major, minor, release = map(int, text.split("."))
    assert number == major * 65536 + minor * 256 + release and date is None
    assert text == kitcore.get_hdf5_version()
    assert kitcore.which_lib_version(name="zlib") == (1, zlib.ZLIB_VERSION, None)


def test_which_lib_version_errors():
    with pytest.raises(ValueError) as info:
        kitcore.which_lib_version("zstd")
    assert str(info.value) == (
        "asked version of unsupported library ``zstd``; supported library names are "
        "``('hdf5', 'zlib', 'lzo', 'bzip2', 'blosc', 'blosc2')``")
    with pytest.raises(TypeError):
        kitcore.which_lib_version(b"hdf5")
    with pytest.raises(AttributeError):
        kitcore.which_lib_version(None)


def test_compressor_lists_and_names():
    import blosc
    import blosc2
    assert kitcore.blosc_compressor_list()[0] == "blosclz"
    assert set(blosc.compressor_list()) <= set(kitcore.blosc_compressor_list())
    names2 = kitcore.blosc2_compressor_list()
    assert names2[0] == "blosclz" and "zstd" in names2
    for name in blosc.compressor_list():
        code = blosc.name_to_code(name)
        assert kitcore.blosc_compcode_to_compname_(code) == name
    assert kitcore.blosc2_compcode_to_compname_(blosc2.Codec.ZSTD.value) == "zstd"
    for fn in (kitcore.blosc_compcode_to_compname_, kitcore.blosc2_compcode_to_compname_):
        assert fn(99) == "unknown (report this to developers)"
        with pytest.raises(TypeError):
            fn("zstd")
        with pytest.raises(OverflowError):
            fn(2 ** 40)


def test_complib_info():
    for info, names in ((kitcore.blosc_get_complib_info_(), kitcore.blosc_compressor_list()),
                        (kitcore.blosc2_get_complib_info_(), kitcore.blosc2_compressor_list())):
        assert list(info) == [n for n in names if n in info]
        assert info["zstd"][0] == "Zstd" and info["lz4"][0] == "LZ4"
        assert all(type(a) is str and type(b) is str for a, b in info.values())


# In a child: the libraries keep the pools of worker threads these counts start, and a process
# with threads is no longer forked for the tests that run in children.
@in_child
def test_blosc_thread_counts():
    old = kitcore.set_blosc_max_threads(4)
    try:
        assert kitcore.set_blosc_max_threads(1) == 4
    finally:
        kitcore.set_blosc_max_threads(old)
    old2 = kitcore.set_blosc2_max_threads(3)
    try:
        # Cut to 16 bits: 65537 asks for one thread.
        assert kitcore.set_blosc2_max_threads(nthreads=65537) == 3
        assert kitcore.set_blosc2_max_threads(2) == 1
    finally:
        kitcore.set_blosc2_max_threads(old2)
    with pytest.raises(TypeError):
        kitcore.set_blosc_max_threads(1.5)
    with pytest.raises(OverflowError):
        kitcore.set_blosc_max_threads(2 ** 40)


# ---------------------------------------------------------------- glue modules

GLUE_STUB = """
import sys, types, warnings
glue = types.ModuleType("vellix._lzo_glue")
def register_():
    {body}
glue.register_ = register_
sys.modules["vellix._lzo_glue"] = glue
warnings.simplefilter("always")
with warnings.catch_warnings(record=True) as caught:
    try:
        import vellix.kitcore as k
    except Exception as exc:
        print("IMPORT-FAILED", type(exc).__name__, exc)
        raise SystemExit(0)
print("LZO", k.lzo_version)
print("BZIP2", k.bzip2_version is not None)
for w in caught:
    print("WARNING", w.category.__name__, w.message)
"""


def test_glue_register_raising_is_a_missing_module_with_a_warning():
    proc = run_python(GLUE_STUB.format(body="raise RuntimeError('no codec here')"))
    assert proc.returncode == 0, proc.stderr
    assert "LZO None" in proc.stdout and "BZIP2 True" in proc.stdout
    assert "WARNING RuntimeWarning vellix._lzo_glue.register_() failed (no codec here)" in proc.stdout


@pytest.mark.parametrize("body", ["return None", "raise ImportError('gone')"])
def test_glue_without_codec_gives_none(body):
    proc = run_python(GLUE_STUB.format(body=body))
    assert proc.returncode == 0, proc.stderr
    assert "LZO None" in proc.stdout and "WARNING" not in proc.stdout


def test_glue_registration_refused_by_hdf5_fails_the_import():
    # register_() answers a version but no filter 305 reached HDF5.
    proc = run_python(GLUE_STUB.format(body="return ('2.10', 'Mar 01 2017')"))
    assert proc.returncode == 0, proc.stderr
    assert "IMPORT-FAILED ImportError" in proc.stdout
    assert "lzo filter (305)" in proc.stdout


def test_blosc_registration_refused_by_hdf5_fails_the_import(refusing_hdf5):
    proc = run_python("""
        try:
            import vellix.kitcore
        except Exception as exc:
            print(type(exc).__name__, exc.args[0])
        else:
            print("imported")
    """, env={"LD_PRELOAD": preload(refusing_hdf5)})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == ("HDF5ExtError unable to register the blosc filter (32001) "
                                   "with HDF5")


def test_missing_glue_modules():
    proc = run_python("""
        import sys
        sys.modules["vellix._lzo_glue"] = None      # import raises ImportError
        sys.modules["vellix._bzip2_glue"] = None
        import vellix.kitcore as k
        print(k.lzo_version, k.bzip2_version, k.which_lib_version("lzo"))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["None", "None", "None"]


def test_import_prints_nothing():
    proc = run_python("import vellix.kitcore")
    assert proc.returncode == 0 and proc.stderr == ""
