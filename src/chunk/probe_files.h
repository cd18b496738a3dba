// Files held in memory only, for the probes of how the loaded HDF5 behaves and for scratch
// use: names unique in the process.
#pragma once

#include <hdf5.h>

namespace vx {

// The name of a file held in memory only, for one probe or scratch use (`purpose`): unique in
// the process (its id, this copy of the helpers, and a count of the names made here), since
// HDF5 makes a file of a name already open in no way, and a probe that cannot make its file
// learns nothing.
struct InMemoryFileName {
    explicit InMemoryFileName(const char* purpose) noexcept;
    char text[160];
};

// A dataset of 16 bytes in chunks of 8 with the shuffle filter, in a file held in memory only
// (open until the dataset is closed, named for `purpose`): what the probes of how the loaded
// HDF5 behaves write and query.  H5I_INVALID_HID when it could not be made; a probe then
// answers on the safe side.
hid_t make_probe_dataset(const char* purpose) noexcept;

}  // namespace vx
