"""Links: soft links (a path in the same file), external links (an object in
another file) and hard links (a second name for a group or dataset).

    from vellix.file import open_file
    from vellix.link import create_soft_link, create_external_link, create_hard_link

    with open_file("data.h5", "a") as f:
        run = f.create_group("/", "run1")
        latest = create_soft_link(f, "/", "latest", "/run1")
        latest()                                   # follows it: <Group /run1>
        calib = create_external_link(f, "/", "calib", "calib.h5:/gains")
        first = create_hard_link(f, "/", "first", run)   # a Group, like /run1

A soft or external link is a node of its own (`SoftLink`, `ExternalLink`),
with its `target`; calling it follows it.  A hard link is no node of its own:
the new name opens as the group or dataset it names.
"""

import os
import posixpath

from . import tiecore
from .exceptions import ClosedFileError, FileModeError, NodeError, NoSuchNodeError
from .group import Group
from .node import Node, check_name, join_path

# HDF5's own limit on soft links followed in one lookup.
MAX_SOFT_HOPS = 16


class Link(Node):
    """Mix-in: what soft and external links have in common.  `target` is what
    the link stores; the link itself has no attributes."""

    def __init__(self, parentnode, name, target=None, new=False):
        self._v_init(parentnode, name)
        self._g_new(parentnode, name, True)
        if new:
            self._g_check_target(target)
            self.target = target
            self._g_create()
        else:
            self._g_open()
        self._v_isopen = True

    @property
    def _v_attrs(self):
        raise NodeError("``%s`` is a link: it has no attributes of its own" % (self._v_pathname,))

    def _f_copy(self, newparent=None, newname=None, overwrite=False, stats=None):
        """Copy the link itself (not what it points to) to `newname` in the group
        `newparent` (default: the same group, the same name).  An existing node of
        that name is replaced only when `overwrite`.  Returns the new node."""
        self._g_check_open()
        file = self._v_file
        _check_writable(file)
        newparent = self._v_parent if newparent is None else file.get_node(newparent, classname="Group")
        newname = self._v_name if newname is None else newname
        check_name(newname)
        if newparent._g_child_kind(newname) != "NoSuchNode":
            if not overwrite:
                raise NodeError("group ``%s`` already has a child named ``%s``"
                                % (newparent._v_pathname, newname))
            file.remove_node(newparent, newname, recursive=True)
        return self._g_copy(newparent, newname, False, stats=stats)

    def _f_close(self):
        self._v_isopen = False

    def __repr__(self):
        state = "" if self._v_isopen else " (closed)"
        return "<%s %s -> %s%s>" % (type(self).__name__, self.__dict__.get("_v_pathname", "?"),
                                    self.__dict__.get("target", "?"), state)


class SoftLink(Link, tiecore.SoftLink):
    """A link to a path in the same file.  ``link()`` returns the node it points
    to (a relative target counts from the link's own group)."""

    @staticmethod
    def _g_check_target(target):
        if not isinstance(target, str):
            raise TypeError("a soft link's target is a str path, not %s" % type(target).__name__)
        if not target:
            raise ValueError("a soft link's target cannot be empty")

    def _g_target_path(self):
        if self.target.startswith("/"):
            return self.target
        return join_path(self._v_parent._v_pathname, self.target)

    def __call__(self):
        """The node the link points to (through further soft links); raises
        NoSuchNodeError when the link dangles."""
        self._g_check_open()
        return _follow(self, 0)

    def is_dangling(self):
        """True when nothing is found at the target."""
        try:
            self()
        except NoSuchNodeError:
            return True
        return False


class ExternalLink(Link, tiecore.ExternalLink):
    """A link to an object in another file; `target` is "file name:object path".
    ``link(mode="r")`` opens that file (a relative name counts from this file's
    directory) and returns the node; ``link.umount()`` closes it again."""

    extfile = None

    @staticmethod
    def _g_check_target(target):
        if not isinstance(target, str):
            raise TypeError("an external link's target is a str, not %s" % type(target).__name__)
        filename, path = _split_external(target)
        if not filename or not path:
            raise ValueError("an external link's target is 'file name:/object path', not %r" % (target,))

    def _get_filename_node(self):
        """(file name, object path) of the target."""
        return _split_external(self.target)

    def __call__(self, mode="r", **params):
        """The node the link points to, in its own file (opened once, kept in
        `extfile` until `umount()`)."""
        self._g_check_open()
        filename, path = self._get_filename_node()
        if self.extfile is None or not self.extfile.isopen:
            if not os.path.isabs(filename):
                base = self._v_file.filename
                base = os.fsdecode(base) if isinstance(base, bytes) else os.fspath(base)
                filename = os.path.join(os.path.dirname(base), filename)
            # Opened like the file this link lives in (by its class: this module sits
            # below the file module).
            self.extfile = type(self._v_file)(filename, mode, **params)
        return self.extfile.get_node(path)

    def umount(self):
        """Close the target's file if the link opened it."""
        if self.extfile is not None:
            extfile, self.extfile = self.extfile, None  # let go even when its close fails
            extfile.close()

    def _f_close(self):
        try:
            self.umount()
        finally:
            super()._f_close()  # closed even when the target's file failed to close


def _split_external(target):
    # Object paths start at the root: split at the last ":/" so that file names
    # may hold colons ("C:/data/f.h5:/x").
    filename, sep, path = target.rpartition(":/")
    if sep:
        return filename, "/" + path
    filename, sep, path = target.rpartition(":")
    return (filename, path) if sep else (target, "")


def _deref(node, hops):
    """`node`, or what it points to when it is a soft link."""
    if isinstance(node, SoftLink):
        return _follow(node, hops + 1)
    return node


def _follow(link, hops):
    """The node at the soft link's target, following soft links on the way."""
    if hops >= MAX_SOFT_HOPS:
        raise NodeError("too many soft links to follow from ``%s``" % (link._v_pathname,))
    file = link._v_file
    path = link._g_target_path()
    node = file.root
    for part in [p for p in path.split("/") if p and p != "."]:
        node = _deref(node, hops)
        if not isinstance(node, Group):
            raise NoSuchNodeError("soft link ``%s`` dangles: no node at ``%s``" % (link._v_pathname, path))
        try:
            node = file.get_node(node, part)
        except (NoSuchNodeError, ValueError):
            raise NoSuchNodeError("soft link ``%s`` dangles: no node at ``%s``"
                                  % (link._v_pathname, path)) from None
    return _deref(node, hops)


def _check_writable(file):
    if not file.isopen:
        raise ClosedFileError("the file ``%s`` is closed" % (file.filename,))
    if file.mode == "r":
        raise FileModeError("the file ``%s`` is open read-only" % (file.filename,))


def _register(file, node):
    # The file keeps one object per open node (closed with the file); link
    # objects join that table like the groups the file creates itself.
    file._g_register_node(node)
    return node


def _new_link(cls, file, where, name, target):
    _check_writable(file)
    check_name(name)
    parent = file.get_node(where, classname="Group")
    if parent._g_child_kind(name) != "NoSuchNode":
        raise NodeError("group ``%s`` already has a child named ``%s``" % (parent._v_pathname, name))
    return _register(file, cls(parent, name, target, new=True))


def create_soft_link(file, where, name, target):
    """Create the soft link `name` in the group `where` pointing at the path
    `target` (which need not exist yet) and return it."""
    return _new_link(SoftLink, file, where, name, target)


def create_external_link(file, where, name, target):
    """Create the external link `name` in the group `where` pointing at
    `target`, "file name:/object path", and return it."""
    return _new_link(ExternalLink, file, where, name, target)


def create_hard_link(file, where, name, target):
    """Give the group or dataset `target` (a node or a path) the second name
    `name` in the group `where`; returns the node under its new name."""
    _check_writable(file)
    check_name(name)
    parent = file.get_node(where, classname="Group")
    targetnode = file.get_node(target)
    if parent._g_child_kind(name) != "NoSuchNode":
        raise NodeError("group ``%s`` already has a child named ``%s``" % (parent._v_pathname, name))
    tiecore._g_create_hard_link(parent, name, targetnode)
    return file.get_node(parent, name)


def get_link(file, where, name=None):
    """The soft or external link at `where` (a path or node), or the child
    `name` of the group `where`."""
    node = file.get_node(where, name)
    if isinstance(node, Link):
        return node
    raise NodeError("``%s`` is not a soft or external link" % (node._v_pathname,))
