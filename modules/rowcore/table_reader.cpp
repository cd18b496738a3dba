// Table reads that skip HDF5's chunk cache: the rows of a table stored without filters, in a
// file open for reading only, go straight into the caller's buffer.  Where chunks can be
// located in one walk of the chunk index (HDF5 1.14), and for contiguous tables, the slice
// reader arrays keep (vx::ArrayReader) reads them from the file's bytes; otherwise (1.10,
// whose per-chunk address lookup walks the index from its start) each chunk the range covers
// whole is read by H5Dread_chunk into its place, and the ends of the range through HDF5.
#include "internal.h"

#include <atomic>
#include <memory>
#include <new>
#include <unordered_map>

#include "file_bytes.h"

namespace vx::rowcore {

namespace {

enum class Way { hdf5, reader, chunks };

std::atomic<std::uint64_t> g_chunks_read{0};  // by H5Dread_chunk, since the process started

struct TableReader {
    hid_t dataset_id = -1;  // the dataset the choice below was made for
    Way way = Way::hdf5;
    hsize_t chunkrows = 0;  // Way::chunks: rows per chunk
    size_t rowsize = 0;     // and bytes per row
    std::shared_ptr<vx::ArrayReader> reader;
};

// The readers of the Table objects that read, by object: kept out of the object's layout.
// Touched with the interpreter lock held only; a read holds its own reference to the reader
// while it runs without the lock.
std::unordered_map<const void*, TableReader>& readers() {
    static auto* map = new std::unordered_map<const void*, TableReader>();
    return *map;
}

// How the rows of `t` are read: around the chunk cache for a file open for reading only
// (nothing changes the stored rows meanwhile), a dataset stored without filters, and records
// in memory as they are stored, of fixed size; through HDF5 otherwise.
void choose(TableObject* t, TableReader& r) {
    ErrorPrintingSuspended quiet;
    const hid_t dset = t->leaf.dataset_id;
    Hid file(H5Iget_file_id(dset));
    unsigned intent = 0;
    Hid dcpl(file ? H5Dget_create_plist(dset) : H5I_INVALID_HID);
    Hid stored(dcpl ? H5Dget_type(dset) : H5I_INVALID_HID);
    const bool plain = stored && H5Fget_intent(file, &intent) >= 0 && !(intent & H5F_ACC_RDWR) &&
                       H5Pget_nfilters(dcpl) == 0 && H5Tequal(stored, t->leaf.type_id) > 0 &&
                       H5Tdetect_class(t->leaf.type_id, H5T_VLEN) == 0 &&
                       H5Tdetect_class(t->leaf.type_id, H5T_REFERENCE) == 0;
    const size_t rowsize = plain ? H5Tget_size(t->leaf.type_id) : 0;
    const H5D_layout_t layout = plain && rowsize ? H5Pget_layout(dcpl) : H5D_LAYOUT_ERROR;
    hsize_t chunkrows = 0;
    if (layout == H5D_CONTIGUOUS || (layout == H5D_CHUNKED && vx::ChunkLocations::walks())) {
        r.way = Way::reader;
        r.reader = std::make_shared<vx::ArrayReader>();
    } else if (layout == H5D_CHUNKED && H5Pget_chunk(dcpl, 1, &chunkrows) == 1 && chunkrows > 0) {
        r.way = Way::chunks;
        r.chunkrows = chunkrows;
        r.rowsize = rowsize;
    }
    H5Eclear2(H5E_DEFAULT);
}

// Rows [start, start + n) through HDF5 (a hyperslab).  0/-1.
herr_t read_range_hdf5(hid_t dset, hid_t type, hsize_t start, hsize_t n, char* out) {
    if (n == 0) return 0;
    Hid space(H5Dget_space(dset));
    if (!space || H5Sselect_hyperslab(space, H5S_SELECT_SET, &start, nullptr, &n, nullptr) < 0)
        return -1;
    Hid mem(H5Screate_simple(1, &n, nullptr));
    if (!mem) return -1;
    return H5Dread(dset, type, mem, space, H5P_DEFAULT, out) < 0 ? -1 : 0;
}

// Rows [start, start + n) of a table read by chunks (Way::chunks): each chunk the range
// covers whole straight into its place, the partly covered ones at the ends through HDF5.
// 0, 1 when a chunk could not be read so (not stored: the caller reads through HDF5), -1.
herr_t read_by_chunks(const TableReader& r, hid_t dset, hid_t type, hsize_t start, hsize_t n,
                      char* out) {
    const hsize_t cr = r.chunkrows, end = start + n;
    hsize_t whole0 = (start + cr - 1) / cr * cr;  // the first row of the first whole chunk
    const hsize_t whole1 = end / cr * cr;          // the row after the last whole chunk
    if (whole0 >= whole1) return read_range_hdf5(dset, type, start, n, out);
    if (read_range_hdf5(dset, type, start, whole0 - start, out) < 0) return -1;
    for (hsize_t c = whole0; c < whole1; c += cr) {
        uint32_t mask = 0;
        hsize_t offset = c;
        if (H5Dread_chunk(dset, H5P_DEFAULT, &offset, &mask, out + (c - start) * r.rowsize) < 0)
            return 1;
        g_chunks_read.fetch_add(1, std::memory_order_relaxed);
    }
    return read_range_hdf5(dset, type, whole1, end - whole1, out + (whole1 - start) * r.rowsize);
}

}  // namespace

herr_t read_table_rows(PyObject* self, hsize_t start, hsize_t n, void* data, bool* done) {
    *done = false;
    TableObject* t = as_table(self);
    if (n == 0 || t->leaf.dataset_id < 0 || t->blosc2_support_read) return 0;
    TableReader copy;
    try {
        TableReader& r = readers()[self];
        if (r.dataset_id != t->leaf.dataset_id) {
            if (r.reader) r.reader->retire();
            r = TableReader{};
            r.dataset_id = t->leaf.dataset_id;
            choose(t, r);
        }
        copy = r;  // holds the reader while the lock is released
    } catch (const std::bad_alloc&) {
        return 0;  // read through HDF5
    }
    if (copy.way == Way::hdf5) return 0;
    herr_t ret;
    {
        GilRelease nogil;
        if (copy.way == Way::reader) {
            const hsize_t stop = start + n, step = 1;
            ret = copy.reader->read_slice(t->leaf.dataset_id, t->leaf.type_id, false, &start,
                                          &stop, &step, data);
        } else {
            ErrorPrintingSuspended quiet;
            ret = read_by_chunks(copy, t->leaf.dataset_id, t->leaf.type_id, start, n,
                                 static_cast<char*>(data));
            if (ret == 1) {
                H5Eclear2(H5E_DEFAULT);
                return 0;  // read through HDF5
            }
        }
    }
    *done = true;
    return ret;
}

std::uint64_t table_chunks_read() noexcept {
    return g_chunks_read.load(std::memory_order_relaxed);
}

void drop_table_reader(PyObject* self) noexcept {
    auto& map = readers();
    auto it = map.find(self);
    if (it == map.end()) return;
    if (it->second.reader) it->second.reader->retire();
    map.erase(it);
}

}  // namespace vx::rowcore
