"""File probing and dataset inspection: file names, HDF5 and vellix signatures, root string
attributes, filter pipelines, leaf classes and nested fields.  Fixtures are written by h5py in
a subprocess."""

import os
import pathlib

import numpy as np
import pytest

import vellix.kitcore as kitcore
from oracles import kit_hdf5 as h5
from oracles import run_h5py
from vellix.exceptions import HDF5ExtError

FIXTURE = r"""
import sys, h5py, numpy as np
with h5py.File(sys.argv[1], "w") as f:
    f.create_dataset("contiguous", data=np.arange(6, dtype="i4"))
    f.create_dataset("chunked", data=np.arange(6, dtype="i4"), chunks=(2,))
    f.create_dataset("extendable", shape=(0, 3), maxshape=(None, 3), dtype="f8", chunks=(4, 3))
    f.create_dataset("extendable2", shape=(3, 0), maxshape=(3, None), dtype="f8", chunks=(3, 4))
    f.create_dataset("strings", data=np.array([b"ab", b"cd"]), chunks=(1,))
    f.create_dataset("table", shape=(2,), dtype=[("a", "i4"), ("b", "f8"), ("c", "S2")])
    f.create_dataset("complex_chunked", shape=(4,), dtype="c16", chunks=(2,))
    f.create_dataset("complex_ext", shape=(4,), maxshape=(None,), dtype="c8", chunks=(2,))
    f.create_dataset("realimag", shape=(4,), dtype=[("real", "f8"), ("imag", "f8")])
    f.create_dataset("realimag_chunked", shape=(4,), dtype=[("real", "f4"), ("imag", "f4")], chunks=(2,))
    f.create_dataset("swapped", shape=(4,), dtype=[("i", "f8"), ("r", "f8")])
    f.create_dataset("ri_ints", shape=(4,), dtype=[("r", "i4"), ("i", "i4")], chunks=(2,))
    f.create_dataset("vlen_chunked", shape=(2,), maxshape=(None,), dtype=h5py.vlen_dtype("i4"))
    f.create_dataset("vlen_contiguous", shape=(2,), dtype=h5py.vlen_dtype("i4"))
    f.create_dataset("opaque", shape=(2,), dtype="V4")
    f.create_dataset("enum", data=np.array([0, 1], dtype="u1"), chunks=(1,),
                     dtype=h5py.enum_dtype({"a": 0, "b": 1}, basetype="u1"))
    f.create_dataset("refs", shape=(2,), dtype=h5py.ref_dtype)
    f.create_dataset("gzip", data=np.arange(100, dtype="i4"), chunks=(10,), compression="gzip",
                     compression_opts=4, shuffle=True, fletcher32=True)
    g = f.create_group("group")
    f.attrs["QUARNEL_FORMAT_VERSION"] = np.bytes_(b"2.1")
    f.attrs.create("padded", np.array(b"ab", dtype="S6"))
    f.attrs["utf8"] = "h\u00e9llo"
    f.attrs["utf8_empty"] = ""
    f.attrs["number"] = 7
with h5py.File(sys.argv[2], "w") as f:
    f.attrs["QUARNEL_FORMAT_VERSION"] = "3.0"          # UTF-8, variable length
with h5py.File(sys.argv[3], "w") as f:
    f.create_dataset("x", data=[1, 2, 3])
"""


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("probe")
    paths = {k: d / (k + ".h5") for k in ("main", "utf8version", "plain")}
    run_h5py(FIXTURE, paths["main"], paths["utf8version"], paths["plain"])
    text = d / "text.txt"
    text.write_text("not an HDF5 file\n" * 100)
    paths["text"] = text
    truncated = d / "truncated.h5"
    truncated.write_bytes(paths["plain"].read_bytes()[:200])
    paths["truncated"] = truncated
    return paths


@pytest.fixture
def main_fid(files):
    with h5.h5file(files["main"]) as fid:
        yield fid
        assert h5.open_objects(fid) == 1, "an identifier leaked"


# ---------------------------------------------------------------- encode_filename

class FsPath:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


class BytesSub(bytes):
    pass


@pytest.mark.parametrize("name, expected", [
    ("plain.h5", b"plain.h5"),
    (np.str_("np.h5"), b"np.h5"),
    (pathlib.Path("dir/file.h5"), b"dir/file.h5"),
    (FsPath("via/fspath.h5"), b"via/fspath.h5"),
    ("caf\u00e9.h5", "caf\u00e9.h5".encode("utf-8")),
    # A name the OS handed out undecodable round-trips to the same bytes (os.fsencode).
    (os.fsdecode(b"raw\xff.h5"), b"raw\xff.h5"),
])
def test_encode_filename(name, expected):
    assert kitcore.encode_filename(name) == expected == os.fsencode(name)


def test_encode_filename_bytes_is_the_same_object():
    name = b"some/file.h5"
    assert kitcore.encode_filename(name) is name


def test_encode_filename_never_substitutes_characters():
    # A lone surrogate cannot be encoded: raise rather than name another file ("?").
    with pytest.raises(UnicodeEncodeError):
        kitcore.encode_filename("bad\ud800.h5")


@pytest.mark.parametrize("bad, message", [
    (FsPath(BytesSub(b"x")), "Expected bytes, got BytesSub"),
])
def test_encode_filename_type_errors(bad, message):
    with pytest.raises(TypeError, match=message):
        kitcore.encode_filename(bad)
    with pytest.raises(TypeError):
        kitcore.encode_filename(42)


# ---------------------------------------------------------------- file signatures

def test_is_hdf5_file(files):
    assert kitcore.is_hdf5_file(files["main"]) is True
    assert kitcore.is_hdf5_file(str(files["plain"])) is True
    assert kitcore.is_hdf5_file(filename=files["text"]) is False


def test_is_hdf5_file_missing_file_is_reported_by_check_file_access(tmp_path):
    with pytest.raises(FileNotFoundError):
        kitcore.is_hdf5_file(tmp_path / "missing.h5")


def test_is_hdf5_file_embedded_nul(files, monkeypatch):
    # A NUL would cut the name short and make HDF5 look at another file.
    monkeypatch.setattr(kitcore, "check_file_access", lambda name: None)
    with pytest.raises(ValueError, match="null"):
        kitcore.is_hdf5_file(str(files["main"]) + "\0tail")


def test_is_hdf5_file_unidentifiable(tmp_path, monkeypatch):
    monkeypatch.setattr(kitcore, "check_file_access", lambda name: None)
    missing = tmp_path / "missing.h5"
    with pytest.raises(HDF5ExtError) as info:
        kitcore.is_hdf5_file(missing)
    assert info.value.args == ("problems identifying file ``%s``" % missing,)
    assert info.value.h5backtrace  # HDF5's own account of the failure


def test_is_quarnel_file(files):
    assert kitcore.is_quarnel_file(files["main"]) == "2.1"
    assert type(kitcore.is_quarnel_file(files["main"])) is str
    version = kitcore.is_quarnel_file(files["utf8version"])
    assert version == "3.0" and isinstance(version, np.str_)
    assert kitcore.is_quarnel_file(files["plain"]) is None
    assert kitcore.is_quarnel_file(files["text"]) is None
    # The file was closed: it can be truncated by a new creation in this process.
    assert h5.open_in_process() == 0


def test_is_quarnel_file_unopenable_hdf5_file(files):
    assert kitcore.is_hdf5_file(files["truncated"]) is True
    with pytest.raises(HDF5ExtError, match="unable to open file"):
        kitcore.is_quarnel_file(files["truncated"])
    assert h5.open_in_process() == 0


# ---------------------------------------------------------------- read_f_attr

def test_read_f_attr(main_fid):
    value = kitcore.read_f_attr(main_fid, "QUARNEL_FORMAT_VERSION")
    assert value == b"2.1" and type(value) is np.bytes_
    padded = kitcore.read_f_attr(main_fid, attr_name="padded")
    assert padded == b"ab" and type(padded) is np.bytes_
    utf8 = kitcore.read_f_attr(main_fid, "utf8")
    assert utf8 == "h\u00e9llo" and type(utf8) is np.str_
    empty = kitcore.read_f_attr(main_fid, "utf8_empty")
    assert empty == "" and type(empty) is np.str_
    assert kitcore.read_f_attr(main_fid, "missing") is None


def test_read_f_attr_refuses_what_it_cannot_read(main_fid):
    # An attribute that is not a string, and an identifier that is not an open object,
    # are errors, never a read through garbage.
    with pytest.raises(HDF5ExtError, match="as a string"):
        kitcore.read_f_attr(main_fid, "number")
    with pytest.raises(HDF5ExtError):
        kitcore.read_f_attr(-1, "QUARNEL_FORMAT_VERSION")


def test_read_f_attr_argument_types(main_fid):
    with pytest.raises(TypeError):
        kitcore.read_f_attr(main_fid, b"QUARNEL_FORMAT_VERSION")
    with pytest.raises(AttributeError):
        kitcore.read_f_attr(main_fid, None)


# ---------------------------------------------------------------- which_class

@pytest.mark.parametrize("name, expected", [
    ("contiguous", "ARRAY"),
    ("chunked", "CARRAY"),
    ("extendable", "EARRAY"),
    ("extendable2", "EARRAY"),
    ("strings", "CARRAY"),
    ("enum", "CARRAY"),
    ("refs", "ARRAY"),
    ("table", "TABLE"),
    ("complex_chunked", "CARRAY"),
    ("complex_ext", "CARRAY"),
    ("realimag", "ARRAY"),
    ("realimag_chunked", "CARRAY"),
    ("swapped", "TABLE"),
    ("ri_ints", "CARRAY"),       # only the member names are looked at
    ("vlen_chunked", "VLARRAY"),
    ("vlen_contiguous", "UNSUPPORTED"),
    ("opaque", "UNSUPPORTED"),
    ("missing", "UNSUPPORTED"),
    ("group", "UNSUPPORTED"),
])
def test_which_class(main_fid, name, expected):
    assert kitcore.which_class(main_fid, name) == expected
    assert kitcore.which_class(main_fid, name.encode()) == expected


def test_which_class_name_types(main_fid):
    with pytest.raises(TypeError, match="^expected bytes, NoneType found$"):
        kitcore.which_class(main_fid, None)
    with pytest.raises(TypeError, match="^Expected bytes, got int$"):
        kitcore.which_class(main_fid, 3)
    with pytest.raises(TypeError, match="^Expected bytes, got BytesSub$"):
        kitcore.which_class(main_fid, BytesSub(b"chunked"))


# ---------------------------------------------------------------- get_filters

def test_get_filters(main_fid):
    filters = kitcore.get_filters(main_fid, "gzip")
    assert list(filters) == ["shuffle", "deflate", "fletcher32"]
    assert filters["deflate"] == (4,) and filters["shuffle"] == (4,)
    assert kitcore.get_filters(main_fid, "chunked") == {}
    assert kitcore.get_filters(main_fid, "contiguous") is None
    assert kitcore.get_filters(parent_id=main_fid, name="missing") is None
    with pytest.raises(AttributeError):
        kitcore.get_filters(main_fid, b"gzip")


# ---------------------------------------------------------------- get_nested_field

@pytest.fixture
def recarray():
    dtype = [("id", "i4"), ("pos", [("x", "f8"), ("y", "f8")])]
    return np.array([(1, (0.5, 1.5)), (2, (2.5, 3.5))], dtype=dtype).view(np.recarray)


def test_get_nested_field(recarray):
    np.testing.assert_array_equal(kitcore.get_nested_field(recarray, "pos/x"), [0.5, 2.5])
    np.testing.assert_array_equal(kitcore.get_nested_field(recarray, fieldname="id"), [1, 2])
    assert kitcore.get_nested_field({"a": {"": {"b": 5}}}, "a//b") == 5


@pytest.mark.parametrize("path", ["nope", "pos/z", "id/x/y"])
def test_get_nested_field_missing(path):
    data = {"id": {"x": {}}, "pos": {"x": 1}}
    with pytest.raises(KeyError) as info:
        kitcore.get_nested_field(data, path)
    assert info.value.args == ("no such column: " + path,)
    assert isinstance(info.value.__context__, KeyError)


def test_get_nested_field_other_errors(recarray):
    with pytest.raises(ValueError):   # NumPy's own error for a missing field
        kitcore.get_nested_field(recarray, "pos/z")
    with pytest.raises(TypeError):
        kitcore.get_nested_field(recarray, b"id")
    with pytest.raises(TypeError):
        kitcore.get_nested_field([], "0")
