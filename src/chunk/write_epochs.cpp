/*
 * Two process-wide counters, one for data writes and one for chunks stored with a caller's mask:
 * what is kept from a dataset stays valid only while the relevant count is unchanged.
 */
#include "chunk/write_epochs.h"

#include <atomic>

namespace vx {

namespace {
std::atomic<std::uint64_t> g_data_epoch{0};
}  // namespace

std::uint64_t data_epoch() noexcept {
    return g_data_epoch.load(std::memory_order_acquire);
}

void note_data_written() noexcept {
    // The release half lets a reader whose acquire load sees the new count also see what was done
    // before it was bumped.
    g_data_epoch.fetch_add(1, std::memory_order_acq_rel);
}

namespace {
std::atomic<std::uint64_t> g_masked_epoch{0};
}

std::uint64_t masked_chunk_epoch() noexcept {
    return g_masked_epoch.load(std::memory_order_acquire);
}

void note_masked_chunk_written() noexcept {
    g_masked_epoch.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace vx
