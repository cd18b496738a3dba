"""Tuning values of vellix.

Upper-case names are the defaults of a file's parameters; ``file_params()``
builds the parameter dictionary of one file from them.  The cache tuning
values (``DISABLE_EVERY_CYCLES``, ``ENABLE_EVERY_CYCLES``,
``LOWEST_HIT_RATIO``) are read by the caches when they are created.
"""

KB = 1024
MB = 1024 * KB

# --- Object and numeric caches ---------------------------------------------
# A cache measures its hit ratio every DISABLE_EVERY_CYCLES lookups and
# switches itself off when the ratio is below LOWEST_HIT_RATIO; a disabled
# cache switches itself on again after ENABLE_EVERY_CYCLES measurements.
DISABLE_EVERY_CYCLES = 10
ENABLE_EVERY_CYCLES = 50
LOWEST_HIT_RATIO = 0.6

# --- Files --------------------------------------------------------------------
# Write the CLASS, VERSION, TITLE (and EXTDIM, NROWS, FIELD_n_NAME) attributes
# on the datasets vellix creates.
QUARNEL_SYS_ATTRS = True

# Number of open nodes the file keeps alive in its node cache.
NODE_CACHE_SLOTS = 64

# HDF5 driver: None (HDF5's default), "H5FD_SEC2", "H5FD_STDIO", "H5FD_CORE"
# or "H5FD_SPLIT".
DRIVER = None
DRIVER_SPLIT_META_EXT = "-m.h5"
DRIVER_SPLIT_RAW_EXT = "-r.h5"
# In-memory files ("H5FD_CORE"): initial contents (bytes or None), whether the
# file is written back to disk on close, and its growth step in bytes.
DRIVER_CORE_IMAGE = None
DRIVER_CORE_BACKING_STORE = 1
DRIVER_CORE_INCREMENT = 64 * KB

# Size of the user block of new files: 0, or a power of two of at least 512.
USER_BLOCK_SIZE = 0

# HDF5 chunk cache of every dataset: slots (a prime works best), bytes, and
# the preemption policy (0.0 keeps chunks that were read only partly).
CHUNK_CACHE_NELMTS = 521
CHUNK_CACHE_SIZE = 16 * MB
CHUNK_CACHE_PREEMPT = 0.0

# Initial size of HDF5's metadata cache of a file, in bytes.
METADATA_CACHE_SIZE = 1 * MB

# Threads of the Blosc and Blosc2 libraries (process-wide; the file opened
# last decides).
MAX_BLOSC_THREADS = 1

# --- Tables and indexes -----------------------------------------------------
# Largest number of row coordinates a query remembers in its sequence cache.
ITERSEQ_MAX_ELEMENTS = 1024
# Bytes of the caches of index bounds and of sorted index chunks.
BOUNDS_MAX_SIZE = 1 * MB
# The sorted cache holds 1,024 chunks of the default 1,024 float64 values: enough for the
# chunks that a handful of alternating range queries touch in an index of ten million rows.
# Its memory is taken only as chunks are stored.
SORTED_MAX_SIZE = 8 * MB

# The names that make up a file's parameter dictionary.
FILE_PARAMS = (
    "QUARNEL_SYS_ATTRS", "NODE_CACHE_SLOTS",
    "DRIVER", "DRIVER_SPLIT_META_EXT", "DRIVER_SPLIT_RAW_EXT",
    "DRIVER_CORE_IMAGE", "DRIVER_CORE_BACKING_STORE", "DRIVER_CORE_INCREMENT",
    "USER_BLOCK_SIZE",
    "CHUNK_CACHE_NELMTS", "CHUNK_CACHE_SIZE", "CHUNK_CACHE_PREEMPT",
    "METADATA_CACHE_SIZE", "MAX_BLOSC_THREADS",
    "ITERSEQ_MAX_ELEMENTS", "BOUNDS_MAX_SIZE", "SORTED_MAX_SIZE",
)


def file_params(**overrides):
    """Return a new parameter dictionary: the defaults above, updated by `overrides`.

    An unknown name raises ValueError, so that a misspelt parameter does not
    go unnoticed.
    """
    unknown = sorted(set(overrides) - set(FILE_PARAMS))
    if unknown:
        raise ValueError("unknown file parameter(s): %s" % ", ".join(unknown))
    params = {name: globals()[name] for name in FILE_PARAMS}
    params.update(overrides)
    return params
