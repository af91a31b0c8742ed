// A small line-chart drawer that writes one SVG document into a text buffer.
//
// Use it in stages, each of which can fail with an error the caller wraps in
// its own context: make the drawing area, `configure` the chart (margins,
// label area, axis ranges), `draw_mesh` (axes, labels, axis description),
// `draw_series` once per line (with an optional legend entry), `draw_legend`,
// then `present` to get the document.
//
// The document has a fixed height and stretches to whatever width it is shown
// at without distorting its text: the layout is made for a reference width,
// horizontal positions are written as fractions of the width, text and
// strokes keep their pixel size, and only the lines' own coordinate system is
// stretched. Text drawn from outside (labels) is XML-escaped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace brennovar::chart_svg {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
};

struct ChartSpec {
    // Room left of the plot for the y labels, and right of it, in pixels of
    // the reference width (they scale with the width shown).
    unsigned y_label_area = 0;
    unsigned margin_right = 0;
    // Room above the plot (axis description, legend) and below it (x labels).
    unsigned margin_top = 0;
    unsigned margin_bottom = 0;
    double x_min = 0, x_max = 1;
    double y_min = 0, y_max = 1;
};

struct XLabel {
    double x = 0;
    std::string text;
};

struct MeshSpec {
    bool x_grid = true;
    bool y_grid = true;
    // Written above the y axis.
    std::string y_description;
    // At most this many labels on round values; 0: none.
    std::size_t y_labels = 10;
    // Ticks with their labels below the x axis. Every other one (the second,
    // fourth, ...) is left out when the chart is shown narrower than
    // `narrow_width` pixels, where they would run into each other.
    std::vector<XLabel> x_labels;
    unsigned narrow_width = 700;
    std::string label_font_family = "sans-serif";
    unsigned label_font_size = 12;
};

struct LegendSpec {
    std::optional<Rgb> border;  // none: no border
    unsigned mark_area = 30;    // width kept for each entry's mark
};

class SvgChart {
public:
    SvgChart(unsigned reference_width, unsigned height);

    Result<void> configure(const ChartSpec& spec);
    Result<void> draw_mesh(const MeshSpec& spec);
    // Points outside the ranges are drawn at the plot's edge; points that are
    // not finite are left out. The line is `line_width` pixels wide at any
    // size the chart is shown. With a label the series gets a legend entry.
    Result<void> draw_series(const std::vector<std::pair<double, double>>& points, Rgb color,
                             std::optional<std::string> label, double line_width = 1);
    // One row at the top right, above the plot.
    Result<void> draw_legend(const LegendSpec& spec);
    // The finished document; the chart cannot be drawn on afterwards.
    Result<std::string> present();

    // Pixel position of a value at the reference width (tests).
    double x_px(double x) const;
    double y_px(double y) const;

private:
    Result<void> usable(const char* stage) const;
    // A horizontal position at the reference width as a fraction of the width.
    std::string percent(double px) const;

    unsigned width_, height_;
    std::optional<ChartSpec> spec_;
    double plot_left_ = 0, plot_right_ = 0, plot_top_ = 0, plot_bottom_ = 0;
    std::string style_;
    std::string body_;
    struct LegendEntry {
        std::string label;
        Rgb color;
        double line_width;
    };
    std::vector<LegendEntry> legend_;
    bool presented_ = false;
};

// The "#rrggbb" form of a colour.
std::string css_color(Rgb c);

}  // namespace brennovar::chart_svg
