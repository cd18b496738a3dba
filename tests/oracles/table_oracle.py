"""h5py and the codec packages as oracles for tables, each run in a subprocess.

- `read_table(path, name, out_npy)`: h5py's view of a table dataset vellix wrote: facts
  (compound layout, attributes, filters with their values, chunks, shape) as a dict, and the
  records as h5py reads them saved in `out_npy`; for Blosc2 tables also whether every stored
  chunk is a Blosc2 frame that python-blosc2 decodes to exactly the rows stored there.
- `write_compound(path, kinds)`: writes compound datasets with h5py for vellix to open (see
  `_WRITER` for the kinds).
"""

from __future__ import annotations

from . import chunk_codecs, h5py_json, run_h5py

_READER = chunk_codecs.IMPORT_LINE + r"""
from chunk_codecs import decode_pipeline
import bz2, json, sys, zlib
import numpy as np
import blosc, blosc2, h5py, lzo

path, name, out_npy = sys.argv[1:4]

def decode(raw, mask, codes, itemsize, nbytes):
    # Each filter undone with its codec's own package, last filter first.
    return decode_pipeline(raw, mask, codes, itemsize, nbytes)

def records(d, codes):
    if not codes:
        return d[()]
    out = np.zeros(d.shape, d.dtype)
    rows = d.chunks[0]
    for i in range(d.id.get_num_chunks()):
        info = d.id.get_chunk_info(i)
        mask, raw = d.id.read_direct_chunk(info.chunk_offset)
        buf = decode(raw, mask, codes, d.dtype.itemsize, rows * d.dtype.itemsize)
        first = info.chunk_offset[0]
        n = min(rows, d.shape[0] - first)
        out[first:first + n] = np.frombuffer(buf, d.dtype)[:n]
    return out

def text(v):
    if isinstance(v, bytes):
        return v.decode("utf-8")
    if isinstance(v, np.generic):
        return v.item() if not isinstance(v, np.bytes_) else v.decode("utf-8")
    return v if isinstance(v, (int, float, str)) else str(v)

def layout(t):
    if t.get_class() != h5py.h5t.COMPOUND:
        return {"size": t.get_size(), "class": t.get_class(), "order": t.get_order()
                if t.get_class() in (h5py.h5t.INTEGER, h5py.h5t.FLOAT) else None}
    return {"size": t.get_size(), "members": [
        [t.get_member_name(i).decode(), t.get_member_offset(i), layout(t.get_member_type(i))]
        for i in range(t.get_nmembers())]}

with h5py.File(path, "r") as f:
    d = f[name]
    dcpl = d.id.get_create_plist()
    filters = []
    for i in range(dcpl.get_nfilters()):
        code, flags, values, fname = dcpl.get_filter(i)
        filters.append([code, flags, list(values)])
    r = {"shape": list(d.shape), "chunks": list(d.chunks) if d.chunks else None,
         "maxshape": [-1 if m is None else m for m in d.maxshape],
         "filters": filters, "layout": layout(d.id.get_type()),
         "attrs": {k: text(d.attrs[k]) for k in d.attrs},
         "attr_types": {},
         "fill": np.asarray(d.fillvalue).astype(d.dtype.newbyteorder("=")).tolist()}
    for k in d.attrs:
        aid = h5py.h5a.open(d.id, k.encode())
        t = aid.get_type()
        r["attr_types"][k] = [t.get_class(), t.get_size(),
                              t.get_cset() if t.get_class() == h5py.h5t.STRING else None,
                              aid.get_space().get_simple_extent_type()]
    data = records(d, [c for c, _, _ in filters])
    np.save(out_npy, data)
    if filters and [c for c, _, _ in filters] == [32026]:
        # Every stored chunk, decoded with python-blosc2 alone, against the stored rows.
        raw = data.tobytes()
        itemsize = d.dtype.itemsize
        chunkrows = d.chunks[0]
        ok = []
        for i in range(d.id.get_num_chunks()):
            info = d.id.get_chunk_info(i)
            mask, frame = d.id.read_direct_chunk(info.chunk_offset)
            schunk = blosc2.schunk_from_cframe(frame)
            body = schunk.decompress_chunk(0)
            first = info.chunk_offset[0]
            rows = min(chunkrows, d.shape[0] - first)
            ok.append([first, mask, schunk.nchunks == 1 and len(body) == chunkrows * itemsize,
                       body[:rows * itemsize] == raw[first * itemsize:(first + rows) * itemsize]])
        r["blosc2_chunks"] = ok
print(json.dumps(r, default=str))
"""


def read_table(path, name, out_npy):
    """h5py's facts about the table dataset `name` of `path`; its records go to `out_npy`."""
    return h5py_json(_READER, str(path), name, str(out_npy))


_WRITER = r"""
import json, sys
import numpy as np
import h5py

path, kinds = sys.argv[1], json.loads(sys.argv[2])
with h5py.File(path, "w") as f:
    for name, kind in kinds.items():
        if kind == "plain":
            dt = np.dtype([("a", "<i4"), ("b", "<f8"), ("s", "S4")])
        elif kind == "bigendian":
            dt = np.dtype([("a", ">i4"), ("b", ">f8"), ("c", ">c16")])
        elif kind == "nested":
            dt = np.dtype([("id", "<u2"), ("pos", [("x", "<f4"), ("y", "<f4"),
                           ("inner", [("k", "<i8")])]), ("z", "<c8")])
        elif kind == "enum":
            e = h5py.enum_dtype({"red": 0, "green": 1, "blue": 7}, basetype="i1")
            dt = np.dtype([("color", e), ("v", "<i2")])
        elif kind == "gaps":
            dt = np.dtype({"names": ["a", "b"], "formats": ["<i2", "<f8"],
                           "offsets": [0, 8], "itemsize": 24})
        elif kind == "unordered":
            # Members inserted in another order than their offsets.
            tid = h5py.h5t.create(h5py.h5t.COMPOUND, 12)
            tid.insert(b"late", 8, h5py.h5t.STD_I32LE)
            tid.insert(b"early", 0, h5py.h5t.IEEE_F64LE)
            dt = np.dtype({"names": ["early", "late"], "formats": ["<f8", "<i4"],
                           "offsets": [0, 8], "itemsize": 12})
        elif kind == "unmappable":
            # A member vellix has no column for, under a name that looks like a format.
            dt = np.dtype([("a", "<i4"), ("odd%s%d", h5py.string_dtype())])
        elif kind == "rank2":
            dt = np.dtype([("a", "<i4"), ("b", "<f8")])
        else:
            raise ValueError(kind)
        n = 37
        data = np.zeros((n, 3) if kind == "rank2" else n, dt)
        flat = data.reshape(-1)
        for field in dt.names:
            sub = flat[field]
            if sub.dtype.names:
                for inner in sub.dtype.names:
                    leaf = sub[inner]
                    if leaf.dtype.names:
                        leaf["k"] = np.arange(len(flat)) * 3
                    else:
                        leaf[...] = np.arange(len(flat)) + 0.25
            elif sub.dtype.kind == "O":
                for k in range(len(sub)):
                    sub[k] = "text %d" % k
            elif sub.dtype.kind == "S":
                sub[...] = [b"r%d" % i for i in range(len(flat))]
            elif sub.dtype.kind == "c":
                sub[...] = np.arange(len(flat)) * (1 + 2j)
            elif kind == "enum" and field == "color":
                sub[...] = np.array([0, 1, 7])[np.arange(len(flat)) % 3]
            else:
                sub[...] = np.arange(len(flat)) * 2
        chunked = kind in ("plain", "nested", "enum", "bigendian")
        if kind == "unordered":
            space = h5py.h5s.create_simple((n,), (h5py.h5s.UNLIMITED,))
            plist = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
            plist.set_chunk((8,))
            dsid = h5py.h5d.create(f.id, name.encode(), tid, space, dcpl=plist)
            dsid.write(h5py.h5s.ALL, h5py.h5s.ALL, data)
            d = f[name]
        else:
            d = f.create_dataset(name, data=data, chunks=(8,) if chunked else None,
                                 maxshape=(None,) if chunked else None)
        if kind in ("plain", "nested"):
            d.attrs["CLASS"] = np.bytes_(b"TABLE")
            d.attrs["VERSION"] = np.bytes_(b"2.7")
            d.attrs["TITLE"] = np.bytes_(b"from h5py")
            d.attrs["NROWS"] = np.int64(n)
        if kind != "unmappable":
            np.save(path + "." + name + ".npy", data)
print(json.dumps({"ok": True}))
"""


def write_compound(path, kinds):
    """Writes, with h5py, one compound dataset per entry of `kinds` ({name: kind}); the data
    of each are also saved as `<path>.<name>.npy`."""
    import json

    return h5py_json(_WRITER, str(path), json.dumps(kinds))


__all__ = ["read_table", "write_compound", "run_h5py"]
