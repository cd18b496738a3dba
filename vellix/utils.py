"""Small utilities of vellix: file access checks, sizes and byte orders."""

import os
import sys

# The type of every extent and row count vellix hands back.
SizeType = int

# NumPy byte-order character -> byte-order text.
byteorders = {
    "<": "little",
    ">": "big",
    "=": sys.byteorder,
    "|": "irrelevant",
}

# Types whose items are single bytes or opaque to the reader: their byte
# order means nothing.
_ORDERLESS_TYPES = {"bool", "int8", "uint8", "string", "object", "vlstring", "vlunicode"}


def correct_byteorder(ptype, byteorder):
    """The byte order worth recording for data of type `ptype`: "irrelevant" where
    the order of the bytes cannot matter, else `byteorder` unchanged."""
    if ptype in _ORDERLESS_TYPES:
        return "irrelevant"
    return byteorder


def _check_parent_writable(path):
    parent = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(parent):
        raise FileNotFoundError("``%s`` does not exist: cannot create ``%s``" % (parent, path))
    if not os.access(parent, os.W_OK):
        raise PermissionError("directory ``%s`` is not writable: cannot create ``%s``" % (parent, path))


def check_file_access(filename, mode="r"):
    """Raise unless the file `filename` can be used in `mode`.

    Modes: "r" (read an existing file), "r+" (read and write an existing
    file), "a" (read and write; created when missing), "w" (create anew,
    replacing any existing file).  Raises FileNotFoundError,
    IsADirectoryError, PermissionError or ValueError (unknown mode, empty
    name).
    """
    if mode not in ("r", "r+", "a", "w"):
        raise ValueError("invalid mode %r: use 'r', 'r+', 'a' or 'w'" % (mode,))
    path = os.fsdecode(os.fspath(filename))
    if not path:
        raise ValueError("the file name is empty")
    exists = os.path.exists(path)
    if mode in ("r", "r+") and not exists:
        raise FileNotFoundError("``%s`` does not exist" % path)
    if not exists:
        _check_parent_writable(path)
        return
    if os.path.isdir(path):
        raise IsADirectoryError("``%s`` is a directory, not a file" % path)
    if mode != "w" and not os.access(path, os.R_OK):
        raise PermissionError("file ``%s`` is not readable" % path)
    if mode != "r" and not os.access(path, os.W_OK):
        raise PermissionError("file ``%s`` is not writable" % path)
