// The heap of the profiler's own threads. The C library would give each of
// them an arena of its own, 64 MiB of address space apiece; their requests
// come here instead: size classes carved from 64 KiB chunks, larger blocks
// mapped on their own. A block may be released or resized on any thread, so
// ownership is told by address: a two-level table of the chunks this heap
// mapped, read without a lock. Its mappings are the profiler's, never reported
// as the program's. It allocates nothing from the C library.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace brennovar::memory::profiler_heap {

// Set for good on a profiler thread before it runs anything.
extern thread_local constinit bool ON_PROFILER_THREAD __attribute__((tls_model("initial-exec")));

inline constexpr unsigned CHUNK_SHIFT = 16;
inline constexpr std::size_t CHUNK_SIZE = std::size_t{1} << CHUNK_SHIFT;
inline constexpr unsigned LEAF_BITS = 16;
inline constexpr unsigned ADDRESS_BITS = 47;
inline constexpr unsigned ROOT_BITS = ADDRESS_BITS - CHUNK_SHIFT - LEAF_BITS;
inline constexpr std::size_t LARGEST_SMALL = 16384;
// Chunk tags: 0 not ours, 1 + class for a chunk of small blocks, LARGE for the
// chunk that holds the start of a block mapped on its own.
inline constexpr std::uint8_t LARGE = 255;

using Leaf = std::atomic<std::uint8_t>;
extern constinit std::atomic<Leaf*> ROOT[std::size_t{1} << ROOT_BITS];

// The chunk tag of `p`: non-zero when this heap owns the block.
[[gnu::always_inline]] inline std::uint8_t tag_of(const void* p) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    if (a >> ADDRESS_BITS) [[unlikely]]
        return 0;
    const Leaf* leaf = ROOT[a >> (CHUNK_SHIFT + LEAF_BITS)].load(std::memory_order_acquire);
    if (leaf == nullptr) return 0;
    return leaf[(a >> CHUNK_SHIFT) & ((std::size_t{1} << LEAF_BITS) - 1)].load(std::memory_order_relaxed);
}
[[gnu::always_inline]] inline bool owns(const void* p) { return tag_of(p) != 0; }

// Null when the address space is exhausted (errno ENOMEM).
void* allocate(std::size_t size);
void* allocate_zeroed(std::size_t nmemb, std::size_t size);
// Any power-of-two alignment; others are rounded up to one.
void* allocate_aligned(std::size_t alignment, std::size_t size);
// `p` must be owned (or null).
void release(void* p);
// `p` must be owned (or null). Size 0 releases the block and answers null.
void* reallocate(void* p, std::size_t size);
std::size_t usable_size(const void* p);

// A C-library block released on a profiler thread: the C library would give
// that thread an arena for the release, so the block waits until a thread of
// the program releases something and takes it along.
void defer_release(void* p);
extern constinit std::atomic<void*> DEFERRED;
void release_deferred();
[[gnu::always_inline]] inline void release_deferred_if_any() {
    if (DEFERRED.load(std::memory_order_relaxed) != nullptr) [[unlikely]]
        release_deferred();
}

// Address space this heap holds mapped (for tests and benchmarks).
std::size_t mapped_bytes();

// In a forked child: locks held by threads that are not there are released.
// Every change to the free lists commits with one store, so they stay whole.
void reinitialize_after_fork();

}  // namespace brennovar::memory::profiler_heap
