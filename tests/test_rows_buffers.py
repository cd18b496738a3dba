"""Appends and updates through a Row: buffered, interleaved with reads, loops and column
reads, saved when the Row goes; the file (read by h5py in a subprocess) holds exactly the
rows written, in order."""

import gc

import numpy as np
import pytest

import vellix
from vellix import rowcore
from vellix.description import Col
from oracles.table_oracle import read_table

DT = np.dtype([("id", "i4"), ("v", "f8"), ("pos", [("x", "f8")])])


class WithDefaults:
    id = Col.from_type("int32", dflt=-1, pos=0)
    v = Col.from_type("float64", dflt=2.5, pos=1)


def on_disk(tmp_path, path):
    facts = read_table(str(path), "t", str(tmp_path / "out.npy"))
    return np.load(tmp_path / "out.npy")


def add(row, i):
    row["id"] = i
    row["v"] = i * 0.5
    row["pos/x"] = -i
    row.append()


def test_interleaved_appends_reads_loops_and_columns(tmp_path):
    path = tmp_path / "a.h5"
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", DT, chunkshape=4)
        t.nrowsinbuf = 5
        row = t.row
        order = []
        for i in range(3):
            add(row, i)
            order.append(i)
        assert row._get_unsaved_nrows() == 3 and t.nrows == 0
        assert [r["id"] for r in t.iterrows()] == [0, 1, 2]  # a loop sees waiting rows
        t.append(np.array([(100, 0, (0,))], DT))
        order.append(100)
        for i in range(3, 9):
            add(row, i)
            order.append(i)
        assert t.col("id").tolist() == order
        add(row, 9)
        order.append(9)
        assert t.read(field="id").tolist() == order
        for i in range(10, 13):
            add(row, i)
            order.append(i)
        assert [r["id"] for r in t.where("(id >= 10) & (id < 100)")] == [10, 11, 12]
        add(row, 13)
        order.append(13)
        t.read_coordinates([0])
        add(row, 14)
        order.append(14)
    got = on_disk(tmp_path, path)
    assert got["id"].tolist() == order
    assert got["pos"]["x"][order.index(5)] == -5


@pytest.mark.parametrize("how", ["del", "close_file", "flush", "table_close"])
def test_rows_waiting_when_the_row_goes_are_saved(tmp_path, how):
    path = tmp_path / "d.h5"
    f = vellix.open_file(path, "w")
    t = f.create_table("/", "t", DT, chunkshape=4)
    t.nrowsinbuf = 8
    if how == "del":
        row = rowcore.Row(t)
        for i in range(11):
            add(row, i)
        del row
        gc.collect()
    else:
        for i in range(11):
            add(t.row, i)
        {"close_file": lambda: None, "flush": t.flush, "table_close": t.close}[how]()
    f.close()
    assert on_disk(tmp_path, path)["id"].tolist() == list(range(11))


def test_failed_save_keeps_the_rows_and_never_writes_past_the_buffer(tmp_path):
    path = tmp_path / "s.h5"
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", DT, chunkshape=4)
        t.nrowsinbuf = 3
        row = t.row
        real = t._save_buffered_rows
        t._save_buffered_rows = lambda buf, n: (_ for _ in ()).throw(OSError("disk full"))
        add(row, 0)
        add(row, 1)
        with pytest.raises(OSError):
            add(row, 2)  # the third row fills the buffer; its hand-over fails
        assert row._get_unsaved_nrows() == 3
        with pytest.raises(OSError):
            add(row, 3)  # retried first, still failing: nothing copied
        assert row._get_unsaved_nrows() == 3
        t._save_buffered_rows = real
        add(row, 3)
        add(row, 4)
    assert on_disk(tmp_path, path)["id"].tolist() == [0, 1, 2, 3, 4]


def test_defaults_fill_fields_not_set_and_big_endian_rows_stay_intact(tmp_path):
    path = tmp_path / "b.h5"
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", WithDefaults, chunkshape=4, byteorder="big")
        row = t.row
        row["id"] = 7
        row["v"] = 1.0
        row.append()
        row.append()  # every field back to its default
    got = on_disk(tmp_path, path)
    assert got["id"].tolist() == [7, -1] and got["v"].tolist() == [1.0, 2.5]


def test_updates_in_loops(tmp_path):
    path = tmp_path / "u.h5"
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", DT, chunkshape=4)
        t.nrowsinbuf = 4
        t.append(np.array([(i, i, (i,)) for i in range(23)], DT))
        calls = []
        real = t._update_elements

        def spy(n, coords, rows):
            calls.append(coords[:n].tolist())
            return real(n, coords, rows)

        t._update_elements = spy
        for r in t.iterrows(0, 10, 2):
            r["v"] = -r["v"]
            r.update()
        assert calls == [[0, 2, 4, 6], [8]]
        for r in t.where("id > 15"):
            r["pos/x"] = 100
            r.update()
        # A loop abandoned half-way: its waiting updates are written before the next read.
        for r in t.iterrows(20, 23):
            r["id"] = 1000 + r.nrow
            r.update()
            break
        assert t.read(20, 21, field="id").tolist() == [1020]
        # Updated, then the row dropped before the loop ended.
        it = t.iterrows(21, 23)
        r = next(it)
        r["id"] = 2021
        r.update()
        del r, it
        gc.collect()
    got = on_disk(tmp_path, path)
    want_v = [-i if i < 10 and i % 2 == 0 else i for i in range(23)]
    assert got["v"].tolist() == want_v
    assert got["pos"]["x"].tolist() == [100 if i > 15 else i for i in range(23)]
    assert got["id"].tolist()[19:] == [19, 1020, 2021, 22]


def test_buffer_errors(tmp_path):
    path = tmp_path / "e.h5"
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", DT, chunkshape=4)
        t.append(np.zeros(3, DT))
        row = rowcore.Row(t)
        with pytest.raises(NotImplementedError, match="only allowed to update"):
            row.update()
        row._flush_mod_rows()  # before any update: nothing to write
        it = row._iter(0, 3, 1)
        with pytest.raises(IndexError):
            row.update()  # no row delivered yet
        next(it)
        with pytest.raises(NotImplementedError, match="middle of a table iterator"):
            row.append()
        with pytest.raises(TypeError):
            row.append(1)
    with vellix.open_file(path, "r") as f:
        t = f.get_node("/t")
        row = rowcore.Row(t)
        for op in (row.append, lambda: row.__setitem__("id", 1)):
            with pytest.raises(IOError, match="ttempt to write over a file opened in read-only mode"):
                op()
        it = row._iter(0, 3, 1)
        next(it)
        with pytest.raises(IOError):
            row.update()


def test_appending_to_an_unchunked_table_is_refused(tmp_path):
    from vellix.exceptions import HDF5ExtError

    with vellix.open_file(tmp_path / "c.h5", "w") as f:
        t = f.create_table("/", "t", DT, chunkshape=4)
        t._chunked = 0
        row = rowcore.Row(t)
        with pytest.raises(HDF5ExtError, match="non-chunked"):
            row.append()


@pytest.mark.parametrize("read", ["loop", "fill_col", "where"])
def test_a_row_saves_its_waiting_rows_before_reading_into_its_buffer(tmp_path, read):
    path = tmp_path / "w.h5"
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", DT, chunkshape=4)
        t.append(np.array([(100, 0, (0,))], DT))
        row = rowcore.Row(t)  # not known to the table: only the Row itself can save them
        for i in range(3):
            add(row, i)
        if read == "loop":
            assert [r["id"] for r in row._iter(0, 4, 1)] == [100, 0, 1, 2]
        elif read == "fill_col":
            out = np.zeros(4, "i4")
            row._fill_col(out, 0, 4, 1, "id")
            assert out.tolist() == [100, 0, 1, 2]
        else:
            t._where_condition = (lambda x: x >= 0, ["id"], {})
            assert [r["id"] for r in row._iter(0, 4, 1)] == [100, 0, 1, 2]
        assert row._get_unsaved_nrows() == 0
    assert on_disk(tmp_path, path)["id"].tolist() == [100, 0, 1, 2]


class Timed:
    id = Col.from_type("int32", pos=0)
    when = Col.from_type("time64", pos=1)


def test_a_failed_save_of_time_rows_does_not_convert_them_twice(tmp_path):
    path = tmp_path / "tm.h5"
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", Timed, chunkshape=4)
        t.nrowsinbuf = 4
        real = t._save_buffered_rows

        def fail_after_converting(buf, n):
            t._convert_types(buf, n, 0)  # the writer converts for the file first
            raise OSError("disk full")

        t._save_buffered_rows = fail_after_converting
        row = t.row
        for i in range(3):
            row["id"] = i
            row["when"] = 1.7e9 + i * 0.25
            row.append()
        with pytest.raises(OSError):
            t.flush()
        t._save_buffered_rows = real
        t.flush()
        assert t.read(field="when").tolist() == [1.7e9, 1.7e9 + 0.25, 1.7e9 + 0.5]


def test_a_failed_update_of_time_rows_does_not_convert_them_twice(tmp_path):
    with vellix.open_file(tmp_path / "tu.h5", "w") as f:
        t = f.create_table("/", "t", Timed, chunkshape=4)
        t.append(np.array([(i, 1.7e9 + i) for i in range(3)], t._v_dtype))
        real = t._update_elements

        def fail_after_converting(n, coords, rows):
            t._convert_types(rows, n, 0)
            raise OSError("disk full")

        t._update_elements = fail_after_converting
        with pytest.raises(OSError):
            for r in t:
                r["when"] = r["when"] + 0.5
                r.update()
        t._update_elements = real
        t.flush()  # the waiting updates, written now
        assert t.read(field="when").tolist() == [1.7e9 + 0.5, 1.7e9 + 1.5, 1.7e9 + 2.5]
