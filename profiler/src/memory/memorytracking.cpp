/*
 * Tracks live heap blocks and anonymous mappings for each process and charges their bytes to
 * interned call-stack ids. Every id owns a slot in the current-usage vector, created when the
 * stack is first interned. The add and free paths update the per-process maps and adjust both the
 * slot and the running total through add_memory_usage and remove_memory_usage. Every path that
 * lowers usage first calls check_if_new_peak, so the peak copy is taken before bytes are removed.
 * validate checks that the total, the slot sums and the recorded blocks agree, and usage_pairs
 * feeds the reports.
 */
#include "memory/memorytracking.hpp"

#include <sys/random.h>
#include <xxhash.h>

#include <chrono>
#include <cstring>
#include <string>
#include <type_traits>

#include "panics.hpp"

namespace brennovar::memory::memorytracking {

namespace {

// The seed feeds the hashing of call stacks and addresses; GRND_NONBLOCK makes getrandom return at
// once instead of waiting for entropy.
std::uint64_t random_seed() {
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
        // Early boot without entropy: any varying value serves for a hash seed.
        seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        // Mixing in a local's address varies the fallback beyond the clock reading.
        seed ^= reinterpret_cast<std::uintptr_t>(&seed);
    }
    return seed;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t s;
    // For example, (UINT64_MAX - 1) + 5 gives UINT64_MAX instead of wrapping.
    return __builtin_add_overflow(a, b, &s) ? UINT64_MAX : s;
}

// For example, 3 - 5 gives 0, so a slot never wraps below zero.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Sum of a usage vector; overflow is an internal failure (only validate sums these).
std::uint64_t checked_sum(const util::CowChunkedVector<std::uint64_t>& v, const char* what) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (__builtin_add_overflow(total, v[i], &total))
            panics::internal_failure(std::string("overflow while summing ") + what);
    return total;
}

}  // namespace

std::uint32_t Allocation::compress_size(std::uint64_t size) {
    if (size < LARGE_THRESHOLD) return static_cast<std::uint32_t>(size);
    std::uint64_t rounded;
    // Adding half a MiB before shifting by 20 rounds to the nearest MiB: 3670016 bytes (3.5 MiB) +
    // 524288 = 4194304, and >> 20 gives 4, stored as LARGE | 4.
    bool overflow = __builtin_add_overflow(size, std::uint64_t{524288}, &rounded);
#if BRENNOVAR_CHECKED
    // Overflow occurs only within half a MiB of UINT64_MAX; checked builds stop, while others
    // saturate.
    if (overflow) panics::internal_failure("attempt to add with overflow");
#endif
    std::uint64_t mib = overflow ? UINT64_MAX : rounded >> 20;
    // More MiB than 31 bits hold would run into the flag bit: saturate.
    if (mib > ~LARGE) mib = ~LARGE;
    return LARGE | static_cast<std::uint32_t>(mib);
}

// The hash reads frames as raw bytes, so padding could make equal stacks hash differently; the
// assertion rules that out.
static_assert(sizeof(CallSiteId) == 16 && std::has_unique_object_representations_v<CallSiteId>,
              "the in-process call-stack hash reads frames as bytes");

std::size_t CallstackInterner::Hash::operator()(const Callstack& c) const noexcept {
    return static_cast<std::size_t>(
        XXH3_64bits_withSeed(c.calls.data(), c.calls.size() * sizeof(CallSiteId), seed));
}

// Each interner gets its own random seed, with an initial bucket count of 16.
CallstackInterner::CallstackInterner() : callstack_to_id_(16, Hash{random_seed()}) {}

AllocationTrackerCore::AllocationTrackerCore() : address_seed_(random_seed()) {}

std::uint32_t AllocationTrackerCore::get_callstack_id(const Callstack& callstack) {
    // The callback, run only for a newly interned stack, adds a zero slot so that every id indexes
    // current_memory_usage_.
    return interner_.get_or_insert_id(callstack, [this] { current_memory_usage_.push_back(0); });
}

AllocationTrackerCore::Allocations& AllocationTrackerCore::allocations_of(ProcessUid pid) {
    // Consecutive events usually come from the same process, so the map lookup is skipped;
    // drop_process and reset clear this cache.
    if (last_pid_ == pid) [[likely]]
        return *last_allocations_;
    // try_emplace inserts the argument only when the pid has no entry yet.
    auto it = current_allocations_.try_emplace(pid, Allocations(address_seed_)).first;
    last_pid_ = pid;
    last_allocations_ = &it->second;
    return it->second;
}

void AllocationTrackerCore::add_memory_usage(std::uint32_t callstack_id, std::uint64_t bytes) {
    BRENNOVAR_ASSERT(callstack_id < current_memory_usage_.size(), "call-stack id without a usage slot");
    current_allocated_bytes_ = saturating_add(current_allocated_bytes_, bytes);
    std::uint64_t& slot = current_memory_usage_.mut(callstack_id);
    slot = saturating_add(slot, bytes);
}

void AllocationTrackerCore::remove_memory_usage(std::uint32_t callstack_id, std::uint64_t bytes) {
    BRENNOVAR_ASSERT(callstack_id < current_memory_usage_.size(), "call-stack id without a usage slot");
    current_allocated_bytes_ = saturating_sub(current_allocated_bytes_, bytes);
    std::uint64_t& slot = current_memory_usage_.mut(callstack_id);
    slot = saturating_sub(slot, bytes);
}

void AllocationTrackerCore::take_peak_snapshot() {
    peak_allocated_bytes_ = current_allocated_bytes_;
    peak_memory_usage_ = current_memory_usage_;
}

void AllocationTrackerCore::add_allocation(ProcessUid pid, std::uint64_t address, std::uint64_t size,
                                           std::uint32_t callstack_id) {
    // Sizes are charged through record.size(), which can be a rounded large size, so frees
    // subtract exactly what was added.
    Allocation record = Allocation::new_(callstack_id, size);
    // Storing the record moves no count, so the replaced block can be released after it.
    if (auto stale = allocations_of(pid).insert_or_replace(address, record)) [[unlikely]] {
        // A block whose release we never saw (freed by an untracked thread):
        // release it as a free would, peak check first.
        check_if_new_peak();
        remove_memory_usage(stale->callstack_id, stale->size());
    }
    add_memory_usage(callstack_id, record.size());
}

std::optional<std::uint64_t> AllocationTrackerCore::free_allocation(ProcessUid pid, std::uint64_t address) {
    // The peak check runs before anything is removed, so a peak reached just before this free is
    // not lost.
    check_if_new_peak();
    auto removed = allocations_of(pid).remove(address);
    // An unknown address changes no counts.
    if (!removed) return std::nullopt;
    std::uint64_t size = removed->size();
    remove_memory_usage(removed->callstack_id, size);
    return size;
}

void AllocationTrackerCore::add_anon_mmap(ProcessUid pid, std::uint64_t address, std::uint64_t length,
                                          std::uint32_t callstack_id) {
    // operator[] creates the pid's range map on its first mapping.
    current_anon_mmaps_[pid].add(address, length, callstack_id);
    add_memory_usage(callstack_id, length);
}

void AllocationTrackerCore::free_anon_mmap(ProcessUid pid, std::uint64_t address, std::uint64_t length) {
    check_if_new_peak();
    auto it = current_anon_mmaps_.find(pid);
    if (it == current_anon_mmaps_.end()) return;
    // Only the parts of existing ranges that overlap the unmapped span are returned, one per
    // call-stack id, so partial unmaps are charged correctly.
    for (const auto& [callstack_id, bytes] : it->second.remove(address, length))
        remove_memory_usage(callstack_id, bytes);
}

void AllocationTrackerCore::drop_process(ProcessUid pid) {
    check_if_new_peak();
    if (auto it = current_allocations_.find(pid); it != current_allocations_.end()) {
        it->second.for_each(
            [this](std::uint64_t, const Allocation& a) { remove_memory_usage(a.callstack_id, a.size()); });
        // The cached pointer would dangle after erase, so it is cleared first.
        if (last_allocations_ == &it->second) {
            last_pid_.reset();
            last_allocations_ = nullptr;
        }
        current_allocations_.erase(it);
    }
    if (auto it = current_anon_mmaps_.find(pid); it != current_anon_mmaps_.end()) {
        it->second.for_each([this](const rangemap::Range& r, std::uint32_t callstack_id) {
            remove_memory_usage(callstack_id, r.size());
        });
        current_anon_mmaps_.erase(it);
    }
#if BRENNOVAR_CHECKED
    validate();
#endif
}

void AllocationTrackerCore::reset() {
    current_allocations_.clear();
    current_anon_mmaps_.clear();
    last_pid_.reset();
    last_allocations_ = nullptr;
    // Slots are zeroed, not removed, because interned ids keep their slots; the empty peak vector
    // sums to 0 and so matches the zeroed peak total.
    current_memory_usage_.fill(0);
    peak_memory_usage_.clear();
    current_allocated_bytes_ = 0;
    peak_allocated_bytes_ = 0;
#if BRENNOVAR_CHECKED
    validate();
#endif
}

void AllocationTrackerCore::validate() const {
    // Invariants: peak ≥ current; the bytes of every block and mapping sum to the current total;
    // and each usage vector sums to its matching total.
    if (!(peak_allocated_bytes_ >= current_allocated_bytes_))
        panics::internal_failure("assertion failed: peak_allocated_bytes >= current_allocated_bytes");

    std::uint64_t recorded = 0;
    auto add = [&recorded](std::uint64_t bytes) {
        if (__builtin_add_overflow(recorded, bytes, &recorded))
            panics::internal_failure("overflow while summing tracked allocations and mappings");
    };
    for (const auto& [pid, allocations] : current_allocations_)
        allocations.for_each([&](std::uint64_t, const Allocation& a) { add(a.size()); });
    for (const auto& [pid, mmaps] : current_anon_mmaps_)
        mmaps.for_each([&](const rangemap::Range& r, std::uint32_t) { add(r.size()); });
    if (recorded != current_allocated_bytes_)
        panics::internal_failure(std::to_string(recorded) + " != " + std::to_string(current_allocated_bytes_));

    if (checked_sum(current_memory_usage_, "current_memory_usage") != current_allocated_bytes_)
        panics::internal_failure("assertion failed: sum of current_memory_usage == current_allocated_bytes");
    if (checked_sum(peak_memory_usage_, "peak_memory_usage") != peak_allocated_bytes_)
        panics::internal_failure("assertion failed: sum of peak_memory_usage == peak_allocated_bytes");
}

std::size_t AllocationTrackerCore::allocation_count(ProcessUid pid) const {
    auto it = current_allocations_.find(pid);
    return it == current_allocations_.end() ? 0 : it->second.size();
}

const rangemap::RangeMap<std::uint32_t>* AllocationTrackerCore::anon_mmaps(ProcessUid pid) const {
    auto it = current_anon_mmaps_.find(pid);
    return it == current_anon_mmaps_.end() ? nullptr : &it->second;
}

std::pair<std::vector<std::pair<std::uint32_t, std::uint64_t>>, std::uint64_t> AllocationTrackerCore::usage_pairs(
    bool peak) {
    // Taking a fresh peak check first makes the peak snapshot up to date before it is read.
    if (peak) check_if_new_peak();
    const UsageVector& usage = peak ? peak_memory_usage_ : current_memory_usage_;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> pairs;
    pairs.reserve(usage.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < usage.size(); ++i) {
        // Every id gets a pair, zero-usage ones included; the total saturates instead of wrapping.
        pairs.emplace_back(static_cast<std::uint32_t>(i), usage[i]);
        total = saturating_add(total, usage[i]);
    }
    return {std::move(pairs), total};
}

}  // namespace brennovar::memory::memorytracking
