#include "performance/mod.hpp"

#include <time.h>

#include <xxhash.h>

#include "ipc/parent.hpp"
#include "memory/thread_state.hpp"
#include "panics.hpp"
#include "util/threads.hpp"

namespace brennovar::performance {

namespace {

class SteadyClock final : public SamplerClock {
public:
    std::chrono::nanoseconds now() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
    void sleep_for(std::chrono::nanoseconds d) override {
        timespec ts{static_cast<time_t>(d.count() / 1'000'000'000), static_cast<long>(d.count() % 1'000'000'000)};
        ::nanosleep(&ts, nullptr);
    }
};

std::uint64_t random_seed() { return (static_cast<std::uint64_t>(timeline::Rng::from_entropy().next()) << 32) |
                                     timeline::Rng::from_entropy().next(); }

}  // namespace

SamplerClock& steady_sampler_clock() {
    static SteadyClock* clock = new SteadyClock();
    return *clock;
}

std::size_t CallstackCountKeyHash::operator()(const CallstackCountKey& k) const noexcept {
    // Hashes the frames' values as explicit words, not their memory, so equal stacks meet.
    constexpr std::size_t CHUNK = 32;
    std::uint64_t words[2 * CHUNK];
    std::uint64_t h = seed ^ (static_cast<std::uint64_t>(index_of(k.status)) * 0x9E3779B97F4A7C15ull);
    const auto& calls = k.callstack->calls;
    for (std::size_t start = 0; start < calls.size() || start == 0; start += CHUNK) {
        const std::size_t n = std::min(CHUNK, calls.size() - start);
        for (std::size_t i = 0; i < n; ++i) {
            const auto& c = calls[start + i];
            words[2 * i] = c.function.as_u64();
            words[2 * i + 1] = (static_cast<std::uint64_t>(c.line_number.kind()) << 32) | c.line_number.raw();
        }
        h = XXH3_64bits_withSeed(words, n * 2 * sizeof(std::uint64_t), h);
        if (n == 0) break;
    }
    return static_cast<std::size_t>(h);
}

PerformanceTrackerInner::PerformanceTrackerInner()
    : callstack_counts_(16, CallstackCountKeyHash{random_seed()}),
      thread_timeline_(ALLOWED_TIMELINE_SAMPLES),
      native_thread_timeline_(ALLOWED_TIMELINE_SAMPLES) {}

void PerformanceTrackerInner::add_process_callstack_samples(
    ProcessUid pid, std::vector<PythonThreadSample> samples,
    std::vector<std::pair<ThreadKey, CallstackWithStatus>>& threads) {
    std::lock_guard lock(counts_lock_);
    for (auto& s : samples) {
        auto shared = std::make_shared<const Callstack>(std::move(s.callstack));
        threads.emplace_back(ThreadKey{pid, s.tid}, CallstackWithStatus::sampled(s.status, shared));
        auto [it, inserted] = callstack_counts_.try_emplace(CallstackCountKey{std::move(shared), s.status}, 0);
        if (it->second != UINT64_MAX) ++it->second;
    }
}

void PerformanceTrackerInner::add_sample(ProcessPerformanceSample sample,
                                         std::vector<std::pair<ThreadKey, CallstackWithStatus>>& threads,
                                         std::vector<std::pair<NativeKey, ThreadStatusCounts>>& natives) {
    add_process_callstack_samples(sample.pid, std::move(sample.python_thread_callstacks), threads);
    for (const auto& [library, counts] : sample.native_threads) natives.emplace_back(NativeKey{sample.pid, library}, counts);
}

void PerformanceTrackerInner::add_time_slice_of(std::vector<ProcessPerformanceSample> samples) {
    std::vector<std::pair<ThreadKey, CallstackWithStatus>> threads;
    std::vector<std::pair<NativeKey, ThreadStatusCounts>> natives;
    for (auto& s : samples) add_sample(std::move(s), threads, natives);
    {
        std::lock_guard lock(thread_timeline_lock_);
        thread_timeline_.add_time_slice(std::move(threads));
    }
    std::lock_guard lock(native_timeline_lock_);
    native_thread_timeline_.add_time_slice(std::move(natives));
}

void PerformanceTrackerInner::add_all_samples() {
    std::vector<ProcessPerformanceSample> samples;
    // The children first: their keys come before ours within a slice.
    if (auto* manager = ipc::parent::child_process_manager()) samples = manager->run_command_in_children_blocking();
    {
        std::lock_guard lock(system_lock_);
        samples.push_back(ProcessPerformanceSample::current_process(system_));
    }
    add_time_slice_of(std::move(samples));
}

Result<void> PerformanceTrackerInner::dump_flamegraphs(vqt_crypt::Archiver& archiver,
                                                       const memory::memorytracking::ReadFunctionLocations& functions,
                                                       const flamegraph::CallstackCleaner& cleaner,
                                                       flamegraph::MemoizedLineSource& cacher) {
    std::lock_guard lock(counts_lock_);
    return report::dump_flamegraphs(callstack_counts_, archiver, functions, cleaner, cacher);
}

Result<std::vector<report::TimelineHTMLElement>> PerformanceTrackerInner::dump_timelines(
    vqt_crypt::Archiver& archiver, const memory::memorytracking::ReadFunctionLocations& functions,
    const flamegraph::CallstackCleaner& cleaner, flamegraph::MemoizedLineSource& cacher) {
    std::lock_guard thread_lock(thread_timeline_lock_);
    std::lock_guard native_lock(native_timeline_lock_);
    auto threads = std::exchange(thread_timeline_, ThreadTimelineSamples(ALLOWED_TIMELINE_SAMPLES));
    auto natives = std::exchange(native_thread_timeline_, NativeTimelineSamples(ALLOWED_TIMELINE_SAMPLES));
    auto thread_data = std::move(threads).finish();
    std::uint64_t total_ms;
    if (__builtin_mul_overflow(thread_data.number_of_timeslices(), std::uint64_t{47}, &total_ms)) total_ms = UINT64_MAX;
    auto axis = report::dump_timeline_axis(total_ms);
    if (!axis) return fail(std::move(axis.error()).context("Failed to dump timeline axis"));
    auto native_data = std::move(natives).finish();
    if (auto r = archiver.add_file("performance/timeline_axis.svg", *axis); !r) return fail(std::move(r.error()));
    return report::dump_timelines(std::move(thread_data), std::move(native_data), archiver, functions, cleaner, cacher);
}

CallstackCounts PerformanceTrackerInner::counts_snapshot() {
    std::lock_guard lock(counts_lock_);
    return callstack_counts_;
}

std::size_t PerformanceTrackerInner::thread_timeline_keys() {
    std::lock_guard lock(thread_timeline_lock_);
    return thread_timeline_.key_count();
}

std::uint32_t PerformanceTrackerInner::slices_taken() {
    std::lock_guard lock(thread_timeline_lock_);
    return thread_timeline_.past_timeslices();
}

PerformanceTracker::PerformanceTracker() : inner_(std::make_shared<PerformanceTrackerInner>()) {
    start(steady_sampler_clock());
}

PerformanceTracker::PerformanceTracker(std::shared_ptr<PerformanceTrackerInner> inner, SamplerClock& clock)
    : inner_(std::move(inner)) {
    start(clock);
}

void PerformanceTracker::start(SamplerClock& clock) {
    auto thread = util::threads::spawn_thread(
        util::threads::ThreadOptions{.name = SAMPLER_THREAD_NAME, .detached = false},
        [inner = inner_, &clock] {
            memory::thread_state::prevent_tracking().forever();
            run_on_grid(clock, SAMPLE_INTERVAL, [&] {
                panics::failpoint("performance_thread");
                if (panics::PROFILING_BROKEN.is_broken()) return false;
                if (!inner->is_running()) return false;
                inner->add_all_samples();
                return true;
            });
        });
    if (!thread) panics::internal_failure("Failed to start the performance sampling thread: " + thread.error().full());
    thread_ = *thread;
}

PerformanceTracker::~PerformanceTracker() {
    stop();
    std::lock_guard lock(thread_lock_);
    if (thread_) pthread_detach(*thread_);
}

void PerformanceTracker::stop() { inner_->finish(); }

void PerformanceTracker::join() {
    std::optional<pthread_t> thread;
    {
        std::lock_guard lock(thread_lock_);
        thread = std::exchange(thread_, std::nullopt);
    }
    if (thread) (void)util::threads::join(*thread);
}

Result<std::vector<report::TimelineHTMLElement>> PerformanceTracker::dump_profile(
    vqt_crypt::Archiver& archiver, const memory::memorytracking::ReadFunctionLocations& functions,
    const flamegraph::CallstackCleaner& cleaner) {
    flamegraph::MemoizedLineSource cacher;
    if (auto r = inner_->dump_flamegraphs(archiver, functions, cleaner, cacher); !r)
        return fail(std::move(r.error()).context("Failed to dump flamegraphs"));
    auto timelines = inner_->dump_timelines(archiver, functions, cleaner, cacher);
    if (!timelines) return fail(std::move(timelines.error()).context("Failed to dump timelines"));
    return timelines;
}

}  // namespace brennovar::performance
