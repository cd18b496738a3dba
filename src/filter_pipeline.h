// The filter pipeline of the datasets made by the array creators (H5ARRAYmake, H5ARRAYOmake)
// and the variable-length-array creator (H5VLARRAYmake): one builder, so the three write the
// same parameter values for the same settings.
#pragma once

#include <cstdint>

#include <hdf5.h>

namespace vx {

// Dataset kind written at parameter value 2 (the filters' set-local callbacks replace it by
// the type size).
enum class DatasetKind : unsigned {
    extendable_array = 2,
    vlarray = 3,
    fixed_array = 4,
};

// What a creator puts at value 1 of the Blosc2 filter, or that it refuses Blosc2.
enum class Blosc2Values {
    refused,         // "blosc2" and "blosc2:<codec>" are not supported (variable-length arrays)
    version_number,  // the object version times 10, like every other filter
    block_size,      // the block size: `blosc2_blocksize`, or computed by libblosc2 when it is 0
};

struct PipelineSettings {
    const char* obversion = nullptr;  // object version text, e.g. "2.4"
    DatasetKind kind = DatasetKind::fixed_array;
    int complevel = 0;
    const char* complib = nullptr;  // "zlib", "blosc", "blosc:<codec>", "blosc2", ...
    int shuffle = 0;                // 0 none; for Blosc and Blosc2 also 2 (bit shuffle)
    int fletcher32 = 0;
    Blosc2Values blosc2 = Blosc2Values::refused;
    std::uint64_t blosc2_blocksize = 0;  // Blosc2Values::block_size only; low 32 bits stored
    // Used to compute a Blosc2 block size: the element type and the chunk shape.
    hid_t type_id = H5I_INVALID_HID;
    int rank = 0;
    const hsize_t* chunkshape = nullptr;
};

// Adds, in this order, HDF5's shuffle (only for compressors other than Blosc and Blosc2,
// which shuffle themselves), the compressor (only for a non-zero level), and Fletcher-32,
// every filter as optional, to the dataset-creation property list `dcpl`, which must be
// chunked already.  A compressor text it does not know (with a non-zero level) prints
// "Compression library not supported" on stderr and fails.  0, or -1 on failure (HDF5's
// message then on its error stack).
herr_t set_filter_pipeline(hid_t dcpl, const PipelineSettings& s);

// c-blosc's number for a codec name, or -1 when the linked c-blosc lacks it.  Lives in its
// own translation unit, since blosc.h and blosc2.h cannot be included together.
int blosc1_compname_to_compcode(const char* compname);

}  // namespace vx

namespace vx {

// What the array creators H5ARRAYmake and H5ARRAYOmake have in common: the dataset with its
// dataspace, chunking, fill value, time tracking and filter pipeline, and the initial write.
struct ArrayCreation {
    hid_t loc_id = H5I_INVALID_HID;
    const char* name = nullptr;
    int rank = 0;
    const hsize_t* dims = nullptr;
    int extdim = -1;                      // negative: no extendable dimension
    hid_t type_id = H5I_INVALID_HID;      // dataset type and memory type of `data`
    const hsize_t* chunkshape = nullptr;  // null: contiguous, no filters
    const void* fill_value = nullptr;
    hbool_t track_times = 1;
    const void* data = nullptr;
    bool quiet_cleanup = false;  // close after a failure with HDF5's error printing suspended
    PipelineSettings pipeline;   // kind, rank, chunk shape and type are filled in here
};

// The settings of H5ARRAYmake and H5ARRAYOmake (whose arguments, in their order, these are)
// that the two creators share; each then sets its Blosc2 values and clean-up.
inline ArrayCreation array_creation(hid_t loc_id, const char* name, const char* obversion, int rank,
                                    const hsize_t* dims, int extdim, hid_t type_id,
                                    const hsize_t* chunkshape, const void* fill_value,
                                    int complevel, const char* complib, int shuffle, int fletcher32,
                                    hbool_t track_times, const void* data) {
    ArrayCreation a;
    a.loc_id = loc_id;
    a.name = name;
    a.rank = rank;
    a.dims = dims;
    a.extdim = extdim;
    a.type_id = type_id;
    a.chunkshape = chunkshape;
    a.fill_value = fill_value;
    a.track_times = track_times;
    a.data = data;
    a.pipeline.obversion = obversion;
    a.pipeline.complevel = complevel;
    a.pipeline.complib = complib;
    a.pipeline.shuffle = shuffle;
    a.pipeline.fletcher32 = fletcher32;
    return a;
}

// Creates the dataset; returns it (the caller closes it) or -1 with everything closed.
hid_t create_array_dataset(const ArrayCreation& a);

}  // namespace vx
