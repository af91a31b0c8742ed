// The logging facade: the standard error the program started with (a private
// duplicate taken at start-up), microsecond time stamps, level from BRENNOVAR_LOG.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "util/error.hpp"

namespace brennovar::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

// Writes `text` as it stands (a whole line for the user, "=Brennovar= ..."),
// to the same place as the log lines.
void user_line(std::string_view text);

// Sets the level from BRENNOVAR_LOG (default warning). Once per process.
Result<void> init();

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Error)) write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Warn)) write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Info)) write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace brennovar::log
