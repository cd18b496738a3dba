// Counts of the writes made through the helper layer (one copy in the process): what
// readers and checks keep of a dataset is valid while they stay the same.
#pragma once

#include <cstdint>

namespace vx {

// A count of the writes made to datasets through the helper layer in this process (every
// write, append and extent change of the array helpers and write_stored_chunk count, and
// callers writing through HDF5 themselves call note_data_written after they did).  What a
// reader keeps from a dataset (decoded chunks, its extent) is valid only while the count
// stays what it was when the reader took it: read the count before reading the data.
std::uint64_t data_epoch() noexcept;
void note_data_written() noexcept;

// Notes a write (note_data_written) when it goes out of scope: after the write it guards,
// whether that succeeded or not.
struct DataWriteNote {
    DataWriteNote() = default;
    DataWriteNote(const DataWriteNote&) = delete;
    DataWriteNote& operator=(const DataWriteNote&) = delete;
    ~DataWriteNote() { note_data_written(); }
};

// A count of the chunks stored with a filter mask and bytes a caller gave (write_stored_chunk
// with a mask, and callers storing such chunks themselves call note_masked_chunk_written):
// what SkippedFilterCheck keeps is valid while it stays the same.
std::uint64_t masked_chunk_epoch() noexcept;
void note_masked_chunk_written() noexcept;

}  // namespace vx
