/*
 * Fingerprints the calling thread's call stack as two XXH3 hashes with fixed seeds over an
 * explicit byte encoding, and sends each distinct stack to the state thread once per process.
 * get_current_thread_callstack_fingerprint picks the stack in a fixed order: the mirror read by
 * its own thread, then the mirror read through process memory, then the native-thread attribution,
 * then an empty stack. It hashes that stack and asks the process-wide registry whether the
 * fingerprint is new. Only on a first sight is the stack moved on to the state thread, so repeated
 * stacks cost one hash and one set lookup.
 */
#include "python/fingerprint.hpp"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <cstring>

#include "memory/api.hpp"
#include "native_thread.hpp"
#include "panics.hpp"
#include "python/thread_stack.hpp"

namespace brennovar::python {

namespace mt = memory::memorytracking;

namespace {

// Fixed for every process and every run: fingerprints travel between processes.
constexpr XXH64_hash_t SEED1 = 0x6a09e667f3bcc908ull;
// Two seeds give two independent 64-bit halves, so two different stacks share a fingerprint only
// when both hashes collide at once.
constexpr XXH64_hash_t SEED2 = 0xbb67ae8584caa73bull;

FingerprintRegistry* make_registry() {
    // The registry is allocated under prevent_tracking's guard, outside the allocations this
    // process records.
    auto guard = memory::thread_state::prevent_tracking();
    return new FingerprintRegistry();
}

// The stack as explicit little-endian bytes: frame count (u64), then per frame
// the function id (u64), the position's kind (u64) and its payload (u32).
void feed(XXH3_state_t* state, const mt::Callstack& callstack) {
    // The frame count goes in first, so stacks of different lengths never feed the same byte
    // sequence. An empty stack feeds just eight zero bytes.
    std::uint64_t n = callstack.calls.size();
    XXH3_64bits_update(state, &n, sizeof n);
    for (const auto& c : callstack.calls) {
        // 8 + 8 + 4 = 20 bytes, built with memcpy so no struct padding reaches the hash. Any
        // change here changes every fingerprint, which must then agree across all processes.
        unsigned char buf[20];
        std::uint64_t f = c.function.as_u64();
        std::uint64_t k = static_cast<std::uint64_t>(c.line_number.kind());
        std::uint32_t p = c.line_number.raw();
        std::memcpy(buf, &f, 8);
        std::memcpy(buf + 8, &k, 8);
        std::memcpy(buf + 16, &p, 4);
        XXH3_64bits_update(state, buf, sizeof buf);
    }
}

std::uint64_t hash_with_seed(const mt::Callstack& callstack, XXH64_hash_t seed) {
    // XXH_STATIC_LINKING_ONLY exposes XXH3_state_t's definition, so the state can live on the
    // stack with no allocation.
    XXH3_state_t state;
    XXH3_64bits_reset_withSeed(&state, seed);
    feed(&state, callstack);
    return XXH3_64bits_digest(&state);
}

}  // namespace

BRENNOVAR_DEFINE_SAFE_LAZY(FingerprintRegistry, LOCAL_PROCESS_FINGERPRINT_REGISTRY, make_registry)

std::string CallstackFingerprint::debug() const {
    return "CallstackFingerprint { hash1: " + std::to_string(hash1) + ", hash2: " + std::to_string(hash2) + " }";
}

CallstackFingerprint callstack_fingerprint(const mt::Callstack& callstack) {
    return CallstackFingerprint{hash_with_seed(callstack, SEED1), hash_with_seed(callstack, SEED2)};
}

bool FingerprintRegistry::maybe_register(const CallstackFingerprint& fingerprint) {
    std::lock_guard l(lock_);
    // insert's second member is false for a fingerprint already present, so duplicates return
    // false and their stack is never sent again.
    return seen_.insert(fingerprint).second;
}

mt::Callstack get_current_thread_callstack(const memory::thread_state::NoTracking&) {
    if (ThreadStack* stack = current_thread_stack()) {
        // Most requests come with the interpreter lock held: no system call then.
        if (auto own = stack->get_own_callstack()) return std::move(*own);
        // When the own path cannot be used, the mirror is read through process memory. A null
        // reader means those reads are refused, and the native attribution follows.
        if (const MemoryReader* reader = MemoryReader::for_this_process()) {
            if (auto callstack = stack->get_callstack(*reader)) return std::move(*callstack);
        }
    }
    if (auto native = native_thread::get_current_thread_callstack()) return std::move(*native);
    return mt::Callstack();
}

CallstackFingerprint get_current_thread_callstack_fingerprint(const memory::thread_state::NoTracking& guard) {
    panics::failpoint("get_current_thread_callstack_fingerprint");
    mt::Callstack callstack = get_current_thread_callstack(guard);
    CallstackFingerprint fingerprint = callstack_fingerprint(callstack);
    // The fingerprint is computed before the callstack is moved into the registration, and it is
    // returned whether or not the stack was new.
    if (LOCAL_PROCESS_FINGERPRINT_REGISTRY->maybe_register(fingerprint)) {
        memory::api::UPDATE_STATE->register_callstack(guard, fingerprint, std::move(callstack));
    }
    return fingerprint;
}

}  // namespace brennovar::python
