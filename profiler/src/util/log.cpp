/*
 * Formats log lines as a UTC time stamp with microseconds, a padded level name, the target and the
 * message, and hands them to the user's standard error duplicate without allocating. The level
 * sits in an atomic that init sets once from BRENNOVAR_LOG; enabled compares against it before the
 * header's templates format anything.
 */
#include "util/log.hpp"

#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

#include "util/fd.hpp"

namespace brennovar::log {

namespace {
// Larger numbers are more verbose; stays Warn until init reads a valid BRENNOVAR_LOG.
constinit std::atomic<int> LEVEL{static_cast<int>(Level::Warn)};
constinit std::atomic<bool> INITIALIZED{false};

const char* level_name(Level l) {
    switch (l) {
        case Level::Error: return "ERROR";
        // Names are padded to five characters so the columns line up.
        case Level::Warn: return "WARN ";
        case Level::Info: return "INFO ";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        default: return "";
    }
}

// Matches exact lowercase names only; anything else gives nullopt and leaves the level as it was.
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

// At Warn (2), Info (3) is off and Error (1) is on.
bool enabled(Level level) { return static_cast<int>(level) <= LEVEL.load(std::memory_order_relaxed); }

// Allocates nothing, so it needs no pause of tracking and is safe anywhere.
void write(Level level, std::string_view target, std::string_view message) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    char head[96];
    // Nanoseconds divided by 1000 give microseconds, e.g. 123456789 becomes 123456.
    int head_len = std::snprintf(head, sizeof head, "[%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ %s ", t.tm_year + 1900,
                                 t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000,
                                 level_name(level));
    if (head_len < 0) return;
    static constexpr char CLOSE[] = "] ";
    static constexpr char NEWLINE[] = "\n";
    // snprintf reports the length it wanted, so the head is clamped to the buffer. The parts point
    // at the caller's text, so nothing is copied.
    iovec parts[] = {
        {head, std::min(static_cast<std::size_t>(head_len), sizeof head - 1)},
        {const_cast<char*>(target.data()), target.size()},
        {const_cast<char*>(CLOSE), 2},
        {const_cast<char*>(message.data()), message.size()},
        {const_cast<char*>(NEWLINE), 1},
    };
    util::fd::write_user_stderr_parts(parts, static_cast<int>(std::size(parts)));
}

void user_line(std::string_view text) { util::fd::write_user_stderr(text.data(), text.size()); }

Result<void> init() {
    // Runs before the once check; take_user_stderr has its own guard, so a repeated init takes
    // nothing new.
    util::fd::take_user_stderr();
    if (INITIALIZED.exchange(true)) return fail("attempted to set a logger after the logging system was already initialized");
    if (const char* v = std::getenv("BRENNOVAR_LOG")) {
        if (auto l = parse_level(v)) LEVEL.store(static_cast<int>(*l));
    }
    return {};
}

}  // namespace brennovar::log
