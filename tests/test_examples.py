"""What a newcomer runs first: the tour (`make demo`) and the Python section of the README
work as they are, and leave nothing behind."""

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
    # Values read back show as a person reads them, not as NumPy reprs.
    assert not re.search(r"np\.\w+\(|array\(|dtype=|\bb'", text), text
    assert "== Where next" in text.splitlines()[-6:]


def readme_python():
    """The code of the README's Python section (its first ```python block)."""
    text = (ROOT / "README.md").read_text()
    blocks = re.findall(r"^```python\n(.*?)^```", text, re.S | re.M)
    assert blocks, "the README has no Python section"
    return blocks[0]


def test_the_readme_python_section_runs(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    script = tmp_path / "readme.py"
    script.write_text(readme_python())
    out = run_python([str(script)], work, tmp_path)
    assert out.returncode == 0, out.stderr
    # Every value the section prints is shown next to it, as a comment.
    shown = [line.split("# ", 1)[1].strip() for line in readme_python().splitlines()
             if line.lstrip().startswith("print(") and "# " in line]
    assert out.stdout.split("\n")[:-1] == shown
