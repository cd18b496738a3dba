"""What the build leaves in the compiled modules themselves: where they look for libraries,
and which NumPy C-API table each of their files uses."""

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("VELLIX_BUILD_DIR", ROOT / "build"))
MODULE_DIR = Path(os.environ.get("VELLIX_MODULE_DIR", ROOT / "vellix"))


def tool_env():
    # The compiler and readelf run without the sanitizer runtimes a sanitized run preloads.
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def module_files():
    return sorted(MODULE_DIR.glob("*.so"))


def run_path_entries(readelf_output):
    """The entries of the RUNPATH and RPATH tags `readelf -d` shows, empty ones included."""
    entries = []
    for m in re.finditer(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\]", readelf_output):
        entries += m.group(1).split(":")
    return entries


def test_run_path_of_every_module_names_no_folder_relative_to_the_caller():
    # An empty or relative entry is searched from the process's current folder: a library
    # of the same name there would be loaded instead of the system's.
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf (binutils) is not installed")
    files = module_files()
    assert files, f"no built modules in {MODULE_DIR}"
    bad = {}
    for so in files:
        out = subprocess.run([readelf, "-d", str(so)], capture_output=True, text=True,
                             check=True, env=tool_env()).stdout
        wrong = [e for e in run_path_entries(out)
                 if not (e.startswith("/") or re.match(r"\$(ORIGIN|\{ORIGIN\})(/|$)", e))]
        if wrong:
            bad[so.name] = wrong
    assert not bad, f"empty or relative run-path entries: {bad}"


# -------------------------------------------------------------- NumPy's C-API table
# A module's files share one table, which module.cpp fills when the module starts.  A file
# that declares a table of its own (NumPy's default `static void **PyArray_API`) calls NumPy
# through a null table.  NumPy 2.5's ndarraytypes.h declares the table already; SHIM, read in
# its place, makes older NumPy headers do the same, so that the check holds whatever NumPy
# the build found.
SHIM = """\
#include_next <numpy/ndarraytypes.h>
#include <numpy/ndarrayobject.h>
"""

TABLE_DECL = re.compile(r"^(?P<decl>[^;\n]*?)\bvoid\s*\*\*\s*(?P<name>\w+)\s*(?:=\s*[^;]*)?;",
                        re.M)


def module_sources():
    db = BUILD / "compile_commands.json"
    if not db.exists():
        pytest.skip(f"no {db}: the modules were not built with this checkout's CMake build")
    out = []
    for entry in json.loads(db.read_text()):
        src = Path(entry["file"])
        try:
            rel = src.relative_to(ROOT / "modules")
        except ValueError:
            continue
        if len(rel.parts) == 2:
            out.append((rel.parts[0], src.name, entry))
    assert out, f"{db} lists no module sources"
    return out


def compiler_args(entry):
    """The file's compile command without its output, dependency-file and source arguments."""
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out, skip = [args[0]], False
    for a in args[1:]:
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif a not in ("-c", "-MD", "-MMD") and Path(entry["directory"], a) != Path(entry["file"]):
            out.append(a)
    return out


def table_declarations(entry, shim_dir):
    """(words before the name, table name) of every C-API table the file declares,
    preprocessed with SHIM's ndarraytypes.h in front of NumPy's."""
    args = compiler_args(entry)
    cmd = [args[0], "-I", str(shim_dir), *args[1:], "-E", "-P", "-o", "-", entry["file"]]
    out = subprocess.run(cmd, cwd=entry["directory"], capture_output=True, text=True,
                         env=tool_env())
    assert out.returncode == 0, out.stderr[-3000:]
    return [(m.group("decl").split(), m.group("name")) for m in TABLE_DECL.finditer(out.stdout)
            if "PyArray" in m.group("name") or "ARRAY_API" in m.group("name")]


def test_every_file_of_a_module_uses_the_module_table(tmp_path):
    sources = module_sources()
    shim = tmp_path / "numpy"
    shim.mkdir()
    (shim / "ndarraytypes.h").write_text(SHIM)
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        found = list(pool.map(lambda s: table_declarations(s[2], tmp_path), sources))
    tables, bad = {}, []
    for (module, name, _), decls in zip(sources, found):
        for words, table in decls:
            if "static" in words:
                bad.append(f"{module}/{name}: a table of its own ({' '.join(words)} {table})")
                continue
            tables.setdefault(module, set()).add(table)
            defines = "extern" not in words
            if defines != (name == "module.cpp"):
                bad.append(f"{module}/{name}: {'defines' if defines else 'only refers to'} "
                           f"the table {table}")
    for module, names in tables.items():
        if len(names) != 1:
            bad.append(f"{module}: several tables {sorted(names)}")
    assert not bad, "\n".join(bad)
    # The modules that call NumPy all have their table.
    assert {"nodecore", "rowcore", "kitcore", "seekcore", "keepcore"} <= set(tables)


def test_a_numpy_header_read_before_npcompat_fails_the_build(tmp_path):
    """The ordering that gave seekcore's files empty tables is refused by the compiler."""
    entry = next(e for m, n, e in module_sources() if m == "seekcore" and n == "module.cpp")
    src = tmp_path / "probe.cpp"
    src.write_text('#include "vellix/pyref.h"\n#include <numpy/ndarraytypes.h>\n'
                   '#include "vellix/npcompat.h"\n')
    cmd = [*compiler_args(entry), "-fsyntax-only", str(src)]
    out = subprocess.run(cmd, cwd=entry["directory"], capture_output=True, text=True,
                         env=tool_env())
    assert out.returncode != 0
    assert "npcompat.h" in out.stderr and "NumPy header" in out.stderr, out.stderr[-2000:]


# -------------------------------------------------------------- one helper layer a process
# The helper layer's process-wide state (what writes taught the checks, probe results, locks,
# open-file registries, counters) lives in libvellix_helpers.so alone: a module that linked
# the helpers, or the filters, into itself would carry a copy of its own, which the other
# modules never see.  The glue modules carry their own filter's code by design (its names are
# theirs to export); its only state is the last decoded size, a hint.
GLUE_OWN = {"(anonymous namespace)::last_decompressed_size", "register_lzo::filter_class",
            "register_bzip2::filter_class"}


def data_symbols(path):
    """The demangled names of the data and bss objects `path` defines (its symbol table)."""
    nm = shutil.which("nm")
    out = subprocess.run([nm, "-C", "--defined-only", str(path)], capture_output=True,
                         text=True, check=True, env=tool_env()).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split(" ", 2)
        # Left out: the compiler's and the C++ runtime's own, and the constants C headers
        # define in every file that includes them (c-blosc2's BLOSC2_IO_DEFAULTS, which an
        # unoptimised build keeps as data): none of the helper layer's state is so named.
        if len(parts) == 3 and parts[1] in "bBdDvV" and not parts[2].startswith(
                ("typeinfo", "vtable", "guard variable", "std::", "_", "DW.ref", "completed.")) \
                and not re.fullmatch(r"[A-Z0-9_]+", parts[2]):
            names.add(parts[2])
    return names


def test_no_module_carries_its_own_copy_of_the_helper_layer_state():
    if shutil.which("nm") is None:
        pytest.skip("nm (binutils) is not installed")
    helpers = MODULE_DIR / "libvellix_helpers.so"
    assert helpers.exists(), f"no {helpers}"
    state = data_symbols(helpers)
    # The check sees the state it guards (a stripped library would make it pass blindly).
    assert {"vx::(anonymous namespace)::g_data_epoch", "vx::(anonymous namespace)::g_masked_epoch",
            "vx::(anonymous namespace)::g_mutex"} <= state
    copies = {}
    for so in module_files():
        if so == helpers:
            continue
        own = data_symbols(so) & state
        if so.name.startswith(("_lzo_glue.", "_bzip2_glue.")):
            own -= GLUE_OWN
        if own:
            copies[so.name] = sorted(own)
    assert not copies, f"modules with their own copy of the helper layer's state: {copies}"
    # Every module that uses the helpers loads them from beside itself.
    readelf = shutil.which("readelf")
    if readelf:
        for so in module_files():
            out = subprocess.run([readelf, "-d", str(so)], capture_output=True, text=True,
                                 check=True, env=tool_env()).stdout
            if "libvellix_helpers.so" in out:
                assert any(re.match(r"\$(ORIGIN|\{ORIGIN\})$", e) for e in run_path_entries(out)), so
