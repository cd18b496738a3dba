"""Chunk addresses mean one thing on every HDF5 release: `chunk_info` gives the chunk's offset
in the file (user block included), and reads from the file's bytes land on the chunk's
bytes whatever the user block, checked against the file's own bytes and NumPy.  Where HDF5
lists every chunk in one walk of its index, arrays of many chunks are read from the file's
bytes too."""

import numpy as np
import pytest

import vellix
from vellix import kitcore, nodecore, rowcore
from vellix.array import create_array
from vellix.file import open_leaf
from vellix.atom import Atom

HDF5 = tuple(int(x) for x in kitcore.get_hdf5_version().split("-")[0].split(".")[:3])


def counters():
    return nodecore._array_read_counters()


def delta(before, counters=counters):
    after = counters()
    return {k: after[k] - before[k] for k in after}


def test_the_probe_knows_how_this_hdf5_counts():
    rules = nodecore._chunk_address_rules()
    assert rules["known"], rules
    # Counted from the end of the user block up to 1.10, from the file's start by 1.14.5.
    if HDF5[:2] == (1, 10):
        assert not rules["info_from_start"] and not rules["can_walk"], rules
    if HDF5 >= (1, 14, 5):
        assert rules["info_from_start"] and rules["can_walk"], rules
        assert rules["walk_from_start"], rules


@pytest.mark.parametrize("user_block", [0, 512, 4096])
def test_chunk_info_gives_the_chunks_offset_in_the_file(tmp_path, user_block):
    path = tmp_path / "ci.h5"
    data = np.arange(12 * 10, dtype="<i4").reshape(12, 10)
    with vellix.open_file(path, "w", USER_BLOCK_SIZE=user_block) as f:
        create_array(f.root, "a", obj=data, chunkshape=(4, 5))
    raw = path.read_bytes()
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, "a")
        assert f.get_userblock_size() == user_block
        for i in range(0, 12, 4):
            for j in range(0, 10, 5):
                mask, offset, size = a.chunk_info((i, j))
                want = np.ascontiguousarray(data[i:i + 4, j:j + 5]).tobytes()
                assert (mask, size) == (0, len(want))
                assert raw[offset:offset + size] == want, (i, j, offset)


@pytest.mark.parametrize("user_block", [512, 4096])
@pytest.mark.parametrize("params", [{}, {"DRIVER": "H5FD_STDIO"}, {"DRIVER": "H5FD_CORE"}],
                         ids=["sec2", "stdio", "core"])
@pytest.mark.parametrize("chunk", [(7, 9), (30, 40), None], ids=["chunks", "one-chunk", "contig"])
def test_files_with_a_user_block_read_right_under_every_driver(tmp_path, user_block, params,
                                                                 chunk):
    """A user block full of bytes that are not HDF5's: slices, rows and points give NumPy's
    values; under the POSIX driver they come from the file's bytes."""
    path = tmp_path / "ub.h5"
    data = np.arange(30 * 40, dtype=np.int64).reshape(30, 40) * 3 + 1
    with vellix.open_file(path, "w", USER_BLOCK_SIZE=user_block) as f:
        create_array(f.root, "a", obj=data, chunkshape=chunk)
    with open(path, "r+b") as fh:
        fh.write(b"\xff" * user_block)
    pts = np.array([[0, 0], [29, 39], [13, 5], [7, 9]])
    with vellix.open_file(path, "r", **params) as f:
        a = open_leaf(f.root, "a")
        before = counters()
        for _ in range(2):  # the second time from what the reader keeps, where it keeps any
            for key in [np.s_[:], np.s_[3:20, 5:31], np.s_[29], np.s_[0:1, 0:1], np.s_[6:8, 8:10]]:
                np.testing.assert_array_equal(a[key], data[key])
            np.testing.assert_array_equal(a.read_coordinates(pts), data[tuple(pts.T)])
        d = delta(before)
    direct = d["file_parts"] + d["file_chunks"] + d["file_points"]
    if params:
        assert direct == 0, d
    else:
        assert d["file_points"] == 2 and direct >= 4, d


def test_arrays_of_many_chunks_are_read_from_the_files_bytes_where_hdf5_walks(tmp_path):
    """More chunks than are looked up one by one: where HDF5 lists them in one walk, parts and
    points come from the file's bytes (stored chunks) and from the fill value (unstored ones);
    elsewhere they are read through HDF5.  The same values either way, also after writes
    that store new chunks in the open file."""
    path = tmp_path / "many.h5"
    shape, chunk = (120, 90), (3, 2)  # 40 x 45 = 1,800 chunks
    want = np.zeros(shape, np.float32)
    want[10:70, 4:50] = np.arange(60 * 46, dtype=np.float32).reshape(60, 46)
    with vellix.open_file(path, "w") as f:
        a = create_array(f.root, "a", atom=Atom("float32"), shape=shape, chunkshape=chunk)
        a[10:70, 4:50] = want[10:70, 4:50]
    walks = nodecore._chunk_address_rules()["can_walk"]
    stored = np.array([[10, 4], [69, 49], [35, 20], [50, 30]])
    mixed = np.array([[0, 0], [10, 4], [119, 89], [35, 20]])  # some in unstored chunks
    with vellix.open_file(path, "a") as f:
        a = open_leaf(f.root, "a")
        before = counters()
        for round_ in range(3):
            for _ in range(2):  # after a write, the first read goes through HDF5
                for key in [np.s_[:], np.s_[9:12, 3:6], np.s_[60:80, 40:60], np.s_[35]]:
                    np.testing.assert_array_equal(a[key], want[key])
                for pts in (stored, mixed):
                    np.testing.assert_array_equal(a.read_coordinates(pts), want[tuple(pts.T)])
            a[100 + round_, 80:90] = round_ + 0.5  # stores chunks that were not there
            want[100 + round_, 80:90] = round_ + 0.5
        d = delta(before)
    if walks:
        assert d["file_points"] > 0 and d["file_parts"] + d["file_chunks"] > 0, d
        assert d["walked_chunks"] >= 20 * 23, d
    else:
        assert d["file_points"] + d["file_parts"] + d["file_chunks"] == 0, d
        assert d["walked_chunks"] == 0, d


@pytest.mark.parametrize("node", ["array", "table"])
def test_unfiltered_chunks_past_the_located_ones_are_read_in_one_hdf5_call(tmp_path, node, monkeypatch):
    """Unfiltered datasets of more chunks than HDF5 1.10 can afford to look up one by one: a
    slice goes through HDF5 in one read, never chunk by chunk.  Where HDF5 lists every chunk
    in one walk, a first small read does not pay for the walk either, while reads that touched
    a good part of the chunks do and then come from the file's bytes."""
    # The chunk index left to HDF5, as in a file open for writing (a read-only one has
    # it read from its bytes).
    monkeypatch.setenv("VELLIX_INDEX_BYTES", "0")
    path = tmp_path / "many.h5"
    data = np.arange(66 * 66, dtype=np.float64).reshape(66, 66)  # 33 x 33 = 1,089 chunks
    rows = np.zeros(1089 * 4, [("a", "<i4"), ("b", "<f8")])  # 1,089 chunks of 4 rows
    rows["a"] = np.arange(len(rows))
    rows["b"] = rows["a"] * 0.5
    with vellix.open_file(path, "w") as f:
        create_array(f.root, "a", obj=data, chunkshape=(2, 2))
        f.create_table("/", "t", rows.dtype, chunkshape=4).append(rows)
    walks = nodecore._chunk_address_rules()["can_walk"]
    # Table reads go through the module's own copy of the reader.
    count = counters if node == "array" else rowcore._read_counters
    with vellix.open_file(path, "r") as f:
        if node == "array":
            a = open_leaf(f.root, "a")
            small, want_small = (lambda: a[3:6, 5:12]), data[3:6, 5:12]  # 8 chunks
            whole, want_whole = (lambda: a[:]), data
        else:
            t = f.get_node("/t")
            small, want_small = (lambda: t.read(5, 60)), rows[5:60]  # 15 chunks
            whole, want_whole = (lambda: t.read()), rows
        before = count()
        np.testing.assert_array_equal(small(), want_small)
        d = delta(before, count)
        own = ("cache_hits", "cached", "whole_direct", "hdf5_parts", "file_parts", "file_chunks")
        assert d["hdf5_reads"] == 1 and sum(d[k] for k in own) == 0, d
        assert d["walked_chunks"] == 0, d
        before = count()
        np.testing.assert_array_equal(whole(), want_whole)
        d = delta(before, count)
        if walks:
            assert d["walked_chunks"] == 1089 and d["hdf5_reads"] == 0 and d["file_chunks"] > 0, d
        else:
            assert d["hdf5_reads"] >= 1 and sum(d[k] for k in own) == 0, d


@pytest.mark.parametrize("shape, chunk", [((5000,), (4,)), ((66, 70), (2, 2)), ((24, 30, 26), (2, 3, 2))])
def test_slices_of_many_unfiltered_chunks_read_like_numpy(tmp_path, shape, chunk):
    """Slices of an unfiltered array of more than a thousand chunks (read through HDF5 in
    bands of chunk rows where the chunks are not looked up) give NumPy's answer: bands that
    start and stop inside a chunk row, one band, many, edge chunks, single elements."""
    path = tmp_path / "bands.h5"
    data = np.arange(np.prod(shape), dtype=np.int32).reshape(shape) * 3 - 7
    with vellix.open_file(path, "w") as f:
        create_array(f.root, "a", obj=data, chunkshape=chunk)
    keys = [np.s_[:], np.s_[1:-1], np.s_[3:4], np.s_[-1], np.s_[5:], np.s_[:7],
            tuple(slice(1, n - 2) for n in shape), tuple(slice(n // 3, n // 3 + 5) for n in shape),
            tuple(n - 1 for n in shape)]
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, "a")
        for _ in range(2):
            for key in keys:
                np.testing.assert_array_equal(a[key], data[key])


@pytest.mark.parametrize("node", ["array", "table"])
def test_parts_of_many_unfiltered_chunks_read_again_come_from_the_kept_chunks(tmp_path, node, monkeypatch):
    """Unfiltered datasets of more chunks than HDF5 1.10 can afford to look up one by one,
    read through HDF5: a slice no larger than a chunk, but not one whole chunk, is read by
    HDF5 in one call and keeps at once the parts of the chunks it touches in the node's kept
    chunks; a whole chunk or a larger part is read whole into them when it comes back soon
    after.  Read again, they are copied from the kept chunks, with no HDF5 read.  Edge chunks
    too."""
    # The chunk index left to HDF5, as in a file open for writing (a read-only one has
    # it read from its bytes).
    monkeypatch.setenv("VELLIX_INDEX_BYTES", "0")
    path = tmp_path / "kept.h5"
    data = np.arange(67 * 71, dtype=np.float64).reshape(67, 71) * 0.5 - 9  # 34 x 36 chunks
    rows = np.zeros(1089 * 4 + 3, [("a", "<i4"), ("b", "<f8")])  # 1,090 chunks of 4 rows
    rows["a"] = np.arange(len(rows)) * 3 - 5
    rows["b"] = rows["a"] * 0.25
    with vellix.open_file(path, "w") as f:
        create_array(f.root, "a", obj=data, chunkshape=(2, 2))
        f.create_table("/", "t", rows.dtype, chunkshape=4).append(rows)
    count = counters if node == "array" else rowcore._read_counters
    with vellix.open_file(path, "r") as f:
        if node == "array":
            a = open_leaf(f.root, "a")
            # A part of one chunk, of four (three read at once), an edge chunk's element, a
            # part of the last (edge) chunks, of two; one whole chunk, and a part of eight
            # others (larger than a chunk).
            small = [np.s_[4:5, 6:8], np.s_[5:7, 7:9], np.s_[66, 69], np.s_[65:67, 69:71],
                     np.s_[10, 3:5]]
            later = [np.s_[40:42, 10:12], np.s_[20:23, 30:37]]
            read, want = (lambda key: a[key]), (lambda key: data[key])
        else:
            t = f.get_node("/t")
            n = len(rows)
            small = [(10, 14), (61, 63), (n - 4, n), (n - 9, n - 7)]
            later = [(100, 104), (21, 37)]
            read, want = (lambda key: t.read(*key)), (lambda key: rows[slice(*key)])
        for key in small:
            before = count()
            np.testing.assert_array_equal(read(key), want(key))
            first = delta(before, count)
            assert first["hdf5_reads"] == 1 and first["cached"] > 0, (key, first)
            before = count()
            np.testing.assert_array_equal(read(key), want(key))
            again = delta(before, count)
            assert again["hdf5_reads"] == again["cached"] == 0, (key, again)
            assert again["cache_hits"] >= first["cached"], (key, first, again)
        # Through HDF5 at first, read whole into the kept chunks when they come back, then
        # copied from them.
        for key in later:
            for step in [{"hdf5_reads"}, {"cached"}, {"cache_hits"}]:
                before = count()
                np.testing.assert_array_equal(read(key), want(key))
                d = delta(before, count)
                assert all((d[k] > 0) == (k in step) for k in ("hdf5_reads", "cached", "cache_hits")), (key, step, d)
        # Reads served from memory, however many, never walk the chunk index (where HDF5
        # lists chunks in one walk, reads that touched a sixteenth of the chunks may).
        before = count()
        for _ in range(150):
            np.testing.assert_array_equal(read(small[1]), want(small[1]))
        d = delta(before, count)
        assert d["walked_chunks"] == d["hdf5_reads"] == d["cached"] == 0, d


@pytest.mark.parametrize("complib", ["zlib", "blosc2", "lzo", "bzip2", None])
@pytest.mark.parametrize("shape", [(6000,), (60, 100)], ids=["rank1", "rank2"])
def test_a_chunk_hdf5_holds_unwritten_is_answered_for(tmp_path, complib, shape):
    """A newest-format file, an array of one chunk (HDF5's single-chunk index): right after an
    assignment HDF5 holds the chunk dirty in its chunk cache, and its size query calls it
    unstored until it is written out."""
    from oracles import run_h5py
    from vellix.array import Filters

    path = tmp_path / "latest.h5"
    run_h5py("import sys, h5py; h5py.File(sys.argv[1], 'w', libver='latest').close()", path)
    values = np.arange(6000, dtype=np.float64).reshape(shape)
    offset = (0,) * len(shape)
    with vellix.open_file(path, "a") as f:
        filters = Filters(5, complib) if complib else None
        a = create_array(f.root, "x", atom=Atom("float64"), shape=shape, filters=filters)
        a[...] = values
        mask, addr, size = a.chunk_info(offset)
        chunk = a.read_chunk(offset)
        assert (mask, len(chunk)) == (0, size)
        a[...] = values + 1
        assert a.read_chunk(offset) is not None
        a[...] = values
        again = a.chunk_info(offset)
        assert (again[0], again[2]) == (mask, size)
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, "x")
        assert a.chunk_info(offset) == again
        np.testing.assert_array_equal(a[:], values)
    with open(path, "rb") as raw:
        raw.seek(again[1])
        assert raw.read(size) == chunk.tobytes()
        if complib is None:
            assert size == values.nbytes
            np.testing.assert_array_equal(chunk.view(np.float64).reshape(shape), values)


def test_a_first_touch_keeps_only_the_part_it_read_of_a_chunk(tmp_path, monkeypatch):
    """Unfiltered chunks read through HDF5: a small slice's first touch (one HDF5 read of the
    slice) keeps only the part it read of each chunk; read again, that part is copied from
    memory; another part of the chunk reads the chunk whole once, and from then on every part
    of it is copied from memory.  Edge chunks too."""
    # The chunk index left to HDF5, as in a file open for writing (a read-only one has
    # it read from its bytes).
    monkeypatch.setenv("VELLIX_INDEX_BYTES", "0")
    path = tmp_path / "parts.h5"
    data = np.arange(1050 * 1080, dtype=np.float64).reshape(1050, 1080) * 0.5 - 9  # 33 x 34
    with vellix.open_file(path, "w") as f:
        create_array(f.root, "a", obj=data, chunkshape=(32, 32))
    # Three parts of one chunk each: an inner chunk, and the edge chunk of both dimensions
    # (26 x 24 elements).
    cases = [(np.s_[40:43, 70:75], np.s_[60:63, 90:92], np.s_[32:64, 64:66]),
             (np.s_[1030:1040, 1060:1062], np.s_[1024:1025, 1079], np.s_[1024:1050, 1056:1060])]
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, "a")
        for part, other, third in cases:
            for key, step in [(part, "cached"), (part, "cache_hits"), (other, "cached"),
                              (third, "cache_hits"), (other, "cache_hits"),
                              (part, "cache_hits")]:
                before = counters()
                np.testing.assert_array_equal(a[key], data[key])
                d = delta(before)
                assert d[step] == 1 and d["hdf5_reads"] == (step == "cached"), (key, step, d)
                assert d["cached" if step == "cache_hits" else "cache_hits"] == 0, (key, d)


@pytest.mark.parametrize("shape, chunk, dtype", [
    ((1100 * 1024 + 5,), (1024,), np.float64),          # rank 1: a part is a run
    ((1050, 1080), (32, 32), np.float64),
    ((70, 80, 260), (16, 16, 16), np.int16),
    ((9, 9, 9, 9, 66), (4, 4, 4, 4, 32), np.int8),       # above the ranks kept in part
], ids=["1d", "2d", "3d", "5d"])
def test_parts_kept_in_part_read_like_numpy(tmp_path, shape, chunk, dtype):
    """Small slices (parts of one chunk, of several, edge chunks, single elements) read again
    and again, among larger slices that read chunks whole into those kept in part, and whole
    reads: every read gives NumPy's answer."""
    path = tmp_path / "parts.h5"
    data = (np.arange(np.prod(shape)) % 10007).astype(dtype).reshape(shape)
    with vellix.open_file(path, "w") as f:
        create_array(f.root, "a", obj=data, chunkshape=chunk)
    rng = np.random.default_rng(3)

    def small():
        key = []
        for n, c in zip(shape, chunk):
            size = int(rng.integers(1, c + 1))
            at = int(rng.choice([rng.integers(0, n - size + 1), n - size, (n // c) * c - size // 2]))
            key.append(slice(max(at, 0), max(at, 0) + size))
        return tuple(key)

    keys = [small() for _ in range(60)]
    larger = tuple(slice(n // 4, n // 4 + min(n - n // 4, 3 * c)) for n, c in zip(shape, chunk))
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, "a")
        for i in range(3):
            for j, key in enumerate(keys):
                np.testing.assert_array_equal(a[key], data[key])
                if i == 1 and j % 20 == 0:
                    np.testing.assert_array_equal(a[larger], data[larger])
            if i == 1:
                np.testing.assert_array_equal(a[:], data)


def test_parts_kept_serve_reads_once_the_chunks_are_located(tmp_path):
    """Parts of unfiltered chunks kept at their first touch (through HDF5) still serve the
    same parts once reads go to the file's bytes (where HDF5 lists the chunks in one walk,
    after reads touched a sixteenth of them); on HDF5 1.10 (never located) they do too."""
    path = tmp_path / "located.h5"
    data = np.arange(132 * 136, dtype=np.int32).reshape(132, 136) * 3 - 7  # 33 x 34 chunks
    with vellix.open_file(path, "w") as f:
        create_array(f.root, "a", obj=data, chunkshape=(4, 4))
    parts = [np.s_[r * 4 + 1:r * 4 + 3, c * 4:c * 4 + 3] for r, c in ((0, 0), (5, 9), (32, 33))]
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, "a")
        for key in parts:
            np.testing.assert_array_equal(a[key], data[key])
        np.testing.assert_array_equal(a[:], data)  # every chunk touched: located where it can be
        before = counters()
        for key in parts:
            np.testing.assert_array_equal(a[key], data[key])
        d = delta(before)
        assert d["cache_hits"] == len(parts), d
        assert d["hdf5_reads"] == d["file_parts"] == d["cached"] == 0, d
