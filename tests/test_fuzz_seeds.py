"""The committed inputs of the bzip2 and LZO decoder harnesses (fuzz/seeds/, made by
fuzz/make_seeds.py) give the chunk size of a dataset whose stored chunk their stream is: the
harness hands the filter that size, as HDF5 does for an open dataset, and a decode succeeds
only when the stream fills the chunk.  A seed whose size field is not its stream's decoded
size never reaches that success, and neither do the fuzzer's mutants of it.  The streams are
decoded here by the codecs' own packages, the fields read by the layout of fuzz_input.h."""

import bz2
import struct
from pathlib import Path

import lzo
import pytest

SEEDS = Path(__file__).resolve().parents[1] / "fuzz" / "seeds"
MAX_CHUNK = 1 << 20  # kMaxChunk of fuzz_input.h


def parse(data):
    """(parameter values, chunk size, stored chunk) of a harness input."""
    n = data[0] % 17
    values = struct.unpack_from("<%dI" % n, data, 1)
    chunk = struct.unpack_from("<I", data, 1 + 4 * n)[0] % MAX_CHUNK + 1
    return values, chunk, data[1 + 4 * n + 4:]


DECODE = {
    "bzip2": lambda raw, chunk: bz2.decompress(raw),
    "lzo": lambda raw, chunk: lzo.decompress(raw, False, chunk),
}


@pytest.mark.parametrize("harness", sorted(DECODE))
def test_seeds_decode_to_their_chunk_size(harness):
    seeds = sorted(p for p in (SEEDS / harness).iterdir() if not p.name.startswith("."))
    assert seeds
    for path in seeds:
        _, chunk, raw = parse(path.read_bytes())
        assert len(DECODE[harness](raw, chunk)) == chunk, path.name
    # Seeds from the codec's package and from our filter as a file stores its chunks.
    assert {p.name.split("_")[0] for p in seeds} == {"ours", "pkg"}
