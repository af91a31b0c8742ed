// The exported allocator and mapping functions that take the C library's place.
#include <stdarg.h>
#include <stdlib.h>
#include <sys/mman.h>

#include "memory/allocation.hpp"

// C linkage and default visibility let these definitions export under the C library's own names,
// so calls to those names resolve here.
#define BRENNOVAR_EXPORT extern "C" __attribute__((visibility("default")))

using namespace brennovar::memory::allocation;

// Each allocator entry point passes its arguments unchanged to the matching allocation
// implementation and returns that implementation's result as is.
BRENNOVAR_EXPORT void* malloc(size_t size) noexcept { return malloc_impl(size); }
BRENNOVAR_EXPORT void* calloc(size_t nmemb, size_t size) noexcept { return calloc_impl(nmemb, size); }
BRENNOVAR_EXPORT void* realloc(void* ptr, size_t size) noexcept { return realloc_impl(ptr, size); }
BRENNOVAR_EXPORT void free(void* ptr) noexcept { free_impl(ptr); }
BRENNOVAR_EXPORT int posix_memalign(void** memptr, size_t alignment, size_t size) noexcept {
    return posix_memalign_impl(memptr, alignment, size);
}
BRENNOVAR_EXPORT void* aligned_alloc(size_t alignment, size_t size) noexcept {
    return aligned_alloc_impl(alignment, size);
}

BRENNOVAR_EXPORT size_t malloc_usable_size(void* ptr) noexcept { return usable_size_impl(ptr); }

// Exported under its own name, not the C library's. It reaches the same mapping implementation as
// mmap below.
BRENNOVAR_EXPORT void* brennovar_mmap_impl(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return brennovar::libc_overrides::mmap_impl(addr, length, prot, flags, fd, offset);
}
BRENNOVAR_EXPORT void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) noexcept {
    return brennovar::libc_overrides::mmap_impl(addr, length, prot, flags, fd, offset);
}
// mmap64 shares the same implementation as mmap; only the offset parameter's declared type
// differs.
BRENNOVAR_EXPORT void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset) noexcept {
    return brennovar::libc_overrides::mmap_impl(addr, length, prot, flags, fd, offset);
}
BRENNOVAR_EXPORT int munmap(void* addr, size_t length) noexcept {
    return brennovar::libc_overrides::munmap_impl(addr, length);
}
// mremap's fifth argument is present only when MREMAP_FIXED is set. Without that flag nothing is
// read, and new_address stays nullptr.
BRENNOVAR_EXPORT void* mremap(void* old_address, size_t old_size, size_t new_size, int flags, ...) noexcept {
    void* new_address = nullptr;
    if (flags & MREMAP_FIXED) {
        va_list args;
        va_start(args, flags);
        new_address = va_arg(args, void*);
        va_end(args);
    }
    return brennovar::libc_overrides::mremap_impl(old_address, old_size, new_size, flags, new_address);
}
