"""What every node of a vellix file has: its place in the tree and its attributes.

`Node` is a mix-in for the node classes that derive from the extension types
(`vellix.group.Group`, `vellix.leaf.Leaf`).  It keeps the user-facing state
the extension code reads back: ``_v_file``, ``_v_parent``, ``_v_name``,
``_v_pathname`` and ``_v_objectid`` (the open HDF5 identifier of the node).
"""

from . import nodecore
from .exceptions import ClosedNodeError, NodeError


def join_path(parentpath, name):
    """The path of the child `name` of the node at `parentpath`."""
    if parentpath == "/":
        return "/" + name
    return parentpath + "/" + name


def check_name(name):
    """Raise unless `name` can name a child node."""
    if not isinstance(name, str):
        raise TypeError("node names are str, not %s" % type(name).__name__)
    if not name or name in (".", ".."):
        raise ValueError("invalid node name: %r" % (name,))
    if "/" in name:
        raise ValueError("node names cannot hold '/': %r" % (name,))
    if "\x00" in name:
        raise ValueError("node names cannot hold NUL characters: %r" % (name,))


def check_new_child(parent, name):
    """Raise unless a new child `name` can be made in the group `parent` of a writable file."""
    parent._v_file._g_check_writable()
    check_name(name)
    if parent._g_child_kind(name) != "NoSuchNode":
        raise NodeError("group ``%s`` already has a child named ``%s``" % (parent._v_pathname, name))


class Node:
    """Mix-in for every node class."""

    _v_objectid = None
    _v_isopen = False

    def _v_init(self, parentnode, name):
        """Place the new node object under `parentnode`; it joins its file before it opens
        anything (see `File._g_opening`)."""
        self._v_file = parentnode._v_file
        self._v_parent = parentnode
        self._v_name = name
        self._v_pathname = join_path(parentnode._v_pathname, name)
        self._v_depth = parentnode._v_depth + 1
        self._v_file._g_opening(self)

    def _g_release(self):
        """Close whatever HDF5 objects this node object holds, however far its opening got;
        releasing twice releases nothing.  The file's last resort (a failed or interrupted
        opening or close), not a close: nothing buffered is saved."""
        self._v_isopen = False

    @property
    def _v_attrs(self):
        """The node's attributes (an `AttributeSet`)."""
        self._g_check_open()
        attrs = self.__dict__.get("_v_attrs_obj")
        if attrs is None:
            from .attributeset import AttributeSet

            attrs = self._v_attrs_obj = AttributeSet(self)
        return attrs

    def _g_check_open(self):
        if not self._v_isopen:
            raise ClosedNodeError("the node ``%s`` is closed" % self.__dict__.get("_v_pathname", "?"))

    # Tree operations: the file does the work and keeps its table of open nodes
    # up to date.
    def _f_remove(self, recursive=False):
        """Remove this node (a non-empty group only when `recursive`)."""
        self._v_file.remove_node(self, recursive=recursive)

    def _f_rename(self, newname, overwrite=False):
        """Rename this node within its parent group."""
        self._v_file.rename_node(self, newname, overwrite=overwrite)

    def _f_move(self, newparent=None, newname=None, overwrite=False, createparents=False):
        """Move (and possibly rename) this node."""
        self._v_file.move_node(self, newparent, newname, overwrite=overwrite,
                               createparents=createparents)

    def _f_getattr(self, name):
        return self._v_attrs[name]

    def _f_setattr(self, name, value):
        self._v_attrs[name] = value

    def _f_delattr(self, name):
        del self._v_attrs[name]

    def _g_set_location(self, parentnode, name):
        """Update the node's place after a move (descendants by their file)."""
        self._v_parent = parentnode
        self._v_name = name
        self._v_pathname = join_path(parentnode._v_pathname, name)
        self._v_depth = parentnode._v_depth + 1
        # The set's messages name the node.
        attrs = self.__dict__.get("_v_attrs_obj")
        if attrs is not None:
            attrs._g_new(self)

    def __str__(self):
        return "%s (%s)" % (self.__dict__.get("_v_pathname", "?"), type(self).__name__)

    def __repr__(self):
        state = "" if self._v_isopen else " (closed)"
        return "<%s %s%s>" % (type(self).__name__, self.__dict__.get("_v_pathname", "?"), state)


class UnknownNode(Node, nodecore.Node):
    """A child the layer cannot open as a node of its own: a link or an object of an
    unknown kind.  It knows its place and its kind (``_v_kind``: "SoftLink",
    "ExternalLink", "NamedType" or "Unknown") and nothing more."""

    def __init__(self, parentnode, name, kind):
        self._v_init(parentnode, name)
        self._g_new(parentnode, name, True)
        self._v_kind = kind
        self._v_isopen = True

    @property
    def _v_attrs(self):
        raise NodeError("``%s`` is a %s: it has no attributes of its own" % (self._v_pathname, self._v_kind))

    def _f_close(self):
        self._v_isopen = False

