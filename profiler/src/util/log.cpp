#include "util/log.hpp"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "memory/thread_state.hpp"

namespace brennovar::log {

namespace {
constinit std::atomic<int> LEVEL{static_cast<int>(Level::Warn)};
constinit std::atomic<bool> INITIALIZED{false};

const char* level_name(Level l) {
    switch (l) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN ";
        case Level::Info: return "INFO ";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        default: return "";
    }
}

std::optional<Level> parse_level(std::string_view v) {
    struct {
        const char* name;
        Level level;
    } static constexpr table[] = {{"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
                                  {"warning", Level::Warn}, {"info", Level::Info},   {"debug", Level::Debug},
                                  {"trace", Level::Trace}};
    for (const auto& e : table)
        if (v == e.name) return e.level;
    return std::nullopt;
}
}  // namespace

bool enabled(Level level) { return static_cast<int>(level) <= LEVEL.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message) {
    auto guard = memory::thread_state::prevent_tracking();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000);
    std::string line = fmt::format("[{} {} {}] {}\n", stamp, level_name(level), target, message);
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(2, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

Result<void> init() {
    if (INITIALIZED.exchange(true)) return fail("attempted to set a logger after the logging system was already initialized");
    if (const char* v = std::getenv("BRENNOVAR_LOG")) {
        if (auto l = parse_level(v)) LEVEL.store(static_cast<int>(*l));
    }
    return {};
}

}  // namespace brennovar::log
