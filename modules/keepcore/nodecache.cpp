// NodeCache: bounded cache of nodes by path, kept in store order.  Lookups search from the
// newest entry back; when full, a store drops the entry stored earliest.
#include "internal.h"

#include <cstring>

namespace vx::keepcore {
namespace {

inline NodeCacheObject* as_nc(PyObject* o) {
    return reinterpret_cast<NodeCacheObject*>(o);
}

// nodes and paths are None between tp_new and __init__ and again after tp_clear, so every native
// method checks for lists before touching them.
inline bool has_lists(const NodeCacheObject* s) {
    return PyList_Check(s->nodes) && PyList_Check(s->paths);
}

// Byte-string view of a bytes or bytearray path (NUL-terminated in both cases).
const char* path_bytes(PyObject* p) {
    if (PyBytes_Check(p)) return PyBytes_AS_STRING(p);
    if (PyByteArray_Check(p)) return PyByteArray_AS_STRING(p);
    PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(p)->tp_name);
    return nullptr;
}

// 1 when equal, 0 when not, -1 with TypeError when the two paths cannot be compared.
int same_path(PyObject* path, PyObject* stored) {
    // The identity shortcut applies only to str; identical bytes objects still go through the
    // strcmp below.
    if (path == stored) {
        if (PyUnicode_Check(path)) return 1;
    }
    // A str on either side requires a str on the other: path "a" against stored b"a" raises
    // "expected str, bytes found" rather than comparing unequal.
    if (PyUnicode_Check(path) || PyUnicode_Check(stored)) {
        PyObject* other = PyUnicode_Check(path) ? stored : path;
        if (!PyUnicode_Check(other)) {
            PyErr_Format(PyExc_TypeError, "expected str, %.200s found", Py_TYPE(other)->tp_name);
            return -1;
        }
        return PyUnicode_Compare(path, stored) == 0 ? 1 : 0;
    }
    // Byte paths compare as zero-terminated strings: up to and including the first NUL.
    const char* a = path_bytes(path);
    if (!a) return -1;
    const char* b = path_bytes(stored);
    if (!b) return -1;
    // For example, b"ab\0x" equals b"ab", because strcmp stops at the first NUL byte.
    return std::strcmp(a, b) == 0 ? 1 : 0;
}

// ------------------------------------------------------------------ native methods

PyObject* nc_setitem(NodeCacheObject* s, PyObject* path, PyObject* node) {
    // With zero slots, or before __init__, a store is a silent no-op that returns None.
    if (s->nslots == 0 || !has_lists(s)) Py_RETURN_NONE;
    // When full, the oldest entry at index 0 leaves both lists first: with nslots 2 and paths [p1,
    // p2], storing p3 gives [p2, p3]. Storing a path that is already present appends a second
    // entry, and the backward search finds the newer one first.
    if (s->nextslot == s->nslots) {
        s->nextslot -= 1;
        if (PySequence_DelItem(s->nodes, 0) < 0) return nullptr;
        if (PySequence_DelItem(s->paths, 0) < 0) return nullptr;
    }
    // Lists of unequal length make the store a no-op, so the parallel indices are never shifted
    // further apart.
    if (PyList_GET_SIZE(s->nodes) != PyList_GET_SIZE(s->paths)) Py_RETURN_NONE;
    if (PyList_Append(s->nodes, node) < 0) return nullptr;
    // If the path cannot be appended, the node is removed again, so both lists keep the same
    // length; nextslot advances only after both appends have succeeded.
    if (PyList_Append(s->paths, path) < 0) {
        PySequence_DelItem(s->nodes, PyList_GET_SIZE(s->nodes) - 1);
        return nullptr;
    }
    s->nextslot += 1;
    Py_RETURN_NONE;
}

// Searching from nextslot-1 down to 0 makes the newest duplicate win. A result of -1 means either
// not found or failed, and callers tell these apart with PyErr_Occurred.
int64_t nc_getslot(NodeCacheObject* s, PyObject* path) {
    if (!PyList_Check(s->paths)) return -1;
    // Own references keep the list and each stored path alive for the comparison, even if the
    // cache's lists are replaced meanwhile.
    PyRef keep_paths = PyRef::borrow(s->paths);
    for (int64_t n = s->nextslot - 1; n >= 0; --n) {
        // Indices at or past the list's current size are skipped, which keeps the read in bounds
        // when nextslot and the list length disagree.
        if (n >= PyList_GET_SIZE(keep_paths.get())) continue;
        PyRef stored = PyRef::borrow(PyList_GET_ITEM(keep_paths.get(), n));
        int eq = same_path(path, stored.get());
        if (eq < 0) return -1;
        if (eq) return n;
    }
    return -1;
}

PyObject* nc_cpop(NodeCacheObject* s, PyObject* path) {
    // Called through the vtab, so a getslot entry other than nc_getslot in the table is the one
    // used here.
    int64_t n = s->vtab->getslot(s, path);
    if (PyErr_Occurred()) return nullptr;
    if (n == -1 || !has_lists(s) || n >= PyList_GET_SIZE(s->nodes) ||
        n >= PyList_GET_SIZE(s->paths)) {
        // Every kind of miss, including a missing list or an index beyond either list, is reported
        // as KeyError(path).
        PyErr_SetObject(PyExc_KeyError, path);
        return nullptr;
    }
    // The node is kept alive by its own reference before the deletion drops the list's reference;
    // that reference is what the caller receives.
    PyRef node = PyRef::borrow(PyList_GET_ITEM(s->nodes, n));
    if (PySequence_DelItem(s->nodes, n) < 0) return nullptr;
    if (PySequence_DelItem(s->paths, n) < 0) return nullptr;
    s->nextslot -= 1;
    return node.release();
}

// ------------------------------------------------------------------ Python side

int nodecache_ass_subscript(PyObject* o, PyObject* path, PyObject* node) {
    // `del cache[path]` arrives with node null; only assignment is supported.
    if (!node) {
        PyErr_Format(PyExc_NotImplementedError, "Subscript deletion not supported by %.200s",
                     Py_TYPE(o)->tp_name);
        return -1;
    }
    // Only the success of setitem matters; its None result is released at once.
    PyRef r(as_nc(o)->vtab->setitem(as_nc(o), path, node));
    return r ? 0 : -1;
}

int nodecache_contains(PyObject* o, PyObject* path) {
    int64_t n = as_nc(o)->vtab->getslot(as_nc(o), path);
    if (PyErr_Occurred()) return -1;
    // As a bool: 1 when the path is cached, 0 when it is not.
    return n != -1;
}

Py_ssize_t nodecache_len(PyObject* o) {
    NodeCacheObject* s = as_nc(o);
    // Before __init__ the error mimics len(None).
    if (!PyList_Check(s->nodes)) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return -1;
    }
    return PyList_GET_SIZE(s->nodes);
}

PyObject* nodecache_iter(PyObject* o) {
    // Iteration runs over a snapshot copy of the paths, so stores and pops during the loop do not
    // disturb it; before __init__, None makes PySequence_List raise TypeError.
    PyRef copy(PySequence_List(as_nc(o)->paths));
    if (!copy) return nullptr;
    return PyObject_GetIter(copy.get());
}

PyObject* nodecache_repr(PyObject* o) {
    NodeCacheObject* s = as_nc(o);
    // PyObject_Length raises when paths is still None, so repr fails before __init__.
    Py_ssize_t n = PyObject_Length(s->paths);
    if (n < 0) return nullptr;
    return PyUnicode_FromFormat("<%S (%zd elements)>", Py_TYPE(o), n);
}

PyObject* nodecache_pop(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"path", "d"};
    PyObject* a[2] = {nullptr, nullptr};
    // The two common call shapes, one or two positional arguments, skip keyword parsing entirely.
    if (nargs == 1 && !kwnames) {
        a[0] = args[0];
    } else if (nargs == 2 && !kwnames) {
        a[0] = args[0];
        a[1] = args[1];
    } else {
        // Rare forms (keywords): parse both, the default being optional.
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        if (nargs > 2) {
            PyErr_Format(PyExc_TypeError, "pop() takes at most 2 positional arguments (%zd given)",
                         nargs);
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) a[i] = args[i];
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* kw = PyTuple_GET_ITEM(kwnames, k);
            int i = -1;
            for (int j = 0; j < 2; ++j)
                if (PyUnicode_CompareWithASCIIString(kw, names[j]) == 0) i = j;
            if (i < 0) {
                PyErr_Format(PyExc_TypeError, "pop() got an unexpected keyword argument '%S'", kw);
                return nullptr;
            }
            if (a[i]) {
                PyErr_Format(PyExc_TypeError, "pop() got multiple values for argument '%s'",
                             names[i]);
                return nullptr;
            }
            a[i] = args[nargs + k];
        }
        if (!a[0]) {
            PyErr_SetString(PyExc_TypeError, "pop() missing required argument 'path' (pos 1)");
            return nullptr;
        }
    }
    // A missing default becomes g_marker, so a miss then propagates the KeyError. With a default
    // such as pop(p, None), only KeyError is swallowed and the default is returned; any other
    // error still propagates.
    PyObject* d = a[1] ? a[1] : g_marker;
    PyObject* node = as_nc(o)->vtab->cpop(as_nc(o), a[0]);
    if (node) return node;
    if (d != g_marker && PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return Py_NewRef(d);
    }
    return nullptr;
}

PyObject* nodecache_get_nslots(PyObject* o, void*) {
    return PyLong_FromLongLong(as_nc(o)->nslots);
}

// Pickled as (nextslot, nodes, nslots, paths), plus the instance dict of a subclass.
PyObject* nodecache_getstate(PyObject* o) {
    NodeCacheObject* s = as_nc(o);
    // The instance dict is included only when it exists and is non-empty, making the state 5 items
    // long; otherwise it has 4.
    PyObject** dictptr = _PyObject_GetDictPtr(o);
    if (dictptr && *dictptr && PyDict_GET_SIZE(*dictptr) > 0)
        return Py_BuildValue("(LOLOO)", static_cast<long long>(s->nextslot), s->nodes,
                             static_cast<long long>(s->nslots), s->paths, *dictptr);
    return Py_BuildValue("(LOLO)", static_cast<long long>(s->nextslot), s->nodes,
                         static_cast<long long>(s->nslots), s->paths);
}

PyObject* nodecache_reduce(PyObject* o, PyObject*) {
    PyRef state(nodecache_getstate(o));
    if (!state) return nullptr;
    PyRef copyreg(PyImport_ImportModule("copyreg"));
    if (!copyreg) return nullptr;
    PyRef newobj(PyObject_GetAttrString(copyreg.get(), "__newobj__"));
    if (!newobj) return nullptr;
    // copyreg.__newobj__(type) recreates the object through tp_new without running __init__, so
    // the lists stay None until pickle passes the state to __setstate__.
    return Py_BuildValue("(O(O)O)", newobj.get(), Py_TYPE(o), state.get());
}

PyObject* nodecache_setstate(PyObject* o, PyObject* state) {
    if (!PyTuple_Check(state) || (PyTuple_GET_SIZE(state) != 4 && PyTuple_GET_SIZE(state) != 5)) {
        PyErr_SetString(PyExc_TypeError,
                        "NodeCache state must be a (nextslot, nodes, nslots, paths) tuple");
        return nullptr;
    }
    int64_t nextslot = 0, nslots = 0;
    if (as_int64(PyTuple_GET_ITEM(state, 0), &nextslot) < 0) return nullptr;
    if (as_int64(PyTuple_GET_ITEM(state, 2), &nslots) < 0) return nullptr;
    PyObject* nodes = PyTuple_GET_ITEM(state, 1);
    PyObject* paths = PyTuple_GET_ITEM(state, 3);
    if (!PyList_CheckExact(nodes) || !PyList_CheckExact(paths)) {
        PyErr_SetString(PyExc_TypeError, "NodeCache state: nodes and paths must be lists");
        return nullptr;
    }
    // Every check runs before the lists are touched: nextslot 2, nslots 3 and two paths are
    // accepted, while nextslot 4 with nslots 3 is refused.
    if (nslots < 0 || PyList_GET_SIZE(nodes) != PyList_GET_SIZE(paths) ||
        nextslot != PyList_GET_SIZE(paths) || nextslot > nslots) {
        PyErr_SetString(PyExc_ValueError, "NodeCache state is inconsistent");
        return nullptr;
    }
    if (PyTuple_GET_SIZE(state) == 5) {
        // A fifth item is merged into the instance's __dict__, the counterpart of what getstate
        // adds for a subclass instance.
        PyRef d(PyObject_GetAttrString(o, "__dict__"));
        if (!d) return nullptr;
        if (PyDict_Update(d.get(), PyTuple_GET_ITEM(state, 4)) < 0) return nullptr;
    }
    NodeCacheObject* s = as_nc(o);
    // Private copies: the cache must be the only owner of the lists it edits.
    PyRef nodes_copy(PyList_GetSlice(nodes, 0, PyList_GET_SIZE(nodes)));
    PyRef paths_copy(PyList_GetSlice(paths, 0, PyList_GET_SIZE(paths)));
    if (!nodes_copy || !paths_copy) return nullptr;
    s->nslots = nslots;
    s->nextslot = nextslot;
    PyRef old_nodes(s->nodes), old_paths(s->paths);  // released once all is set
    s->nodes = nodes_copy.release();
    s->paths = paths_copy.release();
    Py_RETURN_NONE;
}

PyMethodDef nodecache_methods[] = {
    VX_METHOD("pop", nodecache_pop, METH_FASTCALL | METH_KEYWORDS, nullptr),
    VX_METHOD("__reduce__", nodecache_reduce, METH_NOARGS, nullptr),
    VX_METHOD("__setstate__", nodecache_setstate, METH_O, nullptr),
    VX_METHOD_END,
};

PyGetSetDef nodecache_getset[] = {
    {"nslots", VX_GETTER(nodecache_get_nslots), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Only sq_length and sq_contains are filled, so `path in cache` goes through nodecache_contains.
PySequenceMethods nodecache_as_sequence = {
    VX_ENTRY(nodecache_len),      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    VX_ENTRY(nodecache_contains), nullptr, nullptr,
};

// mp_subscript is left empty: `cache[path] = node` works, but reading `cache[path]` is not
// supported; pop retrieves entries.
PyMappingMethods nodecache_as_mapping = {VX_ENTRY(nodecache_len), nullptr,
                                         VX_ENTRY(nodecache_ass_subscript)};

// vtab is set here rather than in __init__, so native calls made before __init__ reach nodecache's
// functions, which then find None in place of the lists.
PyObject* nodecache_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    NodeCacheObject* s = as_nc(o);
    s->vtab = &nodecache_native_table;
    s->nodes = Py_NewRef(Py_None);
    s->paths = Py_NewRef(Py_None);
    return o;
}

int nodecache_init(PyObject* o, PyObject* args, PyObject* kwds) {
    static const char* const names[] = {"nslots"};
    PyObject* a[1];
    if (parse_tuple_args("__init__", args, kwds, names, 1, a) < 0) return -1;
    PyRef zero(PyLong_FromLong(0));
    if (!zero) return -1;
    // Negativity is tested on the Python object before conversion, so NodeCache(-3) raises
    // "Negative number (-3) of slots!"; a very large negative number likewise gets this message
    // rather than an OverflowError.
    int negative = PyObject_RichCompareBool(a[0], zero.get(), Py_LT);
    if (negative < 0) return -1;
    if (negative) {
        PyRef text(PyObject_Str(a[0]));
        if (!text) return -1;
        PyErr_Format(PyExc_ValueError, "Negative number (%U) of slots!", text.get());
        return -1;
    }
    int64_t nslots = 0;
    if (as_int64(a[0], &nslots) < 0) return -1;
    // Calling __init__ again replaces both lists with fresh empty ones and resets nextslot.
    PyRef nodes(PyList_New(0)), paths(PyList_New(0));
    if (!nodes || !paths) return -1;
    NodeCacheObject* s = as_nc(o);
    s->nslots = nslots;
    s->nextslot = 0;
    PyRef old_nodes(s->nodes), old_paths(s->paths);  // released once all is set
    s->nodes = nodes.release();
    s->paths = paths.release();
    return 0;
}

int nodecache_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(as_nc(o)->nodes);
    Py_VISIT(as_nc(o)->paths);
    return 0;
}

// Zeroing nslots and putting None in the lists leaves the cache in its pre-init state, where every
// store is a no-op.
int nodecache_clear(PyObject* o) {
    NodeCacheObject* s = as_nc(o);
    s->nextslot = 0;
    s->nslots = 0;
    set_field(&s->nodes, Py_NewRef(Py_None));
    set_field(&s->paths, Py_NewRef(Py_None));
    return 0;
}

void nodecache_dealloc(PyObject* o) {
    // Untracked before the fields are cleared, so the collector never visits a half-destroyed
    // object.
    PyObject_GC_UnTrack(o);
    Py_CLEAR(as_nc(o)->nodes);
    Py_CLEAR(as_nc(o)->paths);
    Py_TYPE(o)->tp_free(o);
}

}  // namespace

// Entries in NodeCacheMethods order: setitem, getslot, cpop.
const NodeCacheMethods nodecache_native_table = {nc_setitem, nc_getslot, nc_cpop};

PyTypeObject NodeCacheType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "vellix.keepcore.NodeCache";
    t.tp_basicsize = sizeof(NodeCacheObject);
    t.tp_dealloc = VX_ENTRY(nodecache_dealloc);
    t.tp_repr = VX_ENTRY(nodecache_repr);
    t.tp_as_sequence = &nodecache_as_sequence;
    t.tp_as_mapping = &nodecache_as_mapping;
    // GC support, together with traverse and clear, is needed because the lists can hold nodes
    // that refer back to the cache; BASETYPE lets Python subclass it.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "Least-Recently-Used (LRU) cache for Quarnel nodes.";
    t.tp_traverse = VX_ENTRY(nodecache_traverse);
    t.tp_clear = VX_ENTRY(nodecache_clear);
    t.tp_iter = VX_ENTRY(nodecache_iter);
    t.tp_methods = nodecache_methods;
    t.tp_getset = nodecache_getset;
    t.tp_init = VX_ENTRY(nodecache_init);
    t.tp_new = VX_ENTRY(nodecache_new);
    return t;
}();

int setup_nodecache(PyObject* module) {
    // The native table is published as a capsule next to the type, under the NodeCache capsule
    // name.
    return add_cache_type(module, &NodeCacheType, "NodeCache", &nodecache_native_table,
                          kNodeCacheMethodsCapsule);
}

}  // namespace vx::keepcore
