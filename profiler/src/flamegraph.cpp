/*
 * Sets up SVG rendering options for three views (memory flame graphs, runtime flame graphs and
 * thread timelines), renders folded stack lines with them, and can post-process the result.
 * Post-processing rejects text that is not valid UTF-8, puts the XML-escaped subtitle in place of
 * every SUBTITLE_PLACEHOLDER, and then rewrites three byte patterns in one scan.
 * get_flamegraph_with_options ties these together: render first, then post_process only if asked.
 */
#include "flamegraph.hpp"

#include <fmt/format.h>

namespace brennovar::flamegraph {

svg::Options memory_graph_options(std::string title, bool reversed) {
    svg::Options o;
    o.title = std::move(title);
    o.subtitle = MEMORY_SUBTITLE;
    o.count_name = "MiB";
    // Counts are bytes, so dividing by 1048576 shows them in MiB: a 3145728-byte frame reads as 3.
    o.factor = 1.0 / 1048576.0;
    o.font_type = "monospace";
    o.font_size = 16;
    o.frame_height = 22;
    o.min_width = 0.2;
    o.direction = svg::Direction::Inverted;
    o.reverse_stack_order = reversed;
    o.color_diffusion = true;
    o.pretty_xml = true;
    return o;
}

svg::Options runtime_graph_options(bool reversed, svg::FrameAttrsMap frame_attrs) {
    svg::Options o;
    o.title = "Runtime flamegraph";
    // The placeholder stays in the rendered SVG until post_process swaps in a subtitle.
    o.subtitle = SUBTITLE_PLACEHOLDER;
    o.count_name = "samples";
    o.font_type = "monospace";
    o.font_size = 16;
    o.frame_height = 22;
    o.min_width = 0.2;
    o.direction = svg::Direction::Inverted;
    o.reverse_stack_order = reversed;
    o.color_diffusion = true;
    o.frame_attrs = std::move(frame_attrs);
    return o;
}

svg::Options thread_timeline_options(svg::FrameAttrsMap frame_attrs) {
    svg::Options o;
    o.title = "";
    o.subtitle.reset();
    o.count_name = "ms";
    o.font_type = "monospace";
    o.font_size = 16;
    o.frame_height = 22;
    o.min_width = 0.01;
    o.direction = svg::Direction::Inverted;
    o.color_diffusion = true;
    o.no_sort = true;
    o.flame_chart = true;
    o.background = svg::Rgb{0xfc, 0xfc, 0xfc};
    o.frame_attrs = std::move(frame_attrs);
    return o;
}

namespace {

// Index of the first byte that does not start a valid UTF-8 sequence, or npos.
std::size_t first_invalid_utf8(std::string_view s) {
    // Byte ranges follow standard UTF-8, so overlong forms, surrogates and code points above
    // U+10FFFF count as invalid.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return i;
        }
        // The length check runs before any continuation byte is read. A sequence cut off at the
        // end of the text is reported at its lead byte.
        if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return i;
        for (std::size_t k = 2; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return i;
        i += len;
    }
    return std::string_view::npos;
}

}  // namespace

Result<std::string> post_process(std::string_view svg_text, const std::optional<std::string>& subtitle) {
    // Validation runs on the raw SVG, before the subtitle is substituted, and the reported offset
    // counts bytes from its start.
    if (const auto bad = first_invalid_utf8(svg_text); bad != std::string_view::npos)
        return fail(fmt::format("Flame graph is not valid UTF-8 (invalid byte at offset {})", bad));

    std::string replaced;
    std::string_view text = svg_text;
    // With no subtitle, the placeholder text is left as rendered.
    if (subtitle) {
        std::string escaped;
        svg::append_xml_escaped(escaped, *subtitle);
        const std::string_view needle = SUBTITLE_PLACEHOLDER;
        replaced.reserve(svg_text.size());
        std::size_t pos = 0;
        while (true) {
            // Every occurrence is replaced, not just the first. For example, "a" + placeholder +
            // "b" + placeholder becomes "a" + escaped + "b" + escaped, and the tail after the last
            // hit is appended at the end.
            const auto hit = svg_text.find(needle, pos);
            if (hit == std::string_view::npos) break;
            replaced.append(svg_text.substr(pos, hit - pos));
            replaced.append(escaped);
            pos = hit + needle.size();
        }
        replaced.append(svg_text.substr(pos));
        text = replaced;
    }

    // U+FF1B -> ';', U+12E4 -> U+00A0, U+2800 removed; none of the results
    // can form another of the patterns, so one pass does all three.
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        // Bytes that cannot begin one of the three patterns are copied in bulk; scanning stops
        // only at the three lead bytes.
        const auto next = text.find_first_of("\xEF\xE1\xE2", i);
        if (next == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, next - i));
        const std::string_view rest = text.substr(next);
        if (rest.starts_with("\xEF\xBC\x9B")) {
            out.push_back(';');
            i = next + 3;
        } else if (rest.starts_with("\xE1\x8B\xA4")) {
            out.append("\xC2\xA0");
            i = next + 3;
        } else if (rest.starts_with("\xE2\xA0\x80")) {
            i = next + 3;
        } else {
            // A lead byte that starts none of the patterns is copied alone, and scanning goes on
            // from the next byte.
            out.push_back(text[next]);
            i = next + 1;
        }
    }
    return out;
}

Result<std::string> get_flamegraph_with_options(std::vector<std::string> lines, bool to_be_post_processed,
                                                svg::Options options, const std::optional<std::string>& subtitle) {
    std::vector<std::string_view> views(lines.begin(), lines.end());
    std::string rendered;
    if (auto r = svg::render(options, views, rendered); !r) return fail(r.error().message());
    // Without post-processing, the rendered text skips both the UTF-8 check and the substitutions.
    if (!to_be_post_processed) return rendered;
    return post_process(rendered, subtitle);
}

}  // namespace brennovar::flamegraph
