// The set of live sampled blocks: exact answers while other threads grow it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "memory/sampled_blocks.hpp"

namespace sb = brennovar::memory::sampled_blocks;

namespace {

// Addresses as the allocator hands them out: 16-byte aligned, each thread in a range of its own.
std::uintptr_t address(unsigned thread, unsigned i) {
    return (std::uintptr_t{0x7f0000000000} + (std::uintptr_t{thread} << 32)) + std::uintptr_t{i} * 16400;
}

TEST(SampledBlocks, RecordsForgetsAndIgnoresTheUnknown) {
    const std::size_t before = sb::size();
    const std::uintptr_t a = address(99, 1), b = address(99, 2);
    EXPECT_FALSE(sb::contains(a));
    sb::insert(a);
    sb::insert(a);  // recorded once
    EXPECT_TRUE(sb::contains(a));
    EXPECT_FALSE(sb::contains(b));
    EXPECT_EQ(sb::size(), before + 1);
    EXPECT_FALSE(sb::remove(b));
    EXPECT_TRUE(sb::remove(a));
    EXPECT_FALSE(sb::remove(a));
    EXPECT_FALSE(sb::contains(a));
    EXPECT_EQ(sb::size(), before);
}

// Each thread records its own blocks and checks them while the others make the
// table grow many times over: a recorded block is never missed, a forgotten one
// is gone, and the table holds exactly what is live at the end.
TEST(SampledBlocks, NoRecordedBlockIsMissedWhileTheTableGrows) {
    constexpr unsigned THREADS = 4, BLOCKS = 20000;
    const std::size_t before = sb::size();
    std::atomic<unsigned> missed{0}, stale{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (unsigned i = 0; i < BLOCKS; ++i) {
                sb::insert(address(t, i));
                if (!sb::contains(address(t, i))) ++missed;
                if (i >= 2) {
                    // Release every other older block: churn alongside the growth.
                    if (i % 2 == 0) {
                        if (!sb::remove(address(t, i - 2))) ++missed;
                    }
                    if (!sb::contains(address(t, i - 1))) ++missed;
                }
            }
            for (unsigned i = 0; i < BLOCKS; ++i) {
                const bool live = i % 2 == 1 || i >= BLOCKS - 2;
                if (live && !sb::contains(address(t, i))) ++missed;
                if (!live && sb::contains(address(t, i))) ++stale;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(missed.load(), 0u);
    EXPECT_EQ(stale.load(), 0u);
    EXPECT_EQ(sb::size(), before + THREADS * (BLOCKS / 2 + 1));
    for (unsigned t = 0; t < THREADS; ++t)
        for (unsigned i = 0; i < BLOCKS; ++i) (void)sb::remove(address(t, i));
    EXPECT_EQ(sb::size(), before);
}

}  // namespace
