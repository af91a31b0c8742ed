#include "report/chart_svg.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "report/flamegraph_svg.hpp"

namespace brennovar::chart_svg {

namespace {

void append_escaped(std::string& out, std::string_view text) { flamegraph::svg::append_xml_escaped(out, text); }

std::string num(double v) {
    // Whole pixels print without a fraction; the rest with two decimals.
    if (v == std::floor(v) && std::fabs(v) < 1e9) return fmt::format("{}", static_cast<long long>(v));
    return fmt::format("{:.2f}", v);
}

// The smallest 1, 2 or 5 times a power of ten that is at least `raw`.
double nice_step(double raw) {
    if (!(raw > 0) || !std::isfinite(raw)) return 1;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * power >= raw * (1 - 1e-12)) return m * power;
    return 10 * power;
}

std::string label_text(double v, double step) {
    if (step >= 1 && v == std::floor(v)) return fmt::format("{}", static_cast<long long>(v));
    const int decimals = std::clamp(static_cast<int>(std::ceil(-std::log10(step))), 1, 6);
    return fmt::format("{:.{}f}", v, decimals);
}

// Text width estimate for layout: monospace-like, 0.6 of the font size per character.
double text_width(std::string_view s, unsigned font_size) {
    std::size_t chars = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++chars;
    return static_cast<double>(chars) * font_size * 0.6;
}

}  // namespace

std::string css_color(Rgb c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

SvgChart::SvgChart(unsigned width, unsigned height) : width_(width), height_(height) {}

Result<void> SvgChart::usable(const char* stage) const {
    if (presented_) return fail(fmt::format("cannot {}: the chart was already presented", stage));
    if (!spec_) return fail(fmt::format("cannot {}: the chart has no coordinate system", stage));
    return {};
}

Result<void> SvgChart::configure(const ChartSpec& spec) {
    if (presented_) return fail("cannot configure: the chart was already presented");
    for (double v : {spec.x_min, spec.x_max, spec.y_min, spec.y_max})
        if (!std::isfinite(v)) return fail("the axis ranges must be finite");
    if (spec.x_max < spec.x_min || spec.y_max < spec.y_min) return fail("an axis range ends before it starts");
    if (spec.margin_top + spec.margin_bottom >= height_) return fail("the margins leave no room for the plot");
    if (!spec.overlap_label_area && spec.y_label_area >= width_) return fail("the label area leaves no room for the plot");
    spec_ = spec;
    plot_left_ = spec.overlap_label_area ? 0 : spec.y_label_area;
    plot_right_ = width_ - 1;
    plot_top_ = spec.margin_top;
    plot_bottom_ = static_cast<double>(height_) - spec.margin_bottom - 1;
    return {};
}

double SvgChart::x_px(double x) const {
    const double span = spec_->x_max - spec_->x_min;
    if (span <= 0) return plot_left_;
    return plot_left_ + (x - spec_->x_min) / span * (plot_right_ - plot_left_);
}

double SvgChart::y_px(double y) const {
    const double span = spec_->y_max - spec_->y_min;
    if (span <= 0) return plot_bottom_;
    return plot_bottom_ - (y - spec_->y_min) / span * (plot_bottom_ - plot_top_);
}

Result<void> SvgChart::draw_mesh(const MeshSpec& mesh) {
    if (auto r = usable("draw the mesh"); !r) return r;
    const ChartSpec& s = *spec_;
    std::string& o = body_;
    const double label_right = plot_left_ + (s.overlap_label_area ? s.y_label_area : 0) - 5;
    // Axes: left and bottom edges of the plot.
    const double axis_x = s.overlap_label_area ? plot_left_ + s.y_label_area : plot_left_;
    o += fmt::format("<polyline fill=\"none\" stroke=\"#000000\" stroke-width=\"1\" points=\"{},{} {},{} {},{}\"/>\n",
                     num(axis_x), num(plot_top_), num(axis_x), num(plot_bottom_), num(plot_right_), num(plot_bottom_));
    if (mesh.y_labels > 0) {
        const double step = nice_step((s.y_max - s.y_min) / static_cast<double>(mesh.y_labels));
        const double first = std::ceil(s.y_min / step) * step;
        for (std::size_t i = 0; i < 10000; ++i) {
            const double v = first + static_cast<double>(i) * step;
            if (v > s.y_max + step * 1e-9) break;
            const double y = y_px(v);
            if (mesh.y_grid)
                o += fmt::format("<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"#dddddd\"/>\n", num(axis_x),
                                 num(y), num(plot_right_), num(y));
            o += fmt::format("<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"#000000\"/>\n", num(axis_x - 4),
                             num(y), num(axis_x), num(y));
            o += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"end\" dominant-baseline=\"middle\" "
                             "font-family=\"",
                             num(std::max(label_right, 0.0)), num(y));
            append_escaped(o, mesh.label_font_family);
            o += fmt::format("\" font-size=\"{}\">", mesh.label_font_size);
            append_escaped(o, label_text(v, step));
            o += "</text>\n";
        }
    }
    if (!mesh.y_description.empty()) {
        const double cx = mesh.label_font_size;
        const double cy = (plot_top_ + plot_bottom_) / 2;
        o += fmt::format("<text x=\"{0}\" y=\"{1}\" transform=\"rotate(270, {0}, {1})\" text-anchor=\"middle\" "
                         "dominant-baseline=\"middle\" font-family=\"",
                         num(cx), num(cy));
        append_escaped(o, mesh.label_font_family);
        o += fmt::format("\" font-size=\"{}\">", mesh.label_font_size);
        append_escaped(o, mesh.y_description);
        o += "</text>\n";
    }
    return {};
}

Result<void> SvgChart::draw_series(const std::vector<std::pair<double, double>>& points, Rgb color,
                                   std::optional<std::string> label) {
    if (auto r = usable("draw a series"); !r) return r;
    std::string& o = body_;
    o += fmt::format("<polyline fill=\"none\" stroke=\"{}\" stroke-width=\"1\" points=\"", css_color(color));
    bool first = true;
    for (const auto& [x, y] : points) {
        if (!std::isfinite(x) || !std::isfinite(y)) continue;
        if (!first) o.push_back(' ');
        first = false;
        o += num(x_px(x));
        o.push_back(',');
        o += num(y_px(y));
    }
    o += "\"/>\n";
    if (label) legend_.emplace_back(std::move(*label), color);
    return {};
}

Result<void> SvgChart::draw_legend(const LegendSpec& legend) {
    if (auto r = usable("draw the legend"); !r) return r;
    if (legend_.empty()) return {};
    constexpr unsigned FONT = 12, ROW = 20, PAD = 5;
    double text_w = 0;
    for (const auto& [label, color] : legend_) text_w = std::max(text_w, text_width(label, FONT));
    const double box_w = legend.mark_area + text_w + 2 * PAD;
    const double box_h = static_cast<double>(legend_.size()) * ROW + 2 * PAD;
    const double box_x = std::max(0.0, static_cast<double>(width_) - legend.margin - box_w);
    const double box_y = std::max(0.0, (static_cast<double>(height_) - box_h) / 2);
    std::string& o = body_;
    o += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\"", num(box_x), num(box_y),
                     num(box_w), num(box_h));
    if (legend.border) o += fmt::format(" stroke=\"{}\"", css_color(*legend.border));
    o += "/>\n";
    for (std::size_t i = 0; i < legend_.size(); ++i) {
        const auto& [label, color] = legend_[i];
        const double cy = box_y + PAD + ROW * (static_cast<double>(i) + 0.5);
        const double mx = box_x + PAD + legend.mark_area / 2.0;
        // The mark: an unfilled rectangle from (x - 5, y + 1) to (x + 5, y).
        o += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"10\" height=\"1\" fill=\"none\" stroke=\"{}\"/>\n",
                         num(mx - 5), num(cy), css_color(color));
        o += fmt::format("<text x=\"{}\" y=\"{}\" dominant-baseline=\"middle\" font-family=\"sans-serif\" "
                         "font-size=\"{}\">",
                         num(box_x + PAD + legend.mark_area), num(cy), FONT);
        append_escaped(o, label);
        o += "</text>\n";
    }
    return {};
}

Result<std::string> SvgChart::present() {
    if (presented_) return fail("the chart was already presented");
    presented_ = true;
    std::string out;
    out.reserve(body_.size() + 256);
    out += fmt::format(
        "<svg width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" xmlns=\"http://www.w3.org/2000/svg\">\n", width_,
        height_);
    out += body_;
    out += "</svg>\n";
    body_.clear();
    return out;
}

}  // namespace brennovar::chart_svg
