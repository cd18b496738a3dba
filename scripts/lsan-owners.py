"""Who allocated the leaks LeakSanitizer reported in a log (for scripts/asan-pytest).

The suppressions in scripts/lsan.supp name the interpreter's own allocating functions
(_PyObject_Malloc, list_resize, ...).  A stripped interpreter (Debian's python3.13) gives its
frames no names or only the names of its exported functions, so those suppressions cannot
match, and a suppression by the interpreter's file name would hide every leak of ours: it
matches a leak with any frame in the file, and every call into our modules has the
interpreter's frames further out.

So a leak is the interpreter's own when the frame that called the allocator (the first one
outside the sanitizer runtime) lies in the interpreter's binary and carries no source location
(stripped).  Every other leak counts: one allocated by our modules, HDF5, a codec, or an
interpreter that has its symbols (those are the suppression file's business, as before).

    python scripts/lsan-owners.py LOG     exit 0 when every reported leak is the
                                          interpreter's own (or none was reported), else 1,
                                          listing the leaks that count
"""

from __future__ import annotations

import os
import re
import sys

_LEAK = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\) allocated "
                   r"from:\n((?:[ \t]+#\d+ .*\n?)+)", re.M)
# "#N 0xPC[ in FUNCTION] LOCATION": LOCATION a source file or "(module+0xoffset)", followed by
# " (BuildId: <hex>)" from GCC 14's runtime on.  Paths may hold spaces: a source file's path
# starts with "/" or "../", and the function is the shortest text before one.
_FRAME = re.compile(r"^\s+#\d+ 0x[0-9a-f]+(?: in (.+?))?\s+"
                    r"(?:\((/.+?|\S+?)\+0x[0-9a-f]+\)(?: \(BuildId: [0-9a-f]+\))?"
                    r"|((?:/|\.\.?/).*|\S+))$")
_RUNTIME = re.compile(r"libsanitizer|/lib(?:a|l|ub)san\.so")
_INTERPRETER = re.compile(r"^(?:lib)?python3(?:\.\d+)?(?:\.so[.\d]*)?$")


def leaks(text: str):
    """(kind, bytes, first caller as (function or None, module or None, source or None),
    stack text) of every leak in `text`."""
    for m in _LEAK.finditer(text):
        caller = (None, None, None)
        for line in m.group(4).splitlines():
            f = _FRAME.match(line)
            if not f or _RUNTIME.search(f.group(2) or f.group(3) or ""):
                continue
            caller = (f.group(1), f.group(2), f.group(3))
            break
        yield m.group(1), int(m.group(2)), caller, m.group(4)


def interpreters_own(caller) -> bool:
    """Whether a leak whose allocator was called from `caller` is the stripped interpreter's."""
    _, module, source = caller
    return source is None and module is not None and bool(
        _INTERPRETER.match(os.path.basename(module)))


def main(argv) -> int:
    with open(argv[1], errors="replace") as fh:
        text = fh.read()
    own, counted = 0, []
    for kind, size, caller, stack in leaks(text):
        if interpreters_own(caller):
            own += 1
        else:
            counted.append((kind, size, stack))
    for kind, size, stack in counted:
        print("lsan-owners: %s leak of %d byte(s) that counts:\n%s" % (kind, size, stack),
              file=sys.stderr)
    print("lsan-owners: %d leak(s) allocated by the stripped interpreter itself, %d that count"
          % (own, len(counted)), file=sys.stderr)
    return 1 if counted else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
