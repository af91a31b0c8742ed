/*
 * Implements the out-of-line parts of the interposed allocator: finding the C library's
 * usable-size function, checking-build post-conditions, the sampled allocation paths and the
 * release of sampled blocks. Each sampled path takes a no-tracking guard, makes the real call,
 * records the address in the sampled-block record and reports it. A release removes the address
 * from that record before sending the removal. The libc_overrides half resolves the real mmap,
 * munmap and mremap lazily, counts anonymous mappings, and reads /proc/self/maps without
 * allocating to tell whether a remapped range is anonymous.
 */
#include "memory/allocation.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "memory/api.hpp"
#include "memory/thread_state.hpp"

namespace brennovar::memory::allocation {

namespace {

// errno as the C library left it, whatever the reporting did afterwards.
struct PreserveErrno {
    // errno is captured when the object is made and put back when it leaves scope, so the program
    // sees the errno of its own call, not the one left by the profiler's reporting.
    int saved = errno;
    ~PreserveErrno() { errno = saved; }
};

// Records a sampled block and reports it with its sample weight. The record insertion comes first,
// so a release racing in on another thread can find it.
[[gnu::always_inline]] inline void report_add(const thread_state::NoTracking& guard, const Allocation& a,
                                              std::uint64_t sampled) {
    // A failed request obtained nothing; reporting it would count bytes that do not exist.
    if (a.is_empty()) return;
    PreserveErrno keep;
    // Recorded before the block is handed out, so any release of it finds it.
    sampled_blocks::insert(a.get_address());
    api::UPDATE_STATE->add_allocation(guard, a.get_address(), sampled);
}

using UsableSizeFn = std::size_t (*)(void*);
// Stays null until the load-time constructor stores the C library's function. The release store
// pairs with the acquire load in libc_usable_size.
constinit std::atomic<UsableSizeFn> REAL_USABLE_SIZE{nullptr};

// Before any allocation of the program's own code; earlier constructors use the header.
__attribute__((constructor(101))) void find_real_usable_size() {
    // RTLD_NEXT looks past this library to the next definition. If none is found, the pointer
    // stays null and usable sizes come from the chunk header.
    REAL_USABLE_SIZE.store(reinterpret_cast<UsableSizeFn>(dlvsym(RTLD_NEXT, "malloc_usable_size", "GLIBC_2.2.5")),
                           std::memory_order_release);
}

}  // namespace

std::size_t usable_size_from_header(void* ptr) {
    std::size_t header;
    // The size word sits just before the pointer handed out; memcpy reads it without any alignment
    // or aliasing assumption.
    __builtin_memcpy(&header, static_cast<char*>(ptr) - sizeof header, sizeof header);
    constexpr std::size_t IS_MMAPPED = 2;
    // Masking the three low flag bits leaves the chunk size. A heap header of 0x31 gives a chunk
    // of 48 and a usable size of 40; a mapped header of 0x1002 gives 4096 and 4080.
    const std::size_t chunk = header & ~std::size_t{7};
    // A mapped chunk has a second header word; a heap chunk may use the next chunk's first.
    return (header & IS_MMAPPED) ? chunk - 2 * sizeof header : chunk - sizeof header;
}

std::size_t libc_usable_size(void* ptr) {
    if (ptr == nullptr) return 0;
    if (UsableSizeFn real = REAL_USABLE_SIZE.load(std::memory_order_acquire)) return real(ptr);
    return usable_size_from_header(ptr);
}

// Blocks of the profiler's heap are recognised by address before any chunk header is read.
std::size_t usable_size_impl(void* ptr) {
    if (ptr == nullptr) return 0;
    if (profiler_heap::owns(ptr)) return profiler_heap::usable_size(ptr);
    return libc_usable_size(ptr);
}

#if BRENNOVAR_CHECKED
// Returns the text of the first failed condition. The probes write the first and last requested
// bytes and read them back through volatile. Both bytes are then reset to zero, which keeps a
// calloc block zeroed; realloc passes write_probes false because its block holds the caller's
// data.
const char* Allocation::validate(std::size_t size, bool write_probes) const {
    if (p_ == nullptr) return nullptr;
    std::size_t usable = libc_usable_size(p_);
    if (usable < size) return "usable_size >= size";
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

// Blocks under 1024 bytes are checked byte by byte and larger ones at every 64th byte, so n = 4096
// reads offsets 0, 64, ..., 4032.
bool Allocation::is_zeroed(std::uint64_t n) const {
    if (p_ == nullptr) return true;
    const auto* bytes = static_cast<const volatile unsigned char*>(p_);
    std::uint64_t step = n < 1024 ? 1 : 64;
    for (std::uint64_t i = 0; i < n; i += step)
        if (bytes[i] != 0) return false;
    return true;
}

// The panic report may throw. Swallowing that lets abort always end the process, as the noreturn
// declaration requires.
void post_condition_violated(const char* operation, const char* condition) {
    std::string message = std::string("Post-condition of ") + operation + " violated: " + condition;
    try {
        panics::internal_failure(message);
    } catch (...) {
    }
    std::abort();
}
#else
// In a build without checking, validation always passes and no block memory is read.
const char* Allocation::validate(std::size_t, bool) const { return nullptr; }
bool Allocation::is_zeroed(std::uint64_t) const { return true; }
#endif

// A sampled request reaches the C library as it was made: its block lies where
// it would lie plainly. The release finds it in the record of sampled blocks.
Allocation Allocation::malloc_sampled(std::size_t size) { return malloc(size); }
Allocation Allocation::calloc_sampled(std::size_t nmemb, std::size_t size) { return calloc(nmemb, size); }
Allocation Allocation::realloc_sampled(void* block, std::size_t size) { return realloc(block, size); }
Allocation Allocation::aligned_alloc_sampled(std::size_t alignment, std::size_t size) {
    return aligned_alloc(alignment, size);
}

// Backed by __libc_memalign. A null result counts as failure only for a nonzero size, so a size of
// 0 returning null yields 0.
int real_posix_memalign(void** memptr, std::size_t alignment, std::size_t size) {
    void* p = __libc_memalign(alignment, size);
    *memptr = p;
    return (p == nullptr && size != 0) ? ENOMEM : 0;
}

int posix_memalign_sampled(void** memptr, std::size_t alignment, std::size_t size) {
    return real_posix_memalign(memptr, alignment, size);
}

// The guard is taken before the real call and held until the report is sent; report_add keeps the
// errno left by the real call.
void* malloc_sampled_path(std::size_t size, std::uint64_t sampled) {
    auto guard = thread_state::prevent_tracking();
    Allocation a = Allocation::malloc_sampled(size);
    report_add(guard, a, sampled);
    return a.into_pointer();
}

// The precomputed product is not used here; the C library gets the two factors as they were
// requested.
void* calloc_sampled_path(std::size_t nmemb, std::size_t size, std::uint64_t, std::uint64_t sampled) {
    auto guard = thread_state::prevent_tracking();
    Allocation a = Allocation::calloc_sampled(nmemb, size);
    report_add(guard, a, sampled);
    return a.into_pointer();
}

// Any removal of the old sampled block was sent by realloc_impl before this call, so only the new
// block is recorded here. A failed realloc returns empty, and nothing is reported.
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
    // On success with size 0 the stored pointer may be null, which report_add skips as empty.
    if (rc == 0) report_add(guard, Allocation::wrap(*memptr), sampled);
    return rc;
}

// Removes the block from the sampled record and sends its removal. A block absent from the record
// is still sent on when SOME_UNRECORDED is set, since sampled blocks may then exist that were
// never recorded.
void release_sampled(void* ptr) {
    PreserveErrno keep;
    // Another thread's table growth may show a block released a moment ago: only a recorded one counts.
    if (!sampled_blocks::remove(reinterpret_cast<std::uintptr_t>(ptr)) &&
        !sampled_blocks::SOME_UNRECORDED.load(std::memory_order_relaxed))
        return;
    // A thread that should not track sends nothing, even though the record entry is already gone.
    if (!thread_state::should_track()) return;
    auto guard = thread_state::prevent_tracking();
    api::UPDATE_STATE->remove_allocation(guard, reinterpret_cast<std::uintptr_t>(ptr));
}

// Moves a C-library block into the profiler's heap, because realloc_impl tests the profiler's heap
// first. A null ptr is a plain allocation, and a size of 0 releases the old block and returns
// null. The copy is min(old usable size, size): a usable size of 40 with size 100 copies 40 bytes.
void* realloc_on_profiler_thread(void* ptr, std::size_t size) {
    if (ptr == nullptr) return profiler_heap::allocate(size);
    void* moved = nullptr;
    if (size != 0) {
        moved = profiler_heap::allocate(size);
        // The old block stays valid when the new one cannot be had.
        if (moved == nullptr) return nullptr;
        std::size_t old = libc_usable_size(ptr);
        __builtin_memcpy(moved, ptr, old < size ? old : size);
    }
    if (sampled_block(ptr)) release_sampled(ptr);
    // The old block's release is deferred rather than done on this profiler thread; free_impl on a
    // program thread releases deferred blocks before its own.
    profiler_heap::defer_release(ptr);
    return moved;
}

// The next malloc after this library equals __libc_malloc only when the C library's allocator
// serves it. A mismatch ends in an internal failure that names both addresses.
void startup_environment_check() {
    auto guard = thread_state::prevent_tracking();
    void* a = dlsym(RTLD_NEXT, "malloc");
    void* b = dlsym(RTLD_NEXT, "__libc_malloc");
#if BRENNOVAR_CHECKED
    if (a == nullptr) panics::internal_failure("dlsym(RTLD_NEXT, \"malloc\") found nothing");
#endif
    if (a != b) {
        // 96 bytes hold both labels and two pointers in %p form.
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
using MremapFn = void* (*)(void*, std::size_t, std::size_t, int, ...);

// Each pointer is resolved on first use and then reused; null means not yet resolved.
constinit std::atomic<MmapFn> REAL_MMAP{nullptr};
constinit std::atomic<MunmapFn> REAL_MUNMAP{nullptr};
constinit std::atomic<MremapFn> REAL_MREMAP{nullptr};

// The fifth argument is always read and passed through; the kernel uses it only with MREMAP_FIXED.
void* syscall_mremap(void* old_address, std::size_t old_size, std::size_t new_size, int flags, ...) {
    va_list args;
    va_start(args, flags);
    void* new_address = va_arg(args, void*);
    va_end(args);
    return reinterpret_cast<void*>(::syscall(SYS_mremap, old_address, old_size, new_size, flags, new_address));
}

void* syscall_mmap(void* addr, std::size_t length, int prot, int flags, int fd, long offset) {
    return reinterpret_cast<void*>(::syscall(SYS_mmap, addr, length, prot, flags, fd, offset));
}
int syscall_munmap(void* addr, std::size_t length) { return static_cast<int>(::syscall(SYS_munmap, addr, length)); }

}  // namespace

namespace real_libc {

void* mmap(void* addr, std::size_t length, int prot, int flags, int fd, long offset) {
    MmapFn f = REAL_MMAP.load(std::memory_order_acquire);
    if (f == nullptr) [[unlikely]] {
        // When dlsym finds no definition, the raw system call serves instead.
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

void* mremap(void* old_address, std::size_t old_size, std::size_t new_size, int flags, void* new_address) {
    MremapFn f = REAL_MREMAP.load(std::memory_order_acquire);
    if (f == nullptr) [[unlikely]] {
        f = reinterpret_cast<MremapFn>(dlsym(RTLD_NEXT, "mremap"));
        if (f == nullptr) f = &syscall_mremap;
        REAL_MREMAP.store(f, std::memory_order_release);
    }
    return f(old_address, old_size, new_size, flags, new_address);
}

}  // namespace real_libc

// Scans character by character and keeps all state in members, so a line split across two reads
// continues where it stopped. For example, "7f00-7f10 rw-p 00000000 00:00 0" gives a start of
// 0x7f00, an end of 0x7f10 and a zero inode.
void MapsScanner::feed(std::string_view text) {
    for (char c : text) {
        if (c == '\n') {
            end_line();
            continue;
        }
        if (skip_) continue;
        switch (field_) {
            case 0:  // start-end
                if (c == '-') {
                    on_end_ = true;
                } else if (c == ' ') {
                    field_ = 1;
                } else {
                    // Only lowercase hex digits are accepted in the range. Any other character
                    // marks the line skipped until its newline.
                    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
                    if (digit < 0) {
                        skip_ = true;
                        break;
                    }
                    std::uint64_t& v = on_end_ ? end_ : start_;
                    // Each digit shifts the value one hex place, so "7f" becomes 0x7 and then
                    // 0x7f.
                    v = v << 4 | static_cast<std::uint64_t>(digit);
                }
                break;
            case 1:
            case 2:
            case 3:  // permissions, offset, device
                // These three fields are passed over by counting spaces.
                if (c == ' ') ++field_;
                break;
            case 4:  // inode
                if (c == ' ') {
                    field_ = 5;
                } else if (c != '0') {
                    inode_zero_ = false;
                }
                break;
            case 5:  // blanks before the path
                if (c == ' ') break;
                field_ = 6;
                [[fallthrough]];
            default:  // the path: only whether it is one of the names of shared anonymous memory
                // Keeps up to PATH_KEPT characters and lets the count reach at most PATH_KEPT + 1,
                // which is enough to tell a longer path apart.
                if (path_len_ < PATH_KEPT) path_[path_len_] = c;
                if (path_len_ <= PATH_KEPT) ++path_len_;
        }
    }
}

void MapsScanner::end_line() {
    // A line counts only if it reached the inode field, was not skipped, and its half-open range
    // holds the address. The first such line wins.
    if (!found_ && !skip_ && field_ >= 4 && start_ <= address_ && address_ < end_) {
        found_ = true;
        // Private anonymous memory has no inode.
        const std::string_view path(path_, std::min(path_len_, PATH_KEPT));
        anonymous_ = inode_zero_ || (path_len_ <= PATH_KEPT && (path == ZERO_DEVICE || path == HUGE_PAGES));
    }
    // Per-line state is reset whether or not the line matched.
    start_ = end_ = 0;
    on_end_ = skip_ = false;
    field_ = 0;
    inode_zero_ = true;
    path_len_ = 0;
}

// Stops reading once the line is found and retries an interrupted read. A failed open, or no
// matching line, gives false.
bool is_anonymous_mapping(std::uint64_t address) {
    // Read with plain system calls into a stack buffer: nothing here may allocate.
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    MapsScanner scanner(address);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        scanner.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (scanner.found()) break;
    }
    ::close(fd);
    return scanner.anonymous();
}

// Only successful anonymous mappings are reported. may_track is a cheap first test before
// should_track, and the errno from the real mmap is restored after reporting.
void* mmap_impl(void* addr, std::size_t length, int prot, int flags, int fd, long offset) {
    void* r = real_libc::mmap(addr, length, prot, flags, fd, offset);
    if (r != MAP_FAILED && (flags & MAP_ANONYMOUS) && memory::thread_state::may_track()) {
        int saved = errno;
        if (memory::thread_state::should_track()) {
            auto guard = memory::thread_state::prevent_tracking();
            memory::api::UPDATE_STATE->add_mmap(guard, reinterpret_cast<std::uintptr_t>(r), length);
        }
        errno = saved;
    }
    return r;
}

// The range stops counting before the real unmap, so it is no longer recorded once the kernel may
// reuse it.
int munmap_impl(void* addr, std::size_t length) {
    if (memory::thread_state::may_track()) {
        int saved = errno;
        if (memory::thread_state::should_track()) {
            auto guard = memory::thread_state::prevent_tracking();
            memory::api::UPDATE_STATE->remove_mmap(guard, reinterpret_cast<std::uintptr_t>(addr), length);
        }
        errno = saved;
    }
    return real_libc::munmap(addr, length);
}

void* mremap_impl(void* old_address, std::size_t old_size, std::size_t new_size, int flags, void* new_address) {
    // The old range stops counting before the kernel can hand it to anyone else, and the new one
    // counts once obtained, under the caller's call stack. Only anonymous memory counts, as with mmap.
    bool anonymous = false;
    bool removed = false;
    if (memory::thread_state::may_track()) {
        int saved = errno;
        if (memory::thread_state::should_track()) {
            auto guard = memory::thread_state::prevent_tracking();
            // Asked before the remap, while the old range still appears in the maps file.
            anonymous = is_anonymous_mapping(reinterpret_cast<std::uintptr_t>(old_address));
            // With MREMAP_DONTUNMAP, or a zero old size, the old range stays mapped.
            if (old_size != 0 && !(flags & MREMAP_DONTUNMAP)) {
                memory::api::UPDATE_STATE->remove_mmap(guard, reinterpret_cast<std::uintptr_t>(old_address), old_size);
                removed = true;
            }
        }
        errno = saved;
    }
    void* r = real_libc::mremap(old_address, old_size, new_size, flags, new_address);
    // The new range counts only if the old one was anonymous. On failure, the old range is added
    // back only if it was removed above, so it is never counted twice.
    if (anonymous && memory::thread_state::should_track()) {
        int saved = errno;
        auto guard = memory::thread_state::prevent_tracking();
        if (r != MAP_FAILED) {
            memory::api::UPDATE_STATE->add_mmap(guard, reinterpret_cast<std::uintptr_t>(r), new_size);
        } else if (removed) {
            // The mapping is still there as it was.
            memory::api::UPDATE_STATE->add_mmap(guard, reinterpret_cast<std::uintptr_t>(old_address), old_size);
        }
        errno = saved;
    }
    return r;
}

}  // namespace brennovar::libc_overrides
