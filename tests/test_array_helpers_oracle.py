"""Arrays and variable-length arrays written by the C++ array helpers, read back by h5py.

The C++ test `test_array_oracle` writes `arrays.h5` and a manifest of how every dataset was
made (maker, shape, chunk shape, extendable dimension, compressor settings).  From the
manifest alone this test works out what h5py must see: values (a C-order ramp), shape,
maximum shape, chunk shape and the filter pipeline with its parameter values.  Chunks of
filters that h5py's own HDF5 lacks are read raw (`read_direct_chunk`) and decoded with the
codecs' own packages: `blosc`, `blosc2`, `lzo`, `bz2`.
"""

from __future__ import annotations

import json

import numpy as np
import pytest

from oracles import chunk_codecs, find_cpp_test, h5py_json, run_cpp

EXE = "test_array_oracle"
VERSION_TIMES_10 = 24  # the object version "2.4" the writer passes

SHUFFLE, DEFLATE, FLETCHER32 = 2, 1, 3
BLOSC, BLOSC2, LZO, BZIP2 = 32001, 32026, 305, 307

pytestmark = pytest.mark.skipif(find_cpp_test(EXE) is None,
                                reason=f"C++ test {EXE} is not built")

READER = chunk_codecs.IMPORT_LINE + r"""
from chunk_codecs import decode_pipeline
import bz2, json, sys, zlib
import numpy as np
import blosc, blosc2, h5py, lzo

path, manifest = sys.argv[1], json.load(open(sys.argv[2]))

def decode(raw, mask, filters, itemsize, nbytes):
    return decode_pipeline(raw, mask, [f[0] for f in filters], itemsize, nbytes)

def read_chunks(d, filters, dtype):
    # Every chunk, decoded by the codecs' packages, put in place.
    out = np.zeros(d.shape, dtype)
    cshape = d.chunks
    itemsize = dtype.itemsize
    nbytes = itemsize * int(np.prod(cshape))
    for i in range(d.id.get_num_chunks()):
        info = d.id.get_chunk_info(i)
        mask, raw = d.id.read_direct_chunk(info.chunk_offset)
        buf = decode(raw, mask, filters, itemsize, nbytes)
        assert len(buf) == nbytes, (d.name, len(buf), nbytes)
        chunk = np.frombuffer(buf, dtype).reshape(cshape)
        sel = tuple(slice(o, min(o + c, s)) for o, c, s in zip(info.chunk_offset, cshape, d.shape))
        out[sel] = chunk[tuple(slice(0, s.stop - s.start) for s in sel)]
    return out

native = {1, 2, 3}
result = {}
with h5py.File(path, "r") as f:
    for e in manifest:
        d = f[e["name"]]
        dcpl = d.id.get_create_plist()
        filters = []
        for i in range(dcpl.get_nfilters()):
            code, flags, values, name = dcpl.get_filter(i)
            filters.append([code, flags, list(values)])
        r = {"shape": list(d.shape),
             "maxshape": [-1 if m is None else m for m in (d.maxshape or ())],
             "chunks": list(d.chunks) if d.chunks else None,
             "layout": dcpl.get_layout(),
             "filters": filters}
        if e["kind"] == "array":
            r["dtype"] = d.dtype.str
            if all(fl[0] in native for fl in filters):
                values = d[()]
            else:
                values = read_chunks(d, filters, d.dtype)
            r["values"] = np.asarray(values).tolist()
        else:
            base = h5py.check_vlen_dtype(d.dtype)
            r["base"] = base.str if base.shape == () else [base.base.str, list(base.shape)]
            if all(fl[0] in native for fl in filters):
                r["rows"] = [np.asarray(row).tolist() for row in d[()]]
            else:
                # The chunks hold one (length, heap address, index) record per row.
                lengths = []
                rec = np.dtype([("len", "<u4"), ("addr", "<u8"), ("idx", "<u4")])
                for i in range(d.id.get_num_chunks()):
                    info = d.id.get_chunk_info(i)
                    mask, raw = d.id.read_direct_chunk(info.chunk_offset)
                    buf = decode(raw, mask, filters, rec.itemsize, rec.itemsize * d.chunks[0])
                    recs = np.frombuffer(buf, rec)
                    lengths += recs["len"][: max(0, d.shape[0] - info.chunk_offset[0])].tolist()
                r["row_lengths"] = lengths
        result[e["name"]] = r
print(json.dumps(result))
"""


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    out = tmp_path_factory.mktemp("array_oracle")
    run_cpp(EXE, "--gtest_filter=ArrayOracle.*", env={"VX_ARRAY_ORACLE_DIR": str(out)})
    manifest = json.loads((out / "manifest.json").read_text())
    seen = h5py_json(READER, str(out / "arrays.h5"), str(out / "manifest.json"), timeout=300)
    return manifest, seen


def expected_values(e):
    shape = tuple(e["shape"])
    n = int(np.prod(shape)) if shape else 1
    if e["dtype"] == "<i4":
        return (np.arange(n, dtype=np.int32) - 50).reshape(shape)
    return (np.arange(n, dtype=np.float64) + 0.25).reshape(shape)


def expected_pipeline(e, itemsize):
    """[(filter id, creator-written values to check)] in pipeline order."""
    if not e["chunk"]:
        return []
    lib, level, kind = e["complib"], e["level"], 3 if e["kind"] == "vlarray" else (
        2 if e["extdim"] >= 0 else 4)
    out = []
    if level and e["shuffle"] and not lib.startswith("blosc"):
        out.append((SHUFFLE, None))
    if level:
        codec = lib.split(":", 1)[1] if ":" in lib else None
        chunk_bytes = itemsize * int(np.prod(e["chunk"]))
        if lib == "zlib":
            out.append((DEFLATE, [level]))
        elif lib in ("lzo", "bzip2"):
            out.append((LZO if lib == "lzo" else BZIP2, [level, VERSION_TIMES_10, kind]))
        elif lib.startswith("blosc2"):
            rank = len(e["chunk"])
            vals = [1, None, itemsize, chunk_bytes, level, e["shuffle"]]
            if codec:
                vals.append({"zstd": 5, "lz4": 1}[codec])
            if 2 <= rank <= 8:
                vals = vals[:6] + [vals[6] if codec else 0, rank, *e["chunk"]]
            out.append((BLOSC2, vals))
        else:
            vals = [2, 2, itemsize, chunk_bytes, level, e["shuffle"]]
            if e["kind"] == "vlarray":
                # HDF5 runs no set-local callback for variable-length data: values 0 to 3
                # stay as the creator wrote them (or as set-local made them elsewhere).
                vals[:4] = [None] * 4
            if codec:
                vals.append({"lz4": 1, "zstd": 5}[codec])
            out.append((BLOSC, vals))
    if e["fletcher32"]:
        out.append((FLETCHER32, None))
    return out


def test_manifest_covers_every_rank_layout_and_filter(written):
    manifest, _ = written
    arrays = [e for e in manifest if e["kind"] == "array"]
    assert {len(e["shape"]) for e in arrays} == {0, 1, 2, 3, 4}
    assert {e["complib"] for e in arrays if e["level"]} >= {
        "zlib", "blosc", "blosc:lz4", "blosc2", "blosc2:zstd", "lzo", "bzip2"}
    assert {e["maker"] for e in arrays} == {"H5ARRAYmake", "H5ARRAYOmake"}
    assert any(e["extdim"] >= 0 for e in arrays) and any(not e["chunk"] for e in arrays)
    assert {len(e["elem_shape"]) for e in manifest if e["kind"] == "vlarray"} == {0, 2}


def test_arrays_read_back_in_h5py(written):
    manifest, seen = written
    for e in (e for e in manifest if e["kind"] == "array"):
        r = seen[e["name"]]
        want = expected_values(e)
        assert r["dtype"] == e["dtype"], e["name"]
        assert r["shape"] == list(want.shape), e["name"]
        np.testing.assert_array_equal(np.asarray(r["values"], dtype=want.dtype), want,
                                      err_msg=e["name"])


def test_shapes_maxshapes_and_chunks(written):
    manifest, seen = written
    for e in (e for e in manifest if e["kind"] == "array"):
        r = seen[e["name"]]
        if not e["chunk"]:
            assert r["layout"] != 2 and r["chunks"] is None, e["name"]  # not chunked
            assert r["maxshape"] == e["shape"], e["name"]
            continue
        assert r["chunks"] == e["chunk"], e["name"]
        want_max = [-1 if i == e["extdim"] else max(s, c)
                    for i, (s, c) in enumerate(zip(e["shape"], e["chunk"]))]
        assert r["maxshape"] == want_max, e["name"]


def test_filter_pipelines(written):
    manifest, seen = written
    for e in manifest:
        r = seen[e["name"]]
        itemsize = 4 if e["dtype"] == "<i4" else 8
        want = expected_pipeline(e, itemsize)
        assert [f[0] for f in r["filters"]] == [w[0] for w in want], e["name"]
        for (fid, flags, values), (_, want_vals) in zip(r["filters"], want):
            assert bool(flags & 1) == (fid != FLETCHER32), (e["name"], fid)  # optional
            if want_vals is None:
                continue
            assert len(values) == len(want_vals), (e["name"], values, want_vals)
            for k, (got, w) in enumerate(zip(values, want_vals)):
                if w is not None:
                    assert got == w, (e["name"], k, values, want_vals)
            if fid == BLOSC2:
                if e["maker"] == "H5ARRAYmake":
                    assert values[1] == VERSION_TIMES_10, e["name"]
                else:  # a block size libblosc2 chose, within the chunk
                    assert 0 < values[1] <= values[3], e["name"]


def test_vlarrays_read_back_in_h5py(written):
    manifest, seen = written
    lengths = [1, 1, 4, 0, 1, 2, 0]  # row 2 rewritten with 4 elements
    for e in (e for e in manifest if e["kind"] == "vlarray"):
        r = seen[e["name"]]
        assert r["shape"] == [7] and r["maxshape"] == [-1] and r["chunks"] == [4], e["name"]
        elem = tuple(e["elem_shape"])
        assert r["base"] == ("<f8" if not elem else ["<f8", list(elem)]), e["name"]
        if "rows" not in r:
            assert r["row_lengths"] == lengths, e["name"]
            continue
        for i, row in enumerate(r["rows"]):
            got = np.asarray(row, dtype=np.float64).reshape((-1,) + elem)
            if i == 2:
                want = np.full((4,) + elem, -1.0)
            else:
                want = np.stack([np.full(elem, i * 100.0 + k) for k in range(lengths[i])]
                                ) if lengths[i] else np.zeros((0,) + elem)
            np.testing.assert_array_equal(got, want, err_msg=f"{e['name']} row {i}")


# ---------------------------------------------------------------- damaged Blosc2 chunks

DAMAGE = r"""
import sys, h5py
path, how = sys.argv[1], sys.argv[2]
with h5py.File(path, "r+") as f:
    d = f["b2"]
    # The first chunk, with others after it in the file: HDF5 may keep the shorter chunk
    # where the whole one was, the rest of the old frame still behind it.
    first = (0,) * d.ndim
    mask, raw = d.id.read_direct_chunk(first)
    cut = {"half": len(raw) // 2, "one_byte_short": len(raw) - 1, "header_only": 40}[how]
    d.id.write_direct_chunk(first, raw[:cut], mask)
"""

READ_DAMAGED = r"""
import sys, vellix
from vellix.file import open_leaf
with vellix.open_file(sys.argv[1], "r") as f:
    a = open_leaf(f.root, "b2")
    print("sound", a[-2:, -2:].tolist())
    try:
        v = a[:2, :2]
    except vellix.nodecore.HDF5ExtError:
        print("raised")
    else:
        print("values", v.tolist())
"""


@pytest.fixture(scope="module")
def blosc2_file(tmp_path_factory):
    import vellix
    from vellix.array import Filters, create_array

    path = tmp_path_factory.mktemp("damaged") / "b2.h5"
    # Random doubles: large frames, of which a 2x2 slice needs a small part (the kind a
    # reader could be tempted to take from the file past the stored bytes).
    data = np.random.default_rng(3).random((400, 400))
    with vellix.open_file(path, "w") as f:
        create_array(f.root, "b2", obj=data, filters=Filters(5, "blosc2"), chunkshape=(200, 200))
    return path, data


@pytest.mark.parametrize("how", ["half", "one_byte_short", "header_only"])
@pytest.mark.parametrize("env_value", [None, "1"], ids=["direct", "hdf5"])
def test_truncated_chunk_raises_never_stale_values(blosc2_file, tmp_path, how, env_value):
    import os
    import shutil
    import subprocess
    import sys

    from oracles import ROOT, VENV_PYTHON, run_h5py

    src, data = blosc2_file
    path = tmp_path / "damaged.h5"
    shutil.copy(src, path)
    run_h5py(DAMAGE, str(path), how)
    env = {k: v for k, v in os.environ.items() if k != "BLOSC2_FILTER"}
    if env_value:
        env["BLOSC2_FILTER"] = env_value
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT), env.get("PYTHONPATH", "")])
    python = str(VENV_PYTHON) if VENV_PYTHON.exists() else sys.executable
    proc = subprocess.run([python, "-c", READ_DAMAGED, str(path)], capture_output=True,
                          text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr  # a crash is a failure
    lines = proc.stdout.splitlines()
    assert lines[0] == "sound " + repr(data[-2:, -2:].tolist())
    assert lines[1] == "raised", lines[1][:200]
