// Fingerprint of the calling thread's call stack, for callers outside the profiler.
#include <cxxabi.h>

#include "memory/thread_state.hpp"
#include "panics.hpp"
#include "python/fingerprint.hpp"

extern "C" __attribute__((visibility("default"))) std::uint64_t brennovar_get_callstack_fingerprint() {
    using namespace brennovar;
    auto guard = memory::thread_state::prevent_tracking();
    try {
        auto fp = python::get_current_thread_callstack_fingerprint(guard);
        return fp.hash1 ^ fp.hash2;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Profiling is broken now; there is nothing to identify.
        return 0;
    }
}
