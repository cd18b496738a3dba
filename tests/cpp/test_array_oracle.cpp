// Writes arrays and variable-length arrays with the helpers into the directory named by
// VX_ARRAY_ORACLE_DIR, with a manifest of how each was made, for tests/test_array_helpers*.py
// to read back with h5py and the codecs' own packages.  Without the variable it skips.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "array.h"
#include "array_opt.h"
#include "vellix/h5handle.h"
#include "test_array_common.h"

namespace {

constexpr const char* kVersion = "2.4";

// Joins the values as a JSON array, so {2, 3} becomes "[2, 3]" and an empty vector becomes "[]".
std::string json_list(const std::vector<hsize_t>& v) {
    std::ostringstream o;
    o << "[";
    for (size_t i = 0; i < v.size(); ++i) o << (i ? ", " : "") << v[i];
    o << "]";
    return o.str();
}

// Describes one dataset to write and its manifest record. An extdim of -1 means the array is
// written whole; otherwise it names the dimension that is grown by appends.
struct Entry {
    std::string name, kind, maker, dtype, complib;
    std::vector<hsize_t> shape, chunk, elem_shape;
    int extdim = -1, level = 0, shuffle = 0, fletcher32 = 0;
    std::string json() const {
        std::ostringstream o;
        // An empty chunk is written as null, which is how contiguous entries appear in the
        // manifest.
        o << "{\"name\": \"" << name << "\", \"kind\": \"" << kind << "\", \"maker\": \"" << maker
          << "\", \"dtype\": \"" << dtype << "\", \"complib\": \"" << complib
          << "\", \"shape\": " << json_list(shape)
          << ", \"chunk\": " << (chunk.empty() ? std::string("null") : json_list(chunk))
          << ", \"elem_shape\": " << json_list(elem_shape) << ", \"extdim\": " << extdim
          << ", \"level\": " << level << ", \"shuffle\": " << shuffle
          << ", \"fletcher32\": " << fletcher32 << "}";
        return o.str();
    }
};

// Elements of the C-order ramp k + 0.25 of `shape` as float64, or k as int32.
std::vector<unsigned char> ramp_bytes(const std::vector<hsize_t>& shape, bool is_int) {
    // With shape {11} and is_int, n is 11 and the buffer holds 44 bytes with values -50 through
    // -40. With shape {7, 9} as float64, it holds 504 bytes.
    const hsize_t n = arrtest::product(shape);
    std::vector<unsigned char> out(n * (is_int ? 4 : 8));
    for (hsize_t k = 0; k < n; ++k) {
        if (is_int) {
            const std::int32_t v = static_cast<std::int32_t>(k) - 50;
            std::memcpy(out.data() + k * 4, &v, 4);
        } else {
            const double v = static_cast<double>(k) + 0.25;
            std::memcpy(out.data() + k * 8, &v, 8);
        }
    }
    return out;
}

// One array: created whole, or (extendable) empty along `extdim` and then appended in blocks.
void write_array(hid_t file, Entry& e) {
    // Any dtype other than "<i4" is written as little-endian float64.
    const bool is_int = e.dtype == "<i4";
    const hid_t type = is_int ? H5T_STD_I32LE : H5T_IEEE_F64LE;
    const int rank = static_cast<int>(e.shape.size());
    const auto data = ramp_bytes(e.shape, is_int);
    // An empty chunk list passes nullptr, which gives the contiguous layout.
    const hsize_t* chunk = e.chunk.empty() ? nullptr : e.chunk.data();
    // Both makers get the same arguments, except that H5ARRAYOmake takes an extra 0 and nullptr
    // after the chunk.
    auto make = [&](const std::vector<hsize_t>& dims, const void* init) -> hid_t {
        if (e.maker == "H5ARRAYOmake")
            return H5ARRAYOmake(file, e.name.c_str(), kVersion, rank, dims.data(), e.extdim, type,
                                chunk, 0, nullptr, e.level, e.complib.c_str(), e.shuffle,
                                e.fletcher32, 1, init);
        return H5ARRAYmake(file, e.name.c_str(), kVersion, rank, dims.data(), e.extdim, type, chunk,
                           nullptr, e.level, e.complib.c_str(), e.shuffle, e.fletcher32, 1, init);
    };
    // A non-extendable array is created with the full ramp as its initial data, and nothing is
    // appended.
    if (e.extdim < 0) {
        vx::Hid d(make(e.shape, data.data()));
        ASSERT_TRUE(d) << e.name;
        return;
    }
    std::vector<hsize_t> dims = e.shape;
    // An extendable array starts with length zero along extdim, and no initial data is passed.
    dims[e.extdim] = 0;
    vx::Hid d(make(dims, nullptr));
    ASSERT_TRUE(d) << e.name;
    const hsize_t total = e.shape[e.extdim];
    // Appends at most 3 slabs at a time. For shape {7, 9} with extdim 1, total is 9, giving blocks
    // of 3, 3 and 3. For shape {11}, the blocks are 3, 3, 3 and 2.
    for (hsize_t at = 0; at < total;) {
        const hsize_t n = std::min<hsize_t>(3, total - at);
        std::vector<hsize_t> start(rank, 0), stop = e.shape, block = e.shape;
        start[e.extdim] = at;
        stop[e.extdim] = at + n;
        block[e.extdim] = n;
        // Cuts the slab at..at+n along extdim from the full ramp, so the stored array ends up
        // equal to the one written whole.
        const auto piece = arrtest::slice_of(data.data(), e.shape, is_int ? 4 : 8, start, stop);
        // dims is passed by pointer, and the check after the loop expects each append to grow it
        // along extdim.
        ASSERT_EQ(
            H5ARRAYappend_records(d, type, rank, dims.data(), block.data(), e.extdim, piece.data()),
            0)
            << e.name;
        at += n;
    }
    // Confirms that the appends brought the extendable dimension back to its full length.
    ASSERT_EQ(dims, e.shape);
}

// Rows: row r holds r % 3 elements (row 0: the one initial element), element k of row r
// holds r * 100 + k in every one of its items; row 2 is rewritten with 4 elements of -1.
void write_vlarray(hid_t file, const Entry& e) {
    const int rank = static_cast<int>(e.elem_shape.size());
    const hsize_t items = arrtest::product(e.elem_shape);
    std::vector<double> first(items, 0.0);
    // The zero-filled first buffer becomes row 0.
    vx::Hid d(H5VLARRAYmake(file, e.name.c_str(), kVersion, rank, e.elem_shape.data(),
                            H5T_IEEE_F64LE, 4, nullptr, e.level, e.complib.c_str(), e.shuffle,
                            e.fletcher32, 1, first.data()));
    ASSERT_TRUE(d) << e.name;
    // For rank 0, each element is a plain double. Otherwise it is a {2, 3} array of doubles, so
    // items is 6.
    vx::Hid elem(rank ? H5Tarray_create2(H5T_NATIVE_DOUBLE, rank, e.elem_shape.data())
                      : H5Tcopy(H5T_NATIVE_DOUBLE));
    vx::Hid mtype(H5Tvlen_create(elem));
    // The row lengths for r from 1 to 6 are 1, 2, 0, 1, 2, 0, so rows 3 and 6 are appended empty.
    // Row 4, for example, holds a single element whose items are all 400.
    for (hsize_t r = 1; r < 7; ++r) {
        const int n = static_cast<int>(r % 3);
        std::vector<double> row(n * items);
        for (int k = 0; k < n; ++k)
            for (hsize_t i = 0; i < items; ++i) row[k * items + i] = r * 100.0 + k;
        ASSERT_EQ(H5VLARRAYappend_records(d, mtype, n, r, row.data()), 1) << e.name;
    }
    std::vector<double> repl(4 * items, -1.0);
    // Row 2 was written with 2 elements and now takes 4. For elem_shape {2, 3}, repl holds 24
    // doubles.
    ASSERT_EQ(H5VLARRAYmodify_records(d, mtype, 2, 4, repl.data()), 1) << e.name;
}

TEST(ArrayOracle, WriteFilesForH5py) {
    const char* dir = std::getenv("VX_ARRAY_ORACLE_DIR");
    // The skip keeps the test harmless in runs that do not produce the oracle files.
    if (dir == nullptr) GTEST_SKIP() << "VX_ARRAY_ORACLE_DIR not set";
    // Filters are registered before any dataset is created with a compressor.
    arrtest::register_all_filters();
    const std::string path = std::string(dir) + "/arrays.h5";
    vx::Hid file = arrtest::create_file(path);
    ASSERT_TRUE(file);

    std::vector<Entry> entries;
    // Both tables are indexed by rank. Rank 0 has an empty shape and no chunk.
    const std::vector<hsize_t> shapes[5] = {{}, {11}, {7, 9}, {5, 6, 7}, {4, 3, 5, 6}};
    const std::vector<hsize_t> chunks[5] = {{}, {4}, {3, 4}, {2, 3, 4}, {2, 2, 3, 4}};
    const struct {
        const char* lib;
        int level, shuffle, f32;
    } pipes[] = {{"zlib", 0, 0, 0},      {"zlib", 4, 1, 1},   {"blosc", 5, 1, 0},
                 {"blosc:lz4", 5, 2, 0}, {"blosc2", 5, 1, 0}, {"blosc2:zstd", 3, 2, 1},
                 {"lzo", 1, 1, 0},       {"bzip2", 9, 0, 1}};
    int n = 0;
    for (int rank = 0; rank <= 4; ++rank) {
        Entry c;
        c.kind = "array";
        c.maker = "H5ARRAYmake";
        // Ranks 1 and 3 use int32, and ranks 0, 2 and 4 use float64.
        c.dtype = rank % 2 ? "<i4" : "<f8";
        c.shape = shapes[rank];
        c.complib = "zlib";  // contiguous arrays get no filters, whatever the settings
        c.level = 5;
        c.shuffle = 1;
        c.fletcher32 = 1;
        c.name = "contig_r" + std::to_string(rank);
        entries.push_back(c);
        // A scalar array cannot be chunked, so rank 0 gets only its contiguous entry.
        if (rank == 0) continue;
        for (const auto& p : pipes) {
            for (const char* maker : {"H5ARRAYmake", "H5ARRAYOmake"}) {
                // Each pipeline and maker pair is written once whole and once extendable along the
                // last dimension. For ranks 1 to 4 this makes 8 × 2 × 2 = 32 entries per rank,
                // named a0 through a127.
                for (int ext : {-1, rank - 1}) {
                    Entry e = c;
                    e.maker = maker;
                    e.chunk = chunks[rank];
                    e.extdim = ext;
                    e.complib = p.lib;
                    e.level = p.level;
                    e.shuffle = p.shuffle;
                    e.fletcher32 = p.f32;
                    e.name = "a" + std::to_string(n++);
                    entries.push_back(e);
                }
            }
        }
    }
    for (const auto& p : pipes) {
        // Pipelines whose library starts with "blosc2" are left out for variable-length arrays.
        // The remaining 6 pipelines times 2 ranks give v128 through v139, because n keeps
        // counting.
        if (std::string(p.lib).rfind("blosc2", 0) == 0) continue;
        for (int rank : {0, 2}) {
            Entry e;
            e.kind = "vlarray";
            e.maker = "H5VLARRAYmake";
            e.dtype = "<f8";
            e.complib = p.lib;
            e.level = p.level;
            e.shuffle = p.shuffle;
            e.fletcher32 = 0;  // HDF5 refuses its mandatory Fletcher-32 on variable-length data
            e.chunk = {4};
            e.shape = {7};
            // Rank 0 leaves elem_shape empty, which makes the elements scalar doubles.
            if (rank) e.elem_shape = {2, 3};
            e.name = "v" + std::to_string(n++);
            entries.push_back(e);
        }
    }

    std::ofstream manifest(std::string(dir) + "/manifest.json");
    manifest << "[\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        // A failed ASSERT inside the helpers returns only from that helper. The loop then
        // continues, and the entry is still written to the manifest.
        Entry& e = entries[i];
        if (e.kind == "array")
            write_array(file, e);
        else
            write_vlarray(file, e);
        // Every record except the last ends with a comma, so the file stays a valid JSON list.
        manifest << "  " << e.json() << (i + 1 < entries.size() ? ",\n" : "\n");
    }
    manifest << "]\n";
}

}  // namespace
