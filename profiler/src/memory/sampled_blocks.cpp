/*
 * Records live sampled heap addresses in an mmap-backed hashed table behind a spin lock. Under
 * Lock, insert and remove change a slot, the table's live count and the address's filter count
 * together; the header's readers use TABLE and FILTER without the lock. A crowded table is
 * replaced by a larger copy published through TABLE, and the old one is left mapped. An address
 * that no table can hold sets SOME_UNRECORDED and pins its filter slot.
 */
#include "memory/sampled_blocks.hpp"

#include <sched.h>
#include <sys/mman.h>

#include <new>

#include "memory/allocation.hpp"

namespace brennovar::memory::sampled_blocks {

constinit std::atomic<Table*> TABLE{nullptr};
constinit std::atomic<bool> SOME_UNRECORDED{false};
constinit std::atomic<std::uint16_t> FILTER[std::size_t{1} << FILTER_BITS] = {};

namespace {

// Capacity is 64 buckets * 8 slots = 512; the quarter-full test in insert_locked places up to 128
// addresses, and the 129th grows the table.
constexpr std::size_t FIRST_BUCKET_BITS = 6;  // 4 KiB of buckets

constinit std::atomic<bool> LOCKED{false};

struct Lock {
    Lock() {
        // Test-and-test-and-set: after a failed exchange the thread spins on plain loads,
        // yielding, until the lock looks free; the acquire here pairs with the release in ~Lock.
        while (LOCKED.exchange(true, std::memory_order_acquire))
            while (LOCKED.load(std::memory_order_relaxed)) sched_yield();
    }
    ~Lock() { LOCKED.store(false, std::memory_order_release); }
};

std::size_t bytes_for(std::size_t bucket_bits) {
    // With bucket_bits 6, the 64-byte-aligned buckets start at offset 64, so the table takes 64 +
    // 4096 = 4160 bytes.
    return offsetof(Table, buckets) + (std::size_t{1} << bucket_bits) * sizeof(Table::Bucket);
}

Table* map_table(std::size_t bucket_bits) {
    void* p = libc_overrides::real_libc::mmap(nullptr, bytes_for(bucket_bits), PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // Fresh anonymous pages are zero: every slot starts empty.
    auto* t = static_cast<Table*>(p);
    t->bucket_bits = bucket_bits;
    t->live = 0;
    return t;
}

bool place(Table& t, std::uintptr_t address) {
    // Only the address's own bucket is tried, since lookups search no other; the result is false
    // when all eight slots are taken.
    for (auto& slot : t.bucket_of(address).slots) {
        if (slot.load(std::memory_order_relaxed) == 0) {
            slot.store(address, std::memory_order_relaxed);
            ++t.live;
            return true;
        }
    }
    return false;
}

// Under the lock.
void count_in_filter(std::uintptr_t address, int change) {
    auto& slot = FILTER[filter_slot(address)];
    const std::uint16_t n = slot.load(std::memory_order_relaxed);
    if (n == FILTER_STUCK) return;
    slot.store(change > 0 ? static_cast<std::uint16_t>(n + 1) : static_cast<std::uint16_t>(n - 1),
               std::memory_order_relaxed);
}

// A larger copy of `old`, or null when memory ran out. The old one stays as it is.
Table* grown(const Table& old) {
    // Each pass tries one more bucket bit; a copy that overflows any bucket is discarded and the
    // next size is tried.
    for (std::size_t bits = old.bucket_bits + 1; bits < 48; ++bits) {
        Table* t = map_table(bits);
        if (t == nullptr) return nullptr;
        bool fits = true;
        for (std::size_t i = 0; fits && i < (std::size_t{1} << old.bucket_bits); ++i)
            for (const auto& slot : old.buckets[i].slots) {
                std::uintptr_t a = slot.load(std::memory_order_relaxed);
                if (a != 0 && !place(*t, a)) {
                    fits = false;
                    break;
                }
            }
        if (fits) return t;
        libc_overrides::real_libc::munmap(t, bytes_for(bits));
    }
    return nullptr;
}

}  // namespace

namespace {
bool counted(std::uintptr_t address) {
    count_in_filter(address, +1);
    return true;
}

bool insert_locked(std::uintptr_t address) {
    Table* t = TABLE.load(std::memory_order_relaxed);
    if (t == nullptr) {
        t = map_table(FIRST_BUCKET_BITS);
        if (t == nullptr) return false;
        TABLE.store(t, std::memory_order_release);
    }
    for (;;) {
        for (const auto& slot : t->bucket_of(address).slots)
            if (slot.load(std::memory_order_relaxed) == address) return true;
        const std::size_t capacity = (std::size_t{1} << t->bucket_bits) * Table::SLOTS_PER_BUCKET;
        // Places only while the table stays at most a quarter full; a full bucket also falls
        // through to growth.
        if ((t->live + 1) * 4 <= capacity && place(*t, address)) return counted(address);
        Table* bigger = grown(*t);
        // Growth failed: one last try in the current table whatever its load; false makes insert
        // mark the address unrecorded.
        if (bigger == nullptr) return place(*t, address) && counted(address);
        // Complete before it is published; the old table stays mapped for readers that hold it.
        TABLE.store(bigger, std::memory_order_release);
        t = bigger;
    }
}
}  // namespace

void insert(std::uintptr_t address) {
    Lock lock;
    if (!insert_locked(address)) {
        SOME_UNRECORDED.store(true, std::memory_order_relaxed);
        FILTER[filter_slot(address)].store(FILTER_STUCK, std::memory_order_relaxed);
    }
}

bool remove(std::uintptr_t address) {
    Lock lock;
    Table* t = TABLE.load(std::memory_order_relaxed);
    if (t == nullptr) return false;
    for (auto& slot : t->bucket_of(address).slots) {
        if (slot.load(std::memory_order_relaxed) == address) {
            slot.store(0, std::memory_order_relaxed);
            --t->live;
            count_in_filter(address, -1);
            return true;
        }
    }
    return false;
}

std::size_t size() {
    Lock lock;
    const Table* t = TABLE.load(std::memory_order_relaxed);
    return t ? t->live : 0;
}

// Only the forking thread lives on in the child, so the lock is simply released.
void reinitialize_after_fork() { LOCKED.store(false, std::memory_order_relaxed); }

}  // namespace brennovar::memory::sampled_blocks
