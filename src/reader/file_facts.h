// What the array reader knows of a file, shared by the readers of all its nodes.
#pragma once

#include <cstddef>

#include <hdf5.h>

#include "chunk/locations.h"

namespace vx::reader {

// What a reader needs to know of a dataset's file, found once per file (file_reads.cpp):
// whether it can be read directly and how (open_direct_file), and the chunk-cache size it
// was opened with.  Readers of every node of a file share it: each node's first read would
// otherwise copy the file's property lists again.
struct FileFacts {
    bool direct = false;
    vx::DirectFile file;
    size_t cache_bytes = 0;
};
// The facts of the file of `dataset_id`; false when HDF5 could not tell which file it is.
bool file_facts(hid_t dataset_id, FileFacts& out);

}  // namespace vx::reader
