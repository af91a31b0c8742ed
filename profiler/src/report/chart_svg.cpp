/*
 * Builds an SVG line chart as text. `configure` checks the axis ranges and margins and derives the
 * plot rectangle in pixels from them. `draw_mesh`, `draw_series` and `draw_legend` append markup
 * to a body buffer, and the mesh may add CSS to a style buffer; each of them refuses to run before
 * `configure` or after `present`. `present` wraps body and style in a root element of full width
 * and fixed height, and does so only once. Horizontal positions are written as percentages of the
 * reference width, so the chart stretches with its container, while vertical positions stay in
 * pixels. Labels gathered by `draw_series` feed the legend, so the legend lists only series drawn
 * before it.
 */
#include "report/chart_svg.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "report/flamegraph_svg.hpp"

namespace brennovar::chart_svg {

namespace {

void append_escaped(std::string& out, std::string_view text) { flamegraph::svg::append_xml_escaped(out, text); }

// The magnitude limit keeps the cast to long long in range; larger whole values take the
// two-decimal form, so 12.0 gives "12" and 12.345 gives "12.35".
std::string num(double v) {
    // Whole pixels print without a fraction; the rest with two decimals.
    if (v == std::floor(v) && std::fabs(v) < 1e9) return fmt::format("{}", static_cast<long long>(v));
    return fmt::format("{:.2f}", v);
}

// The smallest 1, 2 or 5 times a power of ten that is at least `raw`.
double nice_step(double raw) {
    // Zero, negative, NaN or infinite input yields 1, so callers that step by the result always
    // advance.
    if (!(raw > 0) || !std::isfinite(raw)) return 1;
    // `power` is the largest power of ten not above `raw`: 37 gives 10, and the multiples 10 and
    // 20 fall short, so 50 is chosen. The small tolerance lets a value a rounding error above a
    // multiple still take that multiple.
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * power >= raw * (1 - 1e-12)) return m * power;
    return 10 * power;
}

std::string label_text(double v, double step) {
    // For fractional steps, the decimals follow the step's size: a step of 0.05 gives ceil(1.30) =
    // 2, so 0.15 prints as "0.15". The count is clamped to between 1 and 6.
    if (step >= 1 && v == std::floor(v)) return fmt::format("{}", static_cast<long long>(v));
    const int decimals = std::clamp(static_cast<int>(std::ceil(-std::log10(step))), 1, 6);
    return fmt::format("{:.{}f}", v, decimals);
}

// Text width estimate for layout: 0.6 of the font size per character.
double text_width(std::string_view s, unsigned font_size) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so each encoded character
    // counts once; "é" is two bytes but one character.
    std::size_t chars = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++chars;
    return static_cast<double>(chars) * font_size * 0.6;
}

void append_font(std::string& o, const std::string& family, unsigned size) {
    o += " font-family=\"";
    append_escaped(o, family);
    o += fmt::format("\" font-size=\"{}\"", size);
}

constexpr unsigned LEGEND_FONT = 12;

}  // namespace

// For example, {255, 128, 0} gives "#ff8000".
std::string css_color(Rgb c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

SvgChart::SvgChart(unsigned reference_width, unsigned height) : width_(reference_width), height_(height) {}

// This is the shared precondition of every drawing step: `configure` has succeeded and `present`
// has not yet run.
Result<void> SvgChart::usable(const char* stage) const {
    if (presented_) return fail(fmt::format("cannot {}: the chart was already presented", stage));
    if (!spec_) return fail(fmt::format("cannot {}: the chart has no coordinate system", stage));
    return {};
}

// With a reference width of 800, 200 px becomes "25%".
std::string SvgChart::percent(double px) const { return num(px / width_ * 100) + "%"; }

// May be called again before `present` to replace the spec. The plot must keep positive height and
// width: a height of 300 with margins of 20 and 40 leaves a plot from 20 to 260. The y label area
// serves as the left margin.
Result<void> SvgChart::configure(const ChartSpec& spec) {
    if (presented_) return fail("cannot configure: the chart was already presented");
    for (double v : {spec.x_min, spec.x_max, spec.y_min, spec.y_max})
        if (!std::isfinite(v)) return fail("the axis ranges must be finite");
    if (spec.x_max < spec.x_min || spec.y_max < spec.y_min) return fail("an axis range ends before it starts");
    if (spec.margin_top + spec.margin_bottom >= height_) return fail("the margins leave no room for the plot");
    if (spec.y_label_area + spec.margin_right >= width_) return fail("the label area leaves no room for the plot");
    spec_ = spec;
    plot_left_ = spec.y_label_area;
    plot_right_ = static_cast<double>(width_) - spec.margin_right;
    plot_top_ = spec.margin_top;
    plot_bottom_ = static_cast<double>(height_) - spec.margin_bottom;
    return {};
}

// A zero span maps every x to the left edge instead of dividing by zero. With a range of 0..10 and
// a plot from 60 to 780, x = 5 maps to 420.
double SvgChart::x_px(double x) const {
    const double span = spec_->x_max - spec_->x_min;
    if (span <= 0) return plot_left_;
    return plot_left_ + (x - spec_->x_min) / span * (plot_right_ - plot_left_);
}

// Y grows upward, so larger values get smaller pixel coordinates; a zero span maps everything to
// the bottom edge.
double SvgChart::y_px(double y) const {
    const double span = spec_->y_max - spec_->y_min;
    if (span <= 0) return plot_bottom_;
    return plot_bottom_ - (y - spec_->y_min) / span * (plot_bottom_ - plot_top_);
}

Result<void> SvgChart::draw_mesh(const MeshSpec& mesh) {
    if (auto r = usable("draw the mesh"); !r) return r;
    const ChartSpec& s = *spec_;
    std::string& o = body_;
    const std::string left = percent(plot_left_), right = percent(plot_right_);
    if (mesh.y_labels > 0) {
        // A range of 0..100 with 5 labels gives a raw step of 20, which is already round. The
        // first label is the first multiple of the step at or above y_min: with y_min 3 and step
        // 20, that is 20.
        const double step = nice_step((s.y_max - s.y_min) / static_cast<double>(mesh.y_labels));
        const double first = std::ceil(s.y_min / step) * step;
        std::string labels;
        // The iteration cap bounds the output even if the step is tiny next to the range.
        for (std::size_t i = 0; i < 10000; ++i) {
            const double v = first + static_cast<double>(i) * step;
            // The small tolerance keeps a label that lands on y_max despite rounding.
            if (v > s.y_max + step * 1e-9) break;
            const double y = y_px(v);
            if (mesh.y_grid)
                o += fmt::format("<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"#dddddd\"/>\n", left, num(y),
                                 right, num(y));
            // Ticks and labels hang off the y axis, which sits at a fraction of the width.
            labels += fmt::format("<line x1=\"-4\" y1=\"{0}\" x2=\"0\" y2=\"{0}\" stroke=\"#000000\"/>\n", num(y));
            labels += fmt::format("<text x=\"-6\" y=\"{}\" text-anchor=\"end\" dominant-baseline=\"middle\"", num(y));
            append_font(labels, mesh.label_font_family, mesh.label_font_size);
            labels += '>';
            append_escaped(labels, label_text(v, step));
            labels += "</text>\n";
        }
        // The nested element moves the origin to the axis, which sits at a percentage, so the
        // labels' negative pixel offsets stay fixed to the left of the axis.
        o += fmt::format("<svg x=\"{}\" overflow=\"visible\">\n", left);
        o += labels;
        o += "</svg>\n";
    }
    for (std::size_t i = 0; i < mesh.x_labels.size(); ++i) {
        const auto& label = mesh.x_labels[i];
        if (!std::isfinite(label.x)) continue;
        const std::string x = percent(std::clamp(x_px(label.x), plot_left_, plot_right_));
        if (mesh.x_grid)
            o += fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"#dddddd\"/>\n", x,
                             num(plot_top_), num(plot_bottom_));
        o += fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"#000000\"/>\n", x,
                         num(plot_bottom_), num(plot_bottom_ + 5));
        // The first and last labels anchor inward so that they do not spill past the plot's edges.
        const char* anchor = i == 0 ? "start" : i + 1 == mesh.x_labels.size() ? "end" : "middle";
        // Odd-indexed labels get the class `minor`, which the media rule below hides on charts
        // narrower than `narrow_width`; the rule is added only when there are more than two
        // labels.
        o += i % 2 == 1 ? "<text class=\"x-label minor\"" : "<text class=\"x-label\"";
        o += fmt::format(" x=\"{}\" y=\"{}\" text-anchor=\"{}\"", x, num(plot_bottom_ + 7 + mesh.label_font_size),
                         anchor);
        append_font(o, mesh.label_font_family, mesh.label_font_size);
        o += '>';
        append_escaped(o, label.text);
        o += "</text>\n";
    }
    if (mesh.x_labels.size() > 2)
        style_ += fmt::format("@media (max-width: {}px) {{ .minor {{ display: none; }} }}\n", mesh.narrow_width);
    // The axes: the plot's left and bottom edges.
    o += fmt::format("<line class=\"axis\" x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"#000000\"/>\n", left,
                     num(plot_top_), num(plot_bottom_));
    o += fmt::format("<line class=\"axis\" x1=\"{0}\" y1=\"{2}\" x2=\"{1}\" y2=\"{2}\" stroke=\"#000000\"/>\n", left,
                     right, num(plot_bottom_));
    if (!mesh.y_description.empty()) {
        // The description is centred vertically in the top margin.
        o += fmt::format("<text x=\"4\" y=\"{}\" dominant-baseline=\"middle\"", num(plot_top_ / 2));
        append_font(o, mesh.label_font_family, mesh.label_font_size);
        o += '>';
        append_escaped(o, mesh.y_description);
        o += "</text>\n";
    }
    return {};
}

Result<void> SvgChart::draw_series(const std::vector<std::pair<double, double>>& points, Rgb color,
                                   std::optional<std::string> label, double line_width) {
    if (auto r = usable("draw a series"); !r) return r;
    if (!(line_width > 0) || !std::isfinite(line_width)) return fail("a line must have a positive width");
    std::string& o = body_;
    // The lines live in a coordinate system of their own that stretches with
    // the plot; their strokes do not.
    o += fmt::format(
        "<svg x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" viewBox=\"0 0 {} {}\" preserveAspectRatio=\"none\" "
        "overflow=\"visible\">\n",
        percent(plot_left_), num(plot_top_), percent(plot_right_ - plot_left_), num(plot_bottom_ - plot_top_),
        num(plot_right_ - plot_left_), num(plot_bottom_ - plot_top_));
    o += fmt::format("<polyline fill=\"none\" stroke=\"{}\" stroke-width=\"{}\" stroke-linejoin=\"round\" "
                     "stroke-linecap=\"round\" vector-effect=\"non-scaling-stroke\" points=\"",
                     css_color(color), num(line_width));
    bool first = true;
    for (const auto& [x, y] : points) {
        // Non-finite points are skipped. The others are clamped into the plot and shifted by its
        // top-left corner, matching the inner viewBox, which starts at zero.
        if (!std::isfinite(x) || !std::isfinite(y)) continue;
        if (!first) o.push_back(' ');
        first = false;
        o += num(std::clamp(x_px(x), plot_left_, plot_right_) - plot_left_);
        o.push_back(',');
        o += num(std::clamp(y_px(y), plot_top_, plot_bottom_) - plot_top_);
    }
    o += "\"/>\n</svg>\n";
    // Only labelled series appear in the legend.
    if (label) legend_.push_back({std::move(*label), color, line_width});
    return {};
}

Result<void> SvgChart::draw_legend(const LegendSpec& legend) {
    if (auto r = usable("draw the legend"); !r) return r;
    // With no labelled series, nothing is drawn.
    if (legend_.empty()) return {};
    constexpr double PAD = 5, GAP = 10, ROW = 20;
    double box_w = PAD;
    // Each entry takes its mark area, its text width and a gap; the final adjustment swaps the
    // last gap for padding. One entry with a 30 px mark and "cpu" (3 × 12 × 0.6 = 21.6) gives 5 +
    // 61.6 − 5 = 61.6.
    for (const auto& e : legend_) box_w += legend.mark_area + text_width(e.label, LEGEND_FONT) + GAP;
    box_w += PAD - GAP;
    // The box is centred in the top margin, but never so high that it rises above the chart's top.
    const double cy = std::max(ROW / 2, plot_top_ / 2);
    std::string& o = body_;
    // Right-aligned with the plot: the entries hang off its right edge.
    o += fmt::format("<svg x=\"{}\" overflow=\"visible\">\n", percent(plot_right_));
    o += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\"", num(-box_w), num(cy - ROW / 2),
                     num(box_w), num(ROW));
    if (legend.border) o += fmt::format(" stroke=\"{}\"", css_color(*legend.border));
    o += "/>\n";
    // Entries run left to right from the box's left edge, advancing by the same widths used to
    // size the box.
    double x = -box_w + PAD;
    for (const auto& e : legend_) {
        // The mark: a short stroke like the series' own line.
        o += fmt::format("<line x1=\"{0}\" y1=\"{2}\" x2=\"{1}\" y2=\"{2}\" stroke=\"{3}\" stroke-width=\"{4}\" "
                         "stroke-linecap=\"round\"/>\n",
                         num(x + 4), num(x + legend.mark_area - 6), num(cy), css_color(e.color), num(e.line_width));
        o += fmt::format("<text x=\"{}\" y=\"{}\" dominant-baseline=\"middle\" font-family=\"sans-serif\" "
                         "font-size=\"{}\">",
                         num(x + legend.mark_area), num(cy), LEGEND_FONT);
        append_escaped(o, e.label);
        o += "</text>\n";
        x += legend.mark_area + text_width(e.label, LEGEND_FONT) + GAP;
    }
    o += "</svg>\n";
    return {};
}

// Runs only once. Afterwards every drawing call fails through `usable`, and the body buffer is
// released.
Result<std::string> SvgChart::present() {
    if (presented_) return fail("the chart was already presented");
    presented_ = true;
    std::string out;
    out.reserve(body_.size() + style_.size() + 256);
    // No fixed width: the chart takes the width it is shown at.
    out += fmt::format("<svg width=\"100%\" height=\"{}\" xmlns=\"http://www.w3.org/2000/svg\">\n", height_);
    if (!style_.empty()) out += "<style>\n" + style_ + "</style>\n";
    out += body_;
    out += "</svg>\n";
    body_.clear();
    return out;
}

}  // namespace brennovar::chart_svg
