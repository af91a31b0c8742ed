// The job's sampler. Sampling threads every 47 ms is not built yet: the
// tracker starts and stops no thread, and the report shows a placeholder.
#pragma once

namespace brennovar::performance {

class PerformanceTracker {
public:
    PerformanceTracker() = default;
    PerformanceTracker(const PerformanceTracker&) = delete;
    PerformanceTracker& operator=(const PerformanceTracker&) = delete;
    void stop() {}
    void join() {}
};

}  // namespace brennovar::performance
