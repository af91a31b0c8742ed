// Per-thread tracking state: sampling decisions, guards and the re-entry bound.
#include <gtest/gtest.h>

#include <thread>

#include "memory/thread_state.hpp"

namespace ts = brennovar::memory::thread_state;
using ts::ThreadState;

namespace {

// Every test starts and ends with this thread untracked.
class ThreadStateTest : public ::testing::Test {
protected:
    void SetUp() override { ts::THREAD_STATE = ThreadState::not_tracking(); }
    void TearDown() override { ts::THREAD_STATE = ThreadState::not_tracking(); }
};

struct SampleCase {
    const char* name;
    ThreadState before;
    std::uint64_t size;
    std::optional<std::uint64_t> sampled;
    ThreadState after;
};

TEST_F(ThreadStateTest, SamplingDecisions) {
    const SampleCase cases[] = {
        {"just below the threshold", ThreadState::tracking(0), 1048575, std::nullopt, ThreadState::tracking(1048575)},
        {"one more byte reaches it", ThreadState::tracking(1048575), 1, 1048576, ThreadState::tracking(0)},
        {"large request carries the count", ThreadState::tracking(100), 5000000, 5000100, ThreadState::tracking(0)},
        {"zero bytes never sample", ThreadState::tracking(700), 0, std::nullopt, ThreadState::tracking(700)},
        {"exact threshold from zero", ThreadState::tracking(0), 1048576, 1048576, ThreadState::tracking(0)},
        {"untracked thread", ThreadState::not_tracking(), 5000000, std::nullopt, ThreadState::not_tracking()},
        {"inside a guard", ThreadState::temporarily_not_tracking(700, 0), 5000000, std::nullopt,
         ThreadState::temporarily_not_tracking(700, 0)},
        {"sum near 2^64 saturates", ThreadState::tracking(10), ~std::uint64_t{0} - 5, ~std::uint64_t{0},
         ThreadState::tracking(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [sampled, after] = c.before.should_sample_allocation(c.size);
        EXPECT_EQ(sampled, c.sampled);
        EXPECT_EQ(after, c.after) << after.debug();
    }
}

TEST_F(ThreadStateTest, ThreadLocalSamplingUsesTheSameDecision) {
    ts::enable_tracking_on_thread_start();
    EXPECT_EQ(ts::should_sample_allocation(1048575), std::nullopt);
    EXPECT_EQ(ts::sample_allocation(1), 1048576u);
    EXPECT_EQ(ts::THREAD_STATE, ThreadState::tracking(0));
}

struct TransitionCase {
    const char* name;
    ThreadState before;
    ThreadState after_prevent;
    ThreadState after_end;
};

TEST_F(ThreadStateTest, GuardTransitions) {
    const TransitionCase cases[] = {
        {"not tracking", ThreadState::not_tracking(), ThreadState::not_tracking(), ThreadState::not_tracking()},
        {"tracking", ThreadState::tracking(700), ThreadState::temporarily_not_tracking(700, 0),
         ThreadState::tracking(700)},
        {"nested", ThreadState::temporarily_not_tracking(700, 3), ThreadState::temporarily_not_tracking(700, 4),
         ThreadState::temporarily_not_tracking(700, 2)},
        {"counter saturates", ThreadState::temporarily_not_tracking(1, 65535),
         ThreadState::temporarily_not_tracking(1, 65535), ThreadState::temporarily_not_tracking(1, 65534)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.before.increment_prevent_tracking_counter(), c.after_prevent);
        EXPECT_EQ(c.before.decrement_prevent_tracking_counter(), c.after_end);
    }
}

TEST_F(ThreadStateTest, NestedGuardsRestoreTheCount) {
    ts::THREAD_STATE = ThreadState::tracking(700);
    {
        auto outer = ts::prevent_tracking();
        EXPECT_EQ(ts::THREAD_STATE, ThreadState::temporarily_not_tracking(700, 0));
        {
            auto inner = ts::prevent_tracking();
            EXPECT_EQ(ts::THREAD_STATE, ThreadState::temporarily_not_tracking(700, 1));
            EXPECT_EQ(ts::should_sample_allocation(5000000), std::nullopt);
        }
        EXPECT_EQ(ts::THREAD_STATE, ThreadState::temporarily_not_tracking(700, 0));
        EXPECT_FALSE(ts::should_track());
    }
    EXPECT_EQ(ts::THREAD_STATE, ThreadState::tracking(700));
    EXPECT_TRUE(ts::should_track());
}

TEST_F(ThreadStateTest, GuardEndsDuringUnwinding) {
    ts::THREAD_STATE = ThreadState::tracking(5);
    try {
        auto guard = ts::prevent_tracking();
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(ts::THREAD_STATE, ThreadState::tracking(5));
}

TEST_F(ThreadStateTest, ForeverLeavesTheThreadSuspended) {
    ts::THREAD_STATE = ThreadState::tracking(9);
    ts::prevent_tracking().forever();
    EXPECT_EQ(ts::THREAD_STATE, ThreadState::temporarily_not_tracking(9, 0));
    { auto guard = ts::prevent_tracking(); }
    EXPECT_EQ(ts::THREAD_STATE, ThreadState::temporarily_not_tracking(9, 0));
    EXPECT_FALSE(ts::should_track());
}

TEST_F(ThreadStateTest, ReinitializeInsideAGuard) {
    ts::THREAD_STATE = ThreadState::tracking(9);
    {
        auto guard = ts::prevent_tracking();
        ts::reinitialize_THREAD_STATE();
    }
    EXPECT_EQ(ts::THREAD_STATE, ThreadState::not_tracking());
}

TEST_F(ThreadStateTest, ShouldTrackGivesUpBeyondTheReentryBound) {
    ts::THREAD_STATE = ThreadState::tracking(0);
    ts::CALLS_TO_CHECK_TRACKING.store(1001);
    EXPECT_FALSE(ts::should_track());
    EXPECT_EQ(ts::CALLS_TO_CHECK_TRACKING.load(), 1001);
    ts::CALLS_TO_CHECK_TRACKING.store(1000);
    EXPECT_TRUE(ts::should_track());
    ts::CALLS_TO_CHECK_TRACKING.store(0);
}

TEST_F(ThreadStateTest, NewThreadsStartUntracked) {
    ts::enable_tracking_on_thread_start();
    ThreadState seen = ThreadState::tracking(1);
    std::thread([&] { seen = ts::THREAD_STATE; }).join();
    EXPECT_EQ(seen, ThreadState::not_tracking());
}

// What a thread leaves when it ends, and what the next thread starts from.
TEST_F(ThreadStateTest, NeverSampledThreadsLeaveTheirCountToLaterThreads) {
    ts::LEFTOVER_OF_ENDED_THREADS = 0;
    struct Case {
        const char* name;
        std::uint64_t leftover_before;
        std::uint64_t requested;  // by the ending thread, in one request after it started
        std::uint64_t leftover_after_end;
        std::uint32_t next_thread_starts_from;
    };
    const Case cases[] = {
        {"short thread leaves its count", 0, 300000, 300000, 300000},
        {"start takes at most half the threshold", 0, 900000, 900000, 524288},
        {"a taken leftover goes back when unsampled", 200000, 100000, 300000, 300000},
        {"a sampled thread leaves nothing", 0, 2 << 20, 0, 0},
        {"sampled thanks to the leftover leaves nothing", 524288, 600000, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ts::LEFTOVER_OF_ENDED_THREADS = c.leftover_before;
        std::thread([&] {
            ts::enable_tracking_on_thread_start();
            (void)ts::sample_allocation(c.requested);
            ts::end_of_thread();
        }).join();
        EXPECT_EQ(ts::LEFTOVER_OF_ENDED_THREADS.load(), c.leftover_after_end);
        ThreadState next;
        std::thread([&] {
            ts::enable_tracking_on_thread_start();
            next = ts::THREAD_STATE;
        }).join();
        EXPECT_EQ(next, ThreadState::tracking(c.next_thread_starts_from)) << next.debug();
        EXPECT_EQ(ts::LEFTOVER_OF_ENDED_THREADS.load(), c.leftover_after_end - c.next_thread_starts_from);
    }
    ts::LEFTOVER_OF_ENDED_THREADS = 0;
}

TEST_F(ThreadStateTest, UntrackedThreadsAndForkedChildrenLeaveNothing) {
    ts::LEFTOVER_OF_ENDED_THREADS = 0;
    std::thread([] {
        (void)ts::sample_allocation(300000);
        ts::end_of_thread();
    }).join();
    EXPECT_EQ(ts::LEFTOVER_OF_ENDED_THREADS.load(), 0u);
    ts::LEFTOVER_OF_ENDED_THREADS = 700000;
    ts::reinitialize_THREAD_STATE();
    EXPECT_EQ(ts::LEFTOVER_OF_ENDED_THREADS.load(), 0u);
}

TEST_F(ThreadStateTest, DebugForms) {
    EXPECT_EQ(ThreadState::not_tracking().debug(), "NotTracking");
    EXPECT_EQ(ThreadState::tracking(512).debug(), "Tracking { unsampled_allocated_bytes: 512 }");
    EXPECT_EQ(ThreadState::temporarily_not_tracking(1, 2).debug(),
              "TemporarilyNotTracking { unsampled_allocated_bytes: 1, additional_no_tracking_counter: 2 }");
}

}  // namespace
