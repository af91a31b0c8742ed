// What the sampler gathers over a job: the runtime count map and the two
// finished timelines, handed to the report at the end.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>

#include "performance/timeline.hpp"
#include "performance/types.hpp"

namespace brennovar::performance {

// A call stack and state counted by content, not by which shared object holds it.
struct CallstackCountKey {
    SharedCallstack callstack;
    ThreadStatus status;
};
struct CallstackCountKeyHash {
    std::uint64_t seed;
    std::size_t operator()(const CallstackCountKey& k) const noexcept;
};
struct CallstackCountKeyEq {
    bool operator()(const CallstackCountKey& a, const CallstackCountKey& b) const noexcept {
        return a.status == b.status && (a.callstack == b.callstack || *a.callstack == *b.callstack);
    }
};
using CallstackCounts = std::unordered_map<CallstackCountKey, std::uint64_t, CallstackCountKeyHash, CallstackCountKeyEq>;

using ThreadKey = std::pair<ProcessUid, ThreadId>;
using NativeKey = std::pair<ProcessUid, FunctionId>;
using ThreadTimelineData = timeline::Timeline<ThreadKey, CallstackWithStatus>;
using NativeTimelineData = timeline::Timeline<NativeKey, ThreadStatusCounts>;

struct RuntimeData {
    CallstackCounts counts;
    ThreadTimelineData threads;
    NativeTimelineData natives;
};

}  // namespace brennovar::performance
