"""Whole reads of zlib arrays through vellix's Python API against h5py (same chunk cache):
`read()` and `a[...]`, read-only and writable, at about 1,000 and 30,000 chunks, read again
(what the reader keeps counts) and first reads (the file opened, the array read whole and the
file closed, in each call).  A deflated chunk is refused when its stream inflates short of the
chunk (the reader's own decode, or the project's deflate filter in HDF5's place, told what the
read expects): this shows what that costs against h5py, whose HDF5 runs its own filter.

    .venv/bin/python bench/deflate_reads.py

Ratios are ours / theirs (below 1: we are faster); see common.py for how times are taken.
"""

from __future__ import annotations

import tempfile
from pathlib import Path

from common import h5py_file, line, measure, measured, print_header, print_intro


def main() -> None:
    import vellix
    from vellix.array import Filters, create_array

    print_intro("Whole reads of zlib arrays (shuffle, level 1)")
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "deflate.h5"
        # float64: 1,000 chunks of 1,000 elements; 30,000 of 100.
        data = measured((1000, 1000))
        with vellix.open_file(path, "w") as f:
            create_array(f.root, "c1k", obj=data, filters=Filters(1, "zlib"),
                         chunkshape=(100, 10))
            create_array(f.root, "c30k", obj=data[:600], filters=Filters(1, "zlib"),
                         chunkshape=(10, 2))
        # h5py reads a copy: a file open for writing is locked.
        theirs = Path(tmp) / "deflate-h5py.h5"
        theirs.write_bytes(path.read_bytes())
        for mode in ("r", "a"):
            print_header("file open %s" % ("read-only" if mode == "r" else "for writing"))
            with vellix.open_file(path, mode) as f, h5py_file(theirs, mode) as h:
                for name in ("c1k", "c30k"):
                    a, d = f.get_node("/" + name), h[name]
                    t = measure({"read": a.read, "ellipsis": lambda: a[...],
                                 "h5py": lambda: d[...]})
                    nchunks = a.nrows // a.chunkshape[0] * (a.shape[1] // a.chunkshape[1])
                    print(line("%s (%d chunks) read()" % (name, nchunks), t["read"], t["h5py"]))
                    print(line("%s (%d chunks) a[...]" % (name, nchunks), t["ellipsis"],
                               t["h5py"]))

            def first_ours(name, mode=mode):
                with vellix.open_file(path, mode) as f:
                    return f.get_node("/" + name).read()

            def first_theirs(name, mode=mode):
                with h5py_file(theirs, mode) as h:
                    return h[name][...]

            for name in ("c1k", "c30k"):
                t = measure({"ours": lambda: first_ours(name),
                             "theirs": lambda: first_theirs(name)})
                print(line("%s first read() after opening" % name, t["ours"], t["theirs"]))


if __name__ == "__main__":
    main()
