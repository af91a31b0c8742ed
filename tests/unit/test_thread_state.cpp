// Per-thread tracking state: sampling decisions, guards and the re-entry bound.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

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

// A thread the profiler did not see starting gets its state at its first
// allocator, release, mapping or guard call: tracked once start-up has opened
// that, untracked before.
TEST_F(ThreadStateTest, UnseenThreadsGetTheirStateWhereTheyAreFirstMet) {
    struct Case {
        const char* name;
        void (*first_call)();
        bool open;
        ThreadState::Variant after;
    };
    const Case cases[] = {
        {"allocation, before start-up", [] { (void)ts::sample_allocation(10); }, false,
         ThreadState::Variant::NotTracking},
        {"allocation", [] { (void)ts::sample_allocation(10); }, true, ThreadState::Variant::Tracking},
        {"release or mapping", [] { (void)ts::should_track(); }, true, ThreadState::Variant::Tracking},
        {"guard", [] { ts::prevent_tracking().forever(); }, true, ThreadState::Variant::TemporarilyNotTracking},
        {"guard, before start-up", [] { ts::prevent_tracking().forever(); }, false,
         ThreadState::Variant::NotTracking},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ts::TRACK_UNSEEN_THREADS = c.open;
        ThreadState before, after;
        bool pending = false;
        std::thread([&] {
            before = ts::THREAD_STATE;
            c.first_call();
            after = ts::THREAD_STATE;
            pending = ts::SAMPLED_IN_STEPS;
        }).join();
        EXPECT_EQ(before, ThreadState::unseen());
        EXPECT_EQ(after.variant, c.after) << after.debug();
        EXPECT_EQ(pending, c.open) << "a tracked unseen thread is sampled like any new thread";
    }
    ts::TRACK_UNSEEN_THREADS = false;
    // Threads seen starting are never taken for unseen ones.
    ThreadState seen = ThreadState::tracking(1);
    std::thread([&] {
        ts::initialize_thread_local();
        seen = ts::THREAD_STATE;
    }).join();
    EXPECT_EQ(seen, ThreadState::not_tracking());
}

// With randomly placed thresholds a sample stands for the whole MiB steps
// crossed and the rest of the count is carried to the next one.
TEST_F(ThreadStateTest, SamplesOnRandomThresholdsAreChargedWholeSteps) {
    constexpr std::uint64_t MIB = 1 << 20;
    struct Case {
        const char* name;
        std::uint32_t count;
        std::uint64_t size;
        std::uint64_t charged;
        std::uint32_t carried;
    };
    const Case cases[] = {
        {"not reached", 600000, 400000, 0, 1000000},
        {"crossed by a small request", 1048000, 1000, MIB, 424},
        {"crossed once", 600000, 500000, MIB, 51424},
        {"crossed three times", 500000, 3 * MIB, 3 * MIB, 500000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ts::THREAD_STATE = ThreadState::tracking(c.count);
        ts::SAMPLED_IN_STEPS = true;
        EXPECT_EQ(ts::sample_allocation(c.size), c.charged);
        EXPECT_EQ(ts::THREAD_STATE, ThreadState::tracking(c.carried)) << ts::THREAD_STATE.debug();
    }
    ts::SAMPLED_IN_STEPS = false;
}

// Over many short threads every request is charged its own size on average,
// whatever the order of a thread's requests.
TEST_F(ThreadStateTest, NewThreadsAreChargedInProportionToWhatTheyRequest) {
    constexpr int THREADS = 40000;
    struct Case {
        const char* name;
        std::vector<std::uint64_t> requests;
    };
    const Case cases[] = {
        {"one small block", {100 * 1024}},
        {"two blocks, either freed", {400 * 1024, 400 * 1024}},
        {"below and above a MiB", {300 * 1024, 1500 * 1024, 20 * 1024, 700 * 1024}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> charged(c.requests.size(), 0.0);
        for (int i = 0; i < THREADS; ++i) {
            ts::THREAD_STATE = ThreadState::not_tracking();
            ts::enable_tracking_on_new_thread();
            for (std::size_t r = 0; r < c.requests.size(); ++r)
                charged[r] += static_cast<double>(ts::sample_allocation(c.requests[r]));
        }
        for (std::size_t r = 0; r < c.requests.size(); ++r) {
            // The charge of one thread is at most a few MiB: the mean is within
            // 1.5 % at far beyond five standard deviations.
            const double mean = charged[r] / THREADS;
            EXPECT_NEAR(mean, static_cast<double>(c.requests[r]), 0.015 * (1 << 20)) << "request " << r;
        }
    }
    ts::SAMPLED_IN_STEPS = false;
}

// A forked child draws its own thresholds, and tracks no unseen thread until its start-up.
TEST_F(ThreadStateTest, AForkedChildStartsAfresh) {
    ts::TRACK_UNSEEN_THREADS = true;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ts::reinitialize_THREAD_STATE();
        const std::uint32_t answer[2] = {ts::draw_first_count(), ts::TRACK_UNSEEN_THREADS.load()};
        (void)!::write(pipe_fds[1], answer, sizeof answer);
        ::_exit(0);
    }
    ts::TRACK_UNSEEN_THREADS = false;
    const std::uint32_t ours = ts::draw_first_count();
    std::uint32_t answer[2] = {0, 1};
    ASSERT_EQ(::read(pipe_fds[0], answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
    const std::uint32_t theirs = answer[0];
    EXPECT_EQ(answer[1], 0u);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_NE(ours, theirs);
    EXPECT_LT(ours, 1u << 20);
}

TEST_F(ThreadStateTest, DebugForms) {
    EXPECT_EQ(ThreadState::not_tracking().debug(), "NotTracking");
    EXPECT_EQ(ThreadState::unseen().debug(), "Unseen");
    EXPECT_EQ(ThreadState::tracking(512).debug(), "Tracking { unsampled_allocated_bytes: 512 }");
    EXPECT_EQ(ThreadState::temporarily_not_tracking(1, 2).debug(),
              "TemporarilyNotTracking { unsampled_allocated_bytes: 1, additional_no_tracking_counter: 2 }");
}

}  // namespace
