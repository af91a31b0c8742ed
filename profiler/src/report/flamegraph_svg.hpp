// Flame-graph SVG renderer: folded-stack lines in, one interactive SVG document out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace brennovar::flamegraph::svg {

enum class Direction { Straight, Inverted };  // root at the bottom / root at the top

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// Extra XML attributes for frames whose text matches exactly.
class FrameAttrsMap {
public:
    using Attrs = std::vector<std::pair<std::string, std::string>>;

    // One frame per line: the frame text, then tab-separated name=value pairs.
    // Blank lines are ignored; anything else malformed (including an attribute
    // name that is not an XML name) rejects the whole text.
    static Result<FrameAttrsMap> from_text(std::string_view text);

    const Attrs* find(std::string_view frame) const;
    bool empty() const { return map_.empty(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, Attrs, Hash, std::equal_to<>> map_;
};

struct Options {
    std::string title = "Flame Graph";
    std::optional<std::string> subtitle;
    std::string count_name = "samples";
    double factor = 1.0;  // applied to counts for display
    std::string font_type = "monospace";
    unsigned font_size = 12;
    unsigned frame_height = 16;
    double min_width = 0.01;  // pixels; narrower frames are left out
    // At most this many frames are drawn (0: no limit): the widest, the
    // shallower first among equal widths, so every drawn frame's parent is drawn.
    std::size_t max_frames = 0;
    Direction direction = Direction::Straight;
    bool reverse_stack_order = false;
    bool color_diffusion = false;  // colour by sqrt of the frame's share of the graph
    bool pretty_xml = false;
    bool no_sort = false;
    bool flame_chart = false;  // lines reversed instead of sorted
    std::optional<Rgb> background;  // flat colour; none: the palette's gradient
    FrameAttrsMap frame_attrs;
    unsigned image_width = 1200;
    double font_width = 0.59;
    std::string name_type = "Function:";
    std::string search_color = "#e600e6";
    std::string stroke_color = "none";
};

inline constexpr char NO_STACK_COUNTS_ERROR[] = "I/O error: No stack counts found";

// Renders into `out` (appended). Lines are "frame;frame;... count"; a line without
// a count after its last space is skipped. Without a single usable line an error
// picture is written and the error above is returned.
Result<void> render(const Options& options, std::span<const std::string_view> lines, std::string& out);

// XML text for arbitrary bytes: markup characters escaped, characters XML 1.0
// forbids dropped, invalid UTF-8 replaced by U+FFFD. Appends to `out`.
void append_xml_escaped(std::string& out, std::string_view text);

}  // namespace brennovar::flamegraph::svg
