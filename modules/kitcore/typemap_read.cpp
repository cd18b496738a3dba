// HDF5 types to NumPy dtypes and atoms: the reading direction of the type mapping.
#include "internal.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "utils.h"

namespace vx::kitcore {
namespace {

// TypeError "the HDF5 class ``<name>`` is not supported yet".
PyObject* class_not_supported(int cls) {
    // Looks up the class's printable name in the module's hdf5_class_to_string mapping by its
    // integer value; a class missing from the mapping raises that lookup's KeyError instead. It
    // returns nullptr on every path, so callers return its result directly.
    vx::PyRef names(global("hdf5_class_to_string"));
    if (!names) return nullptr;
    vx::PyRef key(PyLong_FromLong(cls));
    vx::PyRef name(key ? PyObject_GetItem(names.get(), key.get()) : nullptr);
    if (!name) return nullptr;
    vx::PyRef msg(PyUnicode_FromFormat("the HDF5 class ``%S`` is not supported yet", name.get()));
    if (msg) PyErr_SetObject(PyExc_TypeError, msg.get());
    return nullptr;
}

// Formats a type code from a prefix and a byte size, so 'i%llu' with size 4 gives 'i4'; the cast
// makes the argument match %llu on every platform.
PyObject* sized(const char* fmt, size_t size) {
    return PyUnicode_FromFormat(fmt, static_cast<unsigned long long>(size));
}

// Maps an element type through the module's own hdf5_to_np_ext_type (type_id,
// pure_numpy_types): element types are always mapped with atom=False.
PyObject* map_element(hid_t super, PyObject* pure) {
    // Called without atom, so the element is mapped with atom=False and qnparams=None, while the
    // pure flag is forwarded as a Python bool.
    vx::PyRef fn(global("hdf5_to_np_ext_type"));
    if (!fn) return nullptr;
    return PyObject_CallFunction(fn.get(), "LO", static_cast<long long>(super), pure);
}

// Returns a pair (type, shape): type is a NumPy-style code such as 'f8', or for a plain compound
// the dtype of a Description, and shape stays () unless an HDF5 array type is involved.
PyObject* hdf5_to_np_ext_type(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"type_id", "pure_numpy_types", "atom", "qnparams", nullptr};
    long long type_arg;
    PyObject* pure_obj = Py_True;
    PyObject* atom_obj = Py_False;
    PyObject* qnparams = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "L|OOO:hdf5_to_np_ext_type",
                                     const_cast<char**>(kwlist), &type_arg, &pure_obj, &atom_obj,
                                     &qnparams))
        return nullptr;
    // pure is tested before atom; if its truth test fails, atom's test is skipped and the -1 leads
    // to the error return.
    const int pure = PyObject_IsTrue(pure_obj);
    const int atom = pure < 0 ? -1 : PyObject_IsTrue(atom_obj);
    if (atom < 0) return nullptr;
    // Turned into a real bool, so element types are mapped with True or False whatever object the
    // caller passed.
    vx::PyRef pure_flag = vx::PyRef::borrow(pure ? Py_True : Py_False);
    const hid_t type_id = static_cast<hid_t>(type_arg);

    // Failures are reported by exceptions, not printed; an identifier that is not a type
    // reports H5T_NO_CLASS.
    const H5T_class_t cls = H5Tget_class(type_id);
    // The size is read for every class but used only by the sized codes below; for a compound it
    // covers the whole record.
    const size_t size = H5Tget_size(type_id);
    vx::PyRef type, shape(PyTuple_New(0));
    if (!shape) return nullptr;

    switch (cls) {
        case H5T_INTEGER:
            // H5Tget_sign is positive only for a signed integer, so an unsigned integer, or a
            // failed query, gets the 'u' code: a signed 8-byte integer maps to 'i8' and an
            // unsigned 2-byte one to 'u2'.
            type.reset(sized(H5Tget_sign(type_id) > 0 ? "i%llu" : "u%llu", size));
            break;
        case H5T_FLOAT: type.reset(sized("f%llu", size)); break;
        case H5T_COMPOUND: {
            // A compound recognised as complex becomes 'c' plus its full size, so two 8-byte
            // floats give 'c16'; any other compound is refused in atom mode.
            if (is_complex(type_id)) {
                type.reset(sized("c%llu", size));
                break;
            }
            if (atom) return class_not_supported(cls);
            // The member dictionary from hdf5_to_np_nested_type becomes a Description built with
            // the caller's qnparams, and that description's _v_dtype becomes the type; the type
            // identifier is passed on as the original integer.
            vx::PyRef nested_fn(global("hdf5_to_np_nested_type"));
            vx::PyRef desc_cls = nested_fn ? vx::global("Description") : vx::PyRef();
            if (!desc_cls) return nullptr;
            vx::PyRef nested(PyObject_CallFunction(nested_fn.get(), "L", type_arg));
            if (!nested) return nullptr;
            vx::PyRef pargs(PyTuple_Pack(1, nested.get()));
            vx::PyRef kw(pargs ? Py_BuildValue("{s:O}", "qnparams", qnparams) : nullptr);
            vx::PyRef desc(kw ? PyObject_Call(desc_cls.get(), pargs.get(), kw.get()) : nullptr);
            if (!desc) return nullptr;
            type.reset(PyObject_GetAttrString(desc.get(), "_v_dtype"));
            break;
        }
        case H5T_STRING:
            // Only fixed-length strings map, to 'S' plus their length in bytes; any nonzero result
            // of H5Tis_variable_str takes the error branch.
            if (H5Tis_variable_str(type_id) != 0) {
                PyErr_SetString(PyExc_TypeError, "variable length strings are not supported yet");
                return nullptr;
            }
            type.reset(sized("S%llu", size));
            break;
        case H5T_TIME:
            // Time, enum and variable-length types map only when pure_numpy_types is false; 'e'
            // marks an enum for atom_from_hdf5_type to expand.
            if (pure) return class_not_supported(cls);
            type.reset(sized("t%llu", size));
            break;
        case H5T_ENUM:
            if (pure) return class_not_supported(cls);
            type.reset(PyUnicode_FromString("e"));
            break;
        case H5T_VLEN: {
            if (pure) return class_not_supported(cls);
            vx::Hid super(H5Tget_super(type_id));
            if (!super)
                return raise_hdf5("failed to get the base type of an HDF5 variable-length type");
            // A variable-length type maps to its base type's own pair, shape included, so the
            // caller sees the element type rather than the sequence.
            return map_element(super, pure_flag.get());
        }
        // Every bitfield maps to 'b1', whatever its size.
        case H5T_BITFIELD: type.reset(PyUnicode_FromString("b1")); break;
        case H5T_REFERENCE:
            // Only object references, and only in atom mode, map to the marker '_ref_'; other
            // reference types, and any reference outside atom mode, are unsupported.
            if (atom && H5Tequal(type_id, H5T_STD_REF_OBJ) > 0) {
                type.reset(PyUnicode_FromString("_ref_"));
                break;
            }
            return class_not_supported(cls);
        case H5T_ARRAY: {
            vx::Hid super(H5Tget_super(type_id));
            if (!super) return raise_hdf5("failed to get the base type of an HDF5 array type");
            // The base type's code is kept and its shape dropped, and the array's own extents
            // become the shape. Example: a 3 x 4 array of 8-byte floats gives ('f8', (3, 4)).
            vx::PyRef element(map_element(super, pure_flag.get()));
            if (!element) return nullptr;
            if (!PyTuple_Check(element.get()) || PyTuple_GET_SIZE(element.get()) != 2) {
                PyErr_SetString(PyExc_TypeError, "hdf5_to_np_ext_type must return a pair");
                return nullptr;
            }
            type = vx::PyRef::borrow(PyTuple_GET_ITEM(element.get(), 0));
            // A negative rank means the query failed, and it is reported with the message a size
            // conversion would give.
            int rank = H5Tget_array_ndims(type_id);
            if (rank < 0) {
                PyErr_SetString(PyExc_OverflowError, "can't convert negative value to size_t");
                return nullptr;
            }
            // The extra slot keeps the buffer non-empty when the rank is 0.
            std::vector<hsize_t> dims(static_cast<size_t>(rank) + 1);
            if (H5Tget_array_dims2(type_id, dims.data()) < 0)
                return raise_hdf5("failed to get the dimensions of an HDF5 array type");
            // Extents are full 64-bit values: an extent of 2**31 is not shown as negative.
            shape.reset(PyTuple_New(rank));
            if (!shape) return nullptr;
            for (int i = 0; i < rank; ++i) {
                PyObject* d = PyLong_FromUnsignedLongLong(dims[static_cast<size_t>(i)]);
                if (!d) return nullptr;
                PyTuple_SET_ITEM(shape.get(), i, d);
            }
            break;
        }
        default: return class_not_supported(cls);
    }
    // type is empty here when building a sized code or a string, or the _v_dtype lookup, failed,
    // and that failure's exception is set.
    if (!type) return nullptr;
    return PyTuple_Pack(2, type.get(), shape.get());
}

// Builds a dictionary that maps each member name to a Col for a leaf member or, for a nested
// compound that is not complex, to another such dictionary carrying _v_pos and _v_offset keys.
PyObject* hdf5_to_np_nested_type(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"type_id", nullptr};
    long long type_arg;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "L:hdf5_to_np_nested_type",
                                     const_cast<char**>(kwlist), &type_arg))
        return nullptr;
    const hid_t type_id = static_cast<hid_t>(type_arg);
    vx::PyRef desc(PyDict_New());
    if (!desc) return nullptr;
    // A negative count from H5Tget_nmembers skips the loop, so an empty dictionary comes back.
    int nfields = H5Tget_nmembers(type_id);
    size_t members_end = 0;  // where the last member ends
    for (int i = 0; i < nfields; ++i) {
        const unsigned idx = static_cast<unsigned>(i);
        vx::H5MemPtr<char> cname(H5Tget_member_name(type_id, idx));
        if (!cname) return raise_hdf5("failed to get a member name of an HDF5 compound type");
        vx::PyRef name(cstr_to_pystr(cname.get()));
        if (!name) return nullptr;
        vx::Hid member(H5Tget_member_type(type_id, idx));
        if (!member) return raise_hdf5("failed to get a member type of an HDF5 compound type");
        const size_t offset = H5Tget_member_offset(type_id, idx);
        const H5T_class_t cls = H5Tget_class(member);
        // Tracks the furthest byte any member reaches: members at offset 0 with size 8 and at
        // offset 8 with size 4 give 12.
        members_end = std::max(members_end, offset + H5Tget_size(member));
        vx::PyRef entry;
        // Nested compounds recurse through the module-level function, and their position and byte
        // offset in the parent are stored in the returned dictionary; complex compounds are
        // treated as leaves.
        if (cls == H5T_COMPOUND && !is_complex(member)) {
            vx::PyRef fn(global("hdf5_to_np_nested_type"));
            if (!fn) return nullptr;
            entry.reset(PyObject_CallFunction(fn.get(), "L", static_cast<long long>(member.get())));
            if (!entry) return nullptr;
            vx::PyRef pos(PyLong_FromLong(i));
            vx::PyRef off(pos ? PyLong_FromSize_t(offset) : nullptr);
            if (!off || PyMapping_SetItemString(entry.get(), "_v_pos", pos.get()) < 0 ||
                PyMapping_SetItemString(entry.get(), "_v_offset", off.get()) < 0)
                return nullptr;
        } else {
            // A leaf becomes an atom mapped with pure_numpy_types=True, then a column through
            // Col.from_atom, with the member index as pos and its byte offset as _offset.
            vx::PyRef fn(global("atom_from_hdf5_type"));
            vx::PyRef col = fn ? vx::global("Col") : vx::PyRef();
            if (!col) return nullptr;
            vx::PyRef fargs(Py_BuildValue("(L)", static_cast<long long>(member.get())));
            vx::PyRef fkw(fargs ? Py_BuildValue("{s:O}", "pure_numpy_types", Py_True) : nullptr);
            vx::PyRef atom(fkw ? PyObject_Call(fn.get(), fargs.get(), fkw.get()) : nullptr);
            if (!atom) return nullptr;
            vx::PyRef from_atom(PyObject_GetAttrString(col.get(), "from_atom"));
            vx::PyRef cargs(from_atom ? PyTuple_Pack(1, atom.get()) : nullptr);
            vx::PyRef ckw(cargs ? Py_BuildValue("{s:i,s:n}", "pos", i, "_offset",
                                                static_cast<Py_ssize_t>(offset))
                                : nullptr);
            entry.reset(ckw ? PyObject_Call(from_atom.get(), cargs.get(), ckw.get()) : nullptr);
            if (!entry) return nullptr;
        }
        if (PyDict_SetItem(desc.get(), name.get(), entry.get()) < 0) return nullptr;
    }
    // A record larger than its members (trailing padding) keeps its size, so a buffer of
    // the resulting dtype holds what HDF5 reads or writes.
    const size_t size = H5Tget_size(type_id);
    // Continuing the example above, a 16-byte record whose members end at 12 records _v_itemsize
    // 16; a record its members fill exactly, or one with no members, adds no key.
    if (nfields > 0 && size > members_end) {
        vx::PyRef itemsize(PyLong_FromSize_t(size));
        if (!itemsize || PyDict_SetItemString(desc.get(), "_v_itemsize", itemsize.get()) < 0)
            return nullptr;
    }
    return desc.release();
}

// Maps the type in atom mode and builds an atom from the resulting pair: '_ref_' gives a
// ReferenceAtom, 'e' an EnumAtom, and any other code an Atom from its kind prefix and size, each
// given the mapped shape as its shape keyword.
PyObject* atom_from_hdf5_type(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"type_id", "pure_numpy_types", nullptr};
    long long type_arg;
    PyObject* pure = Py_False;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "L|O:atom_from_hdf5_type",
                                     const_cast<char**>(kwlist), &type_arg, &pure))
        return nullptr;
    vx::PyRef fn(global("hdf5_to_np_ext_type"));
    if (!fn) return nullptr;
    // The positional True sets atom mode, so plain compounds and references other than object
    // references raise before any atom is built.
    vx::PyRef mapped(PyObject_CallFunction(fn.get(), "LOO", type_arg, pure, Py_True));
    if (!mapped) return nullptr;
    vx::PyRef seq(PySequence_Fast(mapped.get(), "cannot unpack non-iterable object"));
    if (!seq) return nullptr;
    if (PySequence_Fast_GET_SIZE(seq.get()) != 2) {
        PyErr_SetString(PyExc_ValueError, "hdf5_to_np_ext_type must return a pair");
        return nullptr;
    }
    PyObject* type = PySequence_Fast_GET_ITEM(seq.get(), 0);   // borrowed
    PyObject* shape = PySequence_Fast_GET_ITEM(seq.get(), 1);  // borrowed
    vx::PyRef shape_kw(Py_BuildValue("{s:O}", "shape", shape));
    if (!shape_kw) return nullptr;
    vx::PyRef empty(PyTuple_New(0));
    if (!empty) return nullptr;

    vx::PyRef ref_text(PyUnicode_FromString("_ref_"));
    int is_ref = ref_text ? PyObject_RichCompareBool(type, ref_text.get(), Py_EQ) : -1;
    if (is_ref < 0) return nullptr;
    if (is_ref) {
        vx::PyRef cls(global("ReferenceAtom"));
        return cls ? PyObject_Call(cls.get(), empty.get(), shape_kw.get()) : nullptr;
    }
    vx::PyRef enum_text(PyUnicode_FromString("e"));
    int is_enum = enum_text ? PyObject_RichCompareBool(type, enum_text.get(), Py_EQ) : -1;
    if (is_enum < 0) return nullptr;
    if (is_enum) {
        vx::PyRef load_enum(global("load_enum"));
        if (!load_enum) return nullptr;
        // load_enum must return a pair (enumeration, dtype); the default value is item 0 of the
        // enumeration's first entry, the base atom comes from Atom.from_dtype on that dtype, and
        // an empty enumeration raises ValueError.
        vx::PyRef pair(PyObject_CallFunction(load_enum.get(), "L", type_arg));
        if (!pair) return nullptr;
        vx::PyRef items(PySequence_Fast(pair.get(), "cannot unpack non-iterable object"));
        if (!items) return nullptr;
        if (PySequence_Fast_GET_SIZE(items.get()) != 2) {
            PyErr_SetString(PyExc_ValueError, "load_enum must return a pair");
            return nullptr;
        }
        PyObject* enumeration = PySequence_Fast_GET_ITEM(items.get(), 0);
        PyObject* dtype = PySequence_Fast_GET_ITEM(items.get(), 1);
        vx::PyRef it(PyObject_GetIter(enumeration));
        if (!it) return nullptr;
        vx::PyRef first(PyIter_Next(it.get()));
        if (!first) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_ValueError, "the enumeration has no members");
            return nullptr;
        }
        vx::PyRef dflt(PySequence_GetItem(first.get(), 0));
        if (!dflt) return nullptr;
        vx::PyRef atom_cls(global("Atom"));
        vx::PyRef base(atom_cls ? PyObject_CallMethod(atom_cls.get(), "from_dtype", "O", dtype)
                                : nullptr);
        vx::PyRef enum_atom = base ? vx::global("EnumAtom") : vx::PyRef();
        if (!enum_atom) return nullptr;
        vx::PyRef eargs(PyTuple_Pack(3, enumeration, dflt.get(), base.get()));
        return eargs ? PyObject_Call(enum_atom.get(), eargs.get(), shape_kw.get()) : nullptr;
    }
    // Example: 'f8' splits into the prefix 'f', which is looked up in npext_prefixes_to_qnkinds,
    // and the rest '8', which becomes the int 8, giving Atom.from_kind(kind, 8, shape=shape); a
    // prefix missing from the mapping or a rest that is not a number raises at that step.
    vx::PyRef kinds(global("npext_prefixes_to_qnkinds"));
    if (!kinds) return nullptr;
    vx::PyRef prefix(PySequence_GetItem(type, 0));
    vx::PyRef kind(prefix ? PyObject_GetItem(kinds.get(), prefix.get()) : nullptr);
    if (!kind) return nullptr;
    vx::PyRef rest(PySequence_GetSlice(type, 1, PY_SSIZE_T_MAX));
    vx::PyRef itemsize(rest ? PyNumber_Long(rest.get()) : nullptr);
    vx::PyRef atom_cls = itemsize ? vx::global("Atom") : vx::PyRef();
    vx::PyRef from_kind(atom_cls ? PyObject_GetAttrString(atom_cls.get(), "from_kind") : nullptr);
    vx::PyRef kargs(from_kind ? PyTuple_Pack(2, kind.get(), itemsize.get()) : nullptr);
    return kargs ? PyObject_Call(from_kind.get(), kargs.get(), shape_kw.get()) : nullptr;
}

}  // namespace

// Several functions in this file reach each other by these same names through global, so the names
// registered here and those lookups must match.
PyMethodDef typemap_read_methods[] = {
    VX_METHOD("hdf5_to_np_nested_type", hdf5_to_np_nested_type, METH_VARARGS | METH_KEYWORDS,
              "hdf5_to_np_nested_type(type_id)\n--\n\nNested description dictionary of an HDF5 "
              "compound type."),
    VX_METHOD("hdf5_to_np_ext_type", hdf5_to_np_ext_type, METH_VARARGS | METH_KEYWORDS,
              "hdf5_to_np_ext_type(type_id, pure_numpy_types=True, atom=False, "
              "qnparams=None)\n--\n\n"
              "Map an HDF5 type to a (type string or dtype, shape) pair."),
    VX_METHOD("atom_from_hdf5_type", atom_from_hdf5_type, METH_VARARGS | METH_KEYWORDS,
              "atom_from_hdf5_type(type_id, pure_numpy_types=False)\n--\n\nThe atom of an HDF5 "
              "type."),
    VX_METHOD_END,
};

}  // namespace vx::kitcore
