#include "memory/thread_state.hpp"

#include "panics.hpp"

namespace brennovar::memory::thread_state {

thread_local constinit ThreadState THREAD_STATE __attribute__((tls_model("initial-exec"))) = {};
constinit std::atomic<std::int32_t> CALLS_TO_CHECK_TRACKING{0};
thread_local constinit bool SAMPLED_ONCE __attribute__((tls_model("initial-exec"))) = false;
constinit std::atomic<std::uint64_t> LEFTOVER_OF_ENDED_THREADS{0};

ThreadState ThreadState::enable_tracking() const {
#if BRENNOVAR_CHECKED
    if (variant != Variant::NotTracking) {
        panics::internal_failure("assertion `left == right` failed\n  left: " + debug() +
                                 "\n right: " + not_tracking().debug());
    }
#endif
    if (variant == Variant::NotTracking) return tracking(0);
    return *this;
}

std::string ThreadState::debug() const {
    switch (variant) {
        case Variant::NotTracking: return "NotTracking";
        case Variant::Tracking:
            return "Tracking { unsampled_allocated_bytes: " + std::to_string(unsampled_allocated_bytes) + " }";
        case Variant::TemporarilyNotTracking:
            return "TemporarilyNotTracking { unsampled_allocated_bytes: " +
                   std::to_string(unsampled_allocated_bytes) +
                   ", additional_no_tracking_counter: " + std::to_string(additional_no_tracking_counter) + " }";
    }
    return "?";
}

namespace {
struct MaybeInfiniteRecursion {
    ~MaybeInfiniteRecursion() { CALLS_TO_CHECK_TRACKING.fetch_sub(1, std::memory_order_relaxed); }
};
}  // namespace

bool should_track() {
    std::int32_t previous = CALLS_TO_CHECK_TRACKING.fetch_add(1, std::memory_order_relaxed);
    MaybeInfiniteRecursion guard;
    if (previous > 1000) return false;
    std::atomic_signal_fence(std::memory_order_acq_rel);
    return THREAD_STATE.should_track();
}

namespace {
std::uint32_t take_leftover() {
    std::uint64_t left = LEFTOVER_OF_ENDED_THREADS.load(std::memory_order_relaxed);
    std::uint64_t taken;
    do {
        if (left == 0) return 0;
        taken = left < LEFTOVER_TAKEN_AT_START ? left : LEFTOVER_TAKEN_AT_START;
    } while (!LEFTOVER_OF_ENDED_THREADS.compare_exchange_weak(left, left - taken, std::memory_order_relaxed));
    return static_cast<std::uint32_t>(taken);
}
}  // namespace

void enable_tracking_on_thread_start() {
    const bool was_off = THREAD_STATE.variant == ThreadState::Variant::NotTracking;
    THREAD_STATE = THREAD_STATE.enable_tracking();
    if (was_off) THREAD_STATE.unsampled_allocated_bytes = take_leftover();
}

void end_of_thread() {
    ThreadState s = THREAD_STATE;
    if (SAMPLED_ONCE || s.variant == ThreadState::Variant::NotTracking || s.unsampled_allocated_bytes == 0) return;
    LEFTOVER_OF_ENDED_THREADS.fetch_add(s.unsampled_allocated_bytes, std::memory_order_relaxed);
    s.unsampled_allocated_bytes = 0;
    THREAD_STATE = s;
}

void initialize_thread_local() { (void)THREAD_STATE.variant; }

void reinitialize_THREAD_STATE() {
    THREAD_STATE = ThreadState::not_tracking();
    SAMPLED_ONCE = false;
    LEFTOVER_OF_ENDED_THREADS.store(0, std::memory_order_relaxed);
}

}  // namespace brennovar::memory::thread_state
