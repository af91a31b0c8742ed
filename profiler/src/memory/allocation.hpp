// The real C-library heap calls behind the interposed allocator, the sampled
// variants, and the start-up test. The C library sees the program's requests
// exactly as they were made, sampled or not, and none of the profiler's own:
// its heap keeps its placement, trimming and dynamic mapping threshold.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "memory/profiler_heap.hpp"
#include "memory/sampled_blocks.hpp"
#include "memory/thread_state.hpp"
#include "panics.hpp"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t nmemb, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void __libc_free(void* ptr);
void* __libc_memalign(std::size_t alignment, std::size_t size);
std::size_t malloc_usable_size(void* ptr) noexcept;
}

namespace brennovar::memory::allocation {

// The C library's usable size of one of its live blocks; until the real
// function has been found at load time, read from the block's chunk header
// the way the C library reads it.
std::size_t libc_usable_size(void* ptr);
std::size_t usable_size_from_header(void* ptr);
// Behind the exported malloc_usable_size: the profiler's blocks are told by address.
std::size_t usable_size_impl(void* ptr);

[[gnu::always_inline]] inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return ~std::uint64_t{0};
    return r;
}

// The result of a real heap call: a block, or empty for a null pointer.
class Allocation {
public:
    [[gnu::always_inline]] static Allocation wrap(void* p) { return Allocation(p); }
    [[gnu::always_inline]] std::uint64_t get_address() const { return reinterpret_cast<std::uintptr_t>(p_); }
    [[gnu::always_inline]] bool is_empty() const { return p_ == nullptr; }
    [[gnu::always_inline]] std::size_t usable_size() const { return p_ ? libc_usable_size(p_) : 0; }
    [[gnu::always_inline]] void free() {
        if (p_) __libc_free(p_);
    }
    [[gnu::always_inline]] void* into_pointer() const { return p_; }

    // Checking-build post-conditions; return the failed condition's text, or null.
    const char* validate(std::size_t size, bool write_probes) const;
    bool is_zeroed(std::uint64_t n) const;

    static Allocation malloc(std::size_t size);
    static Allocation calloc(std::size_t nmemb, std::size_t size);
    static Allocation realloc(void* block, std::size_t size);
    static Allocation aligned_alloc(std::size_t alignment, std::size_t size);
    static Allocation malloc_sampled(std::size_t size);
    static Allocation calloc_sampled(std::size_t nmemb, std::size_t size);
    static Allocation realloc_sampled(void* block, std::size_t size);
    static Allocation aligned_alloc_sampled(std::size_t alignment, std::size_t size);

private:
    explicit Allocation(void* p) : p_(p) {}
    void* p_;
};

// memalign-backed posix_memalign: stores the result (null included) and
// answers 0 or 12 (ENOMEM).
int real_posix_memalign(void** memptr, std::size_t alignment, std::size_t size);
int posix_memalign_sampled(void** memptr, std::size_t alignment, std::size_t size);

#if BRENNOVAR_CHECKED
[[noreturn]] void post_condition_violated(const char* operation, const char* condition);
#endif

[[gnu::always_inline]] inline Allocation Allocation::malloc(std::size_t size) {
    Allocation a(__libc_malloc(size));
#if BRENNOVAR_CHECKED
    if (const char* bad = a.validate(size, true)) post_condition_violated("malloc", bad);
#endif
    return a;
}

[[gnu::always_inline]] inline Allocation Allocation::calloc(std::size_t nmemb, std::size_t size) {
    Allocation a(__libc_calloc(nmemb, size));
#if BRENNOVAR_CHECKED
    std::uint64_t n = saturating_mul(nmemb, size);
    if (const char* bad = a.validate(n, true)) post_condition_violated("calloc", bad);
    if (!a.is_zeroed(n)) post_condition_violated("calloc", "is_zeroed");
#endif
    return a;
}

[[gnu::always_inline]] inline Allocation Allocation::realloc(void* block, std::size_t size) {
    Allocation a(__libc_realloc(block, size));
#if BRENNOVAR_CHECKED
    if (const char* bad = a.validate(size, false)) post_condition_violated("realloc", bad);
#endif
    return a;
}

[[gnu::always_inline]] inline Allocation Allocation::aligned_alloc(std::size_t alignment, std::size_t size) {
    Allocation a(__libc_memalign(alignment, size));
#if BRENNOVAR_CHECKED
    if (const char* bad = a.validate(size, true)) post_condition_violated("aligned_alloc", bad);
    if (alignment != 0 && a.get_address() % alignment != 0)
        post_condition_violated("aligned_alloc", "address % alignment == 0");
#endif
    return a;
}

// Slow paths, out of line: a sampled request, a release on a tracking thread.
void* malloc_sampled_path(std::size_t size, std::uint64_t sampled);
void* calloc_sampled_path(std::size_t nmemb, std::size_t size, std::uint64_t n, std::uint64_t sampled);
void* realloc_sampled_path(void* ptr, std::size_t size, std::uint64_t sampled);
int posix_memalign_sampled_path(void** memptr, std::size_t alignment, std::size_t size, std::uint64_t sampled);
void* aligned_alloc_sampled_path(std::size_t alignment, std::size_t size, std::uint64_t sampled);
// Forgets a sampled block and, on a tracking thread, sends its removal.
void release_sampled(void* ptr);

// Was this block sampled? Only those recorded as sampled were: a release of
// any other costs one read of the filter and no message.
[[gnu::always_inline]] inline bool sampled_block(void* ptr) {
    const auto address = reinterpret_cast<std::uintptr_t>(ptr);
    return sampled_blocks::may_contain(address) && sampled_blocks::contains(address);
}

// The profiler's own requests: on its threads, and on the program's threads
// while a guard holds. They go to the profiler's heap, so the C library's heap
// holds the program's blocks only, placed as they would be plainly.
[[gnu::always_inline]] inline bool profiler_request() {
    return profiler_heap::ON_PROFILER_THREAD ||
           thread_state::THREAD_STATE.variant == thread_state::ThreadState::Variant::TemporarilyNotTracking;
}

// Bodies of the interposed functions. The unsampled path is one read and one
// write of the thread-local state and the real call: no lock, no atomic.
[[gnu::always_inline]] inline void* malloc_impl(std::size_t size) {
    if (profiler_request()) [[unlikely]]
        return profiler_heap::allocate(size);
    std::uint64_t sampled = thread_state::sample_allocation(size);
    if (sampled == 0) [[likely]]
        return Allocation::malloc(size).into_pointer();
    return malloc_sampled_path(size, sampled);
}

[[gnu::always_inline]] inline void* calloc_impl(std::size_t nmemb, std::size_t size) {
    if (profiler_request()) [[unlikely]]
        return profiler_heap::allocate_zeroed(nmemb, size);
    std::uint64_t n = saturating_mul(nmemb, size);
    std::uint64_t sampled = thread_state::sample_allocation(n);
    if (sampled == 0) [[likely]]
        return Allocation::calloc(nmemb, size).into_pointer();
    return calloc_sampled_path(nmemb, size, n, sampled);
}

// A C-library block resized on a profiler thread moves to the profiler's heap.
void* realloc_on_profiler_thread(void* ptr, std::size_t size);

// The profiler's blocks are told by address first: the C library's chunk
// header, which the other tests read, is not there.
[[gnu::always_inline]] inline void free_impl(void* ptr) {
    if (ptr == nullptr) return;
    if (profiler_heap::owns(ptr)) [[unlikely]] {
        profiler_heap::release(ptr);
        return;
    }
    if (sampled_block(ptr)) [[unlikely]]
        release_sampled(ptr);
    if (profiler_heap::ON_PROFILER_THREAD) [[unlikely]] {
        profiler_heap::defer_release(ptr);
        return;
    }
    profiler_heap::release_deferred_if_any();
    __libc_free(ptr);
}

[[gnu::always_inline]] inline void* realloc_impl(void* ptr, std::size_t size) {
    if (ptr != nullptr && profiler_heap::owns(ptr)) [[unlikely]]
        return profiler_heap::reallocate(ptr, size);
    if (profiler_heap::ON_PROFILER_THREAD) [[unlikely]]
        return realloc_on_profiler_thread(ptr, size);
    if (ptr == nullptr && profiler_request()) [[unlikely]]
        return profiler_heap::allocate(size);
    if (ptr != nullptr && sampled_block(ptr)) [[unlikely]]
        release_sampled(ptr);
    std::uint64_t sampled = thread_state::sample_allocation(size);
    if (sampled == 0) [[likely]]
        return Allocation::realloc(ptr, size).into_pointer();
    return realloc_sampled_path(ptr, size, sampled);
}

[[gnu::always_inline]] inline bool valid_posix_alignment(std::size_t alignment) {
    return alignment != 0 && (alignment & (alignment - 1)) == 0 && alignment % sizeof(void*) == 0;
}

[[gnu::always_inline]] inline int posix_memalign_impl(void** memptr, std::size_t alignment, std::size_t size) {
    // The C library rejects these alignments too; memalign would round them up instead.
    if (!valid_posix_alignment(alignment)) return EINVAL;
    if (profiler_request()) [[unlikely]] {
        *memptr = profiler_heap::allocate_aligned(alignment, size);
        return *memptr == nullptr ? ENOMEM : 0;
    }
    std::uint64_t sampled = thread_state::sample_allocation(size);
    if (sampled == 0) [[likely]]
        return real_posix_memalign(memptr, alignment, size);
    return posix_memalign_sampled_path(memptr, alignment, size, sampled);
}

[[gnu::always_inline]] inline void* aligned_alloc_impl(std::size_t alignment, std::size_t size) {
    if (profiler_request()) [[unlikely]]
        return profiler_heap::allocate_aligned(alignment, size);
    std::uint64_t sampled = thread_state::sample_allocation(size);
    if (sampled == 0) [[likely]]
        return Allocation::aligned_alloc(alignment, size).into_pointer();
    return aligned_alloc_sampled_path(alignment, size, sampled);
}

// Allocator test of start-up: the allocator after this library must be glibc's.
void startup_environment_check();

}  // namespace brennovar::memory::allocation

namespace brennovar::libc_overrides {

void* mmap_impl(void* addr, std::size_t length, int prot, int flags, int fd, long offset);
int munmap_impl(void* addr, std::size_t length);
// `new_address` is read by the C library only with MREMAP_FIXED.
void* mremap_impl(void* old_address, std::size_t old_size, std::size_t new_size, int flags, void* new_address);

namespace real_libc {
void* mmap(void* addr, std::size_t length, int prot, int flags, int fd, long offset);
int munmap(void* addr, std::size_t length);
void* mremap(void* old_address, std::size_t old_size, std::size_t new_size, int flags, void* new_address);
}  // namespace real_libc

// Finds the line of /proc/self/maps whose range holds one address, fed in pieces of any size,
// and tells whether that mapping is anonymous memory. Allocates nothing.
class MapsScanner {
public:
    explicit MapsScanner(std::uint64_t address) : address_(address) {}
    void feed(std::string_view text);
    bool found() const { return found_; }
    bool anonymous() const { return found_ && anonymous_; }

private:
    // Shared anonymous memory shows as one of these deleted files.
    static constexpr std::string_view ZERO_DEVICE = "/dev/zero (deleted)";
    static constexpr std::string_view HUGE_PAGES = "/anon_hugepage (deleted)";
    static constexpr std::size_t PATH_KEPT = 24;
    void end_line();

    std::uint64_t address_;
    bool found_ = false;
    bool anonymous_ = false;
    // The line being read.
    std::uint64_t start_ = 0, end_ = 0;
    bool on_end_ = false, skip_ = false;
    int field_ = 0;
    bool inode_zero_ = true;
    char path_[PATH_KEPT] = {};
    std::size_t path_len_ = 0;  // up to PATH_KEPT + 1: longer paths match neither name
};

// Whether the mapping that holds `address` is anonymous memory; false when unknown.
bool is_anonymous_mapping(std::uint64_t address);

}  // namespace brennovar::libc_overrides
