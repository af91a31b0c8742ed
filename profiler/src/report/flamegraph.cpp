/*
 * Turns folded call-stack lines into the report's flame-graph SVGs. Three builders fill the
 * renderer's options for the memory graph, the runtime graph and the thread timeline.
 * left_out_line formats the extra folded line that stands for the stacks not drawn one by one.
 * get_flamegraph_with_options renders the lines and, when asked, runs post_process_in_place on the
 * result. That pass first puts the escaped subtitle in place of the placeholder, then walks the
 * whole document once, checking UTF-8 and rewriting a few sequences in place.
 */
#include "report/flamegraph.hpp"

#include <fmt/format.h>

#include <cstring>

#include "util/utf8.hpp"

namespace brennovar::flamegraph {

std::string left_out_line(const LeftOut& left_out) {
    // An empty result means no line; FoldedLines checks the count itself and never asks for the
    // line in that case.
    if (left_out.stacks == 0) return {};
    // The raw byte count ends the line as its folded count, so this frame adds to the graph's
    // total. For example, 3 stacks of 3145728 bytes give "[3 smaller call stacks together: 3.0
    // MiB] 3145728".
    return fmt::format("[{} smaller call stack{} together: {:.1f} MiB] {}", left_out.stacks,
                       left_out.stacks == 1 ? "" : "s", static_cast<double>(left_out.bytes) / 1048576.0,
                       left_out.bytes);
}

svg::Options memory_graph_options(std::string title, bool reversed) {
    svg::Options o;
    o.title = std::move(title);
    o.subtitle = MEMORY_SUBTITLE;
    o.count_name = "MiB";
    // Counts are bytes, so tooltips scale them to MiB with two decimals: a frame of 1048576 bytes
    // shows as 1.00.
    o.factor = 1.0 / 1048576.0;
    o.font_type = "monospace";
    o.font_size = 16;
    o.frame_height = 22;
    // In pixels at the layout width: render drops frames narrower than 0.2 px.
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
    // The runtime graph's real subtitle arrives later through post_process, which escapes it in
    // place of this placeholder.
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
    // Without a subtitle, render leaves out the subtitle row and its extra padding above the
    // frames.
    o.subtitle.reset();
    o.count_name = "ms";
    o.font_type = "monospace";
    o.font_size = 16;
    o.frame_height = 22;
    // Much lower than in the other graphs, so far more narrow frames survive.
    o.min_width = 0.01;
    o.direction = svg::Direction::Inverted;
    o.color_diffusion = true;
    // Render checks flame_chart first; with it set, the lines are only reversed and never sorted,
    // so no_sort has no further effect here.
    o.no_sort = true;
    o.flame_chart = true;
    // A solid background makes render skip the gradient definition.
    o.background = svg::Rgb{0xfc, 0xfc, 0xfc};
    o.frame_attrs = std::move(frame_attrs);
    return o;
}

namespace {

// Each byte's top bit: a word ANDed with it is non-zero exactly when one of its eight bytes is
// 0x80 or above.
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ull;


}  // namespace

Result<void> post_process_in_place(std::string& svg_text, const std::optional<std::string>& subtitle) {
    if (subtitle && svg_text.find(SUBTITLE_PLACEHOLDER) != std::string::npos) {
        std::string escaped;
        svg::append_xml_escaped(escaped, *subtitle);
        const std::string_view needle = SUBTITLE_PLACEHOLDER;
        std::string replaced;
        replaced.reserve(svg_text.size() + escaped.size());
        std::size_t pos = 0;
        // Each hit copies the text before it, then the escaped subtitle; the tail after the last
        // hit is added below.
        for (auto hit = svg_text.find(needle); hit != std::string::npos; hit = svg_text.find(needle, pos)) {
            replaced.append(svg_text, pos, hit - pos);
            replaced.append(escaped);
            pos = hit + needle.size();
        }
        replaced.append(svg_text, pos);
        svg_text = std::move(replaced);
    }

    // One pass, compacting in place (every replacement is shorter than what it
    // replaces): ASCII runs are skipped eight bytes at a time; every other
    // sequence is checked to be UTF-8, and U+FF1B becomes ';', U+12E4 becomes
    // U+00A0 and U+2800 goes. The inserted subtitle is valid UTF-8, so this
    // also tells whether the renderer's output was.
    char* data = svg_text.data();
    // Unsigned bytes, so the comparisons with 0x80 hold for bytes above 127.
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    const std::size_t n = svg_text.size();
    // i reads and w writes; w never gets ahead of i, so the writes never overwrite bytes still to
    // be read.
    std::size_t i = 0, w = 0;
    while (i < n) {
        std::size_t run = i;
        while (run + 8 <= n) {
            std::uint64_t word;
            // memcpy reads the eight bytes without needing aligned access.
            std::memcpy(&word, p + run, 8);
            if (word & HIGH_BITS) break;
            run += 8;
        }
        while (run < n && p[run] < 0x80) ++run;
        // Source and destination overlap once the text has shrunk, hence memmove. While nothing
        // has shrunk yet, w equals i and nothing moves.
        if (w != i) std::memmove(data + w, data + i, run - i);
        w += run - i;
        i = run;
        if (i == n) break;
        const std::size_t len = util::utf8_sequence(p + i, n - i);
        // Returns at once, leaving svg_text with its front already compacted and its old length.
        if (len == 0) return fail(fmt::format("Flame graph is not valid UTF-8 (invalid byte at offset {})", i));
        const std::string_view seq(data + i, len);
        if (seq == "\xEF\xBC\x9B") {
            data[w++] = ';';
        } else if (seq == "\xE1\x8B\xA4") {
            data[w++] = '\xC2';
            data[w++] = '\xA0';
        } else if (seq != "\xE2\xA0\x80") {
            if (w != i) std::memmove(data + w, data + i, len);
            w += len;
        }
        i += len;
    }
    // Cuts off the bytes freed by the shorter replacements.
    svg_text.resize(w);
    return {};
}

Result<std::string> post_process(std::string_view svg_text, const std::optional<std::string>& subtitle) {
    // Works on a copy, so the caller's text is unchanged even when the check fails.
    std::string out(svg_text);
    if (auto r = post_process_in_place(out, subtitle); !r) return fail(std::move(r.error()));
    return out;
}

Result<std::string> get_flamegraph_with_options(std::vector<std::string> lines, bool to_be_post_processed,
                                                svg::Options options, const std::optional<std::string>& subtitle) {
    return get_flamegraph_with_options(std::span<const std::string>(lines), to_be_post_processed, std::move(options),
                                       subtitle);
}

Result<std::string> get_flamegraph_with_options(std::span<const std::string> lines, bool to_be_post_processed,
                                                svg::Options options, const std::optional<std::string>& subtitle) {
    // The views point into lines, which outlive the render call.
    std::vector<std::string_view> views(lines.begin(), lines.end());
    std::string rendered;
    // Only the renderer error's message is kept.
    if (auto r = svg::render(options, views, rendered); !r) return fail(r.error().message());
    // Without post-processing, the placeholder and the call-stack escapes stay in the text.
    if (!to_be_post_processed) return rendered;
    if (auto r = post_process_in_place(rendered, subtitle); !r) return fail(std::move(r.error()));
    return rendered;
}

}  // namespace brennovar::flamegraph
