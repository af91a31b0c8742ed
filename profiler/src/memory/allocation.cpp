#include "memory/allocation.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "memory/api.hpp"
#include "memory/thread_state.hpp"

namespace brennovar::memory::allocation {

namespace {

// errno as the C library left it, whatever the reporting did afterwards.
struct PreserveErrno {
    int saved = errno;
    ~PreserveErrno() { errno = saved; }
};

[[gnu::always_inline]] inline void report_add(const thread_state::NoTracking& guard, const Allocation& a,
                                              std::uint64_t sampled) {
    // A failed request obtained nothing; reporting it would count bytes that do not exist.
    if (a.is_empty()) return;
    PreserveErrno keep;
    api::UPDATE_STATE->add_allocation(guard, a.get_address(), sampled);
}

}  // namespace

#if BRENNOVAR_CHECKED
const char* Allocation::validate(std::size_t size, bool expect_sampled, bool write_probes) const {
    if (p_ == nullptr) return nullptr;
    std::size_t usable = malloc_usable_size(p_);
    if (usable < size) return "usable_size >= size";
    if (expect_sampled && usable < MINIMUM_SAMPLED_SIZE) return "usable_size >= 16384";
    if (write_probes && size > 0) {
        auto* bytes = static_cast<volatile unsigned char*>(p_);
        bytes[0] = '7';
        if (bytes[0] != '7') return "probe at offset 0";
        if (size > 1) {
            bytes[size - 1] = 'X';
            if (bytes[size - 1] != 'X') return "probe at offset size - 1";
            bytes[size - 1] = 0;
        }
        bytes[0] = 0;
    }
    return nullptr;
}

bool Allocation::is_zeroed(std::uint64_t n) const {
    if (p_ == nullptr) return true;
    const auto* bytes = static_cast<const volatile unsigned char*>(p_);
    std::uint64_t step = n < 1024 ? 1 : 64;
    for (std::uint64_t i = 0; i < n; i += step)
        if (bytes[i] != 0) return false;
    return true;
}

void post_condition_violated(const char* operation, const char* condition) {
    std::string message = std::string("Post-condition of ") + operation + " violated: " + condition;
    try {
        panics::internal_failure(message);
    } catch (...) {
    }
    std::abort();
}
#else
const char* Allocation::validate(std::size_t, bool, bool) const { return nullptr; }
bool Allocation::is_zeroed(std::uint64_t) const { return true; }
#endif

Allocation Allocation::malloc_sampled(std::size_t size) {
    std::size_t r = raised(size);
    Allocation a = malloc(r);
#if BRENNOVAR_CHECKED
    if (const char* bad = a.validate(r, true, true)) post_condition_violated("malloc_sampled", bad);
#endif
    return a;
}

Allocation Allocation::calloc_sampled(std::size_t nmemb, std::size_t size) {
    std::uint64_t n = saturating_mul(nmemb, size);
    Allocation a = n < MINIMUM_SAMPLED_SIZE ? calloc(1, MINIMUM_SAMPLED_SIZE) : calloc(nmemb, size);
#if BRENNOVAR_CHECKED
    std::uint64_t checked = n < MINIMUM_SAMPLED_SIZE ? MINIMUM_SAMPLED_SIZE : n;
    if (const char* bad = a.validate(checked, true, true)) post_condition_violated("calloc_sampled", bad);
    if (!a.is_zeroed(checked)) post_condition_violated("calloc_sampled", "is_zeroed");
#endif
    return a;
}

Allocation Allocation::realloc_sampled(void* block, std::size_t size) {
    std::size_t r = raised(size);
    Allocation a = realloc(block, r);
#if BRENNOVAR_CHECKED
    if (const char* bad = a.validate(r, true, false)) post_condition_violated("realloc_sampled", bad);
#endif
    return a;
}

Allocation Allocation::aligned_alloc_sampled(std::size_t alignment, std::size_t size) {
    std::size_t r = raised(size);
    Allocation a = aligned_alloc(alignment, r);
#if BRENNOVAR_CHECKED
    if (const char* bad = a.validate(r, true, true)) post_condition_violated("aligned_alloc_sampled", bad);
    if (alignment != 0 && a.get_address() % alignment != 0)
        post_condition_violated("aligned_alloc_sampled", "address % alignment == 0");
#endif
    return a;
}

int real_posix_memalign(void** memptr, std::size_t alignment, std::size_t size) {
    void* p = __libc_memalign(alignment, size);
    *memptr = p;
    return (p == nullptr && size != 0) ? ENOMEM : 0;
}

int posix_memalign_sampled(void** memptr, std::size_t alignment, std::size_t size) {
    return real_posix_memalign(memptr, alignment, raised(size));
}

void* malloc_sampled_path(std::size_t size, std::uint64_t sampled) {
    auto guard = thread_state::prevent_tracking();
    Allocation a = Allocation::malloc_sampled(size);
    report_add(guard, a, sampled);
    return a.into_pointer();
}

void* calloc_sampled_path(std::size_t nmemb, std::size_t size, std::uint64_t, std::uint64_t sampled) {
    auto guard = thread_state::prevent_tracking();
    Allocation a = Allocation::calloc_sampled(nmemb, size);
    report_add(guard, a, sampled);
    return a.into_pointer();
}

void* realloc_sampled_path(void* ptr, std::size_t size, std::uint64_t sampled) {
    auto guard = thread_state::prevent_tracking();
    Allocation a = Allocation::realloc_sampled(ptr, size);
    report_add(guard, a, sampled);
    return a.into_pointer();
}

void* aligned_alloc_sampled_path(std::size_t alignment, std::size_t size, std::uint64_t sampled) {
    auto guard = thread_state::prevent_tracking();
    Allocation a = Allocation::aligned_alloc_sampled(alignment, size);
    report_add(guard, a, sampled);
    return a.into_pointer();
}

int posix_memalign_sampled_path(void** memptr, std::size_t alignment, std::size_t size, std::uint64_t sampled) {
    auto guard = thread_state::prevent_tracking();
    int rc = posix_memalign_sampled(memptr, alignment, size);
    if (rc == 0) report_add(guard, Allocation::wrap(*memptr), sampled);
    return rc;
}

void release_on_tracking_thread(void* ptr) {
    PreserveErrno keep;
    if (!thread_state::should_track()) return;
    auto guard = thread_state::prevent_tracking();
    api::UPDATE_STATE->remove_allocation(guard, reinterpret_cast<std::uintptr_t>(ptr));
}

namespace {
bool valid_posix_alignment(std::size_t alignment) {
    return alignment != 0 && (alignment & (alignment - 1)) == 0 && alignment % sizeof(void*) == 0;
}
}  // namespace

int posix_memalign_impl(void** memptr, std::size_t alignment, std::size_t size) {
    // The C library rejects these alignments too; memalign would round them up instead.
    if (!valid_posix_alignment(alignment)) return EINVAL;
    std::uint64_t sampled = thread_state::sample_allocation(size);
    if (sampled == 0) [[likely]]
        return real_posix_memalign(memptr, alignment, size);
    return posix_memalign_sampled_path(memptr, alignment, size, sampled);
}

void* aligned_alloc_impl(std::size_t alignment, std::size_t size) {
    std::uint64_t sampled = thread_state::sample_allocation(size);
    if (sampled == 0) [[likely]]
        return Allocation::aligned_alloc(alignment, size).into_pointer();
    return aligned_alloc_sampled_path(alignment, size, sampled);
}

void startup_environment_check() {
    auto guard = thread_state::prevent_tracking();
    void* a = dlsym(RTLD_NEXT, "malloc");
    void* b = dlsym(RTLD_NEXT, "__libc_malloc");
#if BRENNOVAR_CHECKED
    if (a == nullptr) panics::internal_failure("dlsym(RTLD_NEXT, \"malloc\") found nothing");
#endif
    if (a != b) {
        char addresses[96];
        std::snprintf(addresses, sizeof addresses, "\n  left: %p\n right: %p", a, b);
        panics::internal_failure(std::string("assertion `left == right` failed: You do not appear to be using glibc's malloc().") +
                                 addresses);
    }
}

}  // namespace brennovar::memory::allocation

namespace brennovar::libc_overrides {

namespace {

using MmapFn = void* (*)(void*, std::size_t, int, int, int, long);
using MunmapFn = int (*)(void*, std::size_t);

constinit std::atomic<MmapFn> REAL_MMAP{nullptr};
constinit std::atomic<MunmapFn> REAL_MUNMAP{nullptr};

void* syscall_mmap(void* addr, std::size_t length, int prot, int flags, int fd, long offset) {
    return reinterpret_cast<void*>(::syscall(SYS_mmap, addr, length, prot, flags, fd, offset));
}
int syscall_munmap(void* addr, std::size_t length) { return static_cast<int>(::syscall(SYS_munmap, addr, length)); }

}  // namespace

namespace real_libc {

void* mmap(void* addr, std::size_t length, int prot, int flags, int fd, long offset) {
    MmapFn f = REAL_MMAP.load(std::memory_order_acquire);
    if (f == nullptr) [[unlikely]] {
        f = reinterpret_cast<MmapFn>(dlsym(RTLD_NEXT, "mmap"));
        if (f == nullptr) f = &syscall_mmap;
        REAL_MMAP.store(f, std::memory_order_release);
    }
    return f(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, std::size_t length) {
    MunmapFn f = REAL_MUNMAP.load(std::memory_order_acquire);
    if (f == nullptr) [[unlikely]] {
        f = reinterpret_cast<MunmapFn>(dlsym(RTLD_NEXT, "munmap"));
        if (f == nullptr) f = &syscall_munmap;
        REAL_MUNMAP.store(f, std::memory_order_release);
    }
    return f(addr, length);
}

}  // namespace real_libc

void* mmap_impl(void* addr, std::size_t length, int prot, int flags, int fd, long offset) {
    void* r = real_libc::mmap(addr, length, prot, flags, fd, offset);
    if (r != MAP_FAILED && (flags & MAP_ANONYMOUS) && memory::thread_state::THREAD_STATE.should_track()) {
        int saved = errno;
        if (memory::thread_state::should_track()) {
            auto guard = memory::thread_state::prevent_tracking();
            memory::api::UPDATE_STATE->add_mmap(guard, reinterpret_cast<std::uintptr_t>(r), length);
        }
        errno = saved;
    }
    return r;
}

int munmap_impl(void* addr, std::size_t length) {
    if (memory::thread_state::THREAD_STATE.should_track()) {
        int saved = errno;
        if (memory::thread_state::should_track()) {
            auto guard = memory::thread_state::prevent_tracking();
            memory::api::UPDATE_STATE->remove_mmap(guard, reinterpret_cast<std::uintptr_t>(addr), length);
        }
        errno = saved;
    }
    return real_libc::munmap(addr, length);
}

}  // namespace brennovar::libc_overrides
