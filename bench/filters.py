"""Writes and reads through the compression filters, through vellix's Python API, against
the codec's own Python package doing the same work on the same chunks.

    .venv/bin/python bench/filters.py

32 MiB of float64 in chunks of 64 rows x 2048 (1 MiB each, whole rows).
- write: vellix creates a file and writes the array through the filter (create_array with
  the data), against the package compressing each chunk with the same settings and writing
  the compressed chunks to a plain file (created and closed inside the timed call too);
- read: a[:] of the open node, against the package decompressing each compressed chunk into
  a fresh array (straight into it where the package can: blosc.decompress_ptr,
  blosc2.decompress2(dst=...); python-lzo returns bytes, copied in).
For Blosc2 the filter stores each chunk as a b2nd frame; both a plain Blosc2 chunk and a b2nd
frame made by the package are shown (the frame is the same work).
Last, a reference without vellix: the c-blosc library the Blosc filter uses (the system's,
through ctypes) decompressing the same chunks from memory, against the package's own build of
c-blosc doing the same: the part of the Blosc read ratio that is the library's.

Ratios are vellix / peer (below 1: vellix is faster); see common.py for how times are taken.
"""

from __future__ import annotations

import os
import tempfile
from pathlib import Path

import numpy as np

from common import line, measure, measured, print_header, print_intro

ROWS, COLS, CHUNK_ROWS = 2048, 2048, 64
LEVEL = 5


def package_codecs():
    import blosc
    import blosc2
    import lzo

    blosc.set_nthreads(1)  # the filters compress with one thread
    blosc2.set_nthreads(1)
    cp = blosc2.CParams(codec=blosc2.Codec.BLOSCLZ, clevel=LEVEL, filters=[blosc2.Filter.SHUFFLE],
                        nthreads=1, typesize=8)

    def blosc_dec(c, out):
        blosc.decompress_ptr(c, out.ctypes.data)

    def b2_dec(c, out):
        blosc2.decompress2(c, dst=memoryview(out).cast("B"), nthreads=1)

    def b2nd_enc(b):
        return blosc2.asarray(b, chunks=b.shape, cparams=cp, dparams=blosc2.DParams(nthreads=1)).to_cframe()

    def b2nd_dec(c, out):
        out[...] = blosc2.ndarray_from_cframe(c)[...]

    def lzo_dec(c, out):
        out[...] = np.frombuffer(lzo.decompress(c, False, out.nbytes), np.float64).reshape(out.shape)

    return {
        "blosc": ("blosc", lambda b: blosc.compress(b, typesize=8, clevel=LEVEL, shuffle=blosc.SHUFFLE,
                                                     cname="blosclz"), blosc_dec),
        "blosc2": ("blosc2", lambda b: blosc2.compress2(b, cparams=cp), b2_dec),
        "blosc2 (b2nd frames)": ("blosc2", b2nd_enc, b2nd_dec),
        "lzo": ("lzo", lambda b: lzo.compress(b.tobytes(), 1, False), lzo_dec),
    }


def system_blosc_decoder():
    """A decoder through the system's c-blosc (the library vellix's Blosc filter is linked
    with), one thread, as the package's blosc_dec; None when the library is not found."""
    import ctypes
    import ctypes.util

    name = ctypes.util.find_library("blosc")
    if name is None:
        return None
    lib = ctypes.CDLL(name)
    lib.blosc_decompress_ctx.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    lib.blosc_decompress_ctx.restype = ctypes.c_int

    def dec(c, out):
        if lib.blosc_decompress_ctx(c, out.ctypes.data, out.nbytes, 1) != out.nbytes:
            raise RuntimeError("the system's c-blosc refused a chunk")
    return dec


def main() -> None:
    import vellix
    from vellix.array import Filters, create_array
    from vellix.file import open_leaf

    data = measured((ROWS, COLS))
    chunks = [np.ascontiguousarray(data[r:r + CHUNK_ROWS]) for r in range(0, ROWS, CHUNK_ROWS)]
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        for label, (complib, enc, dec) in package_codecs().items():
            filters = Filters(LEVEL, complib, shuffle=complib != "lzo")
            path, pkg_path = tmp / f"{complib}.h5", tmp / f"{complib}.bin"

            def ours_write():
                with vellix.open_file(path, "w") as f:
                    create_array(f.root, "x", obj=data, filters=filters, chunkshape=(CHUNK_ROWS, COLS))

            def pkg_write():
                with open(pkg_path, "wb") as fh:
                    for c in chunks:
                        fh.write(enc(c))

            packed = [enc(c) for c in chunks]

            def pkg_read():
                out = np.empty((ROWS, COLS))
                for i, c in enumerate(packed):
                    dec(c, out[i * CHUNK_ROWS:(i + 1) * CHUNK_ROWS])
                return out

            ours_write()
            np.testing.assert_array_equal(pkg_read(), data)
            tw = measure({"ours": ours_write, "theirs": pkg_write})
            with vellix.open_file(path, "r") as f:
                a = open_leaf(f.root, "x")
                np.testing.assert_array_equal(a[:], data)
                tr = measure({"ours": lambda: a[:], "theirs": pkg_read})
            results.append((label, tw, tr, os.path.getsize(path), sum(map(len, packed))))
    library = None
    sys_dec = system_blosc_decoder()
    if sys_dec is not None:
        complib, enc, dec = package_codecs()["blosc"]
        packed = [enc(c) for c in chunks]

        def decode_all(fn):
            def run():
                out = np.empty((ROWS, COLS))
                for i, c in enumerate(packed):
                    fn(c, out[i * CHUNK_ROWS:(i + 1) * CHUNK_ROWS])
                return out
            return run
        np.testing.assert_array_equal(decode_all(sys_dec)(), data)
        library = measure({"ours": decode_all(sys_dec), "theirs": decode_all(dec)})
    mib = data.nbytes / 2**20
    print_intro("Compression filters: vellix against each codec's own Python package")
    print_header(f"Writes of {mib:.0f} MiB through each filter; peer: the package compressing and writing the chunks")
    for label, tw, tr, size, psize in results:
        print(line(f"{label} write (stored {size / 2**20:.1f} / {psize / 2**20:.1f} MiB)",
                   tw["ours"], tw["theirs"], 1.3))
    print_header(f"Reads of {mib:.0f} MiB through each filter; peer: the package decompressing into a fresh array")
    for label, tw, tr, size, psize in results:
        print(line(f"{label} read", tr["ours"], tr["theirs"], 1.2))
    if library is not None:
        print_header("Reference, decompressing the same chunks from memory: the system's c-blosc"
                     " (in vellix's column); peer: the package's build")
        print(line("c-blosc decompression alone", library["ours"], library["theirs"]))


if __name__ == "__main__":
    main()
