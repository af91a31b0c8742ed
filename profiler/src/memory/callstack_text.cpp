// Call stacks as text for folded flame-graph lines.
#include <string>
#include <string_view>
#include <vector>

#include "memory/memorytracking.hpp"

namespace brennovar::memory::memorytracking {

namespace {

// U+12E4 stands in for a space, U+FF1B for ";", U+2800 marks a source line;
// the SVG post-processing turns them back.
constexpr std::string_view SPACE_MARK = "\xE1\x8B\xA4";
constexpr std::string_view SEMICOLON_MARK = "\xEF\xBC\x9B";
constexpr std::string_view SOURCE_LINE_MARK = "\xE2\xA0\x80";

// Names are printed as they are except for what would split a frame or a line:
// ';' becomes U+FE54 (small semicolon), a line feed U+240A and a carriage return
// U+240D (their control pictures). Nothing turns these back, so folded-stack
// files and SVGs show the same names.
constexpr std::string_view NAME_SEMICOLON = "\xEF\xB9\x94";
constexpr std::string_view NAME_LINE_FEED = "\xE2\x90\x8A";
constexpr std::string_view NAME_CARRIAGE_RETURN = "\xE2\x90\x8D";

void append_name(std::string& out, std::string_view name) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        std::string_view mark;
        switch (name[i]) {
            case ';': mark = NAME_SEMICOLON; break;
            case '\n': mark = NAME_LINE_FEED; break;
            case '\r': mark = NAME_CARRIAGE_RETURN; break;
            default: continue;
        }
        out.append(name, start, i - start);
        out += mark;
        start = i + 1;
    }
    out.append(name, start);
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Byte length of the UTF-8 sequence that ends `s` and its code point, if `s`
// ends in a well-formed one.
bool last_code_point(std::string_view s, char32_t& cp, std::size_t& len) {
    if (s.empty()) return false;
    std::size_t n = s.size();
    std::size_t start = n - 1;
    while (start > 0 && n - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto lead = static_cast<unsigned char>(s[start]);
    std::size_t want = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (want == 0 || want != n - start) return false;
    char32_t c = want == 1 ? lead : want == 2 ? (lead & 0x1F) : want == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t i = start + 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    cp = c;
    len = want;
    return true;
}

std::string_view trim_end(std::string_view s) {
    char32_t cp;
    std::size_t len;
    while (last_code_point(s, cp, len) && is_white_space(cp)) s.remove_suffix(len);
    return s;
}

}  // namespace

std::string transform_source_line(std::string_view line) {
    std::string_view trimmed = trim_end(line);
    std::string out;
    out.reserve(trimmed.size() * 2);
    for (char ch : trimmed) {
        switch (ch) {
            case ' ': out += SPACE_MARK; break;
            case '\t':
                for (int i = 0; i < 8; ++i) out += SPACE_MARK;
                break;
            case ';': out += SEMICOLON_MARK; break;
            case '\n': out += NAME_LINE_FEED; break;
            case '\r': out += NAME_CARRIAGE_RETURN; break;
            default: out += ch;
        }
    }
    out.resize(trim_end(out).size());
    return out;
}

std::string callstack_as_string(const Callstack& callstack, bool to_be_post_processed,
                                const ReadFunctionLocations& functions, std::string_view separator,
                                SourceLineFn source_line, void* context) {
    if (callstack.calls.empty()) return "[No Python stack]";

    std::vector<ReadFunctionLocations::Location> locations;
    locations.reserve(callstack.calls.size());
    for (const auto& call : callstack.calls)
        locations.push_back(functions.get_function_and_filename_and_display_filename(call.function));

    std::string out;
    for (std::size_t i = 0; i < callstack.calls.size(); ++i) {
        const auto& [function, filename, display_filename] = locations[i];
        std::uint32_t line = callstack.calls[i].line_number.get_line_number();
        if (i) out += separator;
        append_name(out, display_filename);
        out += ':';
        out += std::to_string(line);
        out += " (";
        append_name(out, function);
        out += ')';
        if (to_be_post_processed) {
            std::string source = source_line(context, std::string(filename), line);
            out += ';';
            out += SOURCE_LINE_MARK;
            out += transform_source_line(source);
        }
    }
    return out;
}

}  // namespace brennovar::memory::memorytracking
