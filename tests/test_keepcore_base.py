"""BaseCache's hit-ratio probe and sequence counter, keepcore's start-up, and the native
layout and method lists that rowcore and seekcore bind."""

import gc
import os
import pickle
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import numpy as np
import pytest

from oracles import keepcore_native as kn
from oracles.keepcore_native import Native, field, set_field
from vellix import keepcore, parameters

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def probe(nslots=4, name="probe", **counters):
    c = keepcore.BaseCache(nslots, name)
    for k, v in counters.items():
        set_field(c, k, v)
    return c, Native(c, "BaseCache")


# ---------------------------------------------------------------- module start-up


def test_module_globals():
    assert keepcore.sys is sys and keepcore.np is np
    for name in ("DISABLE_EVERY_CYCLES", "ENABLE_EVERY_CYCLES", "LOWEST_HIT_RATIO"):
        assert getattr(keepcore, name) == getattr(parameters, name)
    for name in ("NodeCache", "BaseCache", "ObjectNode", "ObjectCache", "NumCache"):
        assert isinstance(getattr(keepcore, name), type)
    assert issubclass(keepcore.NumCache, keepcore.BaseCache)
    assert issubclass(keepcore.ObjectCache, keepcore.BaseCache)


def run_python(code):
    env = dict(os.environ, PYTHONPATH=ROOT)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, cwd=ROOT, timeout=120)


def test_missing_tuning_value_fails_import():
    r = run_python("""
        import sys, types, vellix
        fake = types.ModuleType("vellix.parameters")
        fake.DISABLE_EVERY_CYCLES = 1
        fake.ENABLE_EVERY_CYCLES = 2
        sys.modules["vellix.parameters"] = fake
        try:
            import vellix.keepcore
        except ImportError as e:
            print("ImportError:", e)
    """)
    assert "ImportError: cannot import name 'LOWEST_HIT_RATIO'" in r.stdout, r.stderr


def test_second_initialisation_fails():
    r = run_python("""
        import sys, importlib
        import vellix.keepcore
        del sys.modules["vellix.keepcore"]
        try:
            importlib.import_module("vellix.keepcore")
        except ImportError as e:
            print("ImportError:", e)
    """)
    assert "cannot be initialised twice" in r.stdout, r.stderr


def test_rebound_tuning_values_reach_later_caches(monkeypatch):
    monkeypatch.setattr(keepcore, "DISABLE_EVERY_CYCLES", 7)
    monkeypatch.setattr(keepcore, "LOWEST_HIT_RATIO", 0.25)
    c = keepcore.BaseCache(3, "c")
    assert field(c, "disableeverycycles") == 7 and field(c, "lowesthitratio") == 0.25
    monkeypatch.setattr(keepcore, "ENABLE_EVERY_CYCLES", "many")
    with pytest.raises(TypeError):
        keepcore.BaseCache(3, "c")
    monkeypatch.delattr(keepcore, "ENABLE_EVERY_CYCLES")
    with pytest.raises(NameError):
        keepcore.BaseCache(3, "c")


# ---------------------------------------------------------------- construction and text forms


def test_construction_and_text_form():
    c = keepcore.BaseCache(nslots=4, name="base")
    assert len(c) == 4 and repr(c) == "<base(<class 'vellix.keepcore.BaseCache'>) (4 elements)>"
    assert field(c, "atimes").tolist() == [0] * 4 and field(c, "atimes").dtype == np.int64
    assert type(c).__doc__ == "Base class that implements automatic probing/disabling of the cache."
    with pytest.raises(TypeError, match=r"^self\.ratimes cannot be converted"):
        pickle.dumps(c)


# Each cache type names its own raw buffers, whichever way pickling reaches it.
UNPICKLABLE = [
    (lambda: keepcore.BaseCache(4, "b"), "self.ratimes"),
    (lambda: keepcore.NumCache((2, 2), np.float64, "n"), "self.ratimes,self.rcache,self.rkeys"),
    (lambda: keepcore.ObjectCache(3, 100, "o"), "self.ratimes,self.rsizes"),
]
PICKLING_WAYS = {
    "dumps-0": lambda c: pickle.dumps(c, 0),
    "dumps-2": lambda c: pickle.dumps(c, 2),
    "dumps-highest": lambda c: pickle.dumps(c, pickle.HIGHEST_PROTOCOL),
    "__reduce__": lambda c: c.__reduce__(),
    "__reduce_ex__": lambda c: c.__reduce_ex__(2),
    "__setstate__": lambda c: c.__setstate__(None),
}


@pytest.mark.parametrize("make, fields", UNPICKLABLE, ids=["BaseCache", "NumCache", "ObjectCache"])
@pytest.mark.parametrize("way", PICKLING_WAYS.values(), ids=PICKLING_WAYS.keys())
def test_pickling_is_refused_naming_the_types_own_buffers(make, fields, way):
    with pytest.raises(TypeError) as caught:
        way(make())
    assert str(caught.value) == fields + " cannot be converted to a Python object for pickling"


@pytest.mark.parametrize("args, kwargs, exc", [
    ((-1, "n"), {}, ValueError),
    ((1.0, "n"), {}, TypeError),
    ((1,), {}, TypeError),
    ((1, "n", 2), {}, TypeError),
    ((1,), {"nom": "n"}, TypeError),
    ((1, "n"), {"name": "m"}, TypeError),
])
def test_bad_construction_raises(args, kwargs, exc):
    with pytest.raises(exc):
        keepcore.BaseCache(*args, **kwargs)


def test_negative_message():
    with pytest.raises(ValueError, match=r"^Negative number \(-1\) of slots!$"):
        keepcore.BaseCache(-1, "n")


def test_no_slots():
    c = keepcore.BaseCache(0, "z")
    assert len(c) == 0 and c.couldenablecache() == 0
    assert field(c, "setcount") == 0


# ---------------------------------------------------------------- the probe


def test_measures_only_after_nslots_sets():
    c, n = probe(4, containscount=1)
    for setcount in range(1, 5):
        set_field(c, "setcount", setcount)
        assert n.checkhitratio() == 1
        assert field(c, "nprobes") == 0.0
    set_field(c, "setcount", 5)
    assert n.checkhitratio() == 1 and field(c, "nprobes") == 1.0
    assert (field(c, "setcount"), field(c, "containscount")) == (0, 0)


def test_measurement_without_lookups_raises():
    c, n = probe(2, setcount=3)
    with pytest.raises(ZeroDivisionError, match="^float division$"):
        n.checkhitratio()
    assert field(c, "nprobes") == 1.0 and field(c, "setcount") == 3


@pytest.mark.parametrize("hits, lookups, lowest, disabled", [
    (3, 5, 0.6, 0),   # ratio equal to the threshold stays enabled
    (2, 5, 0.6, 1),   # below it disables
    (5, 5, float("nan"), 0),  # NaN compares false
])
def test_disable_decision(hits, lookups, lowest, disabled):
    c, n = probe(1, setcount=2, getcount=hits, containscount=lookups, disableeverycycles=1,
                 enableeverycycles=100, lowesthitratio=lowest)
    assert n.checkhitratio() == 1 - disabled
    assert field(c, "iscachedisabled") == disabled
    assert field(c, "hitratio") == hits / lookups


def test_forced_enable_overrides_same_measurement():
    c, n = probe(1, setcount=2, getcount=0, containscount=1, disableeverycycles=1,
                 enableeverycycles=1)
    assert n.checkhitratio() == 1 and field(c, "iscachedisabled") == 0


def test_disabled_cache_counts_cycles_until_reenabled():
    c, n = probe(1, iscachedisabled=1, disableeverycycles=2, enableeverycycles=3)
    for expected in (0, 0, 1):
        set_field(c, "setcount", 2)
        set_field(c, "containscount", 1)
        assert n.checkhitratio() == expected
    assert field(c, "disablecyclecount") == 3 and field(c, "enablecyclecount") == 0


def test_couldenablecache_on_disabled_cache():
    c, n = probe(3, iscachedisabled=1)
    assert [c.couldenablecache() for _ in range(4)] == [0, 0, 1, 0]
    assert field(c, "setcount") == 4 and field(c, "setcountcounted") == 1


def test_couldenablecache_counts_the_coming_set_once():
    nc = keepcore.NumCache((2, 1), np.int64, "nc")
    assert nc.couldenablecache() == 1 and field(nc, "setcount") == 1
    nc.setitem(1, np.ones(1, np.int64), 0)
    assert field(nc, "setcount") == 1 and field(nc, "setcountcounted") == 0


def test_sequence_counter_restarts_without_overflow():
    c, n = probe(3, seqn=2**63 - 2)
    assert n.incseqn() == 2**63 - 1
    assert n.incseqn() == 1
    assert field(c, "atimes").tolist() == [sys.maxsize] * 3
    assert n.incseqn() == 2


# ---------------------------------------------------------------- native layout


def test_instance_sizes_match_the_header():
    assert keepcore.BaseCache.__basicsize__ == kn.BASE_SIZE
    assert keepcore.NumCache.__basicsize__ == kn.NUM_SIZE
    assert keepcore.ObjectCache.__basicsize__ == kn.OBJ_SIZE
    assert keepcore.ObjectNode.__basicsize__ == kn.NODE_SIZE
    assert keepcore.NodeCache.__basicsize__ == kn.NODECACHE_SIZE


def test_objects_point_at_their_types_list():
    objs = {"BaseCache": keepcore.BaseCache(1, "b"),
            "NumCache": keepcore.NumCache((1, 1), np.int8, "n"),
            "ObjectCache": keepcore.ObjectCache(1, 1, "o"),
            "NodeCache": keepcore.NodeCache(1)}
    for typename, obj in objs.items():
        assert field(obj, "vtab") == kn.table_address(typename)
    # the derived lists start with BaseCache's entries
    base = kn.table_address("BaseCache")
    for typename in ("NumCache", "ObjectCache"):
        table = kn.table_address(typename)
        for i in range(3):
            assert (kn.ctypes.c_void_p.from_address(table + i * kn.PTR).value
                    == kn.ctypes.c_void_p.from_address(base + i * kn.PTR).value)


def test_fields_read_through_the_layout():
    c = keepcore.NumCache((5, 6), np.int16, "lay")
    assert (field(c, "itemsize"), field(c, "slotsize"), field(c, "nslots")) == (2, 6, 5)
    assert field(c, "rcache") == field(c, "cachedata").ctypes.data
    assert field(c, "rkeys") == field(c, "cachekeys").ctypes.data
    assert field(c, "ratimes") == field(c, "atimes").ctypes.data
    assert field(c, "name") == "lay" and field(c, "slotdict") == {}
    o = keepcore.ObjectCache(3, 77, "o")
    assert (field(o, "maxcachesize"), field(o, "maxobjsize")) == (77, 77)
    assert field(o, "rsizes") == field(o, "sizes").ctypes.data
    assert field(o, "slotnodes") == [None] * 3 and field(o, "keynodes") == {}
    node = keepcore.ObjectNode("k", "v", 9)
    assert (field(node, "key"), field(node, "obj"), field(node, "nslot")) == ("k", "v", 9)


PROBE_SOURCE = r"""
#include "vellix/keepcore.h"
#include <cstring>

namespace kc = vx::keepcore;
static kc::Types types;

// Stores `row` (bytes) under `key` and reads it back the way rowcore does.
static PyObject* roundtrip(PyObject*, PyObject* args) {
    PyObject* cache; long long key; Py_buffer row;
    if (!PyArg_ParseTuple(args, "OLy*", &cache, &key, &row)) return nullptr;
    if (!PyObject_TypeCheck(cache, types.NumCache)) {
        PyBuffer_Release(&row);
        PyErr_SetString(PyExc_TypeError, "not a NumCache");
        return nullptr;
    }
    auto* c = reinterpret_cast<kc::NumCacheObject*>(cache);
    const kc::NumCacheMethods* m = kc::numcache_methods(c);
    long long rowbytes = c->slotsize * c->itemsize;
    if (row.len != rowbytes) {
        PyBuffer_Release(&row);
        PyErr_SetString(PyExc_ValueError, "row size");
        return nullptr;
    }
    int64_t miss = m->getslot_(c, key);
    int64_t stored = m->setitem_(c, key, row.buf, 0);
    PyBuffer_Release(&row);
    if (stored == 0 && PyErr_Occurred()) return nullptr;
    int64_t hit = m->getslot_(c, key);
    PyObject* out = PyBytes_FromStringAndSize(nullptr, rowbytes);
    if (!out) return nullptr;
    PyObject* none = m->getitem_(c, hit, PyBytes_AS_STRING(out), 0);
    if (!none) { Py_DECREF(out); return nullptr; }
    Py_DECREF(none);
    int sametable = m == types.numcache_methods &&
                    m->base.checkhitratio == types.basecache_methods->checkhitratio &&
                    m->base.incseqn == types.basecache_methods->incseqn;
    return Py_BuildValue("(LLLNi)", (long long)miss, (long long)stored, (long long)hit, out,
                         sametable);
}

static PyMethodDef methods[] = {{"roundtrip", roundtrip, METH_VARARGS, nullptr},
                               {nullptr, nullptr, 0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "kcprobe", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_kcprobe(void) {
    if (kc::import_types(types) < 0) return nullptr;
    return PyModule_Create(&def);
}
"""


@pytest.fixture(scope="module")
def kcprobe_dir(tmp_path_factory):
    if shutil.which("g++") is None:
        pytest.skip("needs a C++ compiler")
    d = tmp_path_factory.mktemp("kcprobe")
    src = d / "kcprobe.cpp"
    src.write_text(PROBE_SOURCE)
    target = d / ("kcprobe" + sysconfig.get_config_var("EXT_SUFFIX"))
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run(["g++", "-std=c++20", "-shared", "-fPIC", "-Wall", "-Wextra", "-Werror",
                    "-I", os.path.join(ROOT, "modules", "include"), "-I", os.path.join(ROOT, "include"),
                    "-I", sysconfig.get_paths()["include"], str(src), "-o", str(target)],
                   check=True, env=env, timeout=300)
    return d


def test_header_binds_types_for_another_module(kcprobe_dir):
    tmp_path = kcprobe_dir
    sys.path.insert(0, str(tmp_path))
    try:
        import kcprobe
    finally:
        sys.path.remove(str(tmp_path))
    c = keepcore.NumCache((4, 3), np.int32, "probe")
    row = np.array([1, -2, 3], np.int32).tobytes()
    assert kcprobe.roundtrip(c, 42, row) == (-1, 0, 0, row, 1)
    with pytest.raises(TypeError):
        kcprobe.roundtrip(keepcore.ObjectCache(1, 1, "o"), 1, row)


# A keepcore from another build: the importing module refuses to start.
@pytest.mark.parametrize("tamper, expected", [
    ("keepcore.NumCache = keepcore.BaseCache",
     "ValueError: vellix.keepcore.NumCache size changed, may indicate binary incompatibility."),
    ("keepcore.ObjectCache = 3", "TypeError: vellix.keepcore.ObjectCache is not a type object"),
    ("class N(keepcore.NumCache):\n    __vx_native_methods__ = 1\nkeepcore.NumCache = N",
     "ImportError: native method list of vellix.keepcore.NumCache is not a capsule"),
    ("class N(keepcore.NodeCache):\n"
     "    __vx_native_methods__ = keepcore.BaseCache.__vx_native_methods__\n"
     "keepcore.NodeCache = N",
     "ImportError: native method list of vellix.keepcore.NodeCache has wrong signature "
     "(expected vellix.keepcore.NodeCacheMethods, got vellix.keepcore.BaseCacheMethods)"),
])
def test_header_refuses_another_build(kcprobe_dir, tamper, expected):
    code = "import sys\nsys.path.insert(0, %r)\nfrom vellix import keepcore\n%s\n" \
           "try:\n    import kcprobe\nexcept Exception as exc:\n" \
           "    print(type(exc).__name__ + ': ' + str(exc))\n" % (str(kcprobe_dir), tamper)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=ROOT), timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith(expected), proc.stdout


# ---------------------------------------------------------------- garbage collection


class Witness:
    dropped = 0

    def __del__(self):
        Witness.dropped += 1


def cycles():
    def numcache():
        holder = [Witness()]
        holder.append(keepcore.NumCache((2, 2), np.float64, holder))

    def basecache():
        holder = [Witness()]
        holder.append(keepcore.BaseCache(2, holder))

    def objectcache():
        holder = [Witness()]
        c = keepcore.ObjectCache(2, 10, "cy")
        c.setitem("self", holder, 1)
        holder.append(c)

    def objectnode():
        holder = [Witness()]
        holder.append(keepcore.ObjectNode("k", holder, 0))

    def nodecache():
        holder = [Witness()]
        c = keepcore.NodeCache(2)
        c["/self"] = holder
        holder.append(c)

    return [numcache, basecache, objectcache, objectnode, nodecache]


@pytest.mark.parametrize("make", cycles(), ids=lambda f: f.__name__)
def test_reference_cycles_are_collected(make):
    gc.collect()
    before = Witness.dropped
    make()
    gc.collect()
    assert Witness.dropped == before + 1
