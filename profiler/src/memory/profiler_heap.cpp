#include "memory/profiler_heap.hpp"

#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>

extern "C" void __libc_free(void* ptr);

namespace brennovar::memory::profiler_heap {

thread_local constinit bool ON_PROFILER_THREAD __attribute__((tls_model("initial-exec"))) = false;
constinit std::atomic<Leaf*> ROOT[std::size_t{1} << ROOT_BITS] = {};
constinit std::atomic<void*> DEFERRED{nullptr};

namespace {

constexpr std::size_t PAGE = 4096;
constexpr std::size_t CLASSES = 36;
// Chunks are handed out of regions of this size, each mapped at once.
constexpr std::size_t REGION = std::size_t{2} << 20;
constexpr std::size_t LEAF_BYTES = std::size_t{1} << LEAF_BITS;

// 16-byte steps up to 128, then four steps per doubling up to 16 KiB. Every
// power of two is a class, and such blocks lie at multiples of their size in
// an aligned chunk, so they are aligned to it.
constexpr std::size_t class_size(unsigned c) {
    if (c < 8) return (c + 1) * 16;
    const unsigned lg = 7 + (c - 8) / 4;
    return std::size_t(5 + (c - 8) % 4) << (lg - 2);
}
static_assert(class_size(CLASSES - 1) == LARGEST_SMALL);

[[gnu::always_inline]] inline unsigned class_of(std::size_t size) {
    if (size <= 128) return size == 0 ? 0 : static_cast<unsigned>((size - 1) >> 4);
    const unsigned lg = 63 - static_cast<unsigned>(__builtin_clzll(size - 1));
    return 8 + (lg - 7) * 4 + static_cast<unsigned>(((size - 1) >> (lg - 2)) - 4);
}

// System calls without errno: a failure comes back as -1 to -4095.
long raw_syscall(long n, long a, long b, long c, long d, long e, long f) {
    long r;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    __asm__ volatile("syscall"
                     : "=a"(r)
                     : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return r;
}
bool failed(long r) { return static_cast<unsigned long>(r) > static_cast<unsigned long>(-4096L); }

void* map(std::size_t length) {
    long r = raw_syscall(SYS_mmap, 0, static_cast<long>(length), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return failed(r) ? nullptr : reinterpret_cast<void*>(r);
}
void unmap(std::uintptr_t address, std::size_t length) {
    if (length) raw_syscall(SYS_munmap, static_cast<long>(address), static_cast<long>(length), 0, 0, 0, 0);
}

// `length` and `alignment` are multiples of the page size.
std::uintptr_t map_aligned(std::size_t length, std::size_t alignment) {
    const std::size_t over = length + alignment - PAGE;
    if (over < length) return 0;
    void* p = map(over);
    if (p == nullptr) return 0;
    const auto base = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (base + alignment - 1) & ~(alignment - 1);
    unmap(base, aligned - base);
    unmap(aligned + length, over - (aligned - base) - length);
    return aligned;
}

struct Lock {
    explicit Lock(std::atomic<bool>& flag) : flag_(flag) {
        while (flag_.exchange(true, std::memory_order_acquire))
            while (flag_.load(std::memory_order_relaxed)) sched_yield();
    }
    ~Lock() { flag_.store(false, std::memory_order_release); }
    std::atomic<bool>& flag_;
};

struct Free {
    Free* next;
};

struct alignas(64) SizeClass {
    std::atomic<bool> locked{false};
    std::atomic<Free*> head{nullptr};
    // The chunk being carved, with the count of blocks taken from it in the
    // low bits: one word, so one store commits a carving. 0: none yet.
    std::atomic<std::uintptr_t> carving{0};
};

constinit SizeClass SIZE_CLASSES[CLASSES];
constinit std::atomic<bool> REGION_LOCKED{false};
// The next chunk of the current region; at a region boundary (or 0) the region is used up.
constinit std::atomic<std::uintptr_t> NEXT_CHUNK{0};
constinit std::atomic<std::size_t> MAPPED{0};

bool set_tag(std::uintptr_t address, std::uint8_t tag) {
    auto& slot = ROOT[address >> (CHUNK_SHIFT + LEAF_BITS)];
    Leaf* leaf = slot.load(std::memory_order_acquire);
    if (leaf == nullptr) {
        // Fresh anonymous pages are zero: no chunk is ours yet.
        auto* fresh = static_cast<Leaf*>(map(LEAF_BYTES));
        if (fresh == nullptr) return false;
        if (slot.compare_exchange_strong(leaf, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
            leaf = fresh;
            MAPPED.fetch_add(LEAF_BYTES, std::memory_order_relaxed);
        } else {
            unmap(reinterpret_cast<std::uintptr_t>(fresh), LEAF_BYTES);
        }
    }
    leaf[(address >> CHUNK_SHIFT) & (LEAF_BYTES - 1)].store(tag, std::memory_order_release);
    return true;
}

std::uintptr_t take_chunk() {
    Lock lock(REGION_LOCKED);
    const std::uintptr_t next = NEXT_CHUNK.load(std::memory_order_relaxed);
    if (next % REGION != 0) {
        NEXT_CHUNK.store(next + CHUNK_SIZE, std::memory_order_release);
        return next;
    }
    const std::uintptr_t region = map_aligned(REGION, REGION);
    if (region == 0) return 0;
    MAPPED.fetch_add(REGION, std::memory_order_relaxed);
    NEXT_CHUNK.store(region + CHUNK_SIZE, std::memory_order_release);
    return region;
}

void* allocate_small(unsigned c) {
    SizeClass& sc = SIZE_CLASSES[c];
    Lock lock(sc.locked);
    if (Free* block = sc.head.load(std::memory_order_relaxed)) {
        // One store commits the change, so a fork at any moment leaves the list whole.
        sc.head.store(block->next, std::memory_order_release);
        return block;
    }
    // Fresh blocks are carved one at a time: pages are touched only when used.
    const std::size_t size = class_size(c);
    const std::uintptr_t carving = sc.carving.load(std::memory_order_relaxed);
    std::uintptr_t chunk = carving & ~(CHUNK_SIZE - 1);
    std::size_t taken = carving & (CHUNK_SIZE - 1);
    if (chunk == 0 || taken == CHUNK_SIZE / size) {
        chunk = take_chunk();
        if (chunk == 0 || !set_tag(chunk, static_cast<std::uint8_t>(c + 1))) return nullptr;
        taken = 0;
    }
    sc.carving.store(chunk | (taken + 1), std::memory_order_release);
    return reinterpret_cast<void*>(chunk + taken * size);
}

void release_small(void* p, unsigned c) {
    SizeClass& sc = SIZE_CLASSES[c];
    auto* block = static_cast<Free*>(p);
    Lock lock(sc.locked);
    block->next = sc.head.load(std::memory_order_relaxed);
    sc.head.store(block, std::memory_order_release);
}

// Kept just before a large block.
struct LargeHeader {
    std::uintptr_t base;
    std::size_t length;
};

LargeHeader& header_of(const void* p) {
    return *reinterpret_cast<LargeHeader*>(reinterpret_cast<std::uintptr_t>(p) - sizeof(LargeHeader));
}

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) & ~(to - 1); }

// Released mappings kept for the next large request: the sampler and the
// state thread make and drop the same large buffers every slice, and each
// unmapping would interrupt every CPU the process runs on to flush its TLB.
// Bounded in count and bytes; an entry is published and taken by one store
// of its length, so a fork at any moment leaves the cache whole.
constexpr std::size_t CACHED_MAPPINGS = 8;
constexpr std::size_t CACHED_LENGTH_MAX = std::size_t{1} << 20;
struct CachedMapping {
    std::atomic<std::uintptr_t> base{0};
    std::atomic<std::size_t> length{0};
};
constinit CachedMapping MAPPING_CACHE[CACHED_MAPPINGS];
constinit std::atomic<bool> MAPPING_CACHE_LOCKED{false};

// A kept mapping of at least `length` bytes and not much more, or 0.
std::uintptr_t take_cached(std::size_t length, std::size_t& got) {
    if (length > CACHED_LENGTH_MAX) return 0;
    Lock lock(MAPPING_CACHE_LOCKED);
    CachedMapping* best = nullptr;
    for (auto& entry : MAPPING_CACHE) {
        const std::size_t l = entry.length.load(std::memory_order_relaxed);
        if (l >= length && l <= 2 * length && (best == nullptr || l < best->length.load(std::memory_order_relaxed)))
            best = &entry;
    }
    if (best == nullptr) return 0;
    got = best->length.load(std::memory_order_relaxed);
    const std::uintptr_t base = best->base.load(std::memory_order_relaxed);
    best->length.store(0, std::memory_order_release);
    return base;
}

bool keep_cached(std::uintptr_t base, std::size_t length) {
    if (length > CACHED_LENGTH_MAX) return false;
    Lock lock(MAPPING_CACHE_LOCKED);
    for (auto& entry : MAPPING_CACHE) {
        if (entry.length.load(std::memory_order_relaxed) != 0) continue;
        entry.base.store(base, std::memory_order_relaxed);
        entry.length.store(length, std::memory_order_release);
        return true;
    }
    return false;
}

// `alignment` is a power of two of at least 16. `fresh` tells whether the
// block's pages are new, and so zero.
void* allocate_large(std::size_t size, std::size_t alignment, bool* fresh = nullptr) {
    const std::size_t offset = alignment < sizeof(LargeHeader) ? sizeof(LargeHeader) : alignment;
    if (size > (std::size_t{1} << ADDRESS_BITS) || alignment > (std::size_t{1} << 40)) {
        errno = ENOMEM;
        return nullptr;
    }
    // Whole chunks, so the chunk holding the block's start is all ours.
    std::size_t length = round_up(offset + size, CHUNK_SIZE);
    // Every kept mapping starts at a chunk boundary.
    std::uintptr_t base = alignment <= CHUNK_SIZE ? take_cached(length, length) : 0;
    const bool reused = base != 0;
    if (!reused) base = map_aligned(length, alignment < CHUNK_SIZE ? CHUNK_SIZE : alignment);
    if (base == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    void* p = reinterpret_cast<void*>(base + offset);
    header_of(p) = {base, length};
    if (!set_tag(base + offset, LARGE)) {
        unmap(base, length);
        if (reused) MAPPED.fetch_sub(length, std::memory_order_relaxed);
        errno = ENOMEM;
        return nullptr;
    }
    if (!reused) MAPPED.fetch_add(length, std::memory_order_relaxed);
    if (fresh != nullptr) *fresh = !reused;
    return p;
}

void release_large(void* p) {
    const LargeHeader h = header_of(p);
    // Untagged before the kernel can hand the range to anyone else.
    set_tag(reinterpret_cast<std::uintptr_t>(p), 0);
    if (keep_cached(h.base, h.length)) return;
    MAPPED.fetch_sub(h.length, std::memory_order_relaxed);
    unmap(h.base, h.length);
}

}  // namespace

void* allocate(std::size_t size) {
    if (size <= LARGEST_SMALL) {
        void* p = allocate_small(class_of(size));
        if (p == nullptr) errno = ENOMEM;
        return p;
    }
    return allocate_large(size, 16);
}

void* allocate_zeroed(std::size_t nmemb, std::size_t size) {
    std::size_t n;
    if (__builtin_mul_overflow(nmemb, size, &n)) {
        errno = ENOMEM;
        return nullptr;
    }
    if (n > LARGEST_SMALL) {
        bool fresh = false;
        void* p = allocate_large(n, 16, &fresh);
        // A fresh mapping is zero already.
        if (p != nullptr && !fresh) std::memset(p, 0, n);
        return p;
    }
    void* p = allocate(n);
    if (p != nullptr) std::memset(p, 0, n);
    return p;
}

void* allocate_aligned(std::size_t alignment, std::size_t size) {
    if (alignment <= 16) return allocate(size);
    if (alignment & (alignment - 1)) {
        if (alignment > (std::size_t{1} << 40)) {
            errno = ENOMEM;
            return nullptr;
        }
        alignment = std::size_t{1} << (64 - __builtin_clzll(alignment));
    }
    const std::size_t need = size < alignment ? alignment : size;
    if (need <= LARGEST_SMALL) {
        // The power-of-two class at least as large: aligned to its size.
        const std::size_t rounded = std::size_t{1} << (64 - __builtin_clzll(need - 1));
        void* p = allocate_small(class_of(rounded));
        if (p == nullptr) errno = ENOMEM;
        return p;
    }
    return allocate_large(size, alignment);
}

void release(void* p) {
    if (p == nullptr) return;
    const std::uint8_t tag = tag_of(p);
    if (tag == LARGE)
        release_large(p);
    else if (tag != 0)
        release_small(p, tag - 1u);
}

std::size_t usable_size(const void* p) {
    if (p == nullptr) return 0;
    const std::uint8_t tag = tag_of(p);
    if (tag == LARGE) {
        const LargeHeader& h = header_of(p);
        return h.base + h.length - reinterpret_cast<std::uintptr_t>(p);
    }
    return tag == 0 ? 0 : class_size(tag - 1u);
}

void* reallocate(void* p, std::size_t size) {
    if (p == nullptr) return allocate(size);
    if (size == 0) {
        release(p);
        return nullptr;
    }
    const std::size_t old = usable_size(p);
    if (size <= old) return p;
    if (tag_of(p) == LARGE && size <= (std::size_t{1} << ADDRESS_BITS)) {
        // Grown in place when the address space after it is free.
        LargeHeader& h = header_of(p);
        const std::size_t length = round_up(reinterpret_cast<std::uintptr_t>(p) - h.base + size, CHUNK_SIZE);
        long r = raw_syscall(SYS_mremap, static_cast<long>(h.base), static_cast<long>(h.length),
                             static_cast<long>(length), 0, 0, 0);
        if (!failed(r)) {
            MAPPED.fetch_add(length - h.length, std::memory_order_relaxed);
            h.length = length;
            return p;
        }
    }
    void* q = allocate(size);
    if (q == nullptr) return nullptr;
    std::memcpy(q, p, old);
    release(p);
    return q;
}

void defer_release(void* p) {
    void* head = DEFERRED.load(std::memory_order_relaxed);
    do {
        std::memcpy(p, &head, sizeof head);
    } while (!DEFERRED.compare_exchange_weak(head, p, std::memory_order_release, std::memory_order_relaxed));
}

void release_deferred() {
    void* p = DEFERRED.exchange(nullptr, std::memory_order_acquire);
    while (p != nullptr) {
        void* next;
        std::memcpy(&next, p, sizeof next);
        __libc_free(p);
        p = next;
    }
}

std::size_t mapped_bytes() { return MAPPED.load(std::memory_order_relaxed); }

void reinitialize_after_fork() {
    for (auto& sc : SIZE_CLASSES) sc.locked.store(false, std::memory_order_relaxed);
    REGION_LOCKED.store(false, std::memory_order_relaxed);
    MAPPING_CACHE_LOCKED.store(false, std::memory_order_relaxed);
}

}  // namespace brennovar::memory::profiler_heap
