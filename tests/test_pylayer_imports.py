"""The Python layer imports in one direction: no module imports, at its top or inside a
function, a module that imports it back, directly or through others."""

import ast
from pathlib import Path

import vellix

PACKAGE = Path(vellix.__file__).resolve().parent


def package_imports(path):
    """The vellix modules the source file `path` imports anywhere in it."""
    found = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.ImportFrom):
            if node.level == 1 and node.module:
                found.add(node.module.split(".")[0])
            elif node.level == 1:
                found.update(a.name for a in node.names)
            elif node.level == 0 and (node.module or "").startswith("vellix."):
                found.add(node.module.split(".")[1])
        elif isinstance(node, ast.Import):
            found.update(a.name.split(".")[1] for a in node.names if a.name.startswith("vellix."))
    return found


def test_modules_import_downwards_only():
    sources = {p.stem: p for p in PACKAGE.glob("*.py") if p.stem != "__init__"}
    graph = {name: package_imports(path) & set(sources) for name, path in sources.items()}
    assert graph["file"] >= {"group", "array", "vlarray", "table", "link", "unimplemented"}

    # Depth-first search for a path that comes back to where it started.
    state = {}

    def visit(name, path):
        state[name] = "open"
        for dep in sorted(graph[name]):
            if state.get(dep) == "open":
                cycle = path[path.index(dep):] + [dep]
                raise AssertionError("import circle: " + " -> ".join(cycle))
            if dep not in state:
                visit(dep, path + [dep])
        state[name] = "done"

    for name in sorted(graph):
        if name not in state:
            visit(name, [name])
