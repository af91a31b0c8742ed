// One process's performance sample: its Python threads' call stacks and
// states, and its other threads counted per starting library.
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_set>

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
    auto stacks = python::ALL_THREAD_FRAMES->get_callstacks();
    std::map<ThreadId, ThreadStatus> statuses;
    if (process) statuses = linux::get_thread_statuses(*process);

    std::unordered_set<ThreadId> python_threads;
    python_threads.reserve(stacks.size());
    sample.python_thread_callstacks.reserve(stacks.size());
    for (auto& [tid, stack] : stacks) {
        python_threads.insert(tid);
        const auto it = statuses.find(tid);
        // A thread that ended between the two reads has no state any more.
        const ThreadStatus status = it == statuses.end() ? ThreadStatus::Other : it->second;
        sample.python_thread_callstacks.push_back({tid, std::move(stack), status});
    }
    if (process) {
        const auto identifier = native_thread::NativeThreadsIdentifier::new_();
        for (const auto& [tid, status] : statuses) {
            if (python_threads.contains(tid)) continue;
            const auto library = identifier.get_function_id(tid);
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
