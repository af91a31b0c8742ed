// The profiling-broken switch, internal failures, failpoints and small utilities.
#pragma once

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brennovar::panics {

// Thrown after the failure hook has run; the nearest boundary (Python call,
// thread body, evaluator first-sight path) turns it into its own outcome.
class InternalFailure : public std::exception {
public:
    explicit InternalFailure(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

class ProfilingBroken {
public:
    void set_broken();
    bool is_broken() const { return broken_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> broken_{false};
};

extern constinit ProfilingBroken PROFILING_BROKEN;
extern constinit std::atomic<bool> PANIC_HANDLER_INITIALIZED;

// Handler run for each internal failure: gets the message and the location text.
using FailureHandler = void (*)(std::string_view message, std::string_view location);

// Installs the hook that marks profiling broken and then calls the previous handler.
void install_panic_hook();

// Runs the failure hook (or the default handler before start-up installed it), then throws.
[[noreturn]] void internal_failure(std::string_view message, const char* file = __builtin_FILE(),
                                   int line = __builtin_LINE());

#if BRENNOVAR_CHECKED
void failpoint(const char* name);
#else
inline void failpoint(const char*) {}
#endif

// For tests: what the two failpoint variables held on first use.
std::optional<std::string> failpoint_value();
std::optional<std::string> failpoint_preinit_value();

}  // namespace brennovar::panics

#define BRENNOVAR_ASSERT(cond, msg)                                              \
    do {                                                                         \
        if (!(cond)) [[unlikely]]                                                \
            ::brennovar::panics::internal_failure(msg);                          \
    } while (0)

#if BRENNOVAR_CHECKED
#define BRENNOVAR_DEBUG_ASSERT(cond, msg) BRENNOVAR_ASSERT(cond, msg)
#else
#define BRENNOVAR_DEBUG_ASSERT(cond, msg) \
    do {                                  \
    } while (0)
#endif

namespace brennovar::util {

template <class F>
[[gnu::cold, gnu::noinline]] auto cold(F&& f) -> decltype(f()) {
    return std::forward<F>(f)();
}

// Marks allocator-path work that must not raise an internal failure.
template <class F>
[[gnu::always_inline]] inline auto assert_panic_free(F&& f) -> decltype(f()) {
    return std::forward<F>(f)();
}

// Runs its closure once when dropped, also during unwinding.
template <class F>
class DropGuard {
public:
    explicit DropGuard(F f) : f_(std::move(f)) {}
    DropGuard(DropGuard&& o) noexcept : f_(std::move(o.f_)) { o.f_.reset(); }
    DropGuard(const DropGuard&) = delete;
    DropGuard& operator=(const DropGuard&) = delete;
    ~DropGuard() {
        if (f_) {
            auto f = std::move(*f_);
            f_.reset();
            f();
        }
    }

private:
    std::optional<F> f_;
};

template <class F>
DropGuard<F> drop_guard(F f) {
    return DropGuard<F>(std::move(f));
}

}  // namespace brennovar::util
