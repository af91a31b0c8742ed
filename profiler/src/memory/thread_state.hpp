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
    // Unseen: a thread nothing of the profiler has met yet (every thread's
    // initial value); the first allocator, mapping or guard call on it decides.
    enum class Variant : std::uint8_t { NotTracking = 0, Tracking = 1, TemporarilyNotTracking = 2, Unseen = 3 };

    Variant variant = Variant::NotTracking;
    std::uint32_t unsampled_allocated_bytes = 0;
    std::uint16_t additional_no_tracking_counter = 0;

    static constexpr ThreadState not_tracking() { return {}; }
    static constexpr ThreadState unseen() { return {Variant::Unseen, 0, 0}; }
    static constexpr ThreadState tracking(std::uint32_t u) { return {Variant::Tracking, u, 0}; }
    static constexpr ThreadState temporarily_not_tracking(std::uint32_t u, std::uint16_t c) {
        return {Variant::TemporarilyNotTracking, u, c};
    }

    constexpr bool should_track() const { return variant == Variant::Tracking; }
    ThreadState enable_tracking() const;
    constexpr ThreadState increment_prevent_tracking_counter() const {
        switch (variant) {
            case Variant::NotTracking:
            case Variant::Unseen: return *this;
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
// Set on a thread whose thresholds lie on a grid of MiB steps placed at random:
// its samples stand for the steps crossed.
extern thread_local constinit bool SAMPLED_IN_STEPS __attribute__((tls_model("initial-exec")));
// Whether threads first met in the allocator are tracked (from start-up on).
extern constinit std::atomic<bool> TRACK_UNSEEN_THREADS;

// An unseen thread gets its state: tracked with randomly placed thresholds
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

// On a thread with randomly placed thresholds (T, T + 1 MiB, ... in the count
// of its bytes, T uniform in (0, 1 MiB]) a sample stands for the whole steps
// its request crossed and the rest of the count is carried: each request is
// then charged, in expectation, exactly its own size, whatever the order of
// a short thread's requests, and a thread is sampled with a probability in
// proportion to what it requests. Otherwise it stands for the whole count.
[[gnu::always_inline]] inline std::uint64_t charge_sample(std::uint64_t counted) {
    if (SAMPLED_IN_STEPS) {
        THREAD_STATE.unsampled_allocated_bytes = static_cast<std::uint32_t>(counted & (SAMPLING_THRESHOLD - 1));
        return counted & ~(SAMPLING_THRESHOLD - 1);
    }
    return counted;
}

// Hot path: the sampled size (accumulated bytes), or 0 when the request is not sampled.
[[gnu::always_inline]] inline std::uint64_t sample_allocation(std::uint64_t size) {
    if (THREAD_STATE.variant != ThreadState::Variant::Tracking) [[unlikely]] {
        // Inlined into the exported function, so this is the caller of malloc and the like.
        if (THREAD_STATE.variant == ThreadState::Variant::Unseen)
            return sample_on_unseen_thread(size, __builtin_return_address(0));
        return 0;
    }
    std::uint64_t sampled = THREAD_STATE.sample(size);
    if (sampled != 0) [[unlikely]]
        return charge_sample(sampled);
    return 0;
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

// Switches tracking on with the count at 0: the main thread at start-up and a forked child's thread.
void enable_tracking_on_thread_start();
// Switches tracking on for a new thread with its thresholds placed at random
// (see charge_sample): short threads of any size are sampled in proportion to
// what they request.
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
// A random offset in [0, 1 MiB): the count a new thread starts from. No system call.
std::uint32_t draw_first_count();

}  // namespace brennovar::memory::thread_state
