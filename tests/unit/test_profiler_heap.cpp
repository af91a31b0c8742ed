// The profiler threads' own heap: blocks told apart from the C library's by
// address on any thread, aligned as asked, resized with their contents, and
// released from any thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "memory/profiler_heap.hpp"

namespace ph = brennovar::memory::profiler_heap;

namespace {

void fill(void* p, std::size_t n, unsigned char v) { std::memset(p, v, n); }

// Checks every byte of the first n bytes; n of 0 is always true.
bool holds(const void* p, std::size_t n, unsigned char v) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] != v) return false;
    return true;
}

TEST(ProfilerHeap, BlocksOfEverySizeAreOwnedAndUsable) {
    // Pairs such as 16/17, 128/129 and 16384/16385 put one size on each side of a power of two;
    // size 0 must still give a non-null, owned block.
    for (std::size_t size : {0ul, 1ul, 16ul, 17ul, 128ul, 129ul, 1000ul, 16384ul, 16385ul, 100000ul, 3ul << 20}) {
        SCOPED_TRACE(size);
        void* p = ph::allocate(size);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(ph::owns(p));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
        EXPECT_GE(ph::usable_size(p), size);
        // Writing the whole usable size, not just the size asked for, checks that the reported
        // usable size is really writable.
        fill(p, ph::usable_size(p), 0xab);
        ph::release(p);
    }
    // The C library's blocks, large and small, and other memory are not ours.
    for (std::size_t size : {24ul, 20000ul, 1ul << 20}) {
        void* q = std::malloc(size);
        EXPECT_FALSE(ph::owns(q)) << size;
        std::free(q);
    }
    int on_stack = 0;
    EXPECT_FALSE(ph::owns(&on_stack));
    // An address this heap never handed out must be refused without being dereferenced.
    EXPECT_FALSE(ph::owns(reinterpret_cast<void*>(std::uintptr_t{1} << 50)));
}

TEST(ProfilerHeap, AlignedBlocks) {
    struct Case {
        std::size_t alignment, size, expected_alignment;
    };
    // Alignment 48 is expected to come back 64-aligned and alignment 8 at least 16-aligned, the
    // same floor plain blocks keep.
    for (Case c : {Case{32, 1, 32}, Case{64, 100, 64}, Case{4096, 10, 4096}, Case{16384, 16384, 16384},
                   Case{65536, 10, 65536}, Case{1 << 20, 100000, 1 << 20}, Case{48, 8, 64}, Case{8, 3, 16}}) {
        SCOPED_TRACE(testing::Message() << c.alignment << " " << c.size);
        void* p = ph::allocate_aligned(c.alignment, c.size);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(ph::owns(p));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % c.expected_alignment, 0u);
        EXPECT_GE(ph::usable_size(p), c.size);
        fill(p, c.size, 1);
        ph::release(p);
    }
}

TEST(ProfilerHeap, ResizingKeepsTheContents) {
    void* p = ph::allocate(10);
    fill(p, 10, 7);
    std::size_t filled = 10;
    // Sizes grow through small and large blocks and then shrink to 200. Each step checks only the
    // first min(filled, size) bytes, so 5 MiB down to 200 checks 200 bytes.
    for (std::size_t size : {100ul, 5000ul, 16384ul, 70000ul, 1ul << 20, 5ul << 20, 200ul}) {
        SCOPED_TRACE(size);
        p = ph::reallocate(p, size);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(ph::owns(p));
        EXPECT_TRUE(holds(p, std::min(filled, size), 7));
        fill(p, size, 7);
        filled = size;
    }
    EXPECT_EQ(ph::reallocate(p, 0), nullptr);
    // A null pointer makes reallocate act like allocate.
    void* q = ph::reallocate(nullptr, 40);
    EXPECT_TRUE(ph::owns(q));
    ph::release(q);
}

TEST(ProfilerHeap, ZeroedBlocksAreZeroAfterReuse) {
    for (std::size_t size : {48ul, 4000ul, 100000ul}) {
        void* dirty = ph::allocate(size);
        fill(dirty, size, 0xff);
        ph::release(dirty);
        // size / 8 elements of 8 bytes is exactly size for these sizes, for example 500 × 8 =
        // 4000, so memory just filled with 0xff is likely reused and must come back cleared.
        void* p = ph::allocate_zeroed(size / 8, 8);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(holds(p, size, 0)) << size;
        ph::release(p);
    }
    errno = 0;
    // 2^40 × 2^40 is 2^80 bytes, past std::size_t, so the call must fail with ENOMEM instead of
    // returning a wrapped small block.
    EXPECT_EQ(ph::allocate_zeroed(std::size_t{1} << 40, std::size_t{1} << 40), nullptr);
    EXPECT_EQ(errno, ENOMEM);
}

// Blocks cross threads: each is made on one thread and released on another,
// while all threads allocate; large blocks give their address space back.
TEST(ProfilerHeap, BlocksReleasedOnOtherThreads) {
    constexpr unsigned THREADS = 4, ROUNDS = 2000;
    const std::size_t before = ph::mapped_bytes();
    std::vector<std::atomic<void*>> handoff(THREADS);
    std::atomic<unsigned> bad{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (unsigned i = 0; i < ROUNDS; ++i) {
                // Every seventh round asks for a large block of 20000 + i bytes; the others ask
                // for 16 to 3015 bytes, for example 53 when i is 1.
                const std::size_t size = (i % 7 == 0) ? 20000 + i : 16 + (i * 37) % 3000;
                void* p = ph::allocate(size);
                if (p == nullptr || !ph::owns(p)) {
                    ++bad;
                    continue;
                }
                fill(p, size, static_cast<unsigned char>(t));
                // Taking the next thread's slot makes blocks be released on a thread other than
                // the one that made them. The block displaced from this thread's own slot is one
                // this thread made earlier.
                void* theirs = handoff[(t + 1) % THREADS].exchange(nullptr);
                if (theirs) ph::release(theirs);
                void* old = handoff[t].exchange(p);
                if (old) ph::release(old);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (auto& h : handoff) ph::release(h.exchange(nullptr));
    EXPECT_EQ(bad.load(), 0u);
    // Only chunks of small blocks (and the table) stay: far less than the large blocks made.
    EXPECT_LT(ph::mapped_bytes() - before, std::size_t{16} << 20);
}

TEST(ProfilerHeap, DeferredReleasesAreTakenAlong) {
    // The deferred blocks come from std::malloc, not from this heap, and must all be taken off
    // DEFERRED in one call.
    for (int i = 0; i < 3; ++i) ph::defer_release(std::malloc(100 + i));
    EXPECT_NE(ph::DEFERRED.load(), nullptr);
    ph::release_deferred_if_any();
    EXPECT_EQ(ph::DEFERRED.load(), nullptr);
}

}  // namespace
