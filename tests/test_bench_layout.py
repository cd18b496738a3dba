"""What `make bench` prints, on made-up timings: rows within a terminal's width whatever the
label and figures, and at the end the rows that missed their goal, per script and for the run."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

BENCH = Path(__file__).resolve().parents[1] / "bench"

SCRIPT = textwrap.dedent("""
    from common import line, print_header, print_intro

    # The widest figures a noisy machine gives: a median of three digits, a maximum 20 times it.
    fast, slow, wide = [1e-3] * 5, [3e-3] * 5, [0.3, 0.999, 0.999, 0.999, 19.98]
    print_intro("A made-up run: " + "every figure and label as wide as they come " * 3)
    print_header("section one; peer: " + "a long peer description " * 6, extra="a long extra name")
    print(line("short, met", fast, slow, 0.5, extra="0.12"))
    print(line("a label far longer than its column, " * 3 + "missed", slow, fast, 0.5,
               extra="123456.78"))
    print(line("no goal", wide, wide[::-1]))
    print_header("section two")
    print(line("missed too", slow, fast, 1.2))
    print(line("(2000, 3000) float64, chunks (100, 100)", [12e-3] * 5, fast, 20.0))
""")


def test_rows_fit_and_missed_goals_end_the_output(tmp_path):
    (tmp_path / "made_up.py").write_text(SCRIPT)
    goals = tmp_path / "goals.jsonl"
    env = dict(os.environ, PYTHONPATH=str(BENCH), VX_BENCH_GOALS=str(goals))
    out = subprocess.run([sys.executable, str(tmp_path / "made_up.py")], env=env, check=True,
                         capture_output=True, text=True, timeout=120).stdout
    lines = out.splitlines()
    assert max(len(x) for x in lines) <= 120, "\n".join(x for x in lines if len(x) > 120)
    # Each row's figures share the columns of its section's header.
    head = next(x for x in lines if x.startswith("case") and x.endswith("goal"))
    row = next(x for x in lines if x.startswith("missed too"))
    assert row.index("<= 1.20 NOT met") == head.index("goal")
    assert lines[lines.index(row) - 1].startswith("case")
    # The long label goes on over the next lines; all its words are there.
    first = next(i for i, x in enumerate(lines) if x.startswith("a label far"))
    assert "<= 0.50 NOT met" in lines[first] and lines[first + 1].startswith("  ")
    summary = out[out.index("Goals of this script"):].splitlines()
    assert summary[0] == "Goals of this script: 2 of 4 NOT met (median ratio > goal):"
    said = " ".join(summary)
    assert "section one" in said and "section two" in said
    assert "missed too" in said and "3.00 > 1.20" in said and "3.00 > 0.50" in said
    assert "short, met" not in said and "chunks (100, 100)" not in said
    # The whole run's summary, from the rows every script added to the file.
    rows = [json.loads(x) for x in goals.read_text().splitlines()]
    assert [r[1] for r in rows][0] == "short, met" and len(rows) == 4
    whole = subprocess.run([sys.executable, str(BENCH / "common.py"), str(goals)], check=True,
                           capture_output=True, text=True, timeout=120).stdout
    assert whole.startswith("Goals of all the scripts: 2 of 4 NOT met")
    assert "made_up.py: section two" in whole
