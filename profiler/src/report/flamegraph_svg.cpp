// Layout: every line is split into frames; neighbouring lines that share a
// prefix share those frames, so after sorting (or in the caller's order for
// flame charts) one pass yields every frame with its start and end in count
// units. Frames are drawn in percent of the inner "frames" SVG so that zooming
// only rewrites x and width.
#include "report/flamegraph_svg.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <random>

namespace brennovar::flamegraph::svg {

namespace {

// Left and right padding in layout pixels. The frames area is the image width minus twice this,
// e.g. 1200 gives 1180.
constexpr double XPAD = 10.0;
constexpr char SVG_NS[] = "http://www.w3.org/2000/svg";
// Bound to the fg: prefix of the count attributes (fg:x, fg:w, fg:orig_fill) that the script reads
// and writes.
constexpr char FG_NS[] = "urn:x-brennovar:flamegraph";

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i,
// or returns -1 and advances i by one byte for an invalid sequence.
std::int32_t decode_utf8(std::string_view s, std::size_t& i) {
    // An ASCII byte is its own code point.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len;
    std::int32_t cp;
    // The lead ranges exclude C0 and C1, which could only start overlong two-byte forms, and bytes
    // above F4, which would pass U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        ++i;
        return -1;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + len > s.size()) {
        ++i;
        return -1;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        // Every continuation byte must have the form 10xxxxxx and adds its low six bits.
        if ((b & 0xC0) != 0x80) {
            // Advancing one byte only lets the caller resume at the next byte, so each bad lead
            // byte yields one -1.
            ++i;
            return -1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return -1;
    }
    i += len;
    return cp;
}

bool xml_allowed(std::int32_t cp) {
    // Below the space, only tab, LF and CR are XML characters. Surrogates never get here, because
    // decode_utf8 refuses them.
    if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
    return cp != 0xFFFE && cp != 0xFFFF;
}

// Text safe inside a JavaScript string literal inside CDATA: only plain
// characters pass, the rest become \u escapes.
void append_js_string(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        std::int32_t cp = decode_utf8(s, i);
        if (cp < 0) cp = 0xFFFD;
        // Quotes, backslashes, '<', '&' and ']' are not plain. None of them can end the literal or
        // the CDATA section around it.
        const bool plain = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
                           cp == ' ' || cp == '#' || cp == ':' || cp == '.' || cp == ',' || cp == '_' || cp == '-';
        if (plain) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x10000) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);
        } else {
            const std::uint32_t v = static_cast<std::uint32_t>(cp) - 0x10000;
            fmt::format_to(std::back_inserter(out), "\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
        }
    }
    out.push_back('"');
}

// A CSS font family list: letters, digits, spaces, commas, hyphens, underscores.
std::string css_font_family(std::string_view s) {
    std::string out;
    // Quotes, semicolons and braces never pass, so the name stays inside the quoted font-family of
    // the style sheet; "mono;x" becomes "monox".
    for (char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == ',' ||
            c == '-' || c == '_')
            out.push_back(c);
    }
    // Input with nothing allowed in it falls back to monospace.
    return out.empty() ? std::string("monospace") : out;
}

bool is_xml_name(std::string_view s) {
    if (s.empty()) return false;
    // No ':' either: a prefix would need a namespace declaration.
    auto start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    auto rest = [&](char c) { return start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; };
    if (!start(s[0])) return false;
    return std::all_of(s.begin() + 1, s.end(), rest);
}

// A name that may stand as an attribute of a frame: an XML name without a prefix, and none of
// the names XML reserves (those beginning with "xml" in any case), so "xmlns" can neither move
// a frame out of the SVG namespace nor declare a namespace the document does not expect.
bool is_frame_attribute_name(std::string_view s) {
    if (!is_xml_name(s)) return false;
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); };
    // "XmLns" and "xml-id" are refused, while "class" and "data-id" pass.
    return !(s.size() >= 3 && lower(s[0]) == 'x' && lower(s[1]) == 'm' && lower(s[2]) == 'l');
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    // Saturates at 2^64-1, so totals and running offsets stop growing rather than wrap.
    return __builtin_add_overflow(a, b, &r) ? ~std::uint64_t{0} : r;
}

std::string with_thousands(std::uint64_t v) {
    std::string digits = std::to_string(v);
    std::string out;
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) {
        // A comma goes before each digit whose count of remaining digits is a multiple of three.
        // For 1234567 (n = 7) that is before i = 1 and i = 4, giving 1,234,567.
        if (i && (n - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

struct Line {
    // The line's frames are flat[begin, end), outermost first.
    std::uint32_t begin, end;  // into the flat frame list
    std::uint64_t count;
};

struct Frame {
    std::string_view name;
    std::uint32_t depth;  // 0 is the root "all"
    // The half-open span [start, end) in count units, taken from the running sum of counts.
    std::uint64_t start, end;
};

// Cheap per-frame colours; seeded from the system's entropy once per render.
class Rng {
public:
    Rng() {
        std::random_device rd;
        state_ = (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ 0x9E3779B97F4A7C15ull;
        // An xorshift state of zero would stay zero forever.
        if (state_ == 0) state_ = 1;
    }
    double next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        // The top 53 bits times 2^-53 give a double in [0, 1).
        return static_cast<double>((state_ * 0x2545F4914F6CDD1Dull) >> 11) * 0x1.0p-53;
    }

private:
    std::uint64_t state_;
};

Rgb hot_color(Rng& rng, bool diffusion, double share) {
    const double v1 = rng.next(), v2 = rng.next(), v3 = rng.next();
    if (!diffusion) {
        // Without diffusion: red 205 to 255, green 0 to 230, blue 0 to 55, whatever the width.
        return {static_cast<std::uint8_t>(205 + 50 * v3), static_cast<std::uint8_t>(230 * v1),
                static_cast<std::uint8_t>(55 * v2)};
    }
    // Wider frames are redder: green and blue fade with the square root of the share.
    const double t = std::sqrt(std::clamp(share, 0.0, 1.0));
    // For share 0.25, t is 0.5: green lands between 92 and 115, blue stays at or below 27.5 and
    // red is at least 230.
    const double g = 230.0 * (1.0 - t) * (0.8 + 0.2 * v1);
    const double b = 55.0 * (1.0 - t) * v2;
    return {static_cast<std::uint8_t>(205 + 50 * std::max(t, 0.3 * v3)), static_cast<std::uint8_t>(g),
            static_cast<std::uint8_t>(b)};
}

// The label that fits `width_px`: whole code points, ".." when cut, empty when too narrow.
std::string_view fit_label(std::string_view name, double width_px, double char_px, bool& cut) {
    cut = false;
    // With room for fewer than two characters there is no label at all.
    if (width_px < 2 * char_px) return {};
    // With 100 px and 10 px per character, chars is 10 and keep is 8. A 12-code-point name returns
    // its first 8 with cut set, and the caller adds "..".
    const auto chars = static_cast<std::size_t>(width_px / char_px);
    std::size_t i = 0, n = 0;
    const std::size_t keep = chars >= 2 ? chars - 2 : 0;
    std::size_t keep_end = 0;
    while (i < name.size()) {
        // keep_end becomes the byte offset just after the first keep code points, so a cut never
        // splits a sequence.
        if (n == keep) keep_end = i;
        decode_utf8(name, i);
        ++n;
        // Only names longer than chars are cut; a name of exactly chars code points is returned
        // whole.
        if (n > chars) {
            cut = true;
            return name.substr(0, keep_end);
        }
    }
    return name;
}

class Writer {
public:
    // Holds a reference to the caller's string, so code such as append_js_string can append to the
    // same buffer between calls.
    Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}
    // Starts an element on its own line when pretty-printing.
    Writer& line(int depth) {
        if (pretty_) {
            // A newline goes before every element but the first, so the document starts with no
            // blank line. Without pretty-printing, nothing is added.
            if (!first_) out_.push_back('\n');
            out_.append(static_cast<std::size_t>(depth) * 4, ' ');
        }
        first_ = false;
        return *this;
    }
    Writer& raw(std::string_view s) {
        out_.append(s);
        return *this;
    }
    // Escaped output. raw is used only for markup built here or text already escaped.
    Writer& text(std::string_view s) {
        append_xml_escaped(out_, s);
        return *this;
    }
    template <class... A>
    Writer& f(fmt::format_string<A...> fs, A&&... a) {
        fmt::format_to(std::back_inserter(out_), fs, std::forward<A>(a)...);
        return *this;
    }
    std::string& out() { return out_; }

private:
    std::string& out_;
    bool pretty_;
    bool first_ = true;
};

// The script reads the globals written just before it in the same CDATA block, the elements with
// the ids it looks up, and the fg:x and fg:w counts. Zoom and unzoom rewrite only the percent x
// and width. update_text repeats fit_label's rule, including the 3 px margin and the ".." cut.
constexpr std::string_view SCRIPT_BODY = R"JS(
var details, searchbtn, unzoombtn, matchedtxt, ignorecaseBtn, frames, searching = 0, ignorecase = false, currentSearchTerm = null;
function init(evt) {
    details = document.getElementById("details").firstChild;
    searchbtn = document.getElementById("search");
    ignorecaseBtn = document.getElementById("ignorecase");
    unzoombtn = document.getElementById("unzoom");
    matchedtxt = document.getElementById("matched");
    frames = document.getElementById("frames");
    searching = 0;
}
window.addEventListener("click", function(e) {
    var target = find_group(e.target);
    if (target) {
        if (target.classList.contains("parent")) unzoom();
        zoom(target);
    } else if (e.target.id == "unzoom") {
        unzoom();
    } else if (e.target.id == "search") {
        search_prompt();
    } else if (e.target.id == "ignorecase") {
        toggle_ignorecase();
    }
}, false);
window.addEventListener("mouseover", function(e) {
    var target = find_group(e.target);
    if (target) details.nodeValue = nametype + " " + g_to_text(target);
}, false);
window.addEventListener("mouseout", function(e) {
    var target = find_group(e.target);
    if (target) details.nodeValue = " ";
}, false);
window.addEventListener("keydown", function(e) {
    if (e.keyCode === 114 || (e.ctrlKey && e.keyCode === 70)) {
        e.preventDefault();
        search_prompt();
    }
}, false);
function find_child(node, name) {
    for (var c = node.firstElementChild; c; c = c.nextElementSibling) if (c.localName == name) return c;
    return null;
}
function find_group(node) {
    for (; node && node.parentNode; node = node.parentNode) if (node.parentNode.id == "frames") return node;
    return null;
}
function g_to_text(e) {
    var t = find_child(e, "title");
    return t ? t.textContent : "";
}
function g_to_func(e) {
    return g_to_text(e).replace(/ \([^()]*\)$/, "");
}
function num(e, name) {
    return Number(e.getAttribute(name));
}
function pct(v) {
    return v.toFixed(4) + "%";
}
function update_text(e) {
    var r = find_child(e, "rect"), t = find_child(e, "text");
    if (!r) return;
    var x = parseFloat(r.getAttribute("x")), w = parseFloat(r.getAttribute("width"));
    var px = w * frameswidth / 100 - 3, charpx = fontsize * fontwidth;
    if (px < 2 * charpx) {
        if (t) t.textContent = "";
        return;
    }
    if (!t) {
        t = document.createElementNS("http://www.w3.org/2000/svg", "text");
        t.setAttribute("y", (parseFloat(r.getAttribute("y")) + frameheight / 2 + fontsize / 3).toFixed(2));
        e.appendChild(t);
    }
    t.setAttribute("x", pct(x + 300 / frameswidth));
    var txt = Array.from(g_to_func(e)), chars = Math.floor(px / charpx);
    t.textContent = txt.length > chars ? txt.slice(0, Math.max(chars - 2, 0)).join("") + ".." : txt.join("");
}
function zoom(node) {
    var r = find_child(node, "rect");
    var xmin = num(r, "fg:x"), width = num(r, "fg:w"), xmax = xmin + width, ymin = parseFloat(r.getAttribute("y"));
    if (!(width > 0)) return;
    unzoombtn.classList.remove("hide");
    for (var e = frames.firstElementChild; e; e = e.nextElementSibling) {
        var a = find_child(e, "rect");
        if (!a) continue;
        var ex = num(a, "fg:x"), ew = num(a, "fg:w"), ey = parseFloat(a.getAttribute("y"));
        var upstack = inverted ? ey < ymin : ey > ymin;
        e.classList.remove("parent");
        e.classList.remove("hide");
        if (upstack) {
            if (ex <= xmin && ex + ew >= xmax) {
                e.classList.add("parent");
                a.setAttribute("x", pct(0));
                a.setAttribute("width", pct(100));
            } else {
                e.classList.add("hide");
                continue;
            }
        } else if (ex < xmin || ex >= xmax) {
            e.classList.add("hide");
            continue;
        } else {
            a.setAttribute("x", pct((ex - xmin) * 100 / width));
            a.setAttribute("width", pct(ew * 100 / width));
        }
        update_text(e);
    }
    search();
}
function unzoom() {
    unzoombtn.classList.add("hide");
    for (var e = frames.firstElementChild; e; e = e.nextElementSibling) {
        var a = find_child(e, "rect");
        if (!a) continue;
        e.classList.remove("parent");
        e.classList.remove("hide");
        a.setAttribute("x", pct(num(a, "fg:x") * 100 / total));
        a.setAttribute("width", pct(num(a, "fg:w") * 100 / total));
        update_text(e);
    }
    search();
}
function toggle_ignorecase() {
    ignorecase = !ignorecase;
    if (ignorecase) ignorecaseBtn.classList.add("show");
    else ignorecaseBtn.classList.remove("show");
    reset_search();
    search();
}
function reset_search() {
    for (var e = frames.firstElementChild; e; e = e.nextElementSibling) {
        var r = find_child(e, "rect");
        if (r && r.hasAttribute("fg:orig_fill")) {
            r.setAttribute("fill", r.getAttribute("fg:orig_fill"));
            r.removeAttribute("fg:orig_fill");
        }
    }
}
function search_prompt() {
    if (!searching) {
        var term = prompt("Enter a search term (regexp allowed, eg: ^ext4_)" + (ignorecase ? ", ignoring case" : ""), "");
        if (term != null && term != "") search(term);
    } else {
        reset_search();
        searching = 0;
        currentSearchTerm = null;
        searchbtn.classList.remove("show");
        searchbtn.firstChild.nodeValue = "Search";
        matchedtxt.classList.add("hide");
        matchedtxt.firstChild.nodeValue = " ";
    }
}
function search(term) {
    if (term) currentSearchTerm = term;
    if (currentSearchTerm === null) return;
    var re;
    try {
        re = new RegExp(currentSearchTerm, ignorecase ? "i" : "");
    } catch (err) {
        return;
    }
    reset_search();
    var matches = {}, maxwidth = 0, found = false;
    for (var e = frames.firstElementChild; e; e = e.nextElementSibling) {
        var r = find_child(e, "rect");
        if (!r) continue;
        var w = num(r, "fg:w");
        if (w > maxwidth) maxwidth = w;
        if (re.test(g_to_func(e))) {
            var x = num(r, "fg:x");
            r.setAttribute("fg:orig_fill", r.getAttribute("fill"));
            r.setAttribute("fill", searchcolor);
            if (matches[x] === undefined || w > matches[x]) matches[x] = w;
            found = true;
        }
    }
    if (!found) return;
    searching = 1;
    searchbtn.classList.add("show");
    searchbtn.firstChild.nodeValue = "Reset Search";
    // Nested matches cover the same samples; count each stretch once.
    var keys = Object.keys(matches).map(Number).sort(function(a, b) { return a - b; });
    var count = 0, lastx = -1, lastw = 0;
    for (var i = 0; i < keys.length; i++) {
        var kx = keys[i], kw = matches[kx];
        if (kx >= lastx + lastw) {
            count += kw;
            lastx = kx;
            lastw = kw;
        }
    }
    var p = maxwidth > 0 ? 100 * count / maxwidth : 0;
    matchedtxt.classList.remove("hide");
    matchedtxt.firstChild.nodeValue = "Matched: " + (p >= 100 ? "100" : p.toFixed(1)) + "%";
}
)JS";

void write_error_picture(std::string& out, const Options& o) {
    // For font size 16 the picture is 80 px tall, with its text at y 32 in size 21.
    const unsigned h = o.font_size * 5;
    fmt::format_to(std::back_inserter(out),
                   "<?xml version=\"1.0\" standalone=\"no\"?>\n"
                   "<svg version=\"1.1\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" xmlns=\"{2}\">"
                   "<text x=\"50%\" y=\"{3}\" text-anchor=\"middle\" font-family=\"{4}\" font-size=\"{5}\">"
                   "ERROR: No valid input provided to flamegraph</text></svg>",
                   o.image_width, h, SVG_NS, o.font_size * 2, css_font_family(o.font_type), o.font_size + 5);
}

}  // namespace

void append_xml_escaped(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // Fast path for the common plain ASCII characters.
        if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80) {
            switch (c) {
                case '&': out.append("&amp;"); break;
                case '<': out.append("&lt;"); break;
                case '>': out.append("&gt;"); break;
                case '"': out.append("&quot;"); break;
                case '\'': out.append("&apos;"); break;
                default: out.push_back(c);
            }
            ++i;
            continue;
        }
        const std::size_t at = i;
        // decode_utf8 moves i past the sequence, or past one bad byte.
        const std::int32_t cp = decode_utf8(text, i);
        if (cp < 0) {
            // Each bad byte becomes one U+FFFD, so the output stays UTF-8.
            out.append("\xEF\xBF\xBD");  // U+FFFD
        } else if (!xml_allowed(cp)) {
            // dropped
        } else if (cp < 0x20) {
            // Tab and line breaks as references, so attribute values keep them.
            fmt::format_to(std::back_inserter(out), "&#{};", cp);
        } else {
            // A valid, allowed sequence is copied byte for byte.
            out.append(text.substr(at, i - at));
        }
    }
}

// Each line holds a frame name, a tab, then tab-separated key=value pairs, e.g.
// "main\tclass=hot\tdata-id=7". Blank lines and a trailing CR are skipped. The first '=' splits a
// pair, so values may contain '='.
Result<FrameAttrsMap> FrameAttrsMap::from_text(std::string_view text) {
    FrameAttrsMap map;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        const auto tab = line.find('\t');
        // Any bad line fails the whole parse; no partial map is returned.
        if (tab == std::string_view::npos) return fail(fmt::format("Invalid frame attribute line: {}", line));
        std::string name(line.substr(0, tab));
        Attrs attrs;
        std::string_view rest = line.substr(tab + 1);
        while (true) {
            const auto next = rest.find('\t');
            const std::string_view pair = rest.substr(0, next);
            const auto eq = pair.find('=');
            // An empty key fails here, since is_xml_name rejects empty names.
            if (eq == std::string_view::npos || !is_frame_attribute_name(pair.substr(0, eq)))
                return fail(fmt::format("Invalid frame attribute: {}", pair));
            const std::string_view key = pair.substr(0, eq);
            // Linear scan: the same key twice on one line is an error.
            if (std::any_of(attrs.begin(), attrs.end(), [&](const auto& a) { return a.first == key; }))
                return fail(fmt::format("Duplicate frame attribute: {}", key));
            attrs.emplace_back(std::string(key), std::string(pair.substr(eq + 1)));
            if (next == std::string_view::npos) break;
            rest = rest.substr(next + 1);
        }
        // A later line for the same frame name replaces the earlier one.
        map.map_[std::move(name)] = std::move(attrs);
    }
    return map;
}

const FrameAttrsMap::Attrs* FrameAttrsMap::find(std::string_view frame) const {
    // Skips the lookup when no attributes were given.
    if (map_.empty()) return nullptr;
    auto it = map_.find(frame);
    return it == map_.end() ? nullptr : &it->second;
}

Result<void> render(const Options& o, std::span<const std::string_view> input, std::string& out) {
    // Parse: frames go into one flat list, lines refer to slices of it.
    std::vector<std::string_view> flat;
    std::vector<Line> lines;
    lines.reserve(input.size());
    std::size_t separators = 0;
    // Each line adds at most its separator count plus one frames, so this reserve is enough for
    // flat.
    for (std::string_view raw : input) separators += static_cast<std::size_t>(std::count(raw.begin(), raw.end(), ';'));
    flat.reserve(separators + input.size());
    for (std::string_view raw : input) {
        // Trailing whitespace, CR included, is dropped before looking for the count.
        const std::string_view s = trim_end(raw);
        // The count follows the last space, so frame names may contain spaces: "a b;c 5" gives the
        // stack "a b;c" and the count 5.
        const auto sp = s.rfind(' ');
        if (sp == std::string_view::npos) continue;
        const std::string_view count_text = s.substr(sp + 1);
        std::string_view stack = trim_end(s.substr(0, sp));
        if (count_text.empty() || stack.empty()) continue;
        std::uint64_t count = 0;
        bool ok = true;
        for (char c : count_text) {
            // Signs, other characters and counts past 2^64-1 each drop the line silently.
            if (c < '0' || c > '9' || __builtin_mul_overflow(count, 10u, &count) ||
                __builtin_add_overflow(count, static_cast<unsigned>(c - '0'), &count)) {
                ok = false;
                break;
            }
        }
        if (!ok) continue;
        const auto begin = static_cast<std::uint32_t>(flat.size());
        while (true) {
            const auto semi = stack.find(';');
            // Empty frames are kept: "a;;b" yields three frames, the middle one empty.
            flat.push_back(stack.substr(0, semi));
            if (semi == std::string_view::npos) break;
            stack = stack.substr(semi + 1);
        }
        const auto end = static_cast<std::uint32_t>(flat.size());
        // Reverses only this line's own slice.
        if (o.reverse_stack_order) std::reverse(flat.begin() + begin, flat.begin() + end);
        lines.push_back({begin, end, count});
    }

    // Lines keep offsets into flat, so this span is rebuilt whenever it is needed.
    auto frames_of = [&](const Line& l) { return std::span(flat.data() + l.begin, l.end - l.begin); };
    // A lexicographic sort makes lines with a shared prefix neighbours, so the merge below joins
    // them. Flame charts and no_sort keep adjacency from the input order instead.
    if (o.flame_chart) {
        std::reverse(lines.begin(), lines.end());
    } else if (!o.no_sort) {
        // Equal stacks merge into the same frames whatever their order, so no stable sort.
        std::sort(lines.begin(), lines.end(), [&](const Line& a, const Line& b) {
            auto fa = frames_of(a), fb = frames_of(b);
            return std::lexicographical_compare(fa.begin(), fa.end(), fb.begin(), fb.end());
        });
    }

    std::uint64_t total = 0;
    for (const Line& l : lines) total = sat_add(total, l.count);
    // With no parsable lines, or only zero counts, the error picture is written to out and the
    // call still fails.
    if (total == 0) {
        write_error_picture(out, o);
        return fail(NO_STACK_COUNTS_ERROR);
    }
    const double frames_width = static_cast<double>(o.image_width) - 2 * XPAD;
    // For example, 1180 px over 5900 counts is 0.2 px per count; with min_width 0.2, a one-count
    // frame is kept.
    const double px_per_count = frames_width / static_cast<double>(total);

    // Merge: frames shared with the previous line stay open. A frame is kept
    // when it closes, and only when it is wide enough to be drawn.
    struct Open {
        std::string_view name;
        std::uint64_t start;
    };
    // The frames of the current prefix, outermost first.
    std::vector<Open> open;
    std::vector<Frame> frames;
    std::uint32_t depth_max = 0;
    auto close_top = [&](std::uint64_t end) {
        const Open& f = open.back();
        // The depth is taken before popping, so the outermost real frame has depth 1; the root
        // "all" has depth 0.
        const auto depth = static_cast<std::uint32_t>(open.size());
        // A child's span lies inside its parent's, so when a parent is too narrow, its children
        // were dropped too.
        if (static_cast<double>(end - f.start) * px_per_count >= o.min_width) {
            frames.push_back({f.name, depth, f.start, end});
            depth_max = std::max(depth_max, depth);
        }
        open.pop_back();
    };
    std::uint64_t t = 0;
    // Tracing "a;b 3" then "a;c 2": at t = 3, b closes as [0,3) at depth 2 and c opens. At the
    // end, c closes as [3,5) and a as [0,5) at depth 1.
    for (const Line& l : lines) {
        const auto fs = frames_of(l);
        std::size_t common = 0;
        while (common < open.size() && common < fs.size() && open[common].name == fs[common]) ++common;
        while (open.size() > common) close_top(t);
        for (std::size_t j = common; j < fs.size(); ++j) open.push_back({fs[j], t});
        // t is where the next line's newly opened frames start.
        t = sat_add(t, l.count);
    }
    while (!open.empty()) close_top(t);
    // A max_frames of 0 means no limit.
    if (o.max_frames != 0 && frames.size() > o.max_frames) {
        // Deep, varied stacks make frames without end, each only a few pixels wide.
        const auto wider = [](const Frame& a, const Frame& b) {
            const std::uint64_t wa = a.end - a.start, wb = b.end - b.start;
            if (wa != wb) return wa > wb;
            return a.depth != b.depth ? a.depth < b.depth : a.start < b.start;
        };
        // Ties go to the lower depth, so a parent always ranks before its children and every kept
        // frame keeps its parent. The order within the kept set does not matter, because
        // everything is sorted below.
        std::nth_element(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(o.max_frames), frames.end(), wider);
        frames.resize(o.max_frames);
        // Recomputed so the height fits only the frames kept.
        depth_max = 0;
        for (const Frame& f : frames) depth_max = std::max(depth_max, f.depth);
    }
    // Added after trimming, so the root is never dropped and always spans every count.
    frames.push_back({"all", 0, 0, total});

    // Parents first, left to right: the document reads top-down.
    std::sort(frames.begin(), frames.end(),
              [](const Frame& a, const Frame& b) { return a.depth != b.depth ? a.depth < b.depth : a.start < b.start; });

    const double fs = o.font_size;
    const double fh = o.frame_height;
    const bool has_subtitle = o.subtitle.has_value();
    // For size 16 with a subtitle, ypad1 is 80 and ypad2 is 42. With depth_max 9 and frames 22
    // high, the height is 342.
    const double ypad1 = fs * 3 + (has_subtitle ? fs * 2 : 0);
    const double ypad2 = fs * 2 + 10;
    const double height = (depth_max + 1) * fh + ypad1 + ypad2;
    const bool inverted = o.direction == Direction::Inverted;
    const double char_px = fs * o.font_width;

    // Each frame's name appears twice (tooltip, label) around some 300 bytes of markup.
    std::size_t expected = 8192 + SCRIPT_BODY.size();
    // Only an estimate for reserve; the output may grow past it.
    for (const Frame& f : frames) expected += 2 * f.name.size() + (o.pretty_xml ? 360 : 300);
    out.reserve(out.size() + expected);
    Writer w(out, o.pretty_xml);
    w.raw("<?xml version=\"1.0\" standalone=\"no\"?>\n");
    // Full width of whatever embeds it; the view box keeps the layout's own units.
    w.line(0).f("<svg version=\"1.1\" width=\"100%\" height=\"{1}\" onload=\"init(evt)\" viewBox=\"0 0 {0} {1}\" "
                "xmlns=\"{2}\" xmlns:fg=\"{3}\">",
                o.image_width, height, SVG_NS, FG_NS);
    w.line(1).raw("<!--Flame graph stack visualization. Click a frame to zoom, search with the Search button.-->");
    // The gradient is defined only without a solid background; the rect further down refers to it
    // by id.
    if (!o.background) {
        w.line(1).raw("<defs>");
        w.line(2).raw("<linearGradient id=\"background\" y1=\"0\" y2=\"1\" x1=\"0\" x2=\"0\">");
        w.line(3).raw("<stop stop-color=\"#eeeeee\" offset=\"5%\"/>");
        w.line(3).raw("<stop stop-color=\"#eeeeb0\" offset=\"95%\"/>");
        w.line(2).raw("</linearGradient>");
        w.line(1).raw("</defs>");
    }
    w.line(1).f("<style type=\"text/css\">text {{ font-family:\"{}\"; font-size:{}px; fill:rgb(0,0,0); }} "
                "#title {{ text-anchor:middle; font-size:{}px; }} #subtitle {{ text-anchor:middle; fill:rgb(160,160,160); }} "
                "#search, #ignorecase {{ opacity:0.1; cursor:pointer; }} "
                "#search:hover, #search.show, #ignorecase:hover, #ignorecase.show {{ opacity:1; }} "
                "#search, #ignorecase, #matched {{ text-anchor:end; }} #unzoom {{ cursor:pointer; }} "
                "#frames > *:hover {{ stroke:black; stroke-width:0.5; cursor:pointer; }} "
                ".hide {{ display:none; }} .parent {{ opacity:0.5; }}</style>",
                css_font_family(o.font_type), o.font_size, o.font_size + 5);
    w.line(1).raw("<script type=\"text/ecmascript\"><![CDATA[\"use strict\";\nvar nametype = ");
    // The name type becomes a JS literal inside the CDATA, escaped by append_js_string.
    append_js_string(out, o.name_type);
    // These globals must come before SCRIPT_BODY, which reads them at load and on every event.
    w.f(";\nvar fontsize = {};\nvar fontwidth = {};\nvar frameheight = {};\nvar frameswidth = {};\nvar total = {};\n"
        "var inverted = {};\nvar searchcolor = ",
        o.font_size, o.font_width, o.frame_height, frames_width, total, inverted ? "true" : "false");
    append_js_string(out, o.search_color);
    w.raw(";").raw(SCRIPT_BODY).raw("]]></script>");
    if (o.background) {
        w.line(1).f("<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"rgb({},{},{})\"/>", o.background->r,
                    o.background->g, o.background->b);
    } else {
        w.line(1).raw("<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"url(#background)\"/>");
    }
    // The title goes through text(), so it is escaped.
    w.line(1).f("<text id=\"title\" x=\"50%\" y=\"{}\">", fs * 2).text(o.title).raw("</text>");
    if (has_subtitle) w.line(1).f("<text id=\"subtitle\" x=\"50%\" y=\"{}\">", fs * 4).text(*o.subtitle).raw("</text>");
    const double bottom_text_y = height - ypad2 / 2;
    w.line(1).f("<text id=\"details\" x=\"{}\" y=\"{}\"> </text>", XPAD, bottom_text_y);
    w.line(1).f("<text id=\"unzoom\" class=\"hide\" x=\"{}\" y=\"{}\">Reset Zoom</text>", XPAD, fs * 2);
    // Search sits three font sizes left of the "ic" toggle, both right-aligned.
    w.line(1).f("<text id=\"search\" x=\"{}\" y=\"{}\">Search</text>", o.image_width - XPAD - 3 * fs, fs * 2);
    w.line(1).f("<text id=\"ignorecase\" x=\"{}\" y=\"{}\">ic</text>", o.image_width - XPAD, fs * 2);
    w.line(1).f("<text id=\"matched\" x=\"{}\" y=\"{}\"> </text>", o.image_width - XPAD, bottom_text_y);
    // The frames' percent x and width are relative to this inner SVG, which is frames_width wide
    // and offset by the padding.
    w.line(1).f("<svg id=\"frames\" x=\"{}\" width=\"{}\" total_samples=\"{}\">", XPAD, frames_width, total);

    // Seeded afresh on each render, so the same input gets different colours each time.
    Rng rng;
    std::string count_text;
    // With factor 1, counts are whole numbers with commas; otherwise they are scaled and printed
    // with two decimals.
    const bool unit_factor = o.factor == 1.0;
    // "none" leaves the stroke attribute out; any other value is escaped into one.
    const std::string stroke =
        o.stroke_color == "none" ? std::string() : [&] {
            std::string s = " stroke=\"";
            append_xml_escaped(s, o.stroke_color);
            s += "\"";
            return s;
        }();
    for (const Frame& f : frames) {
        const std::uint64_t width = f.end - f.start;
        const double share = static_cast<double>(width) / static_cast<double>(total);
        const double x_pct = static_cast<double>(f.start) * 100.0 / static_cast<double>(total);
        // Inverted puts the root under the header, with deeper frames going down. Otherwise the
        // root sits on the bottom padding, with deeper frames going up.
        const double y = inverted ? ypad1 + f.depth * fh : height - ypad2 - (f.depth + 1) * fh;
        w.line(2).raw("<g");
        // Looked up by exact frame name. Keys were checked in from_text; values are escaped here.
        if (const auto* attrs = o.frame_attrs.find(f.name)) {
            for (const auto& [k, v] : *attrs) {
                w.raw(" ").raw(k).raw("=\"").text(v).raw("\"");
            }
        }
        w.raw(">");
        count_text.clear();
        if (unit_factor) {
            count_text = with_thousands(width);
        } else {
            fmt::format_to(std::back_inserter(count_text), "{:.2f}", static_cast<double>(width) * o.factor);
        }
        // The tooltip reads like "main (1,234 samples, 12.34%)". The script's g_to_func strips the
        // trailing parenthesis for search and labels.
        w.line(3).raw("<title>").text(f.name).raw(" (").raw(count_text).raw(" ").text(o.count_name)
            .f(", {:.2f}%)</title>", share * 100.0);
        const Rgb c = hot_color(rng, o.color_diffusion, share);
        // The height is one pixel short of the frame height, leaving a gap between rows. fg:x and
        // fg:w keep counts for zooming.
        w.line(3).f("<rect x=\"{:.4f}%\" y=\"{}\" width=\"{:.4f}%\" height=\"{}\" fill=\"rgb({},{},{})\"{} "
                    "fg:x=\"{}\" fg:w=\"{}\"/>",
                    x_pct, y, share * 100.0, fh - 1, c.r, c.g, c.b, stroke, f.start, width);
        // Frames too narrow for a label get none; zooming adds it when there is room.
        bool cut = false;
        // Three pixels short of the frame width, matching update_text in the script.
        const std::string_view label = fit_label(f.name, share * frames_width - 3, char_px, cut);
        // A name cut down to nothing still shows "..".
        if (!label.empty() || cut) {
            // 300 / frames_width percent is 3 px; at 1180 px that is about 0.2542%.
            w.line(3).f("<text x=\"{:.4f}%\" y=\"{:.2f}\">", x_pct + 300.0 / frames_width, y + fh / 2 + fs / 3)
                .text(label)
                .raw(cut ? "..</text>" : "</text>");
        }
        w.line(2).raw("</g>");
    }
    w.line(1).raw("</svg>");
    w.line(0).raw("</svg>");
    // Only the pretty form ends with a newline.
    if (o.pretty_xml) out.push_back('\n');
    return {};
}

}  // namespace brennovar::flamegraph::svg
