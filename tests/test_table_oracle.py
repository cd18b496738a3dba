"""Tables against independent readers and writers: h5py and h5dump read what vellix writes,
python-blosc2 decodes its stored chunks, and vellix opens compound datasets h5py made."""

import subprocess
import sys

import numpy as np
import pytest

import vellix
from vellix.array import Filters
from vellix.exceptions import DataTypeWarning
from vellix.description import Col
from oracles import h5dump, h5py_json
from oracles.table_oracle import read_table, write_compound

DT = np.dtype([("id", "<i4"), ("pos", [("x", "<f8"), ("y", "<f4")]), ("z", "<c16"),
               ("name", "S6"), ("flag", "?")])


def rows(n, start=0):
    r = np.zeros(n, DT)
    r["id"] = np.arange(start, start + n)
    r["pos"]["x"] = np.arange(start, start + n) * 0.5
    r["pos"]["y"] = -np.arange(start, start + n)
    r["z"] = np.arange(start, start + n) * (2 + 1j)
    r["name"] = [b"n%d" % i for i in range(start, start + n)]
    r["flag"] = np.arange(n) % 2 == 0
    return r


@pytest.mark.parametrize("filters, codes, values", [
    (None, [], None),
    (Filters(4, "zlib"), [2, 1], [4]),
    (Filters(5, "blosc2"), [32026], None),
    (Filters(3, "blosc2:zstd", shuffle=False, bitshuffle=True), [32026], None),
    (Filters(5, "blosc:lz4"), [32001], None),
    (Filters(1, "lzo", fletcher32=True), [2, 305, 3], [1, 27, 0]),
    (Filters(9, "bzip2"), [2, 307], [9, 27, 0]),
])
def test_h5py_reads_tables_written_here(tmp_path, filters, codes, values):
    path = tmp_path / "t.h5"
    expected = rows(53)
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", DT, title="a title", filters=filters, chunkshape=10)
        t.append(expected[:5])
        t.append(expected[5:])
        t.remove_rows(50, 53)
    expected = expected[:50]
    facts = read_table(path, "t", tmp_path / "t.npy")
    got = np.load(tmp_path / "t.npy")
    # h5py shows the bool column as the uint8 it is stored as.
    assert got.dtype.names == DT.names and got.dtype.itemsize == DT.itemsize
    assert got.tobytes() == expected.tobytes()
    assert facts["shape"] == [50] and facts["chunks"] == [10] and facts["maxshape"] == [-1]
    assert [c for c, _, _ in facts["filters"]] == codes
    for c, flags, vals in facts["filters"]:
        if c not in (2, 3, 1):
            assert flags & 1  # optional
    if values is not None:
        compressor = [f for f in facts["filters"] if f[0] not in (2, 3)][0]
        assert compressor[2][:len(values)] == values
    names = [m[0] for m in facts["layout"]["members"]]
    offsets = [m[1] for m in facts["layout"]["members"]]
    assert names == list(DT.names) and offsets == [DT.fields[n][1] for n in DT.names]
    a = facts["attrs"]
    assert a["CLASS"] == "TABLE" and a["VERSION"] == "2.7" and a["TITLE"] == "a title"
    assert a["NROWS"] == 50
    assert [a["FIELD_%d_NAME" % i] for i in range(5)] == list(DT.names)
    assert facts["attr_types"]["NROWS"][:2] == [0, 8]
    assert facts["attr_types"]["CLASS"][2] == 1  # UTF-8
    if codes == [32026]:
        chunks = facts["blosc2_chunks"]
        assert len(chunks) == 5 and all(mask == 0 and full and same for _, mask, full, same in chunks)


def test_blosc2_filter_values(tmp_path):
    path = tmp_path / "t.h5"
    with vellix.open_file(path, "w") as f:
        f.create_table("/", "auto", DT, filters=Filters(5, "blosc2"), chunkshape=1000)
        f.create_table("/", "codec", DT, filters=Filters(2, "blosc2:zstd"), chunkshape=100)
    auto = read_table(path, "auto", tmp_path / "a.npy")["filters"][0][2]
    codec = read_table(path, "codec", tmp_path / "c.npy")["filters"][0][2]
    # Revision, block size (computed: not -1), type size, chunk bytes, level, shuffle.
    assert len(auto) == 6 and auto[2] == DT.itemsize and auto[3] == 1000 * DT.itemsize
    assert 0 < auto[1] < 2 ** 31 and auto[4:] == [5, 1]
    assert len(codec) == 7 and codec[6] == 5 and codec[4] == 2


def test_h5dump_shows_the_table(tmp_path):
    path = tmp_path / "t.h5"
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", DT, filters=Filters(1, "zlib"), chunkshape=4)
        t.append(rows(6))
    out = h5dump(path, "-d", "/t")
    assert "H5T_COMPOUND" in out and '"pos"' in out and '"TABLE"' in out
    assert "DATASPACE  SIMPLE { ( 6 ) / ( H5S_UNLIMITED ) }" in out
    assert '"n5"' in out


KINDS = {"plain": "plain", "bigendian": "bigendian", "nested": "nested", "enum": "enum",
        "gaps": "gaps", "unordered": "unordered"}


@pytest.fixture(scope="module")
def h5py_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("h5py") / "c.h5"
    write_compound(path, KINDS)
    return path


@pytest.mark.parametrize("name", sorted(KINDS))
def test_compound_datasets_made_by_h5py_open_and_read(h5py_file, name):
    expected = np.load(str(h5py_file) + "." + name + ".npy")
    with vellix.open_file(h5py_file, "r") as f:
        t = f.get_node("/" + name)
        assert isinstance(t, vellix.table.Table)
        assert t.nrows == len(expected)
        got = t.read()
        assert got.dtype.names == expected.dtype.names or name == "unordered"
        for field in expected.dtype.names:
            assert np.array_equal(got[field], expected[field].astype(got[field].dtype)), field
        assert np.array_equal(t.read(3, 9, field=expected.dtype.names[0]),
                              expected[expected.dtype.names[0]][3:9])
        if name == "bigendian":
            assert t.byteorder == "big"
        if name == "gaps":
            assert t.rowsize == 24 and t.description._v_itemsize == 24
        if name == "unordered":
            assert got.dtype.names == ("early", "late")
        if name == "enum":
            assert t.coldescrs["color"].kind == "enum"


def test_h5py_table_can_be_appended_and_read_here(tmp_path):
    path = tmp_path / "c.h5"
    write_compound(path, {"plain": "plain"})
    expected = np.load(str(path) + ".plain.npy")
    with vellix.open_file(path, "a") as f:
        t = f.get_node("/plain")
        t.append(expected[:4])
        t.remove_rows(0, 2)
    want = np.concatenate([expected, expected[:4]])[2:]
    facts = read_table(path, "plain", tmp_path / "p.npy")
    assert np.array_equal(np.load(tmp_path / "p.npy"), want)
    assert facts["attrs"]["NROWS"] == len(want)


def test_rank2_compound_is_refused_as_a_table(tmp_path):
    path = tmp_path / "c.h5"
    write_compound(path, {"grid": "rank2"})
    with vellix.open_file(path, "r") as f:
        with pytest.warns(DataTypeWarning):
            node = f.get_node("/grid")
        assert not isinstance(node, vellix.table.Table)
        # The extension method itself refuses, never reading into a one-value buffer.
        t = vellix.table.Table.__new__(vellix.table.Table)
        t._v_init(f.root, "grid")
        t._g_new(f.root, "grid", True)
        with pytest.raises(vellix.exceptions.HDF5ExtError, match="2 dimensions"):
            t._get_info()
        t._g_close()


@pytest.mark.parametrize("byteorder", ["little", "big"])
def test_fill_values_are_the_column_defaults_in_either_byte_order(tmp_path, byteorder):
    from vellix.description import Col

    path = tmp_path / "t.h5"
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", {"a": Col.from_type("int32", dflt=7, pos=0),
                                      "b": Col.from_type("float64", dflt=-2.5, pos=1)},
                           byteorder=byteorder, chunkshape=4)
        t.append(np.array([(1, 1.0)], t._v_dtype))
    facts = read_table(path, "t", tmp_path / "t.npy")
    assert facts["fill"] == [7, -2.5]
    assert facts["layout"]["members"][0][2]["order"] == (0 if byteorder == "little" else 1)
    assert np.load(tmp_path / "t.npy").tolist() == [(1, 1.0)]


def test_unmappable_column_is_named_in_the_error(tmp_path):
    path = tmp_path / "c.h5"
    write_compound(path, {"odd": "unmappable"})
    with vellix.open_file(path, "r") as f:
        with pytest.warns(DataTypeWarning, match=r"column ``odd%s%d``"):
            node = f.get_node("/odd")
        assert not isinstance(node, vellix.table.Table)
        t = vellix.table.Table.__new__(vellix.table.Table)
        t._v_init(f.root, "odd")
        t._g_new(f.root, "odd", True)
        with pytest.raises(TypeError, match=r"^table ``odd``, column ``odd%s%d``: "):
            t._get_info()
        t._g_close()


@pytest.mark.parametrize("env, stored", [(None, "computed"), ("4096", 4096), ("-1", OverflowError),
                                         ("x", ValueError)])
def test_block_size_from_the_environment(tmp_path, monkeypatch, env, stored):
    if env is None:
        monkeypatch.delenv("QN_DEFAULT_B2_BLOCKSIZE", raising=False)
    else:
        monkeypatch.setenv("QN_DEFAULT_B2_BLOCKSIZE", env)
    path = tmp_path / "t.h5"
    with vellix.open_file(path, "w") as f:
        if isinstance(stored, type):
            with pytest.raises(stored):
                f.create_table("/", "t", DT, filters=Filters(5, "blosc2"), chunkshape=64)
            assert "t" not in f.root
            return
        f.create_table("/", "t", DT, filters=Filters(5, "blosc2"), chunkshape=64)
    values = read_table(path, "t", tmp_path / "t.npy")["filters"][0][2]
    assert values[1] == stored if stored != "computed" else 0 < values[1] <= 64 * DT.itemsize


def test_unknown_complib_and_empty_title(tmp_path):
    path = tmp_path / "t.h5"
    with vellix.open_file(path, "w") as f:
        with pytest.raises(vellix.exceptions.HDF5ExtError, match="Problems creating the table"):
            f.create_table("/", "bad", DT, filters=Filters(5, "BLOSC2:ZSTD"))
        f.create_table("/", "t", DT, title="")
    facts = read_table(path, "t", tmp_path / "t.npy")
    assert facts["attr_types"]["TITLE"][3] == 2      # a null dataspace
    assert facts["attrs"]["NROWS"] == 0


def test_file_flush_puts_the_row_count_of_open_tables_on_disk(tmp_path):
    # What is on disk after File.flush() (copied while the file is still open, as a crash
    # would leave it) holds every appended row and the matching row count attribute.
    import shutil

    path, snapshot = tmp_path / "t.h5", tmp_path / "snapshot.h5"
    expected = rows(25)
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", DT, chunkshape=10)
        t.append(expected[:20])
        t.append(expected[20:])
        f.flush()
        shutil.copy(path, snapshot)
    facts = read_table(snapshot, "t", tmp_path / "t.npy")
    assert facts["attrs"]["NROWS"] == 25 and facts["shape"] == [25]
    assert np.load(tmp_path / "t.npy").tobytes() == expected.tobytes()


class _Defaults:
    id = Col.from_type("int64", dflt=-1, pos=0)
    name = Col.from_kind("string", itemsize=5, dflt=b"none", pos=3)
    flag = Col.from_type("uint8", dflt=9, pos=4)

    class pos:
        _v_pos = 2
        x = Col.from_type("float64", dflt=0.5, pos=0)
        y = Col.from_type("float32", dflt=-2.0, pos=1)


_GROWN = r"""
import json, sys
import numpy as np, h5py
path, out_npy, extra = sys.argv[1], sys.argv[2], int(sys.argv[3])
with h5py.File(path, "a") as f:
    d = f["t"]
    n = d.shape[0]
    d.resize((n + extra,))
    np.save(out_npy, d[n:])
print(json.dumps({"rows": n}))
"""


# Batches appended to chunks of 8 rows: inside one chunk, ending on a chunk's end, filling
# whole chunks from a chunk's start and from inside one, many chunks at once.
@pytest.mark.parametrize("batches", [[3, 5, 8, 16, 2, 30, 1], [20, 20, 20], [8, 8, 8], [64],
                                     [1, 63, 7, 9], [13]])
@pytest.mark.parametrize("byteorder", ["little", "big"])
def test_appends_in_batches_of_any_alignment(tmp_path, batches, byteorder):
    # Read back here and by h5py, the rows are the ones appended; once h5py grows the dataset
    # by more than the rest of the last chunk, the rows past them are the columns' defaults.
    path = tmp_path / "t.h5"
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", _Defaults, chunkshape=8, byteorder=byteorder)
        total = sum(batches)
        expected = np.zeros(total, t._v_dtype)
        expected["id"] = np.arange(total) * 3
        expected["pos"]["x"] = np.arange(total) * 0.5
        expected["pos"]["y"] = -np.arange(total)
        expected["name"] = [b"r%d" % i for i in range(total)]
        expected["flag"] = np.arange(total) % 5
        at = 0
        for n in batches:
            t.append(expected[at:at + n])
            at += n
            assert t.nrows == at
            assert t.read().tobytes() == expected[:at].tobytes()
    with vellix.open_file(path, "r") as f:
        assert f.get_node("/t").read().tobytes() == expected.tobytes()
    facts = read_table(path, "t", tmp_path / "t.npy")
    assert facts["shape"] == [total] and facts["attrs"]["NROWS"] == total
    got = np.load(tmp_path / "t.npy")
    assert got.astype(expected.dtype).tobytes() == expected.tobytes()
    grown = h5py_json(_GROWN, str(path), str(tmp_path / "g.npy"), "11")
    assert grown["rows"] == total
    past = np.load(tmp_path / "g.npy")
    assert len(past) == 11
    for name, value in (("id", -1), ("name", b"none"), ("flag", 9)):
        assert (past[name] == value).all()
    assert (past["pos"]["x"] == 0.5).all() and (past["pos"]["y"] == -2.0).all()


def test_append_refills_chunks_a_removal_cut_off(tmp_path):
    # Chunks past a removal's new end may still sit, changed, in HDF5's chunk cache: the
    # append that fills them again whole holds its own rows, here and for h5py.
    path = tmp_path / "t.h5"
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", DT, chunkshape=10)
        t.append(rows(40))
        t.modify_rows(20, 30, 1, rows(10, 500))
        assert t.read(25, 26)["id"].tolist() == [505]
        t.remove_rows(15, 40)
        t.append(rows(25, 1000))
        expected = np.concatenate([rows(15), rows(25, 1000)])
        assert t.read().tobytes() == expected.tobytes()
    read_table(path, "t", tmp_path / "t.npy")
    assert np.load(tmp_path / "t.npy").tobytes() == expected.tobytes()
