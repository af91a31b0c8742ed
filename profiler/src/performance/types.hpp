// Value types of runtime sampling shared across the profiler: thread and
// process ids, thread states, per-state thread counts, the item of a thread
// timeline, and one process's sample with its binary record encoding (the
// same bytes a child sends its parent).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "memory/memorytracking.hpp"
#include "memory/record_encoding.hpp"
#include "util/error.hpp"

namespace brennovar::performance {

namespace linux {
class ProcessInfoReader;
}

// A Linux thread id as the gettid system call returns it.
using ThreadId = std::uint64_t;
// This profiler's own process id widened; not the 32-bit id of the memory commands.
using ProcessUid = std::uint64_t;
// The thread id of the one timeline that holds finished threads folded together.
inline constexpr ThreadId FOLDED_THREADS = ~ThreadId{0};

using memory::memorytracking::Callstack;
using memory::memorytracking::FunctionId;
using SharedCallstack = std::shared_ptr<const Callstack>;

enum class ThreadStatus : std::uint8_t { Running = 0, Waiting = 1, Uninterruptible = 2, Other = 3 };
inline constexpr std::uint32_t THREAD_STATUS_COUNT = 4;
inline constexpr std::array<ThreadStatus, 4> ALL_THREAD_STATUSES = {
    ThreadStatus::Running, ThreadStatus::Waiting, ThreadStatus::Uninterruptible, ThreadStatus::Other};

// From the state letter /proc reports: only 'R', 'S' and 'I' have classes of their own.
constexpr ThreadStatus thread_status_from_letter(char letter) {
    switch (letter) {
        case 'R': return ThreadStatus::Running;
        case 'S': return ThreadStatus::Waiting;
        case 'I': return ThreadStatus::Uninterruptible;
        default: return ThreadStatus::Other;
    }
}
constexpr std::uint32_t index_of(ThreadStatus s) { return static_cast<std::uint32_t>(s); }
// An index of 4 or more is an internal failure.
ThreadStatus thread_status_from_index(std::uint32_t index);
// "Running", "Waiting", "Uninterruptible", "Other": the JSON key form.
const char* variant_name(ThreadStatus s);

struct ThreadStatusCounts {
    std::array<float, 4> counts{};

    float& operator[](ThreadStatus s) { return counts[index_of(s)]; }
    float operator[](ThreadStatus s) const { return counts[index_of(s)]; }
    bool operator==(const ThreadStatusCounts&) const = default;

    static ThreadStatusCounts unstarted() { return {}; }
    static ThreadStatusCounts dead() { return {}; }
};

// What one thread was doing in one slice of its timeline.
struct CallstackWithStatus {
    struct Unstarted {
        bool operator==(const Unstarted&) const = default;
    };
    struct Sampled {
        ThreadStatus status;
        SharedCallstack callstack;
    };
    struct Dead {
        bool operator==(const Dead&) const = default;
    };
    // A thread of a child process that lives on but gave no sample this slice
    // (stopped, or too busy to answer in time): a gap, not an end.
    struct Unsampled {
        bool operator==(const Unsampled&) const = default;
    };
    std::variant<Unstarted, Sampled, Dead, Unsampled> value;

    static CallstackWithStatus unstarted() { return {Unstarted{}}; }
    static CallstackWithStatus dead() { return {Dead{}}; }
    static CallstackWithStatus unsampled() { return {Unsampled{}}; }
    static CallstackWithStatus sampled(ThreadStatus s, SharedCallstack c) { return {Sampled{s, std::move(c)}}; }
    // The item of one slice of several finished threads folded together: what
    // one of them was doing, else finished once one had finished.
    static void fold(CallstackWithStatus& into, CallstackWithStatus from) {
        if (into.as_sampled()) return;
        if (from.as_sampled() || (!from.is_unstarted() && into.is_unstarted())) into = std::move(from);
    }
    bool is_unstarted() const { return std::holds_alternative<Unstarted>(value); }
    bool is_dead() const { return std::holds_alternative<Dead>(value); }
    bool is_unsampled() const { return std::holds_alternative<Unsampled>(value); }
    const Sampled* as_sampled() const { return std::get_if<Sampled>(&value); }
};

struct PythonThreadSample {
    ThreadId tid;
    Callstack callstack;
    ThreadStatus status;
    // This process only: when set, the thread has not run since the last
    // slice and this, its call stack then, stands for `callstack`.
    SharedCallstack kept = nullptr;
    bool operator==(const PythonThreadSample&) const = default;
    const Callstack& stack() const { return kept ? *kept : callstack; }
};

// Library -> counts of its threads without Python frames; order carries no meaning.
using NativeThreadCounts = std::vector<std::pair<FunctionId, ThreadStatusCounts>>;

struct KeptCallstacks;

struct ProcessPerformanceSample {
    ProcessUid pid = 0;
    std::vector<PythonThreadSample> python_thread_callstacks;
    NativeThreadCounts native_threads;
    // This process only (never sent): CPU samples of threads seen off their
    // stacks that ran, or ended, each on the stack where it last ran; for the
    // runtime graphs, not the timelines.
    std::vector<PythonThreadSample> cpu_where_it_ran;

    bool operator==(const ProcessPerformanceSample&) const = default;

    // The calling process's sample; safe from any thread but the reader's
    // other users (the reader is not shared). With `kept`, threads that have
    // not run since the slice that `kept` remembers are not read again.
    static ProcessPerformanceSample current_process(linux::ProcessInfoReader& system,
                                                    KeptCallstacks* kept = nullptr);
};

// This process's threads' call stacks of the last slice, as shared by the
// count map, with the mirror each was read from.
struct KeptCallstacks {
    struct Kept {
        // CPU samples drawn after a stack was read while the thread ran
        // for which it stands however deep the thread is now: about one
        // sample of CPU runs between two instants on a core.
        static constexpr std::uint64_t STANDS_FOR = 2;
        const void* mirror = nullptr;
        SharedCallstack callstack;
        // The last stacks read while it ran: on a core, and runnable (which
        // may be where it was woken, so only when none on a core stands).
        SharedCallstack ran;
        SharedCallstack runnable;
        std::uint64_t slice = 0;  // the last slice that read it
        std::uint64_t drawn = 0;  // CPU samples drawn for it so far
        // `drawn` when `ran` and `runnable` were read.
        std::uint64_t ran_at = 0;
        std::uint64_t runnable_at = 0;

        // Where its CPU not seen on a core is drawn, given the stack it has
        // `now`. A stack read while it ran stands while the thread is within
        // the calls it was in then (a pool worker back at its lock); one
        // the thread has since gone deeper from, only for the samples right
        // after it (a worker seen on a core in its start-up, then never
        // again in its work). Null when none stands.
        SharedCallstack where_it_ran(const Callstack& now) const {
            const auto stands = [&](const SharedCallstack& then, std::uint64_t at) {
                if (!then) return false;
                const std::size_t n = std::min(then->calls.size(), now.calls.size());
                for (std::size_t i = 0; i < n; ++i)
                    if (then->calls[i].function != now.calls[i].function) return false;
                return then->calls.size() >= now.calls.size() || drawn - at < STANDS_FOR;
            };
            if (stands(ran, ran_at)) return ran;
            // Runnable in the calls it is in now may be where it was woken.
            if (runnable && runnable->calls.size() != now.calls.size() && stands(runnable, runnable_at)) return runnable;
            return nullptr;
        }
        // Read in a slice; `running`: linux::ThreadEntry::running().
        void seen(const SharedCallstack& stack, std::uint8_t running) {
            callstack = stack;
            if (running == 2) {
                ran = stack;
                ran_at = drawn;
            }
            if (running == 1) {
                runnable = stack;
                runnable_at = drawn;
            }
        }
    };
    std::unordered_map<ThreadId, Kept> threads;
    // The last thread to end with a known stack, and where it last ran.
    std::pair<ThreadId, SharedCallstack> ended;
    // Whether `ended` was seen running (not only where the thread last was),
    // and the slice that set it: a stack where a thread waited stands only
    // until one seen running replaces it, or when that one is old.
    bool ended_ran = false;
    std::uint64_t ended_slice = 0;
    static constexpr std::uint64_t ENDED_RAN_STANDS = 8;
    std::uint64_t slice = 0;
    // Threads read in the current slice, in the order of their samples, until
    // their shared call stacks are known.
    struct Reading {
        ThreadId tid;
        const void* mirror;
        std::uint8_t running;  // linux::ThreadEntry::running()
    };
    std::vector<Reading> reading;
};

void encode(util::encoding::Encoder& e, ThreadStatus s);
void encode(util::encoding::Encoder& e, const ThreadStatusCounts& c);
void encode(util::encoding::Encoder& e, const ProcessPerformanceSample& s);
Result<ThreadStatus> decode_thread_status(util::encoding::Decoder& d);
Result<ThreadStatusCounts> decode_thread_status_counts(util::encoding::Decoder& d);
Result<ProcessPerformanceSample> decode_process_performance_sample(util::encoding::Decoder& d);

}  // namespace brennovar::performance
