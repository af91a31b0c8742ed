// The sampler: its fixed 47 ms grid on a fake clock, stop and join, and what
// one slice adds to the count map and the timelines.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "performance/mod.hpp"

namespace perf = brennovar::performance;
namespace mt = brennovar::memory::memorytracking;
using namespace std::chrono_literals;

namespace {

class FakeClock final : public perf::SamplerClock {
public:
    std::chrono::nanoseconds now() override { return t; }
    void sleep_for(std::chrono::nanoseconds d) override {
        EXPECT_LE(d, 47ms);
        EXPECT_GT(d, 0ns);
        t += d;
    }
    std::chrono::nanoseconds t{0};
};

TEST(SamplerGrid, LateSlicesAreFollowedAtOnceAndNoneIsSkipped) {
    FakeClock clock;
    std::vector<std::chrono::milliseconds> starts;
    perf::run_on_grid(clock, 47ms, [&] {
        starts.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.t));
        if (starts.size() == 1) clock.t += 120ms;  // the slice due at 47 ms runs long
        else clock.t += 2ms;
        return starts.size() < 6;
    });
    const std::vector<std::chrono::milliseconds> want = {47ms, 167ms, 169ms, 188ms, 235ms, 282ms};
    EXPECT_EQ(starts, want);
}

TEST(SamplerGrid, EndsWhenTheSliceSaysSo) {
    FakeClock clock;
    int calls = 0;
    perf::run_on_grid(clock, 47ms, [&] { return ++calls < 3; });
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(clock.t, 141ms);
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
