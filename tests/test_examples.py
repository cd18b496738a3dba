"""What a newcomer runs first: the tour (`make demo`) works as it is and leaves nothing
behind."""

import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def run_python(args, cwd, tmp):
    env = dict(os.environ, TMPDIR=str(tmp), PYTHONPATH=str(ROOT))
    return subprocess.run([sys.executable, *args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=600)


def test_the_tour_runs_and_removes_its_files(tmp_path):
    out = run_python([str(ROOT / "examples" / "tour.py")], ROOT, tmp_path)
    assert out.returncode == 0, out.stderr
    assert list(tmp_path.iterdir()) == []
    text = out.stdout
    assert "$Date" not in text and "#$" not in text
    assert re.search(r"blosc +\S+ +\d{4}-\d\d-\d\d", text)
    assert re.search(r"HDF5ExtError: ``.*notes\.txt`` is not an HDF5 file", text)
    assert "settings is a pickle" in text
