// The sampler: its fixed 47 ms grid on a fake clock, stop and join, and what
// one slice adds to the count map and the timelines.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <map>
#include <mutex>
#include <thread>

#include "performance/linux.hpp"
#include "performance/mod.hpp"
#include "python/thread_stack.hpp"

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
        if (one) {
            EXPECT_EQ(key.callstack.get(), one);
        }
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

// A thread first seen in a late slice started somewhere in the gap: it takes
// the last slot only, so a short thread still reads as short. The thread the
// last slice saw fills the missed slots.
TEST(SamplerSlice, AThreadFirstSeenInALateSliceTakesItsLastSlotOnly) {
    perf::PerformanceTrackerInner inner;
    perf::ProcessPerformanceSample before{.pid = 1,
                                          .python_thread_callstacks = {{7, stack(1), perf::ThreadStatus::Running}}};
    inner.add_time_slice_of({before}, 1);
    perf::ProcessPerformanceSample late{.pid = 1,
                                        .python_thread_callstacks = {{7, stack(1), perf::ThreadStatus::Running},
                                                                     {8, stack(2), perf::ThreadStatus::Running}}};
    inner.add_time_slice_of({late}, 3);
    for (const auto& [key, n] : inner.counts_snapshot()) {
        EXPECT_EQ(n, key.callstack->calls[0].function.as_u64() == 1 ? 2u : 1u);
        // Held by the map key, its copy in the snapshot and the timeline items.
        EXPECT_EQ(key.callstack.use_count(), 2 + (key.callstack->calls[0].function.as_u64() == 1 ? 4 : 1));
    }
}

// Returns once `tid` sleeps in a wait: on a loaded machine a thread that was
// woken may still be on its way there long after it was notified.
void asleep(perf::ThreadId tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%llu/stat", static_cast<unsigned long long>(tid));
    for (;;) {
        std::ifstream f(path);
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (perf::linux::parse_stat_state(stat) == 'S') return;
        std::this_thread::sleep_for(1ms);
    }
}

// This process's threads whose CPU clock stood still since the last slice
// are not read again: their call stack is the one the last slice shared. A
// thread that ran is read again. (Changing a waiting thread's frame from
// outside, which no program can do, shows which of the two happened.)
TEST(SamplerSlice, AThreadThatDidNotRunKeepsItsCallStackWithoutARead) {
    namespace py = brennovar::python;
    PyCodeObject code{};
    code.co_firstlineno = 5;
    PyFrameObject outer{}, inner_frame{}, innermost{};
    outer.f_code = inner_frame.f_code = innermost.f_code = &code;
    inner_frame.f_back = &outer;
    innermost.f_back = &inner_frame;
    outer.f_lasti = 30;
    inner_frame.f_lasti = 40;
    innermost.f_lasti = 7;

    std::mutex m;
    std::condition_variable cv;
    int step = 0;
    std::atomic<perf::ThreadId> tid{0};
    std::thread owner([&] {
        auto* mirror = new py::ThreadStack();
        mirror->push(&outer, nullptr, mt::FunctionId(900));
        mirror->push(&inner_frame, &outer, mt::FunctionId(901));
        py::ALL_THREAD_FRAMES->register_thread(perf::linux::gettid(), py::ThreadStackHandle::adopt(mirror));
        tid = perf::linux::gettid();
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return step == 1; });
        mirror->push(&innermost, &inner_frame, mt::FunctionId(902));
        step = 2;
        cv.notify_all();
        cv.wait(lock, [&] { return step == 3; });
        py::ALL_THREAD_FRAMES->unregister_thread(perf::linux::gettid());
    });
    while (!tid) std::this_thread::yield();
    asleep(tid);

    perf::PerformanceTrackerInner sampler;
    // Once the thread ran again, the CPU it ran since its start may be
    // counted on the stack it waits in (how much depends on the machine's
    // load): only the slices before that are surely all waiting.
    const auto ours = [&](bool all_waiting) {
        std::map<std::vector<std::int32_t>, std::uint64_t> seen;  // positions of the stack -> count
        for (const auto& [key, n] : sampler.counts_snapshot()) {
            if (key.callstack->calls.empty() || key.callstack->calls[0].function.as_u64() != 900) continue;
            std::vector<std::int32_t> positions;
            for (const auto& c : key.callstack->calls) positions.push_back(static_cast<std::int32_t>(c.line_number.raw()));
            if (all_waiting) {
                EXPECT_EQ(key.status, perf::ThreadStatus::Waiting);
            }
            seen[positions] += n;
        }
        return seen;
    };
    sampler.add_all_samples();
    inner_frame.f_lasti = 44;  // not seen: the thread did not run
    sampler.add_all_samples();
    EXPECT_EQ(ours(true), (std::map<std::vector<std::int32_t>, std::uint64_t>{{{30, 40}, 2}}));

    {
        std::unique_lock lock(m);
        step = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return step == 2; });
    }
    asleep(tid);
    sampler.add_all_samples();
    EXPECT_EQ(ours(false), (std::map<std::vector<std::int32_t>, std::uint64_t>{{{30, 40}, 2}, {{30, 44, 7}, 1}}));
    {
        std::lock_guard lock(m);
        step = 3;
    }
    cv.notify_all();
    owner.join();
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
