// UTF-8 checks for text that comes from outside (environment, paths, /proc).
#pragma once

#include <string>
#include <string_view>

namespace brennovar::util {

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

inline bool valid_utf8(std::string_view bytes) { return lossy_utf8(bytes) == bytes; }

}  // namespace brennovar::util
