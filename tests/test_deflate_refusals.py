"""Deflated chunks that cannot give a chunk's elements are refused on every read path.

A zlib stream that inflates short of a chunk's bytes, and a shuffle+deflate chunk stored with
only the deflate skipped in fewer bytes than a chunk: HDF5 would hand either on as its bytes
followed by memory nobody wrote (or as wrongly unshuffled elements).  Whether the project's
reader decodes the chunk or HDF5 runs the pipeline (the project's deflate filter in HDF5's
place), a read-only or writable file, any chunk index kind (h5py's earliest format: version-1
B-trees; its newest: single chunk, fixed array, extensible array, version-2 B-tree), arrays
and tables: every read that touches such a chunk raises, naming what is wrong, and the other
chunks still read as written.  What vellix writes with zlib stays what HDF5's own filter
writes, byte for byte."""

import json
import zlib

import numpy as np
import pytest

import vellix
from vellix import kitcore
from vellix.exceptions import HDF5ExtError

from oracles import run_h5py

V = np.arange(40 * 30, dtype="<i2").reshape(40, 30) * 3 - 700
ROWS = np.zeros(200, [("a", "<i4"), ("b", "<f8")])
ROWS["a"] = np.arange(200) * 7 - 300
ROWS["b"] = np.arange(200) * 0.5

_MAKE = """
import sys, zlib, h5py, numpy as np
path, libver = sys.argv[1], sys.argv[2]
v = np.arange(40 * 30, dtype="<i2").reshape(40, 30) * 3 - 700
rows = np.zeros(200, [("a", "<i4"), ("b", "<f8")])
rows["a"] = np.arange(200) * 7 - 300
rows["b"] = np.arange(200) * 0.5


def shuffled(b, size):
    return np.frombuffer(b, "u1").reshape(-1, size).T.tobytes()


kw = {} if libver == "earliest" else {"libver": ("v108", "v110")}
with h5py.File(path, "w", **kw) as f:
    # d: deflate; s: shuffle then deflate; e: one unlimited dimension; b: two.  The chunk at
    # (0, 18) of each inflates 8 bytes short.
    for name, shuffle, maxshape in (("d", False, None), ("s", True, None),
                                    ("e", False, (None, 30)), ("b", True, (None, None))):
        d = f.create_dataset(name, data=v, chunks=(8, 6), compression="gzip", shuffle=shuffle,
                             maxshape=maxshape)
        pre = shuffled(v[0:8, 18:24].tobytes(), 2) if shuffle else v[0:8, 18:24].tobytes()
        d.id.write_direct_chunk((0, 18), zlib.compress(pre[:-8]), filter_mask=0)
    # The chunk at (8, 0) of s stored with the deflate skipped, 2 bytes short.
    f["s"].id.write_direct_chunk((8, 0), shuffled(v[8:16, 0:6].tobytes(), 2)[:-2],
                                 filter_mask=2)
    # One chunk for the whole dataset (a single-chunk index in the newest format).
    one = f.create_dataset("one", data=v, chunks=v.shape, compression="gzip")
    one.id.write_direct_chunk((0, 0), zlib.compress(v.tobytes()[:-8]), filter_mask=0)
    # A table: rows [48, 64) in a chunk that inflates short.
    t = f.create_dataset("t", data=rows, chunks=(16,), compression="gzip", shuffle=True,
                         maxshape=(None,))
    pre = shuffled(rows[48:64].tobytes(), rows.dtype.itemsize)
    t.id.write_direct_chunk((48,), zlib.compress(pre[:-12]), filter_mask=0)
"""

# name: (the damaged chunk, a part of it, what is said of it)
ARRAYS = {
    "d": (np.s_[0:8, 18:24], np.s_[1:3, 20:22], "inflates to"),
    "s": (np.s_[0:8, 18:24], np.s_[1:3, 20:22], "inflates to"),
    "e": (np.s_[0:8, 18:24], np.s_[1:3, 20:22], "inflates to"),
    "b": (np.s_[0:8, 18:24], np.s_[1:3, 20:22], "inflates to"),
    "s-mask2": (np.s_[8:16, 0:6], np.s_[9:11, 2:4], "remaining filters need"),
    "one": (np.s_[...], np.s_[3:5, 20:22], "inflates to"),
}

READS = {
    "chunk": lambda a, chunk, part: a[chunk],
    "part": lambda a, chunk, part: a[part],
    "whole": lambda a, chunk, part: a[...],
    "read": lambda a, chunk, part: a.read(),
    "read-rows": lambda a, chunk, part: a.read(0, 20),
    "steps": lambda a, chunk, part: a[::1, ::2],
    "points": lambda a, chunk, part: a.read_coordinates([[part[0].start, part[1].start]]),
}


WHOLE_READS = {"whole", "read", "read-rows", "steps"}


@pytest.fixture(scope="module", params=["earliest", "newest"])
def damaged(request, tmp_path_factory):
    path = tmp_path_factory.mktemp("refusals") / ("%s.h5" % request.param)
    run_h5py(_MAKE, path, request.param)
    return path


def said(exc):
    return str(exc) + " " + json.dumps([list(map(str, r)) for r in (exc.h5backtrace or [])])


def test_the_filter_is_the_projects():
    assert kitcore._deflate_replaced


@pytest.mark.parametrize("mode", ["r", "a"])
@pytest.mark.parametrize("read", sorted(READS))
@pytest.mark.parametrize("name", sorted(ARRAYS))
def test_a_chunk_short_of_its_elements_is_refused_on_every_path(damaged, mode, read, name):
    chunk, part, what = ARRAYS[name]
    node = name.split("-")[0]
    with vellix.open_file(damaged, mode) as f:
        a = f.get_node("/" + node)
        for _ in range(2):  # and again, once anything of it is cached
            with pytest.raises(HDF5ExtError) as info:
                READS[read](a, chunk, part)
            text = said(info.value)
            # Reads beyond the chunk may meet the other damaged chunk of s first.
            assert what in text or (node == "s" and read in WHOLE_READS and (
                "inflates to" in text or "remaining filters need" in text)), text
        if node != "one":
            # The chunks stored right still read as written.
            np.testing.assert_array_equal(a[16:40], V[16:40])
            left = np.s_[0:8, 0:6] if node == "s" else np.s_[0:8, 0:18]
            np.testing.assert_array_equal(a[left], V[left])
            np.testing.assert_array_equal(a[16:40:3, ::2], V[16:40:3, ::2])


TABLE_READS = {
    "read": lambda t: t.read(),
    "rows": lambda t: t.read(40, 70),
    "steps": lambda t: t.read(1, None, 3),
    "points": lambda t: t.read_coordinates([50]),
    "field": lambda t: t.read(0, 100, field="a"),
}


@pytest.mark.parametrize("mode", ["r", "a"])
@pytest.mark.parametrize("read", sorted(TABLE_READS))
def test_a_table_chunk_that_inflates_short_is_refused(damaged, mode, read):
    with vellix.open_file(damaged, mode) as f:
        t = f.get_node("/t")
        for _ in range(2):
            with pytest.raises(HDF5ExtError) as info:
                TABLE_READS[read](t)
            assert "inflates to" in said(info.value), said(info.value)
        np.testing.assert_array_equal(t.read(0, 48), ROWS[0:48])
        np.testing.assert_array_equal(t.read(64, 200), ROWS[64:200])


# ---------------------------------------------------------------- what vellix writes

_CHUNKS = """
import sys, json, zlib, h5py, numpy as np
out = {}
with h5py.File(sys.argv[1], "r") as f:
    for name, d in f.items():
        chunks = {}
        for i in range(d.id.get_num_chunks()):
            info = d.id.get_chunk_info(i)
            mask, raw = d.id.read_direct_chunk(info.chunk_offset)
            chunks[str(info.chunk_offset)] = [mask, raw.hex()]
        out[name] = [chunks, d[()].tobytes().hex()]
print(json.dumps(out))
"""

# name: (dtype, filters, data)
WRITTEN = {
    "g1": ("<f8", vellix.Filters(1, "zlib", shuffle=False), "ramp"),
    "g9-shuffle": ("<i4", vellix.Filters(9, "zlib", shuffle=True), "ramp"),
    "g5-random": ("<u8", vellix.Filters(5, "zlib", shuffle=False), "random"),
}


def written_values(dtype, how):
    n = 3000
    if how == "random":
        return np.random.default_rng(3).integers(0, 2**63, n, dtype=np.uint64).astype(dtype)
    return (np.arange(n) % 977 * 3).astype(dtype)


def test_what_vellix_deflates_is_what_zlib_gives_and_h5py_reads(tmp_path):
    path = tmp_path / "w.h5"
    with vellix.open_file(path, "w") as f:
        for name, (dt, filters, how) in WRITTEN.items():
            f.create_array("/", name, obj=written_values(dt, how), filters=filters,
                            chunkshape=(512,))
    got = json.loads(run_h5py(_CHUNKS, path).splitlines()[-1])
    with vellix.open_file(path, "r") as f:
        assert sorted(got) == sorted(WRITTEN)
        for name in WRITTEN:
            dt, filters, how = WRITTEN[name]
            want = written_values(dt, how)
            chunks, values = got[name]
            assert bytes.fromhex(values) == want.tobytes()
            for offset, (mask, raw) in chunks.items():
                start = int(offset.strip("(),"))
                elems = np.zeros(512, dt)
                part = want[start:start + 512]
                elems[:len(part)] = part
                pre = elems.tobytes()
                if filters.shuffle:
                    pre = np.frombuffer(pre, "u1").reshape(-1, elems.itemsize).T.tobytes()
                assert mask == 0, (name, offset)
                assert bytes.fromhex(raw) == zlib.compress(pre, filters.complevel), (name, offset)
            np.testing.assert_array_equal(f.get_node("/" + name).read(), want)


# ---------------------------------------------------------------- damaged filter settings

# Datasets of f8 (40, 30) in chunks of (8, 6), every chunk stored, in h5py's earliest format:
# deflate settings HDF5's filter refuses (written through the direct chunk write), and a
# shuffle before a deflate with two values or another element size than the type's (the
# pipeline message's bytes changed in place: the 4 bytes after a single value are padding).
_SETTINGS = """
import struct, sys, zlib, h5py, numpy as np
path, case = sys.argv[1], sys.argv[2]
v = np.arange(40 * 30, dtype="<f8").reshape(40, 30) * 0.5 - 90
with h5py.File(path, "w") as f:
    if case.startswith("deflate"):
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_chunk((8, 6))
        values = {"deflate-level-10": (10,), "deflate-no-value": (),
                  "deflate-two-values": (5, 5)}[case]
        dcpl.set_filter(h5py.h5z.FILTER_DEFLATE, h5py.h5z.FLAG_OPTIONAL, values)
        h5py.h5d.create(f.id, b"a", h5py.h5t.IEEE_F64LE, h5py.h5s.create_simple(v.shape),
                        dcpl=dcpl)
        d = f["a"]
        for r in range(0, 40, 8):
            for c in range(0, 30, 6):
                d.id.write_direct_chunk((r, c), zlib.compress(v[r:r + 8, c:c + 6].tobytes()))
    else:
        f.create_dataset("a", data=v, chunks=(8, 6), compression="gzip", shuffle=True)
if case.startswith("shuffle"):
    data = bytearray(open(path, "rb").read())
    found = []
    for at in range(len(data) - 24):
        ident, namelen, flags, nvalues = struct.unpack_from("<4H", data, at)
        if ident != 2 or nvalues != 1 or namelen > 16:
            continue
        values_at = at + 8 + (namelen + 7) // 8 * 8
        if struct.unpack_from("<I", data, values_at)[0] != 8:
            continue
        after = values_at + 8  # the value and its padding: the deflate's entry
        if struct.unpack_from("<H", data, after)[0] == 1:
            found.append((at, values_at))
    assert len(found) == 1, found
    at, values_at = found[0]
    if case == "shuffle-two-values":
        struct.pack_into("<H", data, at + 6, 2)
        struct.pack_into("<I", data, values_at + 4, 8)
    else:
        struct.pack_into("<I", data, values_at, 4)
    open(path, "wb").write(bytes(data))
with h5py.File(path, "r") as f:
    try:
        got = f["a"][()]
        print("values" if np.array_equal(got, v) else "wrong")
    except Exception:
        print("refused")
"""

SETTINGS = {
    "deflate-level-10": "refused",
    "deflate-no-value": "refused",
    "deflate-two-values": "refused",
    "shuffle-two-values": "refused",
    "shuffle-element-size": "wrong",  # HDF5 unshuffles by 4 bytes
}

SETTINGS_READS = {
    "chunk": lambda a: a[8:16, 6:12],
    "part": lambda a: a[9:11, 7:9],
    "whole": lambda a: a[...],
    "read": lambda a: a.read(),
    "steps": lambda a: a[::3, ::2],
    "points": lambda a: a.read_coordinates([[9, 7]]),
}


@pytest.fixture(scope="module")
def settings_files(tmp_path_factory):
    where = tmp_path_factory.mktemp("settings")
    out = {}
    for case, h5py_gives in SETTINGS.items():
        out[case] = where / ("%s.h5" % case)
        assert run_h5py(_SETTINGS, out[case], case).split()[-1] == h5py_gives, case
    return out


@pytest.mark.parametrize("mode", ["r", "a"])
@pytest.mark.parametrize("read", sorted(SETTINGS_READS))
@pytest.mark.parametrize("case", sorted(SETTINGS))
def test_damaged_filter_settings_are_refused_on_every_path(settings_files, case, read, mode):
    with vellix.open_file(settings_files[case], mode) as f:
        a = f.get_node("/a")
        for _ in range(2):
            with pytest.raises(HDF5ExtError) as info:
                SETTINGS_READS[read](a)
            text = said(info.value)
            assert "settings are damaged" in text, text


# ---------------------------------------------------------------- read() of a zlib array

def test_read_of_rows_is_the_readers_and_gives_numpy_values(tmp_path):
    """read() of unit steps reads as a[...] does: in a file open for reading, the reader decodes
    the chunks itself (and keeps them for a read again)."""
    from vellix import nodecore

    path = tmp_path / "rows.h5"
    v = (np.arange(400 * 6, dtype="<i4") % 251).reshape(400, 6)
    with vellix.open_file(path, "w") as f:
        e = f.create_array("/", "e", obj=np.zeros((0, 6), "<i4"),
                           filters=vellix.Filters(5, "zlib"), chunkshape=(16, 3),
                           extendable=True)
        e.append(v[:150])
        e.append(v[150:])
        f.create_array("/", "c", obj=v, filters=vellix.Filters(1, "zlib"), chunkshape=(16, 3))
    with vellix.open_file(path, "r") as f:
        e, c = f.get_node("/e"), f.get_node("/c")
        for args in [(None,), (5, 37), (0, 400, 1), (390, 400), (3, 200, 7), (399, None)]:
            np.testing.assert_array_equal(e.read(*args), v[slice(*args)], err_msg=str(args))
            np.testing.assert_array_equal(c.read(*args), v[slice(*args)], err_msg=str(args))
        before = nodecore._array_read_counters()
        for _ in range(2):
            np.testing.assert_array_equal(c.read(), v)
        after = nodecore._array_read_counters()
        d = {k: after[k] - before[k] for k in after}
    assert d["hdf5_reads"] == 0 and d["whole_direct"] + d["cached"] + d["cache_hits"] > 0, d


_STORED = """
import sys, json, h5py
with h5py.File(sys.argv[1], "r") as f:
    out = {}
    for name, offset in json.loads(sys.argv[2]):
        mask, raw = f[name].id.read_direct_chunk(tuple(offset))
        out[name] = [mask, raw.hex()]
print(json.dumps(out))
"""

WRITES = {
    "array-element": ("d", (0, 18), lambda a: a.__setitem__((1, 19), 5)),
    "array-points": ("d", (0, 18), lambda a: a.__setitem__(([1, 2], 19), 5)),
    "array-part": ("s", (0, 18), lambda a: a.__setitem__((slice(0, 2), slice(18, 20)), 5)),
}


@pytest.mark.parametrize("write", sorted(WRITES))
def test_a_write_into_a_chunk_that_inflates_short_is_refused_and_stores_nothing(
        damaged, tmp_path, write):
    """HDF5 reads a chunk written in part back through the pipeline: one that inflates short
    is refused, and what is stored stays as it was."""
    name, offset, fn = WRITES[write]
    path = tmp_path / "w.h5"
    path.write_bytes(damaged.read_bytes())
    where = json.dumps([[name, list(offset)]])
    before = run_h5py(_STORED, path, where).splitlines()[-1]
    with vellix.open_file(path, "a") as f:
        with pytest.raises(HDF5ExtError) as info:
            fn(f.get_node("/" + name))
        assert "inflates to" in said(info.value), said(info.value)
    assert run_h5py(_STORED, path, where).splitlines()[-1] == before
