// Table reads from the file's bytes: the rows of a table stored without filters, or deflated
// (decoded by the reader from the stored bytes), in a file open for reading only, are read by
// the slice reader arrays keep (vx::ArrayReader) straight from the file into the caller's
// buffer, not through HDF5's chunk cache, wherever that reader reads from the file's bytes
// (contiguous tables; chunked ones wherever it locates their chunks: any number through the
// chunk index read from the file's bytes, else through HDF5 every chunk on 1.14 and up to a
// thousand on 1.10); elsewhere it has HDF5 read the rows in one call.  Never H5Dread_chunk: for chunks without filters it copies what the chunk index
// records, which a damaged file may make larger than a chunk.
#include "internal.h"

#include <memory>
#include <new>
#include <unordered_map>

#include "chunk/write_check.h"
#include "chunk/read_check.h"

namespace vx::rowcore {

namespace {

struct TableReader {
    hid_t dataset_id = -1;                    // the dataset the choice below was made for
    std::shared_ptr<vx::ArrayReader> reader;  // null: read through HDF5
};

// The readers of the Table objects that read, by object: kept out of the object's layout.
// Touched with the interpreter lock held only; a read holds its own reference to the reader
// while it runs without the lock.
std::unordered_map<const void*, TableReader>& readers() {
    static auto* map = new std::unordered_map<const void*, TableReader>();
    return *map;
}

// Whether the filters of `dcpl` are none, or only HDF5's deflate and shuffle (which the slice
// reader decodes itself where it reads the chunk index from the file's bytes, and otherwise
// has HDF5 read, as the table would).
bool read_by_slices(hid_t dcpl) {
    const int n = H5Pget_nfilters(dcpl);
    if (n < 0 || n > 2) return false;
    bool deflate = n == 0;
    for (int i = 0; i < n; ++i) {
        unsigned flags = 0;
        size_t nvalues = 0;
        const H5Z_filter_t id = H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &nvalues,
                                               nullptr, 0, nullptr, nullptr);
        if (id == H5Z_FILTER_DEFLATE) deflate = true;
        else if (id != H5Z_FILTER_SHUFFLE) return false;
    }
    return deflate;
}

// Whether the rows of `t` are read by a slice reader: a file open for reading only (nothing
// changes the stored rows meanwhile), a dataset stored without filters or deflated, and
// records in memory as they are stored, of fixed size.
bool plain(TableObject* t) {
    ErrorPrintingSuspended quiet;
    const hid_t dset = t->leaf.dataset_id;
    Hid file(H5Iget_file_id(dset));
    unsigned intent = 0;
    Hid dcpl(file ? H5Dget_create_plist(dset) : H5I_INVALID_HID);
    Hid stored(dcpl ? H5Dget_type(dset) : H5I_INVALID_HID);
    const bool ok = stored && H5Fget_intent(file, &intent) >= 0 && !(intent & H5F_ACC_RDWR) &&
                    read_by_slices(dcpl) && H5Tequal(stored, t->leaf.type_id) > 0 &&
                    H5Tdetect_class(t->leaf.type_id, H5T_VLEN) == 0 &&
                    H5Tdetect_class(t->leaf.type_id, H5T_REFERENCE) == 0;
    H5Eclear2(H5E_DEFAULT);
    return ok;
}

}  // namespace

herr_t read_table_rows(PyObject* self, hsize_t start, hsize_t n, void* data, bool* done) {
    *done = false;
    TableObject* t = as_table(self);
    if (n == 0 || t->leaf.dataset_id < 0 || t->blosc2_support_read) return 0;
    std::shared_ptr<vx::ArrayReader> reader;  // held while the lock is released
    try {
        TableReader& r = readers()[self];
        if (r.dataset_id != t->leaf.dataset_id) {
            if (r.reader) r.reader->retire();
            r = TableReader{};
            r.dataset_id = t->leaf.dataset_id;
            if (plain(t)) r.reader = std::make_shared<vx::ArrayReader>();
        }
        reader = r.reader;
    } catch (const std::bad_alloc&) {
        return 0;  // read through HDF5
    }
    if (!reader) return 0;
    const hsize_t stop = start + n, step = 1;
    herr_t ret;
    {
        GilRelease nogil;
        ret = reader->read_slice(t->leaf.dataset_id, t->leaf.type_id, false, &start, &stop, &step,
                                 data);
    }
    *done = true;
    return ret;
}

int check_rows(TableObject* t, hsize_t start, hsize_t n) noexcept {
    if (n == 0 || t->blosc2_support_read) return 0;
    return vx::check_skipped_filters(t->leaf.dataset_id, 1, &start, nullptr, &n) != 0 ? -1 : 0;
}

void drop_table_reader(PyObject* self) noexcept {
    const hid_t dset = as_table(self)->leaf.dataset_id;
    if (dset >= 0) {
        vx::forget_skipped_filter_check(dset);
        vx::forget_write_checks(dset);
    }
    auto& map = readers();
    auto it = map.find(self);
    if (it == map.end()) return;
    if (it->second.reader) it->second.reader->retire();
    map.erase(it);
}

}  // namespace vx::rowcore
