// A small line-chart drawer that writes one SVG document into a text buffer.
//
// Use it in stages, each of which can fail with an error the caller wraps in
// its own context: make the drawing area, `configure` the chart (margins,
// label area, axis ranges), `draw_mesh` (axes, y labels, axis description),
// `draw_series` once per line (with an optional legend entry), `draw_legend`,
// then `present` to get the document.
//
// The root element carries ` width="W" ` exactly once, a fixed height and a
// viewBox of the whole area, so a caller can drop the fixed width and let the
// picture stretch. Text drawn from outside (labels) is XML-escaped.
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
    // Room on the left for the y labels. When `overlap_label_area` is set the
    // labels are drawn over the plot, which keeps the area's full width.
    unsigned y_label_area = 0;
    bool overlap_label_area = false;
    unsigned margin_top = 0;
    unsigned margin_bottom = 0;
    double x_min = 0, x_max = 1;
    double y_min = 0, y_max = 1;
};

struct MeshSpec {
    bool x_grid = true;
    bool y_grid = true;
    std::string y_description;
    // At most this many labels on round values; 0: none.
    std::size_t y_labels = 10;
    std::string label_font_family = "sans-serif";
    unsigned label_font_size = 12;
};

struct LegendSpec {
    std::optional<Rgb> border;  // none: no border
    unsigned margin = 10;       // from the chart's right edge
    unsigned mark_area = 30;    // width kept for each entry's mark
};

class SvgChart {
public:
    SvgChart(unsigned width, unsigned height);

    Result<void> configure(const ChartSpec& spec);
    Result<void> draw_mesh(const MeshSpec& spec);
    // Points outside the ranges are drawn where they fall; points that are not
    // finite are left out. With a label the series gets a legend entry whose
    // mark is a short horizontal stroke in the series' colour.
    Result<void> draw_series(const std::vector<std::pair<double, double>>& points, Rgb color,
                             std::optional<std::string> label);
    Result<void> draw_legend(const LegendSpec& spec);
    // The finished document; the chart cannot be drawn on afterwards.
    Result<std::string> present();

    // Pixel position of a value (tests).
    double x_px(double x) const;
    double y_px(double y) const;

private:
    Result<void> usable(const char* stage) const;

    unsigned width_, height_;
    std::optional<ChartSpec> spec_;
    double plot_left_ = 0, plot_right_ = 0, plot_top_ = 0, plot_bottom_ = 0;
    std::string body_;
    std::vector<std::pair<std::string, Rgb>> legend_;
    bool presented_ = false;
};

// The "#rrggbb" form of a colour.
std::string css_color(Rgb c);

}  // namespace brennovar::chart_svg
