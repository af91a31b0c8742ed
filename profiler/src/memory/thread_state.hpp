// Per-thread tracking state: is this thread tracked, is a request sampled,
// and is tracking suspended while the profiler's own code runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace brennovar::memory::thread_state {

inline constexpr std::uint64_t SAMPLING_THRESHOLD = 1u << 20;

struct ThreadState {
    enum class Variant : std::uint8_t { NotTracking = 0, Tracking = 1, TemporarilyNotTracking = 2 };

    Variant variant = Variant::NotTracking;
    std::uint32_t unsampled_allocated_bytes = 0;
    std::uint16_t additional_no_tracking_counter = 0;

    static constexpr ThreadState not_tracking() { return {}; }
    static constexpr ThreadState tracking(std::uint32_t u) { return {Variant::Tracking, u, 0}; }
    static constexpr ThreadState temporarily_not_tracking(std::uint32_t u, std::uint16_t c) {
        return {Variant::TemporarilyNotTracking, u, c};
    }

    constexpr bool should_track() const { return variant == Variant::Tracking; }
    ThreadState enable_tracking() const;
    constexpr ThreadState increment_prevent_tracking_counter() const {
        switch (variant) {
            case Variant::NotTracking: return *this;
            case Variant::Tracking: return temporarily_not_tracking(unsampled_allocated_bytes, 0);
            case Variant::TemporarilyNotTracking:
                return temporarily_not_tracking(
                    unsampled_allocated_bytes,
                    additional_no_tracking_counter == 0xFFFF ? 0xFFFF : additional_no_tracking_counter + 1);
        }
        return *this;
    }
    constexpr ThreadState decrement_prevent_tracking_counter() const {
        if (variant != Variant::TemporarilyNotTracking) return *this;
        if (additional_no_tracking_counter == 0) return tracking(unsampled_allocated_bytes);
        return temporarily_not_tracking(unsampled_allocated_bytes, additional_no_tracking_counter - 1);
    }
    // Returns the sampled (accumulated) size, or 0 when not sampled; updates *this.
    [[gnu::always_inline]] std::uint64_t sample(std::uint64_t size) {
        if (variant != Variant::Tracking) return 0;
        std::uint64_t t = size + unsampled_allocated_bytes;
        if (t < size) t = ~std::uint64_t{0};  // saturate
        if (t >= SAMPLING_THRESHOLD) {
            unsampled_allocated_bytes = 0;
            return t;
        }
        unsampled_allocated_bytes = static_cast<std::uint32_t>(t);
        return 0;
    }
    std::pair<std::optional<std::uint64_t>, ThreadState> should_sample_allocation(std::uint64_t size) const {
        ThreadState next = *this;
        std::uint64_t s = next.sample(size);
        return {s ? std::optional<std::uint64_t>(s) : std::nullopt, next};
    }

    constexpr bool operator==(const ThreadState&) const = default;
    std::string debug() const;
};

extern thread_local constinit ThreadState THREAD_STATE __attribute__((tls_model("initial-exec")));
extern constinit std::atomic<std::int32_t> CALLS_TO_CHECK_TRACKING;
// Whether a request of this thread was ever sampled.
extern thread_local constinit bool SAMPLED_ONCE __attribute__((tls_model("initial-exec")));
// Bytes counted by threads that ended without ever being sampled, not yet taken
// up by a new thread: many short threads are then sampled in proportion to what
// they request, not lost below the threshold one by one.
extern constinit std::atomic<std::uint64_t> LEFTOVER_OF_ENDED_THREADS;
// The most a starting thread takes up, so its first sample still needs half
// the threshold of its own requests and falls on its own work, not its start.
inline constexpr std::uint64_t LEFTOVER_TAKEN_AT_START = SAMPLING_THRESHOLD / 2;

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
    THREAD_STATE = THREAD_STATE.increment_prevent_tracking_counter();
    return NoTracking();
}

// Hot path: the sampled size (accumulated bytes), or 0 when the request is not sampled.
[[gnu::always_inline]] inline std::uint64_t sample_allocation(std::uint64_t size) {
    std::uint64_t sampled = THREAD_STATE.sample(size);
    if (sampled != 0) [[unlikely]]
        SAMPLED_ONCE = true;
    return sampled;
}

inline std::optional<std::uint64_t> should_sample_allocation(std::uint64_t size) {
    std::uint64_t s = sample_allocation(size);
    return s ? std::optional<std::uint64_t>(s) : std::nullopt;
}

// Tracked-thread test for release and mapping paths, bounded against re-entry.
bool should_track();

// Switches tracking on; the thread starts counting from (part of) what ended threads left over.
void enable_tracking_on_thread_start();
// At the end of a thread started through the interposer: a thread that was never
// sampled leaves its count to the threads that come after it. No lock, no allocation.
void end_of_thread();
void initialize_thread_local();
// After a fork: the forking thread stops tracking, and the parent's leftover stays with the parent.
void reinitialize_THREAD_STATE();

}  // namespace brennovar::memory::thread_state
