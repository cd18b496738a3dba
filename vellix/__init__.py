"""vellix: hierarchical scientific data in HDF5 files."""

__version__ = "0.1.0"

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
