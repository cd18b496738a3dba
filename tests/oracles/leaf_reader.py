"""Reads the arrays and variable-length arrays vellix writes back with h5py, in a subprocess.

`read_back(path, names, out_npz)` runs h5py over the datasets `names` of `path` and saves,
per dataset, into an .npz file:

- ``<name>``: the values as h5py reads them (absent when h5py cannot convert the type);
- ``<name>.raw``: the stored bytes of every element, in C order, decoded chunk by chunk with
  the codecs' own packages (zlib, blosc, blosc2, bz2, lzo), so data behind vellix's own
  filters and of types h5py cannot convert (Time32/Time64) are checked too;
- ``<name>.rows``: for variable-length arrays, the rows as an object array.

It returns a dict of per-dataset facts: attributes (CLASS, VERSION, TITLE, EXTDIM as text or
int), shape, maxshape, chunks, filter codes and the h5py error text when h5py failed.
"""

from __future__ import annotations

from . import chunk_codecs, h5py_json

_READER = chunk_codecs.IMPORT_LINE + r"""
import bz2, json, sys, zlib
import numpy as np
import blosc, blosc2, h5py, lzo

path, out_npz, names = sys.argv[1], sys.argv[2], sys.argv[3:]

from chunk_codecs import decode_pipeline as decode

def raw_bytes(d, filters):
    itemsize = d.id.get_type().get_size()
    vtype = np.dtype("V%d" % itemsize)
    if d.chunks is None:
        offset = d.id.get_offset()
        n = int(np.prod(d.shape)) if d.shape else 1
        if offset is None:
            return np.zeros(n, vtype)
        with open(path, "rb") as fh:
            fh.seek(offset)
            return np.frombuffer(fh.read(n * itemsize), vtype).copy()
    out = np.zeros(d.shape, vtype)
    cshape = d.chunks
    nbytes = itemsize * int(np.prod(cshape))
    for i in range(d.id.get_num_chunks()):
        info = d.id.get_chunk_info(i)
        mask, raw = d.id.read_direct_chunk(info.chunk_offset)
        buf = decode(raw, mask, filters, itemsize, nbytes)
        chunk = np.frombuffer(buf, vtype).reshape(cshape)
        sel = tuple(slice(o, min(o + c, s)) for o, c, s in zip(info.chunk_offset, cshape, d.shape))
        out[sel] = chunk[tuple(slice(0, s.stop - s.start) for s in sel)]
    return out.reshape(-1)

def attr(v):
    if isinstance(v, bytes):
        return v.decode("utf-8")
    if isinstance(v, np.generic):
        return v.item() if not isinstance(v, np.bytes_) else v.decode("utf-8")
    return str(v)

facts, arrays = {}, {}
with h5py.File(path, "r") as f:
    for name in names:
        d = f[name]
        dcpl = d.id.get_create_plist()
        filters = [dcpl.get_filter(i)[0] for i in range(dcpl.get_nfilters())]
        r = {"shape": list(d.shape), "chunks": list(d.chunks) if d.chunks else None,
             "maxshape": [-1 if m is None else m for m in (d.maxshape or ())],
             "filters": filters, "attrs": {}, "attr_cset": {}}
        for k in d.attrs:
            try:
                r["attrs"][k] = attr(d.attrs[k])
            except Exception as e:
                r["attrs"][k] = "<%s>" % e
            aid = h5py.h5a.open(d.id, k.encode())
            t = aid.get_type()
            r["attr_cset"][k] = t.get_cset() if t.get_class() == h5py.h5t.STRING else None
        r["type_class"] = d.id.get_type().get_class()
        if r["type_class"] == h5py.h5t.VLEN:
            rows = np.empty(d.shape[0], dtype=object)
            try:
                for i in range(d.shape[0]):
                    rows[i] = np.asarray(d[i])
                arrays[name + ".rows"] = rows
            except Exception as e:  # rows behind a filter h5py has no decoder for
                r["h5py_error"] = str(e)
        else:
            try:
                arrays[name] = d[()]
            except Exception as e:
                r["h5py_error"] = str(e)
            arrays[name + ".raw"] = raw_bytes(d, filters)
        facts[name] = r
np.savez(out_npz, **{k.replace("/", "|"): v for k, v in arrays.items()})
print(json.dumps(facts))
"""


def read_back(path, names, out_npz):
    """Facts per dataset (see the module text); values saved in `out_npz`."""
    return h5py_json(_READER, str(path), str(out_npz), *names)
