"""kitcore's native functions, called through their capsules in `capi_table` exactly as other
extension modules call them, and the shared header that binds them."""

import ctypes
import os
import subprocess
import sys
import sysconfig
import textwrap

import numpy as np
import pytest

import vellix.kitcore as kitcore
from oracles import kit_hdf5 as h5
from vellix.atom import Atom

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

cstr_to_pystr = h5.capi("cstr_to_pystr", ctypes.py_object, ctypes.c_char_p)
malloc_dims = h5.capi("malloc_dims", ctypes.c_void_p, ctypes.py_object)
# get_native_type may run without the interpreter lock: call it that way.
get_native_type = h5.capi("get_native_type", h5.hid_t, h5.hid_t, python=False)


# ---------------------------------------------------------------- cstr_to_pystr

@pytest.mark.parametrize("raw, text", [(b"", ""), ("\u00e9".encode(), "\u00e9"),
                                       (b"plain", "plain"), ("\u20ac1".encode(), "\u20ac1")])
def test_cstr_to_pystr(raw, text):
    assert cstr_to_pystr(raw) == text


def test_cstr_to_pystr_empty_is_the_shared_empty_str():
    assert cstr_to_pystr(b"") is ""  # noqa: F632 (identity is the point)


def test_cstr_to_pystr_invalid_utf8():
    with pytest.raises(UnicodeDecodeError):
        cstr_to_pystr(b"a\xffb")


# ---------------------------------------------------------------- malloc_dims

def dims_of(seq):
    address = malloc_dims(seq)
    if address is None:
        return None
    try:
        return list((ctypes.c_uint64 * len(seq)).from_address(address))
    finally:
        h5.libc.free(address)


@pytest.mark.parametrize("seq, expected", [
    ((2, 5), [2, 5]),
    ([7], [7]),
    ([2 ** 40, 3], [2 ** 40, 3]),          # 64-bit extents, never cut to 32 bits
    ([2 ** 64 - 1], [2 ** 64 - 1]),
    (np.array([4, 6], dtype=np.int64), [4, 6]),
    ([np.uint8(9), True], [9, 1]),
])
def test_malloc_dims(seq, expected):
    assert dims_of(seq) == expected


def test_malloc_dims_empty_sequence_is_null_without_exception():
    assert malloc_dims([]) is None
    assert malloc_dims(()) is None


@pytest.mark.parametrize("seq, error, message", [
    ([3, -1], OverflowError, "^can't convert negative value to hsize_t$"),
    ([1.5], TypeError, None),
    (["3"], TypeError, None),
    ([2 ** 64], OverflowError, None),
    (5, TypeError, None),
])
def test_malloc_dims_errors(seq, error, message):
    with pytest.raises(error, match=message):
        malloc_dims(seq)


def test_malloc_dims_allocation_failure_is_memory_error():
    class Huge:
        def __len__(self):
            return sys.maxsize // 2

        def __getitem__(self, i):
            return 1
    with pytest.raises(MemoryError):
        malloc_dims(Huge())


# ---------------------------------------------------------------- get_native_type

def props(tid):
    return (h5.lib.H5Tget_class(tid), h5.lib.H5Tget_size(tid), h5.lib.H5Tget_order(tid))


NATIVE_ORDER = h5.H5T_ORDER_LE if sys.byteorder == "little" else h5.H5T_ORDER_BE


def test_half_float_gets_the_system_half_type():
    with h5.owned_type(kitcore.atom_to_hdf5_type(Atom("float16"), "big")) as half, \
            h5.owned_type(get_native_type(half)) as native:
        assert props(native) == (h5.H5T_FLOAT, 2, NATIVE_ORDER)
        assert h5.lib.H5Tget_precision(native) == 16


def test_array_of_half_floats():
    with h5.owned_type(kitcore.atom_to_hdf5_type(Atom("float16", shape=(3, 2)), "big")) as arr, \
            h5.owned_type(get_native_type(arr)) as native:
        assert h5.lib.H5Tget_class(native) == h5.H5T_ARRAY
        assert h5.array_dims(native) == (3, 2)
        with h5.owned_type(h5.lib.H5Tget_super(native)) as base:
            assert props(base) == (h5.H5T_FLOAT, 2, NATIVE_ORDER)


@pytest.mark.parametrize("make, native", [
    (lambda: h5.lib.H5Tcopy(h5.predefined("H5T_IEEE_F64BE")), "H5T_NATIVE_DOUBLE"),
    (lambda: h5.lib.H5Tcopy(h5.predefined("H5T_STD_I16BE")), "H5T_NATIVE_SHORT"),
    (lambda: h5.lib.H5Tvlen_create(h5.predefined("H5T_STD_U32BE")), None),
])
def test_native_conversions(make, native):
    with h5.owned_type(make()) as tid, h5.owned_type(get_native_type(tid)) as got:
        if native:
            assert h5.lib.H5Tequal(got, h5.predefined(native)) > 0
        else:
            with h5.owned_type(h5.lib.H5Tget_super(got)) as base:
                assert h5.lib.H5Tequal(base, h5.predefined("H5T_NATIVE_UINT")) > 0


@pytest.mark.parametrize("make", [
    lambda: h5.lib.H5Tcopy(h5.predefined("H5T_C_S1")),
    lambda: h5.lib.H5Tcopy(h5.predefined("H5T_UNIX_D64BE")),
    lambda: h5.lib.H5Tcopy(h5.predefined("H5T_STD_B16BE")),
    lambda: h5.lib.H5Tcopy(h5.predefined("H5T_STD_REF_OBJ")),
    lambda: kitcore.atom_to_hdf5_type(Atom("complex128", shape=(2,)), "big"),  # array of compound
])
def test_copied_types(make):
    with h5.owned_type(make()) as tid, h5.owned_type(get_native_type(tid)) as got:
        assert got != tid and h5.lib.H5Tequal(got, tid) > 0


def test_invalid_type_is_negative():
    assert get_native_type(-1) < 0


# ---------------------------------------------------------------- binding from C++

CONSUMER = r"""
#include "vellix/capi.h"
static int exec_consumer(PyObject* m) {
    if (vx::bind_kitcore(vx::kitcore_api, vx::kCapiAll) < 0) return -1;
    vx::PyRef s(vx::kitcore_api.cstr_to_pystr("bound"));
    if (!s) return -1;
    return PyModule_AddObjectRef(m, "greeting", s.get());
}
static PyModuleDef_Slot slots[] = {{Py_mod_exec, (void*)exec_consumer}, {0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "capi_consumer", nullptr, 0, nullptr, slots,
                          nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit_capi_consumer() { return PyModuleDef_Init(&def); }
"""


@pytest.fixture(scope="module")
def consumer(tmp_path_factory):
    d = tmp_path_factory.mktemp("consumer")
    src = d / "consumer.cpp"
    src.write_text(CONSUMER)
    out = d / ("capi_consumer" + sysconfig.get_config_var("EXT_SUFFIX"))
    cmd = ["g++", "-std=c++20", "-shared", "-fPIC", "-Wall", "-Wextra", "-Werror",
           "-DNPY_NO_DEPRECATED_API=NPY_1_20_API_VERSION",
           "-I" + os.path.join(ROOT, "modules", "include"), "-I" + os.path.join(ROOT, "include"), "-I" + sysconfig.get_paths()["include"],
           "-I" + np.get_include(), "-I/usr/include/hdf5/serial", str(src), "-o", str(out)]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        pytest.fail("the consumer does not build:\n" + proc.stderr)
    return d


def import_consumer(consumer, setup=""):
    code = textwrap.dedent("""
        import sys
        sys.path.insert(0, %r)
        import vellix.kitcore as k
        %s
        try:
            import capi_consumer
        except ImportError as exc:
            print("ImportError:", exc)
        else:
            print("ok", capi_consumer.greeting)
    """) % (str(consumer), setup)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=ROOT))
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


def test_header_binds_all_four(consumer):
    assert import_consumer(consumer) == "ok bound"


def test_header_refuses_a_different_signature(consumer):
    out = import_consumer(consumer, "import ctypes\n"
                          "mk = ctypes.pythonapi.PyCapsule_New\n"
                          "mk.restype = ctypes.py_object\n"
                          "mk.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]\n"
                          "NAME = b'hsize_t *(PyObject*)'\n"
                          "k.capi_table['malloc_dims'] = mk(1, NAME, None)")
    assert out == ("ImportError: C function vellix.kitcore.malloc_dims has wrong signature "
                   "(expected hsize_t *(PyObject *), got hsize_t *(PyObject*))")


def test_header_refuses_a_missing_function(consumer):
    out = import_consumer(consumer, "del k.capi_table['load_reference']")
    assert out == "ImportError: vellix.kitcore does not export expected C function load_reference"


def test_header_refuses_a_function_that_is_not_a_capsule(consumer):
    out = import_consumer(consumer, "k.capi_table['get_native_type'] = id")
    assert out == "ImportError: C function vellix.kitcore.get_native_type is not a capsule"
