"""vellix: hierarchical scientific data in HDF5 files."""

import os as _os

__version__ = "0.1.0"

# VELLIX_MODULE_DIR names a folder of compiled modules built apart (the sanitizer build's),
# searched before the package's own folder; the pure-Python modules still come from here.
if _os.environ.get("VELLIX_MODULE_DIR"):
    __path__.insert(0, _os.path.abspath(_os.environ["VELLIX_MODULE_DIR"]))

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
