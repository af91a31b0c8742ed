// One process's performance sample: its Python threads' call stacks and
// states, and its other threads counted per starting library.
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "native_thread.hpp"
#include "performance/linux.hpp"
#include "performance/types.hpp"
#include "python/thread_stack.hpp"

namespace brennovar::performance {

ProcessPerformanceSample ProcessPerformanceSample::current_process(linux::ProcessInfoReader& system,
                                                                   KeptCallstacks* kept) {
    ProcessPerformanceSample sample;
    // The states first: a thread whose CPU clock has not moved since then
    // cannot have changed the call stack read after.
    sample.pid = static_cast<ProcessUid>(system.refresh_this_process());
    const linux::ProcessEntry* process = system.process(sample.pid);
    const python::MemoryReader* memory = system.memory();
    std::vector<ThreadId> idle;
    if (process && kept) {
        for (const auto& t : process->threads)
            if (!t.ran) idle.push_back(t.tid);
        std::sort(idle.begin(), idle.end());
    }
    std::vector<python::CurrentPythonFrames::ThreadCallstack> stacks;
    // The clocks of the threads on a core just before their stacks are read.
    const std::vector<ThreadId> on_core = system.on_core_threads();
    std::vector<std::pair<ThreadId, std::uint64_t>> before_read;
    before_read.reserve(on_core.size());
    // Unreadable memory: no Python stacks, so every thread counts as native.
    if (memory) {
        stacks = python::ALL_THREAD_FRAMES->read_callstacks(
            *memory, [&](ThreadId tid, const python::ThreadStack* mirror) {
                if (std::binary_search(on_core.begin(), on_core.end(), tid))
                    if (const auto cpu = linux::thread_cpu_ns(tid)) before_read.emplace_back(tid, *cpu);
                if (!kept || !std::binary_search(idle.begin(), idle.end(), tid)) return false;
                const auto it = kept->threads.find(tid);
                return it != kept->threads.end() && it->second.mirror == mirror && it->second.callstack;
            });
    }
    std::sort(before_read.begin(), before_read.end());
    system.confirm_on_core(before_read);
    linux::ThreadStatuses statuses;
    // Threads whose sample stands for more than one CPU sample, or for CPU
    // elsewhere, or on a stack it runs: sorted.
    std::vector<const linux::ThreadEntry*> notable;
    if (process) {
        statuses = linux::get_thread_statuses(*process);
        for (const auto& t : process->threads)
            if (t.cpu_samples > 1 || t.owed_samples != 0 || (kept && t.running())) notable.push_back(&t);
        std::sort(notable.begin(), notable.end(), [](const auto* a, const auto* b) { return a->tid < b->tid; });
    }
    const auto find_notable = [&](ThreadId tid) -> const linux::ThreadEntry* {
        const auto it = std::lower_bound(notable.begin(), notable.end(), tid,
                                         [](const auto* e, ThreadId t) { return e->tid < t; });
        return it != notable.end() && (*it)->tid == tid ? *it : nullptr;
    };
    // Where a thread last ran, as the last slice left it.
    const auto where_it_ran = [&](ThreadId tid, const Callstack* now) -> SharedCallstack {
        if (!kept) return nullptr;
        const auto it = kept->threads.find(tid);
        if (it == kept->threads.end()) return nullptr;
        if (!now) now = it->second.callstack.get();
        return now ? it->second.where_it_ran(*now) : nullptr;
    };
    const auto drawn = [&](ThreadId tid, std::uint32_t samples) {
        if (!kept || samples == 0) return;
        if (const auto it = kept->threads.find(tid); it != kept->threads.end()) it->second.drawn += samples;
    };
    if (kept) {
        kept->reading.clear();
        // A thread that ended is drawn where it last ran (else where it last
        // was). What the process counts goes where the last of them to end
        // ran: the threads of one kind end in turn, and most of those never
        // read are short ones like it.
        std::uint32_t by_the_process = system.ended_samples();
        for (const auto& ended : system.ended()) {
            const auto it = kept->threads.find(ended.tid);
            SharedCallstack stack = it == kept->threads.end() ? nullptr : where_it_ran(ended.tid, nullptr);
            const bool ran = stack != nullptr;
            if (!stack && it != kept->threads.end()) stack = it->second.callstack;
            if (!stack) {
                if (!ended.native) by_the_process += ended.samples;
                continue;
            }
            // Where the threads never read ran: a short thread under load is
            // mostly read where it waits for a core (a server's thread where
            // its answer woke the client), not where it ran.
            if (ran || !kept->ended_ran || kept->slice - kept->ended_slice > KeptCallstacks::ENDED_RAN_STANDS) {
                kept->ended = {ended.tid, stack};
                kept->ended_ran = ran;
                kept->ended_slice = kept->slice;
            }
            for (std::uint32_t i = 0; i < ended.samples; ++i)
                sample.cpu_where_it_ran.push_back(PythonThreadSample{ended.tid, {}, ThreadStatus::Running, stack});
        }
        for (std::uint32_t i = 0; kept->ended.second && i < by_the_process; ++i)
            sample.cpu_where_it_ran.push_back(
                PythonThreadSample{kept->ended.first, {}, ThreadStatus::Running, kept->ended.second});
    }

    std::vector<ThreadId> python_threads;
    python_threads.reserve(stacks.size());
    sample.python_thread_callstacks.reserve(stacks.size());
    for (auto& t : stacks) {
        python_threads.push_back(t.tid);
        const linux::ThreadEntry* entry = find_notable(t.tid);
        // A thread that ended between the two reads has no state any more.
        ThreadStatus status = linux::find_status(statuses, t.tid).value_or(ThreadStatus::Other);
        // Not seen where it runs since it came where it is: its CPU is counted there.
        SharedCallstack ran =
            entry && entry->owed_samples ? where_it_ran(t.tid, t.callstack ? &*t.callstack : nullptr) : nullptr;
        // Nowhere it ran is known: where it is now is where it waits, so
        // the samples wait for a stack seen while it runs.
        std::uint32_t owed = entry ? entry->owed_samples : 0;
        if (owed && !ran && kept && system.owe_later(t.tid, owed)) owed = 0;
        if (owed && !ran) status = ThreadStatus::Running;
        PythonThreadSample& s = sample.python_thread_callstacks.emplace_back(PythonThreadSample{t.tid, {}, status});
        if (t.callstack) s.callstack = std::move(*t.callstack);
        else s.kept = kept->threads.find(t.tid)->second.callstack;
        const std::uint8_t running = entry ? entry->running() : 0;
        if (kept) kept->reading.push_back({t.tid, t.stack, running});
        if (ran) {
            for (std::uint32_t i = 0; i < entry->owed_samples; ++i)
                sample.cpu_where_it_ran.push_back(PythonThreadSample{t.tid, {}, ThreadStatus::Running, ran});
            drawn(t.tid, entry->owed_samples);
        }
        if (!entry || status != ThreadStatus::Running) continue;
        // The same stack again for each further CPU sample: the runtime
        // graphs count every one, a timeline keeps the first of a slice.
        const std::uint32_t samples = std::max(entry->cpu_samples, owed);
        drawn(t.tid, samples);
        for (std::uint32_t i = 1; i < samples; ++i) {
            const PythonThreadSample& first = sample.python_thread_callstacks.back();
            sample.python_thread_callstacks.push_back(PythonThreadSample{t.tid, first.kept ? Callstack{} : first.callstack,
                                                                         status, first.kept});
            if (kept) kept->reading.push_back({t.tid, t.stack, running});
        }
    }
    std::sort(python_threads.begin(), python_threads.end());
    if (process) {
        // Looked up under the map's lock rather than copied: a slice needs a
        // few lookups, and the map holds every thread the process started.
        std::vector<ThreadId> own;
        auto& tids = *native_thread::TID_TO_DLL;
        std::lock_guard lock(tids.lock);
        for (const auto& [tid, status] : statuses) {
            if (std::binary_search(python_threads.begin(), python_threads.end(), tid)) continue;
            const auto found = tids.map.find(tid);
            const std::optional<FunctionId> library = found == tids.map.end() ? FunctionId::unknown() : found->second;
            if (!library) {  // the profiler's own threads
                own.push_back(tid);
                continue;
            }
            auto it = std::find_if(sample.native_threads.begin(), sample.native_threads.end(),
                                   [&](const auto& e) { return e.first == *library; });
            if (it == sample.native_threads.end()) {
                sample.native_threads.emplace_back(*library, ThreadStatusCounts{});
                it = std::prev(sample.native_threads.end());
            }
            it->second[status] += 1.0f;
        }
        // Their states are never shown: later refreshes only check that they live.
        system.ignore_states_of(std::move(own));
    }
    return sample;
}

}  // namespace brennovar::performance
