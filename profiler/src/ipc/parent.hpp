// The top-level process's side of the inter-process channel: asks every
// connected child for its performance sample. Not built yet: there is never
// a manager, so the sampler sees no children.
#pragma once

#include <vector>

#include "performance/types.hpp"

namespace brennovar::ipc::parent {

class ChildProcessManager {
public:
    std::vector<performance::ProcessPerformanceSample> run_command_in_children_blocking() { return {}; }
};

// The process-wide set-once cell; null until the manager is started (never in a child).
inline ChildProcessManager* child_process_manager() { return nullptr; }

}  // namespace brennovar::ipc::parent
