// Per-thread tracking state: sampling decisions, guards and the re-entry bound.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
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

constexpr std::uint64_t MIB = 1 << 20;

// A request holds a sample point when it reaches past the bytes left before
// it; zero bytes never do. A sampled request is charged its own size over the
// chance that it held one, and the next distance is drawn afresh.
TEST_F(ThreadStateTest, SamplingDecisions) {
    struct Case {
        const char* name;
        ThreadState before;
        std::uint64_t size;
        bool sampled;
        ThreadState after;  // when not sampled
    };
    const Case cases[] = {
        {"up to the sample point", ThreadState::tracking(1048575), 1048575, false, ThreadState::tracking(0)},
        {"one byte past it", ThreadState::tracking(1048575), 1048576, true, {}},
        {"the next byte is the point", ThreadState::tracking(0), 1, true, {}},
        {"large request", ThreadState::tracking(100), 5000000, true, {}},
        {"zero bytes never sample", ThreadState::tracking(0), 0, false, ThreadState::tracking(0)},
        {"zero bytes leave the count", ThreadState::tracking(700), 0, false, ThreadState::tracking(700)},
        {"untracked thread", ThreadState::not_tracking(), 5000000, false, ThreadState::not_tracking()},
        {"inside a guard", ThreadState::temporarily_not_tracking(0, 0), 5000000, false,
         ThreadState::temporarily_not_tracking(0, 0)},
        {"size near 2^64", ThreadState::tracking(~std::uint32_t{0}), ~std::uint64_t{0} - 5, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ts::THREAD_STATE = c.before;
        const std::uint64_t charged = ts::sample_allocation(c.size);
        if (c.sampled) {
            EXPECT_EQ(charged, ts::sample_charge(c.size));
            EXPECT_EQ(ts::THREAD_STATE.variant, ThreadState::Variant::Tracking) << ts::THREAD_STATE.debug();
        } else {
            EXPECT_EQ(charged, 0u);
            EXPECT_EQ(ts::THREAD_STATE, c.after) << ts::THREAD_STATE.debug();
        }
    }
}

// The charge is the size over 1 - e^(-size / MiB): never below the size, about
// a MiB for a small request, and the size itself for a large one.
TEST_F(ThreadStateTest, Charges) {
    struct Case {
        std::uint64_t size, charged;
    };
    const Case cases[] = {
        {1, 1048577},
        {100, 1048626},
        {512 * 1024, 1332475},
        {MIB, 1658823},
        {5000000, 5042835},
        {40 * MIB - 1, 40 * MIB - 1},
        {100 * MIB, 100 * MIB},
        {~std::uint64_t{0}, ~std::uint64_t{0}},
    };
    for (const auto& c : cases) EXPECT_EQ(ts::sample_charge(c.size), c.charged) << c.size;
}

// The distances of the generator are exponential with mean 1 MiB: right mean,
// right tail, and memoryless (what is left after a MiB is spread like the whole).
TEST_F(ThreadStateTest, DistancesAreExponentialAndMemoryless) {
    constexpr int DRAWS = 400000;
    ts::SAMPLE_RANDOM = ts::draw_thread_seed();
    double sum = 0;
    int beyond_half = 0, beyond_one = 0, beyond_one_and_half = 0, beyond_four = 0;
    for (int i = 0; i < DRAWS; ++i) {
        const double d = static_cast<double>(ts::draw_sample_distance()) / MIB;
        sum += d;
        beyond_half += d > 0.5;
        beyond_one += d > 1;
        beyond_one_and_half += d > 1.5;
        beyond_four += d > 4;
    }
    // Five standard deviations of each estimate.
    const auto near = [](double got, double p, double n) { return std::abs(got - p) <= 5 * std::sqrt(p * (1 - p) / n); };
    EXPECT_NEAR(sum / DRAWS, 1.0, 5 / std::sqrt(static_cast<double>(DRAWS)));
    EXPECT_TRUE(near(static_cast<double>(beyond_one) / DRAWS, std::exp(-1.0), DRAWS)) << beyond_one;
    EXPECT_TRUE(near(static_cast<double>(beyond_four) / DRAWS, std::exp(-4.0), DRAWS)) << beyond_four;
    EXPECT_TRUE(near(static_cast<double>(beyond_half) / DRAWS, std::exp(-0.5), DRAWS)) << beyond_half;
    EXPECT_TRUE(near(static_cast<double>(beyond_one_and_half) / beyond_one, std::exp(-0.5), beyond_one))
        << beyond_one_and_half << " of " << beyond_one;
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
        std::thread([&] {
            before = ts::THREAD_STATE;
            c.first_call();
            after = ts::THREAD_STATE;
        }).join();
        EXPECT_EQ(before, ThreadState::unseen());
        EXPECT_EQ(after.variant, c.after) << after.debug();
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

// Every request is charged its own size on average, whatever came before it:
// on many short threads in any order, and on one long thread whose requests
// repeat in step with a MiB (the pattern a fixed grid of sample points would
// charge all to one request and none to the other).
TEST_F(ThreadStateTest, EveryRequestIsChargedItsOwnSizeOnAverage) {
    constexpr double KIB = 1024;
    struct Case {
        const char* name;
        bool new_thread_each_round;
        std::vector<std::uint64_t> requests;
    };
    const Case cases[] = {
        {"short threads: one small block", true, {100 * 1024}},
        {"short threads: two blocks", true, {400 * 1024, 400 * 1024}},
        {"short threads: below and above a MiB", true, {300 * 1024, 1500 * 1024, 20 * 1024, 700 * 1024}},
        {"one thread: 512 + 512 KiB", false, {512 * 1024, 512 * 1024}},
        {"one thread: 256 + 256 KiB", false, {256 * 1024, 256 * 1024}},
        {"one thread: 64 KiB beside 960 KiB", false, {64 * 1024, 960 * 1024}},
        {"one thread: many small, one large", false, {100, 100, 100, 100, 3 * 1024 * 1024}},
    };
    constexpr int ROUNDS = 40000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> charged(c.requests.size(), 0.0);
        ts::THREAD_STATE = ThreadState::not_tracking();
        ts::enable_tracking_on_thread_start();
        for (int i = 0; i < ROUNDS; ++i) {
            if (c.new_thread_each_round) {
                ts::THREAD_STATE = ThreadState::not_tracking();
                ts::enable_tracking_on_new_thread();
            }
            for (std::size_t r = 0; r < c.requests.size(); ++r)
                charged[r] += static_cast<double>(ts::sample_allocation(c.requests[r]));
        }
        for (std::size_t r = 0; r < c.requests.size(); ++r) {
            // Each round's charge of a request of s bytes has the spread s * sqrt((1 - p) / p),
            // p = 1 - e^(-s / MiB): five standard deviations of the mean.
            const double size = static_cast<double>(c.requests[r]);
            const double p = -std::expm1(-size / MIB);
            const double bound = 5 * size * std::sqrt((1 - p) / p / ROUNDS);
            EXPECT_NEAR(charged[r] / ROUNDS / KIB, size / KIB, bound / KIB) << "request " << r;
        }
    }
}

// A forked child draws its own sample points, and tracks no unseen thread until its start-up.
TEST_F(ThreadStateTest, AForkedChildStartsAfresh) {
    ts::TRACK_UNSEEN_THREADS = true;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ts::reinitialize_THREAD_STATE();
        const std::uint64_t answer[2] = {ts::draw_thread_seed(), ts::TRACK_UNSEEN_THREADS.load()};
        (void)!::write(pipe_fds[1], answer, sizeof answer);
        ::_exit(0);
    }
    ts::TRACK_UNSEEN_THREADS = false;
    const std::uint64_t ours = ts::draw_thread_seed();
    std::uint64_t answer[2] = {0, 1};
    ASSERT_EQ(::read(pipe_fds[0], answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
    const std::uint64_t theirs = answer[0];
    EXPECT_EQ(answer[1], 0u);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_NE(ours, theirs);
}

TEST_F(ThreadStateTest, DebugForms) {
    EXPECT_EQ(ThreadState::not_tracking().debug(), "NotTracking");
    EXPECT_EQ(ThreadState::unseen().debug(), "Unseen");
    EXPECT_EQ(ThreadState::tracking(512).debug(), "Tracking { bytes_to_sample_point: 512 }");
    EXPECT_EQ(ThreadState::temporarily_not_tracking(1, 2).debug(),
              "TemporarilyNotTracking { bytes_to_sample_point: 1, additional_no_tracking_counter: 2 }");
}

}  // namespace
