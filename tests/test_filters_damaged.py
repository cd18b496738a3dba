"""Damaged chunks written by other programs, read through vellix's filters.

HDF5 1.10 copies a dataset's whole chunk out of whatever buffer a filter returns when it
reads the chunk back, whatever byte count the filter reports: a stream that decodes to fewer
bytes than the chunk holds must be refused, never handed over.  Chunks made by the codec
packages are planted with h5py's write_direct_chunk into datasets that declare our filter
ids and values, then read through vellix in a child process each (a crash is a failure).
A refusal names the filter and its reason, on every HDF5 version (1.14 drops what a filter
pushes on the error stack), once, and no reason outlives the call that failed.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

from oracles import ROOT, VENV_PYTHON, h5py_json

MIB = 1 << 20
BIG = 2 * MIB  # chunks this large are mmap'ed: reading past one faults at once

PLANT = r"""
import bz2, json, sys
import blosc, blosc2, h5py, lzo, numpy as np

BIG = 2 << 20
rng = np.random.default_rng(11)
big = np.cumsum(rng.integers(-3, 4, BIG // 8)).astype("f8")        # one 2 MiB chunk
small = np.arange(300, dtype="f8").reshape(10, 30)                  # one 2400-byte chunk

cases = {}
with h5py.File(sys.argv[1], "w") as f:
    def plant(name, data, fid, values, raw, expect):
        d = f.create_dataset(name, shape=data.shape, dtype=data.dtype, chunks=data.shape,
                             compression=fid, compression_opts=tuple(values),
                             allow_unknown_filter=True)
        d.id.write_direct_chunk((0,) * data.ndim, raw, 0)
        f.create_dataset("expected_" + name, data=data)
        cases[name] = expect

    half, twice = big[:big.size // 2], np.concatenate([big, big])
    blosc_values = [2, 2, 8, BIG, 5, 1]
    b = lambda a: blosc.compress(a.tobytes(), typesize=8)
    plant("blosc_whole", big, 32001, blosc_values, b(big), "data")
    plant("blosc_short", big, 32001, blosc_values, b(half), "refused")
    plant("blosc_long", big, 32001, blosc_values, b(twice), "refused")
    # Values of another writer with no chunk size: the dataset's chunk decides.
    plant("blosc_three_values_short", big, 32001, [2, 2, 8], b(half), "refused")
    plant("blosc_three_values_whole", big, 32001, [2, 2, 8], b(big), "data")
    # Values and stream agree with each other, not with the dataset's chunk.
    plant("blosc_values_claim_a_smaller_chunk", big, 32001, [2, 2, 8, BIG // 2, 5, 1], b(half),
          "refused")

    def schunk(a, chunksize):
        return blosc2.SChunk(chunksize=chunksize, data=a.tobytes(),
                             cparams={"typesize": 8}).to_cframe()
    b2_values = [1, 0, 8, BIG, 5, 1]
    plant("blosc2_plain_whole", big, 32026, b2_values, schunk(big, BIG), "data")
    plant("blosc2_plain_three_inner_chunks", big, 32026, b2_values,
          schunk(big, big.nbytes // 3 // 8 * 8 + 8), "data")
    plant("blosc2_plain_short", big, 32026, b2_values, schunk(half, half.nbytes), "refused")
    plant("blosc2_plain_short_in_two", big, 32026, b2_values, schunk(half, half.nbytes // 2),
          "refused")
    plant("blosc2_plain_long", big, 32026, b2_values, schunk(twice, BIG), "refused")
    plant("blosc2_plain_values_claim_a_smaller_chunk", big, 32026, [1, 0, 8, BIG // 2, 5, 1],
          schunk(half, half.nbytes), "refused")
    # A frame whose header claims 3 GiB (zero chunks cost nothing to store).
    huge = blosc2.SChunk(chunksize=1 << 30, cparams={"typesize": 8})
    huge.fill_special(3 * (1 << 30) // 8, blosc2.SpecialValue.ZERO)
    plant("blosc2_plain_header_claims_3gib", big, 32026, b2_values, huge.to_cframe(), "refused")
    # A small b2nd chunk whose values claim a chunk of almost 4 GiB.
    b2nd = blosc2.asarray(small, chunks=small.shape, blocks=(5, 30)).to_cframe()
    plant("blosc2_b2nd_whole", small, 32026, [1, 0, 8, small.nbytes, 5, 1, 0, 2, 10, 30], b2nd,
          "data")
    plant("blosc2_b2nd_values_claim_4gib", small, 32026,
          [1, 0, 8, 0xFFFFFF00, 5, 1, 0, 2, 10, 30], b2nd, "refused")

    for level in (9,):
        plant("bzip2_whole", big, 307, [level, 24, 4], bz2.compress(big.tobytes(), level), "data")
        plant("bzip2_short", big, 307, [level, 24, 4], bz2.compress(half.tobytes(), level),
              "refused")
        plant("bzip2_long", big, 307, [level, 24, 4], bz2.compress(twice.tobytes(), level),
              "refused")
    lz = lambda a: lzo.compress(a.tobytes(), 1, False)
    plant("lzo_whole", big, 305, [5, 24, 4], lz(big), "data")
    plant("lzo_short", big, 305, [5, 24, 4], lz(half), "refused")
    plant("lzo_long", big, 305, [5, 24, 4], lz(twice), "refused")
    # Decoded once at the right size, then short: the size guessed from the last chunk must
    # not let the short one through.
    plant("lzo_short_after_whole", big, 305, [5, 24, 4], lz(half), "refused")

    # HDF5's own checksum refuses this one: no filter of ours has a say.
    d = f.create_dataset("fletcher32_damaged", data=small, chunks=small.shape, fletcher32=True)
    _, raw = d.id.read_direct_chunk((0, 0))
    raw = bytearray(raw)
    raw[5] ^= 0x40
    d.id.write_direct_chunk((0, 0), bytes(raw), 0)
    f.create_dataset("expected_fletcher32_damaged", data=small)
    cases["fletcher32_damaged"] = "refused"
print(json.dumps(cases))
"""

# Reads one planted dataset through vellix; prints "data" when it equals the expected
# values, "refused: <message>" when vellix raised.  The address space is capped (unless a
# sanitizer runtime is preloaded, which reserves far more), loosely enough that a decoder
# allocating the gigabytes a damaged chunk claims gets them and hands back the chunk: the
# refusal must come from checking, not from a failed allocation.
READ = r"""
import os, resource, sys
import numpy as np
import vellix

path, name = sys.argv[1], sys.argv[2]
if "asan" not in os.environ.get("LD_PRELOAD", ""):
    with open("/proc/self/statm") as fh:
        vsize = int(fh.read().split()[0]) * resource.getpagesize()
    limit = vsize + (6 << 30)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
f = vellix.open_file(path)
if len(sys.argv) > 3:
    # A failure nobody reports: the lzo filter function called by name on a damaged stream.
    import ctypes
    import vellix._lzo_glue as glue
    fn = ctypes.CDLL(glue.__file__).lzo_deflate
    fn.restype = ctypes.c_size_t
    fn.argtypes = [ctypes.c_uint, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t,
                   ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_void_p)]
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    buf = ctypes.c_void_p(libc.malloc(64))
    ctypes.memset(buf, 0xFF, 64)
    size = ctypes.c_size_t(64)
    assert fn(0x100, 0, None, 64, ctypes.byref(size), ctypes.byref(buf)) == 0
    libc.free(buf)
try:
    want = f.get_node("/expected_" + name).read()
    if name == "lzo_short_after_whole":
        assert np.array_equal(f.get_node("/lzo_whole").read(), f.get_node("/expected_lzo_whole").read())
    try:
        got = f.get_node("/" + name).read()
    except Exception as e:
        print("refused:", type(e).__name__, str(e).replace("\n", " "))
    else:
        print("data" if np.array_equal(got, want) else "wrong data")
finally:
    f.close()
"""


@pytest.fixture(scope="module")
def planted(tmp_path_factory):
    path = tmp_path_factory.mktemp("damaged") / "planted.h5"
    return path, h5py_json(PLANT, str(path))


CASES = ["blosc_whole", "blosc_short", "blosc_long", "blosc_three_values_short",
         "blosc_three_values_whole", "blosc_values_claim_a_smaller_chunk", "blosc2_plain_whole",
         "blosc2_plain_three_inner_chunks", "blosc2_plain_short", "blosc2_plain_short_in_two",
         "blosc2_plain_long", "blosc2_plain_values_claim_a_smaller_chunk",
         "blosc2_plain_header_claims_3gib", "blosc2_b2nd_whole", "blosc2_b2nd_values_claim_4gib",
         "bzip2_whole", "bzip2_short", "bzip2_long", "lzo_whole", "lzo_short", "lzo_long",
         "lzo_short_after_whole", "fletcher32_damaged"]

# What the filter that refused a chunk says: its function and its reason (sizes in bytes: the
# dataset's chunk, and what the planted stream holds).
HALF, TWICE = MIB, 4 * MIB
SHORT, LONG = f"the stream holds {HALF} bytes, the chunk {BIG}", f"more than the chunk's {BIG} bytes"
REASONS = {
    "blosc_short": ("blosc_filter", "Blosc decompression error: " + SHORT),
    "blosc_long": ("blosc_filter", f"Blosc decompression error: the stream holds {TWICE} bytes"),
    "blosc_three_values_short": ("blosc_filter", "Blosc decompression error: " + SHORT),
    "blosc_values_claim_a_smaller_chunk":
        ("blosc_filter", f"values say the chunk holds {HALF} bytes, the dataset's {BIG}"),
    "blosc2_plain_short": ("blosc2_filter", f"frame holds {HALF} bytes, the chunk {BIG} bytes"),
    "blosc2_plain_short_in_two":
        ("blosc2_filter", f"frame holds {HALF} bytes, the chunk {BIG} bytes"),
    "blosc2_plain_long": ("blosc2_filter", f"frame holds {TWICE} bytes, the chunk {BIG} bytes"),
    "blosc2_plain_values_claim_a_smaller_chunk":
        ("blosc2_filter", f"values say the chunk holds {HALF} bytes, the dataset's {BIG}"),
    "blosc2_plain_header_claims_3gib":
        ("blosc2_filter", f"frame holds {3 << 30} bytes, the chunk {BIG} bytes"),
    "blosc2_b2nd_values_claim_4gib":
        ("blosc2_filter", f"values say the chunk holds {0xFFFFFF00} bytes, the dataset's 2400"),
    "bzip2_short": ("bzip2_deflate", "bzip2 decompression failed: " + SHORT),
    "bzip2_long": ("bzip2_deflate", "bzip2 decompression failed: the stream holds " + LONG),
    "lzo_short": ("lzo_deflate", "lzo decompression failed: " + SHORT),
    "lzo_long": ("lzo_deflate", "lzo decompression failed: the stream holds " + LONG),
    "lzo_short_after_whole": ("lzo_deflate", "lzo decompression failed: " + SHORT),
    "fletcher32_damaged": None,
}
OUR_FILTERS = ("blosc_filter", "blosc2_filter", "bzip2_deflate", "lzo_deflate")


def read_planted(path, name, *extra):
    """What the reader printed for `name`: "data", "wrong data" or "refused: <error>"."""
    python = str(VENV_PYTHON) if VENV_PYTHON.exists() else sys.executable
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    proc = subprocess.run([python, "-c", READ, str(path), name, *extra], capture_output=True,
                          text=True, env=env, timeout=120, cwd=str(ROOT))
    assert proc.returncode == 0, f"reader died ({proc.returncode}): {proc.stderr[-2000:]}"
    return proc.stdout.strip().splitlines()[-1], proc.stderr


def assert_refused_with_its_reason(out, name):
    """`out` says the read raised HDF5ExtError naming the filter's reason once (no filter's
    name where no filter of ours had a reason)."""
    assert out.startswith("refused: HDF5ExtError"), out
    if REASONS[name] is None:
        assert not any(f in out for f in OUR_FILTERS), out
    else:
        func, reason = REASONS[name]
        assert f"in {func} " in out and out.count(reason) == 1, out


@pytest.mark.parametrize("name", CASES)
def test_damaged_chunk_is_refused_or_read_whole(planted, name):
    path, cases = planted
    assert set(cases) == set(CASES)
    out, err = read_planted(path, name)
    if cases[name] == "data":
        assert out == "data", err[-2000:]
    else:
        assert_refused_with_its_reason(out, name)


@pytest.mark.parametrize("name", ["fletcher32_damaged", "lzo_short"])
def test_a_failure_nobody_reported_gives_no_reason_to_a_later_error(planted, name):
    # The reader first makes the lzo filter fail outside any read of the package.
    path, _ = planted
    out, _ = read_planted(path, name, "after an unreported failure")
    assert_refused_with_its_reason(out, name)
    assert "output exceeds" not in out and "internal error" not in out, out
