// Table reads from the file's bytes: the rows of a table stored without filters, in a file
// open for reading only, are read by a slice reader (vx::ArrayReader, the one array nodes
// keep) straight from the file into the caller's buffer, not through HDF5's chunk cache.
#include "internal.h"

#include <memory>
#include <new>
#include <unordered_map>

#include "array_reader.h"

namespace vx::rowcore {

namespace {

struct TableReader {
    hid_t dataset_id = -1;  // the dataset the decision below was taken for
    bool usable = false;
    std::shared_ptr<vx::ArrayReader> reader;
};

// The readers of the Table objects that read, by object: kept out of the object's layout.
// Touched with the interpreter lock held only; a read holds its own reference to the reader
// while it runs without the lock.
std::unordered_map<const void*, TableReader>& readers() {
    static auto* map = new std::unordered_map<const void*, TableReader>();
    return *map;
}

// Whether the rows of `t` can be read from the file's bytes: a file open for reading only
// (nothing changes the stored rows meanwhile), a dataset stored without filters, and records
// in memory as they are stored, of fixed size.
bool usable(TableObject* t) {
    ErrorPrintingSuspended quiet;
    const hid_t dset = t->leaf.dataset_id;
    Hid file(H5Iget_file_id(dset));
    unsigned intent = 0;
    if (!file || H5Fget_intent(file, &intent) < 0 || (intent & H5F_ACC_RDWR)) return false;
    Hid dcpl(H5Dget_create_plist(dset));
    if (!dcpl || H5Pget_nfilters(dcpl) != 0) return false;
    Hid stored(H5Dget_type(dset));
    if (!stored || H5Tequal(stored, t->leaf.type_id) <= 0) return false;
    if (H5Tdetect_class(t->leaf.type_id, H5T_VLEN) != 0 ||
        H5Tdetect_class(t->leaf.type_id, H5T_REFERENCE) != 0)
        return false;
    H5Eclear2(H5E_DEFAULT);
    return true;
}

}  // namespace

std::shared_ptr<vx::ArrayReader> table_reader(PyObject* self) {
    TableObject* t = as_table(self);
    if (t->leaf.dataset_id < 0 || t->blosc2_support_read) return nullptr;
    try {
        TableReader& r = readers()[self];
        if (r.dataset_id != t->leaf.dataset_id) {
            if (r.reader) r.reader->retire();
            r = TableReader{};
            r.dataset_id = t->leaf.dataset_id;
            r.usable = usable(t);
            if (r.usable) r.reader = std::make_shared<vx::ArrayReader>();
        }
        return r.usable ? r.reader : nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;  // read through HDF5
    }
}

void drop_table_reader(PyObject* self) noexcept {
    auto& map = readers();
    auto it = map.find(self);
    if (it == map.end()) return;
    if (it->second.reader) it->second.reader->retire();
    map.erase(it);
}

}  // namespace vx::rowcore
