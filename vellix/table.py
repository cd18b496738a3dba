"""Tables: datasets of fixed-size records, appended in batches and read back by range.

    >>> import numpy as np, vellix
    >>> from vellix.array import Filters
    >>> dt = np.dtype([("id", "i4"), ("pos", [("x", "f8"), ("y", "f8")])])
    >>> with vellix.open_file("data.h5", "w") as f:
    ...     t = f.create_table("/", "points", dt, filters=Filters(5, "blosc2"))
    ...     t.append([(1, (0.5, 1.5)), (2, (2.5, 3.5))])
    ...     t.read(field="pos/x")
    array([0.5, 2.5])

A table is described by a NumPy record dtype, a `Description`, a dictionary
of columns, or a class whose attributes are columns (`Col`, `Atom`, or a
nested class for a nested column).
"""

import ast
import operator
import os
import re
import secrets
import sys
import threading
import weakref

import numpy as np

from . import conditions, kitcore, nodecore, rowcore
from . import index as _index
from .array import Filters, _checked_indices, _filters_from_file
from .atom import Atom
from .description import Col, Description, descr_from_dtype
from .exceptions import HDF5ExtError
from .keepcore import NumCache, ObjectCache
from .leaf import Leaf, _LeafMixin
from .node import check_new_child
from .utils import byteorders

# Version text written in the VERSION attribute (and the filters' parameters).
TABLE_VERSION = "2.7"

# Slots of the chunk cache and of the sequence cache, and the bytes the latter may hold.
_CHUNK_CACHE_SLOTS = 128
_CHUNK_CACHE_BYTES = 1 << 20
_SEQ_CACHE_SLOTS = 128
_SEQ_CACHE_BYTES = 1 << 20

# Bytes of the I/O buffer a removal moves the rows behind the gap with.
_BUFFER_BYTES = 1 << 20


def _description_dict(cls):
    """The column dictionary of a description class (nested classes are nested columns)."""
    columns = {}
    for name, obj in vars(cls).items():
        if isinstance(obj, (Col, Atom, Description)):
            columns[name] = obj
        elif isinstance(obj, type) and not name.startswith("__"):
            columns[name] = _description_dict(obj)
        elif name in ("_v_pos", "_v_offset", "_v_itemsize"):
            columns[name] = obj
    return columns


def _make_description(description):
    """(Description, byte order text or None) of what `create_table` was given."""
    if isinstance(description, Description):
        return description, None
    if isinstance(description, dict):
        return Description(description), None
    if isinstance(description, type) and not issubclass(description, np.generic):
        return Description(_description_dict(description)), None
    try:
        dtype = np.dtype(description)
    except TypeError:
        raise TypeError("a table is described by a record dtype, a Description, a dict of "
                        "columns or a description class, not %r" % (description,)) from None
    desc, order = descr_from_dtype(dtype)
    return desc, {"<": "little", ">": "big"}.get(order)


def _plain_columns(desc, prefix=""):
    """(path, Col) of every plain column of `desc`, in order."""
    for name in desc._v_names:
        obj = desc._v_colobjects[name]
        path = prefix + name
        if isinstance(obj, Description):
            yield from _plain_columns(obj, path + "/")
        else:
            yield path, obj


def _default_chunkrows(rowsize, expectedrows):
    """Rows per chunk: chunks of 16 KiB for small tables up to 256 KiB for big ones."""
    total = max(int(expectedrows), 1) * rowsize
    target = 16 * 1024
    while target < 256 * 1024 and total > target * 1024:
        target *= 2
    return max(1, min(target // max(rowsize, 1), max(int(expectedrows), 1)))


# read_where takes the rows an index finds while they are at most this share (1 /
# _INDEX_SHARE_MOST) of the table's, and scans past it.
_INDEX_SHARE_MOST = 8

class Table(_LeafMixin, Leaf, rowcore.Table):
    """A table of fixed-size records.

    `nrows` rows; `description` its columns; `coldtypes` maps each column path
    ("a" or "a/b" for a nested column) to its NumPy dtype.  Rows are added with
    ``append``, read with ``read`` and ``read_coordinates``, changed with
    ``modify_rows`` and removed with ``remove_rows``.
    """

    _c_classid = "TABLE"
    _v_version = TABLE_VERSION

    def __init__(self, parentnode, name, description=None, title="", filters=None,
                 expectedrows=10000, chunkshape=None, byteorder=None, _new=False):
        self._g_bind(parentnode, name)
        self._v_recarray = None
        self._v_wdflts = None
        self._dirtycache = True
        # One-shot requests of the row iterator.
        self._where_condition = None
        self._use_index = False
        self._seqcache_key = None
        if _new:
            desc, order = _make_description(description)
            self.filters = filters if filters is not None else Filters()
            self.byteorder = byteorder or order or sys.byteorder
            if self.byteorder not in ("little", "big"):
                raise ValueError("byteorder must be 'little' or 'big', not %r" % (self.byteorder,))
            self._g_set_description(desc)
            if chunkshape is None:
                chunkshape = (_default_chunkrows(self.rowsize, expectedrows),)
            elif isinstance(chunkshape, (int, np.integer)):
                chunkshape = (int(chunkshape),)
            self.chunkshape = tuple(int(c) for c in chunkshape)
            if len(self.chunkshape) != 1 or self.chunkshape[0] < 1:
                raise ValueError("a table's chunk shape is one number of rows, not %r" % (chunkshape,))
            self.nrows = 0
            # New tables hold their time columns in the machine's order in memory.
            for _, col in _plain_columns(desc):
                col._byteorder = kitcore.platform_byteorder
            self._v_wdflts = self._g_defaults()
            try:
                oid = self._create_table(title, self.filters.complib, self._v_version)
            except BaseException:
                self._g_close()
                raise
        else:
            try:
                oid, descdict, chunkrows = self._get_info()
                self._g_set_description(Description(descdict))
            except BaseException:
                self._g_close()
                raise
            self.chunkshape = (int(chunkrows),) if chunkrows else None
            self.filters = _filters_from_file(nodecore.get_filters(parentnode._v_objectid, name)) \
                if self._chunked else Filters(complevel=0, shuffle=False)
        self._v_objectid = oid
        if not _new:
            try:
                self._g_check_extent()
            except BaseException:
                self._g_close()
                raise
        rows = self.chunkshape[0] if self.chunkshape else 1
        # Whole chunks per buffer: the indexed row loop reads chunks into it whole.
        self.nrowsinbuf = max(1, _BUFFER_BYTES // max(self.rowsize, 1) // rows) * rows
        slots = max(1, min(_CHUNK_CACHE_SLOTS, _CHUNK_CACHE_BYTES // max(rows * self.rowsize, 1)))
        self._chunkcache = NumCache((slots, rows), self._v_dtype, "table chunks")
        self._seqcache = ObjectCache(_SEQ_CACHE_SLOTS, _SEQ_CACHE_BYTES, "table sequences")
        self._g_register()

    def _g_check_extent(self):
        """Refuses an extent no file of this size can hold that the NROWS attribute denies: a
        damaged dataspace, which a read would allocate and a query would scan row by row."""
        try:
            size = os.path.getsize(self._v_file.filename)
        except (OSError, TypeError, ValueError):
            return  # not a file on disk: nothing to compare with
        rows = self.chunkshape[0] if self.chunkshape else 1
        # A stored chunk takes an index entry (more than 32 bytes) and at least a byte; a
        # contiguous table its rows.
        most = (size // 32 + 1) * rows if self._chunked else size // max(self.rowsize, 1) + 1
        if self.nrows <= most:
            return
        from .attributeset import AttributeSet

        try:  # the node is not open yet: its attributes are read as its opening does
            attrs = AttributeSet(self)
            if "NROWS" not in attrs._g_list_attr(self):
                return
            recorded = attrs._g_getattr(self, "NROWS")
        except HDF5ExtError:
            return
        if int(recorded) != self.nrows:
            raise HDF5ExtError(
                "the table ``%s`` claims %d rows, more than its file of %d bytes can hold, and "
                "its NROWS attribute says %d: its dataspace is damaged"
                % (self._v_pathname, self.nrows, size, int(recorded)), h5bt=False)

    def _g_set_description(self, desc):
        self.description = desc
        # Rows in memory are in the machine's byte order, whatever the file's.
        self._v_dtype = desc._v_dtype.newbyteorder("=")
        if self._v_dtype.itemsize != desc._v_itemsize:
            raise ValueError("the description's rows are %d bytes, its record type %d"
                             % (desc._v_itemsize, self._v_dtype.itemsize))
        self.rowsize = self._v_dtype.itemsize
        cols = list(_plain_columns(desc))
        self.colpathnames = [p for p, _ in cols]
        self.colnames = list(desc._v_names)
        self.coldescrs = dict(cols)
        self.coltypes = {p: c.type for p, c in cols}
        self.coldtypes = {p: c.dtype for p, c in cols}
        self._time64colnames = [p for p, c in cols if c.type == "time64"]
        self._colenums = {p: c.enum for p, c in cols if c.kind == "enum"}

    def _g_defaults(self):
        """One record of the columns' default values."""
        rec = np.zeros(1, dtype=self._v_dtype)
        for path, col in self.coldescrs.items():
            dflt = getattr(col, "dflt", None)
            if dflt is not None:
                kitcore.get_nested_field(rec, path)[0] = dflt
        if self._time64colnames:
            self._convert_types(rec, 1, 0)
        # The fill record is stored as a row of the file's type: in its byte order.
        return rec.astype(rec.dtype.newbyteorder("<" if self.byteorder == "little" else ">"))

    # -- sizes -------------------------------------------------------------------
    def __len__(self):
        return self.nrows

    @property
    def shape(self):
        return (self.nrows,)

    # -- the Python layer's services to the extension code ------------------------
    def _get_container(self, n):
        """A record array of `n` rows of the table's in-memory rows."""
        return np.empty(n, dtype=self._v_dtype)

    def _save_buffered_rows(self, buffer, n):
        """Add the first `n` rows of `buffer` at the end of the table.

        The append cycle stays open until the table is flushed or closed: the row count
        attribute is written then, once, rather than after every batch.  The pair of native
        calls runs under the table's lock: the append buffer is one per table, so another
        thread's append in between would write its rows in place of these."""
        lock = self.__dict__.get("_v_append_lock")  # a lock made only once: appends are hot
        if lock is None:
            lock = self.__dict__.setdefault("_v_append_lock", threading.RLock())
        with lock:
            self._g_mark_indexes_dirty()
            self._open_append(buffer)
            self._v_append_open = True
            self._dirtycache = True
            self._append_records(n)

    def _g_end_append(self):
        """Close an open append cycle (writes the row count attribute).  An append under way
        in another thread (a close racing it) ends first."""
        with self.__dict__.setdefault("_v_append_lock", threading.RLock()):
            if self.__dict__.get("_v_append_open"):
                self._v_append_open = False
                self._close_append()

    def flush(self):
        self._g_check_open()
        self._g_save_rows()
        self._g_end_append()
        self._g_flush()

    def _f_close(self):
        if self._v_isopen:
            try:
                if self._v_file.mode != "r":
                    self._g_save_rows()
                self._g_end_append()
            finally:
                try:
                    self._g_close()
                finally:
                    self._v_isopen = False  # released even when storing what it held failed

    close = _f_close

    def _mark_columns_as_dirty(self, keys):
        """Columns whose values changed: their indexes go stale.  A Row reports the columns
        it wrote after every hand-over of updated rows, also of none: then nothing changed."""
        if not self.__dict__.pop("_v_rows_updated", True):
            return
        self._g_mark_indexes_dirty(keys)

    def _update_elements(self, nrecords, coords, recarr):
        self._v_rows_updated = int(nrecords) > 0
        return super()._update_elements(nrecords, coords, recarr)

    # -- column indexes ------------------------------------------------------------
    # The index of the column "pos/x" lives in the group _i_<table>/pos__x next to the table
    # (vellix.index).  It answers only while it describes the column as it is: the writers
    # mark it dirty (an attribute in the file, so a reopened file knows), and the number of
    # rows it was built for must be the table's.  Otherwise queries scan the column.  The
    # table and its indexes share a random token (the table's INDEX_TOKEN attribute): the group
    # of a removed or renamed node of the same name is not taken for this table's indexes.
    # An index whose build did not finish is listed as stale (its `incomplete` says why) and
    # rebuilt by create_index() and reindex().  Lookups and the queries that use what they
    # find hold the file's index gate: a rebuild in another thread swaps an index only
    # between queries.

    def _g_index_dtype(self, col):
        """The in-memory dtype of the column `col`, checked to be one an index can hold."""
        if col not in self.coldtypes:
            raise KeyError("the table ``%s`` has no column %r" % (self._v_pathname, col))
        dtype = self._v_dtype
        for name in col.split("/"):
            dtype = dtype[name]
        if dtype.shape:
            raise TypeError("the column %r holds arrays of shape %r: only columns of scalars "
                            "can be indexed" % (col, dtype.shape))
        if not _index.can_index(dtype):
            raise TypeError("the column %r (%s) cannot be indexed" % (col, dtype))
        return dtype

    def _g_index_token(self, create=False):
        """The token the table shares with its indexes (None when it has none yet)."""
        attrs = self._v_attrs
        if "INDEX_TOKEN" in attrs:
            return int(attrs["INDEX_TOKEN"])
        if not create:
            return None
        token = secrets.randbits(62) + 1
        attrs["INDEX_TOKEN"] = np.int64(token)
        return token

    def _g_index_names(self):
        """The group names of the table's columns' indexes (side groups never take one)."""
        return {_index._column_group_name(p) for p in self.colpathnames}

    def _g_own_index(self, col):
        """The index of the column `col` built for this table, or None."""
        idx = _index.open_index(self, col, self._g_index_names())
        if idx is None:
            return None
        token = self._g_index_token()
        attrs = idx._v_attrs
        if "owner_token" not in attrs:
            # Builds of old wrote the token last: one that did not finish has none.
            return idx if idx.incomplete is not None else None
        try:
            if token is None or int(attrs["owner_token"]) != token:
                return None
        except (TypeError, ValueError):  # a damaged token: not known to be this table's
            return None
        return idx

    @property
    def colindexes(self):
        """{column path: `Index`} of the indexed columns, stale and incomplete indexes
        included."""
        self._g_check_open()
        with _index.index_gate(self._v_file).lock:
            return self._g_colindexes()

    def _g_colindexes(self):
        # (the caller holds the index gate)
        parent = self._v_parent
        gname = _index._index_group_name(self)
        if parent._g_child_kind(gname) != "Group":
            return {}
        names = set(self._v_file.get_node(parent, gname)._f_list_names()[0])
        taken = self._g_index_names()
        found = {}
        for p in self.colpathnames:
            g = _index._column_group_name(p)
            if g in names or _index.side_name(g, "build", taken) in names:
                idx = self._g_own_index(p)
                if idx is not None:
                    found[p] = idx
        return found

    def _g_read_column(self, col, dtype):
        """The whole column `col`, read a buffer of rows at a time."""
        out = np.empty(self.nrows, dtype)
        for b0 in range(0, self.nrows, self.nrowsinbuf):
            b1 = min(b0 + self.nrowsinbuf, self.nrows)
            out[b0:b1] = self.read(b0, b1, field=col)
        return out

    def create_index(self, col, slicesize=None, chunksize=None):
        """Index the column `col` ("a", or "a/b" for a nested column) and return the `Index`.
        An index the column already has (this table's, or one left behind by another node)
        is rebuilt; until the new one is whole the old one stays, and stays if the build
        fails."""
        self._g_check_writable()
        dtype = self._g_index_dtype(col)
        made_token = self._g_index_token() is None
        token = self._g_index_token(create=True)
        try:
            # Writes while the column is read and indexed leave the new index stale: each
            # write counts itself (after its rows are written) under the index gate, under
            # which the new index takes its name.
            seen = self.__dict__.get("_v_index_writes", 0)
            values = self._g_read_column(col, dtype)
            fresh = lambda: self.__dict__.get("_v_index_writes", 0) == seen
            return _index.create_index(self, col, values=values, owner_nrows=len(values),
                                       slicesize=slicesize, chunksize=chunksize,
                                       attrs={"owner_token": np.int64(token)},
                                       replace=True, taken=self._g_index_names(), fresh=fresh)
        except BaseException:
            # A failed first index leaves the table as it was: the token it drew goes too
            # (unless an index took it).
            if made_token:
                try:
                    with _index.index_gate(self._v_file).lock:
                        if not self._g_colindexes() and "INDEX_TOKEN" in self._v_attrs:
                            del self._v_attrs["INDEX_TOKEN"]
                except Exception:
                    pass
            raise

    def reindex(self):
        """Rebuild every index of the table (stale and incomplete ones answer queries
        again).  A build that fails leaves that column's old index as it was."""
        self._g_check_writable()
        for col, idx in self.colindexes.items():
            slicesize, chunksize = idx.build_sizes()
            self.create_index(col, slicesize=slicesize, chunksize=chunksize)

    def _g_rows_written(self, swaps):
        """Rows were written after `_g_mark_indexes_dirty` (which gave `swaps`) marked the
        indexes stale: a build that read the column before the write ends stale, and an index
        that took its name in between is marked stale too."""
        gate = _index.index_gate(self._v_file)
        with gate.lock:
            self._v_index_writes = self.__dict__.get("_v_index_writes", 0) + 1
            if gate.swaps != swaps:
                self._g_mark_indexes_dirty()

    def _g_mark_indexes_dirty(self, keys=None):
        """Mark stale the indexes of the columns `keys` (paths, top-level names or positions
        of columns; None: every column).  Returns the index gate's count of swaps, taken
        before (see _g_rows_written)."""
        if keys is not None:
            names = []
            for k in keys:
                if isinstance(k, (int, np.integer)) and -len(self.colnames) <= k < len(self.colnames):
                    names.append(self.colnames[k])
                elif isinstance(k, str):
                    names.append(k)
                else:  # a key not understood: every index is suspect
                    names = None
                    break
        self._g_check_open()
        # A table without an index group (most that are appended to) has nothing to mark: told
        # before the gate is taken, as _g_colindexes would tell it under the gate.  (None: a
        # write's _g_rows_written then looks again, as for a swap.)
        if self._v_parent._g_child_kind(_index._index_group_name(self)) != "Group":
            return None
        gate = _index.index_gate(self._v_file)
        with gate.lock:
            swaps = gate.swaps
            self._v_index_writes = self.__dict__.get("_v_index_writes", 0) + 1
            for path, idx in self._g_colindexes().items():
                if keys is None or names is None or \
                        any(path == k or path.startswith(k + "/") for k in names):
                    if not idx.dirty:
                        idx.mark_dirty()
        return swaps

    def _g_usable_index(self, col):
        """The index of `col` when it describes the column as it is, else None (the caller
        holds the index gate while it uses the index)."""
        with _index.index_gate(self._v_file).lock:
            idx = self._g_own_index(col)
            if idx is None or idx.dirty or idx.owner_nrows != self.nrows:
                return None
            return idx

    def _g_condition_text(self, condition):
        """`condition` with every nested column path written "a/b" (as `where` takes it)
        spelt "a__b", a name the expression parsers accept."""
        if not isinstance(condition, str):
            raise TypeError("a condition is a string, not %r" % (condition,))
        condition = condition.strip()
        for path in sorted((p for p in self.coldtypes if "/" in p), key=len, reverse=True):
            condition = re.sub(r"(?<![\w/])%s(?![\w/])" % re.escape(path),
                               path.replace("/", "__"), condition)
        return condition

    def _g_condition_columns(self, condition, condvars):
        """{name: column path} of the names in `condition` that stand for columns: a column
        path, with "__" for the "/" of a nested one ("pos__x"), not shadowed by `condvars`."""
        tree = ast.parse(condition, mode="eval")
        cols = {}
        for node in ast.walk(tree):
            if isinstance(node, ast.Name) and not (condvars and node.id in condvars):
                path = node.id if node.id in self.coldtypes else node.id.replace("__", "/")
                if path in self.coldtypes:
                    cols[node.id] = path
        return cols

    def _g_range_query(self, condition, condvars):
        """(column path, limits) when `condition` bounds one column by numbers (byte strings
        for a string column), else None.  The limits are (lo, hi, lo_incl, hi_incl) as an
        index takes them: for a column conditions compute with, the first and last stored
        values that meet the condition in the conditions' arithmetic (the wrong way round
        when no value does); for the others (uint64, long double), and strings, the values as given."""
        cols = self._g_condition_columns(condition, condvars)
        if len(cols) != 1:
            return None
        (name, path), = cols.items()
        comparisons = _index.range_comparisons(condition, name, condvars)
        if comparisons is None:
            return None
        # Byte strings bound string columns, numbers the others; a mix is left to the scan.
        dtype = np.dtype(self.coldtypes[path])
        strings = dtype.kind == "S"
        if any(isinstance(x, bytes) != strings for _, x, _ in comparisons):
            return None
        if strings or not conditions.computable(dtype):
            return path, _index.parse_range_condition(condition, name, condvars)
        first, last = conditions.range_limits(dtype, None, None, True, True)
        for op, _, typed in comparisons:
            if typed is None:
                return None
            lim = conditions.range_limits(dtype, typed if op in (">", ">=", "==") else None,
                                          typed if op in ("<", "<=", "==") else None,
                                          op != ">", op != "<")
            if lim is None:
                # No value meets it: limits the wrong way round, which hold nothing.
                first, last = conditions.range_limits(dtype, None, None, True, True)[::-1]
                break
            first, last = max(first, lim[0]), min(last, lim[1])
        return path, (first, last, True, True)

    def _g_scan_where(self, condition, condvars, query, start, stop, step):
        """Row numbers of the rows start:stop:step matching `condition`, found by reading the
        table a buffer at a time: a range compared by NumPy with the limits of
        _g_range_query (the first and last values meeting it, in the column's type), any
        other condition evaluated as compiled."""
        compiled = None if query is not None else self._g_condition(condition, condvars)
        found = []
        span = self.nrowsinbuf * step
        for b0 in range(start, stop, span):
            b1 = min(b0 + span, stop)
            recs = self.read(b0, b1, step)
            if compiled is None:
                v = kitcore.get_nested_field(recs, query[0])
                lo, hi, lo_incl, hi_incl = query[1]
                mask = np.ones(len(v), bool)
                if lo is not None:
                    mask &= (v >= lo) if lo_incl else (v > lo)
                if hi is not None:
                    mask &= (v <= hi) if hi_incl else (v < hi)
            else:
                func, params, kwargs = compiled.where_condition
                mask = conditions.call_on_recarr(func, params, recs, **kwargs)
            found.append(np.flatnonzero(mask) * step + b0)
        return np.concatenate(found).astype(np.int64) if found else np.zeros(0, np.int64)

    def get_where_list(self, condition, condvars=None, start=None, stop=None, step=None):
        """Row numbers (int64, ascending) of the rows start:stop:step matching `condition`
        ("(x > 1) & (x <= 5)", "pos__x < 0.5", ...; other names looked up in `condvars`).
        A range on one indexed column is answered by its index while the index is fresh;
        everything else scans the table."""
        self._g_check_open()
        condition = self._g_condition_text(condition)
        start, stop, step, n = self._range(start, stop, step)
        query = self._g_range_query(condition, condvars)
        if query is None:
            self._g_condition(condition, condvars)  # refuses what `where` refuses
        if not n:
            return np.zeros(0, np.int64)
        rows = None
        if query is not None:
            with _index.index_gate(self._v_file).lock:
                idx = self._g_usable_index(query[0])
                if idx is not None:
                    rows = idx.get_where_list(*query[1], owner_nrows=self.nrows)
        if rows is None:
            return self._g_scan_where(condition, condvars, query, start, stop, step)
        if (start, stop, step) != (0, self.nrows, 1):
            rows = rows[(rows >= start) & (rows < stop) & ((rows - start) % step == 0)]
        return rows

    def _where_index(self, condition, condvars=None, start=None, stop=None):
        """The chunk map (uint8, one entry per chunk of ``chunkshape[0]`` rows; 0: no row of
        the chunk within start:stop matches) of `condition` from a fresh index, or None when
        no index can answer it."""
        self._g_check_open()
        condition = self._g_condition_text(condition)
        query = self._g_range_query(condition, condvars)
        if query is None or not self.chunkshape:
            return None
        with _index.index_gate(self._v_file).lock:
            idx = self._g_usable_index(query[0])
            if idx is None:
                return None
            start, stop, _, _ = self._range(start, stop, None)
            found = idx.get_where_list(*query[1], owner_nrows=self.nrows)
        found = found[(found >= start) & (found < stop)]
        chunkrows = self.chunkshape[0]
        cmap = np.zeros(-(-self.nrows // chunkrows), np.uint8)
        cmap[found // chunkrows] = 1
        return cmap

    # -- checks --------------------------------------------------------------------
    def _g_check_writable(self):
        self._g_check_open()
        self._v_file._g_check_writable()

    def _rows(self, rows):
        """`rows` as a C-ordered 1-d record array of the in-memory rows.  The writers convert
        time columns in place, so a table with such columns always gets a new array: the
        caller's rows are never touched, and a retry after a failure does not convert them
        twice.  Without time columns nothing is converted and rows already in the right
        form are used as they are."""
        if isinstance(rows, np.ndarray) and rows.dtype.names is not None and rows.dtype != self._v_dtype:
            if rows.dtype.names != self._v_dtype.names:
                raise ValueError("the rows' columns %r are not the table's %r"
                                 % (rows.dtype.names, self._v_dtype.names))
            rows = rows.astype(self._v_dtype)
        if self._time64colnames:
            arr = np.array(rows, dtype=self._v_dtype, copy=True, order="C")
        else:
            arr = np.ascontiguousarray(rows, dtype=self._v_dtype)
            if not arr.flags.writeable:
                arr = arr.copy()
        if arr.ndim == 0:
            arr = arr.reshape(1)
        if arr.ndim != 1:
            raise ValueError("rows are a sequence of records, not an array of %d dimensions" % arr.ndim)
        return arr

    def _range(self, start, stop, step):
        start, stop, step = slice(start, stop, step).indices(self.nrows)
        if step < 1:
            raise ValueError("steps must be positive, not %d" % step)
        return start, stop, step, len(range(start, stop, step))

    # -- public API ---------------------------------------------------------------
    def append(self, rows):
        """Add `rows` (records of the table's columns) at the end."""
        self._g_check_writable()
        if not self._chunked:
            # A contiguous dataset cannot grow; the Row refuses with the same words.
            raise HDF5ExtError("You cannot append rows to a non-chunked table.")
        self._g_save_rows()
        buf = self._rows(rows)
        if not len(buf):
            return
        self._save_buffered_rows(buf, len(buf))

    def read(self, start=None, stop=None, step=None, field=None):
        """Rows start:stop:step (all by default), or only the column `field`."""
        self._g_check_open()
        self._g_save_rows()
        start, stop, step, n = self._range(start, stop, step)
        out = np.empty(n, dtype=self._v_dtype)
        if n:
            if step == 1:
                self._read_records(start, n, out)
            else:
                coords = np.arange(start, stop, step, dtype=np.uint64)
                self._read_elements(coords, out)
        if field is not None:
            return kitcore.get_nested_field(out, field)
        return out

    def read_coordinates(self, coords, field=None):
        """The rows whose numbers are in `coords`, in that order."""
        self._g_check_open()
        self._g_save_rows()
        idx = _checked_indices(coords, self.nrows, "row coordinates")
        coords = np.ascontiguousarray(idx.reshape(-1), dtype=np.uint64)
        out = np.empty(len(coords), dtype=self._v_dtype)
        if len(coords):
            self._read_elements(coords, out)
        if field is not None:
            return kitcore.get_nested_field(out, field)
        return out

    def modify_rows(self, start=None, stop=None, step=None, rows=None):
        """Overwrite rows start:stop:step with `rows` (stop defaults to as many as given)."""
        self._g_check_writable()
        self._g_save_rows()
        if rows is None:
            return 0
        buf = self._rows(rows)
        step = 1 if step is None else operator.index(step)
        if stop is None:
            first = 0 if start is None else slice(start, None).indices(self.nrows)[0]
            stop = first + len(buf) * step
        start, stop, step, n = self._range(start, stop, step)
        if len(buf) < n:
            raise ValueError("%d rows given for %d rows to modify" % (len(buf), n))
        if n:
            swaps = self._g_mark_indexes_dirty()
            try:
                self._update_records(start, stop, step, buf[:n].copy() if len(buf) > n else buf)
            finally:
                self._g_rows_written(swaps)
        return n

    def remove_rows(self, start=None, stop=None, step=None):
        """Remove rows start:stop:step (only row `start` when `stop` is not given) and
        return how many went."""
        self._g_check_writable()
        self._g_save_rows()
        if start is not None and stop is None and step is None:
            start = operator.index(start)
            if start < 0:
                start += self.nrows
            if not 0 <= start < self.nrows:
                raise IndexError("row %d is out of range for a table of %d rows"
                                 % (start, self.nrows))
            stop = start + 1
        start, stop, step = slice(start, stop, step).indices(self.nrows)
        if step < 0:
            # The same rows, ascending.
            rows = range(start, stop, step)
            if not len(rows):
                return 0
            start, stop, step = rows[-1], rows[0] + 1, -step
        if start >= stop:
            return 0
        swaps = self._g_mark_indexes_dirty()
        # Loops started before this point hold row numbers that now name other rows.
        self._v_removals = self.__dict__.get("_v_removals", 0) + 1
        try:
            return int(self._remove_rows(start, stop, step))
        finally:
            self._g_rows_written(swaps)

    def __repr__(self):
        state = "" if self._v_isopen else " (closed)"
        return "<Table %s (%d rows)%s>" % (self._v_pathname, self.nrows, state)

    # -- rows: iteration, queries by condition, buffered appends and updates ------
    @property
    def row(self):
        """The table's `Row` for appends: set its fields, then ``row.append()``.
        Rows wait in its buffer until it is full, the table is flushed or closed, or
        the table is read or written otherwise."""
        row = self.__dict__.get("_v_row")
        if row is None:
            row = self._v_row = self._g_new_row()
        return row

    def _g_new_row(self):
        self._g_check_open()
        return self._g_adopt_row(rowcore.Row(self))

    def _g_adopt_row(self, row):
        """Count `row` among this table's Rows, whose waiting rows are saved before reads,
        writes, flushes and closing (also a Row made for an earlier object of this node)."""
        rows = self.__dict__.get("_v_rows")
        if rows is None:
            rows = self._v_rows = weakref.WeakSet()
        rows.add(row)
        return row

    def _g_save_rows(self):
        """Save the rows waiting in this table's Rows (appended, then updated), so that
        reads see them and later writes land after them."""
        for row in list(self.__dict__.get("_v_rows", ())):
            if row._get_unsaved_nrows():
                row._flush_buffered_rows()
            row._flush_mod_rows()

    def _g_restore_caches(self):
        """New chunk and sequence caches once rows were added, changed or removed."""
        if self._dirtycache:
            rows = self.chunkshape[0] if self.chunkshape else 1
            slots = max(1, min(_CHUNK_CACHE_SLOTS, _CHUNK_CACHE_BYTES // max(rows * self.rowsize, 1)))
            self._chunkcache = NumCache((slots, rows), self._v_dtype, "table chunks")
            self._seqcache = ObjectCache(_SEQ_CACHE_SLOTS, _SEQ_CACHE_BYTES, "table sequences")
            self._dirtycache = False

    def _g_loop_start(self):
        """A new Row, with the one-shot loop requests cleared."""
        self._g_check_open()
        self._g_save_rows()
        self._where_condition = None
        self._use_index = False
        self._seqcache_key = None
        return self._g_new_row()

    def __iter__(self):
        return self.iterrows()

    def iterrows(self, start=None, stop=None, step=None):
        """Iterate over rows start:stop:step (a negative step walks down), yielding the
        table's `Row` positioned on each row."""
        row = self._g_loop_start()
        start, stop, step = slice(start, stop, step).indices(self.nrows)
        if step < 0:
            # The downward loop ends one row above its stop: one lower gives the range.
            return row._iter(start, stop - 1, step)
        return row._iter(start, stop, step)

    def itersequence(self, sequence):
        """Iterate over the rows whose numbers are in `sequence`, in that order."""
        row = self._g_loop_start()
        coords = _checked_indices(sequence, self.nrows, "row coordinates").reshape(-1)
        return row._iter(0, len(coords), 1, coords=coords)

    def _g_condition(self, condition, condvars):
        types = {}
        for path in self.colpathnames:
            dtype = self._v_dtype
            for name in path.split("/"):
                dtype = dtype[name]
            types[path] = dtype
        # Nested columns may be spelt "a__b" too (as get_where_list and the index parser
        # take them): such a name is rewritten to its path.
        if isinstance(condition, str) and "__" in condition:
            for path in sorted((p for p in types if "/" in p), key=len, reverse=True):
                alias = path.replace("/", "__")
                if alias not in types:
                    condition = re.sub(r"(?<![\w/])%s(?![\w/])" % re.escape(alias), path,
                                       condition)
        return conditions.compile_condition(condition, types, condvars)

    def _g_query_range(self, start, stop, step):
        start, stop, step = slice(start, stop, step).indices(self.nrows)
        if step < 1:
            raise ValueError("queries walk up: the step must be positive, not %d" % step)
        return start, max(start, stop), step

    def _g_seqcache_key(self, condition, condvars, start, stop, step):
        """The sequence cache's key of a query, or None when a variable is unhashable."""
        try:
            items = tuple(sorted((k, type(v).__name__, v) for k, v in (condvars or {}).items()))
            key = (condition, items, start, stop, step)
            hash(key)
        except TypeError:
            return None
        return key

    def where(self, condition, condvars=None, start=None, stop=None, step=None):
        """Iterate over the rows of start:stop:step that meet `condition`, a text over
        column names (``a/b`` for nested columns) and the values of `condvars`."""
        compiled = self._g_condition(condition, condvars)
        row = self._g_loop_start()  # saves waiting rows: the range counts them
        start, stop, step = self._g_query_range(start, stop, step)
        where_index = getattr(self, "_where_index", None)
        chunkmap = where_index(condition, condvars, start, stop) if where_index else None
        if chunkmap is None:
            self._where_condition = compiled.where_condition
            return row._iter(start, stop, step)
        self._g_restore_caches()
        key = self._g_seqcache_key(condition, condvars, start, stop, step)
        if key is not None and key in self._seqcache:
            # Rows the same query selected before (gathered before its range filter).
            coords = self._seqcache.getitem(self._seqcache.getslot(key))
            coords = [c for c in coords if start <= c < stop and (c - start) % step == 0]
            return row._iter(0, len(coords), 1, coords=np.array(coords, dtype=np.int64))
        self._where_condition = compiled.where_condition
        self._use_index = True
        self._seqcache_key = key
        return row._iter(start, stop, step, chunkmap=np.ascontiguousarray(chunkmap))

    def read_where(self, condition, condvars=None, field=None, start=None, stop=None,
                   step=None):
        """The rows of start:stop:step that meet `condition` (only `field` when given)."""
        compiled = self._g_condition(condition, condvars)
        self._g_check_open()
        self._g_save_rows()
        start, stop, step = self._g_query_range(start, stop, step)
        # A fresh index finds the rows (by the same rule as the scan); otherwise whole
        # buffers are read and masked, with no Python step per row.
        query = self._g_range_query(self._g_condition_text(condition), condvars)
        rows = self._g_index_rows(query, start, stop, step) if query is not None else None
        if rows is not None:
            out = self._g_read_sorted_rows(rows)
            return out if field is None else kitcore.get_nested_field(out, field)
        func, params, kwargs = compiled.where_condition
        n = self.nrowsinbuf
        buf = self._get_container(n)
        cells = buf[:0] if field is None else kitcore.get_nested_field(buf[:0], field)
        total = len(range(start, stop, step))
        # The selected rows go straight into the result, which grows (by what the rows seen
        # so far foretell) when they would not fit, and is cut to size at the end.
        out = np.empty((min(total, n),) + cells.shape[1:], cells.dtype)
        taken = seen = 0
        for first in range(start, stop, n):
            got = int(self._read_records(first, min(n, stop - first), buf))
            rows = buf[(start - first) % step:got:step] if step > 1 else buf[:got]
            mask = conditions.call_on_recarr(func, params, rows, **kwargs)
            seen += len(rows)
            count = int(np.count_nonzero(mask))
            if taken + count > len(out):
                foretold = (taken + count) * total // max(seen, 1) * 9 // 8 + n
                out = _grown(out, min(total, max(foretold, 2 * len(out), taken + count)), taken)
            cols = rows if field is None else kitcore.get_nested_field(rows, field)
            if cols.ndim > 1 and not cols[:1].flags.c_contiguous:
                cols = np.ascontiguousarray(cols)
            taken += rowcore._take_selected(out, taken, cols, mask)
        if taken < len(out):
            out.resize((taken,) + out.shape[1:], refcheck=False)  # only this function holds it
        return out

    def _g_index_rows(self, query, start, stop, step):
        """The row numbers (ascending) of start:stop:step that a fresh index finds for the
        range `query`, or None when the scan is to answer: no usable index, or so many rows
        that the scan costs less (counted first, without reading the index's row numbers).
        Both answer by the same rule; only the cost differs."""
        with _index.index_gate(self._v_file).lock:
            idx = self._g_usable_index(query[0])
            if idx is None:
                return None
            if stop <= start:
                return np.zeros(0, np.int64)
            # The index's row numbers cost more to gather and sort, per row found, than the
            # scan's test of a row: past an eighth of the table's rows the scan is cheaper
            # (measured: about even at 12 %, the index faster at 10 %, slower at 20 %).
            if idx.search(*query[1]) * _INDEX_SHARE_MOST > self.nrows:
                return None
            rows = idx.get_where_list(*query[1], owner_nrows=self.nrows)
        if (start, stop, step) != (0, self.nrows, 1):
            rows = rows[(rows >= start) & (rows < stop) & ((rows - start) % step == 0)]
        return rows

    def _g_read_sorted_rows(self, rows):
        """The rows numbered `rows` (ascending, distinct, in range), read a run of chunks at
        a time (those holding none are skipped) and taken from each run."""
        out = np.empty(len(rows), dtype=self._v_dtype)
        if not len(rows):
            return out
        # A contiguous table is read in runs of 64 KiB pieces.
        chunkrows = (self.chunkshape[0] if self.chunkshape else
                     max(1, min(self.nrowsinbuf, (1 << 16) // max(self.rowsize, 1))))
        most = max(self.nrowsinbuf // chunkrows, 1)
        chunks = rows // chunkrows
        # A run ends where a chunk holding no row lies between two rows, or at a buffer's worth.
        ends = np.flatnonzero(np.diff(chunks) > 1) + 1
        bounds = [0]
        for b in np.append(ends, len(rows)).tolist():
            first = bounds[-1]
            while chunks[b - 1] - chunks[first] >= most:
                first = int(np.searchsorted(chunks, chunks[first] + most, "left"))
                bounds.append(first)
            bounds.append(b)
        buf = self._get_container(most * chunkrows)
        mask = np.zeros(len(buf), bool)
        for i0, i1 in zip(bounds[:-1], bounds[1:]):
            first = int(chunks[i0]) * chunkrows
            n = min((int(chunks[i1 - 1]) + 1) * chunkrows, self.nrows) - first
            got = int(self._read_records(first, n, buf))
            if got != n:
                raise HDF5ExtError("read %d rows of %d at row %d" % (got, n, first))
            # Taken natively by a mask: NumPy's indexing of records goes item by item.
            picked = rows[i0:i1] - first
            mask[picked] = True
            rowcore._take_selected(out, i0, buf[:n], mask[:n])
            mask[picked] = False
        return out

    def col(self, name):
        """The whole column `name` (``a/b`` for a nested column) as a NumPy array."""
        self._g_check_open()
        self._g_save_rows()
        rec = np.zeros(1, dtype=self._v_dtype)
        cell = kitcore.get_nested_field(rec, name)
        result = np.empty((self.nrows,) + cell.shape[1:], dtype=cell.dtype)
        # The cells are copied straight out of the rows read, chunk by chunk, unless the
        # column holds time values (converted as whole rows are read) or its cell is not
        # one run of bytes in a row.
        offset = cell.ctypes.data - rec.ctypes.data
        has_time = any(self.coltypes[p] in ("time32", "time64") and
                       (p == name or p.startswith(name + "/")) for p in self.colpathnames)
        if (has_time or not cell.flags.c_contiguous or cell.dtype.hasobject
                or not 0 <= offset <= self.rowsize - cell.nbytes):
            self.row._fill_col(result, 0, self.nrows, 1, name)
        elif self.nrows:
            self._read_field(0, self.nrows, offset, result)
        return result


def _grown(arr, nrows, keep):
    """A new array of `nrows` rows like `arr`, holding its first `keep` rows."""
    out = np.empty((nrows,) + arr.shape[1:], arr.dtype)
    # As bytes: NumPy would copy records field by field.
    out[:keep].reshape(-1).view(np.uint8)[:] = arr[:keep].reshape(-1).view(np.uint8)
    return out


def create_table(parent_group, name, description, title="", filters=None, expectedrows=10000,
                 chunkshape=None, byteorder=None):
    """Create a table `name` under `parent_group` and return it."""
    check_new_child(parent_group, name)
    return Table(parent_group, name, description, title=title, filters=filters,
                 expectedrows=expectedrows, chunkshape=chunkshape, byteorder=byteorder,
                 _new=True)
