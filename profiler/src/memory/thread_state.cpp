#include "memory/thread_state.hpp"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "memory/profiler_heap.hpp"
#include "panics.hpp"

namespace brennovar::memory::thread_state {

thread_local constinit ThreadState THREAD_STATE __attribute__((tls_model("initial-exec"))) = ThreadState::unseen();
constinit std::atomic<std::int32_t> CALLS_TO_CHECK_TRACKING{0};
thread_local constinit bool SAMPLED_IN_STEPS __attribute__((tls_model("initial-exec"))) = false;
constinit std::atomic<bool> TRACK_UNSEEN_THREADS{false};

namespace {
// A split-mix sequence shared by all threads: one atomic addition per draw.
constinit std::atomic<std::uint64_t> FIRST_COUNT_SEQUENCE{0};
constexpr std::uint64_t GOLDEN_GAMMA = 0x9E3779B97F4A7C15ull;
constinit std::atomic<void (*)(const void*)> ATTRIBUTE_UNSEEN_THREAD{nullptr};

void reseed_first_counts() {
    std::uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        seed = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
               (static_cast<std::uint64_t>(::getpid()) << 40);
    }
    FIRST_COUNT_SEQUENCE.store(seed, std::memory_order_relaxed);
}

__attribute__((constructor(101))) void seed_first_counts() { reseed_first_counts(); }
}  // namespace

std::uint32_t draw_first_count() {
    std::uint64_t z = FIRST_COUNT_SEQUENCE.fetch_add(GOLDEN_GAMMA, std::memory_order_relaxed) + GOLDEN_GAMMA;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<std::uint32_t>(z & (SAMPLING_THRESHOLD - 1));
}

namespace {
// Tracking{c} with c uniform in [0, 1 MiB): the first threshold falls where
// the count crosses T = 1 MiB - c, uniform in (0, 1 MiB].
void start_with_random_threshold() {
    THREAD_STATE = ThreadState::tracking(draw_first_count());
    SAMPLED_IN_STEPS = true;
}
}  // namespace

void meet_unseen_thread(const void* caller) {
    if (THREAD_STATE.variant != ThreadState::Variant::Unseen) return;
    if (!TRACK_UNSEEN_THREADS.load(std::memory_order_relaxed) || profiler_heap::ON_PROFILER_THREAD) {
        THREAD_STATE = ThreadState::not_tracking();
        return;
    }
    start_with_random_threshold();
    if (caller == nullptr) return;
    if (auto attribute = ATTRIBUTE_UNSEEN_THREAD.load(std::memory_order_relaxed)) {
        auto guard = prevent_tracking();
        attribute(caller);
    }
}

std::uint64_t sample_on_unseen_thread(std::uint64_t size, const void* caller) {
    meet_unseen_thread(caller);
    return sample_allocation(size);
}

ThreadState ThreadState::enable_tracking() const {
#if BRENNOVAR_CHECKED
    if (variant != Variant::NotTracking && variant != Variant::Unseen) {
        panics::internal_failure("assertion `left == right` failed\n  left: " + debug() +
                                 "\n right: " + not_tracking().debug());
    }
#endif
    if (variant == Variant::NotTracking || variant == Variant::Unseen) return tracking(0);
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
        case Variant::Unseen: return "Unseen";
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
    if (THREAD_STATE.variant == ThreadState::Variant::Unseen) [[unlikely]]
        meet_unseen_thread();
    return THREAD_STATE.should_track();
}

void enable_tracking_on_thread_start() {
    THREAD_STATE = THREAD_STATE.enable_tracking();
    SAMPLED_IN_STEPS = false;
}

void enable_tracking_on_new_thread() {
    const auto v = THREAD_STATE.variant;
    // Checked builds stop here on a thread already tracked.
    THREAD_STATE = THREAD_STATE.enable_tracking();
    if (v == ThreadState::Variant::NotTracking || v == ThreadState::Variant::Unseen) start_with_random_threshold();
}

void initialize_thread_local() {
    if (THREAD_STATE.variant == ThreadState::Variant::Unseen) THREAD_STATE = ThreadState::not_tracking();
}

void track_unseen_threads(void (*attribute)(const void* caller)) {
    ATTRIBUTE_UNSEEN_THREAD.store(attribute, std::memory_order_relaxed);
    TRACK_UNSEEN_THREADS.store(true, std::memory_order_relaxed);
}

void reinitialize_THREAD_STATE() {
    THREAD_STATE = ThreadState::not_tracking();
    SAMPLED_IN_STEPS = false;
    // Until the child's start-up (if any) runs: a thread met before it must not
    // send through a connection whose lock another parent thread may have held.
    TRACK_UNSEEN_THREADS.store(false, std::memory_order_relaxed);
    // A forked child must not draw the same thresholds as its parent.
    reseed_first_counts();
}

}  // namespace brennovar::memory::thread_state
