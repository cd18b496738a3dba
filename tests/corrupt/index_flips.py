"""Damaged table indexes: bytes flipped in the object headers of an index's group and arrays
(their types, shapes, layouts, attributes), each mutant queried in a child process and
compared with a scan of the same file.  Run on demand::

    python tests/corrupt/index_flips.py --count 600 --jobs 2

Outcomes per mutant: ``same`` (every indexed query gave the scan's rows), ``error`` (some
query raised a Python exception, none answered other rows), ``wrong`` (a query answered other
rows than the scan, without an error: always a fault), ``signal`` (the child died),
``hang``.  Also counted: queries answered while a DamagedIndexWarning was given (the index
refused, the scan used), and mutants whose attribute listing (``_v_attrs``) raised.  The
exit status is 1 when a mutant was ``wrong``, died or hung.
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import json
import os
import random
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = os.path.join(ROOT, ".venv", "bin", "python")
if not os.path.exists(PYTHON):
    PYTHON = sys.executable

N = 3000
COLUMNS = {"a": "i4", "x": "f8", "s": "S6"}
CONDITIONS = {"a": "(a >= 600) & (a < 2100)", "x": "x < 0.25", "s": "s >= b'k'"}

_WRITE = r"""
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np, vellix
rng = np.random.default_rng(7)
r = np.zeros(%d, [("a", "i4"), ("x", "f8"), ("s", "S6")])
r["a"] = rng.permutation(len(r))
r["x"] = rng.random(len(r))
r["s"] = [bytes([97 + int(v) %% 26]) * 3 for v in rng.integers(0, 26, len(r))]
with vellix.open_file(sys.argv[2], "w") as f:
    t = f.create_table("/", "t", r.dtype, chunkshape=(100,))
    t.append(r)
    for col in ("a", "x", "s"):
        t.create_index(col, slicesize=512, chunksize=128)
""" % N

# (address, length) of every object header under the table's group of indexes (h5py).
_HEADERS = r"""
import json, sys, h5py
out = []
with h5py.File(sys.argv[1], "r") as f:
    def visit(name, obj):
        info = h5py.h5o.get_info(obj.id)
        out.append([name, info.addr, 16 + info.hdr.space.total])
    visit("_i_t", f["_i_t"])
    f["_i_t"].visititems(visit)
print(json.dumps(out))
"""

# One mutant: every indexed query against the scan, then the attribute listings.
_QUERY = r"""
import json, sys, warnings
sys.path.insert(0, sys.argv[1])
import numpy as np, vellix
conds = json.loads(sys.argv[3])
out = {"queries": {}, "warned": 0, "attrs": None}
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    try:
        with vellix.open_file(sys.argv[2], "r") as f:
            t = f.get_node("/t")
            rows = t.read()
            for col, cond in conds.items():
                want = np.flatnonzero(eval(cond, {}, {col: rows[col]})).tolist()
                got = {}
                for name, ask in (("get_where_list", lambda: t.get_where_list(cond).tolist()),
                                  ("read_where", lambda: t.read_where(cond)["a"].tolist()),
                                  ("where", lambda: [r.nrow for r in t.where(cond)])):
                    try:
                        v = ask()
                        if name == "read_where":
                            v = v == rows["a"][want].tolist()
                        else:
                            v = v == want
                        got[name] = "same" if v else "wrong"
                    except Exception as exc:
                        got[name] = "error: %s: %s" % (type(exc).__name__, str(exc)[:160])
                out["queries"][col] = got
            try:
                for node in f.walk_nodes("/_i_t"):
                    list(node._v_attrs)
                out["attrs"] = "ok"
            except Exception as exc:
                out["attrs"] = "error: %s: %s" % (type(exc).__name__, str(exc)[:160])
    except Exception as exc:
        out["open"] = "error: %s: %s" % (type(exc).__name__, str(exc)[:160])
    out["warned"] = sum(1 for w in caught if w.category.__name__ == "DamagedIndexWarning")
print(json.dumps(out))
"""


def run_mutant(root, path, timeout):
    try:
        proc = subprocess.run([PYTHON, "-c", _QUERY, root, path, json.dumps(CONDITIONS)],
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"outcome": "hang"}
    if proc.returncode < 0:
        return {"outcome": "signal", "signal": -proc.returncode, "stderr": proc.stderr[-400:]}
    if proc.returncode:
        return {"outcome": "error", "stderr": proc.stderr[-400:]}
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    answers = [v for q in got["queries"].values() for v in q.values()]
    if "wrong" in answers:
        got["outcome"] = "wrong"
    elif any(a.startswith("error") for a in answers) or "open" in got:
        got["outcome"] = "error"
    else:
        got["outcome"] = "same"
    return got


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--count", type=int, default=600)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--timeout", type=float, default=20.0)
    ap.add_argument("--bytes", type=int, default=1, help="bytes flipped per mutant (1-4)")
    ap.add_argument("--keep", metavar="DIR", help="keep the mutants that were wrong, died or hung")
    ap.add_argument("--root", default=ROOT, help="the checkout whose vellix/ reads the mutants "
                    "(another one's: figures before a change)")
    args = ap.parse_args(argv)
    root = os.path.abspath(args.root)
    work = tempfile.mkdtemp(prefix="vellix-index-flips-")
    base = os.path.join(work, "base.h5")
    subprocess.run([PYTHON, "-c", _WRITE, ROOT, base], check=True)
    headers = json.loads(subprocess.run([PYTHON, "-c", _HEADERS, base], check=True,
                                        capture_output=True, text=True).stdout)
    data = open(base, "rb").read()
    rng = random.Random(args.seed)
    weights = [n for _, _, n in headers]
    mutants = []
    for i in range(args.count):
        name, addr, n = rng.choices(headers, weights=weights)[0]
        raw = bytearray(data)
        at = addr + rng.randrange(n)
        for k in range(args.bytes):
            if at + k < len(raw):
                raw[at + k] ^= rng.choice([1 << rng.randrange(8), rng.randrange(1, 256)])
        path = os.path.join(work, "m%05d.h5" % i)
        with open(path, "wb") as fh:
            fh.write(raw)
        mutants.append((i, name, at, path))
    counts = collections.Counter()
    warned = attrs_failed = 0
    faults = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for (i, name, at, path), got in zip(mutants, pool.map(
                lambda m: run_mutant(root, m[3], args.timeout), mutants)):
            counts[got["outcome"]] += 1
            warned += bool(got.get("warned"))
            attrs_failed += bool(got.get("attrs") and got["attrs"] != "ok")
            if got["outcome"] in ("wrong", "signal", "hang"):
                faults.append((i, name, at, got))
                if args.keep:
                    os.makedirs(args.keep, exist_ok=True)
                    os.replace(path, os.path.join(args.keep, "index-flip-%05d.h5" % i))
                    continue
            os.unlink(path)
    print("%d mutants over the headers of %s" % (args.count, ", ".join(n for n, _, _ in headers)))
    for k in ("same", "error", "wrong", "signal", "hang"):
        print("  %-7s %d" % (k, counts[k]))
    print("  with a DamagedIndexWarning: %d; attribute listing raised: %d" % (warned, attrs_failed))
    for i, name, at, got in faults:
        print("  #%d %s @%d: %s %s" % (i, name, at, got["outcome"],
                                       json.dumps(got.get("queries") or got.get("stderr", ""))[:300]))
    os.unlink(base)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
