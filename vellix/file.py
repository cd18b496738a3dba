"""Files: opening, creating and closing vellix files, and working on their tree.

    >>> import vellix
    >>> with vellix.open_file("data.h5", "w") as f:
    ...     g = f.create_group("/", "run1", title="First run")
    ...     g._v_attrs["temperature"] = 21.5
    ...     f.list_nodes("/")
    [<Group /run1>]

A file keeps one node object per open node; all of them are closed with the
file.  A node object joins the file before it opens anything in HDF5, so that a
close racing its opening in another thread, or an interrupt anywhere in it,
leaves it either known to the file (and closed with it) or closed.

This module is the top of the Python layer: it alone decides which class opens
a node of each kind (`open_node`), and the node modules below it never import
it.
"""

import os
import sys
import threading
import warnings
import weakref
from collections import OrderedDict

import numpy as np

from . import kitcore, nodecore, parameters
from .array import Array, CArray, EArray, create_array
from .exceptions import (ClosedFileError, DataTypeWarning, FileModeError, HDF5ExtError,
                         NodeError, NoSuchNodeError)
from .group import Group, RootGroup
from .link import ExternalLink, SoftLink, create_external_link, create_hard_link, create_soft_link
from .node import Node, UnknownNode, check_name, join_path
from .table import Table, create_table
from .unimplemented import UnImplemented
from .vlarray import VLArray, create_vlarray

# HDF5's flush scopes.
_SCOPE_LOCAL = 0
_SCOPE_GLOBAL = 1

# Format version written on the root group of new files.
FORMAT_VERSION = b"1.0"


class File(nodecore.File):
    """An open vellix (HDF5) file.  Use `open_file` to get one."""

    def __init__(self, filename, mode="r", title="", **params):
        self.filename = filename
        self.mode = mode
        self.params = parameters.file_params(**params)
        self.isopen = False
        self._alive = {}  # path -> open node object
        self._displaced = []  # open node objects another object for their path replaced
        # id -> node object whose opening (or creation) began and that is not registered yet.
        self._opening = {}
        # Paths of the leaves got through get_node, the least recently used first: the node
        # cache.  Beyond NODE_CACHE_SLOTS of them, a leaf nothing but the file holds is closed
        # (read-only files only: there a close stores nothing, so it cannot fail to store).
        self._recent = OrderedDict()
        # The thread closing the file, once a close began: nothing joins the file after it but
        # what that close itself opens (an index it marks stale), closed at its end.
        self._closing = None
        # Held while the tables above change, never while HDF5 opens or closes anything.
        self._nodes_lock = threading.RLock()
        try:
            self._g_new(filename, mode, **self.params)
        except HDF5ExtError as failure:
            _raise_if_not_hdf5(filename, mode, self.params, failure)
            raise
        self.isopen = True
        # Nodes read their parent's identifier from _v_objectid: the file is the root's parent.
        self._v_objectid = self._get_file_id()
        self._v_file = self
        self._v_pathname = ""
        self._v_depth = -1
        try:
            self._root = RootGroup(self)
            if self._v_new and mode != "r":
                self.root._v_attrs["QUARNEL_FORMAT_VERSION"] = np.bytes_(FORMAT_VERSION)
                if title:
                    self.root._v_attrs["TITLE"] = np.str_(title)
        except BaseException:
            self.close()
            raise

    # -- the open nodes: one way in ---------------------------------------------
    # Every node object calls _g_opening before it opens or creates anything in HDF5 (Node's
    # _v_init does), and _g_register_node once it is open.  Between the two, the file knows
    # it as opening: a close closes it whatever its opening reached, and an opening that ends
    # after a close began closes it and raises ClosedFileError.
    def _g_opening(self, node):
        """`node` is about to open (or create) its HDF5 object."""
        with self._nodes_lock:
            self._g_check_usable()
            self._opening[id(node)] = node

    def _g_register_node(self, node):
        """Track an open node so that closing the file closes it.  A second object opened
        for the same path takes the path; the one it replaces is still closed with the file.
        A node that finished opening after the file began to close is closed, and
        ClosedFileError raised."""
        with self._nodes_lock:
            if self._g_usable():
                self._g_place(node)
                self._opening.pop(id(node), None)
                return
        self._g_forget(node)
        raise ClosedFileError("the file ``%s`` was closed while ``%s`` opened"
                              % (self.filename, node._v_pathname))

    def _g_place(self, node):
        # The lock is held.  Added under its path before anything else forgets it.
        old = self._alive.get(node._v_pathname)
        if old is not None and old is not node and old._v_isopen:
            self._displaced.append(old)
        self._alive[node._v_pathname] = node

    def _g_forget(self, node):
        """Close what `node` (never registered, or failing to open) holds and forget it."""
        try:
            node._g_release()
        finally:
            with self._nodes_lock:
                self._opening.pop(id(node), None)

    def _g_check_open(self):
        if not self.isopen:
            raise ClosedFileError("the file ``%s`` is closed" % (self.filename,))

    def _g_usable(self):
        """Open, and no close under way in another thread."""
        closing = self._closing
        return self.isopen and (closing is None or closing == threading.get_ident())

    def _g_check_usable(self):
        if not self._g_usable():
            raise ClosedFileError("the file ``%s`` is closed" % (self.filename,))

    def _g_check_writable(self):
        self._g_check_open()
        if self.mode == "r":
            raise FileModeError("the file ``%s`` is open read-only" % (self.filename,))

    # -- what a table's row iterator asks of its file ----------------------------
    def _check_open(self):
        self._g_check_open()

    def _get_node(self, path):
        """The open node object at `path` (the one registered for it, else opened)."""
        node = self._alive.get(path)
        return node if node is not None else self.get_node(path)

    @property
    def root(self):
        """The root group "/" (opened again if its object was closed)."""
        root = self._root
        if not root._v_isopen and self.isopen:
            root = self._root = RootGroup(self)
        return root

    @property
    def title(self):
        attrs = self.root._v_attrs
        return attrs["TITLE"] if "TITLE" in attrs else ""

    # -- nodes -------------------------------------------------------------------
    def _g_get_child(self, parent, name):
        parent._g_check_open()
        path = join_path(parent._v_pathname, name)
        with self._nodes_lock:
            self._g_check_usable()
            node = self._alive.get(path)
            if node is not None:
                if node._v_isopen:
                    if path in self._recent:
                        self._recent.move_to_end(path)
                    return node
                # A closed object is never handed out again: the node opens anew.
                del self._alive[path]
        try:
            node = open_node(parent, name, parent._g_child_kind(name))
        except (HDF5ExtError, NoSuchNodeError):
            _raise_if_closed(parent)
            raise
        self._g_register_node(node)
        if self.mode == "r" and not isinstance(node, Group):
            with self._nodes_lock:
                if self._alive.get(path) is node:
                    self._recent[path] = None
            self._g_trim_cache()
        return node

    # References to a node that only the file holds, as _g_trim_cache counts them: its entry
    # in _alive, the caller's name for it, _g_held_elsewhere's argument, getrefcount's own.
    _HELD_BY_FILE = 4

    @staticmethod
    def _g_held_elsewhere(node):
        """Whether anything but the file (and the node's own attribute set) holds `node`."""
        if weakref.getweakrefcount(node):
            return True
        refs = File._HELD_BY_FILE
        attrs = node.__dict__.get("_v_attrs_obj")
        if attrs is not None:
            # The set names its node back: a cycle, counted once, when nothing else holds the
            # set (the node's __dict__, the name here, getrefcount's own).
            if sys.getrefcount(attrs) != 3 or weakref.getweakrefcount(attrs):
                return True
            refs += 1
        return sys.getrefcount(node) != refs

    def _g_trim_cache(self):
        """Close the least recently used leaves beyond the node cache's slots that nothing but
        the file holds; a leaf held elsewhere stays open and goes to the recent end."""
        slots = self.params["NODE_CACHE_SLOTS"]
        doomed = []
        with self._nodes_lock:
            if not self._g_usable():
                return
            looks = 8  # a bounded look per opening, however many leaves users hold
            while len(self._recent) > slots and looks:
                looks -= 1
                path = next(iter(self._recent))
                del self._recent[path]
                node = self._alive.get(path)
                if node is None or not node._v_isopen:
                    continue
                if self._g_held_elsewhere(node):
                    self._recent[path] = None
                    continue
                del self._alive[path]
                # Known to the file until it is closed: a close racing this one closes it too.
                self._opening[id(node)] = node
                doomed.append(node)
            node = None
        first = None
        for node in doomed:
            try:
                node._f_close()
            except Exception as e:
                first = e if first is None else first
            finally:
                with self._nodes_lock:
                    self._opening.pop(id(node), None)
        if first is not None:
            raise first

    def get_node(self, where, name=None, classname=None):
        """The node at path `where` (or the node `where` itself), or its child `name`.
        With `classname` ("Group", "Leaf", ...) the node must be of that class."""
        self._g_check_usable()
        if isinstance(where, Node):
            if where._v_file is not self:
                raise NodeError("node ``%s`` belongs to another file" % where._v_pathname)
            where._g_check_open()
            node = where
        else:
            if not isinstance(where, str) or not where.startswith("/"):
                raise ValueError("a node path is an absolute path like '/a/b', not %r" % (where,))
            node = self.root
            for part in [p for p in where.split("/") if p]:
                if not isinstance(node, Group):
                    raise NoSuchNodeError("``%s`` is not a group: no child ``%s``" % (node._v_pathname, part))
                node = self._g_child_or_raise(node, part)
        if name is not None:
            if not isinstance(node, Group):
                raise NoSuchNodeError("``%s`` is not a group: no child ``%s``" % (node._v_pathname, name))
            node = self._g_child_or_raise(node, name)
        if classname is not None and not _is_of_class(node, classname):
            raise NoSuchNodeError("``%s`` is a %s, not a %s" % (node._v_pathname, type(node).__name__, classname))
        return node

    def _g_child_or_raise(self, group, name):
        check_name(name)
        return self._g_get_child(group, name)

    def __contains__(self, path):
        try:
            self.get_node(path)
        except NoSuchNodeError:
            return False
        return True

    def __iter__(self):
        return self.walk_nodes()

    def create_group(self, where, name, title="", createparents=False):
        """Create the group `name` under `where` and return it."""
        self._g_check_writable()
        check_name(name)
        parent = self._g_parent_group(where, createparents)
        if parent._g_child_kind(name) != "NoSuchNode":
            raise NodeError("group ``%s`` already has a child named ``%s``" % (parent._v_pathname, name))
        return _made(Group, parent, name, new=True, title=title)

    def create_array(self, where, name, obj=None, atom=None, shape=None, title="", filters=None,
                     chunkshape=None, extendable=False, byteorder=None, createparents=False):
        """Create an array `name` under `where`: from `obj`, or empty from `atom` and `shape`.
        Chunked when `filters` or `chunkshape` is given, extendable along its first zero-length
        dimension when `extendable` is true."""
        self._g_check_writable()
        parent = self._g_parent_group(where, createparents)
        node = create_array(parent, name, obj=obj, atom=atom, shape=shape, title=title,
                            filters=filters, chunkshape=chunkshape, extendable=extendable,
                            byteorder=byteorder)
        self._g_register_node(node)
        return node

    def create_vlarray(self, where, name, atom, title="", filters=None, chunkshape=None,
                       byteorder=None, createparents=False):
        """Create a variable-length array `name` under `where` with rows of `atom`."""
        self._g_check_writable()
        parent = self._g_parent_group(where, createparents)
        node = create_vlarray(parent, name, atom, title=title, filters=filters,
                              chunkshape=chunkshape, byteorder=byteorder)
        self._g_register_node(node)
        return node

    def create_table(self, where, name, description, title="", filters=None, expectedrows=10000,
                     chunkshape=None, byteorder=None, createparents=False):
        """Create a table `name` under `where` with rows described by `description` (a record
        dtype, a `Description`, a dict of columns or a description class)."""
        self._g_check_writable()
        parent = self._g_parent_group(where, createparents)
        node = create_table(parent, name, description, title=title, filters=filters,
                            expectedrows=expectedrows, chunkshape=chunkshape, byteorder=byteorder)
        self._g_register_node(node)
        return node

    def create_soft_link(self, where, name, target):
        """Create a soft link `name` under `where` pointing at the path `target`."""
        return create_soft_link(self, where, name, target)

    def create_external_link(self, where, name, target):
        """Create an external link `name` under `where` to "file:/path" `target`."""
        return create_external_link(self, where, name, target)

    def create_hard_link(self, where, name, target):
        """Give the node `target` (a node or a path) a second name `name` under `where`."""
        return create_hard_link(self, where, name, target)

    def _g_parent_group(self, where, createparents=False):
        if createparents and isinstance(where, str):
            node = self.root
            for part in [p for p in where.split("/") if p]:
                kind = node._g_child_kind(part)
                node = self.create_group(node, part) if kind == "NoSuchNode" else self._g_child_or_raise(node, part)
                if not isinstance(node, Group):
                    raise NodeError("``%s`` is not a group" % node._v_pathname)
            return node
        node = self.get_node(where)
        if not isinstance(node, Group):
            raise NodeError("``%s`` is not a group" % node._v_pathname)
        return node

    def list_nodes(self, where, classname=None):
        """The children of the group `where`, sorted by name."""
        return self.get_node(where, classname="Group")._f_list_nodes(classname)

    def walk_groups(self, where="/"):
        """The group `where` and every group below it, parents first.  Each group comes
        once, under the first path the walk reaches it by: a second name of a group (a hard
        link, a cycle's included) is not yielded again, nor walked into."""
        return self.get_node(where, classname="Group")._f_walk_groups()

    def walk_nodes(self, where="/", classname=None):
        """Every node below the group `where`: the children of each group `walk_groups`
        yields.  A group's second name (a hard link to a group already walked) is yielded as
        a child of the group holding that link, but what is below it is not walked again."""
        return self.get_node(where, classname="Group")._f_walk_nodes(classname)

    def remove_node(self, where, name=None, recursive=False):
        """Remove a node; a group with children only when `recursive`."""
        self._g_check_writable()
        node = self.get_node(where, name)
        if node is self.root:
            raise NodeError("the root group cannot be removed")
        if isinstance(node, Group) and not recursive:
            if any(node._f_list_names()):
                raise NodeError("group ``%s`` has children; use recursive=True to remove it" % node._v_pathname)
        parent = node._v_parent
        name = node._v_name
        self._g_close_subtree(node._v_pathname)
        node._g_delete(parent)
        # The column indexes of a leaf live in the hidden group _i_<name> next to it.
        idxname = "_i_" + name
        if not isinstance(node, Group) and parent._g_child_kind(idxname) == "Group":
            self.remove_node(parent, idxname, recursive=True)

    def move_node(self, where, newparent=None, newname=None, name=None, overwrite=False,
                  createparents=False):
        """Move the node to the group `newparent` (default: where it is), under `newname`
        (default: its name).  An existing node of that name is replaced only when
        `overwrite`."""
        self._g_check_writable()
        node = self.get_node(where, name)
        if node is self.root:
            raise NodeError("the root group cannot be moved")
        oldparent = node._v_parent
        newparent = oldparent if newparent is None else self._g_parent_group(newparent, createparents)
        newname = node._v_name if newname is None else newname
        check_name(newname)
        newpath = join_path(newparent._v_pathname, newname)
        if newpath == node._v_pathname:
            return
        if newpath.startswith(node._v_pathname + "/"):
            raise NodeError("cannot move ``%s`` into itself" % node._v_pathname)
        if newparent._g_child_kind(newname) != "NoSuchNode":
            if not overwrite:
                raise NodeError("group ``%s`` already has a child named ``%s``" % (newparent._v_pathname, newname))
            self.remove_node(newparent, newname, recursive=True)
        oldpath = node._v_pathname
        oldname = node._v_name
        newparent._g_move_node(oldparent._v_objectid, node._v_name, newparent._v_objectid, newname,
                               oldpath, newpath)
        # A leaf's column indexes (the hidden group _i_<name> next to it) go with it.
        if not isinstance(node, Group) and oldparent._g_child_kind("_i_" + oldname) == "Group":
            self.move_node(oldparent, newparent, "_i_" + newname, name="_i_" + oldname,
                           overwrite=True)
        # The identifiers stay valid: only the paths of the open nodes change.  Each node is
        # registered under its new path before its old one goes, so that an interrupt
        # anywhere here leaves it registered (and closed with the file).
        with self._nodes_lock:
            moved = sorted((p for p in list(self._alive)
                            if p == oldpath or p.startswith(oldpath + "/")), key=len)
            for path in moved:
                n = self._alive[path]
                if n is node:
                    n._g_set_location(newparent, newname)
                    n._g_new(newparent, newname, False)
                else:
                    n._g_set_location(n._v_parent, n._v_name)
                self._g_place(n)
                if self._alive.get(path) is n and n._v_pathname != path:
                    del self._alive[path]

    def rename_node(self, where, newname, name=None, overwrite=False):
        """Give the node the name `newname` in its group."""
        self.move_node(where, newname=newname, name=name, overwrite=overwrite)

    def get_node_attr(self, where, attrname, name=None):
        return self.get_node(where, name)._v_attrs[attrname]

    def set_node_attr(self, where, attrname, attrvalue, name=None):
        self.get_node(where, name)._v_attrs[attrname] = attrvalue

    def del_node_attr(self, where, attrname, name=None):
        del self.get_node(where, name)._v_attrs[attrname]

    # -- flushing and closing ------------------------------------------------------
    def flush(self):
        """Write everything buffered to the file."""
        if self.isopen:
            # Tables keep their append cycle open between batches: end it, so the row
            # count attribute on disk matches the rows written.
            # Rows waiting in a table's Row buffers are saved first.
            for node in list(self._alive.values()):
                end_append = getattr(node, "_g_end_append", None)
                if end_append is not None and getattr(node, "_v_isopen", False):
                    node._g_save_rows()
                    end_append()
            self._flush_file(_SCOPE_GLOBAL)

    def _g_close_subtree(self, path):
        """Close the open node at `path` and every open node below it."""
        doomed = [p for p in list(self._alive) if p == path or p.startswith(path.rstrip("/") + "/")]
        # Children go first, so a group finds nothing left to close below it.
        # A node whose close fails is closed all the same: the others are closed too, and the
        # first failure is raised afterwards.
        first = None
        self._closing_subtree = True
        try:
            for p in sorted(doomed, key=len, reverse=True):
                node = self._alive.get(p)
                if node is None:
                    continue
                # Closed while still registered: a table saving its waiting rows finds itself.
                try:
                    node._f_close()
                except Exception as e:
                    first = e if first is None else first
                finally:
                    # Its identifiers go even when the close was interrupted before them.
                    try:
                        node._g_release()
                    finally:
                        if self._alive.get(p) is node:
                            del self._alive[p]
            inside = lambda n: n._v_pathname == path or n._v_pathname.startswith(path.rstrip("/") + "/")
            for node in [n for n in self._displaced if inside(n)]:
                self._displaced.remove(node)
                try:
                    node._f_close()
                except Exception as e:
                    first = e if first is None else first
        finally:
            self._closing_subtree = False
        if first is not None:
            raise first

    def _g_close_below(self, group):
        """Close every open node object reached through the group object `group`:
        they were opened with its identifier, which is about to be closed."""
        if self.__dict__.get("_closing_subtree"):
            return

        def below(node):
            parent = node._v_parent
            while isinstance(parent, Node):  # the root's parent is the file
                if parent is group:
                    return True
                parent = parent._v_parent
            return False

        nodes = [n for n in list(self._alive.values()) + self._displaced if n._v_isopen and below(n)]
        first = None
        for node in sorted(nodes, key=lambda n: n._v_depth, reverse=True):
            try:
                node._f_close()  # closed even when it fails, as the rest are
            except Exception as e:
                first = e if first is None else first
        self._displaced = [n for n in self._displaced if n._v_isopen]
        if first is not None:
            raise first

    def close(self):
        """Close every open node and the file.  Closing a closed file does nothing.

        A failure to store what was written (HDF5's flush failing) raises HDF5ExtError, but
        only after every node and the file are closed all the same: the first failure is the
        one raised, and a second close does nothing."""
        with self._nodes_lock:
            if not self.isopen or self._closing is not None:
                return
            # From here nothing joins the file: an opening under way in another thread closes
            # its node itself, or is closed below.
            self._closing = threading.get_ident()
        first = None
        try:
            if self.mode != "r":
                try:
                    self.flush()
                except Exception as e:
                    first = e
            try:
                self._g_close_subtree("/")
            except Exception as e:
                first = e if first is None else first
        finally:
            # What is left goes too: nodes whose opening another thread began, and all of
            # them when the close above was interrupted.
            with self._nodes_lock:
                left = list(self._alive.values()) + self._displaced + list(self._opening.values())
            for node in left:
                try:
                    node._g_release()
                except Exception as e:
                    first = e if first is None else first
            self._alive.clear()
            self._recent.clear()
            self._displaced.clear()
            self._opening.clear()
            self.isopen = False
            try:
                self._close_file()
            except Exception as e:
                first = e if first is None else first
        if first is not None:
            raise first

    def __del__(self):
        # Groups keep the HDF5 file alive: a file dropped while open closes them first.
        if self.__dict__.get("isopen"):
            try:
                self.close()
            except Exception:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        state = "open" if self.isopen else "closed"
        return "<vellix.File %r, mode %r, %s>" % (os.fspath(self.filename) if not isinstance(self.filename, bytes) else self.filename, self.mode, state)


# -- which class opens a node ------------------------------------------------------

# The class of each dataset kind kitcore.which_class reports; other kinds open as
# UnImplemented leaves.
_LEAF_CLASSES = {"ARRAY": Array, "CARRAY": CArray, "EARRAY": EArray, "VLARRAY": VLArray,
                 "TABLE": Table}


def open_node(parent, name, kind=None):
    """A new node object for the existing child `name` of the group `parent`, of the class
    its kind calls for.  `kind` is the kind the group reports for the child ("Group",
    "Leaf", "SoftLink", ...); it is asked for when not given."""
    if kind is None:
        kind = parent._g_child_kind(name)
    if kind == "Group":
        return _made(Group, parent, name)
    if kind == "Leaf":
        return open_leaf(parent, name)
    if kind == "SoftLink":
        return _made(SoftLink, parent, name)
    if kind == "ExternalLink":
        return _made(ExternalLink, parent, name)
    if kind == "NoSuchNode":
        raise NoSuchNodeError("group ``%s`` has no child named ``%s``" % (parent._v_pathname, name))
    return _made(UnknownNode, parent, name, kind)


def _made(cls, parent, *args, **kwargs):
    """A new, registered `cls` node object under `parent`: cls(parent, *args, **kwargs).
    What a failed (or interrupted) opening left open is closed."""
    node = cls.__new__(cls)
    try:
        node.__init__(parent, *args, **kwargs)
    except BaseException:
        parent._v_file._g_forget(node)
        raise
    parent._v_file._g_register_node(node)
    return node


def _raise_if_closed(parent):
    """After opening a child of `parent` failed: ClosedFileError (ClosedNodeError) when the
    file (the group) began to close meanwhile, in another thread: that is why."""
    parent._v_file._g_check_usable()
    parent._g_check_open()


def open_leaf(parent, name):
    """A new node object for the existing dataset `name` under `parent`: an array, a
    variable-length array, a table, or an `UnImplemented` leaf (with a DataTypeWarning
    when its data are of a type vellix cannot hold).  A dataset HDF5 cannot open (a damaged
    one) becomes an `UnImplemented` leaf too, with a warning that says why: its group still
    lists and walks, and reading it raises HDF5ExtError."""
    try:
        cls = _LEAF_CLASSES.get(kitcore.which_class(parent._v_objectid, name))
        if cls is None:
            return _open_unimplemented(parent, name)
        node = cls.__new__(cls)
        try:
            node.__init__(parent, name)
        except BaseException as e:
            # Closing twice closes nothing: what the failed opening left open goes.
            parent._v_file._g_forget(node)
            if not isinstance(e, (HDF5ExtError, TypeError)):
                raise
            _raise_if_closed(parent)
            # A compound dataset of more than one dimension is no table; other HDF5 failures
            # leave the dataset unopened.
            if isinstance(e, HDF5ExtError) and not (cls is Table and "dimensions; a table has one" in str(e)):
                raise
            warnings.warn("``%s``: %s; opened as an unimplemented leaf"
                          % (join_path(parent._v_pathname, name), e.args[0] if e.args else e),
                          DataTypeWarning, stacklevel=2)
            return _open_unimplemented(parent, name)
    except HDF5ExtError as e:
        _raise_if_closed(parent)
        return _unopened_leaf(parent, name, e)
    if isinstance(node, CArray):
        # Complex chunked data count as fixed-shape for the classifier: the extent decides.
        node.__class__ = EArray if node.extdim >= 0 else CArray
    return node


def _open_unimplemented(parent, name):
    """An `UnImplemented` leaf for `name`; HDF5ExtError when HDF5 cannot open the dataset."""
    try:
        return _made(UnImplemented, parent, name)
    except TypeError:
        pass  # the dataset could not be inspected (its shape came back as None)
    # Opening it once more, through the group, keeps HDF5's account of why it fails.
    try:
        parent._g_get_lchild_attr(name, "CLASS")
    except HDF5ExtError as e:
        error = HDF5ExtError("HDF5 cannot open it", h5bt=False)
        error.h5backtrace = e.h5backtrace
        raise error from None
    raise HDF5ExtError("HDF5 cannot tell its shape or data type", h5bt=False)


def _unopened_leaf(parent, name, failure):
    """The `UnImplemented` stand-in for the dataset `name` that could not be opened, the
    HDF5ExtError `failure` telling why (HDF5's innermost words when it kept its stack)."""
    trace = failure.h5backtrace
    reason = trace[-1][3] if trace else failure._message()
    error = HDF5ExtError("it could not be opened (%s)" % reason, h5bt=False)
    error.h5backtrace = trace
    warnings.warn("``%s`` cannot be opened (%s); its data cannot be read"
                  % (join_path(parent._v_pathname, name), reason), stacklevel=3)
    return UnImplemented._unopened(parent, name, error)


def _raise_if_not_hdf5(filename, mode, params, failure):
    """After HDF5 failed to open `filename` (the HDF5ExtError `failure`): raise an error that
    says so when the file exists but is no HDF5 file (HDF5 itself only reports that it could
    not open it).  The new error keeps HDF5's error stack of the failed open."""
    # The split driver keeps the data under other names; a core image is no file at all.
    if mode == "w" or params["DRIVER"] == "H5FD_SPLIT" or params["DRIVER_CORE_IMAGE"]:
        return
    try:
        path = os.fsdecode(os.fspath(filename))
        if not os.path.isfile(path) or kitcore.is_hdf5_file(path):
            return
    except Exception:  # nothing more to tell than HDF5's own failure
        return
    error = HDF5ExtError("``%s`` is not an HDF5 file" % (path,), h5bt=False)
    error.h5backtrace = failure.h5backtrace
    raise error from None


def _is_of_class(node, classname):
    return any(cls.__name__ == classname for cls in type(node).__mro__)


def open_file(filename, mode="r", title="", **params):
    """Open the vellix file `filename` and return a `File`.

    `mode`: "r" read-only, "r+" read and write an existing file, "a" read and
    write (created when missing), "w" create (replacing an existing file).
    Other keyword arguments override the defaults of `vellix.parameters`
    (e.g. ``DRIVER="H5FD_CORE", DRIVER_CORE_BACKING_STORE=0``).
    """
    return File(filename, mode, title=title, **params)
