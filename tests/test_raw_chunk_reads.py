"""Raw chunk reads (`read_chunk`) and chunk queries (`chunk_info`): the bytes the file holds
at the address `chunk_info` names, as h5py's `read_direct_chunk` and `get_chunk_info_by_coord`
give them, on files of this library and of h5py (every chunk index kind), read-only and
writable, with the index read from the file's bytes and without (VELLIX_INDEX_BYTES=0); and
a clear error where the index records what a chunk cannot be."""

import struct
import zlib

import numpy as np
import pytest

import vellix
from oracles import h5py_json
from oracles.forked import in_child
from vellix.array import Filters, create_array
from vellix.atom import Atom
from vellix.exceptions import HDF5ExtError
from vellix.file import open_leaf

N, CHUNK, FILL = 700, 16, 2.5  # the last chunk, at 688, holds 12 elements and 4 fill values
DATA = np.arange(N, dtype="<f8") * 0.75 - 100

# Every chunk's stored bytes (hex), filter mask, address and size, as h5py sees them.
H5PY_CHUNKS = r"""
import json, sys
import h5py
out = {}
with h5py.File(sys.argv[1], "r") as f:
    for name in sys.argv[2:]:
        d = f[name]
        rows = []
        for start in range(0, d.shape[0], d.chunks[0]):
            at = (start,) + (0,) * (d.ndim - 1)
            info = d.id.get_chunk_info_by_coord(at)
            mask, raw = d.id.read_direct_chunk(at)
            rows.append([list(at), mask, raw.hex(), info.filter_mask, info.byte_offset,
                         info.size])
        out[name] = rows
print(json.dumps(out))
"""

# h5py files: every chunk index kind (the newest format bounds HDF5 1.10 reads), unfiltered
# and gzip, an edge chunk written with the
# dataset's fill value past the extent.
H5PY_MAKE = r"""
import sys
import numpy as np
import h5py
N, CHUNK, FILL = %d, %d, %r
data = np.arange(N, dtype="<f8") * 0.75 - 100
libver = ("v108", "v110") if sys.argv[2] == "newest" else "earliest"
with h5py.File(sys.argv[1], "w", libver=libver) as f:
    for comp in (None, "gzip"):
        tag = comp or "plain"
        f.create_dataset("fixed_" + tag, data=data, chunks=(CHUNK,), fillvalue=FILL,
                         compression=comp)
        f.create_dataset("ext_" + tag, data=data, chunks=(CHUNK,), maxshape=(None,),
                         fillvalue=FILL, compression=comp)
        f.create_dataset("bt2_" + tag, data=data.reshape(N, 1), chunks=(CHUNK, 1),
                         maxshape=(None, None), fillvalue=FILL, compression=comp)
        f.create_dataset("single_" + tag, data=data[:CHUNK], chunks=(CHUNK,),
                         fillvalue=FILL, compression=comp)
""" % (N, CHUNK, FILL)

H5PY_NAMES = [kind + "_" + comp for kind in ("fixed", "ext", "bt2", "single")
              for comp in ("plain", "gzip")]


def vellix_file(path):
    with vellix.open_file(path, "w") as f:
        for name, filters in (("plain", Filters(0)), ("zlib", Filters(5, "zlib"))):
            a = create_array(f.root, name, atom=Atom("float64", dflt=FILL), shape=(N,),
                             chunkshape=(CHUNK,), filters=filters)
            a[:] = DATA
    return ["plain", "zlib"]


@pytest.fixture(scope="module", params=["vellix", "h5py-earliest", "h5py-newest"])
def source(request, tmp_path_factory):
    """(path, dataset names) of a file written by vellix or by h5py."""
    path = tmp_path_factory.mktemp("raw") / "f.h5"
    if request.param == "vellix":
        return path, vellix_file(path)
    from oracles import run_h5py
    run_h5py(H5PY_MAKE, path, request.param.split("-")[1])
    return path, H5PY_NAMES


@pytest.mark.parametrize("index_bytes", ["1", "0"])
@pytest.mark.parametrize("mode", ["r", "a"])
def test_read_chunk_and_chunk_info_agree_with_h5py(source, mode, index_bytes, monkeypatch):
    path, names = source
    want = h5py_json(H5PY_CHUNKS, path, *names)
    monkeypatch.setenv("VELLIX_INDEX_BYTES", index_bytes)
    with vellix.open_file(path, mode) as f:
        for name in names:
            a = open_leaf(f.root, name)
            for at, mask, raw, info_mask, addr, size in want[name]:
                coords = np.array(at, np.uint64)
                got = a.read_chunk(coords)
                assert got is not None and got.tobytes().hex() == raw, (name, at)
                assert a.chunk_info(coords) == (info_mask, addr, size), (name, at)
                assert mask == info_mask == 0
                # Into a caller's buffer, larger than the chunk: the bytes at its start.
                out = np.full(size + 5, 0xAB, np.uint8)
                assert a.read_chunk(coords, out) is out
                assert out[:size].tobytes().hex() == raw and (out[size:] == 0xAB).all()


def test_edge_chunk_holds_the_fill_value_past_the_extent(tmp_path):
    # The stored bytes of the last chunk hold the fill value past the extent, not zeros.
    path = tmp_path / "edge.h5"
    vellix_file(path)
    want = np.concatenate([DATA[688:], np.full(4, FILL)]).tobytes()
    for mode in ("r", "a"):
        with vellix.open_file(path, mode) as f:
            assert open_leaf(f.root, "plain").read_chunk([688]).tobytes() == want


@pytest.mark.parametrize("mode", ["r", "a"])
def test_unstored_and_misplaced_offsets(tmp_path, mode):
    path = tmp_path / "u.h5"
    with vellix.open_file(path, "w") as f:
        a = create_array(f.root, "a", atom=Atom("int32"), shape=(64, 8), chunkshape=(16, 8))
        a[16:32] = 7
    with vellix.open_file(path, mode) as f:
        a = open_leaf(f.root, "a")
        assert a.read_chunk([0, 0]) is None and a.chunk_info([0, 0]) == (None, None, None)
        assert (a.read_chunk([16, 0]).view("<i4") == 7).all()
        for bad in ([17, 0], [64, 0], [0, 8]):
            for call in (a.read_chunk, a.chunk_info):
                with pytest.raises(HDF5ExtError, match="not the first element of a chunk"):
                    call(bad)


def test_chunks_written_in_a_writable_file_are_seen_at_once(tmp_path):
    # A write moves what is known of the index: the next query finds the new chunk, with
    # the bytes it was written with.
    path = tmp_path / "w.h5"
    with vellix.open_file(path, "w") as f:
        a = create_array(f.root, "a", atom=Atom("int32"), shape=(64,), chunkshape=(16,),
                         filters=Filters(5, "zlib", shuffle=False))
        for k in range(4):
            assert a.read_chunk([16 * k]) is None
            a[16 * k:16 * k + 16] = np.arange(16) + k
            mask, addr, size = a.chunk_info([16 * k])
            raw = a.read_chunk([16 * k])
            assert len(raw) == size and mask == 0
            assert (np.frombuffer(zlib.decompress(raw.tobytes()), "<i4")
                    == np.arange(16) + k).all()
            with open(path, "rb") as fh:
                fh.seek(addr)
                assert fh.read(size) == raw.tobytes()
        # Stored with the deflate skipped: the elements themselves.
        a.write_chunk([0], np.arange(16, dtype="<i4") * 3, filter_mask=1)
        assert a.chunk_info([0])[0] == 1
        assert (a.read_chunk([0]).view("<i4") == np.arange(16) * 3).all()
        assert (a[:16] == np.arange(16) * 3).all()


@pytest.mark.parametrize("index_bytes", ["1", "0"])
def test_table_writes_are_seen_by_the_next_query(tmp_path, index_bytes, monkeypatch):
    # Appends, rewrites and removals of a table's rows (written through rowcore, queried through
    # nodecore): every query after them answers the chunks as stored now, at the address where
    # the file holds them.
    monkeypatch.setenv("VELLIX_INDEX_BYTES", index_bytes)
    path = tmp_path / "t.h5"
    rows = np.zeros(40, [("a", "<i4")])
    rows["a"] = np.arange(40)

    def check(t, upto):
        for start in range(0, 40, 10):
            if start >= upto:
                with pytest.raises(HDF5ExtError, match="not the first element"):
                    t.chunk_info([start])
                continue
            raw = t.read_chunk([start])
            mask, addr, size = t.chunk_info([start])
            assert mask == 0 and size == len(raw)
            got = np.frombuffer(zlib.decompress(raw.tobytes()), "<i4")
            assert (got[:min(10, upto - start)] == rows["a"][start:upto][:10]).all()
            with open(path, "rb") as fh:
                fh.seek(addr)
                assert fh.read(size) == raw.tobytes()

    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", rows.dtype, filters=Filters(5, "zlib", shuffle=False),
                           chunkshape=10)
        t.append(rows[:15])
        check(t, 15)
        t.append(rows[15:40])
        check(t, 40)
        # Values that compress otherwise: the chunk is stored again elsewhere.
        rows["a"][:10] = np.random.default_rng(1).integers(0, 2**31, 10)
        t.modify_rows(0, 10, rows=rows[:10])
        check(t, 40)
        # A row rewritten through the row iterator, and rows removed from the end.
        for r in t.iterrows(30, 31):
            r["a"] = 123456789
            r.update()
        rows["a"][30] = 123456789
        check(t, 40)
        t.remove_rows(35, 40)
        check(t, 35)


# ---------------------------------------------------------------- damaged index entries

def btree_leaf_key(raw, entries):
    """The offset of the first key of the raw-data B-tree leaf of `entries` entries."""
    at = -1
    while True:
        at = raw.find(b"TREE", at + 1)
        assert at >= 0, "no raw-data B-tree leaf in the file"
        if raw[at + 4] == 1 and raw[at + 5] == 0 and struct.unpack_from("<H", raw, at + 6)[0] == entries:
            return at + 24


def damaged(tmp_path, filters, size_of):
    """A file of one array of 4 chunks of 16 int32 whose second chunk's index entry records
    size_of(recorded size) bytes."""
    path = tmp_path / "d.h5"
    with vellix.open_file(path, "w") as f:
        create_array(f.root, "a", obj=np.arange(64, dtype="<i4"), chunkshape=(16,),
                     filters=filters)
    raw = bytearray(path.read_bytes())
    key = btree_leaf_key(raw, 4) + 32  # the second entry: key of 24 bytes and an address
    size = struct.unpack_from("<I", raw, key)[0]
    struct.pack_into("<I", raw, key, size_of(size))
    path.write_bytes(bytes(raw))
    return path


DAMAGE = {
    "zlib, 0xffffffff bytes": (Filters(5, "zlib"), lambda s: 0xFFFFFFFF),
    "zlib, 0 bytes": (Filters(5, "zlib"), lambda s: 0),
    "unfiltered, 0 bytes": (Filters(0), lambda s: 0),
    "unfiltered, 8 bytes short": (Filters(0), lambda s: s - 8),
    "unfiltered, 8 bytes more": (Filters(0), lambda s: s + 8),
}


@pytest.mark.parametrize("index_bytes", ["1", "0"])
@pytest.mark.parametrize("case", DAMAGE)
@in_child
def test_damaged_entry_sizes_are_refused(tmp_path, case, index_bytes, monkeypatch):
    filters, size_of = DAMAGE[case]
    path = damaged(tmp_path, filters, size_of)
    monkeypatch.setenv("VELLIX_INDEX_BYTES", index_bytes)
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, "a")
        whole = False
        for out in (None, np.zeros(64, np.uint8), np.zeros(1 << 16, np.uint8)):
            with pytest.raises(HDF5ExtError, match=r"chunk at \(16\).*damaged|"
                               r"chunk index of dataset /a is damaged") as got:
                a.read_chunk([16], out)
            whole = whole or "chunk index of dataset" in str(got.value)
        if whole:  # an entry past the end of the file: the index read from the bytes is
            # proved damaged, and so every chunk of the dataset is refused
            with pytest.raises(HDF5ExtError, match="chunk index of dataset /a is damaged"):
                a.read_chunk([0])
        else:  # the chunks beside it read as stored
            assert a.read_chunk([0]) is not None and a.read_chunk([32]) is not None


@in_child
def test_enlarged_layout_chunk_is_refused(tmp_path):
    # The layout message's chunk shape made twice as long: a stored chunk holds half of what
    # its elements would take.
    path = tmp_path / "l.h5"
    with vellix.open_file(path, "w") as f:
        create_array(f.root, "a", obj=np.arange(64, dtype="<i4"), chunkshape=(16,),
                     filters=Filters(0))
    raw = bytearray(path.read_bytes())
    # Version 3, chunked, two dimensions (the chunk's and the element's bytes), an address.
    at = -1
    while True:
        at = raw.find(b"\x03\x02\x02", at + 1)
        assert at >= 0
        if struct.unpack_from("<II", raw, at + 11) == (16, 4):
            break
    struct.pack_into("<I", raw, at + 11, 32)
    path.write_bytes(bytes(raw))
    for index_bytes in ("1", "0"):
        import os
        os.environ["VELLIX_INDEX_BYTES"] = index_bytes
        with vellix.open_file(path, "r") as f:
            a = open_leaf(f.root, "a")
            # HDF5 1.14 refuses the keys itself (their offsets are no multiples of the chunk).
            with pytest.raises(HDF5ExtError, match="damaged|bad coordinate offset"):
                a.read_chunk([0])


def test_variable_length_chunks_in_a_file_of_4_byte_addresses(tmp_path):
    # Stored elements of variable length take the file's address width (12 bytes here), not
    # what HDF5 gives them in memory (16): an unfiltered chunk of them is what the index says.
    path = tmp_path / "narrow.h5"
    from oracles import run_h5py
    run_h5py("""
        import sys, h5py, numpy as np
        fcpl = h5py.h5p.create(h5py.h5p.FILE_CREATE)
        fcpl.set_sizes(4, 4)
        fid = h5py.h5f.create(sys.argv[1].encode(), h5py.h5f.ACC_TRUNC, fcpl=fcpl)
        with h5py.File(fid) as f:
            d = f.create_dataset("v", shape=(40,), chunks=(8,), dtype=h5py.vlen_dtype("i4"))
            for i in range(40):
                d[i] = np.arange(i % 5 + 1, dtype="i4")
        """, path)
    want = h5py_json(H5PY_CHUNKS, path, "v")["v"]
    for mode in ("r", "a"):
        with vellix.open_file(path, mode) as f:
            v = open_leaf(f.root, "v")
            for at, mask, raw, info_mask, addr, size in want:
                assert size == 8 * 12
                assert v.read_chunk(np.array(at, np.uint64)).tobytes().hex() == raw
                assert v.chunk_info(np.array(at, np.uint64)) == (info_mask, addr, size)


def nodes(raw):
    """{address: (level, [child addresses])} of the raw-data B-tree nodes of a file of 8-byte
    addresses and one-dimensional datasets (keys of 24 bytes)."""
    out, at = {}, -1
    while True:
        at = raw.find(b"TREE", at + 1)
        if at < 0:
            return out
        if raw[at + 4] != 1:
            continue
        n = struct.unpack_from("<H", raw, at + 6)[0]
        out[at] = (raw[at + 5], [struct.unpack_from("<Q", raw, at + 24 + i * 32 + 24)[0]
                                 for i in range(n)])


def child_elsewhere(path):
    """A's root's second child made B's fourth leaf: a walk of A's index meets B's chunks of
    A's fourth leaf first, where a search finds A's own."""
    raw = bytearray(path.read_bytes())
    roots = sorted(addr for addr, (level, _) in nodes(raw).items() if level == 1)
    assert len(roots) == 2  # A's root is written first
    a_root, b_root = roots
    struct.pack_into("<Q", raw, a_root + 24 + 1 * 32 + 24, nodes(raw)[b_root][1][3])
    path.write_bytes(bytes(raw))


REFUSED = object()


@pytest.mark.parametrize("index_bytes", ["1", "0"])
@in_child
def test_a_damaged_index_answers_the_same_to_both_queries(tmp_path, index_bytes, monkeypatch):
    # Wherever the damaged index leads, read_chunk gives the bytes the file holds at the
    # address chunk_info names, or refuses.  (Where HDF5 answers, chunk_info may refuse a
    # chunk its walk of the index finds otherwise than the search HDF5's reads go by.)
    path = tmp_path / "two.h5"
    with vellix.open_file(path, "w") as f:
        for name, k in (("a", 1), ("b", 5)):
            create_array(f.root, name, obj=(np.arange(2000, dtype="<i4") * k) % 97,
                         chunkshape=(4,), filters=Filters(5, "zlib", shuffle=False))
    child_elsewhere(path)
    monkeypatch.setenv("VELLIX_INDEX_BYTES", index_bytes)
    raw = path.read_bytes()
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, "a")
        try:
            a.read()  # what HDF5 then holds in its caches changes no answer
        except HDF5ExtError:
            pass
        for start in range(0, 2000, 4):
            try:
                info = a.chunk_info([start])
            except HDF5ExtError:
                info = None
            try:
                got = a.read_chunk([start])
            except HDF5ExtError:
                got = REFUSED
            if got is REFUSED:
                continue
            if info is None:
                assert index_bytes == "0", start  # the index read from the file's bytes: one answer
            elif info == (None, None, None):
                assert got is None, start
            else:
                mask, addr, size = info
                assert got.tobytes() == raw[addr:addr + size], start


# ---------------------------------------------------------------- writes on other threads

@pytest.mark.parametrize("index_bytes", ["1", "0"])
def test_raw_chunk_reads_racing_writes_of_the_dataset_read_whole_chunks(
        tmp_path, index_bytes, monkeypatch):
    # One thread rewrites whole chunks whose stored size changes (so HDF5 moves them); others
    # read them raw.  Each read must be one whole chunk as stored at some moment: never a
    # chunk's address paired with another's bytes, nor a size taken before a rewrite.
    import threading
    import time

    monkeypatch.setenv("VELLIX_INDEX_BYTES", index_bytes)
    n, nchunks = 4096, 32
    path = tmp_path / "race.h5"

    def chunk_of(v, k):
        x = np.full(n, v * 1000 + k, "<i8")
        x[: (v % 4) * 1000] = np.random.default_rng(v).integers(0, 2**62, (v % 4) * 1000)
        x[0] = v * 1000 + k
        return x

    with vellix.open_file(path, "w") as f:
        a = create_array(f.root, "a", atom=Atom("int64"), shape=(n * nchunks,), chunkshape=(n,),
                         filters=Filters(1, "zlib", shuffle=False))
        a[:] = 0
    stop, bad, reads = threading.Event(), [], [0]
    with vellix.open_file(path, "a") as f:
        a = f.get_node("/a")

        def writer():
            v = 1
            while not stop.is_set():
                k = v % nchunks
                a[k * n:(k + 1) * n] = chunk_of(v, k)
                v += 1

        def reader(seed):
            rng = np.random.default_rng(seed)
            while not stop.is_set() and not bad:
                k = int(rng.integers(nchunks))
                raw = a.read_chunk((k * n,))
                try:
                    x = np.frombuffer(zlib.decompress(raw.tobytes()), "<i8")
                except zlib.error:
                    bad.append(("undecodable", k, len(raw)))
                    continue
                reads[0] += 1
                v = int(x[0]) // 1000
                if x.any() and (x[0] % 1000 != k or not np.array_equal(x, chunk_of(v, k))):
                    bad.append(("another chunk's bytes", k))

        threads = [threading.Thread(target=writer)] + [
            threading.Thread(target=reader, args=(s,)) for s in (1, 2)]
        for t in threads:
            t.start()
        time.sleep(3)
        stop.set()
        for t in threads:
            t.join()
    assert not bad, bad[:5]
    assert reads[0] > 100
