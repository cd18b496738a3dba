"""What an array node's reader keeps decoded between reads: a working set of chunks that
fits the chunk-cache budget ends up read from the chunks it keeps, however many chunks it
spans, and the same values come back as from NumPy."""

import numpy as np
import pytest

import vellix
from vellix import nodecore
from vellix.array import Filters, create_array, open_leaf

# 12 x 10 = 120 chunks of 20x20 float64 (3.2 KB each): far within the 16 MiB budget, and
# more chunks than a short list of recently read ones holds.
DATA = np.arange(240 * 200, dtype=np.float64).reshape(240, 200) * 0.25
CHUNK = (20, 20)
PARTS = [np.s_[r * 20 + 3:r * 20 + 6, c * 20 + 7:c * 20 + 9] for r in range(12) for c in range(10)]


def counters():
    return nodecore._array_read_counters()


@pytest.fixture(scope="module")
def path(tmp_path_factory):
    p = tmp_path_factory.mktemp("kept") / "k.h5"
    with vellix.open_file(p, "w") as f:
        create_array(f.root, "raw", obj=DATA, chunkshape=CHUNK)
        create_array(f.root, "b2", obj=DATA, filters=Filters(5, "blosc2"), chunkshape=CHUNK)
        create_array(f.root, "blosc", obj=DATA, filters=Filters(5, "blosc"), chunkshape=CHUNK)
    return p


@pytest.mark.parametrize("name", ["raw", "b2"])
def test_parts_of_a_working_set_within_the_budget_end_up_kept(path, monkeypatch, name):
    monkeypatch.delenv("BLOSC2_FILTER", raising=False)
    with vellix.open_file(path, "r") as f:
        a = open_leaf(f.root, name)
        for _ in range(6):  # each chunk's part read over and over, a chunk after another
            for part in PARTS:
                np.testing.assert_array_equal(a[part], DATA[part])
        before = counters()
        for part in PARTS:
            np.testing.assert_array_equal(a[part], DATA[part])
        assert counters()["cache_hits"] - before["cache_hits"] == len(PARTS)

