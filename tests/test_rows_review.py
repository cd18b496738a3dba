"""Row order faults: appends through Rows interleaved at random with reads, loops, column
reads, modifications, removals, updates in loops, flushes, dropped Rows, loops broken by an
exception and reopened files, checked against a NumPy model and the file as h5py reads it."""

import gc
import random

import numpy as np
import pytest

import vellix
from vellix import rowcore
from oracles.table_oracle import read_table

DT = np.dtype([("id", "i4"), ("v", "f8")])


def on_disk(tmp_path, path):
    read_table(str(path), "t", str(tmp_path / "out.npy"))
    return np.load(tmp_path / "out.npy")


def test_failed_column_read_leaves_the_row_usable(tmp_path):
    with vellix.open_file(tmp_path / "a.h5", "w") as f:
        t = f.create_table("/", "t", DT, chunkshape=4)
        t.append(np.array([(i, 0) for i in range(10)], DT))
        row = t.row
        with pytest.raises(ValueError):
            row._fill_col(np.empty(10, "i4"), 0, 10, 1, "nope")
        row["id"] = 77  # the write record, not the I/O buffer
        row.append()
        assert t.col("id").tolist() == list(range(10)) + [77]


class Model:
    """The table as a NumPy array, next to the table being driven, and the rows waiting in
    each Row.  Each Row buffers on its own: its rows land at the end when its buffer fills,
    when it goes, or when the table saves its Rows' waiting rows (in the table's order of
    them) before any other read or write."""

    def __init__(self, rng, t):
        self.rng, self.t = rng, t
        self.rows = np.zeros(0, DT)
        self.next_id = 0
        self.pending = {}

    def add(self, row, rec):
        waiting = self.pending.setdefault(id(row), [])
        waiting.append(rec)
        if len(waiting) == self.t.nrowsinbuf:
            self.land(row)

    def land(self, row):
        waiting = self.pending.pop(id(row), [])
        if waiting:
            self.rows = np.append(self.rows, np.array(waiting, DT))

    def save_all(self):
        for r in list(self.t.__dict__.get("_v_rows", ())):
            self.land(r)

    def new(self, n):
        out = np.zeros(n, DT)
        out["id"] = np.arange(self.next_id, self.next_id + n)
        out["v"] = out["id"] * 0.25
        self.next_id += n
        return out

    def check(self, got, want):
        np.testing.assert_array_equal(got, want)


def run_steps(path, seed, nsteps):
    rng = random.Random(seed)
    f = vellix.open_file(path, "w")
    t = f.create_table("/", "t", DT, chunkshape=3)
    t.nrowsinbuf = 6
    m = Model(rng, t)
    extra = []  # Rows other than t.row, each with its waiting rows
    for _ in range(nsteps):
        op = rng.choice(["row", "row", "row", "extra", "append", "read", "col", "iter", "where",
                         "modify", "remove", "flush", "drop", "raise", "reopen"])
        if op not in ("row", "extra", "drop"):
            m.save_all()
        n = len(m.rows)
        if op == "row":
            for rec in m.new(rng.randint(1, 8)):
                t.row["id"] = rec["id"]
                t.row["v"] = rec["v"]
                t.row.append()
                m.add(t.row, rec)
        elif op == "extra":
            r = t._g_new_row()
            for rec in m.new(rng.randint(1, 4)):
                r["id"] = rec["id"]
                r["v"] = rec["v"]
                r.append()
                m.add(r, rec)
            extra.append(r)
        elif op == "append":
            recs = m.new(rng.randint(0, 5))
            t.append(recs)
            m.rows = np.append(m.rows, recs)
        elif op == "read":
            m.check(t.read(), m.rows)
        elif op == "col":
            m.check(t.col("id"), m.rows["id"])
        elif op == "iter":
            a, b = rng.randint(-2, n + 2), rng.randint(-2, n + 2)
            s = rng.choice([1, 2, 3, 7, -1, -2, -5])
            got = [r["id"] for r in t.iterrows(a, b, s)]
            m.check(np.array(got, "i4"), m.rows["id"][a:b:s])
        elif op == "where":
            lim = rng.randint(0, m.next_id + 1)
            stop_at = rng.randint(0, n + 1)
            seen = []
            for r in t.where("id < lim", {"lim": lim}):
                if r.nrow >= stop_at:
                    break
                r["v"] = -r["id"]
                r.update()
                seen.append(r.nrow)
            sel = np.flatnonzero(m.rows["id"] < lim)
            sel = sel[sel < stop_at]
            m.check(np.array(seen, dtype=np.int64), sel)
            m.rows["v"][sel] = -m.rows["id"][sel]
        elif op == "modify" and n:
            a = rng.randrange(n)
            b = rng.randint(a, n)
            recs = m.new(b - a)
            t.modify_rows(a, b, 1, recs)
            m.rows[a:b] = recs
        elif op == "remove" and n:
            a = rng.randrange(n)
            b = rng.randint(a, min(n, a + 5))
            t.remove_rows(a, b)
            m.rows = np.delete(m.rows, np.s_[a:b])
        elif op == "flush":
            (f if rng.random() < 0.5 else t).flush()
        elif op == "drop" and extra:
            r = extra.pop(rng.randrange(len(extra)))
            m.land(r)
            del r
            gc.collect()
        elif op == "raise" and n:
            at = rng.randrange(n)
            with pytest.raises(KeyError):
                for r in t.iterrows():
                    r["v"] = 1000 + r.nrow
                    r.update()
                    if r.nrow == at:
                        raise KeyError(at)
            m.rows["v"][: at + 1] = 1000 + np.arange(at + 1)
        elif op == "reopen":
            t._g_save_rows()  # in the model's order, before the Rows go
            extra.clear()
            f.close()
            f = vellix.open_file(path, "a")
            t = f.get_node("/t")
            t.nrowsinbuf = 6
            m.t = t
    m.save_all()
    t._g_save_rows()
    extra.clear()
    f.close()
    return m.rows


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_random_operations_against_a_model(tmp_path, seed):
    want = run_steps(tmp_path / "r.h5", seed, 250)
    np.testing.assert_array_equal(on_disk(tmp_path, tmp_path / "r.h5"), want)


@pytest.mark.parametrize("new_at_old_path", [False, True])
def test_rows_waiting_when_the_table_moves_stay_with_it(tmp_path, new_at_old_path):
    path = tmp_path / "m.h5"
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", DT, chunkshape=4)
        row = t.row
        for i in range(3):
            row["id"] = i
            row.append()
        f.rename_node(t, "u")
        if new_at_old_path:
            f.create_table("/", "t", DT, chunkshape=4)
        for i in range(3, 5):
            row["id"] = i
            row.append()
    read_table(str(path), "u", str(tmp_path / "u.npy"))
    assert np.load(tmp_path / "u.npy")["id"].tolist() == [0, 1, 2, 3, 4]
    if new_at_old_path:
        assert len(on_disk(tmp_path, path)) == 0


def test_one_table_opened_twice_appends_through_both(tmp_path):
    # Each object counts its own rows; appends go after the dataset's real end, so the
    # second object's rows never land over the first's.
    from vellix.file import open_leaf

    path = tmp_path / "twice.h5"
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", DT, chunkshape=4)
        t1 = open_leaf(f.root, "t")
        t.row["id"] = 1
        t.row.append()
        t1.row["id"] = 2
        t1.row.append()
        t.flush()
        t1.flush()
    assert sorted(on_disk(tmp_path, path)["id"].tolist()) == [1, 2]


def test_update_refused_once_rows_were_removed_under_the_loop(tmp_path):
    path = tmp_path / "rm.h5"
    with vellix.open_file(path, "w") as f:
        t = f.create_table("/", "t", DT, chunkshape=4)
        t.append(np.array([(i, 0) for i in range(10)], DT))
        with pytest.raises(RuntimeError, match="removed"):
            for r in t.iterrows():
                r["v"] = 1
                r.update()  # rows 0 and 1 wait, saved before the removal
                if r.nrow == 1:
                    t.remove_rows(5)
        for r in t.iterrows():  # a loop started afterwards updates as usual
            if r.nrow == 8:
                r["v"] = 2
                r.update()
    want = [(i, 1.0 if i < 2 else 2.0 if i == 9 else 0.0) for i in range(10) if i != 5]
    assert on_disk(tmp_path, path).tolist() == want


def test_rows_appended_after_the_table_object_closed_reach_the_file(tmp_path):
    path = tmp_path / "c.h5"
    f = vellix.open_file(path, "w")
    t = f.create_table("/", "t", DT, chunkshape=4)
    row = t.row
    row["id"] = 0
    row.append()
    t.close()  # saves row 0
    row["id"] = 1
    row.append()  # waits for the node opened anew
    assert f.get_node("/t").read()["id"].tolist() == [0, 1]
    row["id"] = 2
    row.append()
    f.close()
    assert on_disk(tmp_path, path)["id"].tolist() == [0, 1, 2]
    with pytest.raises(vellix.exceptions.ClosedFileError):
        row.append()  # refused, not lost when the Row goes
    assert row._get_unsaved_nrows() == 0
