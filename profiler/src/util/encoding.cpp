#include "util/encoding.hpp"

namespace brennovar::util::encoding {

namespace mt = memory::memorytracking;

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
        if (n - i < len) return false;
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
    if (*b > 1) return fail("invalid value: integer `" + std::to_string(*b) + "`, expected a boolean");
    return *b == 1;
}

Result<std::uint32_t> Decoder::variant(std::uint32_t count) {
    auto i = u32();
    if (!i) return fail(i.error());
    if (*i >= count) return fail(invalid_variant_text(*i, count));
    return *i;
}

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
    std::string_view view(reinterpret_cast<const char*>(data_.data() + pos_), *n);
    if (!is_valid_utf8(view)) return fail("invalid unicode: the text is not valid UTF-8");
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

void encode(Encoder& e, mt::FunctionId v) { e.u64(v.as_u64()); }

void encode(Encoder& e, const mt::LineNumberInfo& v) {
    e.variant(static_cast<std::uint32_t>(v.kind()));
    e.u32(v.raw());
}

void encode(Encoder& e, const mt::CallSiteId& v) {
    encode(e, v.function);
    encode(e, v.line_number);
}

void encode(Encoder& e, const mt::Callstack& v) {
    e.length(v.calls.size());
    for (const auto& c : v.calls) encode(e, c);
}

void encode(Encoder& e, mt::ProcessUid v) { e.u32(v.as_u32()); }

void encode(Encoder& e, const python::CallstackFingerprint& v) {
    e.u64(v.hash1);
    e.u64(v.hash2);
}

void encode(Encoder& e, const python::Linetable& v) {
    e.bytes(v.table);
    e.i32(v.function_line_number);
}

#define TRY(VAR, EXPR)                     \
    auto VAR = (EXPR);                     \
    if (!VAR) return fail(VAR.error())

Result<mt::FunctionId> decode_function_id(Decoder& d) {
    TRY(v, d.u64());
    return mt::FunctionId(*v);
}

Result<mt::LineNumberInfo> decode_line_number_info(Decoder& d) {
    TRY(k, d.variant(2));
    if (*k == 0) {
        TRY(line, d.u32());
        return mt::LineNumberInfo::line_number(*line);
    }
    TRY(index, d.i32());
    return mt::LineNumberInfo::bytecode_index(*index);
}

Result<mt::CallSiteId> decode_call_site_id(Decoder& d) {
    TRY(f, decode_function_id(d));
    TRY(l, decode_line_number_info(d));
    return mt::CallSiteId{*f, *l};
}

Result<mt::Callstack> decode_callstack(Decoder& d) {
    constexpr std::size_t FRAME_SIZE = 16;
    TRY(n, d.length(FRAME_SIZE));
    std::vector<mt::CallSiteId> calls;
    calls.reserve(*n);
    for (std::uint64_t i = 0; i < *n; ++i) {
        TRY(c, decode_call_site_id(d));
        calls.push_back(*c);
    }
    return mt::Callstack::from_vec(std::move(calls));
}

Result<mt::ProcessUid> decode_process_uid(Decoder& d) {
    TRY(v, d.u32());
    return mt::ProcessUid(*v);
}

Result<python::CallstackFingerprint> decode_fingerprint(Decoder& d) {
    TRY(a, d.u64());
    TRY(b, d.u64());
    return python::CallstackFingerprint{*a, *b};
}

Result<python::Linetable> decode_linetable(Decoder& d) {
    TRY(table, d.bytes());
    TRY(first, d.i32());
    python::Linetable t;
    t.table = std::move(*table);
    t.function_line_number = *first;
    return t;
}

#undef TRY

}  // namespace brennovar::util::encoding
