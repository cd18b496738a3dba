"""Damaged files: mutants of small files with every node kind and filter, each read whole in a
child process with a time limit (tests/corrupt/campaign.py runs the large campaigns).

Damage to stored chunks and attribute values must give a Python exception or the right data
(different data only where nothing in the file checks it), never a signal or a hang in this
package's code.  Damage to HDF5's own metadata can crash HDF5 1.10.8 itself; never a frame of
this package's code.
"""
import os
import signal
import sys
import warnings

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "corrupt"))

import campaign  # noqa: E402
import seeds  # noqa: E402

DATA_PER_SEED = 40
METADATA_PER_SEED = 5
INDEX_MUTANTS = 80
SEEDS = sorted(list(seeds.FILTERS) + [seeds.KINDS, seeds.TABLES])


@pytest.fixture(scope="module")
def seedmap(tmp_path_factory):
    return campaign.make_seeds(str(tmp_path_factory.mktemp("seeds")))


@pytest.fixture(scope="module")
def data_records(seedmap, tmp_path_factory):
    return campaign.run(seedmap, "data", DATA_PER_SEED * len(seedmap), rngseed=0, jobs=2,
                        timeout=20.0, workdir=str(tmp_path_factory.mktemp("data")))


def _describe(m):
    what = "%s %s %s@%d+%d" % (m["op"], m["kind"], m["target"], m["offset"], m["length"])
    if m["outcome"] == "signal":
        sig = (m.get("sanitizer") or (signal.Signals(m["signal"]).name if m.get("signal") else None)
               or "exit %s" % m.get("exit"))
        return "%s: %s in %s (%s)\n%s" % (what, sig, m.get("frame"), m.get("library"),
                                          (m.get("stderr") or "")[-1500:])
    if m["outcome"] == "hang":
        return "%s: hang in %s (%s)" % (what, m.get("frame"), m.get("library"))
    if m["outcome"] == "outside":
        return "%s: rows outside the table from %s" % (what, m.get("answers"))
    return "%s: different data in %s" % (what, m["changed"][:5])


def test_seeds_cover_every_filter_and_node_kind(seedmap):
    assert sorted(seedmap) == SEEDS
    for name, seed in seedmap.items():
        assert seed.chunks and seed.attrs and seed.meta, name
    kinds = seedmap[seeds.KINDS]
    assert {"/group/sub/chunked", "/group/sub/extendable"} <= {c[0] for c in kinds.chunks}
    assert any(a[0].startswith("row:/group/texts") for a in kinds.attrs)
    # Tables, their index arrays and the arrays read from the file's bytes are damaged too.
    tables = {c[0] for c in seedmap[seeds.TABLES].chunks}
    assert {"/plain", "/packed", "/raw", "/small_blocks"} <= tables
    assert any(name.startswith("/_i_plain/id/") for name in tables)
    # An index with full slices: every one of its arrays holds chunks.
    assert {"/_i_packed/id/" + a for a in ("sorted", "indices", "ranges", "bounds", "sortedLR",
                                           "indicesLR")} <= tables


@pytest.mark.parametrize("seed", SEEDS)
def test_damaged_chunks_and_attributes(data_records, seedmap, seed):
    mine = [m for m in data_records if m["seed"] == seed]
    assert len(mine) == DATA_PER_SEED
    # HDF5's own faults (its deflate filter copies a whole chunk out of a short stream's
    # output: an over-read only the sanitizer build sees) are counted, not ours to mend.
    crashed = [m for m in mine if m["outcome"] in ("signal", "hang") and campaign.is_ours(m)]
    assert not crashed, "\n".join(_describe(m) for m in crashed)
    unchecked = [m for m in mine if m["outcome"] == "outside" or
                 (m["outcome"] == "silent" and not campaign.allowed_silent(m, seedmap))]
    assert not unchecked, "\n".join(_describe(m) for m in unchecked)
    # The mutants do reach the readers: most damage to a chunk shows.
    chunk = [m for m in mine if m["kind"] == "chunk"]
    assert sum(m["outcome"] != "correct" for m in chunk) >= len(chunk) // 2


def test_damaged_index_arrays_never_answer_rows_outside_the_table(seedmap, tmp_path):
    # Damage to the index arrays' data only: row numbers, sorted values, ranges and bounds.
    records = campaign.run(seedmap, "data", INDEX_MUTANTS, rngseed=0, jobs=2, timeout=20.0,
                           workdir=str(tmp_path), only="/_i_")
    assert len(records) == INDEX_MUTANTS and {m["seed"] for m in records} == {seeds.TABLES}
    assert {m["target"].rsplit("/", 1)[1] for m in records} >= {"indices", "indicesLR", "sorted"}
    bad = [m for m in records if m["outcome"] in ("outside", "signal", "hang")]
    assert not bad, "\n".join(_describe(m) for m in bad)
    # The damage reaches the queries: many answers change or raise.
    assert sum(m["outcome"] != "correct" for m in records) >= INDEX_MUTANTS // 4


def test_checked_filters_turn_damage_into_errors(data_records, seedmap):
    checked = [m for m in data_records if m["kind"] == "chunk" and m["seed"] in seeds.CHECKED
               and m["op"] in ("flip", "zero", "rand", "trunc")]
    assert checked and {m["outcome"] for m in checked} <= {"exception", "correct"}


def test_damaged_metadata_crashes_no_frame_of_ours(seedmap, tmp_path):
    records = campaign.run(seedmap, "metadata", METADATA_PER_SEED * len(seedmap), rngseed=0,
                           jobs=2, timeout=20.0, workdir=str(tmp_path))
    assert len(records) == METADATA_PER_SEED * len(seedmap)
    crashed = [m for m in records if m["outcome"] in ("signal", "hang")]
    ours = [m for m in crashed if m.get("owner") == "vellix" or m.get("allocated_by") == "vellix"]
    assert not ours, "\n".join(_describe(m) for m in ours)
    # A crash gdb could not place (no gdb, no core file, and it did not come again under gdb)
    # is told, not failed: HDF5's own crashes here depend on what its heap held.
    unplaced = [m for m in crashed if m.get("owner") in (None, "unknown")]
    if unplaced:
        warnings.warn("%d metadata mutants crashed at a frame gdb could not name:\n%s"
                      % (len(unplaced), "\n".join(_describe(m) for m in unplaced)))


# A sanitizer's report of a fault, built from its frames as GCC 12's runtime prints them;
# GCC 14's appends " (BuildId: <hex>)" to every frame located in a module.
_HDF5 = "/usr/lib/x86_64-linux-gnu/libhdf5_serial.so.310"
_OURS = os.path.join(campaign.ROOT, "src", "array.cpp")


def _report(fault, alloc, build_id):
    def frames(lines):
        out = []
        for i, (func, where) in enumerate(lines):
            located = "%s:%d:%d" % (where, 32, 7) if where.endswith((".cpp", ".h")) else \
                "(%s+0x%x)%s" % (where, 0x1151 + i, " (BuildId: 5a3c79c5dd99004)" if build_id else "")
            out.append("    #%d 0x7fabc0a%05x%s %s" % (i, i, " in " + func if func else " ", located))
        return "\n".join(out)
    return ("==1==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x502000000020\n"
            "READ of size 8 at 0x502000000020 thread T0\n%s\n\n"
            "0x502000000020 is located 0 bytes after 16-byte region\n"
            "allocated by thread T0 here:\n%s\n\nSUMMARY: AddressSanitizer: heap-buffer-overflow\n"
            % (frames(fault), frames(alloc)))


_INTERCEPTED = ("memcpy", "/lib/x86_64-linux-gnu/libasan.so.8")
_MALLOC = ("malloc", "/lib/x86_64-linux-gnu/libasan.so.8")
# A vector's storage: operator new, then the standard library's allocator and vector inlined
# into the function that made the vector.
_VECTOR = [("operator new(unsigned long)", "../../../../src/libsanitizer/asan/asan_new_delete.cpp"),
           ("std::__new_allocator<unsigned char>::allocate(unsigned long, void const*)",
            "/usr/include/c++/12/bits/new_allocator.h"),
           ("std::allocator_traits<std::allocator<unsigned char> >::allocate("
            "std::allocator<unsigned char>&, unsigned long)", "/usr/include/c++/12/bits/alloc_traits.h"),
           ("std::vector<unsigned char, std::allocator<unsigned char> >::vector(unsigned long, "
            "std::allocator<unsigned char> const&)", "/usr/include/c++/12/bits/stl_vector.h")]


@pytest.mark.parametrize("build_id", [False, True], ids=["gcc12", "gcc14"])
@pytest.mark.parametrize("fault, alloc, owners", [
    # HDF5 faults inside a function its library names, or one a stripped library does not
    # (HDF5 1.14 exports none of its internal functions): HDF5's, not the caller's.
    ([_INTERCEPTED, ("H5VM_memcpyvv", _HDF5), ("H5ARRAYread", _OURS)],
     [_MALLOC, ("H5FL_blk_malloc", _HDF5)], ("H5VM_memcpyvv", "hdf5", "hdf5")),
    ([_INTERCEPTED, (None, _HDF5), ("H5ARRAYread", _OURS)],
     [_MALLOC, (None, _HDF5), ("H5ARRAYread", _OURS)], ("??", "hdf5", "hdf5")),
    # Our own code faulting over a block HDF5 handed over.
    ([_INTERCEPTED, ("H5ARRAYread", _OURS), (None, _HDF5)],
     [_MALLOC, ("H5MM_malloc", _HDF5)], ("H5ARRAYread", "vellix", "hdf5")),
    # HDF5 overrunning a vector of ours: the vector's maker sized it, not the allocator.
    ([_INTERCEPTED, ("H5VM_memcpyvv", _HDF5), ("H5ARRAYread", _OURS)],
     _VECTOR + [("H5ARRAYread", _OURS)], ("H5VM_memcpyvv", "hdf5", "vellix")),
    # ... and our own code overrunning it inside the standard library's copy.
    ([_INTERCEPTED, ("std::copy<unsigned char const*, unsigned char*>(unsigned char const*, "
                     "unsigned char const*, unsigned char*)", "/usr/include/c++/14/bits/stl_algobase.h"),
      ("H5ARRAYread", _OURS)], _VECTOR + [(None, _HDF5)], ("H5ARRAYread", "vellix", "hdf5")),
])
def test_sanitizer_frames_name_the_faulting_library(fault, alloc, owners, build_id):
    kind, frame, allocated = campaign.sanitizer_frames(_report(fault, alloc, build_id))
    assert kind == "heap-buffer-overflow"
    assert (frame[0], campaign.frame_owner(*frame), campaign.frame_owner(*allocated)) == owners


@pytest.mark.parametrize("build_id", [False, True], ids=["gcc12", "gcc14"])
def test_sanitizer_frames_in_a_checkout_whose_path_has_a_space(monkeypatch, build_id):
    root = "/home/me/my projects/vellix"
    monkeypatch.setattr(campaign, "ROOT", root)
    source = root + "/src/array.cpp"
    module = root + "/build-asan/vellix/nodecore.cpython-311-x86_64-linux-gnu.so"
    report = _report([_INTERCEPTED, ("H5ARRAYread", source), (None, _HDF5)],
                     [_MALLOC, (None, module), ("H5MM_malloc", _HDF5)], build_id)
    kind, frame, allocated = campaign.sanitizer_frames(report)
    assert kind == "heap-buffer-overflow"
    assert (frame, allocated) == (("H5ARRAYread", source + ":32:7"), ("??", module))
    assert (campaign.frame_owner(*frame), campaign.frame_owner(*allocated)) == ("vellix", "vellix")
