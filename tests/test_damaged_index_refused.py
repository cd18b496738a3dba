"""A chunk index read from the file's bytes (a read-only file, a version-1 B-tree) that proves
damaged refuses the dataset on every read path: once a read meets the damage, it and every
later read of the dataset raise HDF5ExtError naming the dataset and what is wrong, never
handing the dataset to HDF5 (which reads intact chunks as the fill value, or on 1.10 crashes
in its search).  Before that, a read returns only what the undamaged file holds.  Each damaged
file is read in a child process, one read path first in each."""

import json
import os
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import vellix
from vellix.atom import Atom
from vellix.exceptions import HDF5ExtError

from oracles import ROOT, run_h5py
from oracles.lookup3 import hashlittle
from test_chunk_index_bytes import Tree

SHAPE, CHUNKS, FILL = (60, 50), (4, 5), -7  # 150 chunks
ROWS, ROW_CHUNK = 5000, 16                  # a table of 313 chunks
REFUSAL = "chunk index of dataset %s is damaged"
# What one module learned of a dataset, another knows only where the helper layer is one
# shared library: tables are read by rowcore, their chunk queries answered by nodecore.
SHARED_HELPERS = any(p.name.startswith("libvellix_helpers")
                     for p in Path(vellix.__file__).parent.iterdir())


def array_values():
    return -(np.arange(SHAPE[0] * SHAPE[1], dtype="<i4").reshape(SHAPE)) - 100


def table_values():
    rows = np.zeros(ROWS, [("a", "<i4"), ("b", "<f8")])
    rows["a"] = np.arange(ROWS) * 3
    rows["b"] = np.arange(ROWS) * 0.5
    return rows


_H5PY_ARRAY = """
import ctypes, sys, h5py, numpy as np
from h5py import h5f, h5p
lib = next(ctypes.CDLL(p) for p in (l.split()[-1] for l in open("/proc/self/maps"))
           if "/libhdf5" in p and "_hl" not in p)
fcpl = h5p.create(h5p.FILE_CREATE)
fcpl.set_userblock(512)
assert lib.H5Pset_istore_k(ctypes.c_int64(fcpl.id), ctypes.c_uint(2)) >= 0
with h5py.File(h5f.create(sys.argv[1].encode(), h5f.ACC_TRUNC, fcpl=fcpl)) as f:
    d = f.create_dataset("a", shape=(60, 50), chunks=(4, 5), dtype="<i4", fillvalue=-7)
    d[...] = -(np.arange(3000, dtype="<i4").reshape(60, 50)) - 100
"""


def make_source(path, source):
    """(user block, offset size) of a good file holding /a (array) or /t (table)."""
    if source == "h5py":
        run_h5py(_H5PY_ARRAY, str(path))
        return 512, 8
    with vellix.open_file(str(path), "w") as f:
        if source == "vellix":
            a = f.create_array("/", "a", atom=Atom("int32", dflt=FILL), shape=SHAPE,
                               chunkshape=CHUNKS)
            a[...] = array_values()
        else:
            t = f.create_table("/", "t", table_values().dtype, chunkshape=(ROW_CHUNK,))
            t.append(table_values())
    return 0, 8


def _middle_leaf(t):
    return t.leaves[len(t.leaves) // 2]


def _swap_keys(raw, t):
    node = _middle_leaf(t)
    a, b = t.key(node, 1), t.key(node, 2)
    ka, kb = bytes(raw[a:a + t.keysize]), bytes(raw[b:b + t.keysize])
    raw[a:a + t.keysize], raw[b:b + t.keysize] = kb, ka


def _undefined_inner_child(raw, t):
    """An inner node's child address all ones (HDF5's "undefined"): the root's last child, or
    that of a node between the root and the leaves where the tree has one."""
    inner = [p for p, level in t.nodes if level > 0]
    node = inner[-1]
    at = t.child(node, t.entries(node) - 1)
    raw[at:at + t.osize] = b"\xff" * t.osize


def _element_offset(raw, t):
    """One byte of a chunk key's element offset (0 in every valid key)."""
    raw[t.key(_middle_leaf(t), 1) + 8 + 8 * t.rank] = 0x10


def _base_address(raw, t):
    """The superblock's base address raised by 1024: HDF5 then counts the end of the file
    1024 bytes earlier, past the last chunks.  Superblocks of version 0 and 1, and 2 (h5py's
    HDF5 writes those), whose checksum is made right again."""
    version = raw[t.ub + 8]
    at = t.ub + {0: 24, 1: 28}.get(version, 12)
    assert struct.unpack_from("<Q", raw, at)[0] == t.ub
    struct.pack_into("<Q", raw, at, t.ub + 1024)
    if version >= 2:
        end = t.ub + 12 + 4 * t.osize
        struct.pack_into("<I", raw, end, hashlittle(bytes(raw[t.ub:end])))


DAMAGES = {
    "keys-out-of-order": _swap_keys,
    "undefined-inner-child": _undefined_inner_child,
    "element-offset": _element_offset,
    "base-address": _base_address,
}

ARRAY_PATHS = ["all", "slices", "steps", "read", "coordinates", "points", "chunks"]
TABLE_PATHS = ["read", "slices", "steps", "coordinates", "where", "iterrows"]

_CHILD = """
import json, sys, warnings
import numpy as np
sys.path.insert(0, sys.argv[1])
import vellix
warnings.simplefilter("ignore")
path, node, mode, first = sys.argv[2:6]
out = []

def run(name, f):
    try:
        v = f()
        out.append([name, True, np.ascontiguousarray(v).tobytes().hex()])
    except Exception as e:
        out.append([name, False, "%s.%s: %s" % (type(e).__module__, type(e).__name__, e)])

with vellix.open_file(path, mode) as f:
    n = f.get_node(node)
    if node == "/a":
        cells = [[r, c] for r in range(0, 60, 4) for c in range(0, 50, 5)]
        paths = {
            "all": lambda: n[...],
            "slices": lambda: [n[r:r + 4, :] for r in range(0, 60, 4)],
            "steps": lambda: n[::2, ::3],
            "read": lambda: n.read(),
            "coordinates": lambda: n.read_coordinates(cells),
            "points": lambda: [n[r, c] for r, c in cells],
            "chunks": lambda: [n.read_chunk((r, c)) for r, c in cells],
        }
        after = lambda: [n.chunk_info((0, 0))[2]]
    else:
        paths = {
            "read": lambda: n.read(),
            "slices": lambda: np.concatenate([n.read(r, r + 700) for r in range(0, 5000, 700)]),
            "steps": lambda: n.read(step=3),
            "coordinates": lambda: n.read_coordinates(np.arange(0, 5000, 7)),
            "where": lambda: n.read_where("a >= 0"),
            "iterrows": lambda: [r["a"] for r in n.iterrows()],
        }
        after = lambda: [n.chunk_info((0,))[2]]
    run(first, paths[first])
    for name, f in paths.items():
        if name != first:
            run(name, f)
    run("chunk_info", after)
print(json.dumps(out))
"""


def child_reads(path, node, first, mode="r", env=None):
    proc = subprocess.run([sys.executable, "-c", _CHILD, str(ROOT), str(path), node, mode, first],
                          capture_output=True, text=True, timeout=120, cwd=str(ROOT),
                          env=dict(os.environ, **(env or {})))
    assert proc.returncode == 0, "exit %d\n%s" % (proc.returncode, proc.stderr[-3000:])
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module", params=["vellix", "h5py", "table"])
def damaged(request, tmp_path_factory):
    """(source, {damage: path}) with the good file under None."""
    where = tmp_path_factory.mktemp("refused-" + request.param)
    good = where / "good.h5"
    ub, osize = make_source(good, request.param)
    raw = good.read_bytes()
    tree = Tree(raw, ub, osize, 2 if request.param != "table" else 1)
    paths = {None: good}
    for name, damage in DAMAGES.items():
        copy = bytearray(raw)
        damage(copy, tree)
        assert copy != raw
        paths[name] = where / (name + ".h5")
        paths[name].write_bytes(bytes(copy))
    return request.param, paths


def _good_reads(source, path, first):
    return {name: (ok, value) for name, ok, value in child_reads(
        path, "/t" if source == "table" else "/a", first)}


@pytest.mark.parametrize("damage", sorted(DAMAGES))
@pytest.mark.parametrize("first", sorted(set(ARRAY_PATHS) | set(TABLE_PATHS)))
def test_a_damaged_index_is_refused_on_every_read_path(damaged, damage, first):
    """The read path tried first meets the damage (each touches every chunk) and raises, naming
    the dataset; every other path, and the chunk queries, raise after it."""
    source, paths = damaged
    node = "/t" if source == "table" else "/a"
    if first not in (TABLE_PATHS if source == "table" else ARRAY_PATHS) or first == "chunks":
        # (The chunk queries ask HDF5, never the index bytes: refused once a read proved the
        # damage, as the paths after the first are.)
        pytest.skip("no such first read for this node")
    got = child_reads(paths[damage], node, first)
    for name, ok, value in got:
        if name == "chunk_info" and source == "table" and not SHARED_HELPERS:
            continue
        assert not ok, (name, "read values from a damaged index")
        assert value.startswith("vellix.exceptions.HDF5ExtError") and REFUSAL % node in value, \
            (name, value[:600])


def test_the_undamaged_sources_read_right(damaged):
    source, paths = damaged
    node = "/t" if source == "table" else "/a"
    got = {name: (ok, value) for name, ok, value in child_reads(paths[None], node, "read")}
    if source == "table":
        assert got["read"] == (True, table_values().tobytes().hex())
        assert got["steps"] == (True, table_values()[::3].tobytes().hex())
    else:
        assert got["read"] == (True, array_values().tobytes().hex())
        assert got["steps"] == (True, array_values()[::2, ::3].tobytes().hex())
    assert all(ok for ok, _ in got.values()), got


@pytest.mark.parametrize("damage", ["keys-out-of-order", "element-offset"])
def test_reads_before_the_damage_is_met_give_the_stored_values(damaged, damage):
    """Small reads of chunks whose search never passes the damaged node read what is stored;
    the first that meets it is refused, and so is every read after it, intact chunks too."""
    source, paths = damaged
    if source == "table":
        pytest.skip("arrays only")
    script = """
import sys, json
sys.path.insert(0, sys.argv[1])
import vellix, numpy as np
out = []
with vellix.open_file(sys.argv[2]) as f:
    a = f.get_node("/a")
    for r in range(0, 60, 4):
        for c in range(0, 50, 5):
            try:
                out.append([r, c, int(a[r, c])])
            except Exception as e:
                out.append([r, c, str(e)])
print(json.dumps(out))
"""
    proc = subprocess.run([sys.executable, "-c", script, str(ROOT), str(paths[damage])],
                          capture_output=True, text=True, timeout=120, cwd=str(ROOT))
    assert proc.returncode == 0, proc.stderr[-3000:]
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    want = array_values()
    refused = False
    for r, c, v in got:
        if isinstance(v, str):
            assert REFUSAL % "/a" in v, v
            refused = True
        else:
            assert not refused, ("read after a refusal", r, c)
            assert v == want[r, c], (r, c, v)
    assert refused


@pytest.mark.parametrize("damage", sorted(DAMAGES))
def test_a_writable_file_leaves_its_index_to_hdf5(damaged, damage, tmp_path):
    """Writable files leave their reads to HDF5 (it answers or raises as it does) until a raw
    chunk query, which reads the index bytes once HDF5's unwritten data is written out, proves
    the index damaged: from then on every path is refused."""
    source, paths = damaged
    node = "/t" if source == "table" else "/a"
    copy = tmp_path / "w.h5"
    copy.write_bytes(paths[damage].read_bytes())
    if damage == "undefined-inner-child":
        pytest.skip("HDF5 1.10 crashes in its own search of it (H5B_find)")
    refused = False
    for name, ok, value in child_reads(copy, node, "read", mode="a"):
        if refused:
            assert not ok and REFUSAL % node in value, (name, value[:300])
        elif not ok and REFUSAL % node in value:
            assert name in ("chunks", "chunk_info"), (name, value[:300])
            refused = True


@pytest.mark.parametrize("first", ["all", "read", "steps", "points", "coordinates"])
def test_hdf5_lookups_give_one_answer_past_the_end_of_the_file(damaged, first):
    """With HDF5's own lookups (VELLIX_INDEX_BYTES=0) the chunks HDF5 refuses to read, past the
    end of the file it knows (a raised base address), are refused on the paths that read
    the file's bytes too: no path returns them."""
    source, paths = damaged
    if source == "table":
        pytest.skip("arrays only")
    got = child_reads(paths["base-address"], "/a", first, env={"VELLIX_INDEX_BYTES": "0"})
    for name, ok, value in got:
        if name in ("all", "read", "steps", "points", "coordinates"):
            assert not ok and value.startswith("vellix.exceptions.HDF5ExtError"), (name, value[:300])


@pytest.mark.parametrize("first", ["all", "slices", "points", "coordinates"])
def test_hdf5_lookups_refuse_keys_their_search_and_query_place_apart(damaged, first):
    """With HDF5's own lookups, keys out of order make HDF5's chunk query name another chunk's
    bytes than its search finds: the reader sees it and refuses the dataset, every path after
    it too, rather than reading another chunk's values."""
    source, paths = damaged
    if source != "vellix":
        pytest.skip("HDF5's search and query disagree on this tree only")
    got = child_reads(paths["keys-out-of-order"], "/a", first, env={"VELLIX_INDEX_BYTES": "0"})
    for name, ok, value in got:
        if name == "chunks":
            continue
        assert not ok and REFUSAL % "/a" in value, (name, value[:300])


_REWRITE = """
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np
import vellix
with vellix.open_file(sys.argv[2], "w") as f:
    f.create_array("/", "a", obj=np.random.default_rng(int(sys.argv[3])).random(
        (int(sys.argv[4]), 300)), filters=vellix.Filters(5, "zlib"), chunkshape=(20, 30))
"""


def test_a_zlib_array_rewritten_while_open_read_only_raises(tmp_path):
    """Another program rewriting a file opened read-only (in place, with other data): the
    reads of its zlib array raise HDF5ExtError, as the README says, never return values."""
    path, other = tmp_path / "f.h5", tmp_path / "other.h5"
    for where, seed, rows in ((path, 1, 200), (other, 2, 250)):
        subprocess.run([sys.executable, "-c", _REWRITE, str(ROOT), str(where), str(seed), str(rows)],
                       check=True, cwd=str(ROOT))
    with vellix.open_file(str(path)) as f:
        a = f.get_node("/a")
        first = a[0, :3]
        with open(path, "r+b") as w:
            w.write(other.read_bytes())
            w.truncate()
        for read in (lambda: a[...], lambda: a.read(), lambda: a[100:120, 50:60],
                     lambda: a[::3, ::7], lambda: a.read_coordinates([[5, 5], [150, 200]])):
            with pytest.raises(HDF5ExtError):
                read()
    assert first.shape == (3,)
