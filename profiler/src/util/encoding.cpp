/*
 * Reads values from a byte buffer at a position that moves forward, and checks UTF-8 text. Each
 * read checks the remaining length first, through need or length, and on a short or bad input it
 * returns a Result error instead of reading past the end. Fixed-width numbers are copied in host
 * byte order. Strings are returned only if their bytes pass is_valid_utf8. The error messages are
 * built here as text.
 */
#include "util/encoding.hpp"

namespace brennovar::util::encoding {

std::string invalid_variant_text(std::uint64_t index, std::uint32_t count) {
    return "invalid value: integer `" + std::to_string(index) + "`, expected variant index 0 <= i < " +
           std::to_string(count);
}

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // The lead byte gives the length and its payload bits. For example, 0xE2 gives len 3 and
        // cp 2.
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut short by the end of the input is invalid.
        if (n - i < len) return false;
        // Each continuation byte must match 10xxxxxx and adds 6 bits. For example, C0 80 decodes
        // to 0 with len 2, which is below 0x80, so it is rejected as overlong.
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are invalid.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        if (cp > 0x10FFFF) return false;
        i += len;
    }
    return true;
}

Result<void> Decoder::need(std::size_t n) const {
    if (remaining() < n) return fail(UNEXPECTED_END);
    return {};
}

// memcpy avoids unaligned reads, and pos_ advances only after need succeeds.
#define BRENNOVAR_READ_FIXED(NAME, TYPE)              \
    Result<TYPE> Decoder::NAME() {                    \
        if (auto r = need(sizeof(TYPE)); !r) return fail(r.error()); \
        TYPE v;                                       \
        std::memcpy(&v, data_.data() + pos_, sizeof(TYPE)); \
        pos_ += sizeof(TYPE);                         \
        return v;                                     \
    }

BRENNOVAR_READ_FIXED(u8, std::uint8_t)
BRENNOVAR_READ_FIXED(u32, std::uint32_t)
BRENNOVAR_READ_FIXED(u64, std::uint64_t)
BRENNOVAR_READ_FIXED(i32, std::int32_t)
BRENNOVAR_READ_FIXED(i64, std::int64_t)
BRENNOVAR_READ_FIXED(f32, float)
#undef BRENNOVAR_READ_FIXED

Result<bool> Decoder::boolean() {
    auto b = u8();
    if (!b) return fail(b.error());
    // Only 0 and 1 are accepted.
    if (*b > 1) return fail("invalid value: integer `" + std::to_string(*b) + "`, expected a boolean");
    return *b == 1;
}

Result<std::uint32_t> Decoder::variant(std::uint32_t count) {
    auto i = u32();
    if (!i) return fail(i.error());
    // Rejects tags outside 0..count-1.
    if (*i >= count) return fail(invalid_variant_text(*i, count));
    return *i;
}

// Caps the count by the bytes left. For example, with 10 bytes remaining and min_element_size 4,
// at most 2 elements are allowed, so n=3 fails before any allocation.
Result<std::uint64_t> Decoder::length(std::size_t min_element_size) {
    auto n = u64();
    if (!n) return fail(n.error());
    std::size_t unit = min_element_size == 0 ? 1 : min_element_size;
    // A zero-sized element still cannot be claimed more often than bytes remain.
    if (*n > remaining() / unit) {
        return fail("invalid length " + std::to_string(*n) + ", expected at most " +
                    std::to_string(remaining() / unit) + " elements in the " + std::to_string(remaining()) +
                    " bytes that remain");
    }
    return *n;
}

Result<std::string> Decoder::str() {
    auto n = length(1);
    if (!n) return fail(n.error());
    // length(1) has already ensured that *n bytes remain, so the view stays in bounds.
    std::string_view view(reinterpret_cast<const char*>(data_.data() + pos_), *n);
    if (!is_valid_utf8(view)) return fail("invalid unicode: the text is not valid UTF-8");
    // The text bytes are consumed only once validation passes, and the length prefix stays
    // consumed either way.
    pos_ += *n;
    return std::string(view);
}

Result<std::vector<std::uint8_t>> Decoder::bytes() {
    auto n = length(1);
    if (!n) return fail(n.error());
    std::vector<std::uint8_t> out(data_.begin() + pos_, data_.begin() + pos_ + *n);
    pos_ += *n;
    return out;
}

}  // namespace brennovar::util::encoding
