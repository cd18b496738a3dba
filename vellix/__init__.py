"""vellix: hierarchical scientific data in HDF5 files."""

import os as _os
import sys as _sys

__version__ = "0.1.0"

# VELLIX_MODULE_DIR names a folder of compiled modules built apart (the sanitizer build's),
# searched before the package's own folder; the pure-Python modules still come from here.
if _os.environ.get("VELLIX_MODULE_DIR"):
    __path__.insert(0, _os.path.abspath(_os.environ["VELLIX_MODULE_DIR"]))

_COMPILED = ("kitcore", "nodecore", "rowcore", "seekcore", "keepcore", "tiecore", "_bzip2_glue",
             "_lzo_glue")


def _not_built_message(name):
    """Why the compiled module `name` is not found, and what to do about it."""
    import glob
    from importlib.machinery import EXTENSION_SUFFIXES

    def built(folder, suffixes=EXTENSION_SUFFIXES):
        pattern = _os.path.join(glob.escape(folder), name)
        return [f for s in suffixes for f in glob.glob(pattern + s)]

    here = [_os.path.realpath(p) for p in __path__]
    # The package found first may be a checkout's own folder, in front of an installed one.
    elsewhere = []
    for entry in _sys.path:
        folder = _os.path.realpath(_os.path.join(entry or _os.getcwd(), "vellix"))
        if folder not in here and folder not in elsewhere and built(folder):
            elsewhere.append(folder)
    source = here[-1]
    checkout = _os.path.isfile(_os.path.join(source, "..", "CMakeLists.txt"))
    said = "cannot import vellix.%s: vellix was imported from %s (%s), where it is not built" % (
        name, source, "the checkout's own vellix/ folder" if checkout else "a vellix/ folder")
    if elsewhere:
        # A built checkout (one the venv's .pth names, say) is no installed package.
        built_checkout = _os.path.isfile(_os.path.join(elsewhere[0], "..", "CMakeLists.txt"))
        return (said + "; that folder shadows %s in %s, as it comes first on sys.path (Python "
                "started in the checkout, or PYTHONPATH names it).  Run Python from another "
                "folder, or build the checkout in place with `make build`."
                % ("the built package of another checkout" if built_checkout
                   else "the installed package", elsewhere[0]))
    other = [f for p in here for f in built(p, (".*.so",))]
    if other:
        said += " for this Python (only %s is there)" % _os.path.basename(other[0])
    return (said + ".  Build the compiled modules with `make build` in the checkout, or "
            "install the package with `pip install .`.")


class _NotBuilt:
    """Last on sys.meta_path: a compiled module of the package that no other finder found
    fails to import with the reason, rather than with "cannot import name"."""

    @classmethod
    def find_spec(cls, fullname, path=None, target=None):
        package, _, name = fullname.partition(".")
        if package != __name__ or name not in _COMPILED:
            return None
        from importlib.machinery import ModuleSpec

        return ModuleSpec(fullname, cls)

    @staticmethod
    def create_module(found):
        raise ImportError(_not_built_message(found.name.partition(".")[2]), name=found.name)

    @staticmethod
    def exec_module(module):
        pass


if not any(getattr(f, "__name__", "") == "_NotBuilt" and getattr(f, "__module__", "") == __name__
           for f in _sys.meta_path):
    _sys.meta_path.append(_NotBuilt)

__all__ = ["File", "Filters", "open_file", "__version__"]


def __getattr__(name):
    # The file layer loads the compiled modules: import it on first use, so that the
    # package's pure-Python modules (exceptions, atoms, ...) import without them.
    if name in ("File", "open_file"):
        from . import file

        return getattr(file, name)
    if name == "Filters":
        from .array import Filters

        return Filters
    raise AttributeError(f"module 'vellix' has no attribute {name!r}")
