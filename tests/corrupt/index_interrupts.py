"""Index builds cut short at every line: KeyboardInterrupt or MemoryError raised (through
sys.settrace) at the n-th line the package's Python layer executes during a table's first
create_index, a replacement of a fresh index, and a reindex of a stale one; then checked:

- in the same session: the table's attributes are as before (or carry the token of a new
  index that took its name), its index is the old one as it was or the new one whole, every
  query answers the scan's rows, and a build after it succeeds;
- the file reopened read-only: the same answers, no side group left that a query would take;
- no HDF5 identifier left open once the file is closed.

About 90 ms a case, some 14,000 cases for every line of the three (25 minutes on two
cores); run on demand (every line, or every k-th with --stride)::

    python tests/corrupt/index_interrupts.py --jobs 2
    python tests/corrupt/index_interrupts.py --scenario first --stride 5

Where a case broke no check but "HDF5 identifiers left open", the interrupt fell where a node
was opened but not yet registered with its file (or while one closed).

Prints the cases that broke a check (scenario, error, line number and where), grouped by the
line of the package where the exception was raised; the exit status is 1 if any did.
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PACKAGE = os.path.join(ROOT, "vellix") + os.sep

SCENARIOS = ("first", "replace", "reindex")
ERRORS = {"KeyboardInterrupt": KeyboardInterrupt, "MemoryError": MemoryError}
N, SS, CS = 300, 64, 16
COND = "(x >= 10) & (x < 40)"


def _setup_paths():
    sys.path.insert(0, ROOT)
    sys.path.insert(0, os.path.join(ROOT, "tests"))


def rows(np):
    r = np.zeros(N, np.dtype([("x", "f8"), ("i", "i4")]))
    r["x"] = np.arange(N) * 7 % N
    r["x"][5] = np.nan
    r["i"] = np.arange(N)[::-1]
    return r


def template(path, scenario):
    import numpy as np
    import vellix
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", rows(np).dtype, chunkshape=(32,))
        t.append(rows(np))
        if scenario != "first":
            t.create_index("x", slicesize=SS, chunksize=CS)
        if scenario == "reindex":
            t.modify_rows(0, 1, rows=rows(np)[:1])


def operate(t, scenario):
    if scenario == "reindex":
        t.reindex()
    else:
        t.create_index("x", slicesize=SS, chunksize=CS)


class Injector:
    """Counts the lines executed in the package; raises `error` at the `at`-th (0: none)."""

    def __init__(self, at=0, error=None):
        self.at, self.error, self.count, self.where = at, error, 0, None

    def local(self, frame, event, arg):
        if event == "line":
            self.count += 1
            if self.count == self.at:
                self.where = "%s:%d (%s)" % (os.path.relpath(frame.f_code.co_filename, ROOT),
                                             frame.f_lineno, frame.f_code.co_name)
                raise self.error()
        return self.local

    def glob(self, frame, event, arg):
        if frame.f_code.co_filename.startswith(PACKAGE):
            return self.local
        return None

    def __enter__(self):
        sys.settrace(self.glob)
        threading.settrace(self.glob)
        return self

    def __exit__(self, *exc):
        sys.settrace(None)
        threading.settrace(None)
        return False


def state_of(f):
    """The index group's nodes: attributes (the owner token aside: each build draws one) and
    data."""
    import numpy as np
    import vellix
    out = {}
    if "/_i_t" in f:
        for node in [f.get_node("/_i_t")] + list(f.walk_nodes("/_i_t")):
            attrs = node._v_attrs
            got = {k: np.asarray(attrs[k]).tobytes() for k in sorted(attrs) if k != "owner_token"}
            if not isinstance(node, vellix.group.Group):
                got["data"] = node.read().tobytes()
            out[node._v_pathname] = got
    return out


def answers(t):
    """What is wrong with the table's answers ([] when nothing)."""
    import numpy as np
    x = t.read()["x"]
    want = np.flatnonzero((x >= 10) & (x < 40))
    wrong = []
    if not np.array_equal(t.get_where_list(COND), want):
        wrong.append("get_where_list")
    if not np.array_equal(t.read_where(COND)["i"], t.read()["i"][want]):
        wrong.append("read_where")
    if [r.nrow for r in t.where(COND)] != list(want):
        wrong.append("where")
    return wrong


def one_case(workdir, data, scenario, at, error, before, after):
    """Run one case; [] or what broke."""
    import vellix
    from oracles import kit_hdf5
    # A file of its own: one a case left open in HDF5 would be handed to the next.
    path = os.path.join(workdir, "case-%s-%d.h5" % (error, at))
    with open(path, "wb") as fh:
        fh.write(data)
    held = kit_hdf5.open_in_process()
    broken = []
    inj = Injector(at, ERRORS[error])
    try:
        with vellix.open_file(path, "a") as f:
            t = f.get_node("/t")
            raised = None
            try:
                with inj:
                    operate(t, scenario)
            except (KeyboardInterrupt, MemoryError) as exc:
                raised = exc
            if raised is None:
                return None, inj  # past the end of the operation
            state, attrs = state_of(f), sorted(t._v_attrs)
            if state not in (before["state"], after["state"]) and \
                    {k: v for k, v in state.items() if "~" not in k} not in (before["state"], after["state"]):
                broken.append("index group neither the old nor the new")
            if attrs not in (before["attrs"], after["attrs"]):
                broken.append("table attributes %s" % attrs)
            try:
                wrong = answers(t)
                if wrong:
                    broken.append("answers wrong: " + ",".join(wrong))
            except Exception as exc:
                broken.append("queries raise %s: %s" % (type(exc).__name__, str(exc)[:100]))
        with vellix.open_file(path, "r") as f:
            t = f.get_node("/t")
            try:
                wrong = answers(t)
                if wrong:
                    broken.append("reopened: answers wrong: " + ",".join(wrong))
            except Exception as exc:
                broken.append("reopened: queries raise %s: %s" % (type(exc).__name__, str(exc)[:100]))
        with vellix.open_file(path, "a") as f:
            t = f.get_node("/t")
            try:
                operate(t, scenario)
                if t._g_usable_index("x") is None or answers(t):
                    broken.append("rebuilt: not usable")
            except Exception as exc:
                broken.append("rebuild raises %s: %s" % (type(exc).__name__, str(exc)[:100]))
    except Exception as exc:
        broken.append("file: %s: %s" % (type(exc).__name__, str(exc)[:100]))
    left = kit_hdf5.open_in_process() - held
    if left:
        broken.append("%d HDF5 identifiers left open" % left)
    try:
        os.unlink(path)
    except OSError:
        pass
    return broken, inj


def worker(args):
    """Run the cases args["cases"] of one scenario; print one JSON line per broken case."""
    _setup_paths()
    import warnings
    warnings.simplefilter("ignore")
    import vellix
    scenario = args["scenario"]
    with tempfile.TemporaryDirectory() as workdir:
        base = os.path.join(workdir, "base.h5")
        template(base, scenario)
        data = open(base, "rb").read()
        # Before and after, as a build that is not cut short leaves them.
        ref = os.path.join(workdir, "ref.h5")
        with open(ref, "wb") as fh:
            fh.write(data)
        with vellix.open_file(ref, "a") as f:
            t = f.get_node("/t")
            before = {"state": state_of(f), "attrs": sorted(t._v_attrs)}
            with Injector() as inj:
                operate(t, scenario)
            after = {"state": state_of(f), "attrs": sorted(t._v_attrs)}
        if args.get("count_only"):
            print(json.dumps({"lines": inj.count}))
            return
        for k, at in enumerate(args["cases"]):
            if k % 100 == 0:
                print("%s: case %d of %d" % (scenario, k, len(args["cases"])), file=sys.stderr,
                      flush=True)
            for error in ERRORS:
                broken, inj = one_case(workdir, data, scenario, at, error, before, after)
                if broken:
                    print(json.dumps({"scenario": scenario, "at": at, "error": error,
                                      "where": inj.where, "broken": broken}), flush=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--scenario", choices=SCENARIOS, action="append")
    ap.add_argument("--stride", type=int, default=1, help="every k-th line")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.worker:
        worker(json.loads(args.worker))
        return 0
    me = os.path.abspath(__file__)
    found = []
    total = 0
    for scenario in args.scenario or SCENARIOS:
        out = subprocess.run([sys.executable, me, "--worker",
                              json.dumps({"scenario": scenario, "count_only": True})],
                             capture_output=True, text=True, check=True).stdout
        lines = json.loads(out.strip().splitlines()[-1])["lines"]
        cases = list(range(1, lines + 1, args.stride))
        total += 2 * len(cases)
        print("%s: %d lines executed, %d cases" % (scenario, lines, 2 * len(cases)), flush=True)
        # Batches in fresh processes: the files a broken case leaves open in HDF5 would slow
        # every later case of a long-lived one.
        batches = [cases[j:j + 60] for j in range(0, len(cases), 60)]

        def batch(part):
            p = subprocess.run([sys.executable, me, "--worker",
                                json.dumps({"scenario": scenario, "cases": part})],
                               capture_output=True, text=True)
            got = [json.loads(line) for line in p.stdout.splitlines() if line.startswith("{")]
            if p.returncode:
                got.append({"scenario": scenario, "at": part[0], "error": None, "where": None,
                            "broken": ["worker died (%d): %s" % (p.returncode, p.stderr[-300:])]})
            return got

        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for got in pool.map(batch, batches):
                found += got
    print("%d cases, %d broke a check" % (total, len(found)))
    by_line = collections.defaultdict(list)
    for c in found:
        by_line[(c["where"], tuple(c["broken"]))].append(c)
    for (where, broken), cases in sorted(by_line.items(), key=lambda kv: str(kv[0])):
        print("  %s x%d (%s): %s" % (where, len(cases),
                                     ",".join(sorted({"%s/%s" % (c["scenario"], c["error"])
                                                      for c in cases})),
                                     "; ".join(broken)))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
