"""What a dataset's `filters` show once its file is opened again: what it was written with,
for every filter and codec, on arrays and tables alike."""

import numpy as np
import pytest

import vellix
from vellix.array import Filters, create_array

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
