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

ProcessPerformanceSample ProcessPerformanceSample::current_process(linux::ProcessInfoReader& system) {
    ProcessPerformanceSample sample;
    sample.pid = static_cast<ProcessUid>(::getpid());
    system.refresh_process(sample.pid);
    const linux::ProcessEntry* process = system.process(sample.pid);
    const python::MemoryReader* memory = system.memory();
    std::vector<std::pair<ThreadId, Callstack>> stacks;
    // Unreadable memory: no Python stacks, so every thread counts as native.
    if (memory) stacks = python::ALL_THREAD_FRAMES->get_callstacks(*memory);
    linux::ThreadStatuses statuses;
    if (process) statuses = linux::get_thread_statuses(*process);

    std::vector<ThreadId> python_threads;
    python_threads.reserve(stacks.size());
    sample.python_thread_callstacks.reserve(stacks.size());
    for (auto& [tid, stack] : stacks) {
        python_threads.push_back(tid);
        // A thread that ended between the two reads has no state any more.
        const ThreadStatus status = linux::find_status(statuses, tid).value_or(ThreadStatus::Other);
        sample.python_thread_callstacks.push_back({tid, std::move(stack), status});
    }
    std::sort(python_threads.begin(), python_threads.end());
    if (process) {
        // Looked up under the map's lock rather than copied: a slice needs a
        // few lookups, and the map holds every thread the process started.
        auto& tids = *native_thread::TID_TO_DLL;
        std::lock_guard lock(tids.lock);
        for (const auto& [tid, status] : statuses) {
            if (std::binary_search(python_threads.begin(), python_threads.end(), tid)) continue;
            const auto found = tids.map.find(tid);
            const std::optional<FunctionId> library = found == tids.map.end() ? FunctionId::unknown() : found->second;
            if (!library) continue;  // the profiler's own threads
            auto it = std::find_if(sample.native_threads.begin(), sample.native_threads.end(),
                                   [&](const auto& e) { return e.first == *library; });
            if (it == sample.native_threads.end()) {
                sample.native_threads.emplace_back(*library, ThreadStatusCounts{});
                it = std::prev(sample.native_threads.end());
            }
            it->second[status] += 1.0f;
        }
    }
    return sample;
}

ProcessPerformanceSample get_current_process_callstacks() {
    linux::ProcessInfoReader system;
    return ProcessPerformanceSample::current_process(system);
}

}  // namespace brennovar::performance
