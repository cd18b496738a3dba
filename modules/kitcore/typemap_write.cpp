// Atoms, enumerations and descriptions to HDF5 types: the writing direction of the type
// mapping.  Every function returns a new type identifier owned by the caller, or raises:
// a type that HDF5 refused to build is never handed out.
#include "internal.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "utils.h"

namespace vx::kitcore {
namespace {

// Sets a TypeError naming the argument, the expected type and the actual type's name (cut at 200
// characters), and returns the null that PyErr_Format gives, so a caller can return this call
// directly.
PyObject* incorrect_type(const char* arg, const char* expected, PyObject* obj) {
    return PyErr_Format(PyExc_TypeError,
                        "Argument '%s' has incorrect type (expected %s, got %.200s)", arg, expected,
                        Py_TYPE(obj)->tp_name);
}

// HDF5ExtError "<what> <str(obj)>".
PyObject* raise_h5_about(const char* what, PyObject* obj) {
    // The %S conversion puts str(obj) straight after `what`, so every `what` text passed here ends
    // with its own separating space.
    return raise_hdf5_fmt("%s%S", what, obj);
}

// Sets a TypeError that names str(atom). If building the message fails, the MemoryError from
// PyUnicode_FromFormat stays set instead. Either way it returns null.
PyObject* invalid_atom(PyObject* atom) {
    vx::PyRef msg(PyUnicode_FromFormat("Invalid type for atom %S", atom));
    if (msg) PyErr_SetObject(PyExc_TypeError, msg.get());
    return nullptr;
}

// A Python integer as size_t (OverflowError "can't convert negative value to size_t").
bool as_size(PyObject* obj, size_t* out) {
    // PyNumber_Index accepts any object with __index__, so Python ints, bools and NumPy integer
    // scalars pass. Floats and strings raise TypeError here, before any size conversion.
    vx::PyRef idx(PyNumber_Index(obj));
    if (!idx) return false;
    size_t v = PyLong_AsSize_t(idx.get());
    // SIZE_MAX is both a legal result and the failure marker of PyLong_AsSize_t, so only a pending
    // exception marks failure.
    if (v == static_cast<size_t>(-1) && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

// Compares getattr(obj, attr) with the str `text` and stores 1 or 0 in *result. It returns false
// with an exception set when the attribute lookup fails, the string cannot be built, or the
// comparison itself raises (*result is then negative).
bool attr_equals(PyObject* obj, const char* attr, const char* text, int* result) {
    vx::PyRef v(PyObject_GetAttrString(obj, attr));
    if (!v) return false;
    vx::PyRef t(PyUnicode_FromString(text));
    if (!t) return false;
    *result = PyObject_RichCompareBool(v.get(), t.get(), Py_EQ);
    return *result >= 0;
}

// Returns -1 both when to_hid fails with an exception set and when the Python value really is -1,
// so callers that care tell the two apart with PyErr_Occurred.
hid_t hid_from(PyObject* obj) {
    hid_t id = -1;
    return vx::to_hid(obj, &id) < 0 ? -1 : id;
}

// The base type of an atom (before any shape is applied); negative with an exception set.
hid_t atom_base_type(PyObject* atom, PyObject* byteorder, const char* order) {
    vx::PyRef type(PyObject_GetAttrString(atom, "type"));
    // The `kind` lookup runs only when `type` succeeded, so the single null check below covers
    // both attribute reads.
    vx::PyRef kind(type ? PyObject_GetAttrString(atom, "kind") : nullptr);
    if (!kind) return -1;

    // Membership is tested before indexing, so a type missing from qntype_to_hdf5 falls through to
    // the float16, complex, string, bool and enum branches instead of raising KeyError.
    vx::PyRef map(global("qntype_to_hdf5"));
    if (!map) return -1;
    int in_map = PySequence_Contains(map.get(), type.get());
    if (in_map < 0) return -1;
    if (in_map) {
        vx::PyRef mapped(PyObject_GetItem(map.get(), type.get()));
        if (!mapped) return -1;
        hid_t predefined = hid_from(mapped.get());
        if (predefined < 0 && PyErr_Occurred()) return -1;
        // The predefined type is copied, because the caller owns and may close the result and the
        // byte order is changed next. Hid closes the copy on every early return until release()
        // hands it out.
        vx::Hid t(H5Tcopy(predefined));
        if (!t) {
            raise_h5_about("failed to create the HDF5 type for atom ", atom);
            return -1;
        }
        int is_time;
        if (!attr_equals(atom, "kind", "time", &is_time)) return -1;
        if (!is_time && set_order(t, order) < 0) {  // time types keep the machine's order
            raise_hdf5_fmt("unable to set the byte order %R of atom %S", byteorder, atom);
            return -1;
        }
        return t.release();
    }

    int is_f16;
    // float16 is not taken from the mapping: a dedicated IEEE half-precision builder makes it
    // directly in the requested order.
    if (!attr_equals(atom, "type", "float16", &is_f16)) return -1;
    if (is_f16) {
        hid_t t = create_ieee_float16(order);
        if (t < 0) raise_h5_about("failed to create the HDF5 type for atom ", atom);
        return t;
    }

    vx::PyRef special(global("qn_special_kinds"));
    if (!special) return -1;
    // Any kind outside qn_special_kinds cannot be mapped and ends in the TypeError from
    // invalid_atom.
    int is_special = PySequence_Contains(special.get(), kind.get());
    if (is_special < 0) return -1;
    if (!is_special) {
        invalid_atom(atom);
        return -1;
    }

    // A table of complex type names and their builders, each taking the order text. The names are
    // tried in table order and the first equal one is built.
    static const struct {
        const char* name;
        hid_t (*make)(const char*);
    } complexes[] = {{"complex64", create_ieee_complex64},
                     {"complex128", create_ieee_complex128},
                     {"complex192", create_ieee_complex192},
                     {"complex256", create_ieee_complex256}};
    for (const auto& c : complexes) {
        int eq;
        if (!attr_equals(atom, "type", c.name, &eq)) return -1;
        if (eq) {
            // A builder returns a new identifier or a negative value. A negative result gets an
            // HDF5 error set and is returned as it is.
            hid_t t = c.make(order);
            if (t < 0) raise_h5_about("failed to create the HDF5 type for atom ", atom);
            return t;
        }
    }

    int eq;
    if (!attr_equals(atom, "kind", "string", &eq)) return -1;
    // A string atom becomes a copy of the C string type sized to the atom's itemsize; e.g.
    // itemsize 16 gives a 16-byte fixed-length string. No byte order applies to it.
    if (eq) {
        vx::PyRef itemsize(PyObject_GetAttrString(atom, "itemsize"));
        size_t size;
        if (!itemsize || !as_size(itemsize.get(), &size)) return -1;
        vx::Hid t(H5Tcopy(H5T_C_S1));
        if (!t || H5Tset_size(t, size) < 0) {
            raise_h5_about("failed to create the HDF5 type for atom ", atom);
            return -1;
        }
        return t.release();
    }
    if (!attr_equals(atom, "kind", "bool", &eq)) return -1;
    if (eq) {
        // A bool atom is stored as a copy of the 8-bit bitfield type held in the module global
        // H5T_STD_B8, with no byte-order change.
        vx::PyRef b8(global("H5T_STD_B8"));
        if (!b8) return -1;
        hid_t predefined = hid_from(b8.get());
        if (predefined < 0 && PyErr_Occurred()) return -1;
        hid_t t = H5Tcopy(predefined);
        if (t < 0) raise_h5_about("failed to create the HDF5 type for atom ", atom);
        return t;
    }
    if (!attr_equals(atom, "kind", "enum", &eq)) return -1;
    if (eq) {
        vx::PyRef fn(global("enum_to_hdf5"));
        if (!fn) return -1;
        // Enum atoms go through the module-level enum_to_hdf5 with the original byteorder object.
        // That function calls atom_to_hdf5_type again for the enum's base type.
        vx::PyRef r(PyObject_CallFunctionObjArgs(fn.get(), atom, byteorder, nullptr));
        if (!r) return -1;
        // The identifier from enum_to_hdf5 is passed through as it is; a failed conversion returns
        // -1 with an exception set.
        return hid_from(r.get());
    }
    // A complex atom of a type name no builder knows: refuse rather than hand out -1.
    invalid_atom(atom);
    return -1;
}

// Parses the atom and the byte order, encodes the order as UTF-8 for the C builders, builds the
// base type, and wraps it in an HDF5 array type when the atom has a non-empty shape.
PyObject* atom_to_hdf5_type(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"atom", "byteorder", nullptr};
    PyObject *atom, *byteorder;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:atom_to_hdf5_type",
                                     const_cast<char**>(kwlist), &atom, &byteorder))
        return nullptr;
    if (byteorder != Py_None && !PyUnicode_CheckExact(byteorder))
        return incorrect_type("byteorder", "str", byteorder);
    // `order` points into the buffer of `encoded`, which lives until the function returns, so it
    // stays valid for every builder below.
    vx::PyRef encoded(PyObject_CallMethod(byteorder, "encode", "s", "utf-8"));
    if (!encoded) return nullptr;
    char* order;
    // Passing no length pointer makes PyBytes_AsStringAndSize refuse text with an embedded NUL, so
    // `order` is always a whole C string.
    if (PyBytes_AsStringAndSize(encoded.get(), &order, nullptr) < 0) return nullptr;

    // Hid owns the base type: if any later step fails it is closed on return, and it is released
    // to the caller only on the scalar paths.
    vx::Hid base(atom_base_type(atom, byteorder, order));
    if (!base) return nullptr;

    vx::PyRef shape(PyObject_GetAttrString(atom, "shape"));
    if (!shape) return nullptr;
    vx::PyRef empty(PyTuple_New(0));
    if (!empty) return nullptr;
    // A shape equal to () marks a scalar atom, whose base type is returned as a Python int with no
    // array wrapper.
    int scalar = PyObject_RichCompareBool(shape.get(), empty.get(), Py_EQ);
    if (scalar < 0) return nullptr;
    if (scalar) return PyLong_FromLongLong(base.release());

    vx::MallocPtr<hsize_t> dims(malloc_dims(shape.get()));
    if (!dims) {
        if (PyErr_Occurred()) return nullptr;
        return PyLong_FromLongLong(base.release());  // an empty, non-tuple shape
    }
    // len(shape) tells H5Tarray_create2 how many entries of dims to read; e.g. shape (2, 3) over a
    // 4-byte float gives a 2-D array type of 6 elements, 24 bytes.
    Py_ssize_t rank = PyObject_Length(shape.get());
    if (rank < 0) return nullptr;
    // After this call the base Hid still closes the base type when the function returns; only the
    // array type is released to the caller.
    vx::Hid array(H5Tarray_create2(base, static_cast<unsigned>(rank), dims.get()));
    if (!array) return raise_h5_about("failed to create the HDF5 array type for atom ", atom);
    return PyLong_FromLongLong(array.release());
}

// Builds a compound type of desc._v_itemsize bytes and inserts one member for each name in
// desc._v_names, taking each member from desc._v_colobjects[name]. Nested descriptions are built
// through the module global create_nested_type, all other members through atom_to_hdf5_type.
PyObject* create_nested_type(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"desc", "byteorder", nullptr};
    PyObject *desc, *byteorder;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:create_nested_type",
                                     const_cast<char**>(kwlist), &desc, &byteorder))
        return nullptr;
    if (byteorder != Py_None && !PyUnicode_CheckExact(byteorder))
        return incorrect_type("byteorder", "str", byteorder);

    vx::PyRef itemsize_obj(PyObject_GetAttrString(desc, "_v_itemsize"));
    size_t itemsize;
    if (!itemsize_obj || !as_size(itemsize_obj.get(), &itemsize)) return nullptr;
    // Every member must fit within this total size, or H5Tinsert below fails and raises.
    vx::Hid compound(H5Tcreate(H5T_COMPOUND, itemsize));
    if (!compound) return raise_hdf5("failed to create HDF5 compound type");

    vx::PyRef offsets(PyObject_GetAttrString(desc, "_v_offsets"));
    if (!offsets) return nullptr;
    // A false _v_offsets (empty or None) means members are packed back to back from offset 0;
    // otherwise its first entry gives the starting offset.
    const int has_offsets = PyObject_IsTrue(offsets.get());
    if (has_offsets < 0) return nullptr;
    size_t offset = 0;
    if (has_offsets) {
        vx::PyRef first(PySequence_GetItem(offsets.get(), 0));
        if (!first || !as_size(first.get(), &offset)) return nullptr;
    }

    vx::PyRef names(PyObject_GetAttrString(desc, "_v_names"));
    vx::PyRef colobjects(names ? PyObject_GetAttrString(desc, "_v_colobjects") : nullptr);
    // Each lookup runs only if the one before succeeded, so the single check below covers names,
    // colobjects and the Description class.
    vx::PyRef desc_cls = colobjects ? vx::global("Description") : vx::PyRef();
    if (!desc_cls) return nullptr;
    vx::PyRef it(PyObject_GetIter(names.get()));
    if (!it) return nullptr;
    Py_ssize_t i = 0;
    // `i` advances with each name so it can index _v_offsets in step. The loop ends when
    // PyIter_Next returns null, on exhaustion or on error, and the check after the loop tells the
    // two apart.
    for (vx::PyRef name(PyIter_Next(it.get())); name; name.reset(PyIter_Next(it.get())), ++i) {
        vx::PyRef member_obj(PyObject_GetItem(colobjects.get(), name.get()));
        if (!member_obj) return nullptr;
        int nested = PyObject_IsInstance(member_obj.get(), desc_cls.get());
        if (nested < 0) return nullptr;
        // Both builders are called through module globals by name, so each member goes through the
        // same argument parsing as a Python call.
        vx::PyRef fn(global(nested ? "create_nested_type" : "atom_to_hdf5_type"));
        if (!fn) return nullptr;
        vx::PyRef tid(PyObject_CallFunctionObjArgs(fn.get(), member_obj.get(), byteorder, nullptr));
        if (!tid) return nullptr;
        // The member's Hid closes its type at the end of each pass.
        vx::Hid member(hid_from(tid.get()));
        if (!member) {
            // A -1 identifier with no pending exception still gets an HDF5 error, so the function
            // never returns null without one.
            if (!PyErr_Occurred()) raise_hdf5("failed to create HDF5 compound type");
            return nullptr;
        }
        vx::PyRef encoded(PyUnicode_AsUTF8String(name.get()));
        char* cname;
        if (!encoded || PyBytes_AsStringAndSize(encoded.get(), &cname, nullptr) < 0) return nullptr;
        if (has_offsets) {
            // With explicit offsets, the i-th entry replaces the running offset for this member.
            vx::PyRef o(PySequence_GetItem(offsets.get(), i));
            if (!o || !as_size(o.get(), &offset)) return nullptr;
        }
        if (H5Tinsert(compound, cname, offset, member) < 0) {
            // The name's own text (already encoded), not str(name): a str subclass may
            // override __str__.
            return raise_hdf5_fmt(
                "failed to insert member ``%s`` at offset %zu into HDF5 compound type", cname,
                offset);
        }
        // For a packed layout the next offset is this offset plus the field's itemsize from
        // desc._v_dtype[name]; e.g. fields of 4 and 8 bytes land at offsets 0 and 4, and a third
        // field would start at 12.
        if (!has_offsets) {
            vx::PyRef dtype(PyObject_GetAttrString(desc, "_v_dtype"));
            vx::PyRef field(dtype ? PyObject_GetItem(dtype.get(), name.get()) : nullptr);
            vx::PyRef size_obj(field ? PyObject_GetAttrString(field.get(), "itemsize") : nullptr);
            size_t size;
            if (!size_obj || !as_size(size_obj.get(), &size)) return nullptr;
            offset += size;
        }
    }
    // A null from PyIter_Next with an exception set is an iteration error, not the end of the
    // names.
    if (PyErr_Occurred()) return nullptr;
    return PyLong_FromLongLong(compound.release());
}

// The enumerated atom's values as contiguous bytes in `order` (HDF5's H5T_ORDER_*), one
// value of `size` bytes per name.
PyObject* values_in_order(PyObject* values, size_t nnames, size_t size, H5T_order_t order) {
    // Only a real NumPy array is accepted, because its raw bytes are handed to HDF5 one member
    // value at a time.
    if (!PyArray_Check(values)) {
        PyErr_Format(PyExc_TypeError,
                     "the values of an enumerated atom must be a NumPy array, "
                     "not %.200s",
                     Py_TYPE(values)->tp_name);
        return nullptr;
    }
    PyArrayObject* arr = vx::as_array(values);
    const PyArray_Descr* descr = PyArray_DESCR(arr);
    // Bool arrays count as integral, so a bool enum base passes this check.
    const bool integral = PyDataType_ISINTEGER(descr) || PyDataType_ISBOOL(descr);
    // The values must be one integer per name at exactly the base size; e.g. 3 names over a 4-byte
    // base need shape (3,) with itemsize 4. An int64 array over a 4-byte base is refused, not
    // narrowed.
    if (PyArray_NDIM(arr) != 1 || static_cast<size_t>(PyArray_DIM(arr, 0)) != nnames ||
        static_cast<size_t>(PyArray_ITEMSIZE(arr)) != size || !integral) {
        PyErr_Format(PyExc_ValueError,
                     "the values of an enumerated atom must be one integer of %zu bytes per name "
                     "(%zu names; got an array of %d dimension(s), %zd item(s) of dtype %S)",
                     size, nnames, PyArray_NDIM(arr),
                     PyArray_NDIM(arr) > 0 ? static_cast<Py_ssize_t>(PyArray_DIM(arr, 0)) : 1,
                     vx::as_object(PyArray_DESCR(arr)));
        return nullptr;
    }
    vx::PyRef dtype(PyObject_GetAttrString(values, "dtype"));
    // newbyteorder sets an explicit order on the dtype: ">" for a big-endian base, "<" for any
    // other order. astype then swaps the bytes only if the array's order differs.
    vx::PyRef target(dtype ? PyObject_CallMethod(dtype.get(), "newbyteorder", "s",
                                                 order == H5T_ORDER_BE ? ">" : "<")
                           : nullptr);
    if (!target) return nullptr;
    vx::PyRef converted(PyObject_CallMethod(values, "astype", "O", target.get()));
    if (!converted) return nullptr;
    // The result is made C-contiguous and aligned, so value i starts exactly i * size bytes into
    // the data. It is a new reference, or null with an exception set.
    return PyArray_FROM_OF(converted.get(), NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED);
}

// Builds the base type from dtype.base through Atom.from_dtype and atom_to_hdf5_type in the
// requested order, creates an enumerated type over it, then inserts the default name first and the
// rest in their own order.
PyObject* enum_to_hdf5(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"enum_atom", "byteorder", nullptr};
    PyObject *enum_atom, *byteorder;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:enum_to_hdf5", const_cast<char**>(kwlist),
                                     &enum_atom, &byteorder))
        return nullptr;
    if (byteorder != Py_None && !PyUnicode_CheckExact(byteorder))
        return incorrect_type("byteorder", "str", byteorder);

    // The base type, in the requested byte order.
    vx::PyRef dtype(PyObject_GetAttrString(enum_atom, "dtype"));
    vx::PyRef base_dtype(dtype ? PyObject_GetAttrString(dtype.get(), "base") : nullptr);
    vx::PyRef atom_cls = base_dtype ? vx::global("Atom") : vx::PyRef();
    vx::PyRef base_atom(
        atom_cls ? PyObject_CallMethod(atom_cls.get(), "from_dtype", "O", base_dtype.get())
                 : nullptr);
    vx::PyRef to_hdf5 = base_atom ? vx::global("atom_to_hdf5_type") : vx::PyRef();
    vx::PyRef base_id(
        to_hdf5 ? PyObject_CallFunctionObjArgs(to_hdf5.get(), base_atom.get(), byteorder, nullptr)
                : nullptr);
    // The chain above stops at its first failure, so one null check covers the dtype, the base
    // dtype, Atom, from_dtype and the base type call.
    if (!base_id) return nullptr;
    vx::Hid base(hid_from(base_id.get()));
    // An identifier of -1 with no pending exception still gets an HDF5 error.
    if (!base)
        return PyErr_Occurred() ? nullptr : raise_hdf5("failed to create HDF5 enumerated type");

    // The enumerated type over it.
    vx::Hid etype(H5Tenum_create(base));
    if (!etype) {
        raise_hdf5("failed to create HDF5 enumerated type");
        // If closing the base also fails, the close error replaces the creation error.
        if (base.close() < 0) {
            PyErr_Clear();
            raise_hdf5("failed to close HDF5 base type");
        }
        return nullptr;
    }
    // The base's size and byte order are read before it is closed, because they fix the layout of
    // the member values passed to HDF5 below.
    const size_t size = H5Tget_size(base);
    const H5T_order_t order = H5Tget_order(base);
    // The base is closed explicitly here, rather than by its Hid at return, so that a close
    // failure is reported.
    if (base.close() < 0) return raise_hdf5("failed to close HDF5 base type");

    // Members, the default first; on any error the enumerated type is closed.
    auto fail = [&etype]() -> PyObject* {
        // When closing the enumerated type fails, the close error replaces whatever exception was
        // pending. Either way fail() returns null.
        if (etype.close() < 0) {
            PyErr_Clear();
            raise_hdf5("failed to close HDF5 enumerated type");
        }
        return nullptr;
    };
    vx::PyRef names(PyObject_GetAttrString(enum_atom, "_names"));
    vx::PyRef values(names ? PyObject_GetAttrString(enum_atom, "_values") : nullptr);
    vx::PyRef defname(values ? PyObject_GetAttrString(enum_atom, "_defname") : nullptr);
    if (!defname) return fail();
    Py_ssize_t nnames = PyObject_Length(names.get());
    if (nnames < 0) return fail();
    // names.index(defname) raises ValueError when the default name is not among the names, and
    // that ends through fail().
    vx::PyRef def_index_obj(PyObject_CallMethod(names.get(), "index", "O", defname.get()));
    if (!def_index_obj) return fail();
    Py_ssize_t def_index = PyLong_AsSsize_t(def_index_obj.get());
    if (def_index == -1 && PyErr_Occurred()) return fail();
    // Converting the values into the base's byte order makes their raw bytes match what
    // H5Tenum_insert expects for the base type.
    vx::PyRef ordered(values_in_order(values.get(), static_cast<size_t>(nnames), size, order));
    if (!ordered) return fail();
    // `data` points into `ordered`, which outlives every call to insert below.
    const char* data = static_cast<const char*>(PyArray_DATA(vx::as_array(ordered.get())));

    auto insert = [&](Py_ssize_t i) -> bool {
        vx::PyRef name(PySequence_GetItem(names.get(), i));
        vx::PyRef encoded(name ? PyObject_CallMethod(name.get(), "encode", "s", "utf-8") : nullptr);
        char* cname;
        if (!encoded || PyBytes_AsStringAndSize(encoded.get(), &cname, nullptr) < 0) return false;
        // The value of member i sits at byte offset i * size; e.g. with size 2, member 3 takes
        // bytes 6 and 7.
        if (H5Tenum_insert(etype, cname, data + static_cast<size_t>(i) * size) < 0) {
            raise_hdf5("failed to insert value into HDF5 enumerated type");
            return false;
        }
        return true;
    };
    // Inserting the default first makes it member 0 of the enumerated type. The loop then skips
    // def_index so that name is not inserted twice; any other duplicate name or value makes
    // H5Tenum_insert fail.
    if (!insert(def_index)) return fail();
    for (Py_ssize_t i = 0; i < nnames; ++i)
        if (i != def_index && !insert(i)) return fail();
    return PyLong_FromLongLong(etype.release());
}

}  // namespace

// The functions exported from this part of the module. The "--" line in each docstring gives
// Python its text signature.
PyMethodDef typemap_write_methods[] = {
    VX_METHOD("enum_to_hdf5", enum_to_hdf5, METH_VARARGS | METH_KEYWORDS,
              "enum_to_hdf5(enum_atom, byteorder)\n--\n\nA new HDF5 enumerated type "
              "for an enumerated atom, its default member first."),
    VX_METHOD("atom_to_hdf5_type", atom_to_hdf5_type, METH_VARARGS | METH_KEYWORDS,
              "atom_to_hdf5_type(atom, byteorder)\n--\n\nA new HDF5 type for an "
              "atom in the given byte order."),
    VX_METHOD("create_nested_type", create_nested_type, METH_VARARGS | METH_KEYWORDS,
              "create_nested_type(desc, byteorder)\n--\n\nA new HDF5 compound "
              "type for a record description."),
    VX_METHOD_END,
};

}  // namespace vx::kitcore
