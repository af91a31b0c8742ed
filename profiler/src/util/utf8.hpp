// UTF-8 checks for text that comes from outside (environment, paths, /proc).
#pragma once

#include <string>
#include <string_view>

namespace brennovar::util {

// Length of the multi-byte sequence at p[0] (p[0] >= 0x80, `left` bytes
// available) if it is well-formed UTF-8, else 0.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

inline bool valid_utf8(std::string_view bytes) { return lossy_utf8(bytes) == bytes; }

}  // namespace brennovar::util
