"""vellix.seekcore's start-up and its types as other code sees them: module attributes,
the native method lists the index arrays publish, creation and collection."""

import gc
import subprocess
import sys
import weakref

import pytest

from vellix import keepcore, nodecore, seekcore


def test_module_attributes():
    for name in ("np", "HDF5ExtError", "Index", "CacheArray", "IndexArray", "LastRowArray",
                 "keysort", "_bisect_left", "_bisect_right", "_unpickle_index"):
        assert hasattr(seekcore, name), name
    from vellix.exceptions import HDF5ExtError
    assert seekcore.HDF5ExtError is HDF5ExtError
    doc = seekcore.__doc__
    assert "Classes (type extensions):" in doc and "Functions:" in doc
    assert all(n in doc for n in ("IndexArray", "CacheArray", "LastRowArray", "keysort"))
    assert seekcore.keysort.__doc__.startswith(
        "Sort array1 in-place. array2 is also sorted following the array1 order.\n\n")


def test_types_extend_array():
    for t in (seekcore.CacheArray, seekcore.IndexArray, seekcore.LastRowArray):
        assert t.__base__ is nodecore.Array
        assert t.__basicsize__ >= nodecore.Array.__basicsize__
    assert seekcore.Index.__base__ is object
    assert seekcore.CacheArray.__doc__ == "Container for keeping index caches of 1st and 2nd level."
    assert seekcore.IndexArray.__doc__ == "Container for keeping sorted and indices values."


@pytest.mark.parametrize("t,capsule", [
    (seekcore.CacheArray, "vellix.seekcore.CacheArrayMethods"),
    (seekcore.IndexArray, "vellix.seekcore.IndexArrayMethods"),
    (seekcore.LastRowArray, "vellix.nodecore.LeafMethods"),
])
def test_native_method_lists_published(t, capsule):
    cap = t.__dict__["__vx_native_methods__"]
    assert type(cap).__name__ == "PyCapsule" and ("\"%s\"" % capsule) in repr(cap)


def test_method_order():
    names = [n for n in seekcore.IndexArray.__dict__ if n.startswith(("_read", "_init", "_search", "_g_close"))]
    suffixes = ["b", "ub", "s", "us", "i", "ui", "ll", "ull", "e", "f", "d", "g"]
    assert names == (["_read_index_slice", "_init_sorted_slice", "_read_sorted_slice"]
                     + ["_search_bin_na_" + s for s in suffixes] + ["_g_close"])


def test_index_array_in_a_cycle_is_collected():
    class IA(seekcore.IndexArray):
        pass
    a = IA()
    a.me = a
    ref = weakref.ref(a)
    del a
    gc.collect()
    assert ref() is None


def test_subclass_finaliser_runs():
    seen = []

    class LR(seekcore.LastRowArray):
        def __del__(self):
            seen.append(1)
    LR()
    gc.collect()
    assert seen == [1]


def test_second_start_up_refused_in_child():
    # Forgetting the loaded module makes the next import run the module's start-up again.
    code = ("import importlib, sys\n"
            "import vellix.seekcore\n"
            "del sys.modules['vellix.seekcore']\n"
            "try:\n    importlib.import_module('vellix.seekcore')\n"
            "except ImportError as e:\n    print('refused', e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert "refused" in out.stdout, out.stderr


def test_keepcore_bound_at_import():
    # The bounds and sorted caches are keepcore's NumCache.
    assert keepcore.NumCache.__name__ == "NumCache"
