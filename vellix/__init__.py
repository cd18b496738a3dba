"""vellix: hierarchical scientific data in HDF5 files."""

__version__ = "0.1.0"
