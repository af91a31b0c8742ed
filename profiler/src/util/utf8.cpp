/*
 * Validates one multi-byte UTF-8 sequence from the bounds on its lead and second bytes. lossy_utf8
 * copies ASCII bytes and valid sequences as they are, and replaces each byte that begins no valid
 * sequence.
 */
#include "util/utf8.hpp"

namespace brennovar::util {

std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
    const unsigned char b = p[0];
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are excluded because they could only start overlong encodings.
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        // E0 needs A0 or more to rule out overlong forms; ED is capped at 9F to exclude
        // surrogates.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        // F0 needs 90 or more (overlong); F4 is capped at 8F to stay at or below U+10FFFF.
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Checking len > left first stops the reads at p[1] and beyond from passing the end of the
    // input.
    if (len > left || p[1] < lo || p[1] > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if ((p[k] & 0xC0) != 0x80) return 0;
    return len;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            out.push_back(static_cast<char>(p[i]));
            ++i;
        } else if (std::size_t len = utf8_sequence(p + i, n - i)) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // Advances one byte only, so a truncated "\xE2\x82" yields two replacement characters:
            // the lead byte and the lone continuation byte each fail.
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

}  // namespace brennovar::util
