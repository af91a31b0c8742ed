// The sampler: its fixed 47 ms grid on a fake clock, stop and join, and what
// one slice adds to the count map and the timelines.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "performance/mod.hpp"

namespace perf = brennovar::performance;
namespace mt = brennovar::memory::memorytracking;
using namespace std::chrono_literals;

namespace {

class FakeClock final : public perf::SamplerClock {
public:
    std::chrono::nanoseconds now() override { return t; }
    void sleep_for(std::chrono::nanoseconds d, const std::atomic<std::uint32_t>&) override {
        EXPECT_LE(d, 47ms);
        EXPECT_GT(d, 0ns);
        t += d;
    }
    std::chrono::nanoseconds t{0};
};

// Each slice's start and the grid points it stands for; slices run 2 ms
// unless the table says otherwise. Whatever the lateness, the points add up
// to the time passed.
TEST(SamplerGrid, LateSlicesStandForTheGridPointsTheyMissed) {
    struct Case {
        const char* what;
        std::vector<std::chrono::milliseconds> durations;  // of the first slices
        std::vector<std::pair<std::chrono::milliseconds, std::uint32_t>> want;
    };
    const std::vector<Case> cases = {
        {"on time", {}, {{47ms, 1}, {94ms, 1}, {141ms, 1}, {188ms, 1}}},
        {"one slice of 120 ms", {120ms}, {{47ms, 1}, {167ms, 2}, {188ms, 1}, {235ms, 1}}},
        {"late by exactly one period", {47ms}, {{47ms, 1}, {94ms, 1}, {141ms, 1}, {188ms, 1}}},
        {"every slice too slow", {100ms, 100ms, 100ms}, {{47ms, 1}, {147ms, 2}, {247ms, 2}, {347ms, 2}}},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        const std::atomic<std::uint32_t> stop{0};
        std::vector<std::pair<std::chrono::milliseconds, std::uint32_t>> got;
        perf::run_on_grid(clock, 47ms, stop, [&](std::uint32_t slots) {
            got.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.t), slots);
            clock.t += got.size() <= c.durations.size() ? c.durations[got.size() - 1] : 2ms;
            return got.size() < c.want.size();
        });
        EXPECT_EQ(got, c.want) << c.what;
        std::uint32_t points = 0;
        for (const auto& [start, slots] : got) {
            points += slots;
            EXPECT_LE(points * 47ms, start) << c.what;
            EXPECT_GT((points + 1) * 47ms, start) << c.what;
        }
    }
}

TEST(SamplerGrid, EndsWhenTheSliceSaysSoOrWhenStopped) {
    FakeClock clock;
    const std::atomic<std::uint32_t> running{0};
    int calls = 0;
    perf::run_on_grid(clock, 47ms, running, [&](std::uint32_t) { return ++calls < 3; });
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(clock.t, 141ms);

    const std::atomic<std::uint32_t> stopped{1};
    perf::run_on_grid(clock, 47ms, stopped, [&](std::uint32_t) { return ++calls < 10; });
    EXPECT_EQ(calls, 3);
}

// Stopping wakes the real clock's wait: with a grid of an hour the join
// below would otherwise not return before the test's time runs out.
TEST(SamplerGrid, StopWakesTheWait) {
    perf::PerformanceTrackerInner inner;
    int slices = 0;
    std::thread sampler([&] {
        perf::run_on_grid(perf::steady_sampler_clock(), std::chrono::hours(1), inner.finished_word(),
                          [&](std::uint32_t) { return ++slices > 0; });
    });
    std::this_thread::sleep_for(20ms);  // lets it reach its wait; either order ends it
    inner.finish();
    sampler.join();
    EXPECT_EQ(slices, 0);
    EXPECT_FALSE(inner.is_running());
}

mt::Callstack stack(std::uint64_t f) {
    return mt::Callstack::from_vec({{mt::FunctionId(f), mt::LineNumberInfo::bytecode_index(2)}});
}

TEST(SamplerSlice, EqualStacksCountTogether) {
    perf::PerformanceTrackerInner inner;
    perf::ProcessPerformanceSample child{.pid = 2, .python_thread_callstacks = {{5, stack(1), perf::ThreadStatus::Running}}};
    perf::ProcessPerformanceSample me{.pid = 1,
                                      .python_thread_callstacks = {{7, stack(1), perf::ThreadStatus::Running},
                                                                   {8, stack(1), perf::ThreadStatus::Running},
                                                                   {9, stack(1), perf::ThreadStatus::Waiting}}};
    me.native_threads.emplace_back(mt::FunctionId(3), perf::ThreadStatusCounts{{2, 0, 0, 1}});
    inner.add_time_slice_of({child, me});
    const auto counts = inner.counts_snapshot();
    ASSERT_EQ(counts.size(), 2u);
    for (const auto& [key, n] : counts) EXPECT_EQ(n, key.status == perf::ThreadStatus::Running ? 3u : 1u);
    EXPECT_EQ(inner.thread_timeline_keys(), 4u);
}

// One copy per distinct call stack, whichever thread, state or slice saw it:
// the count map's keys and every timeline item share it.
TEST(SamplerSlice, EqualStacksAreStoredOnce) {
    perf::PerformanceTrackerInner inner;
    for (int slice = 0; slice < 3; ++slice) {
        perf::ProcessPerformanceSample me{.pid = 1,
                                          .python_thread_callstacks = {{7, stack(1), perf::ThreadStatus::Running},
                                                                       {8, stack(1), perf::ThreadStatus::Waiting},
                                                                       {9, stack(2), perf::ThreadStatus::Running}}};
        inner.add_time_slice_of({me});
    }
    const auto counts = inner.counts_snapshot();
    ASSERT_EQ(counts.size(), 3u);
    const mt::Callstack* one = nullptr;
    for (const auto& [key, n] : counts) {
        EXPECT_EQ(n, 3u);
        if (key.callstack->calls[0].function.as_u64() != 1) continue;
        if (one) EXPECT_EQ(key.callstack.get(), one);
        one = key.callstack.get();
        // Held by both map keys (and their copies in the snapshot) and the 6 timeline items.
        EXPECT_EQ(key.callstack.use_count(), 2 + 2 + 6);
    }
}

// A late slice keeps the timelines on the job's time: its sample fills the
// slots it missed, which are counted; the runtime graphs count it once.
TEST(SamplerSlice, ALateSliceFillsTheSlotsItMissed) {
    perf::PerformanceTrackerInner inner;
    perf::ProcessPerformanceSample me{.pid = 1, .python_thread_callstacks = {{7, stack(1), perf::ThreadStatus::Running}}};
    inner.add_time_slice_of({me}, 1);
    inner.add_time_slice_of({me}, 3);
    EXPECT_EQ(inner.slices_taken(), 4u);
    EXPECT_EQ(inner.skipped_slices(), 2u);
    const auto counts = inner.counts_snapshot();
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts.begin()->second, 2u);
}

TEST(SamplerThread, TakesSlicesUntilStoppedAndJoinReturns) {
    // Real clock, real process: the sampler runs a few slices, then stop and
    // join end it within one slice.
    auto inner = std::make_shared<perf::PerformanceTrackerInner>();
    {
        perf::PerformanceTracker tracker(inner, perf::steady_sampler_clock());
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (inner->slices_taken() < 3 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_GE(inner->slices_taken(), 3u);
        const auto before = std::chrono::steady_clock::now();
        tracker.stop();
        tracker.join();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
        tracker.join();  // a second join does nothing
    }
    EXPECT_FALSE(inner->is_running());
    const auto taken = inner->slices_taken();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(inner->slices_taken(), taken);
}

}  // namespace
