"""Exceptions and warnings of vellix."""


class HDF5ExtError(RuntimeError):
    """An operation of the HDF5 library failed.

    When the HDF5 error stack is wanted (`h5bt`/`h5tb`, both true by default;
    the two spellings mean the same) and ``vellix.kitcore`` is loaded, the stack
    at the moment of the error is kept in `h5backtrace` as a list of
    (file, line, function, description) tuples and shown by ``str()``.
    Otherwise `h5backtrace` is None.

    Extra positional arguments fill ``%`` placeholders of the message.
    """

    # kitcore installs a staticmethod here that walks HDF5's error stack.
    # _dump_h5_backtrace = staticmethod(...)

    def __init__(self, *args, h5bt=True, h5tb=True):
        super().__init__(*args)
        self.h5backtrace = None
        dump = getattr(type(self), "_dump_h5_backtrace", None)
        if h5bt and h5tb and dump is not None:
            try:
                self.h5backtrace = dump()
            except Exception:
                # Failing to read the stack must not hide the error itself.
                self.h5backtrace = None

    def _message(self):
        if not self.args:
            return ""
        msg = self.args[0]
        if len(self.args) > 1 and isinstance(msg, str):
            try:
                return msg % self.args[1:]
            except (TypeError, ValueError):
                return " ".join(str(a) for a in self.args)
        return str(msg)

    def __str__(self):
        msg = self._message()
        if not self.h5backtrace:
            return msg
        lines = [msg, "", "HDF5 error back trace", ""]
        for filename, line, function, description in self.h5backtrace:
            lines.append('  File "%s", line %d, in %s' % (filename, line, function))
            lines.append("    " + description)
        lines.append("")
        lines.append("End of HDF5 error back trace")
        return "\n".join(lines)


class DataTypeWarning(Warning):
    """Data of a type vellix cannot represent were skipped (e.g. an attribute)."""


class NodeError(Exception):
    """Invalid use of a node: a name taken, a wrong kind of node, ..."""


class NoSuchNodeError(NodeError, LookupError):
    """A node that was asked for does not exist."""


class ClosedNodeError(ValueError):
    """The node was closed and cannot be used any more."""


class ClosedFileError(ValueError):
    """The file was closed and cannot be used any more."""


class FileModeError(ValueError):
    """The file's open mode does not allow the operation (e.g. writing in "r")."""
