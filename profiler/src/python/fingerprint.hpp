// Call-stack fingerprints: a 128-bit identity of a call stack, equal in every
// process for equal stacks, so add commands can name their stack by it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

#include "memory/memorytracking.hpp"
#include "memory/thread_state.hpp"
#include "util/safe_lazy.hpp"

namespace brennovar::python {

struct CallstackFingerprint {
    std::uint64_t hash1 = 0;
    std::uint64_t hash2 = 0;

    constexpr bool operator==(const CallstackFingerprint&) const = default;
    std::string debug() const;
};

struct CallstackFingerprintHash {
    std::size_t operator()(const CallstackFingerprint& f) const noexcept {
        return static_cast<std::size_t>(f.hash1 ^ (f.hash2 * 0x9E3779B97F4A7C15ull));
    }
};

CallstackFingerprint callstack_fingerprint(const memory::memorytracking::Callstack& callstack);

// The fingerprints this process has already registered with the state thread.
class FingerprintRegistry {
public:
    // True when the fingerprint is new (and now recorded).
    bool maybe_register(const CallstackFingerprint& fingerprint);

private:
    std::mutex lock_;
    std::unordered_set<CallstackFingerprint, CallstackFingerprintHash> seen_;
};

BRENNOVAR_DECLARE_SAFE_LAZY(FingerprintRegistry, LOCAL_PROCESS_FINGERPRINT_REGISTRY)

// The calling thread's call stack: its Python mirror, else its native-thread
// attribution, else empty.
memory::memorytracking::Callstack get_current_thread_callstack(const memory::thread_state::NoTracking& guard);

// Fingerprint of the calling thread's stack; registers the stack with the
// state thread the first time this process meets it.
CallstackFingerprint get_current_thread_callstack_fingerprint(const memory::thread_state::NoTracking& guard);

}  // namespace brennovar::python

template <>
struct std::hash<brennovar::python::CallstackFingerprint> : brennovar::python::CallstackFingerprintHash {};
