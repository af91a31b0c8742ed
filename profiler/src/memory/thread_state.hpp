// Per-thread tracking state: is this thread tracked, is a request sampled,
// and is tracking suspended while the profiler's own code runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace brennovar::memory::thread_state {

// Sample points lie on each thread's requested bytes as a Poisson process: the
// distance from one to the next is exponential with this mean, so whether a
// byte is a sample point does not depend on any byte before it.
inline constexpr std::uint64_t MEAN_SAMPLE_DISTANCE = 1u << 20;

struct ThreadState {
    // Unseen: a thread nothing of the profiler has met yet (every thread's
    // initial value); the first allocator, mapping or guard call on it decides.
    enum class Variant : std::uint8_t { NotTracking = 0, Tracking = 1, TemporarilyNotTracking = 2, Unseen = 3 };

    Variant variant = Variant::NotTracking;
    // Tracking: the bytes this thread may still request before the next sample
    // point; the request that reaches past them holds it.
    std::uint32_t bytes_to_sample_point = 0;
    std::uint16_t additional_no_tracking_counter = 0;

    static constexpr ThreadState not_tracking() { return {}; }
    static constexpr ThreadState unseen() { return {Variant::Unseen, 0, 0}; }
    static constexpr ThreadState tracking(std::uint32_t u) { return {Variant::Tracking, u, 0}; }
    static constexpr ThreadState temporarily_not_tracking(std::uint32_t u, std::uint16_t c) {
        return {Variant::TemporarilyNotTracking, u, c};
    }

    constexpr bool should_track() const { return variant == Variant::Tracking; }
    // NotTracking or Unseen becomes Tracking, `first_distance` bytes before its first sample point.
    ThreadState enable_tracking(std::uint32_t first_distance) const;
    constexpr ThreadState increment_prevent_tracking_counter() const {
        switch (variant) {
            case Variant::NotTracking:
            case Variant::Unseen: return *this;
            case Variant::Tracking: return temporarily_not_tracking(bytes_to_sample_point, 0);
            case Variant::TemporarilyNotTracking:
                return temporarily_not_tracking(
                    bytes_to_sample_point,
                    additional_no_tracking_counter == 0xFFFF ? 0xFFFF : additional_no_tracking_counter + 1);
        }
        return *this;
    }
    constexpr ThreadState decrement_prevent_tracking_counter() const {
        if (variant != Variant::TemporarilyNotTracking) return *this;
        if (additional_no_tracking_counter == 0) return tracking(bytes_to_sample_point);
        return temporarily_not_tracking(bytes_to_sample_point, additional_no_tracking_counter - 1);
    }

    constexpr bool operator==(const ThreadState&) const = default;
    std::string debug() const;
};

extern thread_local constinit ThreadState THREAD_STATE __attribute__((tls_model("initial-exec")));
extern constinit std::atomic<std::int32_t> CALLS_TO_CHECK_TRACKING;
// The state of this thread's generator of sample distances (seeded when its tracking starts).
extern thread_local constinit std::uint64_t SAMPLE_RANDOM __attribute__((tls_model("initial-exec")));
// Whether threads first met in the allocator are tracked (from start-up on).
extern constinit std::atomic<bool> TRACK_UNSEEN_THREADS;

// An unseen thread gets its state: tracked with its own sample points
// once start-up has run (not on the profiler's own threads), untracked before.
// Met in an allocation, `caller` is the code that asked: a thread then tracked
// is attributed to its library (through the hook start-up sets). Allocates
// nothing otherwise.
void meet_unseen_thread(const void* caller = nullptr);

// Suspends tracking on this thread while it lives.
class [[nodiscard]] NoTracking {
public:
    NoTracking(NoTracking&& other) noexcept : active_(other.active_) { other.active_ = false; }
    NoTracking(const NoTracking&) = delete;
    NoTracking& operator=(const NoTracking&) = delete;
    NoTracking& operator=(NoTracking&&) = delete;
    ~NoTracking() {
        if (active_) THREAD_STATE = THREAD_STATE.decrement_prevent_tracking_counter();
    }
    // Consumes the guard without ending it: the thread stays suspended for good.
    void forever() && { active_ = false; }

private:
    friend NoTracking prevent_tracking();
    NoTracking() = default;
    bool active_ = true;
};

[[gnu::always_inline]] inline NoTracking prevent_tracking() {
    // A guard must hold on an unseen thread too: what the profiler allocates in it is its own.
    if (THREAD_STATE.variant == ThreadState::Variant::Unseen) [[unlikely]]
        meet_unseen_thread();
    THREAD_STATE = THREAD_STATE.increment_prevent_tracking_counter();
    return NoTracking();
}

std::uint64_t sample_on_unseen_thread(std::uint64_t size, const void* caller);

// What a request of `size` bytes that holds a sample point stands for: its size
// divided by the chance that it held one, 1 - e^(-size / mean). Every request
// is then charged its own size on average, whatever came before it on its thread.
std::uint64_t sample_charge(std::uint64_t size);
// A distance to the next sample point drawn from this thread's generator: the
// whole part of an exponential number with mean MEAN_SAMPLE_DISTANCE. No system call.
std::uint32_t draw_sample_distance();
// The sampled path: draws the distance to the next sample point and answers the charge.
[[gnu::noinline, gnu::cold]] std::uint64_t take_sample(std::uint64_t size);

// Hot path: the charge of a sampled request, or 0 when the request holds no sample point.
[[gnu::always_inline]] inline std::uint64_t sample_allocation(std::uint64_t size) {
    if (THREAD_STATE.variant != ThreadState::Variant::Tracking) [[unlikely]] {
        // Inlined into the exported function, so this is the caller of malloc and the like.
        if (THREAD_STATE.variant == ThreadState::Variant::Unseen)
            return sample_on_unseen_thread(size, __builtin_return_address(0));
        return 0;
    }
    const std::uint32_t before = THREAD_STATE.bytes_to_sample_point;
    if (size <= before) [[likely]] {
        THREAD_STATE.bytes_to_sample_point = before - static_cast<std::uint32_t>(size);
        return 0;
    }
    return take_sample(size);
}

inline std::optional<std::uint64_t> should_sample_allocation(std::uint64_t size) {
    std::uint64_t s = sample_allocation(size);
    return s ? std::optional<std::uint64_t>(s) : std::nullopt;
}

// Tracked-thread test for release and mapping paths, bounded against re-entry;
// an unseen thread gets its state first.
bool should_track();
// Cheap pre-test of the mapping paths: tracked, or not met yet.
[[gnu::always_inline]] inline bool may_track() {
    const auto v = THREAD_STATE.variant;
    return v == ThreadState::Variant::Tracking || v == ThreadState::Variant::Unseen;
}

// Switches tracking on, with a first distance drawn from a freshly seeded
// generator: the main thread at start-up and a forked child's thread.
void enable_tracking_on_thread_start();
// The same for a new thread; checked builds stop on a thread already tracked.
void enable_tracking_on_new_thread();
// Marks a thread the profiler sees starting (Unseen becomes NotTracking).
void initialize_thread_local();
// From start-up on, threads first met in the allocator or the mapping hooks are
// tracked; `attribute` (or none) runs on such a thread, under a guard, with the
// code that made its first allocation.
void track_unseen_threads(void (*attribute)(const void* caller) = nullptr);
// After a fork: the forking thread stops tracking, unseen threads are not
// tracked until start-up opens that again, and the random draws are reseeded.
void reinitialize_THREAD_STATE();
// The seed of the next thread's generator, from the process's sequence. No system call.
std::uint64_t draw_thread_seed();

}  // namespace brennovar::memory::thread_state
