#include "memory/thread_state.hpp"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "memory/profiler_heap.hpp"
#include "panics.hpp"

namespace brennovar::memory::thread_state {

thread_local constinit ThreadState THREAD_STATE __attribute__((tls_model("initial-exec"))) = ThreadState::unseen();
constinit std::atomic<std::int32_t> CALLS_TO_CHECK_TRACKING{0};
thread_local constinit std::uint64_t SAMPLE_RANDOM __attribute__((tls_model("initial-exec"))) = 0;
constinit std::atomic<bool> TRACK_UNSEEN_THREADS{false};

namespace {
// A split-mix sequence shared by all threads: one atomic addition per thread
// seed. Each thread then steps its own split-mix state, with no atomic at all.
constinit std::atomic<std::uint64_t> SEED_SEQUENCE{0};
// Set when tests fix the seed: a forked child then derives its sequence from its parent's.
constinit bool FIXED_SEED = false;
constexpr std::uint64_t GOLDEN_GAMMA = 0x9E3779B97F4A7C15ull;
constinit std::atomic<void (*)(const void*)> ATTRIBUTE_UNSEEN_THREAD{nullptr};

[[gnu::always_inline]] inline std::uint64_t split_mix(std::uint64_t& state) {
    std::uint64_t z = (state += GOLDEN_GAMMA);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::uint64_t random_seed() {
    std::uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) return seed;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
           (static_cast<std::uint64_t>(::getpid()) << 40);
}

// Tests fix the sample points of a run with BRENNOVAR_TEST_SAMPLING_SEED (a decimal number).
__attribute__((constructor(101))) void seed_at_load() {
    const char* fixed = ::getenv("BRENNOVAR_TEST_SAMPLING_SEED");
    char* end = nullptr;
    const std::uint64_t seed = fixed && *fixed ? std::strtoull(fixed, &end, 10) : 0;
    FIXED_SEED = end != nullptr && *end == '\0';
    SEED_SEQUENCE.store(FIXED_SEED ? seed : random_seed(), std::memory_order_relaxed);
}

void reseed_after_fork() {
    std::uint64_t seed = SEED_SEQUENCE.load(std::memory_order_relaxed) ^ 0x6A09E667F3BCC909ull;
    SEED_SEQUENCE.store(FIXED_SEED ? split_mix(seed) : random_seed(), std::memory_order_relaxed);
}

// Tracking with a freshly seeded generator and its first distance.
void start_tracking_here() {
    const bool starts =
        THREAD_STATE.variant == ThreadState::Variant::NotTracking || THREAD_STATE.variant == ThreadState::Variant::Unseen;
    if (starts) SAMPLE_RANDOM = draw_thread_seed();
    // Checked builds stop here on a thread already tracked.
    THREAD_STATE = THREAD_STATE.enable_tracking(starts ? draw_sample_distance() : 0);
}
}  // namespace

std::uint64_t draw_thread_seed() {
    std::uint64_t state = SEED_SEQUENCE.fetch_add(GOLDEN_GAMMA, std::memory_order_relaxed);
    return split_mix(state);
}

std::uint32_t draw_sample_distance() {
    // u in (0, 1] from 53 bits: never 0, so the logarithm is finite (at most 36.7 means).
    const double u = static_cast<double>((split_mix(SAMPLE_RANDOM) >> 11) + 1) * 0x1.0p-53;
    const double distance = -std::log(u) * static_cast<double>(MEAN_SAMPLE_DISTANCE);
    return static_cast<std::uint32_t>(distance);
}

std::uint64_t sample_charge(std::uint64_t size) {
    // Beyond 40 means the chance differs from 1 by less than a double can show.
    if (size >= 40 * MEAN_SAMPLE_DISTANCE) return size;
    const double x = static_cast<double>(size) / static_cast<double>(MEAN_SAMPLE_DISTANCE);
    return static_cast<std::uint64_t>(std::llround(static_cast<double>(size) / -std::expm1(-x)));
}

std::uint64_t take_sample(std::uint64_t size) {
    // The points beyond this request are independent of the one it holds: the next distance starts at its end.
    THREAD_STATE.bytes_to_sample_point = draw_sample_distance();
    return sample_charge(size);
}

void meet_unseen_thread(const void* caller) {
    if (THREAD_STATE.variant != ThreadState::Variant::Unseen) return;
    if (!TRACK_UNSEEN_THREADS.load(std::memory_order_relaxed) || profiler_heap::ON_PROFILER_THREAD) {
        THREAD_STATE = ThreadState::not_tracking();
        return;
    }
    start_tracking_here();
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

ThreadState ThreadState::enable_tracking(std::uint32_t first_distance) const {
#if BRENNOVAR_CHECKED
    if (variant != Variant::NotTracking && variant != Variant::Unseen) {
        panics::internal_failure("assertion `left == right` failed\n  left: " + debug() +
                                 "\n right: " + not_tracking().debug());
    }
#endif
    if (variant == Variant::NotTracking || variant == Variant::Unseen) return tracking(first_distance);
    return *this;
}

std::string ThreadState::debug() const {
    switch (variant) {
        case Variant::NotTracking: return "NotTracking";
        case Variant::Tracking:
            return "Tracking { bytes_to_sample_point: " + std::to_string(bytes_to_sample_point) + " }";
        case Variant::TemporarilyNotTracking:
            return "TemporarilyNotTracking { bytes_to_sample_point: " + std::to_string(bytes_to_sample_point) +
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

void enable_tracking_on_thread_start() { start_tracking_here(); }

void enable_tracking_on_new_thread() { start_tracking_here(); }

void initialize_thread_local() {
    if (THREAD_STATE.variant == ThreadState::Variant::Unseen) THREAD_STATE = ThreadState::not_tracking();
}

void track_unseen_threads(void (*attribute)(const void* caller)) {
    ATTRIBUTE_UNSEEN_THREAD.store(attribute, std::memory_order_relaxed);
    TRACK_UNSEEN_THREADS.store(true, std::memory_order_relaxed);
}

void reinitialize_THREAD_STATE() {
    THREAD_STATE = ThreadState::not_tracking();
    // Until the child's start-up (if any) runs: a thread met before it must not
    // send through a connection whose lock another parent thread may have held.
    TRACK_UNSEEN_THREADS.store(false, std::memory_order_relaxed);
    // A forked child must not draw the same sample points as its parent.
    reseed_after_fork();
}

}  // namespace brennovar::memory::thread_state
