"""vellix.nodecore.File: drivers, modes, user blocks, in-memory images, caches, queries and
closing; the module's values."""

import gc
import os
import resource
import sys

import numpy as np
import pytest

import vellix.nodecore as nc
from vellix import parameters
from vellix.exceptions import HDF5ExtError
from vellix.file import open_file
from oracles import h5py_json, run_h5py
from oracles.hdf5lib import open_object_count


class RawFile(nc.File):
    """The bare extension type with a place for the Python-level attributes it sets."""


def params(**over):
    return parameters.file_params(**over)


def raw_open(path, mode, **over):
    f = RawFile()
    f._g_new(path, mode, **params(**over))
    return f


# ---------------------------------------------------------------- module values


def test_module_values():
    assert nc._supported_drivers == ("H5FD_SEC2", "H5FD_DIRECT", "H5FD_WINDOWS", "H5FD_STDIO",
                                     "H5FD_CORE", "H5FD_SPLIT")
    assert nc.HAVE_DIRECT_DRIVER is False and nc.HAVE_WINDOWS_DRIVER is False
    info = nc.ObjInfo(addr=5, rc=2)
    assert info == (5, 2) and info.rc == 2
    ts = nc.ObjTimestamps(1, 2, 3, 4)
    assert (ts.atime, ts.mtime, ts.ctime, ts.btime) == (1, 2, 3, 4)
    assert issubclass(nc.Group, nc.Node) and issubclass(nc.Array, nc.Leaf)
    # Leaf's native method list is published with each leaf type.
    for t in (nc.Leaf, nc.Array, nc.VLArray, nc.UnImplemented):
        assert "vellix.nodecore.LeafMethods" in repr(t.__dict__["__vx_native_methods__"])


# ---------------------------------------------------------------- drivers x modes

OPENING_DRIVERS = [
    None,
    "H5FD_SEC2",
    "H5FD_STDIO",
    "H5FD_CORE",
    "H5FD_SPLIT",
]


def _exists(path, driver):
    if driver == "H5FD_SPLIT":
        return os.path.exists(str(path) + "-m.h5") and os.path.exists(str(path) + "-r.h5")
    return os.path.exists(path)


@pytest.mark.parametrize("driver", OPENING_DRIVERS)
@pytest.mark.parametrize("mode,existing,is_new", [
    ("w", False, True),
    ("w", True, True),
    ("a", False, True),
    ("a", True, False),
    ("r+", True, False),
    ("r", True, False),
])
def test_driver_mode_table(tmp_path, driver, mode, existing, is_new):
    path = tmp_path / "f.h5"
    if existing:
        with open_file(path, "w", DRIVER=driver) as f:
            f.create_group("/", "old")
    with open_file(path, mode, DRIVER=driver) as f:
        assert f._v_new is is_new and f._isQNFile is True
        names = [n._v_name for n in f.list_nodes("/")]
        assert names == ([] if mode == "w" or not existing else ["old"])
        if mode != "r":
            f.create_group("/", "new")
    assert _exists(path, driver)
    with open_file(path, "r", DRIVER=driver) as f:
        expected = set() if mode == "r" else {"new"}
        if existing and mode != "w":
            expected.add("old")
        assert {n._v_name for n in f.list_nodes("/")} == expected


@pytest.mark.parametrize("driver,mode,over,exc,message", [
    ("H5FD_DIRECT", "w", {}, RuntimeError, "The H5FD_DIRECT driver is not available"),
    ("H5FD_DIRECT", "r", {}, RuntimeError, "The H5FD_DIRECT driver is not available"),
    ("H5FD_WINDOWS", "w", {}, RuntimeError, "The H5FD_WINDOWS driver is not available"),
    ("H5FD_WINDOWS", "a", {}, RuntimeError, "The H5FD_WINDOWS driver is not available"),
    ("H5FD_FAMILY", "w", {}, ValueError, "Invalid or not supported driver: 'H5FD_FAMILY'"),
    ("H5FD_SEC2", "w", {"USER_BLOCK_SIZE": 256}, ValueError,
     "The USER_BLOCK_SIZE must be a power od 2 greather than 512 or zero"),
    ("H5FD_SEC2", "w", {"USER_BLOCK_SIZE": 768}, ValueError,
     "The USER_BLOCK_SIZE must be a power od 2 greather than 512 or zero"),
    ("H5FD_SEC2", "w", {"USER_BLOCK_SIZE": -1}, OverflowError,
     "can't convert negative value to size_t"),
    ("H5FD_SEC2", "w", {"USER_BLOCK_SIZE": "512"}, TypeError, "an integer is required"),
    ("H5FD_CORE", "w", {"DRIVER_CORE_IMAGE": "not bytes"}, TypeError,
     "The DRIVER_CORE_IMAGE must be a string of bytes"),
    ("H5FD_CORE", "w", {"DRIVER_CORE_BACKING_STORE": 2}, OverflowError,
     "value too large to convert to hbool_t"),
    ("H5FD_CORE", "w", {"DRIVER_CORE_BACKING_STORE": -1}, OverflowError,
     "can't convert negative value to hbool_t"),
    ("H5FD_SEC2", "w", {"CHUNK_CACHE_NELMTS": 2**31}, OverflowError,
     "value too large to convert to int"),
    # A negative slot count would widen to about 2**64 slots.
    ("H5FD_SEC2", "w", {"CHUNK_CACHE_NELMTS": -1}, ValueError, "CHUNK_CACHE_NELMTS"),
    # Split extensions reach HDF5 as printf templates.
    ("H5FD_SPLIT", "w", {"DRIVER_SPLIT_META_EXT": "%d.meta"}, ValueError, "DRIVER_SPLIT_META_EXT"),
    ("H5FD_SPLIT", "w", {"DRIVER_SPLIT_RAW_EXT": "%s-%s.raw"}, ValueError, "DRIVER_SPLIT_RAW_EXT"),
    ("H5FD_SPLIT", "w", {"DRIVER_SPLIT_RAW_EXT": "%n"}, ValueError, "DRIVER_SPLIT_RAW_EXT"),
    ("H5FD_SPLIT", "w", {"DRIVER_SPLIT_META_EXT": "50%"}, ValueError, "DRIVER_SPLIT_META_EXT"),
])
def test_refused_combinations(tmp_path, driver, mode, over, exc, message):
    path = tmp_path / "f.h5"
    if mode != "w":
        open_file(path, "w").close()
    f = RawFile()
    with pytest.raises(exc) as info:
        f._g_new(path, mode, **params(DRIVER=driver, **over))
    assert message in str(info.value)
    assert f._get_file_id() <= 0


def test_refused_driver_runs_checks_first(tmp_path):
    # The direct driver passes the first check, sets _v_new, and is refused afterwards.
    f = RawFile()
    with pytest.raises(RuntimeError):
        f._g_new(tmp_path / "x.h5", "a", **params(DRIVER="H5FD_DIRECT"))
    assert f._v_new is True and not (tmp_path / "x.h5").exists()


def test_missing_driver_key_and_bad_mode(tmp_path):
    p = params()
    del p["DRIVER"]
    with pytest.raises(KeyError, match="DRIVER"):
        RawFile()._g_new(tmp_path / "x.h5", "w", **p)
    with pytest.raises(AssertionError, match="an invalid mode string ``x``"):
        RawFile()._g_new(tmp_path / "x.h5", "x", **params(DRIVER="H5FD_CORE",
                                                              DRIVER_CORE_BACKING_STORE=0))


def test_failed_open_leaves_state(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_text("not an HDF5 file")
    f = RawFile()
    with pytest.raises(HDF5ExtError, match="Unable to open/create file"):
        f._g_new(path, "r", **params())
    assert f._get_file_id() < 0 and f._v_new is False
    f._close_file()  # nothing to close
    assert f._get_file_id() == 0


@pytest.mark.parametrize("mode, over, message", [
    ("r", {}, "Unable to open/create file"),
    ("w", {"CHUNK_CACHE_PREEMPT": 1.5}, "chunk cache"),
])
def test_failed_opens_release_their_message(tmp_path, mode, over, message):
    """Each failed open raises an exception built from a new message string: the string must
    go with the exception (10,000 failures once leaked 10,000 strings)."""
    path = tmp_path / "notes.txt"
    if mode == "r":
        path.write_text("not an HDF5 file")

    def fail():
        f = RawFile()
        try:
            f._g_new(path, mode, **params(**over))
        except HDF5ExtError as e:
            assert message in str(e)
        else:
            raise AssertionError("the open did not fail")

    for _ in range(200):  # warm-up: caches, free lists
        fail()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(10000):
        fail()
    gc.collect()
    assert sys.getallocatedblocks() - before < 500


def test_split_names(tmp_path):
    base = tmp_path / "data.h5"
    with open_file(base, "w", DRIVER="H5FD_SPLIT", DRIVER_SPLIT_META_EXT="%s.meta",
                   DRIVER_SPLIT_RAW_EXT="-raw.bin") as f:
        f.create_group("/", "g")
    assert (tmp_path / "data.h5.meta").exists() and (tmp_path / "data.h5-raw.bin").exists()
    # With only one member present, mode "a" creates both anew.
    os.remove(tmp_path / "data.h5-raw.bin")
    with open_file(base, "a", DRIVER="H5FD_SPLIT", DRIVER_SPLIT_META_EXT="%s.meta",
                   DRIVER_SPLIT_RAW_EXT="-raw.bin") as f:
        assert f._v_new is True and f.list_nodes("/") == []


# ---------------------------------------------------------------- user blocks


@pytest.mark.parametrize("driver", ["H5FD_SEC2", "H5FD_STDIO", "H5FD_CORE", None])
@pytest.mark.parametrize("size", [0, 512, 1024, 4096])
def test_user_block(tmp_path, driver, size):
    path = tmp_path / "ub.h5"
    with open_file(path, "w", DRIVER=driver, USER_BLOCK_SIZE=size) as f:
        f.create_group("/", "g")
        assert f.get_userblock_size() == size
    got = h5py_json("""
        import h5py, json, sys
        with h5py.File(sys.argv[1], "r") as f:
            print(json.dumps([f.userblock_size, list(f)]))
    """, path)
    assert got == [size, ["g"]]


@pytest.mark.parametrize("mode", ["r+", "a", "r"])
def test_user_block_on_existing_file_only_warns(tmp_path, mode):
    path = tmp_path / "ub.h5"
    open_file(path, "w").close()
    with pytest.warns(UserWarning, match="The HDF5 file already esists: the USER_BLOCK_SIZE will be ignored"):
        f = open_file(path, mode, USER_BLOCK_SIZE=1024)
    assert f.get_userblock_size() == 0
    f.close()


# ---------------------------------------------------------------- in-memory files and images


def test_core_without_backing_store_skips_access_check(tmp_path):
    path = tmp_path / "missing-dir" / "mem.h5"  # no such directory: only memory is used
    with open_file(path, "w", DRIVER="H5FD_CORE", DRIVER_CORE_BACKING_STORE=0) as f:
        f.create_group("/", "g")
        image = f.get_file_image()
    assert not path.exists() and image[:8] == b"\x89HDF\r\n\x1a\n"
    with pytest.raises(FileNotFoundError):
        open_file(path, "w", DRIVER="H5FD_CORE", DRIVER_CORE_BACKING_STORE=1)


def test_core_image_opens_in_h5py(tmp_path):
    with open_file("mem.h5", "w", DRIVER="H5FD_CORE", DRIVER_CORE_BACKING_STORE=0) as f:
        g = f.create_group("/", "g")
        g._v_attrs["answer"] = np.int32(42)
        image = f.get_file_image()
    (tmp_path / "img.h5").write_bytes(image)
    got = h5py_json("""
        import h5py, json, sys
        with h5py.File(sys.argv[1], "r") as f:
            print(json.dumps([list(f), int(f["g"].attrs["answer"])]))
    """, tmp_path / "img.h5")
    assert got == [["g"], 42]


def test_h5py_image_opens_here(tmp_path):
    out = tmp_path / "h5py-image.bin"
    run_h5py("""
        import h5py, io, sys
        bio = io.BytesIO()
        with h5py.File(bio, "w") as f:
            f.create_group("made_by_h5py").attrs["x"] = 1.25
        open(sys.argv[1], "wb").write(bio.getvalue())
    """, out)
    image = out.read_bytes()
    for mode in ("r", "a", "r+"):
        with open_file("nowhere.h5", mode, DRIVER="H5FD_CORE", DRIVER_CORE_IMAGE=image,
                       DRIVER_CORE_BACKING_STORE=0) as f:
            assert f._v_new is False
            assert f.get_node_attr("/made_by_h5py", "x") == 1.25
            if mode != "r":
                f.create_group("/", "added")
                image2 = f.get_file_image()
    assert not os.path.exists("nowhere.h5")
    # The image handed in stays unchanged; the new one holds both groups.
    with open_file("again.h5", "r", DRIVER="H5FD_CORE", DRIVER_CORE_IMAGE=image2,
                   DRIVER_CORE_BACKING_STORE=0) as f:
        assert sorted(n._v_name for n in f.list_nodes("/")) == ["added", "made_by_h5py"]


def test_image_with_other_driver_warns_and_counts_as_existing(tmp_path):
    path = tmp_path / "f.h5"
    open_file(path, "w").close()
    with pytest.warns(UserWarning, match="The DRIVER_CORE_IMAGE parameter will be ignored by the 'H5FD_SEC2' driver"):
        f = open_file(path, "a", DRIVER="H5FD_SEC2", DRIVER_CORE_IMAGE=b"junk")
    assert f._v_new is False
    f.close()


def test_core_with_backing_store_writes_file(tmp_path):
    path = tmp_path / "core.h5"
    with open_file(path, "w", DRIVER="H5FD_CORE", DRIVER_CORE_BACKING_STORE=1) as f:
        f.create_group("/", "kept")
    with open_file(path, "r") as f:
        assert [n._v_name for n in f.list_nodes("/")] == ["kept"]


# ---------------------------------------------------------------- caches


def test_chunk_cache_and_metadata_cache_values(tmp_path):
    path = tmp_path / "c.h5"
    with open_file(path, "w", CHUNK_CACHE_NELMTS=0, CHUNK_CACHE_SIZE=0, CHUNK_CACHE_PREEMPT=1.0,
                   METADATA_CACHE_SIZE=2 * 1024 * 1024) as f:
        f.create_group("/", "g")
    for key, value, exc in [("CHUNK_CACHE_SIZE", -5, OverflowError),
                            ("METADATA_CACHE_SIZE", -5, OverflowError),
                            ("CHUNK_CACHE_PREEMPT", "high", TypeError)]:
        with pytest.raises(exc):
            raw_open(tmp_path / ("x%s.h5" % key), "w", **{key: value})


def test_failing_set_cache_is_reported(tmp_path):
    # HDF5 refuses a preemption policy outside [0, 1].
    f = RawFile()
    with pytest.raises(HDF5ExtError, match="chunk cache"):
        f._g_new(tmp_path / "x.h5", "w", **params(CHUNK_CACHE_PREEMPT=1.5))
    assert f._get_file_id() == 0 and not (tmp_path / "x.h5").exists()


# ---------------------------------------------------------------- queries and closing


def test_queries(tmp_path):
    path = tmp_path / "q.h5"
    f = raw_open(path, "w")
    fid = f._get_file_id()
    assert fid > 0
    assert os.fstat(f.fileno()).st_ino == os.stat(path).st_ino
    f._flush_file(0)
    f._flush_file(scope=1)
    with pytest.raises(OverflowError, match="can't convert negative value to enum H5F_scope_t"):
        f._flush_file(-1)
    with pytest.raises(OverflowError, match="value too large to convert to enum H5F_scope_t"):
        f._flush_file(2**32)
    assert f.get_filesize() == os.path.getsize(path) > 0  # flushed above: HDF5 and the disk agree
    f._close_file()
    assert f._get_file_id() == 0
    with pytest.raises(HDF5ExtError, match=r"Problems getting file descriptor for file ``.*q.h5``"):
        f.fileno()
    with pytest.raises(HDF5ExtError, match="Unable to retrieve the HDF5 file size"):
        f.get_filesize()
    f._flush_file(1)  # also on a closed object


def test_close_twice_closes_nothing_twice(tmp_path):
    path = tmp_path / "c2.h5"
    before = open_object_count()
    f = raw_open(path, "w")
    # An identifier opened by someone else after the close must survive a second close.
    f._close_file()
    other = raw_open(tmp_path / "other.h5", "w")
    f._close_file()
    f._close_file()
    assert other.get_filesize() > 0
    other._close_file()
    del f, other
    gc.collect()
    assert open_object_count() == before


def test_dropping_open_file_closes_it(tmp_path):
    path = tmp_path / "drop.h5"
    before = open_object_count()
    f = raw_open(path, "w")
    assert open_object_count() == before + 1
    del f
    gc.collect()
    assert open_object_count() == before
    raw_open(path, "w")._close_file()  # can be created again


def test_dropping_open_python_file_closes_its_groups(tmp_path):
    gc.collect()
    before = open_object_count()
    f = open_file(tmp_path / "x.h5", "w")
    f.create_group("/a", "b", createparents=True)
    assert open_object_count() > before
    del f
    gc.collect()
    assert open_object_count() == before


def test_fileno_stdio_and_second_open(tmp_path):
    path = tmp_path / "s.h5"
    f = raw_open(path, "w", DRIVER="H5FD_STDIO")
    assert os.fstat(f.fileno()).st_ino == os.stat(path).st_ino
    with pytest.raises(ValueError, match="already holds an open file"):
        f._g_new(tmp_path / "other.h5", "w", **params())
    assert not (tmp_path / "other.h5").exists()
    f._close_file()


def test_python_layer_close_is_idempotent(tmp_path):
    f = open_file(tmp_path / "x.h5", "w")
    f.create_group("/", "a")
    f.close()
    f.close()
    assert not f.isopen


def test_open_close_10000_times_leaks_nothing(tmp_path):
    path = tmp_path / "many.h5"
    with open_file(path, "w") as f:
        g = f.create_group("/", "g")
        g._v_attrs["a"] = np.arange(3)
    gc.collect()
    ids_before = open_object_count()

    def cycle():
        f = open_file(path, "r")
        f.get_node("/g")._v_attrs["a"]
        f.close()

    for _ in range(200):  # warm-up: caches, allocator pools
        cycle()
    gc.collect()
    rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for _ in range(10000):
        cycle()
    gc.collect()
    assert open_object_count() == ids_before
    rss_growth_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss_before
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):  # ASan keeps freed memory aside
        assert rss_growth_kb < 8 * 1024
