"""Groups: the inner nodes of a vellix file."""

import numpy as np

from . import nodecore
from .exceptions import HDF5ExtError
from .node import Node, check_name


class Group(Node, nodecore.Group):
    """A group of the file.  Children are reached with ``_f_get_child(name)``,
    listed with ``_f_list_nodes()`` and walked with ``_f_walk_nodes()``."""

    def __init__(self, parentnode, name, new=False, title=""):
        self._v_init(parentnode, name)
        self._g_new(parentnode, name, True)
        self._v_objectid = self._g_create() if new else self._g_open()
        self._v_isopen = True
        self._v_file._g_register_node(self)
        if new and title:
            self._v_attrs["TITLE"] = np.str_(title)

    # -- children --------------------------------------------------------------
    def _g_child_kind(self, name):
        """"Group", "Leaf", "SoftLink", "ExternalLink", "NamedType", "NoSuchNode" or "Unknown"."""
        self._g_check_open()
        return self._g_get_objinfo(name)

    def _f_list_names(self):
        """(groups, leaves, links, unknown): the names of the children by kind."""
        self._g_check_open()
        return self._g_list_group(self._v_parent)

    def __contains__(self, name):
        return self._g_child_kind(name) != "NoSuchNode"

    def _f_get_child(self, name):
        """The child node `name`."""
        check_name(name)
        return self._v_file._g_get_child(self, name)

    def _f_list_nodes(self, classname=None):
        """The children, sorted by name; only those of `classname` ("Group", "Leaf",
        "Link" or "Unknown") when it is given."""
        groups, leaves, links, unknown = self._f_list_names()
        chosen = {"Group": groups, "Leaf": leaves, "Link": links, "Unknown": unknown}
        if classname is None:
            names = groups + leaves + links + unknown
        elif classname in chosen:
            names = chosen[classname]
        else:
            raise ValueError("classname must be one of %s, not %r" % (sorted(chosen), classname))
        return [self._f_get_child(n) for n in sorted(names)]

    def _f_walk_groups(self):
        """This group and every group below it, parents before children, each group once.

        Hard links can give a group more than one name, and can make a cycle (a group linked
        inside itself or below itself).  A group is yielded and entered under the first name
        the walk reaches it by; a later name of the same HDF5 object is skipped, so that the
        walk ends and lists each group's children once."""
        seen = set()
        stack = [self]
        while stack:
            group = stack.pop()
            # Hard links to one group share its object header: its address names it.
            addr = group._get_obj_info().addr
            if addr in seen:
                continue
            seen.add(addr)
            yield group
            stack.extend(reversed(group._f_list_nodes("Group")))

    def _f_walk_nodes(self, classname=None):
        """Every node below this group (not the group itself), group by group: the children
        of each group `_f_walk_groups` yields.  A group's second name (a hard link to a group
        the walk already entered, a cycle's included) is yielded as the child it is, but its
        children are not walked again."""
        for group in self._f_walk_groups():
            for node in group._f_list_nodes(classname):
                yield node

    def __iter__(self):
        return iter(self._f_list_nodes())

    # -- closing ---------------------------------------------------------------
    def _f_close(self):
        """Close the group and every node opened through it; a later lookup opens them again."""
        if self._v_isopen:
            try:
                self._v_file._g_close_below(self)
            finally:
                # Closed first for the Python layer: an opening below that fails meanwhile (in
                # another thread) then reports the close.
                self._v_isopen = False
                self._g_close_group()  # closed even when a node below failed to close

    def _g_release(self):
        self._v_isopen = False
        try:
            self._g_close_group()
        except HDF5ExtError:
            pass  # never opened, or closed already


class RootGroup(Group):
    """The root group "/" of a file."""

    def __init__(self, file, new=False):
        self._v_file = file
        self._v_parent = file
        self._v_name = "/"
        self._v_pathname = "/"
        self._v_depth = 0
        file._g_opening(self)
        self._g_new(file, "/", True)
        self._v_objectid = self._g_open()
        self._v_isopen = True
        file._g_register_node(self)

    def _f_list_names(self):
        self._g_check_open()
        return self._g_list_group(self._v_file)
