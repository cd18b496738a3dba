"""Small helpers of vellix that are not tied to HDF5."""
