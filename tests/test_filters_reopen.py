"""What a dataset's `filters` show once its file is opened again: what it was written with,
for every filter and codec, on arrays and tables alike."""

import functools

import numpy as np
import pytest

import vellix
from oracles import h5py_json
from vellix.array import Filters, create_array
from vellix.atom import Atom

CODECS = ["zlib", "bzip2", "lzo",
          "blosc", "blosc:blosclz", "blosc:lz4", "blosc:lz4hc", "blosc:zlib", "blosc:zstd",
          "blosc2", "blosc2:blosclz", "blosc2:lz4", "blosc2:lz4hc", "blosc2:zlib", "blosc2:zstd"]

SETTINGS = [dict(complevel=5), dict(complevel=9, shuffle=False),
            dict(complevel=1, bitshuffle=True), dict(complevel=3, fletcher32=True)]


def make_leaf(f, kind, filters):
    if kind == "table":
        from vellix.table import create_table

        return create_table(f.root, "x", np.dtype([("a", "<i4"), ("b", "<f8")]),
                            filters=filters, chunkshape=(64,))
    if kind == "earray":
        return create_array(f.root, "x", obj=np.arange(40.0), filters=filters, extendable=True)
    shape = (40,) if kind == "carray-1d" else (8, 5)
    return create_array(f.root, "x", obj=np.arange(40.0).reshape(shape), filters=filters,
                        chunkshape=(4,) * len(shape))


def expected(filters, kind):
    want = repr(filters)
    # Chunks kept as b2nd arrays (rank 2 and more) record BloscLZ as the codec whether or not
    # it was named: the bare name stands for it (the same compression).
    return want.replace("'blosc2:blosclz'", "'blosc2'") if kind == "carray-2d" else want


@pytest.mark.parametrize("kind", ["carray-2d", "carray-1d", "earray", "table"])
@pytest.mark.parametrize("complib", CODECS)
def test_filters_shown_after_reopening_are_those_written(tmp_path, kind, complib):
    path = tmp_path / "f.h5"
    for settings in SETTINGS:
        if settings.get("bitshuffle") and not complib.startswith("blosc"):
            continue
        filters = Filters(complib=complib, **settings)
        with vellix.open_file(path, "w") as f:
            make_leaf(f, kind, filters)
        with vellix.open_file(path, "r") as f:
            shown = repr(f.get_node("/x").filters)
        assert shown == expected(filters, kind), settings


# ---------------------------------------------------------------- chunks rewritten in place
#
# HDF5 keeps a chunk's old filter mask in the chunk index when the chunk is rewritten at the
# same stored size.  A filter that stored a chunk compressed to exactly its raw length would
# let a rewrite switch between compressed and raw without the mask following: wrong values
# or a lost chunk once the file is opened again.  So no filter of ours stores a chunk
# compressed at exactly the raw chunk's length.

ROWS, COLS = 128, 8                    # one chunk of int32: 4096 bytes
RAW = ROWS * COLS * 4
CODEC_FILTERS = {
    "blosc": Filters(5, "blosc"),
    "blosc:lz4": Filters(5, "blosc:lz4"),
    "blosc:lz4hc": Filters(5, "blosc:lz4hc"),
    "blosc2": Filters(5, "blosc2"),
    "blosc2:lz4": Filters(5, "blosc2:lz4"),
    "bzip2": Filters(5, "bzip2"),
    "lzo": Filters(5, "lzo"),
}

# Finds values that c-blosc (the library the filter is linked with, called in a subprocess)
# compresses with the filter's settings to exactly `nbytes`: random uint32 whose top byte is
# cleared in the last m written elements (c-blosc then compresses that byte plane alone) and
# `unwritten` zero elements after them.  Prints [seed, m] per codec name, or null.
_EXACT_SEARCH = r"""
import ctypes, ctypes.util, json, sys
import numpy as np
lib = ctypes.CDLL(ctypes.util.find_library("blosc") or "libblosc.so.1")
lib.blosc_compress_ctx.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_size_t, ctypes.c_size_t,
                                   ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                   ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]
nbytes, unwritten = int(sys.argv[1]), int(sys.argv[2])
out = ctypes.create_string_buffer(nbytes + 16)

def packed(v, cname):
    # As the filter compresses: no more room than the input takes.
    return lib.blosc_compress_ctx(5, 1, 4, nbytes, v.ctypes.data, out, nbytes,
                                  cname.encode(), 0, 1)

found = {}
for cname in sys.argv[3:]:
    found[cname] = None
    for seed in range(40):
        base = np.random.default_rng(seed).integers(0, 2**32, nbytes // 4, dtype=np.uint64)
        base = base.astype(np.uint32)
        if unwritten:
            base[-unwritten:] = 0
        written = nbytes // 4 - unwritten
        for m in range(written):
            v = base.copy()
            v[written - m:written] &= 0x00FFFFFF
            size = packed(v, cname)
            if size == nbytes:
                found[cname] = [seed, m]
                break
            if 0 < size < nbytes - 256:
                break
        if found[cname]:
            break
print(json.dumps(found))
"""


@functools.cache
def _exact_params(nbytes, unwritten):
    names = ["blosclz", "lz4", "lz4hc"]
    return h5py_json(_EXACT_SEARCH, str(nbytes), str(unwritten), *names)


def exact_values(complib, shape, unwritten=0):
    """int32 values of `shape` (one chunk) whose last `unwritten` elements are zero and which
    c-blosc, as `complib` compresses them, packs into exactly as many bytes as they take."""
    n = int(np.prod(shape))
    found = _exact_params(n * 4, unwritten)
    cname = complib.split(":")[1] if ":" in complib else "blosclz"
    if not complib.startswith("blosc:") and complib != "blosc":
        cname = "lz4"  # any values close to incompressible do for the other codecs
    # BloscLZ never fills its output to the last byte: values as close as lz4's do for it.
    params = found[cname] or (found["lz4"] if cname == "blosclz" else None)
    assert params, f"no values c-blosc packs into exactly {n * 4} bytes with {cname}"
    seed, m = params
    v = np.random.default_rng(seed).integers(0, 2**32, n, dtype=np.uint64).astype(np.uint32)
    if unwritten:
        v[-unwritten:] = 0
    written = n - unwritten
    v[written - m:written] &= 0x00FFFFFF
    return v.view(np.int32).reshape(shape)


def chunk_values(kind, complib):
    if kind == "noise":
        return np.random.default_rng(3).integers(-2**31, 2**31 - 1, (ROWS, COLS), dtype=np.int32)
    if kind == "smooth":
        return (np.arange(ROWS * COLS, dtype=np.int32) // 5).reshape(ROWS, COLS)
    return exact_values(complib, (ROWS, COLS))


def assert_sizes_tell_raw_from_compressed(a, coords, raw_bytes):
    """A chunk stored compressed (mask 0) never has the raw chunk's length; one stored raw
    (its filter skipped) has exactly that."""
    mask, _, size = a.chunk_info(coords)
    if mask == 0:
        assert size != raw_bytes, f"chunk {coords} stored compressed in {size} bytes"
    else:
        assert size == raw_bytes, f"chunk {coords} stored raw (mask {mask}) in {size} bytes"


def write_chunk_values(a, values, how):
    if how == "whole":          # one whole chunk: our own chunk writer where it applies
        a[...] = values
    else:                       # parts of the chunk: through HDF5's filter pipeline
        a[:ROWS // 2] = values[:ROWS // 2]
        a[ROWS // 2:] = values[ROWS // 2:]


def in_turn(path, mode, first, then):
    """Runs `first(f)` in a new file, then `then(f)` in the file opened in `mode` ("w": the
    same session, after a flush that stores what `first` wrote)."""
    f = vellix.open_file(path, "w")
    try:
        first(f)
        if mode == "w":
            f.flush()
        else:
            f.close()
            f = vellix.open_file(path, mode)
        then(f)
    finally:
        f.close()


@pytest.mark.parametrize("mode", ["w", "a", "r+"])
@pytest.mark.parametrize("how", ["whole", "parts"])
@pytest.mark.parametrize("before, after", [("noise", "exact"), ("exact", "noise"),
                                           ("noise", "smooth"), ("smooth", "noise")])
@pytest.mark.parametrize("complib", CODEC_FILTERS)
def test_chunk_rewritten_raw_or_compressed_reads_back_after_reopening(tmp_path, complib, before,
                                                                      after, how, mode):
    # "exact": values c-blosc packs into exactly the chunk's length (for the other codecs,
    # values about as incompressible).
    path = tmp_path / "c.h5"
    old, new = chunk_values(before, complib), chunk_values(after, complib)

    def first(f):
        a = create_array(f.root, "a", atom=Atom("int32"), shape=(ROWS, COLS),
                         chunkshape=(ROWS, COLS), filters=CODEC_FILTERS[complib])
        write_chunk_values(a, old, how)

    def then(f):
        a = f.get_node("/a")
        write_chunk_values(a, new, how)
        np.testing.assert_array_equal(a[...], new)

    in_turn(path, mode, first, then)
    with vellix.open_file(path, "r") as f:
        a = f.get_node("/a")
        np.testing.assert_array_equal(a[...], new)
        assert_sizes_tell_raw_from_compressed(a, (0, 0), RAW)


@pytest.mark.parametrize("mode", ["w", "a", "r+"])
@pytest.mark.parametrize("complib", CODEC_FILTERS)
def test_chunk_completed_by_append_reads_back_after_reopening(tmp_path, complib, mode):
    # The first append leaves the chunk's last row unwritten (zeros) and packs, with c-blosc,
    # into exactly the chunk's length; the second append fills it with noise.
    path = tmp_path / "e.h5"
    want = exact_values(complib, (ROWS, COLS), unwritten=COLS)
    want[-1] = np.random.default_rng(5).integers(-2**31, 2**31 - 1, COLS, dtype=np.int32)

    def first(f):
        a = create_array(f.root, "a", atom=Atom("int32"), shape=(0, COLS),
                         chunkshape=(ROWS, COLS), filters=CODEC_FILTERS[complib],
                         extendable=True)
        a.append(want[:-1])

    def then(f):
        a = f.get_node("/a")
        a.append(want[-1:])
        np.testing.assert_array_equal(a[...], want)

    in_turn(path, mode, first, then)
    with vellix.open_file(path, "r") as f:
        a = f.get_node("/a")
        np.testing.assert_array_equal(a[...], want)
        assert_sizes_tell_raw_from_compressed(a, (0, 0), RAW)


def _blosc_exact_small(kind):
    """The issue's arrays: int32 (5, 8) in one chunk, Blosc with lz4."""
    if kind == "assigned":       # rows 0-2 random, 3-4 zero
        return exact_values("blosc:lz4", (5, 8), unwritten=16)
    return exact_values("blosc:lz4", (5, 8), unwritten=16)[:3]  # appended: rows 3-4 unwritten


def test_blosc_assignment_packing_to_the_chunk_length_reads_back(tmp_path):
    # Random int32 (stored raw), then rows that c-blosc packs into exactly 160 bytes, assigned
    # in two parts: after reopening the packed bytes came back as the values.
    path = tmp_path / "a.h5"
    want = _blosc_exact_small("assigned")
    with vellix.open_file(path, "w") as f:
        a = create_array(f.root, "a", atom=Atom("int32"), shape=(5, 8), chunkshape=(5, 8),
                         filters=Filters(5, "blosc:lz4"))
        a[...] = np.random.default_rng(1).integers(-2**31, 2**31 - 1, (5, 8), dtype=np.int32)
        assert a.chunk_info((0, 0))[::2] == (1, 160)
        a[0:4] = want[0:4]
        a[4:5] = want[4:5]
        np.testing.assert_array_equal(a[...], want)
    with vellix.open_file(path, "r") as f:
        np.testing.assert_array_equal(f.get_node("/a")[...], want)
        assert_sizes_tell_raw_from_compressed(f.get_node("/a"), (0, 0), 160)


def test_blosc_append_packing_to_the_chunk_length_then_noise_reads_back(tmp_path):
    # The first append packs into exactly 160 bytes, the second makes the chunk incompressible:
    # after reopening the chunk could not be read at all.
    path = tmp_path / "e.h5"
    first = _blosc_exact_small("appended")
    second = np.random.default_rng(2).integers(-2**31, 2**31 - 1, (2, 8), dtype=np.int32)
    with vellix.open_file(path, "w") as f:
        a = create_array(f.root, "a", atom=Atom("int32"), shape=(0, 8), chunkshape=(5, 8),
                         filters=Filters(5, "blosc:lz4"), extendable=True)
        a.append(first)
        f.flush()  # the chunk is stored with its first rows before the second append
        a.append(second)
    with vellix.open_file(path, "r") as f:
        a = f.get_node("/a")
        np.testing.assert_array_equal(a[...], np.concatenate([first, second]))
        assert_sizes_tell_raw_from_compressed(a, (0, 0), 160)
