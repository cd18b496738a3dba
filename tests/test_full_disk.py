"""A disk that fills after a flushed checkpoint (a file size limit, in a child process that
ignores SIGXFSZ): the flush and the close say the data may not be stored, a second close does
nothing, no HDF5 identifier stays open, and the process ends without a fault (HDF5 1.10 closes
again, at exit, a file whose close failed)."""

import json

import pytest

from oracles import ROOT
from test_arrays_checks import run_vellix_child

FILLED = r"""
import json, os, resource, signal, sys
import numpy as np
import vellix
from vellix.exceptions import HDF5ExtError
from vellix.array import Filters, create_array
from vellix.atom import Atom
sys.path.insert(0, sys.argv[3])
from oracles.hdf5lib import lib

kind, path = sys.argv[1], sys.argv[2]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
rng = np.random.default_rng(1)
f = vellix.open_file(path, "w")
if kind == "earray":
    node = create_array(f.root, "x", atom=Atom("float64"), shape=(0, 100), chunkshape=(100, 100),
                        filters=Filters(1, "zlib"), extendable=True)
    add = lambda: node.append(rng.random((1000, 100)))
elif kind == "table":
    rec = np.dtype([("a", "<i4"), ("b", "<f8", (20,))])
    node = f.create_table("/", "t", rec, chunkshape=(500,))
    rows = np.zeros(5000, dtype=rec)
    rows["b"] = rng.random((5000, 20))
    add = lambda: node.append(rows)
else:
    node = f.create_vlarray("/", "v", Atom("float64"))
    add = lambda: [node.append(rng.random(1000)) for _ in range(100)]
add()
f.flush()  # the checkpoint
resource.setrlimit(resource.RLIMIT_FSIZE,
                   (os.path.getsize(path) + 4096, resource.RLIM_INFINITY))
out = {}
try:
    for _ in range(20):
        add()
    f.flush()
except HDF5ExtError as e:
    out["failed"] = str(e).splitlines()[0]
try:
    f.close()
except HDF5ExtError as e:
    out["close"] = str(e).splitlines()[0]
f.close()  # does nothing
out["closed"] = not f.isopen and not node._v_isopen
out["open"] = lib().H5Fget_obj_count(0x1F, 0x1F & ~0x08)
print(json.dumps(out))
"""

# HDF5 (1.10.8 and 1.14.5) fails every later flush of a file whose metadata flush failed part
# way (its cache keeps a list enabled that the next flush enables again): the close then fails
# whatever is written and the file stays open; 1.10 keeps its identifier for an object it
# freed, and its own clean-up at exit faults.  The variable-length array's meets it.
KINDS = ["earray", "table",
         pytest.param("vlarray", marks=pytest.mark.xfail(strict=True,
                                                         reason="HDF5 cannot close the file"))]


@pytest.mark.parametrize("kind", KINDS)
def test_full_disk_leaves_nothing_open(tmp_path, kind):
    proc = run_vellix_child(FILLED, kind, tmp_path / "f.h5", ROOT / "tests")
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.splitlines()[-1])
    assert "failed" in out
    assert "data may not be stored" in out["close"]  # the close meets what was not written
    assert out["closed"]
    assert out["open"] == 0
