// The four extension types: Index (field-less base of the Python layer's index objects),
// CacheArray, IndexArray and LastRowArray (nodecore Array's layout extended).  Creation,
// deallocation, garbage collection, pickling and the close methods; the readers are in
// readers.cpp and the searches in search.cpp.
#include "internal.h"

namespace vx::seekcore {

// nc.Array is the base type whose new, dealloc, traverse and clear each type below chains to.
// kc.NumCache is the type the cache check in search requires.
nodecore::Types nc;
keepcore::Types kc;
// These method tables are installed as each object's vtab by the new functions. search casts the
// IndexArray vtab back to IndexArrayMethods.
CacheArrayMethods cachearray_methods;
IndexArrayMethods indexarray_methods;
nodecore::LeafMethods lastrowarray_methods;

namespace {

// ---------------------------------------------------------------- Index

// State: the instance dict when it exists and is not empty.
PyObject* index_reduce(PyObject* self, PyObject*) {
    // The reduce value is (_unpickle_index, (type,)) plus the instance dict as state when there is
    // one.
    PyRef unpickle = global("_unpickle_index");
    if (!unpickle) return nullptr;
    // The generic getter raises AttributeError when the instance has no dict, as for Index itself,
    // which has no fields. That case is not an error; it simply means there is no state.
    PyObject* dict = PyObject_GenericGetDict(self, nullptr);
    PyRef d(dict);
    if (!d) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
    }
    // An empty dict is left out, so unpickling then makes no __setstate__ call.
    if (d && PyDict_Check(d.get()) && PyDict_GET_SIZE(d.get()) > 0)
        return Py_BuildValue("O(O)O", unpickle.get(), Py_TYPE(self), d.get());
    return Py_BuildValue("O(O)", unpickle.get(), Py_TYPE(self));
}

PyObject* index_setstate(PyObject* self, PyObject* state) {
    // None is accepted as empty state.
    if (state == Py_None) Py_RETURN_NONE;
    if (!PyDict_Check(state)) {
        PyErr_Format(PyExc_TypeError, "Index state must be a dict, not %.200s",
                     Py_TYPE(state)->tp_name);
        return nullptr;
    }
    // The getter creates the dict if needed. The state is merged into it rather than replacing it.
    PyRef dict(PyObject_GenericGetDict(self, nullptr));
    if (!dict) return nullptr;
    if (PyDict_Update(dict.get(), state) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef index_methods[] = {
    VX_METHOD("__reduce__", index_reduce, METH_NOARGS, nullptr),
    VX_METHOD("__setstate__", index_setstate, METH_O, nullptr),
    VX_METHOD_END,
};

// ---------------------------------------------------------------- shared pieces

// Runs a Python subclass's finaliser; false when it resurrected the object.
bool finalise(PyObject* self) {
    // A return of -1 means the finaliser resurrected the object, so deallocation must stop there.
    if (Py_TYPE(self)->tp_finalize != nullptr) return PyObject_CallFinalizerFromDealloc(self) == 0;
    return true;
}

// Closes a memory dataspace the object made, once: the field is reset.
void close_mem_space(hid_t* id) {
    // Only positive ids are open. Resetting to 0 makes a second call a no-op, for example _g_close
    // followed later by dealloc.
    if (*id > 0) {
        ErrorPrintingSuspended quiet;
        H5Sclose(*id);
    }
    *id = 0;
}

// Calls the next _g_close in the method resolution order after `type`.
int super_g_close(PyTypeObject* type, PyObject* self) {
    // This is super(type, self)._g_close(). Passing the defining type lets a subclass instance
    // continue the method resolution order just past that type.
    PyRef sup(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                           reinterpret_cast<PyObject*>(type), self, nullptr));
    if (!sup) return -1;
    PyRef r(PyObject_CallMethod(sup.get(), "_g_close", nullptr));
    return r ? 0 : -1;
}

// These objects hold C-level arrays and buffers that pickling cannot carry. __setstate__ refuses
// as well, so no state can be set either.
PyObject* refuse_pickle_arrays(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError,
                    "self.dims,self.dims_chunk,self.maxdims cannot be converted to a Python "
                    "object for pickling");
    return nullptr;
}

PyObject* refuse_pickle_index_array(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError,
                    "self.dims,self.dims_chunk,self.maxdims,self.rbufbc,self.rbuflb,self.rbufln,"
                    "self.rbufrv,self.rbufst cannot be converted to a Python object for pickling");
    return nullptr;
}

// ---------------------------------------------------------------- CacheArray

PyObject* cachearray_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    // The base's vtab is overwritten so leaf calls dispatch to the CacheArray table.
    PyObject* o = nc.Array->tp_new(type, args, kwds);
    if (!o) return nullptr;
    as_leaf(o)->vtab = &cachearray_methods.leaf;
    return o;
}

void cachearray_dealloc(PyObject* self) {
    // A resurrected object keeps its dataspace and memory.
    if (!finalise(self)) return;
    {
        ErrorStash stash;
        close_mem_space(&reinterpret_cast<CacheArrayObject*>(self)->mem_space_id);
    }
    nc.Array->tp_dealloc(self);
}

PyObject* cachearray_g_close(PyObject* self, PyObject*) {
    // The base close runs first, and the memory dataspace is closed only if it succeeds.
    if (super_g_close(&CacheArrayType, self) < 0) return nullptr;
    close_mem_space(&reinterpret_cast<CacheArrayObject*>(self)->mem_space_id);
    Py_RETURN_NONE;
}

PyMethodDef cachearray_methods_table[] = {
    VX_METHOD("_g_close", cachearray_g_close, METH_NOARGS,
              "Close the dataset and the bounds memory dataspace."),
    VX_METHOD("__reduce__", refuse_pickle_arrays, METH_NOARGS, nullptr),
    VX_METHOD("__setstate__", refuse_pickle_arrays, METH_O, nullptr),
    VX_METHOD_END,
};

// ---------------------------------------------------------------- IndexArray

PyObject* indexarray_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    // Held as a PyRef so that a failure below releases the new object. Its dealloc then finds a
    // null lock, which it tolerates.
    PyRef o(nc.Array->tp_new(type, args, kwds));
    if (!o) return nullptr;
    IndexArrayObject* self = as_index_array(o.get());
    self->array.leaf.vtab = &indexarray_methods.leaf;
    // Every object field starts as None rather than null, so traverse, clear and the bufferbc ==
    // Py_None test in check_prepared always see a valid reference.
    for (PyObject** f : {&self->bounds, &self->boundscache, &self->sortedcache, &self->bufferbc,
                         &self->bufferlb, &self->starts_arr, &self->lengths_arr, &self->ranges_arr})
        *f = Py_NewRef(Py_None);
    // -1 means no search kind yet, which check_prepared reports as such.
    self->kind = -1;
    self->lock = PyThread_allocate_lock();
    if (self->lock == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    return o.release();
}

int indexarray_traverse(PyObject* o, visitproc visit, void* arg) {
    // A nonzero result from the base visit is returned at once, as the GC protocol requires.
    if (int r = nc.Array->tp_traverse(o, visit, arg)) return r;
    IndexArrayObject* self = as_index_array(o);
    Py_VISIT(self->bounds);
    Py_VISIT(self->boundscache);
    Py_VISIT(self->sortedcache);
    Py_VISIT(self->bufferbc);
    Py_VISIT(self->bufferlb);
    Py_VISIT(self->starts_arr);
    Py_VISIT(self->lengths_arr);
    Py_VISIT(self->ranges_arr);
    return 0;
}

// Drops the borrowed pointers together with the arrays they point into.
void forget_buffers(IndexArrayObject* self) {
    // These pointers point into the held arrays. Zeroing the counts makes check_prepared reject
    // searches, for example nstarts 0 < nrows, until the buffers are prepared again.
    self->rbufst = self->rbufln = nullptr;
    self->rbufrv = self->rbufbc = self->rbuflb = nullptr;
    self->nstarts = self->nlengths = self->nranges = 0;
}

int indexarray_clear(PyObject* o) {
    // The borrowed pointers are dropped before the arrays are released, so none outlives its
    // array. The fields are reset to None rather than null, keeping the invariant set in new.
    nc.Array->tp_clear(o);
    IndexArrayObject* self = as_index_array(o);
    forget_buffers(self);
    for (PyObject** f : {&self->bounds, &self->boundscache, &self->sortedcache, &self->bufferbc,
                         &self->bufferlb, &self->starts_arr, &self->lengths_arr, &self->ranges_arr})
        Py_XSETREF(*f, Py_NewRef(Py_None));
    return 0;
}

void indexarray_dealloc(PyObject* o) {
    if (!finalise(o)) return;
    IndexArrayObject* self = as_index_array(o);
    // The object is untracked so the collector cannot traverse it while its fields are being
    // cleared. It is re-tracked below only for a GC base, whose own dealloc expects a tracked
    // object.
    PyObject_GC_UnTrack(o);
    {
        ErrorStash stash;
        forget_buffers(self);
        for (PyObject** f :
             {&self->bounds, &self->boundscache, &self->sortedcache, &self->bufferbc,
              &self->bufferlb, &self->starts_arr, &self->lengths_arr, &self->ranges_arr})
            Py_CLEAR(*f);
        close_mem_space(&self->mem_space_id);
        // The lock is null when its allocation failed in indexarray_new.
        if (self->lock != nullptr) {
            PyThread_free_lock(self->lock);
            self->lock = nullptr;
        }
    }
    if (PyType_IS_GC(nc.Array)) PyObject_GC_Track(o);
    nc.Array->tp_dealloc(o);
}

PyObject* indexarray_g_close(PyObject* o, PyObject*) {
    IndexArrayObject* self = as_index_array(o);
    // A search of another thread may be reading from the dataset: wait for it.
    ObjectLock lock(self);
    if (!lock.ok()) return nullptr;
    // Closing under the lock means a running search finishes before the dataset goes away.
    if (super_g_close(&IndexArrayType, o) < 0) return nullptr;
    close_mem_space(&self->mem_space_id);
    Py_RETURN_NONE;
}

// One method entry per column suffix, each with its call form in the docstring.
#define VX_SEARCH_ROW(X)                                                             \
    VX_METHOD("_search_bin_na_" #X, search_bin_na_##X, METH_VARARGS | METH_KEYWORDS, \
              "_search_bin_na_" #X                                                   \
              "(item1, item2): for every row, the run of sorted values "             \
              "v with item1 <= v <= item2, into starts and lengths; returns the total."),

PyMethodDef indexarray_methods_table[] = {
    VX_METHOD(
        "_read_index_slice", ia_read_index_slice, METH_VARARGS | METH_KEYWORDS,
        "_read_index_slice(irow, start, stop, idx): values [start, stop) of row irow into idx."),
    VX_METHOD(
        "_init_sorted_slice", ia_init_sorted_slice, METH_VARARGS | METH_KEYWORDS,
        "_init_sorted_slice(index): prepare buffers, caches and result arrays for searching."),
    VX_METHOD("_read_sorted_slice", ia_read_sorted_slice, METH_VARARGS | METH_KEYWORDS,
              "_read_sorted_slice(irow, start, stop): one sorted chunk, in the chunk buffer."),
    VX_SEARCH_ROW(b) VX_SEARCH_ROW(ub) VX_SEARCH_ROW(s) VX_SEARCH_ROW(us) VX_SEARCH_ROW(i)
        VX_SEARCH_ROW(ui) VX_SEARCH_ROW(ll) VX_SEARCH_ROW(ull) VX_SEARCH_ROW(e) VX_SEARCH_ROW(f)
            VX_SEARCH_ROW(d) VX_SEARCH_ROW(g)
                VX_METHOD("_g_close", indexarray_g_close, METH_NOARGS,
                          "Close the dataset and the chunk memory dataspace."),
    VX_METHOD("__reduce__", refuse_pickle_index_array, METH_NOARGS, nullptr),
    VX_METHOD("__setstate__", refuse_pickle_index_array, METH_O, nullptr),
    VX_METHOD_END,
};
#undef VX_SEARCH_ROW

// ---------------------------------------------------------------- LastRowArray

PyObject* lastrowarray_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* o = nc.Array->tp_new(type, args, kwds);
    if (!o) return nullptr;
    // LastRowArray uses the plain leaf table and adds no fields of its own, so its dealloc only
    // finalises and chains.
    as_leaf(o)->vtab = &lastrowarray_methods;
    return o;
}

void lastrowarray_dealloc(PyObject* self) {
    if (!finalise(self)) return;
    nc.Array->tp_dealloc(self);
}

PyMethodDef lastrowarray_methods_table[] = {
    VX_METHOD("_read_index_slice", lr_read_index_slice, METH_VARARGS | METH_KEYWORDS,
              "_read_index_slice(start, stop, idx): values [start, stop) into idx."),
    VX_METHOD("_read_sorted_slice", lr_read_sorted_slice, METH_VARARGS | METH_KEYWORDS,
              "_read_sorted_slice(sorted, start, stop): values [start, stop) in the chunk buffer "
              "of the IndexArray `sorted`; returns its first stop - start values."),
    VX_METHOD("__reduce__", refuse_pickle_arrays, METH_NOARGS, nullptr),
    VX_METHOD("__setstate__", refuse_pickle_arrays, METH_O, nullptr),
    VX_METHOD_END,
};

}  // namespace

PyObject* unpickle_index(PyObject*, PyObject* args) {
    PyObject* type = nullptr;
    if (!PyArg_ParseTuple(args, "O:_unpickle_index", &type)) return nullptr;
    // Only subclasses of Index are constructed from a pickle.
    if (!PyType_Check(type) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type), &IndexType)) {
        PyErr_SetString(PyExc_TypeError, "_unpickle_index needs a subclass of Index");
        return nullptr;
    }
    auto* t = reinterpret_cast<PyTypeObject*>(type);
    PyRef empty(PyTuple_New(0));
    if (!empty) return nullptr;
    // tp_new is called with no arguments and __init__ is not run, so the instance's state arrives
    // only through __setstate__.
    return t->tp_new(t, empty.get(), nullptr);
}

PyTypeObject IndexType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "vellix.seekcore.Index";
    // Index has no fields of its own; the instance dict that holds pickled state comes from Python
    // subclasses.
    t.tp_basicsize = sizeof(PyObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = "Base of the column index objects of the Python layer.";
    t.tp_new = PyType_GenericNew;
    t.tp_methods = index_methods;
    return t;
}();

PyTypeObject CacheArrayType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "vellix.seekcore.CacheArray";
    t.tp_basicsize = sizeof(CacheArrayObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = "Container for keeping index caches of 1st and 2nd level.";
    t.tp_new = cachearray_new;
    t.tp_dealloc = cachearray_dealloc;
    t.tp_methods = cachearray_methods_table;
    return t;
}();

PyTypeObject IndexArrayType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "vellix.seekcore.IndexArray";
    t.tp_basicsize = sizeof(IndexArrayObject);
    // IndexArray alone holds eight object references that can form cycles, so it is a GC type with
    // traverse and clear covering each of them.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "Container for keeping sorted and indices values.";
    t.tp_new = indexarray_new;
    t.tp_dealloc = indexarray_dealloc;
    t.tp_traverse = indexarray_traverse;
    t.tp_clear = indexarray_clear;
    t.tp_methods = indexarray_methods_table;
    return t;
}();

PyTypeObject LastRowArrayType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "vellix.seekcore.LastRowArray";
    t.tp_basicsize = sizeof(LastRowArrayObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = "\n  Container for keeping sorted and indices values of last rows of an index.\n  ";
    t.tp_new = lastrowarray_new;
    t.tp_dealloc = lastrowarray_dealloc;
    t.tp_methods = lastrowarray_methods_table;
    return t;
}();

}  // namespace vx::seekcore
