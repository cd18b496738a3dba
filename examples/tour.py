"""A walk along vellix's main road: libraries, files, groups, attributes, arrays,
variable-length arrays, small reads, links, caches, tables and indexes.

Its files (about 160 MB) go to a temporary folder that is removed at the end."""
import os
import re
import tempfile
import time

import numpy as np

import vellix
from vellix import kitcore
from vellix.atom import Atom, VLStringAtom
from vellix.description import Col
from vellix.exceptions import HDF5ExtError
from vellix.keepcore import NodeCache, NumCache, ObjectCache
from vellix.link import get_link


def section(title):
    print(f"\n== {title}")


def plain_date(text):
    """A library's release date without the version-control keyword around it
    ("$Date:: 2022-12-15 #$" is "2022-12-15")."""
    m = re.fullmatch(r"\$Date::\s*(.*?)\s*#\$", text or "")
    return m.group(1) if m else (text or "")


def readable(value):
    """A value read from a file as a person reads it, rather than NumPy's repr of it."""
    if isinstance(value, np.void) and value.dtype.names:            # one record
        return "(" + ", ".join(f"{n}={readable(value[n])}" for n in value.dtype.names) + ")"
    if isinstance(value, np.ndarray):
        shape = "x".join(map(str, value.shape))
        return f"{value.tolist()} ({shape} {value.dtype.name})"
    if isinstance(value, bytes):
        return f"{len(value)} bytes"
    if isinstance(value, np.generic):
        value = value.item()
    return str(value)


def main():
    with tempfile.TemporaryDirectory(prefix="vellix-tour-") as tmp:
        print(f"vellix {vellix.__version__}, files in {tmp} (removed at the end)")
        tour(tmp)


def tour(tmp):
    path = os.path.join(tmp, "tour.h5")

    section("Libraries and compressors")
    print("HDF5", kitcore.get_hdf5_version())
    for lib in ("zlib", "lzo", "bzip2", "blosc", "blosc2"):
        info = kitcore.which_lib_version(lib)
        print(f"  {lib:7s}", "not available" if info is None else f"{info[1]}  {plain_date(info[2])}".rstrip())
    print("Blosc codecs: ", ", ".join(kitcore.blosc_compressor_list()))
    print("Blosc2 codecs:", ", ".join(kitcore.blosc2_compressor_list()))

    section("Files, groups and attributes")
    with vellix.open_file(path, "w", title="Tour file") as f:
        run = f.create_group("/", "run1", title="First run")
        f.create_group("/run1", "calib")
        f.create_group("/run2/raw", "cam0", createparents=True)
        attrs = run._v_attrs
        attrs["temperature"] = 21.5                                  # float64 scalar
        attrs["counts"] = np.arange(6, dtype=">u2").reshape(2, 3)    # big-endian array
        attrs["label"] = "détecteur A"                               # UTF-8 text
        attrs["point"] = np.array((1, 2.5), dtype=[("id", "i4"), ("x", "f8")])[()]
        attrs["settings"] = {"gain": 4, "mode": "fast"}              # stored as a pickle
        attrs["temperature"] = 22.0                                  # replaced in place
        f.rename_node("/run2", "run2b")

    with vellix.open_file(path, "r") as f:                           # reopened read-only
        print("groups:", [g._v_pathname for g in f.walk_groups()])
        run = f.get_node("/run1")
        print("attributes of /run1 (TITLE set by create_group):")
        for name in run._v_attrs:
            print(f"  {name:12} {readable(run._v_attrs[name])}")
        # A pickled attribute reads back as the stored bytes: unpickling runs whatever code
        # the bytes name, so vellix never unpickles file data unless the caller asks.
        print("  settings is a pickle: read as its bytes; unpickled on request:",
              run._v_attrs._f_get("settings", unpickle=True))
        print("title:", f.root._v_attrs["TITLE"], "| size:", f.get_filesize(), "bytes")

    section("Arrays")
    apath = os.path.join(tmp, "arrays.h5")
    data = np.arange(60.0).reshape(6, 10)
    with vellix.open_file(apath, "w") as f:
        temps = f.create_array("/", "temps", obj=data, filters=vellix.Filters(5, "blosc2:zstd"),
                               chunkshape=(3, 5), title="Temperatures")
        print(" ", temps, "| row 2 every 3rd:", temps[2, ::3])
        log = f.create_array("/", "log", atom=Atom("int32"), shape=(0, 3), extendable=True,
                             filters=vellix.Filters(4, "zlib"))
        for i in range(4):
            log.append(np.full((2, 3), i))                          # grows along dimension 0
        rows = f.create_vlarray("/", "rows", Atom("float64"), filters=vellix.Filters(1, "lzo"))
        rows.append([1.5, 2.5])
        rows.append([])
        rows.append(np.arange(4.0))
        names = f.create_vlarray("/", "names", VLStringAtom())
        names.append(b"ada")
        names.append(b"grace")

    with vellix.open_file(apath, "r") as f:                         # reopened: the same data
        temps = f.get_node("/temps")
        assert (temps[:] == data).all()
        print("  slices:", temps[1:3, 7:], "points:", temps.read_coordinates([[1, 1], [5, 9]]))
        log = f.get_node("/log")
        print(" ", log, "| last rows:", log[-3:, 0], "| EXTDIM:", log._v_attrs["EXTDIM"])
        print("  rows:", [r.tolist() for r in f.get_node("/rows")[:]],
              "| names[1]:", f.get_node("/names")[1].decode())
        mask, address, size = temps.chunk_info((0, 0))
        print(f"  temps' first chunk: {size} bytes at byte {address} of the file"
              f" (filter mask {mask}: every filter applied)")

    section("Small reads")
    print("  1,000 slices of 10x10 and 10,000 single points of a 2000x3000 float64 array,")
    print("  stored chunked, contiguous, and chunked with Blosc2 (only the blocks touched are decoded)")
    # Slices, rows and points of uncompressed arrays read only the bytes they ask for, straight
    # from the file; Blosc2 slices read and decode only the blocks they touch.
    spath = os.path.join(tmp, "small.h5")
    rng = np.random.default_rng(7)
    big = rng.random((2000, 3000))
    with vellix.open_file(spath, "w") as f:
        f.create_array("/", "chunked", obj=big, chunkshape=(100, 100))
        f.create_array("/", "contiguous", obj=big)
        os.environ["QN_DEFAULT_B2_BLOCKSIZE"] = "32768"              # blocks of 32 KiB
        f.create_array("/", "blosc2", obj=big, filters=vellix.Filters(5, "blosc2"),
                       chunkshape=(200, 200))
        del os.environ["QN_DEFAULT_B2_BLOCKSIZE"]
    starts = [(int(i), int(j)) for i, j in zip(rng.integers(0, 1990, 1000), rng.integers(0, 2990, 1000))]
    points = np.stack([rng.integers(0, 2000, 10000), rng.integers(0, 3000, 10000)], axis=1)
    with vellix.open_file(spath, "r") as f:
        for name in ("chunked", "contiguous", "blosc2"):
            a = f.get_node("/" + name)
            t = time.perf_counter()
            parts = [a[i:i + 10, j:j + 10] for i, j in starts]
            per_slice = (time.perf_counter() - t) / len(starts)
            assert all((p == big[i:i + 10, j:j + 10]).all() for p, (i, j) in zip(parts, starts))
            t = time.perf_counter()
            got = a.read_coordinates(points)
            spent = time.perf_counter() - t
            assert (got == big[points[:, 0], points[:, 1]]).all()
            print(f"  {name:10s} 10x10 slice: {per_slice * 1e6:6.1f} us"
                  f" | 10,000 points: {spent * 1e3:6.2f} ms")

    section("Probing files")
    notes = os.path.join(tmp, "notes.txt")
    with open(notes, "w") as fh:
        fh.write("not HDF5\n")
    for name in (path, notes):
        version = kitcore.is_quarnel_file(name)    # the format version vellix wrote, or None
        print(f"  {os.path.basename(name):9s} HDF5: {'yes' if kitcore.is_hdf5_file(name) else 'no':3s}"
              f"  written by vellix: {f'yes (format {version})' if version else 'no'}")

    section("Errors")

    try:
        vellix.open_file(notes, "r")            # not an HDF5 file: a clear exception, no noise
    except HDF5ExtError as e:
        print("  HDF5ExtError:", str(e).splitlines()[0])

    section("Links")
    with vellix.open_file(os.path.join(tmp, "calib.h5"), "w") as c:
        c.create_group("/", "gains", title="detector gains")
    with vellix.open_file(os.path.join(tmp, "links.h5"), "w") as f:
        run1 = f.create_group("/", "run1")
        latest = f.create_soft_link("/", "latest", "/run1")               # a path in this file
        calib = f.create_external_link("/", "calib", "calib.h5:/gains")   # relative to this file
        first = f.create_hard_link("/", "first", run1)                    # a second name of /run1
        todo = f.create_soft_link("/", "todo", "/run9")
        print(" ", f.list_nodes("/", classname="Link"))
        print("  latest ->", latest())
        print("  calib  ->", calib())
        print("  first is a", type(first).__name__, "| todo dangles:", todo.is_dangling())
        f.remove_node("/todo")
    with vellix.open_file(os.path.join(tmp, "links.h5"), "r") as f:
        print("  reopened:", get_link(f, "/latest").target, get_link(f, "/calib").target)

    section("Caches")
    print("  keepcore's caches (a table keeps decoded rows and query results in them);"
          " when full, the least recently used entry goes")
    rows = NumCache((2, 4), np.dtype("float64"), "chunk rows")   # 2 slots of 4 float64 each
    for key in (10, 11, 12):                   # the third key evicts the least recently used
        if rows.getslot(key) < 0:
            rows.setitem(key, np.arange(4.0) * key, 0)
    out = np.empty(4)
    rows.getitem(rows.getslot(12), out, 0)
    print(f"  rows, 2 slots, rows 10, 11, 12 stored in turn: row 10"
          f" {'kept' if rows.getslot(10) >= 0 else 'went'}; row 12 holds {out.tolist()}")
    seq = ObjectCache(8, 1024, "query results")
    seq.setitem(("col > 3",), [1, 5, 9], 24)
    print("  query results: the rows of 'col > 3', kept:", seq.getitem(seq.getslot(("col > 3",))))
    nodes = NodeCache(2)
    nodes["/a"], nodes["/b"], nodes["/c"] = "A", "B", "C"
    print("  open nodes, 2 slots, /a, /b, /c opened: kept", ", ".join(nodes))

    section("Tables")


    class Reading:                                      # a description class: one row's columns
        sensor = Col.from_kind("string", 8, pos=0)
        when = Col.from_type("time64", pos=1)           # seconds, microseconds kept
        value = Col.from_type("float32", pos=2)

        class where:                                    # a nested column
            _v_pos = 3
            lat = Col.from_type("float64", pos=0)
            lon = Col.from_type("float64", pos=1)


    tables = os.path.join(tmp, "tables.h5")
    with vellix.open_file(tables, "w") as f:
        t = f.create_table("/", "readings", Reading, title="Sensor readings",
                           filters=vellix.Filters(5, "blosc2:zstd"), chunkshape=500)
        n = 4000
        rows = np.zeros(n, t._v_dtype)
        rows["sensor"] = [b"s%02d" % (i % 12) for i in range(n)]
        rows["when"] = 1.7e9 + np.arange(n) * 0.25
        rows["value"] = np.sin(np.arange(n) / 100)
        rows["where"]["lat"] = 46.5 + np.arange(n) * 1e-5
        rows["where"]["lon"] = 6.6
        for start in range(0, n, 1000):                 # appended in batches
            t.append(rows[start:start + 1000])
        print(f"  {t}: columns {t.colpathnames}, {t.rowsize} bytes a row")
        for r in t.read(10, 13):
            print(f"  row: {r['sensor'].decode()} at {r['when']:.2f} s: {r['value']:.4f}"
                  f" ({r['where']['lat']:.5f}, {r['where']['lon']:.1f})")
        print("  column where/lat, rows 0-3:", t.read(0, 3, field="where/lat"))
        t.modify_rows(0, 2, rows=rows[:2][::-1])        # swap the first two rows
        gone = t.remove_rows(100, 4000, 10)             # every tenth row from 100 on
        print(f"  removed {gone} rows, {t.nrows} left; first sensors:",
              ", ".join(x.decode() for x in t.read(0, 3, field="sensor")))
    with vellix.open_file(tables, "r") as f:
        t = f.get_node("/readings")
        print(f"  reopened: {t.nrows} rows, byte order {t.byteorder}, filters {t.filters.complib}")
        print("  times of rows 0-2:", ", ".join(f"{w:.2f}" for w in t.read(0, 3, field="when")))
    with vellix.open_file(tables, "a") as f:            # rows one at a time: the Row
        t = f.get_node("/readings")
        for r in t.iterrows(0, 4):                      # iterate
            print(f"  row {r.nrow}: {r['sensor'].decode()} {r['value']:+.4f}")
        hits = [(r.nrow, round(r["where/lat"], 5)) for r in
                t.where("(where/lat > lat0) & (value < 0)", {"lat0": 46.53})]
        print(f"  where lat > 46.53 and value < 0: {len(hits)} rows, first {hits[:2]}")
        for r in t.where("sensor == b's03'"):           # update rows in a loop
            r["value"] = 0
            r.update()
        row = t.row                                     # append through the row
        for i in range(3):
            row["sensor"] = b"new%d" % i
            row["value"] = i
            row.append()
        t.flush()
        print(f"  {t.nrows} rows; last sensors {', '.join(x.decode() for x in t.col('sensor')[-3:])};",
              f"s03 values now {set(t.read_where('sensor == name', {'name': b's03'}, 'value').tolist())}")

    section("Indexes")
    weather = os.path.join(tmp, "index.h5")
    with vellix.open_file(weather, "w") as f:
        dt = np.dtype([("station", "S6"), ("temperature", "f8")])
        t = f.create_table("/", "weather", dt, expectedrows=1_000_000)
        rng = np.random.default_rng(7)
        for _ in range(10):                          # a million rows, in ten batches
            batch = np.empty(100_000, dt)
            batch["station"] = rng.choice([b"north", b"south", b"east", b"west"], size=len(batch))
            batch["temperature"] = rng.normal(20.0, 5.0, size=len(batch))
            t.append(batch)
        idx = t.create_index("temperature")
        print(f"  indexed column temperature of {t._v_pathname} ({t.nrows} rows) in {idx._v_pathname}")
    with vellix.open_file(weather, "a") as f:
        t = f.get_node("/weather")
        idx = t.colindexes["temperature"]            # found again in the reopened file
        cond = "(temperature >= 41.0) & (temperature <= 42.0)"
        t0 = time.perf_counter()
        rows = t.get_where_list(cond)
        indexed_ms = (time.perf_counter() - t0) * 1e3
        print(f"  {cond}: {len(rows)} rows, first {rows[:5].tolist()}")
        print("  their temperatures:", t.read_coordinates(rows[:3], field="temperature").round(2).tolist())
        print(f"  answered by the index (fresh: dirty={idx.dirty}, built for {idx.owner_nrows} rows)"
              f" in {indexed_ms:.2f} ms")
        t.append(np.array([(b"north", 41.5)], dt))   # the column changed: the index goes stale
        t0 = time.perf_counter()
        again = t.get_where_list(cond)
        print(f"  after an append the index is stale (dirty={idx.dirty}): the same query scans the"
              f" table, {len(again)} rows in {(time.perf_counter() - t0) * 1e3:.2f} ms")
        t.reindex()
        print(f"  reindexed: dirty={t.colindexes['temperature'].dirty},"
              f" {len(t.get_where_list(cond))} rows from the index again")

    section("Where next")
    print("  README.md: a first file, reading the files with other programs, coming from h5py")
    print("  examples/tour.py: the code of every step above")
    print("  the Python layer's docstrings: help(vellix.open_file), help(vellix.File), and")
    print("  vellix/*.py in the checkout (table.py for tables, array.py for arrays)")


if __name__ == "__main__":
    main()
