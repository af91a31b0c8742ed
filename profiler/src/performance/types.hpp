// Value types of runtime sampling shared across the profiler.
#pragma once

#include <cstdint>

namespace brennovar::performance {

// A Linux thread id as the gettid system call returns it.
using ThreadId = std::uint64_t;

}  // namespace brennovar::performance
