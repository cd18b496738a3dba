"""Corrupt-file campaign: small files written by vellix are damaged (bit flips, zeroed or
random runs, truncation) with a seeded RNG, and every mutant is opened and read whole in a
child process with a time limit.

Two families:

- ``data``: the damage falls in the stored chunks of a dataset (located with h5py's
  ``get_chunk_info``) or in an attribute's value.  The outcome must be a Python exception or
  the right data (or, where nothing in the file can tell damaged data apart, different data),
  never a signal or a hang.  A few hundred run in the test suite.
- ``metadata``: the damage falls anywhere else, in HDF5's own structures.  HDF5 1.10.8
  itself crashes on some of these; each crash is classified by its faulting frame (gdb) as
  HDF5's own or this package's.  Run on demand::

      python tests/corrupt/campaign.py --metadata --count 5000
      python tests/corrupt/campaign.py --data --count 400 --save-crashes tests/corrupt/crashes

Outcomes: ``correct`` (everything reads as in the undamaged file), ``exception`` (some read
raised a Python exception, none returned different data), ``silent`` (some read returned
different data without an error), ``outside`` (a query answered row numbers outside its table:
a damaged index believed; always a fault), ``signal`` (a signal, or a sanitizer report),
``hang``.  ``--only /_i_`` damages only the datasets whose path starts so (here the index
arrays).

Over-reads of small buffers return garbage rather than crash: only the sanitizer build sees
them.  Either run the campaign where `make asan` runs pytest (the sanitizer runtime preloaded,
its modules in vellix/), or build the sanitized modules apart and name them::

    cmake -S . -B build-asan-pkg -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELLIX_SANITIZE=ON \
          -DSKBUILD=ON -DVELLIX_TESTS=OFF && cmake --build build-asan-pkg
    python tests/corrupt/campaign.py --data --count 5000 --asan build-asan-pkg/vellix

Crashes are placed by gdb (from the core file when the system writes one to the working
folder, else by running the mutant again under gdb).  The exit status is 1 when a crash,
hang or unchecked wrong data is this package's (or cannot be placed).
"""

from __future__ import annotations

import argparse
import collections
import hashlib
import json
import os
import queue
import random
import re
import resource
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import seeds  # noqa: E402

ROOT = seeds.ROOT
WALKER = os.path.join(HERE, "walker.py")
MEMORY_LIMIT = 3 << 30  # a mutant that makes a reader allocate more gets MemoryError

OUTCOMES = ("correct", "exception", "silent", "outside", "signal", "hang")
OUR_FILTERS = ("blosc", "blosc2", "bz2", "lzo")  # the codecs behind this package's filters


# ----------------------------------------------------------------------- the children

# Under the sanitizer build (`make asan` preloads its runtime) an address-space limit would
# stop the runtime from mapping its shadow memory: its own allocation limit does that job.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def _limit_memory():
    if not SANITIZED:
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
    resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))


def child_env(asan=None):
    """The walker's environment: this checkout's package, or with `asan` (an overlay made by
    `asan_package`) the sanitizer build's, with the sanitizer runtimes preloaded."""
    env = dict(os.environ, PYTHONPATH=(asan or ROOT) + os.pathsep + os.environ.get("PYTHONPATH", ""),
               VELLIX_CORRUPT_CORES="1")
    if SANITIZED or asan:
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        env["ASAN_OPTIONS"] += ":allocator_may_return_null=1:max_allocation_size_mb=3072"
    if asan:
        gxx = shutil.which("g++") or "g++"
        libs = [subprocess.run([gxx, "-print-file-name=%s" % lib], capture_output=True, text=True).stdout.strip()
                for lib in ("libasan.so", "libubsan.so")]
        env.update(VELLIX_CORRUPT_PACKAGE=asan, LD_PRELOAD=" ".join(libs),
                   ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:handle_abort=1:"
                                "max_allocation_size_mb=3072",
                   UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
        if shutil.which("llvm-symbolizer"):
            env["ASAN_SYMBOLIZER_PATH"] = shutil.which("llvm-symbolizer")
    return env


def asan_package(modules, into):
    """A copy of this checkout's vellix package in `into` with the extension modules of the
    folder `modules` (a sanitizer build's vellix/); returns the folder to put on the path."""
    dest = os.path.join(into, "vellix")
    shutil.copytree(os.path.join(ROOT, "vellix"), dest, ignore=shutil.ignore_patterns("*.so", "__pycache__"))
    for name in os.listdir(modules):
        if name.endswith(".so"):
            shutil.copy(os.path.join(modules, name), dest)
    return into


class Worker:
    """One walker child, fed file paths one at a time; restarted after a crash or a hang."""

    def __init__(self, python, logdir, index, asan=None):
        self.python = python
        self.errpath = os.path.join(logdir, "worker%d.err" % index)
        self.proc = None
        self.asan = asan

    def _start(self):
        self.err = open(self.errpath, "w+b")
        self.proc = subprocess.Popen([self.python, WALKER], cwd=ROOT, env=child_env(self.asan),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err,
                                     preexec_fn=None if self.asan else _limit_memory)
        self.buf = b""

    def _stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
            self.proc.stdin.close()
            self.proc.stdout.close()
            self.err.close()
            self.proc = None

    def _stderr_tail(self):
        self.err.flush()
        self.err.seek(0)
        return self.err.read()[-30000:].decode("utf-8", "replace")

    def run(self, path, timeout):
        """("done", results, None) | ("signal", signum, stderr) | ("hang", frames, stderr) |
        ("died", exit code, stderr)."""
        if self.proc is None:
            self._start()
        self.err.seek(0)
        self.err.truncate()
        self.proc.stdin.write(b"%r %s\n" % (float(timeout), path.encode()))
        self.proc.stdin.flush()
        deadline = time.monotonic() + 2 * timeout + 90  # the server's own limit comes first
        fd = self.proc.stdout.fileno()
        answer = None
        with selectors.DefaultSelector() as sel:
            sel.register(fd, selectors.EVENT_READ)
            while True:
                while b"\n" not in self.buf:
                    left = deadline - time.monotonic()
                    if left <= 0 or (sel.select(left) and not self._read(fd)):
                        tail = self._stderr_tail()
                        self._stop()
                        raise RuntimeError("the walker server stopped answering: %s" % tail)
                line, self.buf = self.buf.split(b"\n", 1)
                if line.startswith(b"#hang"):
                    return ("hang", line[6:].decode(), self._stderr_tail())
                if line.startswith(b"#exit "):
                    code = int(line[6:])
                    if code == 0 and answer is not None:
                        return ("done", answer, None)
                    if code < 0:
                        return ("signal", -code, self._stderr_tail())
                    return ("died", code, self._stderr_tail())
                answer = json.loads(line)

    def _read(self, fd):
        chunk = os.read(fd, 1 << 16)
        self.buf += chunk
        return bool(chunk)

    def close(self):
        if self.proc is not None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=10)
            except Exception:  # noqa: BLE001
                pass
            self._stop()


# ----------------------------------------------------------------------- crash frames

# gdb's "#N [0xPC in ]FUNCTION (ARGS)[ at FILE:LINE| from LIBRARY]"; paths may hold spaces.
_FRAME = re.compile(r"^#(\d+)\s+(?:0x[0-9a-f]+ in )?(\S+) \(.*\)(?: (?:at|from) (.+))?$", re.M)
_NOT_FAULTING = ("libc.so", "libc-", "libpthread", "ld-linux", "linux-vdso", "libasan", "libubsan",
                 "libstdc++")


# The C++ standard library inlined into a caller (its headers: libstdc++'s and libc++'s) and
# the allocator: a vector's storage is allocated by whoever makes the vector, not by
# new_allocator.h, and an overrun inside std::copy is its caller's.
_STD_HEADERS = ("/include/c++/",)
_STD_FUNCS = ("std::", "__gnu_cxx::", "operator new", "operator delete")


def _is_runtime(func, lib):
    return (any(k in lib for k in _NOT_FAULTING) or lib.startswith(("../sysdeps", "./", "../../../../src/libsanitizer"))
            or any(k in lib for k in _STD_HEADERS) or func.startswith(_STD_FUNCS)
            or func.startswith(("__sanitizer::", "__asan::", "__ubsan::", "__lsan::", "__interceptor"))
            or func in ("raise", "abort", "__GI_raise", "__GI_abort", "__pthread_kill_implementation")
            or func in _GLIBC_CHECKS
            or func.startswith(("__memcpy", "__memmove", "__memset", "__strlen", "__memcmp", "__GI_")))


# glibc's heap checks: where a corrupted heap is noticed (free, malloc), not who corrupted it.
_GLIBC_CHECKS = {"malloc_printerr", "__libc_message", "_int_free", "_int_malloc", "_int_realloc",
                 "__libc_free", "__libc_malloc", "__libc_realloc", "free", "malloc", "realloc",
                 "cfree", "unlink_chunk", "__fortify_fail"}


def core_frame(python, path):
    """(function, library) of the faulting frame from the core file the crash of `path` left
    (when the system writes core files to the working folder); (None, None) without one."""
    folder = path + ".cwd"
    cores = [os.path.join(folder, n) for n in os.listdir(folder)] if os.path.isdir(folder) else []
    cores = [c for c in cores if os.path.basename(c).startswith("core")]
    gdb = shutil.which("gdb")
    try:
        if not cores or gdb is None:
            return None, None
        out = subprocess.run([gdb, "-nx", "-batch", "-ex", "set debuginfod enabled off", "-ex", "bt 40",
                              python, cores[0]], capture_output=True, text=True, timeout=300,
                             stdin=subprocess.DEVNULL, env=_plain_env()).stdout
        return _first_frame(out.split("terminated with signal", 1)[-1])
    except subprocess.TimeoutExpired:
        return None, None
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _first_frame(text):
    # Python's faulthandler catches the signal and raises it again from its handler: the
    # frames that count are those below the handler.
    text = text.rsplit("<signal handler called>", 1)[-1]
    frames = [(m.group(2), m.group(3) or "") for m in _FRAME.finditer(text)]
    for func, lib in frames:
        if not _is_runtime(func, lib):
            return func, lib
    return frames[0] if frames else (None, None)


def _plain_env(env=None):
    """`env` (default: ours) without a preloaded sanitizer runtime: gdb itself runs plain."""
    return {k: v for k, v in (env or os.environ).items() if k != "LD_PRELOAD"}


def faulting_frame(python, path, timeout=10.0):
    """(function, library) of the frame that faulted reading `path`, from a gdb backtrace of
    the walker's server, following its forked child as the campaign ran it: the innermost
    frame outside the C runtime (memcpy and abort() are where a crash shows, not what caused
    it); (None, None) without gdb or when the crash does not come again."""
    gdb = shutil.which("gdb")
    if gdb is None:
        return None, None
    env = dict(os.environ, PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""),
               VELLIX_CORRUPT_NO_GDB="1")
    preload = ["-ex", "set environment LD_PRELOAD=%s" % env["LD_PRELOAD"]] if env.get("LD_PRELOAD") else []
    with tempfile.NamedTemporaryFile("w", suffix=".in") as feed:
        feed.write("%r %s\n" % (float(timeout), path))
        feed.flush()
        try:
            out = subprocess.run([gdb, "-nx", "-batch", "-ex", "set debuginfod enabled off", *preload,
                                  "-ex", "set follow-fork-mode child",
                                  "-ex", "run %s < %s" % (WALKER, feed.name), "-ex", "bt 40",
                                  "--args", python],
                                 cwd=ROOT, env=_plain_env(env), capture_output=True, text=True, timeout=timeout + 120,
                                 stdin=subprocess.DEVNULL).stdout
        except subprocess.TimeoutExpired:
            return None, None
    if "received signal" not in out:
        return None, None
    return _first_frame(out.split("received signal", 1)[1])


# "#1 0x7f.. in func(args, more) /path/file.cpp:91" or "#1 0x7f.. in func (/lib/x.so+0x1f)"
# One frame of a sanitizer's stack: "#N 0xPC in FUNCTION LOCATION", where LOCATION is a source
# file ("file.cpp:12:3") or a module and offset ("(/lib/libx.so+0x1f)", followed by
# " (BuildId: <hex>)" from GCC 14's runtime on).  A function the symbolizer cannot name (a
# stripped library's internal one) leaves "in FUNCTION" out: such a frame is still the
# module's, never skipped in favour of a named caller further out.  Paths may hold spaces (a
# checkout in "~/my projects"): a source file's path starts with "/" or "../", and the function
# is the shortest text before one.
_ASAN_FRAME = re.compile(r"^\s+#\d+ 0x[0-9a-f]+(?: in (.+?))?\s+"
                         r"(?:\((/.+?|\S+?)\+0x[0-9a-f]+\)(?: \(BuildId: [0-9a-f]+\))?"
                         r"|((?:/|\.\.?/)[^\n]*|\S+))$", re.M)


def sanitizer_frames(stderr):
    """(kind, (function, file or library), allocation frame or None) from a sanitizer report
    in `stderr`; None when there is none."""
    m = re.search(r"ERROR: AddressSanitizer: ([\w-]+)|runtime error: ([^\n]+)", stderr or "")
    if not m:
        return None
    kind = m.group(1) or "undefined-behavior: " + m.group(2)[:80]
    body = stderr[m.end():]
    alloc_at = body.find("allocated by thread")
    stack = body if alloc_at < 0 else body[:alloc_at]

    def first(text):
        for fm in _ASAN_FRAME.finditer(text):
            func, where = fm.group(1) or "??", fm.group(2) or fm.group(3) or ""
            func = func.strip().split("(", 1)[0] if not func.startswith("(") else func
            if "sanitizer_common" in where or "libsanitizer" in where or func.startswith("__interceptor"):
                continue
            if not _is_runtime(func, where):
                return func, where
        return None, None

    if kind.startswith("undefined"):
        where = re.search(r"^(.+?):\d+:\d+: runtime error", stderr, re.M)
        frame = first(body)
        return kind, (frame[0], where.group(1) if where else frame[1]), None
    return kind, first(stack), (first(body[alloc_at:]) if alloc_at >= 0 else None)


def hang_frame(frames):
    """(function, library) of the innermost frame outside the C runtime of a hang's
    "function@library|..." backtrace."""
    frames = [fr.partition("@")[::2] for fr in (frames or "").split("|") if fr]
    frames = [(f, lib) for f, lib in frames if f and not _is_runtime(f, lib)]
    named = [(f, lib) for f, lib in frames if f != "??"]  # static functions have no name here
    if named and frames[0][0] == "??":
        return "%s (in a static function it calls)" % named[0][0], named[0][1]
    return frames[0] if frames else (None, None)


def frame_owner(func, lib):
    """"vellix" for a frame in this package's code (its modules, helpers, filters and the
    codecs built into them), "hdf5" for HDF5's own, else the library's name."""
    if func is None:
        return "unknown"
    if lib and os.path.isabs(lib) and os.path.realpath(lib.split(":")[0]).startswith(ROOT + os.sep):
        return "vellix"
    if lib and "/vellix/" in lib and ".so" in lib:
        return "vellix"
    if "libhdf5" in (lib or "") or (not lib and func.startswith("H5")):
        return "hdf5"
    if not lib:
        return "vellix" if "/vellix/" in func or func.startswith(("vx::", "H5ARRAY", "blosc")) else "unknown"
    return os.path.basename(lib).split(".so")[0]


# ----------------------------------------------------------------------- the mutants

class Seed:
    def __init__(self, name, path, chunks, attrs):
        self.name = name
        self.path = path
        self.data = open(path, "rb").read()
        # A variable-length dataset's chunks hold references into HDF5's global heap: its
        # metadata, damaged with the metadata family.
        self.chunks = [c[:3] for c in chunks if not c[3]]  # [[dataset, offset, size]]
        self.chunk_bytes = {c[1]: (c[4], c[5]) for c in chunks}  # offset: (item size, chunk bytes)
        self.attrs = attrs  # [[attribute or row, offset, size]]
        spans = sorted((o, o + n) for _, o, n in self.chunks + attrs)
        self.meta = []  # ranges outside every data span
        at = 0
        for lo, hi in spans:
            if lo > at:
                self.meta.append((at, lo))
            at = max(at, hi)
        if at < len(self.data):
            self.meta.append((at, len(self.data)))

    def checked(self, dataset):
        """True when damage to the dataset's stored chunks is detectable (a checksum)."""
        return self.name in seeds.CHECKED


def make_seeds(workdir, python=sys.executable):
    """Write the seed files into `workdir` (a child process) and find their data spans."""
    env = dict(os.environ, PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""))
    out = subprocess.run([python, os.path.join(HERE, "seeds.py"), workdir], check=True,
                         capture_output=True, text=True, env=env, cwd=ROOT, timeout=300)
    names = json.loads(out.stdout.strip().splitlines()[-1])
    paths = {n: os.path.join(workdir, f) for n, f in names.items()}
    chunks = seeds.chunk_spans(list(paths.values()), python=python)
    result = {}
    for name, path in paths.items():
        data = open(path, "rb").read()
        result[name] = Seed(name, path, chunks[path], seeds.attr_spans(data))
    return result


def _mutate(rng, data, lo, hi, op):
    """`data` with the damage `op` somewhere in [lo, hi); returns (bytes, offset, length)."""
    buf = bytearray(data)
    if op == "trunc":
        at = rng.randrange(lo, hi)
        return bytes(buf[:at]), at, len(buf) - at
    if op == "flip":
        bits = rng.randint(1, 3)
        first = rng.randrange(lo, hi)
        for _ in range(bits):
            at = min(hi - 1, first + rng.randrange(0, 4))
            buf[at] ^= 1 << rng.randrange(8)
        return bytes(buf), first, bits
    n = rng.randint(1, max(1, min(32, hi - lo)))
    at = rng.randint(lo, hi - n)
    buf[at:at + n] = bytes(n) if op == "zero" else bytes(rng.randrange(256) for _ in range(n))
    return bytes(buf), at, n


def mutants(seedmap, family, count, rngseed, only=None):
    """`count` mutants of `family` spread evenly over the seeds; yields dicts.  With `only`
    (data family) only the chunks of the datasets whose path starts with it are damaged, in
    the seeds that have some."""
    rng = random.Random("%s-%d" % (family, rngseed))
    names = sorted(n for n in seedmap if only is None or
                   any(c[0].startswith(only) for c in seedmap[n].chunks))
    ops = ["flip", "flip", "zero", "rand", "trunc"] if family == "metadata" else ["flip", "flip", "zero", "rand", "trunc"]
    for i in range(count):
        seed = seedmap[names[i % len(names)]]
        op = ops[rng.randrange(len(ops))]
        if family == "data":
            targets = [("chunk",) + tuple(t) for t in seed.chunks if only is None or t[0].startswith(only)]
            if only is None:
                targets += [("attr",) + tuple(t) for t in seed.attrs]
            kind, what, off, size = targets[rng.randrange(len(targets))]
            lo, hi = off, off + size
            if kind == "chunk" and op != "trunc" and rng.random() < 0.3:
                hi = min(hi, lo + 32)  # the codec's header: its sizes and flags
            if op == "trunc" and kind == "attr":
                op = "zero"
        else:
            kind, what = "meta", ""
            weights = [b - a for a, b in seed.meta]
            lo, hi = rng.choices(seed.meta, weights=weights)[0]
        if family == "data" and kind == "chunk" and seeds.codec_of(seed.name) and rng.random() < 0.15:
            # A valid stream of the wrong size planted in place of the chunk: short, or a
            # Blosc2 frame split into several inner chunks.
            itemsize, nbytes = seed.chunk_bytes[lo]
            inner = rng.choice([1, 3]) if seeds.codec_of(seed.name) == "blosc2" else 1
            size = nbytes if inner > 1 else rng.randrange(itemsize, nbytes, itemsize)
            payload = seeds.ramp(size, itemsize, rng.randint(8, 64))
            stream = seeds.planted_stream(seeds.codec_of(seed.name), payload, itemsize, inner)
            if len(stream) <= hi - lo:
                op = "frame%d" % inner if inner > 1 else "short"
                data = seed.data[:lo] + stream + seed.data[lo + len(stream):]
                yield {"id": i, "family": family, "seed": seed.name, "op": op, "kind": kind,
                       "target": what, "offset": lo, "length": size, "bytes": data}
                continue
        data, at, n = _mutate(rng, seed.data, lo, hi, op)
        yield {"id": i, "family": family, "seed": seed.name, "op": op, "kind": kind, "target": what,
               "offset": at, "length": n, "bytes": data}


# ----------------------------------------------------------------------- judging

def judge(result, baseline):
    """(outcome, changed items, failed items) of one walk against the undamaged file's."""
    outside = sorted(k for k, v in result.items() if v[0] == "outside")
    failed = sorted(k for k, v in result.items() if v[0] == "exc" and baseline.get(k, ["ok"])[0] == "ok")
    if outside:
        return "outside", outside, failed
    changed = sorted(k for k, v in result.items()
                     if v[0] == "ok" and k in baseline and baseline[k][0] == "ok" and v[1] != baseline[k][1])
    if changed:
        return "silent", changed, failed
    if failed:
        return "exception", changed, failed
    return "correct", changed, failed


def allowed_silent(m, seedmap):
    """Different data is all a reader can give where nothing in the file checks it: attribute
    values, and chunks without a checksum (every filter but fletcher32, zlib and bzip2).  A
    valid stream of the wrong size is another matter: Blosc and Blosc2 record the chunk's size
    in their parameters and must refuse it; bzip2, LZO and HDF5's deflate cannot tell (they
    must not over-read, which only the sanitizer build sees).  A valid Blosc2 frame of the
    chunk's own size split into several inner chunks is a chunk like any other."""
    if m["family"] != "data":
        return True
    if m["op"].startswith("frame"):
        return True
    if m["op"] == "short":
        return seeds.codec_of(m["seed"]) not in ("blosc", "blosc2")
    if m["kind"] == "attr":
        return True
    return not seedmap[m["seed"]].checked(m["target"])


def run(seedmap, family, count, rngseed=0, jobs=2, timeout=10.0, python=sys.executable,
        workdir=None, frames=True, progress=False, asan=None, only=None):
    """Run the mutants; returns a list of records (dicts without the file bytes).  With
    `asan` (a package folder from `asan_package`) the children read with the sanitizer
    build, and a sanitizer report counts as a crash at the frame it names.  `only`: see
    `mutants`."""
    if asan or SANITIZED:
        timeout *= 3  # the sanitizer build runs several times slower
    own = workdir is None
    workdir = workdir or tempfile.mkdtemp(prefix="vellix-corrupt-")
    mdir = os.path.join(workdir, "mutants")
    os.makedirs(mdir, exist_ok=True)
    shutil.copy(os.path.join(os.path.dirname(next(iter(seedmap.values())).path), seeds.EXTERNAL), mdir)
    baseline = {}
    w = Worker(python, workdir, 99, asan)
    try:
        for name, seed in seedmap.items():
            status, res, err = w.run(seed.path, timeout * 3)
            if status != "done":
                raise RuntimeError("the undamaged seed %s does not read: %s %s" % (name, status, err))
            bad = [k for k, v in res.items() if v[0] != "ok"]
            if bad:
                raise RuntimeError("the undamaged seed %s fails on %s" % (name, bad))
            baseline[name] = res
    finally:
        w.close()

    todo = queue.Queue()
    for m in mutants(seedmap, family, count, rngseed, only):
        todo.put(m)
    records = []
    lock = threading.Lock()

    def work(index):
        worker = Worker(python, workdir, index, asan)
        try:
            while True:
                try:
                    m = todo.get_nowait()
                except queue.Empty:
                    return
                data = m.pop("bytes")
                m["sha1"] = hashlib.sha1(data).hexdigest()[:12]
                path = os.path.join(mdir, "m%05d-%s.h5" % (m["id"], m["seed"]))
                with open(path, "wb") as fh:
                    fh.write(data)
                t0 = time.monotonic()
                status, res, err = worker.run(path, timeout)
                m["seconds"] = round(time.monotonic() - t0, 3)
                if status == "done":
                    m["outcome"], m["changed"], m["failed"] = judge(res, baseline[m["seed"]])
                    m["errors"] = sorted({res[k][1].split(":")[0] for k in m["failed"]})
                    if m["outcome"] == "outside":
                        m["answers"] = {k: res[k][1] for k in m["changed"]}
                else:
                    m["outcome"] = "hang" if status == "hang" else "signal"
                    m["signal"] = res if status == "signal" else None
                    m["stderr"] = err
                    if status == "died":
                        m["exit"] = res
                    report = sanitizer_frames(err) if (asan or SANITIZED) else None
                    if report:
                        m["sanitizer"], (m["frame"], m["library"]), alloc = report
                        # Who allocated an overrun block tells who sized it; for a freed
                        # block it tells nothing.
                        if alloc and alloc[0] and m["sanitizer"].startswith("heap-buffer-overflow"):
                            m["allocated_in"] = "%s (%s)" % alloc
                            m["allocated_by"] = frame_owner(*alloc)
                    elif status == "signal" and frames:
                        m["frame"], m["library"] = core_frame(python, path)
                        if m["frame"] is None:  # no core: the crash again, under gdb
                            m["frame"], m["library"] = faulting_frame(python, path)
                    if status == "hang":
                        m["frame"], m["library"] = hang_frame(res)
                        m["backtrace"] = res
                    if m.get("frame"):
                        m["owner"] = frame_owner(m["frame"], m["library"])
                    if (m.get("owner") == "hdf5" and m.get("frame") == "H5VM_memcpyvv"
                            and (m.get("sanitizer") or "").startswith("heap-buffer-overflow")
                            and seeds.codec_of(m["seed"]) in OUR_FILTERS
                            and (m["family"] == "data" or m.get("allocated_by") == "vellix")):
                        # HDF5 copies a whole chunk out of what the filter returned (HDF5 may
                        # have resized that block to the length the filter gave): with the
                        # metadata intact, a filter that returns less than the chunk is where
                        # the fault lies.  Damaged metadata can also skip the filter (its mask
                        # bit) and leave HDF5 over-reading its own block: HDF5's.
                        m["owner"], m["blame"] = "vellix", "filter output shorter than the chunk"
                    m["path"] = path
                if status == "done":
                    os.unlink(path)
                shutil.rmtree(path + ".cwd", ignore_errors=True)
                with lock:
                    records.append(m)
                    if progress and len(records) % 100 == 0:
                        print("  %d mutants" % len(records), file=sys.stderr, flush=True)
        finally:
            worker.close()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    records.sort(key=lambda m: m["id"])
    if own:
        for m in records:
            m.pop("path", None)
        shutil.rmtree(workdir, ignore_errors=True)
    return records


# ----------------------------------------------------------------------- reporting

def table(records, seedmap=None):
    """Text table of outcomes per family and seed."""
    rows = collections.defaultdict(collections.Counter)
    for m in records:
        rows[(m["family"], m["seed"])][m["outcome"]] += 1
        rows[(m["family"], "ALL")][m["outcome"]] += 1
    lines = ["%-9s %-24s %6s " % ("family", "seed", "tried") + " ".join("%9s" % o for o in OUTCOMES)]
    for (fam, seed), c in sorted(rows.items(), key=lambda kv: (kv[0][0], kv[0][1] == "ALL", kv[0][1])):
        lines.append("%-9s %-24s %6d " % (fam, seed, sum(c.values())) + " ".join("%9d" % c[o] for o in OUTCOMES))
    return "\n".join(lines)


def is_ours(m):
    """A crash or hang to blame on this package: its faulting frame is not HDF5's, or the
    buffer it overran was allocated by this package's code (a filter's short output)."""
    return m.get("owner") != "hdf5" or m.get("allocated_by") == "vellix"


def crash_kinds(records):
    """{(owner, function, signal): count} over the signals and hangs."""
    kinds = collections.Counter()
    for m in records:
        if m["outcome"] in ("signal", "hang"):
            sig = (m.get("sanitizer") or (signal.Signals(m["signal"]).name if m.get("signal") else None)
                   or ("exit %s" % m["exit"] if m.get("exit") is not None else m["outcome"]))
            where = m.get("frame") or "?"
            if m.get("allocated_in"):
                where += " <- buffer from " + m["allocated_in"]
            kinds[(m.get("owner", "?"), where, sig)] += 1
    return kinds


def save_crash(m, outdir):
    """Copy the mutant of a crash into `outdir` with a JSON note; returns the file name."""
    os.makedirs(outdir, exist_ok=True)
    name = "%s-%s-%s" % (m["family"], m["seed"], m["sha1"])
    shutil.copy(m["path"], os.path.join(outdir, name + ".h5"))
    note = {k: m.get(k) for k in ("family", "seed", "op", "kind", "target", "offset", "length",
                                  "signal", "exit", "sanitizer", "frame", "library", "owner",
                                  "allocated_in", "allocated_by", "blame")}
    if note["library"]:
        note["library"] = os.path.basename(note["library"])
    with open(os.path.join(outdir, name + ".json"), "w") as fh:
        json.dump(note, fh, indent=1, sort_keys=True)
    return name + ".h5"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", action="store_true", help="mutants of chunk data and attribute values")
    ap.add_argument("--metadata", action="store_true", help="mutants of HDF5's own metadata")
    ap.add_argument("--count", type=int, default=1000, help="mutants per family")
    ap.add_argument("--only", metavar="PREFIX", help="data family: damage only the datasets whose "
                    "path starts with PREFIX (e.g. /_i_ for the index arrays)")
    ap.add_argument("--seed", type=int, default=0, help="RNG seed")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--timeout", type=float, default=10.0, help="seconds per mutant before a hang")
    ap.add_argument("--no-frames", action="store_true", help="do not run gdb on crashes")
    ap.add_argument("--save-crashes", metavar="DIR", help="keep the crashes in this package's code here")
    ap.add_argument("--json", metavar="FILE", help="write every record here")
    ap.add_argument("--asan", metavar="DIR", help="read with the sanitizer build's modules in DIR "
                    "(e.g. build-asan/vellix from a build with -DVELLIX_SANITIZE=ON -DSKBUILD=ON)")
    args = ap.parse_args(argv)
    families = [f for f, on in (("data", args.data), ("metadata", args.metadata)) if on] or ["data", "metadata"]
    workdir = tempfile.mkdtemp(prefix="vellix-corrupt-")
    try:
        seedmap = make_seeds(workdir)
        asan = asan_package(os.path.abspath(args.asan), os.path.join(workdir, "asan")) if args.asan else None
        records = []
        for fam in families:
            t0 = time.monotonic()
            recs = run(seedmap, fam, args.count, args.seed, args.jobs, args.timeout,
                       workdir=os.path.join(workdir, fam), frames=not args.no_frames, progress=True,
                       asan=asan, only=args.only if fam == "data" else None)
            print("%s: %d mutants in %.0f s" % (fam, len(recs), time.monotonic() - t0), file=sys.stderr)
            records += recs
        print(table(records))
        faults = []
        for m in records:
            if m["outcome"] in ("signal", "hang") and is_ours(m):
                faults.append(m)
            elif m["outcome"] == "outside" or (m["outcome"] == "silent" and not allowed_silent(m, seedmap)):
                faults.append(m)
        kinds = crash_kinds(records)
        if kinds:
            print("\ncrashes and hangs by faulting frame:")
            for (owner, func, sig), n in sorted(kinds.items(), key=lambda kv: -kv[1]):
                print("  %5d  %-8s %-10s %s" % (n, owner, sig, func))
        if faults:
            print("\nfaults in this package's code (or unclassified):")
            for m in faults:
                saved = save_crash(m, args.save_crashes) if args.save_crashes and m.get("path") else ""
                print("  #%d %s %s %s %s@%d+%d: %s %s %s %s" % (
                    m["id"], m["family"], m["seed"], m["op"], m["target"] or m["kind"], m["offset"],
                    m["length"], m["outcome"], m.get("frame") or ",".join(m.get("changed", [])[:3]),
                    m.get("library") or "", saved))
        if args.json:
            with open(args.json, "w") as fh:
                json.dump([{k: v for k, v in m.items() if k != "stderr"} for m in records], fh, indent=0)
        return 1 if faults else 0
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
