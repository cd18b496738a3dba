// Table opening and the column description of an HDF5 compound: the dataset of an existing
// Table node, its row count and chunk length, the in-memory row type and the description the
// Python layer builds its columns from.
#include "internal.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "utils.h"

namespace vx::rowcore {

namespace {

PyRef attr(PyObject* o, const char* name) {
    return PyRef(PyObject_GetAttrString(o, name));
}

// "Non-existing node ``<name>`` under ``<parent path>``".
PyObject* raise_no_node(PyObject* self) {
    // The parent's `_v_pathname` is only looked up when `_v_parent` was found; if either lookup
    // fails, the attribute error it raised stays pending and is what the caller sees, in place of
    // the missing-node error.
    PyRef parent = attr(self, "_v_parent");
    PyRef path = parent ? attr(parent.get(), "_v_pathname") : PyRef();
    if (!path) return nullptr;
    PyRef msg(PyUnicode_FromFormat("Non-existing node ``%S`` under ``%S``",
                                   as_table(self)->leaf.node.name, path.get()));
    return raise_hdf5_obj(msg.get());
}

// "Node ``<leaf path>`` is not a Table object".  The path is the one the parent's
// `_v_leaves` gives for the name; a layer without that mapping gives the node's own path.
PyObject* raise_not_a_table(PyObject* self) {
    // Returns nullptr in every case, either with the ValueError set at the end or with whatever
    // error a lookup left pending.
    PyRef parent = attr(self, "_v_parent");
    if (!parent) return nullptr;
    PyRef path;
    PyRef leaves = attr(parent.get(), "_v_leaves");
    if (leaves) {
        PyRef leaf(PyObject_GetItem(leaves.get(), as_table(self)->leaf.node.name));
        if (!leaf) return nullptr;
        path = attr(leaf.get(), "_v_pathname");
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        path = attr(self, "_v_pathname");
    }
    if (!path) return nullptr;
    PyRef msg(PyUnicode_FromFormat("Node ``%S`` is not a Table object", path.get()));
    if (!msg) return nullptr;
    PyErr_SetObject(PyExc_ValueError, msg.get());
    return nullptr;
}

// Builds `SizeType(n)` from the module's globals; returns an empty PyRef with the Python error set
// if the class lookup or the int conversion fails.
PyRef size_type(hsize_t n) {
    PyRef cls = global("SizeType");
    PyRef v(PyLong_FromUnsignedLongLong(n));
    if (!cls || !v) return PyRef();
    return PyRef(PyObject_CallOneArg(cls.get(), v.get()));
}

}  // namespace

// Opens the dataset named by the node under its parent and fills the leaf's dataset, disk type and
// memory type ids, then `nrows`, `_chunked`, `chunk_op` and (through get_nested_type) `byteorder`;
// returns `(dataset id, description dict, chunk length as SizeType)`.
PyObject* py_get_info(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    if (no_args("_get_info", args, kwds) < 0) return nullptr;
    TableObject* self = as_table(self_obj);
    // H5Dopen2 takes a C string, so the Python name is encoded to UTF-8 bytes first.
    PyRef name = encode_utf8(self->leaf.node.name);
    if (!name) return nullptr;
    self->leaf.dataset_id =
        H5Dopen2(self->leaf.node.parent_id, PyBytes_AS_STRING(name.get()), H5P_DEFAULT);
    // A negative id means HDF5 could not open the name here, which is reported as a missing node.
    if (self->leaf.dataset_id < 0) return raise_no_node(self_obj);
    self->leaf.disk_type_id = H5Dget_type(self->leaf.dataset_id);
    // Only compound datasets carry rows of named columns; any other class is refused with
    // ValueError.
    if (H5Tget_class(self->leaf.disk_type_id) != H5T_COMPOUND) return raise_not_a_table(self_obj);

    hsize_t nrows = 0;
    {
        Hid space(H5Dget_space(self->leaf.dataset_id));
        // `rank` is -1 when the dataspace cannot be read, so that case also ends up in the
        // dimension error below.
        const int rank = space ? H5Sget_simple_extent_ndims(space) : -1;
        // A table is one row per record: other ranks are not tables of this layout.
        if (rank != 1) {
            PyRef msg(PyUnicode_FromFormat("the dataset ``%S`` has %d dimensions; a table has one",
                                           self->leaf.node.name, rank));
            return raise_hdf5_obj(no_stack_h5tb, msg.get());
        }
        // With rank 1 this writes exactly one extent, the row count, into `nrows`.
        H5Sget_simple_extent_dims(space, &nrows, nullptr);
    }
    PyRef nrows_obj = size_type(nrows);
    if (!nrows_obj || PyObject_SetAttrString(self_obj, "nrows", nrows_obj.get()) < 0)
        return nullptr;

    hsize_t chunklen = 0;
    {
        Hid dcpl(H5Dget_create_plist(self->leaf.dataset_id));
        // `chunklen` stays 0 for a non-chunked layout, and is reset to 0 if reading the chunk
        // shape fails; `_chunked` becomes 1 or 0 either way.
        const bool chunked = dcpl && H5Pget_layout(dcpl) == H5D_CHUNKED;
        // Asking for one dimension reads the chunk's row count, e.g. a chunk of 1024 rows gives
        // `chunklen` 1024.
        if (chunked && H5Pget_chunk(dcpl, 1, &chunklen) < 0) chunklen = 0;
        PyRef flag(PyLong_FromLong(chunked ? 1 : 0));
        if (!flag || PyObject_SetAttrString(self_obj, "_chunked", flag.get()) < 0) return nullptr;
    }

    const size_t type_size = H5Tget_size(self->leaf.disk_type_id);
    // The memory type has the disk row's full size; get_nested_type inserts a native member at
    // each disk offset, so both rows share one layout.
    self->leaf.type_id = H5Tcreate(H5T_COMPOUND, type_size);
    if (self->leaf.type_id < 0) return raise_hdf5("Problems creating the table's memory type.");
    // An empty column path marks the top level, the only level at which get_nested_type sets
    // `byteorder`; `orders` collects each numeric and time column's byte order across all levels.
    PyRef colpath(PyUnicode_FromString(""));
    PyRef orders(PyList_New(0));
    if (!colpath || !orders) return nullptr;
    PyRef result(methods_of(self)->get_nested_type(
        self, self->leaf.disk_type_id, self->leaf.type_id, colpath.get(), orders.get()));
    if (!result) return nullptr;
    PyRef seq(PySequence_Fast(result.get(), "cannot unpack non-iterable object"));
    if (!seq) return nullptr;
    // get_nested_type is called through the method table, so its result is unpacked defensively as
    // any two-item sequence.
    if (PySequence_Fast_GET_SIZE(seq.get()) != 2) {
        PyErr_Format(PyExc_ValueError, "expected 2 values to unpack, got %zd",
                     PySequence_Fast_GET_SIZE(seq.get()));
        return nullptr;
    }
    PyObject* desc = PySequence_Fast_GET_ITEM(seq.get(), 0);
    PyObject* packed = PySequence_Fast_GET_ITEM(seq.get(), 1);
    PyRef empty(PyDict_New());
    if (!empty) return nullptr;
    // An empty description (a compound with no members) is treated as an error.
    const int is_empty = PyObject_RichCompareBool(desc, empty.get(), Py_EQ);
    if (is_empty < 0) return nullptr;
    if (is_empty) {
        PyRef cls = global("HDF5ExtError");
        if (!cls) return nullptr;
        // The exception is built with two arguments, the text and the node name, and raised as an
        // instance of its own type.
        PyRef exc(PyObject_CallFunction(cls.get(), "sO", "Problems getting desciption for table %s",
                                        self->leaf.node.name));
        if (!exc) return nullptr;
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
        return nullptr;
    }
    PyRef tsize(PyLong_FromSize_t(type_size));
    if (!tsize) return nullptr;
    // `packed` sums member sizes without padding. When it is below the stored row size, the
    // description records the full size, e.g. int32 at 0 and float64 at 8 give packed 12 < 16, so
    // `_v_itemsize` becomes 16.
    const int smaller = PyObject_RichCompareBool(packed, tsize.get(), Py_LT);
    if (smaller < 0) return nullptr;
    if (smaller &&
        PyObject_SetItem(desc, PyRef(PyUnicode_FromString("_v_itemsize")).get(), tsize.get()) < 0)
        return nullptr;
    // `chunk_op` stores the row size as int32, so larger rows are refused before the narrowing
    // cast.
    if (type_size > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "table rows too large");
        return nullptr;
    }
    self->chunk_op = chunk_op_info{static_cast<int32_t>(type_size), chunklen, nullptr};
    PyRef chunk_obj = size_type(chunklen);
    if (!chunk_obj) return nullptr;
    return Py_BuildValue("(LOO)", static_cast<long long>(self->leaf.dataset_id), desc,
                         chunk_obj.get());
}

// ---------------------------------------------------------------- column description

namespace {

// A member name from HDF5, released with H5free_memory.
struct MemberName {
    // Null until H5Tget_member_name fills it; the destructor frees it on every exit from the loop
    // body, including the early error returns.
    char* p = nullptr;
    ~MemberName() {
        if (p) H5free_memory(p);
    }
};

PyObject* join_path(PyObject* parent, PyObject* name) {
    // At the top level the path is the name alone; otherwise parts are joined with '/', e.g.
    // parent "a" and name "b" give "a/b". Returns a new reference or null.
    if (PyUnicode_GetLength(parent) == 0) return Py_NewRef(name);
    return PyUnicode_FromFormat("%S/%S", parent, name);
}

// Replaces a TypeError raised while mapping a leaf member by one naming the table and the
// column; the names are joined as text, never used as a format.
// A variable-length member (not a string) maps to no column type: the description holds a
// stand-in of the wrong size, so the reader is told which column it is, with a warning.
int warn_vlen_member(TableObject* self, hid_t member, PyObject* colpath, PyObject* name) {
    // Without a readable base type, the text says "values" and the size 0; base classes not listed
    // below also keep "values".
    const char* what = "values";
    size_t size = 0;
    Hid base(H5Tget_super(member));
    if (base) {
        size = H5Tget_size(base);
        switch (H5Tget_class(base)) {
            case H5T_INTEGER: what = "integers"; break;
            case H5T_FLOAT: what = "floats"; break;
            case H5T_STRING: what = "strings"; break;
            case H5T_COMPOUND: what = "compounds"; break;
            default: break;
        }
    }
    // Clears HDF5 error entries the base-type queries may have left, so they do not surface with a
    // later, unrelated HDF5 error.
    H5Eclear2(H5E_DEFAULT);
    PyRef path(join_path(colpath, name));
    if (!path) return -1;
    PyRef mod(PyImport_ImportModule("vellix.exceptions"));
    PyRef category(mod ? PyObject_GetAttrString(mod.get(), "DataTypeWarning") : nullptr);
    if (!category) return -1;
    // Returns -1 when the warning filter turns DataTypeWarning into an error, which the caller
    // then propagates.
    return PyErr_WarnFormat(category.get(), 1,
                            "table ``%S``, column ``%S``: variable-length sequences of %zu-byte "
                            "%s, which tables cannot hold: the column does not read back",
                            self->leaf.node.name, path.get(), size, what);
}

void rename_type_error(TableObject* self, PyObject* member) {
    // The message keeps the pending exception's first argument as text, or the whole exception's
    // text if it has no arguments; with no pending exception it reads "None".
    PyRef exc(pycompat::take_exception());
    PyRef arg0;
    if (exc) {
        PyRef exc_args(PyObject_GetAttrString(exc.get(), "args"));
        if (exc_args && PyTuple_Check(exc_args.get()) && PyTuple_GET_SIZE(exc_args.get()) > 0)
            arg0.reset(PyObject_Str(PyTuple_GET_ITEM(exc_args.get(), 0)));
        else
            arg0.reset(PyObject_Str(exc.get()));
        PyErr_Clear();
    }
    PyRef msg(PyUnicode_FromFormat("table ``%S``, column ``%S``: %S", self->leaf.node.name, member,
                                   arg0 ? arg0.get() : Py_None));
    // If building the message fails, the formatting error is left pending in place of the
    // TypeError.
    if (msg) PyErr_SetObject(PyExc_TypeError, msg.get());
}

}  // namespace

// Walks a compound type and returns `(description, packed size)`: each member becomes a column
// (or, for a nested compound, a nested description with `_v_pos` and `_v_offset`) and is inserted
// into `native_type_id` at its disk offset. Recursion shares `field_byteorders`.
PyObject* get_nested_type(TableObject* self, hid_t type_id, hid_t native_type_id, PyObject* colpath,
                          PyObject* field_byteorders) {
    PyRef desc(PyDict_New());
    if (!desc) return nullptr;
    size_t packed = 0;
    const int nmembers = H5Tget_nmembers(type_id);
    if (nmembers < 0) return raise_hdf5("Problems reading the members of a compound type.");
    // Members are visited in order of their byte offset, not declaration order, so `pos` follows
    // the stored layout: e.g. b at offset 8 declared before a at 0 gives a pos 0, b pos 1.
    std::vector<std::pair<size_t, unsigned>> order;
    order.reserve(static_cast<size_t>(nmembers));
    for (unsigned i = 0; i < static_cast<unsigned>(nmembers); ++i)
        order.emplace_back(H5Tget_member_offset(type_id, i), i);
    std::sort(order.begin(), order.end());

    // `Col` and `atom_from_hdf5_type` are looked up once per call and reused for every leaf
    // member.
    PyRef col_cls = global("Col");
    PyRef atom_fn = col_cls ? global("atom_from_hdf5_type") : PyRef();
    if (!atom_fn) return nullptr;
    for (size_t pos = 0; pos < order.size(); ++pos) {
        const size_t offset = order[pos].first;
        const unsigned i = order[pos].second;
        MemberName cname;
        cname.p = H5Tget_member_name(type_id, i);
        if (cname.p == nullptr)
            return raise_hdf5("Problems reading a member name of a compound type.");
        PyRef name(kitcore_api.cstr_to_pystr(cname.p));
        if (!name) return nullptr;
        Hid member(H5Tget_member_type(type_id, i));
        if (!member) return raise_hdf5("Problems reading a member type of a compound type.");
        const H5T_class_t cls = H5Tget_class(member);
        if (cls < 0) return raise_hdf5("Problems reading a member type of a compound type.");
        Hid native;
        size_t member_size = 0;
        // Compound members that is_complex accepts go the leaf-column route; every other compound
        // gets its own nested description and a native compound of the same size.
        if (cls == H5T_COMPOUND && !is_complex(member)) {
            PyRef path(join_path(colpath, name.get()));
            if (!path) return nullptr;
            native.reset(H5Tcreate(H5T_COMPOUND, H5Tget_size(member)));
            if (!native) return raise_hdf5("Problems creating a nested memory type.");
            PyRef sub(get_nested_type(self, member, native, path.get(), field_byteorders));
            if (!sub) return nullptr;
            if (!PyTuple_Check(sub.get()) || PyTuple_GET_SIZE(sub.get()) != 2) {
                PyErr_SetString(PyExc_ValueError, "a nested description is a pair");
                return nullptr;
            }
            PyObject* subdesc = PyTuple_GET_ITEM(sub.get(), 0);
            uint64_t subsize;
            // The nested level's packed size counts toward this level's `packed`, so padding
            // inside it is excluded as well.
            if (to_unsigned(PyTuple_GET_ITEM(sub.get(), 1), &subsize, "size_t") < 0) return nullptr;
            member_size = static_cast<size_t>(subsize);
            if (PyDict_SetItem(desc.get(), name.get(), subdesc) < 0) return nullptr;
            PyRef p(PyLong_FromSize_t(pos));
            PyRef o(PyLong_FromSize_t(offset));
            // The nested description's position and offset are relative to its parent compound,
            // like those of the leaf columns.
            if (!p || !o ||
                PyObject_SetItem(subdesc, PyRef(PyUnicode_FromString("_v_pos")).get(), p.get()) <
                    0 ||
                PyObject_SetItem(subdesc, PyRef(PyUnicode_FromString("_v_offset")).get(), o.get()) <
                    0)
                return nullptr;
        } else {
            PyRef col;
            // get_native_type may fail by setting a Python error or by returning no type; only the
            // second case is turned into an HDF5 error here, so one error is pending either way.
            native.reset(kitcore_api.get_native_type(member));
            if (!PyErr_Occurred() && !native)
                raise_hdf5("Problems getting the native type of a column.");
            if (!PyErr_Occurred()) {
                // The native type id is passed to Python as a plain integer.
                PyRef atom(PyObject_CallFunction(atom_fn.get(), "L",
                                                 static_cast<long long>(native.get())));
                if (atom) {
                    PyRef from_atom(PyObject_GetAttrString(col_cls.get(), "from_atom"));
                    PyRef a(PyTuple_Pack(1, atom.get()));
                    PyRef kw(Py_BuildValue("{s:n,s:n}", "pos", static_cast<Py_ssize_t>(pos),
                                           "_offset", static_cast<Py_ssize_t>(offset)));
                    if (from_atom && a && kw)
                        col.reset(PyObject_Call(from_atom.get(), a.get(), kw.get()));
                }
            }
            // Any failure up to here leaves `col` empty; only a TypeError is reworded with the
            // column name, other errors pass unchanged.
            if (!col) {
                if (PyErr_ExceptionMatches(PyExc_TypeError)) rename_type_error(self, name.get());
                return nullptr;
            }
            // The warning comes after the column is built, so a variable-length member still gets
            // an entry in the description.
            if (cls == H5T_VLEN && warn_vlen_member(self, member, colpath, name.get()) < 0)
                return nullptr;
            // Leaf members count with their native size, which is also the size inserted into the
            // memory type.
            member_size = H5Tget_size(native);
            if (PyDict_SetItem(desc.get(), name.get(), col.get()) < 0) return nullptr;
            PyRef kind(PyObject_GetAttrString(col.get(), "kind"));
            if (!kind) return nullptr;
            // Returns 1 or 0 for a kind match, or -1 with a Python error set.
            auto is = [&kind](const char* k) {
                PyRef s(PyUnicode_FromString(k));
                return s ? PyObject_RichCompareBool(kind.get(), s.get(), Py_EQ) : -1;
            };
            const int is_time = is("time");
            if (is_time < 0) return nullptr;
            // Time columns record the member's HDF5 order on the column; any order other than
            // little-endian is listed as "big".
            if (is_time) {
                const H5T_order_t o = H5Tget_order(member);
                PyRef ov(PyLong_FromLong(o));
                if (!ov || PyObject_SetAttrString(col.get(), "_byteorder", ov.get()) < 0)
                    return nullptr;
                PyRef text(PyUnicode_FromString(o == H5T_ORDER_LE ? "little" : "big"));
                if (!text || PyList_Append(field_byteorders, text.get()) < 0) return nullptr;
            } else {
                // Only int, uint, float, complex and enum columns contribute a byte order here;
                // other kinds add nothing to the list.
                int counts = 0;
                for (const char* k : {"int", "uint", "float", "complex", "enum"}) {
                    const int r = is(k);
                    if (r < 0) return nullptr;
                    counts |= r;
                }
                if (counts) {
                    char buf[12];
                    get_order(member, buf);
                    PyRef text(kitcore_api.cstr_to_pystr(buf));
                    if (!text) return nullptr;
                    const int little = PyUnicode_CompareWithASCIIString(text.get(), "little") == 0;
                    const int big = PyUnicode_CompareWithASCIIString(text.get(), "big") == 0;
                    // Texts other than "little" or "big" from get_order are not listed, so they do
                    // not affect the table's byte order.
                    if ((little || big) && PyList_Append(field_byteorders, text.get()) < 0)
                        return nullptr;
                }
            }
        }
        // Each member goes in at its disk offset, so a memory row has the same offsets as a stored
        // row.
        if (H5Tinsert(native_type_id, cname.p, offset, native) < 0) {
            PyRef msg(PyUnicode_FromFormat(
                "Problems inserting the column ``%S`` into the memory type.", name.get()));
            return raise_hdf5_obj(msg.get());
        }
        packed += member_size;
    }

    // Top level only: "irrelevant" when no column listed an order, "little" or "big" when all
    // agree, otherwise "mixed", e.g. ["little", "big"] gives "mixed".
    if (PyUnicode_GetLength(colpath) == 0) {
        const Py_ssize_t n = PyList_Size(field_byteorders);
        if (n < 0) return nullptr;
        const char* chosen = "irrelevant";
        if (n > 0) {
            bool all_little = true, all_big = true;
            for (Py_ssize_t k = 0; k < n; ++k) {
                PyObject* t = PyList_GET_ITEM(field_byteorders, k);
                const bool l =
                    PyUnicode_Check(t) && PyUnicode_CompareWithASCIIString(t, "little") == 0;
                const bool b =
                    PyUnicode_Check(t) && PyUnicode_CompareWithASCIIString(t, "big") == 0;
                all_little &= l;
                all_big &= b;
            }
            chosen = all_little ? "little" : all_big ? "big" : "mixed";
        }
        PyRef bo(PyUnicode_FromString(chosen));
        if (!bo || PyObject_SetAttrString(as_object(self), "byteorder", bo.get()) < 0)
            return nullptr;
    }
    // "O" takes its own reference to `desc`, so the PyRef releasing its reference leaves the
    // tuple's intact.
    return Py_BuildValue("(On)", desc.get(), static_cast<Py_ssize_t>(packed));
}

}  // namespace vx::rowcore
