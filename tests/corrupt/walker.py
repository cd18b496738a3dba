"""The campaign's child: opens a (damaged) file with vellix and reads everything in it.

``python walker.py`` serves: it reads file paths from stdin, one a line, and answers each with
one JSON line {item: [status, value]} on its original stdout (status "ok" with a digest of
what was read, "exc" with the exception's type and text, or "outside" when a query answered a
row outside its table).  Its own stdout goes to stderr,
so text that HDF5 or the filters print never mixes with the answers.  A crash kills only this
process: faulthandler prints the Python frame on stderr first.
"""

from __future__ import annotations

import faulthandler
import hashlib
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# VELLIX_CORRUPT_PACKAGE: the folder holding the vellix package to read with (the sanitizer
# build's), else this checkout's.
sys.path.insert(0, os.environ.get("VELLIX_CORRUPT_PACKAGE") or os.path.dirname(os.path.dirname(HERE)))

import numpy as np  # noqa: E402


def digest(value):
    h = hashlib.sha1()

    def feed(v):
        if isinstance(v, np.ndarray) and v.dtype != object:
            h.update(("%s%s" % (v.dtype.str, v.shape)).encode())
            h.update(np.ascontiguousarray(v).tobytes())
        elif isinstance(v, (list, tuple)) or (isinstance(v, np.ndarray) and v.dtype == object):
            h.update(b"[%d" % len(v))
            for x in v:
                feed(x)
        elif isinstance(v, np.generic):
            h.update(("%s" % v.dtype.str).encode() + v.tobytes())
        elif isinstance(v, (bytes, bytearray)):
            h.update(b"b" + bytes(v))
        else:
            h.update(repr(v).encode())

    feed(value)
    return h.hexdigest()[:16]


def walk(path):
    """{item: [status, digest or error]} for everything in the file at `path`."""
    import vellix
    from vellix.array import Array
    from vellix.group import Group
    from vellix.link import ExternalLink, SoftLink
    from vellix.table import Table
    from vellix.vlarray import VLArray

    out = {}

    def item(key, fn):
        try:
            out[key] = ["ok", digest(fn())]
            return True
        except Exception as e:  # noqa: BLE001 - every Python exception is a fine outcome
            out[key] = ["exc", "%s: %s" % (type(e).__name__, str(e)[:200])]
            return False

    def rows_item(key, fn, nrows):
        """An item whose value is row numbers of a table of `nrows` rows: a row outside it
        (a damaged index believed) is its own status, never data."""
        try:
            rows = np.asarray(fn(), dtype=np.int64)
        except Exception as e:  # noqa: BLE001
            out[key] = ["exc", "%s: %s" % (type(e).__name__, str(e)[:200])]
            return
        bad = rows[(rows < 0) | (rows >= nrows)]
        if len(bad):
            out[key] = ["outside", "row %d of a table of %d rows" % (bad[0], nrows)]
        else:
            out[key] = ["ok", digest(rows)]

    def attrs(node, p):
        names = []
        if item("attrs:" + p, lambda: names.extend(node._v_attrs._f_list()) or names):
            for name in names:
                item("attr:%s:%s" % (p, name), lambda: node._v_attrs[name])

    try:
        f = vellix.open_file(path, "r")
    except Exception as e:  # noqa: BLE001
        return {"open": ["exc", "%s: %s" % (type(e).__name__, str(e)[:200])]}
    try:
        out["open"] = ["ok", ""]
        pending = ["/"]
        while pending:
            gpath = pending.pop()
            nodes = []
            group = {}
            if item("group:" + gpath, lambda: group.setdefault("g", f.get_node(gpath))._v_pathname):
                attrs(group["g"], gpath)
            if not item("list:" + gpath, lambda: [n._v_name for n in nodes.extend(
                    f.list_nodes(gpath)) or nodes]):
                continue
            for node in nodes:
                p = node._v_pathname
                if isinstance(node, Group):
                    pending.append(p)
                if isinstance(node, (Array, VLArray)):
                    attrs(node, p)
                if isinstance(node, Table):
                    attrs(node, p)
                    item("rows:" + p, lambda: node.read())
                    item("iter:" + p, lambda: [r["id"] for r in node.iterrows(0, 40)])
                    item("col:" + p, lambda: node.col("pos/x"))
                    # Answered by the index where there is one: its arrays are read too, by
                    # every indexed path, over the whole table and over start:stop:step.
                    cond = "(id >= 10) & (id < 40)"
                    item("where:" + p, lambda: node.read_where(cond))
                    item("where-step:" + p, lambda: node.read_where(cond, start=5, step=3))
                    item("wherelist:" + p, lambda: node.get_where_list("id == 7"))
                    n = node.nrows
                    rows_item("wherelist-range:" + p, lambda: node.get_where_list(cond), n)
                    rows_item("wherelist-step:" + p,
                              lambda: node.get_where_list(cond, start=1, stop=n - 1, step=2), n)
                    rows_item("iterwhere:" + p, lambda: [r.nrow for r in node.where(cond)], n)
                    rows_item("iterwhere-step:" + p,
                              lambda: [r.nrow for r in node.where(cond, start=5, step=3)], n)
                    # Small reads, one at the start of every chunk (at most 16).
                    chunk = (getattr(node, "chunkshape", None) or (64,))[0]
                    for start in range(0, min(node.nrows, 16 * chunk), chunk):
                        item("slice:%s:%d" % (p, start), lambda: node.read(start, start + 2))
                elif isinstance(node, VLArray):
                    item("rows:" + p, lambda: node[:])
                    item("row:" + p, lambda: node[node.nrows - 1] if node.nrows else None)
                elif isinstance(node, Array):
                    item("data:" + p, lambda: node[...])
                    # Small slices, one at the start of every chunk, also of a dataset whose
                    # full read failed: they take the direct paths.
                    chunk = getattr(node, "chunkshape", None)
                    if chunk and node.shape and node.shape[0]:
                        # (at most 16: a damaged extent can claim billions of chunks)
                        for start in range(0, min(node.shape[0], 16 * chunk[0]), chunk[0]):
                            key = (slice(start, start + 1),) + tuple(slice(0, 2) for _ in node.shape[1:])
                            item("slice:%s:%d" % (p, start), lambda: node[key])
                elif isinstance(node, SoftLink):
                    item("link:" + p, lambda: node.target)
                elif isinstance(node, ExternalLink):
                    def follow():
                        try:
                            return node()[...]
                        finally:
                            node.umount()
                    item("link:" + p, follow)
    finally:
        try:
            f.close()
        except Exception:  # noqa: BLE001
            pass
    return out


def serve():
    """Fork server: every file is read in a fresh child forked from this process, which has
    imported vellix but never opened a file, so no damage carries over from one file to the
    next.  Per file it answers the child's JSON line (if any), then "#exit CODE" (a negative
    CODE: killed by that signal) or "#hang" after the time limit."""
    answers = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    faulthandler.enable()
    import select

    import vellix.file  # noqa: F401  (loads the modules and HDF5 once)

    for line in sys.stdin:
        timeout, _, path = line.rstrip("\n").partition(" ")
        if not path:
            continue
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            if os.environ.get("VELLIX_CORRUPT_CORES"):
                # A crash leaves its core in a folder of its own, for gdb to name the frame.
                import resource

                os.makedirs(path + ".cwd", exist_ok=True)
                os.chdir(path + ".cwd")
                hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
                resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
            code = 3
            try:
                answers.write(json.dumps(walk(path)) + "\n")
                answers.flush()
                code = 0
            finally:
                os._exit(code)
        pidfd = os.pidfd_open(pid)
        if not select.select([pidfd], [], [], float(timeout))[0]:
            answers.write("#hang %s\n" % _backtrace(pid))
            answers.flush()
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        else:
            _, status = os.waitpid(pid, 0)
            answers.write("#exit %d\n" % os.waitstatus_to_exitcode(status))
            answers.flush()
        os.close(pidfd)


def _backtrace(pid):
    """The innermost frames of the hanging child `pid`, as "function@library|..."."""
    import shutil
    import subprocess

    gdb = shutil.which("gdb")
    if gdb is None or os.environ.get("VELLIX_CORRUPT_NO_GDB"):
        return ""
    try:
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # gdb itself plain
        out = subprocess.run([gdb, "-nx", "-batch", "-p", str(pid), "-ex", "bt 12"],
                             capture_output=True, text=True, timeout=120, env=env).stdout
    except Exception:  # noqa: BLE001
        return ""
    frames = []
    for ln in out.splitlines():
        if ln.startswith("#"):
            parts = ln.split()
            func = parts[3] if len(parts) > 3 and parts[2] == "in" else parts[1]
            lib = ln.rsplit(" from ", 1)[1] if " from " in ln else (ln.rsplit(" at ", 1)[1] if " at " in ln else "")
            frames.append("%s@%s" % (func, lib))
    return "|".join(frames)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        print(json.dumps(walk(sys.argv[1]), indent=1))
    else:
        serve()
