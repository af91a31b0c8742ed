// The job's sampler: a thread that every 47 ms samples every Python thread's
// call stack and state (in this process and its connected children) and every
// other thread's state per starting library, feeding the runtime count map
// and the two bounded timelines that the report draws.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "memory/memorytracking.hpp"
#include "performance/linux.hpp"
#include "performance/runtime_data.hpp"
#include "performance/timeline.hpp"
#include "performance/types.hpp"

namespace brennovar::performance {

inline constexpr std::chrono::milliseconds SAMPLE_INTERVAL{47};
inline constexpr std::uint32_t ALLOWED_TIMELINE_SAMPLES = 1000;
// Linux keeps 15 bytes of a thread name.
inline constexpr const char* SAMPLER_THREAD_NAME = "PerformanceTrac";

// The monotonic clock and sleep of the sampling loop, replaceable in tests.
class SamplerClock {
public:
    virtual ~SamplerClock() = default;
    virtual std::chrono::nanoseconds now() = 0;
    // Sleeps for `d` or until `wake` turns non-zero and is woken (futex wake).
    virtual void sleep_for(std::chrono::nanoseconds d, const std::atomic<std::uint32_t>& wake) = 0;
};
SamplerClock& steady_sampler_clock();

// Runs `slice` on a fixed grid: the first 47 ms after the start, then each
// deadline 47 ms after the previous one. A slice that is due late stands for
// every grid point that passed since the previous slice (`slice` gets that
// count, 1 when on time), and the grid goes on from the next point ahead: a
// slow slice costs samples, never the time they stand for. Waiting sleeps
// straight to the deadline unless `stop` wakes it. Ends when `stop` is set or
// `slice` returns false.
template <class Slice>
void run_on_grid(SamplerClock& clock, std::chrono::nanoseconds interval, const std::atomic<std::uint32_t>& stop,
                 Slice&& slice) {
    auto deadline = clock.now() + interval;
    while (stop.load(std::memory_order_acquire) == 0) {
        const auto now = clock.now();
        if (now < deadline) {
            clock.sleep_for(deadline - now, stop);
            continue;
        }
        const auto missed = static_cast<std::uint64_t>((now - deadline) / interval);
        const std::uint32_t slots = missed >= UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(missed + 1);
        if (!slice(slots)) return;
        deadline += interval * slots;
    }
}

using ThreadTimelineSamples =
    timeline::JobSamples<ThreadKey, CallstackWithStatus, timeline::RandomChoice<CallstackWithStatus>, timeline::PairHash>;
// Finished threads kept with a timeline of their own; older ones are folded
// into one timeline of their own process, so that threads that come and go
// cost no more than this (and a timeline per process that had them).
inline constexpr std::size_t MAX_FINISHED_THREAD_TIMELINES = 64;
using NativeTimelineSamples =
    timeline::JobSamples<NativeKey, ThreadStatusCounts, timeline::MeanThreadStatusCount, timeline::PairHash>;

class PerformanceTrackerInner {
public:
    PerformanceTrackerInner();

    bool is_running() const { return finished_.load(std::memory_order_acquire) == 0; }
    // Also wakes the sampler's wait.
    void finish();
    const std::atomic<std::uint32_t>& finished_word() const { return finished_; }
    // On the sampler's thread, before its first slice.
    void keep_schedule_open();

    // One time slice standing for `slots` grid points: the children's
    // samples, then this process's.
    void add_all_samples(std::uint32_t slots = 1);
    // One process's sample, as if taken in the current slice.
    void add_sample(ProcessPerformanceSample sample, std::vector<std::pair<ThreadKey, CallstackWithStatus>>& threads,
                    std::vector<std::pair<NativeKey, ThreadStatusCounts>>& natives);
    void add_process_callstack_samples(ProcessUid pid, std::vector<PythonThreadSample> samples,
                                       std::vector<std::pair<ThreadKey, CallstackWithStatus>>& threads);
    // Adds one slice made of the given samples (children first, then this
    // process), standing for `slots` grid points of the timelines.
    // `unanswered`: child processes alive but without a sample in this slice;
    // their threads of the last slice get a gap, not an end, which their
    // next answer fills unless they were `stopped` (a subset of `unanswered`).
    void add_time_slice_of(std::vector<ProcessPerformanceSample> samples, std::uint32_t slots = 1,
                           const std::vector<ProcessUid>& unanswered = {},
                           const std::vector<ProcessUid>& stopped = {});

    // Everything gathered so far, for the report; the sampler starts afresh.
    RuntimeData take_data();

    // For tests and benchmarks.
    CallstackCounts counts_snapshot();
    std::size_t thread_timeline_keys();
    std::uint32_t slices_taken();
    // Grid points that late slices stood for without a sample of their own.
    std::uint64_t skipped_slices();

private:
    std::mutex counts_lock_;
    CallstackCounts callstack_counts_;
    std::mutex thread_timeline_lock_;
    ThreadTimelineSamples thread_timeline_;
    std::mutex native_timeline_lock_;
    NativeTimelineSamples native_thread_timeline_;
    std::uint64_t skipped_slices_ = 0;  // under thread_timeline_lock_
    // One slice of samples; with `remember_own`, the last sample is this
    // process's and its call stacks are kept for the next slice.
    void add_slice(std::vector<ProcessPerformanceSample> samples, std::uint32_t slots, bool remember_own,
                   const std::vector<ProcessUid>& unanswered, const std::vector<ProcessUid>& stopped);
    // Child processes that missed the last slices without being stopped:
    // how many (under thread_timeline_lock_).
    std::unordered_map<ProcessUid, std::uint32_t> missed_;

    std::mutex system_lock_;
    linux::OwnProcessReader system_;
    KeptCallstacks kept_;  // under system_lock_
    std::atomic<std::uint32_t> finished_{0};
};

class PerformanceTracker {
public:
    // Starts the sampler thread; failing to start it is an internal failure.
    PerformanceTracker();
    // A tracker around `inner` whose loop runs on `clock` (tests).
    PerformanceTracker(std::shared_ptr<PerformanceTrackerInner> inner, SamplerClock& clock);
    ~PerformanceTracker();
    PerformanceTracker(const PerformanceTracker&) = delete;
    PerformanceTracker& operator=(const PerformanceTracker&) = delete;

    // Asks the thread to end and wakes it; does not wait.
    void stop();
    // Waits for the thread to end; later calls return at once.
    void join();
    // What the sampler gathered (call after `join`).
    RuntimeData take_data() { return inner_->take_data(); }

    PerformanceTrackerInner& inner() { return *inner_; }

private:
    void start(SamplerClock& clock);

    std::shared_ptr<PerformanceTrackerInner> inner_;
    std::mutex thread_lock_;
    std::optional<pthread_t> thread_;
};

}  // namespace brennovar::performance
