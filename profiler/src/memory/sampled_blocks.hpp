// The addresses of the live sampled heap blocks, so a release knows whether a
// block was sampled without asking the state thread. Lookups take no lock and
// no atomic read-modify-write; changes (a sampled request, the release of a
// sampled block) are serialised by a small lock. Allocates through mmap only,
// so it may run inside the allocator.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace brennovar::memory::sampled_blocks {

// Open table of fixed buckets: an address lives in the one bucket its hash
// names, so a removal simply empties its slot and no lookup ever walks past
// it. A full bucket or a table a quarter full doubles the table; readers that
// still hold the old one see every address the old one had, so a table
// replaced is kept mapped (the tables together stay below twice the current one).
struct Table {
    static constexpr std::size_t SLOTS_PER_BUCKET = 8;
    std::size_t bucket_bits;
    std::size_t live;
    struct alignas(64) Bucket {
        std::atomic<std::uintptr_t> slots[SLOTS_PER_BUCKET];
    };
    Bucket buckets[1];  // 1 << bucket_bits of them

    [[gnu::always_inline]] const Bucket& bucket_of(std::uintptr_t address) const {
        return buckets[(address * 0x9E3779B97F4A7C15ull) >> (64 - bucket_bits)];
    }
    [[gnu::always_inline]] Bucket& bucket_of(std::uintptr_t address) {
        return buckets[(address * 0x9E3779B97F4A7C15ull) >> (64 - bucket_bits)];
    }
};

extern constinit std::atomic<Table*> TABLE;
// Set for good once a sampled block could not be recorded (no memory for the
// table): from then on every block that passes the filter counts as possibly sampled.
extern constinit std::atomic<bool> SOME_UNRECORDED;

// A counting filter in front of the table: how many recorded blocks hash to
// each slot. Every release reads one slot of it, which stays in cache, and
// looks in the table only when the slot is not zero. A slot at the maximum
// stays there (an unrecorded block's slot is set to it).
inline constexpr unsigned FILTER_BITS = 12;
inline constexpr std::uint16_t FILTER_STUCK = 0xFFFF;
extern constinit std::atomic<std::uint16_t> FILTER[std::size_t{1} << FILTER_BITS];
[[gnu::always_inline]] inline std::size_t filter_slot(std::uintptr_t address) {
    return ((address >> 4) * 0xD6E8FEB86659FD93ull) >> (64 - FILTER_BITS);
}
// False when `address` is surely not a live sampled block; under the same
// ordering as contains().
[[gnu::always_inline]] inline bool may_contain(std::uintptr_t address) {
    return FILTER[filter_slot(address)].load(std::memory_order_relaxed) != 0;
}

// Whether `address` is a live sampled block. A block inserted before the
// caller got hold of its address is always found; a block removed a moment
// ago may still be found by a caller that raced with a table growth.
[[gnu::always_inline]] inline bool contains(std::uintptr_t address) {
    const Table* t = TABLE.load(std::memory_order_acquire);
    if (t == nullptr) [[likely]]
        return SOME_UNRECORDED.load(std::memory_order_relaxed);
    const Table::Bucket& b = t->bucket_of(address);
    for (const auto& slot : b.slots)
        if (slot.load(std::memory_order_relaxed) == address) return true;
    return SOME_UNRECORDED.load(std::memory_order_relaxed);
}

// Records a sampled block (or sets SOME_UNRECORDED when out of memory).
void insert(std::uintptr_t address);
// Forgets a block; answers whether it was recorded.
bool remove(std::uintptr_t address);
// Live addresses recorded (for tests).
std::size_t size();

// In a forked child: the lock may have been held by a thread that is not there.
void reinitialize_after_fork();

}  // namespace brennovar::memory::sampled_blocks
