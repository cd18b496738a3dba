"""Decodes raw HDF5 chunks with the codecs' own packages: the one decoder the oracles share.

A chunk read with h5py's ``read_direct_chunk`` goes through `decode_pipeline` (every filter
of the dataset's pipeline, last first, skipping those its filter mask marks as not applied),
or through `decode_chunk` for one filter.  The filters vellix writes are decoded with
``blosc``, ``blosc2``, ``bz2`` and ``lzo``; HDF5's own zlib, shuffle and Fletcher32 with
``zlib`` and NumPy.

The snippets that run in an h5py subprocess (see oracles.run_h5py) import this module by
starting with `IMPORT_LINE`::

    h5py_json(chunk_codecs.IMPORT_LINE + SNIPPET, ...)
    # in SNIPPET:  from chunk_codecs import decode_pipeline

It imports the codec packages when first used, so that the tests' own process may import it
without them.
"""

from __future__ import annotations

import os

__all__ = ["IMPORT_LINE", "DEFLATE", "SHUFFLE", "FLETCHER32", "LZO", "BZIP2", "BLOSC",
           "BLOSC2", "decode_chunk", "decode_pipeline", "describe_blosc2", "unshuffle"]

# The line a subprocess snippet starts with to import this module as `chunk_codecs`.
IMPORT_LINE = f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n"

DEFLATE, SHUFFLE, FLETCHER32 = 1, 2, 3
LZO, BZIP2, BLOSC, BLOSC2 = 305, 307, 32001, 32026


def unshuffle(buf: bytes, itemsize: int) -> bytes:
    """Undoes HDF5's byte shuffle; trailing bytes that make no whole element stay as they are."""
    import numpy as np

    n = len(buf) // itemsize
    body = np.frombuffer(buf[:n * itemsize], np.uint8).reshape(itemsize, n).T.tobytes()
    return body + buf[n * itemsize:]


def describe_blosc2(raw: bytes) -> dict:
    """What a Blosc2 frame holds: kind ("b2nd" or "plain"), inner chunk count, type size, and
    for b2nd frames the array's shape and blocks."""
    import blosc2

    schunk = blosc2.schunk_from_cframe(raw)
    facts = {"kind": "plain", "nchunks": schunk.nchunks, "typesize": schunk.typesize}
    if "b2nd" in schunk.meta:
        a = blosc2.ndarray_from_cframe(raw)
        facts.update(kind="b2nd", shape=list(a.shape), blocks=list(a.blocks),
                     typesize=a.schunk.typesize)
    return facts


def decode_chunk(code: int, raw: bytes, nbytes: int | None = None,
                 itemsize: int = 1) -> bytes:
    """The bytes filter `code` turns `raw` back into.  `nbytes`, the chunk's size in bytes, is
    needed by LZO (its stream does not record it); `itemsize` by the shuffle filter."""
    if code == DEFLATE:
        import zlib

        return zlib.decompress(raw)
    if code == SHUFFLE:
        return unshuffle(raw, itemsize)
    if code == FLETCHER32:
        return raw[:-4]
    if code == BLOSC:
        import blosc

        return blosc.decompress(raw)
    if code == BLOSC2:
        import blosc2

        schunk = blosc2.schunk_from_cframe(raw)
        if "b2nd" in schunk.meta:
            import numpy as np

            return np.ascontiguousarray(blosc2.ndarray_from_cframe(raw)[...]).tobytes()
        # A plain super-chunk: every inner chunk, in order.
        return b"".join(schunk.decompress_chunk(i) for i in range(schunk.nchunks))
    if code == LZO:
        import lzo

        if nbytes is None:
            raise ValueError("LZO chunks need the chunk size to decode")
        return lzo.decompress(raw, False, nbytes)
    if code == BZIP2:
        import bz2

        return bz2.decompress(raw)
    raise ValueError(f"unknown filter {code}")


def decode_pipeline(raw: bytes, mask: int, filters: list[int], itemsize: int,
                    nbytes: int) -> bytes:
    """Decodes a chunk stored through the pipeline `filters` (filter codes in pipeline order):
    every filter, last first, unless bit i of the chunk's filter `mask` says filter i was not
    applied."""
    buf = raw
    for pos in reversed(range(len(filters))):
        if not mask & (1 << pos):
            buf = decode_chunk(filters[pos], buf, nbytes, itemsize)
    return buf
