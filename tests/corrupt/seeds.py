"""The small files the corrupt-file campaign mutates, written by vellix (run as a script in a
child process: ``python seeds.py OUTDIR``), and the byte ranges of their stored data.

One file per filter (a 1-D and a 2-D chunked array and an extendable array through it, with
a few attributes), one file with every node kind (groups, attributes of several types,
contiguous / chunked / extendable arrays, variable-length arrays, soft, hard and external
links), one with tables and what the readers serve from the file's bytes (a table with a
nested column and an index, whose index arrays are small chunked arrays; a compressed table
with an index of small slices;
an unfiltered chunked array; a Blosc2 array of small blocks) and the external link's target.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# seed name -> (complib, complevel, shuffle, bitshuffle, fletcher32); None: the node-kinds file.
FILTERS = {
    "zlib": ("zlib", 5, False, False, False),
    "zlib+shuffle+fletcher32": ("zlib", 3, True, False, True),
    "fletcher32": ("zlib", 0, False, False, True),
    "blosc-blosclz": ("blosc:blosclz", 5, True, False, False),
    "blosc-lz4": ("blosc:lz4", 5, True, False, False),
    "blosc-lz4hc": ("blosc:lz4hc", 5, False, True, False),
    "blosc-zlib": ("blosc:zlib", 5, True, False, False),
    "blosc-zstd": ("blosc:zstd", 5, True, False, False),
    "blosc2": ("blosc2", 5, True, False, False),
    "blosc2-zstd": ("blosc2:zstd", 5, False, True, False),
    "bzip2": ("bzip2", 5, False, False, False),
    "lzo": ("lzo", 5, True, False, False),
}


def codec_of(seed):
    """The codec package that makes chunks for the seed's filter, or None."""
    if seed in (KINDS, TABLES):
        return None
    if seed.startswith("blosc2"):
        return "blosc2"
    if seed.startswith("blosc"):
        return "blosc"
    return {"bzip2": "bz2", "lzo": "lzo"}.get(seed, "zlib")


def ramp(nbytes, itemsize, step):
    """`nbytes` of slowly rising elements of `itemsize` bytes: what every codec compresses."""
    import numpy as np

    return (np.arange(nbytes // itemsize) // step).astype("<u%d" % itemsize).tobytes()


def planted_stream(codec, payload, itemsize, inner_chunks=1):
    """`payload` encoded by the codec's own package as the filter stores a chunk: a stream
    that is valid in itself (its size may not be the chunk's)."""
    if codec == "zlib":
        import zlib

        return zlib.compress(payload)
    if codec == "bz2":
        import bz2

        return bz2.compress(payload)
    if codec == "lzo":
        import lzo

        return lzo.compress(payload, 1, False)
    if codec == "blosc":
        import blosc

        return blosc.compress(payload, typesize=itemsize)
    import blosc2

    size = -(-len(payload) // inner_chunks)
    size += (-size) % itemsize
    return blosc2.SChunk(chunksize=size, data=payload, cparams={"typesize": itemsize, "clevel": 5}).to_cframe()
KINDS = "kinds"
TABLES = "tables"
EXTERNAL = "ext.h5"

# Integrity checks that turn damaged stored bytes into an error: with none of them, damaged
# data can only come back different (nothing in the file tells it apart).
CHECKED = {"zlib", "zlib+shuffle+fletcher32", "fletcher32", "bzip2"}

# Attribute values whose stored bytes the campaign finds in the file by their content.
ATTR_VALUES = {
    "f64": ("float64", [1234.5678 + i * 1.125 for i in range(6)]),
    "i32": ("int32", [0x5A5A0101 + i * 0x01010101 for i in range(5)]),
    "u16": ("uint16", [0xA1B2, 0xC3D4, 0xE5F6]),
    "c128": ("complex128", [3.25 + 7.5j, -1.0625 - 2.5j]),
}
ATTR_TEXT = "vellix corrupt-campaign attribute text \u00e9\u00e8"
ATTR_BYTES = b"\x07bytes-attribute-value\x7f\x01"
ATTR_PICKLED = {"pickled": [1, 2.5, "three"]}


def data_1d():
    import numpy as np

    return (np.arange(1536, dtype=np.int32) * 7 + np.arange(1536) % 13).astype(np.int32)


def data_2d():
    import numpy as np

    x = np.linspace(0.0, 40.0, 48 * 24).reshape(48, 24)
    return np.round(np.sin(x) * 1000.0) / 8.0


def _attrs(node):
    import numpy as np

    a = node._v_attrs
    for name, (dtype, values) in ATTR_VALUES.items():
        a[name] = np.array(values, dtype=dtype)
    a["text"] = ATTR_TEXT
    a["raw"] = np.bytes_(ATTR_BYTES)
    a["scalar"] = np.float32(-17.25)
    a["flag"] = np.bool_(True)
    a["obj"] = ATTR_PICKLED


def write(outdir):
    """Write every seed file into `outdir`; returns {seed name: file name}."""
    import numpy as np

    import vellix
    from vellix.array import Filters
    from vellix.atom import Atom, VLStringAtom

    made = {}
    for name, (complib, level, shuffle, bitshuffle, fletcher32) in FILTERS.items():
        fname = "seed-%s.h5" % name
        filters = Filters(level, complib, shuffle=shuffle, bitshuffle=bitshuffle, fletcher32=fletcher32)
        with vellix.open_file(os.path.join(outdir, fname), "w", title="seed " + name) as f:
            a = f.create_array("/", "one", obj=data_1d(), chunkshape=(256,), filters=filters)
            _attrs(a)
            f.create_array("/", "two", obj=data_2d(), chunkshape=(16, 12), filters=filters)
            e = f.create_array("/", "ext", atom=Atom("int16"), shape=(0, 6), chunkshape=(40, 6),
                               filters=filters, extendable=True)
            e.append((np.arange(600, dtype=np.int16) * 3).reshape(100, 6))
        made[name] = fname
    with vellix.open_file(os.path.join(outdir, EXTERNAL), "w") as f:
        f.create_array("/", "x", obj=np.arange(10, dtype=np.float32))
    with vellix.open_file(os.path.join(outdir, "seed-kinds.h5"), "w", title="every kind") as f:
        _attrs(f.root)
        g = f.create_group("/", "group", title="a group")
        _attrs(g)
        sub = f.create_group(g, "sub")
        f.create_array(g, "contiguous", obj=np.arange(60, dtype=np.float64).reshape(6, 10))
        f.create_array(g, "strings", obj=np.array([b"alpha", b"beta", b"gamma"]))
        f.create_array(sub, "chunked", obj=data_1d()[:500], chunkshape=(100,))
        e = f.create_array(sub, "extendable", atom=Atom("float32"), shape=(0,), chunkshape=(64,),
                           extendable=True)
        e.append(np.arange(300, dtype=np.float32) / 4)
        v = f.create_vlarray(g, "ragged", Atom("int32"), chunkshape=(4,))
        for i in range(10):
            v.append(np.arange(i * 3, dtype=np.int32) * (i + 1) + 1000 * i)
        s = f.create_vlarray(g, "texts", VLStringAtom(), chunkshape=(4,))
        for i in range(6):
            s.append(("text number %d " % i).encode() * (i + 1))
        f.create_soft_link("/", "soft", "/group/sub/chunked")
        f.create_soft_link("/", "dangling", "/nowhere")
        f.create_hard_link(g, "hard", "/group/contiguous")
        f.create_external_link("/", "external", EXTERNAL + ":/x")
    made[KINDS] = "seed-kinds.h5"
    made[TABLES] = write_tables(os.path.join(outdir, "seed-tables.h5"))
    return made


TABLE_DTYPE = [("id", "<i4"), ("pos", [("x", "<f8"), ("y", "<f4")]), ("name", "S6")]


def table_rows(n):
    import numpy as np

    rows = np.zeros(n, TABLE_DTYPE)
    rows["id"] = np.arange(n) * 3 % 101
    rows["pos"]["x"] = np.arange(n) * 0.25
    rows["pos"]["y"] = np.arange(n) % 7
    rows["name"] = [b"r%d" % (i % 50) for i in range(n)]
    return rows


def write_tables(path):
    import numpy as np

    import vellix
    from vellix.array import Filters

    old = os.environ.get("QN_DEFAULT_B2_BLOCKSIZE")
    os.environ["QN_DEFAULT_B2_BLOCKSIZE"] = "256"  # a few rows of 8-byte items a block
    try:
        with vellix.open_file(path, "w", title="tables") as f:
            t = f.create_table("/", "plain", np.dtype(TABLE_DTYPE), chunkshape=(32,))
            t.append(table_rows(300))
            t.create_index("id")
            _attrs(t)
            z = f.create_table("/", "packed", np.dtype(TABLE_DTYPE), chunkshape=(40,),
                               filters=Filters(5, "blosc2"))
            z.append(table_rows(200))
            # Slices of 64 rows: the index has full slices (sorted, indices, ranges, bounds)
            # besides its last row, and a damaged row number in any of them can reach a query.
            z.create_index("id", slicesize=64, chunksize=16)
            f.create_array("/", "raw", obj=data_2d(), chunkshape=(8, 6))
            f.create_array("/", "small_blocks", obj=data_2d(), chunkshape=(24, 12),
                           filters=Filters(5, "blosc2"))
    finally:
        if old is None:
            os.environ.pop("QN_DEFAULT_B2_BLOCKSIZE", None)
        else:
            os.environ["QN_DEFAULT_B2_BLOCKSIZE"] = old
    return os.path.basename(path)


# The stored chunks of every chunked dataset, with h5py (its own HDF5) in a child process.
_CHUNKS = r"""
import json, sys
import h5py
import numpy as np
out = {}
for path in sys.argv[1:]:
    spans = []
    with h5py.File(path, "r") as f:
        def visit(name, obj):
            if isinstance(obj, h5py.Dataset) and obj.chunks is not None:
                for i in range(obj.id.get_num_chunks()):
                    info = obj.id.get_chunk_info(i)
                    spans.append(["/" + name, int(info.byte_offset), int(info.size),
                                  h5py.check_vlen_dtype(obj.dtype) is not None,
                                  obj.dtype.itemsize, obj.dtype.itemsize * int(np.prod(obj.chunks))])
        f.visititems(visit)
    out[path] = spans
print(json.dumps(out))
"""


def chunk_spans(paths, python=sys.executable):
    """{path: [[dataset, offset, size, variable-length, item size, chunk bytes], ...]} for the
    stored chunks of the files `paths`."""
    out = subprocess.run([python, "-c", _CHUNKS, *paths], check=True, capture_output=True,
                         text=True, timeout=120)
    return json.loads(out.stdout)


def attr_spans(data):
    """[[attribute name, offset, size], ...]: where the attribute values (and the rows of
    variable-length arrays) lie in the file bytes `data`, found by their content."""
    import pickle

    import numpy as np

    values = {name: np.array(v, dtype=d).tobytes() for name, (d, v) in ATTR_VALUES.items()}
    values["text"] = ATTR_TEXT.encode("utf-8")
    values["raw"] = ATTR_BYTES
    values["scalar"] = np.float32(-17.25).tobytes()
    values["obj"] = pickle.dumps(ATTR_PICKLED, 0)  # the protocol vellix stores with
    # The rows of the variable-length arrays lie in HDF5's global heap.
    for i in range(6):
        values["row:/group/texts:%d" % i] = ("text number %d " % i).encode() * (i + 1)
    for i in range(4, 10):
        values["row:/group/ragged:%d" % i] = (np.arange(i * 3, dtype=np.int32) * (i + 1) + 1000 * i).tobytes()
    spans = []
    for name, raw in values.items():
        at = data.find(raw)
        while at >= 0:
            spans.append([name, at, len(raw)])
            at = data.find(raw, at + 1)
    return spans


if __name__ == "__main__":
    sys.path.insert(0, ROOT)
    print(json.dumps(write(sys.argv[1])))
