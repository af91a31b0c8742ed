/*
 * Holds the process-wide broken switch and the path every internal failure takes. internal_failure
 * builds a "file:line" location and, once install_panic_hook has run, sets the switch. It then
 * passes message and location to the handler in PREVIOUS_HANDLER and throws InternalFailure.
 * Setting the switch makes a never-ending prevent_tracking guard each time. When it finds the
 * switch clear, it also schedules reinstalling Python's default evaluator. Checked builds inject
 * failures at failpoints named by two environment variables, read once: the plain one only after
 * the hook is installed, the pre-init one at any time.
 */
#include "panics.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "memory/thread_state.hpp"
#include "python/eval.hpp"

namespace brennovar::panics {

constinit ProfilingBroken PROFILING_BROKEN;
constinit std::atomic<bool> PANIC_HANDLER_INITIALIZED{false};

namespace {

// write may take fewer bytes than asked, so it loops on the rest; an error or a zero-byte write
// ends it with the remainder unwritten.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The process's default: message and location on standard error.
void default_handler(std::string_view message, std::string_view location) {
    std::string line = "=Brennovar= internal failure at ";
    line += location;
    line += ": ";
    line += message;
    line += "\n";
    write_all(2, line);
}

constinit std::atomic<FailureHandler> PREVIOUS_HANDLER{&default_handler};
constinit std::atomic<bool> HOOK_INSTALLED{false};

std::optional<std::string> read_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

struct FailpointNames {
    std::optional<std::string> failpoint;
    std::optional<std::string> preinit;
};

const FailpointNames& failpoint_names() {
    // Read once; leaked so that nothing is destroyed at exit.
    static FailpointNames* names = [] {
        auto guard = memory::thread_state::prevent_tracking();
        return new FailpointNames{read_env("BRENNOVAR_FAILPOINT"), read_env("BRENNOVAR_FAILPOINT_PREINIT")};
    }();
    return *names;
}

}  // namespace

void ProfilingBroken::set_broken() {
    memory::thread_state::prevent_tracking().forever();
    if (!broken_.load(std::memory_order_acquire)) {
        broken_.store(true, std::memory_order_release);
        python::schedule_reinstall_default_eval_function();
    }
}

void install_panic_hook() {
    HOOK_INSTALLED.store(true, std::memory_order_release);
    PANIC_HANDLER_INITIALIZED.store(true, std::memory_order_release);
}

void internal_failure(std::string_view message, const char* file, int line) {
    std::string location = std::string(file) + ":" + std::to_string(line);
    if (HOOK_INSTALLED.load(std::memory_order_acquire)) {
        PROFILING_BROKEN.set_broken();
    }
    PREVIOUS_HANDLER.load()(message, location);
    throw InternalFailure(std::string(message));
}

#if BRENNOVAR_CHECKED
void failpoint(const char* name) {
    const auto& names = failpoint_names();
    if (names.failpoint) {
        // Before the hook is installed, a plain failpoint match is ignored, but the pre-init check
        // below still runs.
        if (!PANIC_HANDLER_INITIALIZED.load(std::memory_order_acquire)) return;
        if (*names.failpoint == name) internal_failure(std::string("Failpoint injected: ") + name);
    }
    if (names.preinit && *names.preinit == name) internal_failure(std::string("Failpoint injected: ") + name);
}
#endif

std::optional<std::string> failpoint_value() { return failpoint_names().failpoint; }
std::optional<std::string> failpoint_preinit_value() { return failpoint_names().preinit; }

}  // namespace brennovar::panics
