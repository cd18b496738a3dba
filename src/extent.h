// Changing a dataset's extent where HDF5 cannot do it as it stands.
//
// A chunked dataset with filters whose partial edge chunks are stored unfiltered
// (H5Pset_chunk_opts with H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS, written by other programs),
// never written, has a chunk index without an address.  Growing it makes HDF5 look up the
// old edge chunks, which the growth may make whole (and then filtered), in that index: 1.10.8
// reads an index header at the undefined address and crashes, 1.14.5 fails the change.  Once
// any chunk is stored the index exists and both grow such a dataset as any other; so the
// first growth of such a dataset first writes back the one element it reads (its fill value:
// nothing stored changes).
#pragma once

#include <hdf5.h>

namespace vx {

// H5Dset_extent(dataset_id, dims), after the first write described above where the dataset
// needs it.  The dataset's create properties are asked once per dataset identifier (per
// thread), so a dataset without the option pays nothing more on later changes.  Returns a
// negative value, HDF5's error stack kept, when HDF5 fails (the extent is then unchanged).
herr_t change_extent(hid_t dataset_id, const hsize_t* dims) noexcept;

}  // namespace vx
