// The JSON string form of text, for the JSON files the profiler writes itself.
#pragma once

#include <string>
#include <string_view>

namespace brennovar::util::json {

// Appends `s` quoted, with quotes, backslashes and control characters escaped.
void append_string(std::string& out, std::string_view s);

}  // namespace brennovar::util::json
