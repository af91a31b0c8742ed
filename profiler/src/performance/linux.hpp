// Linux-specific facts about the threads of this process.
#pragma once

#include "performance/types.hpp"

namespace brennovar::performance::linux {

// The calling thread's kernel thread id.
ThreadId gettid();

}  // namespace brennovar::performance::linux
