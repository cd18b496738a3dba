"""The compression filters against the codecs' own Python packages.

Files written through our filters (by the C++ driver test_filters_oracle) have their raw
chunks read with h5py's read_direct_chunk and decoded with `blosc`, `blosc2`, `bz2` and
`lzo`; chunks compressed by those packages and planted with write_direct_chunk are read back
through our filters.  h5py runs in a subprocess (its wheel carries its own HDF5).
"""

from __future__ import annotations

import pytest

from oracles import chunk_codecs, find_cpp_test, h5py_json, run_cpp

DRIVER = "test_filters_oracle"

pytestmark = pytest.mark.skipif(find_cpp_test(DRIVER) is None,
                                reason="C++ test driver test_filters_oracle is not built")


@pytest.fixture(scope="module")
def ours(tmp_path_factory):
    path = tmp_path_factory.mktemp("filters") / "ours.h5"
    run_cpp(DRIVER, "--gtest_filter=FilterOracle.WriteFiles",
            env={"VX_FILTERS_ORACLE_OUT": str(path)})
    return path


DECODE_OURS = r"""
import json, sys
import blosc, h5py, numpy as np
from chunk_codecs import BLOSC, BLOSC2, decode_chunk, describe_blosc2

results = {}
with h5py.File(sys.argv[1], "r") as f:
    for name, d in f["data"].items():
        plain = f["plain"][name][...]
        filt = d.id.get_create_plist().get_filter(0)
        fid, cd = filt[0], list(filt[2])
        r = results[name] = {"filter": fid, "values": cd, "chunks": 0, "bad": [], "kinds": set()}
        for i in range(d.id.get_num_chunks()):
            info = d.id.get_chunk_info(i)
            mask, raw = d.id.read_direct_chunk(info.chunk_offset)
            sel = tuple(slice(o, o + c) for o, c in zip(info.chunk_offset, d.chunks))
            want = np.ascontiguousarray(plain[sel]).tobytes()
            if fid == BLOSC:
                if "snappy" in name and "snappy" not in blosc.compressor_list():
                    r["kinds"].add("no_package_codec")  # Debian's c-blosc has it, the wheel not
                    continue
                r["kinds"].add("blosc")
            elif fid == BLOSC2:
                facts = describe_blosc2(raw)
                r["kinds"].add(facts["kind"])
                if facts["kind"] == "b2nd":
                    r["shape"], r["blocks"] = facts["shape"], facts["blocks"]
                    r["typesize"] = facts["typesize"]
                else:
                    assert facts["nchunks"] == 1
            got = decode_chunk(fid, raw, len(want))
            if mask != 0 or got != want:
                r["bad"].append(list(info.chunk_offset))
            r["chunks"] += 1
        r["kinds"] = sorted(r["kinds"])
        r["chunk_shape"] = list(d.chunks)
        if "expected_blockshape" in d.attrs:
            r["expected_blocks"] = [int(v) for v in d.attrs["expected_blockshape"]]
print(json.dumps(results))
"""


@pytest.fixture(scope="module")
def decoded(ours):
    return h5py_json(chunk_codecs.IMPORT_LINE + DECODE_OURS, str(ours))


def test_chunks_decode_with_the_codec_packages(decoded):
    res = decoded
    assert len(res) >= 30
    for name, r in res.items():
        assert r["chunks"] >= 1 or r["kinds"] == ["no_package_codec"], name
        assert r["bad"] == [], f"{name}: chunks {r['bad']} differ from the data"
    # Only codecs the package lacks go unchecked, and every other Blosc codec is there.
    unchecked = {n for n, r in res.items() if "no_package_codec" in r["kinds"]}
    assert all("snappy" in n for n in unchecked)
    assert {"blosc_blosclz_1", "blosc_lz4_1", "blosc_lz4hc_1", "blosc_zlib_1",
            "blosc_zstd_1"} <= set(res)
    # Every filter and both Blosc2 frame kinds were exercised.
    assert {r["filter"] for r in res.values()} == {32001, 32026, 307, 305}
    kinds = {k for r in res.values() if r["filter"] == 32026 for k in r["kinds"]}
    assert kinds == {"b2nd", "plain"}


def test_b2nd_frames_have_the_chunk_shape_and_computed_blocks(decoded):
    res = decoded
    b2nd = {n: r for n, r in res.items() if r["kinds"] == ["b2nd"]}
    assert len(b2nd) >= 15
    for name, r in b2nd.items():
        assert r["shape"] == r["chunk_shape"], name
        assert r["blocks"] == r["expected_blocks"], name
        assert r["typesize"] == r["values"][2], name
        rank = len(r["chunk_shape"])
        assert r["values"][7] == rank and r["values"][8:] == r["chunk_shape"], name
    for name in ("blosc2_plain_rank1", "blosc2_plain_rank1_zstd", "blosc2_plain_opaque300"):
        assert res[name]["kinds"] == ["plain"], name
        assert len(res[name]["values"]) in (6, 7), name
    # An array type's chunk is larger than the values' type size times the shape: plain.
    assert res["blosc2_plain_array3"]["kinds"] == ["plain"]


@pytest.mark.parametrize("name, values", [
    ("blosc_default", [2, 2, 2, 2000, 5, 1]),
    ("blosc_opaque300", [2, 2, 1, 6000, 5, 1]),
    ("blosc2_plain_array3", [1, 0, 8, 7200, 5, 1, 0, 2, 10, 30]),
    ("blosc2_plain_opaque300", [1, 0, 300, 6000, 5, 1]),
    ("blosc2_b2nd_rank3", [1, 0, 4, 1920, 5, 1, 0, 3, 4, 10, 12]),
    ("bzip2_9", [9, 24, 4]),
    ("lzo", [5, 24, 4]),
])
def test_stored_values_seen_by_h5py(decoded, name, values):
    assert decoded[name]["values"] == values


PLANT = r"""
import bz2, json, sys
import blosc, blosc2, h5py, lzo, numpy as np

rng = np.random.default_rng(7)
def smooth(shape, dtype):
    n = int(np.prod(shape))
    base = np.cumsum(rng.integers(-2, 3, n)).astype(dtype)
    return base.reshape(shape)

planted = []
with h5py.File(sys.argv[1], "w") as f:
    pg, eg = f.create_group("planted"), f.create_group("expected")

    def plant(name, data, chunks, fid, values, encode):
        d = pg.create_dataset(name, shape=data.shape, dtype=data.dtype, chunks=chunks,
                              compression=fid, compression_opts=tuple(values),
                              allow_unknown_filter=True)
        eg.create_dataset(name, data=data)
        for idx in np.ndindex(*[s // c for s, c in zip(data.shape, chunks)]):
            off = tuple(i * c for i, c in zip(idx, chunks))
            block = np.ascontiguousarray(data[tuple(slice(o, o + c) for o, c in zip(off, chunks))])
            d.id.write_direct_chunk(off, encode(block), 0)
        planted.append(name)

    f8 = smooth((40, 50), "f8")
    for cname in blosc.compressor_list():
        for shuffle in (blosc.NOSHUFFLE, blosc.SHUFFLE, blosc.BITSHUFFLE):
            plant(f"blosc_{cname}_{shuffle}", f8, (20, 50), 32001, [2, 2, 8, 8000, 5, shuffle],
                  lambda b, c=cname, s=shuffle: blosc.compress(b.tobytes(), typesize=8, clevel=5,
                                                               shuffle=s, cname=c))
    # Seven values naming zstd (code 5).
    plant("blosc_zstd_code", f8, (20, 50), 32001, [2, 2, 8, 8000, 5, 1, 5],
          lambda b: blosc.compress(b.tobytes(), typesize=8, cname="zstd"))
    i4 = smooth((8, 10, 24), "i4")
    for codec in (blosc2.Codec.BLOSCLZ, blosc2.Codec.LZ4, blosc2.Codec.ZSTD, blosc2.Codec.ZLIB):
        for filt in (blosc2.Filter.NOFILTER, blosc2.Filter.SHUFFLE, blosc2.Filter.BITSHUFFLE):
            cp = {"codec": codec, "filters": [filt], "clevel": 5}
            # b2nd frames, read through values with rank and shape ...
            plant(f"blosc2_b2nd_{codec.name}_{filt.name}", i4, (4, 10, 12), 32026,
                  [1, 0, 4, 1920, 5, 1, 0, 3, 4, 10, 12],
                  lambda b, cp=cp: blosc2.asarray(b, chunks=b.shape, blocks=(2, 5, 12),
                                                  cparams=cp).to_cframe())
    # ... and through six values, as a writer that stores no rank leaves them.
    plant("blosc2_b2nd_no_rank", f8, (20, 50), 32026, [1, 0, 8, 8000, 5, 1],
          lambda b: blosc2.asarray(b, chunks=b.shape, blocks=(4, 50)).to_cframe())
    f4 = smooth((4000,), "f4")
    for codec in (blosc2.Codec.BLOSCLZ, blosc2.Codec.LZ4, blosc2.Codec.ZSTD):
        plant(f"blosc2_plain_{codec.name}", f4, (1000,), 32026, [1, 0, 4, 4000, 5, 1],
              lambda b, c=codec: blosc2.SChunk(chunksize=b.nbytes, data=b.tobytes(),
                                               cparams={"typesize": 4, "codec": c}).to_cframe())
    for level in (1, 9):
        plant(f"bzip2_{level}", f8, (20, 50), 307, [level, 24, 4],
              lambda b, l=level: bz2.compress(b.tobytes(), l))
    plant("lzo", f8, (20, 50), 305, [5, 24, 4], lambda b: lzo.compress(b.tobytes(), 1, False))
    plant("lzo_rank3", i4, (4, 10, 12), 305, [5, 24, 4], lambda b: lzo.compress(b.tobytes(), 1, False))
print(json.dumps(planted))
"""


def test_chunks_from_the_codec_packages_read_through_our_filters(tmp_path):
    path = tmp_path / "planted.h5"
    planted = h5py_json(PLANT, str(path))
    assert len(planted) >= 30
    out = run_cpp(DRIVER, "--gtest_filter=FilterOracle.ReadPlanted",
                  env={"VX_FILTERS_ORACLE_IN": str(path), "BLOSC_TRACE": ""})
    status = dict(reversed(line.split(" ", 1)) for line in out.splitlines()
                  if line.startswith(("OK ", "FAIL ")))
    assert status == {name: "OK" for name in planted}
