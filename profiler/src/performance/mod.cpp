/*
 * Runs a sampling thread on a fixed grid that gathers call stacks and thread states from this
 * process and from child processes. It counts equal call stacks once in a shared map and feeds two
 * bounded timelines: one keyed by thread, one by process and library. PerformanceTracker spawns
 * the thread and waits until the thread has opened its file. The thread then runs run_on_grid
 * until finish sets the futex word that also cuts its sleep short. Each tick, add_all_samples
 * collects the children's samples, then this process's sample, and add_slice merges them, filling
 * gaps left by slow children and repeating the slice when the tick came late. take_data swaps
 * everything out so gathering restarts empty.
 */
#include "performance/mod.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <xxhash.h>

#include "ipc/parent.hpp"
#include "memory/thread_state.hpp"
#include "panics.hpp"
#include "util/threads.hpp"

namespace brennovar::performance {

namespace {

class SteadyClock final : public SamplerClock {
public:
    // Steady clock time since its epoch, so the grid's deadlines are not moved by changes to
    // wall-clock time.
    std::chrono::nanoseconds now() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
    // A futex wait on the word with expected value 0, so a stop that was set before the call
    // returns at once. errno is saved and restored because the syscall may set it (timeout,
    // interrupt, value mismatch), and every kind of return is harmless since run_on_grid checks
    // the time and the stop word again.
    void sleep_for(std::chrono::nanoseconds d, const std::atomic<std::uint32_t>& wake) override {
        const int saved = errno;
        // A relative timeout split into seconds and remainder; for example, 47,000,000 ns becomes
        // {0 s, 47,000,000 ns}.
        timespec ts{static_cast<time_t>(d.count() / 1'000'000'000), static_cast<long>(d.count() % 1'000'000'000)};
        // Returns at the timeout, on a wake of `wake`, or at once when it is already set.
        ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&wake), FUTEX_WAIT_PRIVATE, 0u, &ts, nullptr, 0);
        errno = saved;
    }
};

// Stopped by a signal or a tracer: a process that cannot answer, however
// long it is waited for. Opens a file: run on the reader's files thread.
bool process_stopped(ProcessUid pid) {
    char path[48];
    // "/proc/" plus at most 20 digits plus "/stat" fits in 48 bytes.
    std::snprintf(path, sizeof path, "/proc/%llu/stat", static_cast<unsigned long long>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    // A process that cannot be opened, for example one that has already exited, is treated as not
    // stopped.
    if (fd < 0) return false;
    char text[512];
    // One read of at most 512 bytes; only the state field is parsed from it.
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    if (n <= 0) return false;
    const auto state = linux::parse_stat_state(std::string_view(text, static_cast<std::size_t>(n)));
    // 'T' is a stop by signal and 't' is a tracing stop.
    return state == 'T' || state == 't';
}

// Two draws, each from a fresh entropy-seeded generator, fill the high half and are OR'd into the
// low half; the result seeds the count map's hash, so bucket layout differs between runs.
std::uint64_t random_seed() { return (static_cast<std::uint64_t>(timeline::Rng::from_entropy().next()) << 32) |
                                     timeline::Rng::from_entropy().next(); }

}  // namespace

SamplerClock& steady_sampler_clock() {
    // Allocated once and never deleted, so the clock stays valid for a sampler thread that is
    // still running while statics are destroyed.
    static SteadyClock* clock = new SteadyClock();
    return *clock;
}

// The seed, mixed with the status index, starts the hash. Each chunk of up to 32 frames becomes 64
// words, and XXH3 hashes them seeded with the previous result. For 70 frames the chunks are 32, 32
// and 6. An empty stack makes one pass with n = 0, hashing zero bytes, and then stops at the
// break.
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
            // The line number's kind goes in the high 32 bits and its raw value in the low bits,
            // so two line numbers with the same raw value but different kinds hash apart.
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
      native_thread_timeline_(ALLOWED_TIMELINE_SAMPLES) {
    // Once more than MAX_FINISHED_THREAD_TIMELINES finished threads are kept, older keys are
    // mapped to {pid, FOLDED_THREADS}, one shared timeline per process.
    thread_timeline_.fold_finished_beyond(MAX_FINISHED_THREAD_TIMELINES, [](const ThreadKey& key) {
        return ThreadKey{key.first, FOLDED_THREADS};
    });
}

void PerformanceTrackerInner::keep_schedule_open() {
    std::lock_guard lock(system_lock_);
    system_.reader.keep_own_schedule_open();
}

void PerformanceTrackerInner::finish() {
    // The release store comes before the wake, so a sampler woken from its futex wait sees the
    // stop word set and leaves its loop instead of sleeping to the deadline.
    finished_.store(1, std::memory_order_release);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&finished_), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// This interns call stacks. Lookup uses a non-owning probe. When the key is absent, the stack
// object stored under another status is reused, so one Callstack serves every status it was seen
// with; only if none exists is the sample's stack moved into a new shared object. Each timeline
// item gets the map's pointer.
void PerformanceTrackerInner::add_process_callstack_samples(
    ProcessUid pid, std::vector<PythonThreadSample> samples,
    std::vector<std::pair<ThreadKey, CallstackWithStatus>>& threads) {
    std::lock_guard lock(counts_lock_);
    for (auto& s : samples) {
        // Equal call stacks are kept once: the count map's copy is the one
        // every timeline item holds. The probe owns nothing.
        const SharedCallstack probe = s.kept ? s.kept : SharedCallstack(SharedCallstack{}, &s.callstack);
        auto it = callstack_counts_.find(CallstackCountKey{probe, s.status});
        if (it == callstack_counts_.end()) {
            SharedCallstack shared = s.kept;
            for (const ThreadStatus other : ALL_THREAD_STATUSES) {
                if (shared) break;
                if (other == s.status) continue;
                if (const auto same = callstack_counts_.find(CallstackCountKey{probe, other});
                    same != callstack_counts_.end()) {
                    shared = same->first.callstack;
                    break;
                }
            }
            // s.callstack is moved only after the last lookup through the probe.
            if (!shared) shared = std::make_shared<const Callstack>(std::move(s.callstack));
            it = callstack_counts_.emplace(CallstackCountKey{std::move(shared), s.status}, 0).first;
        }
        threads.emplace_back(ThreadKey{pid, s.tid}, CallstackWithStatus::sampled(s.status, it->first.callstack));
        // The count saturates at UINT64_MAX instead of wrapping to zero.
        if (it->second != UINT64_MAX) ++it->second;
    }
}

void PerformanceTrackerInner::add_sample(ProcessPerformanceSample sample,
                                         std::vector<std::pair<ThreadKey, CallstackWithStatus>>& threads,
                                         std::vector<std::pair<NativeKey, ThreadStatusCounts>>& natives) {
    add_process_callstack_samples(sample.pid, std::move(sample.python_thread_callstacks), threads);
    if (!sample.cpu_where_it_ran.empty()) {
        std::vector<std::pair<ThreadKey, CallstackWithStatus>> counted_only;
        // These samples are counted in the map, but their timeline items go to a local vector that
        // is discarded.
        add_process_callstack_samples(sample.pid, std::move(sample.cpu_where_it_ran), counted_only);
    }
    for (const auto& [library, counts] : sample.native_threads) natives.emplace_back(NativeKey{sample.pid, library}, counts);
}

void PerformanceTrackerInner::add_time_slice_of(std::vector<ProcessPerformanceSample> samples, std::uint32_t slots,
                                                const std::vector<ProcessUid>& unanswered,
                                                const std::vector<ProcessUid>& stopped) {
    add_slice(std::move(samples), slots, false, unanswered, stopped);
}

// Builds the thread and native items of all samples, then updates kept stacks, gap filling and
// both timelines. The thread timeline is updated under its own lock, which is released before the
// native timeline's lock is taken.
void PerformanceTrackerInner::add_slice(std::vector<ProcessPerformanceSample> samples, std::uint32_t slots,
                                        bool remember_own, const std::vector<ProcessUid>& unanswered,
                                        const std::vector<ProcessUid>& stopped) {
    std::vector<std::pair<ThreadKey, CallstackWithStatus>> threads;
    std::vector<std::pair<NativeKey, ThreadStatusCounts>> natives;
    for (auto& s : samples) add_sample(std::move(s), threads, natives);
    if (remember_own) {
        // This process's threads are the last items, in the order they were read.
        std::lock_guard lock(system_lock_);
        // The readings pair with the tail of `threads` in order. Taking the minimum of the two
        // counts keeps the index valid if fewer items than readings came back.
        const std::size_t n = std::min(kept_.reading.size(), threads.size());
        const std::size_t first = threads.size() - n;
        const std::uint64_t slice = ++kept_.slice;
        for (std::size_t i = 0; i < n; ++i) {
            const auto* sampled = threads[first + i].second.as_sampled();
            if (!sampled) continue;
            const auto& read = kept_.reading[i];
            auto& kept = kept_.threads[read.tid];
            if (kept.slice == slice) continue;  // a further CPU sample of the same thread
            // Entries are stamped with the slice number. Entries left unstamped are erased below,
            // so a thread that was not read this slice loses its kept stacks.
            if (kept.mirror != read.mirror) kept.ran = kept.runnable = nullptr;  // another thread under a reused id
            kept.slice = slice;
            kept.mirror = read.mirror;
            kept.seen(sampled->callstack, read.running);
        }
        std::erase_if(kept_.threads, [&](const auto& e) { return e.second.slice != slice; });
        kept_.reading.clear();
    }
    // A count of zero is treated as one, so the slice is still added.
    if (slots == 0) slots = 1;
    // A late sample stands for the grid points it missed as well, so the
    // timelines keep the job's time; the count map counts it once.
    {
        std::lock_guard lock(thread_timeline_lock_);
        const auto among = [](const std::vector<ProcessUid>& pids, ProcessUid pid) {
            return std::find(pids.begin(), pids.end(), pid) != pids.end();
        };
        // A child that was only slow to answer: its answer is drawn on the
        // slices it missed. Those of a stopped child stay without a sample.
        if (!missed_.empty()) {
            const ThreadKey* previous = nullptr;
            for (const auto& [key, item] : threads) {
                // This relies on one thread's items lying next to each other in `threads`, as
                // add_process_callstack_samples appends them.
                if (previous && *previous == key) continue;  // the same thread's further CPU samples
                previous = &key;
                if (const auto it = missed_.find(key.first); it != missed_.end())
                    thread_timeline_.replace_recent(key, it->second, item,
                                                    [](const CallstackWithStatus& c) { return c.is_unsampled(); });
            }
            // Counts of children that answered this time are dropped. Children still silent keep
            // theirs and add to them below.
            std::erase_if(missed_, [&](const auto& e) { return !among(unanswered, e.first); });
        }
        for (const ProcessUid pid : unanswered) {
            // A stopped child loses its count, so its gaps are never filled. For any other child
            // the count grows by `slots`, capped near UINT32_MAX. For example, after two silent
            // on-time slices the count is 2, and the child's next answer replaces up to two recent
            // unsampled items.
            if (among(stopped, pid)) missed_.erase(pid);
            else if (auto& n = missed_[pid]; n <= UINT32_MAX - slots) n += slots;
        }
        // Threads of silent children that appeared in the last slice get an unsampled item, a gap,
        // so they do not read as ended.
        if (!unanswered.empty())
            thread_timeline_.for_each_key_in_last_slice([&](const ThreadKey& key) {
                if (std::find(unanswered.begin(), unanswered.end(), key.first) != unanswered.end())
                    threads.emplace_back(key, CallstackWithStatus::unsampled());
            });
        if (slots > 1) {
            // Only threads the last slice saw lived through the missed points:
            // a thread first seen now started at some point of the gap, and
            // drawn across all of it, a short one would not read as short.
            std::vector<ThreadKey> before;
            // Sorted so that std::binary_search can be used below; this needs ThreadKey to be
            // ordered.
            thread_timeline_.for_each_key_in_last_slice([&](const ThreadKey& key) { before.push_back(key); });
            std::sort(before.begin(), before.end());
            std::vector<std::pair<ThreadKey, CallstackWithStatus>> lived;
            for (const auto& entry : threads)
                if (std::binary_search(before.begin(), before.end(), entry.first)) lived.push_back(entry);
            // With slots = 3, two slices containing only the surviving threads are added, then the
            // full slice.
            for (std::uint32_t i = 1; i < slots; ++i) thread_timeline_.add_time_slice(lived);
        }
        thread_timeline_.add_time_slice(std::move(threads));
        skipped_slices_ += slots - 1;
    }
    std::lock_guard lock(native_timeline_lock_);
    // Native items are repeated for every missed point, without filtering.
    for (std::uint32_t i = 1; i < slots; ++i) native_thread_timeline_.add_time_slice(natives);
    native_thread_timeline_.add_time_slice(std::move(natives));
}

void PerformanceTrackerInner::add_all_samples(std::uint32_t slots) {
    {
        std::lock_guard lock(system_lock_);
        system_.reader.note_wake();
    }
    std::vector<ProcessPerformanceSample> samples;
    // The children first: their keys come before ours within a slice.
    std::vector<ProcessUid> unanswered;
    if (auto* manager = ipc::parent::child_process_manager())
        samples = manager->run_command_in_children_blocking(&unanswered);
    std::vector<ProcessUid> stopped;
    {
        std::lock_guard lock(system_lock_);
        samples.push_back(ProcessPerformanceSample::current_process(system_.reader, &kept_));
        auto check = [&] {
            for (const ProcessUid pid : unanswered)
                if (process_stopped(pid)) stopped.push_back(pid);
        };
        // The /proc checks run on the reader's files thread, as process_stopped requires.
        if (!unanswered.empty()) system_.files.run(check);
    }
    add_slice(std::move(samples), slots, true, unanswered, stopped);
}

RuntimeData PerformanceTrackerInner::take_data() {
    RuntimeData data;
    {
        std::lock_guard lock(counts_lock_);
        // The new empty map keeps the same hash function and so the same seed.
        data.counts = std::exchange(callstack_counts_, CallstackCounts(16, callstack_counts_.hash_function()));
    }
    std::lock_guard thread_lock(thread_timeline_lock_);
    std::lock_guard native_lock(native_timeline_lock_);
    // Each timeline is replaced by an empty one of the same capacity before finish is called on
    // the old one.
    data.threads = std::exchange(thread_timeline_, ThreadTimelineSamples(ALLOWED_TIMELINE_SAMPLES)).finish();
    data.threads.skipped_slices = std::exchange(skipped_slices_, 0);
    data.natives = std::exchange(native_thread_timeline_, NativeTimelineSamples(ALLOWED_TIMELINE_SAMPLES)).finish();
    return data;
}

CallstackCounts PerformanceTrackerInner::counts_snapshot() {
    std::lock_guard lock(counts_lock_);
    // Returns a copy taken under the lock.
    return callstack_counts_;
}

std::size_t PerformanceTrackerInner::thread_timeline_keys() {
    std::lock_guard lock(thread_timeline_lock_);
    return thread_timeline_.key_count();
}

std::uint64_t PerformanceTrackerInner::skipped_slices() {
    std::lock_guard lock(thread_timeline_lock_);
    return skipped_slices_;
}

std::uint32_t PerformanceTrackerInner::slices_taken() {
    std::lock_guard lock(thread_timeline_lock_);
    return thread_timeline_.past_timeslices();
}

PerformanceTracker::PerformanceTracker() : inner_(std::make_shared<PerformanceTrackerInner>()) {
    // Uses the process-lifetime steady clock.
    start(steady_sampler_clock());
}

PerformanceTracker::PerformanceTracker(std::shared_ptr<PerformanceTrackerInner> inner, SamplerClock& clock)
    : inner_(std::move(inner)) {
    start(clock);
}

void PerformanceTracker::start(SamplerClock& clock) {
    // `opened` is shared with the thread, so it outlives start even if the wait below gives up.
    // `clock` is captured by reference and must outlive the thread.
    auto opened = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto thread = util::threads::spawn_thread(
        util::threads::ThreadOptions{.name = SAMPLER_THREAD_NAME, .detached = false},
        [inner = inner_, &clock, opened] {
            memory::thread_state::prevent_tracking().forever();
            inner->keep_schedule_open();
            opened->store(1, std::memory_order_release);
            util::threads::wake_all(*opened);
            run_on_grid(clock, SAMPLE_INTERVAL, inner->finished_word(), [&](std::uint32_t slots) {
                panics::failpoint("performance_thread");
                // Returning false ends run_on_grid for good; a tracker marked broken takes no more
                // samples.
                if (panics::PROFILING_BROKEN.is_broken()) return false;
                if (!inner->is_running()) return false;
                inner->add_all_samples(slots);
                return true;
            });
        });
    if (!thread) panics::internal_failure("Failed to start the performance sampling thread: " + thread.error().full());
    // The wait is bounded at 1000 tries of up to 1 ms each, so start returns even if the thread
    // never signals.
    thread_ = *thread;
    // The sampler opens a file as it starts: the caller, which may be the
    // program's only thread, waits for it, so that no thread of the program
    // races it for the lowest number.
    for (int waits = 0; waits < 1000 && opened->load(std::memory_order_acquire) == 0; ++waits)
        util::threads::wait_while_equal(*opened, 0, std::chrono::milliseconds(1));
}

PerformanceTracker::~PerformanceTracker() {
    stop();
    std::lock_guard lock(thread_lock_);
    // A thread that join did not take is detached, so destruction does not wait for a slice in
    // progress. The thread holds its own shared_ptr to inner, so inner stays alive until the
    // thread ends.
    if (thread_) pthread_detach(*thread_);
}

void PerformanceTracker::stop() { inner_->finish(); }

void PerformanceTracker::join() {
    std::optional<pthread_t> thread;
    {
        std::lock_guard lock(thread_lock_);
        // Taking the handle under the lock means only one caller joins the thread. The join itself
        // runs outside the lock.
        thread = std::exchange(thread_, std::nullopt);
    }
    if (thread) (void)util::threads::join(*thread);
}

}  // namespace brennovar::performance
