/*
 * Turns a chart into one SVG string and reads charts from tab-separated lines. A `drawing` works
 * from top to bottom: the title, the legend, then each panel that has groups, every step appending
 * markup to a shared body. The total height is known only once the last panel is placed, so the
 * svg element is written around the finished body. The list of series, gathered once in order of
 * first appearance, gives a series the same colour in the legend and in every panel.
 */
#include "chart.hpp"

#include "records.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace plix::bench {

namespace {

// In SVG user units; the plot area is 760 - 72 - 16 = 672 wide.
constexpr double width = 760, left = 72, right = 16;
constexpr double subtitleTop = 44, legendTop = 66, legendRow = 18;
constexpr double panelHead = 34, plotHeight = 190, panelFoot = 34;
constexpr double maxBarWidth = 48;

// Okabe and Ito's colours, which stay apart for the colour-blind, their yellow
// (too pale beside white) swapped for a wine red.
constexpr const char* palette[] = {"#0072B2", "#E69F00", "#009E73", "#CC79A7",
                                   "#56B4E9", "#D55E00", "#999999", "#882255"};

// `fmt` must hold exactly one conversion, for a double; a result over 63 characters is cut short.
std::string format(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

std::string at(double v) { return format("%.1f", v); }

// A bar's figure as printed above it: three or four digits.
std::string shortNumber(double v) {
    // The magnitude picks the decimals, so a negative figure keeps as many as its positive twin:
    // 123.4 gives 123, 12.34 gives 12.3 and 0.1234 gives 0.123.
    const double a = std::fabs(v);
    return format(a >= 100 ? "%.0f" : a >= 10 ? "%.1f" : a >= 1 ? "%.2f" : "%.3f", v);
}

std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// About how wide a text of 11 px is: its characters, not its UTF-8 bytes.
double textWidth(const std::string& s) {
    // UTF-8 continuation bytes have 10 as their top two bits, so skipping them counts each
    // character once.
    const auto n = std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; });
    return static_cast<double>(n) * 6.4;
}

// `s` is escaped here, but `attributes` goes in as it is and must already be valid markup.
std::string text(double x, double y, const std::string& s, const std::string& attributes = "") {
    return "<text x=\"" + at(x) + "\" y=\"" + at(y) + "\"" + (attributes.empty() ? "" : " " + attributes) + ">" +
           escaped(s) + "</text>\n";
}

std::vector<std::string> seriesOf(const chart& c) {
    std::vector<std::string> out;
    for (const auto& p : c.panels)
        for (const auto& g : p.groups)
            for (const auto& b : g.bars)
                if (std::find(out.begin(), out.end(), b.series) == out.end()) out.push_back(b.series);
    return out;
}

// The top of a panel's axis and the step between its ticks: a step of 1, 2,
// 2.5 or 5 times a power of ten, about five of them up to the tallest bar.
std::pair<double, double> scaleOf(const panel& p) {
    double tallest = 0;
    for (const auto& g : p.groups)
        for (const auto& b : g.bars) tallest = std::max(tallest, b.value);
    // Without a positive value there is no logarithm to take, and drawPanel divides by the axis
    // top, which therefore must not be zero.
    if (!(tallest > 0)) return {1, 0.2};
    // For a tallest bar of 12, rough is 2.4 and power 1, so the step is 2.5 and the top 12.5. For
    // 37, rough is 7.4, no multiplier reaches it, and the step stays at 10 with a top of 40.
    const double rough = tallest / 5, power = std::pow(10, std::floor(std::log10(rough)));
    double step = 10 * power;
    for (double m : {1.0, 2.0, 2.5, 5.0})
        if (m * power >= rough) {
            step = m * power;
            break;
        }
    // The small subtraction keeps a quotient that rounding left just above a whole number from
    // adding an empty step.
    return {std::ceil(tallest / step - 1e-9) * step, step};
}

class drawing {
public:
    explicit drawing(const chart& c) : chart_(c), series_(seriesOf(c)) {}

    // Appends to body_ without clearing it, so it is good for one call per drawing.
    std::string svg() {
        body_ += text(left, 26, chart_.title, "font-size=\"15\" font-weight=\"bold\"");
        if (!chart_.subtitle.empty()) body_ += text(left, subtitleTop, chart_.subtitle);
        double top = legend() + 8;
        for (const auto& p : chart_.panels) {
            // drawPanel divides by the number of groups; a skipped panel takes no height either.
            if (p.empty()) continue;
            drawPanel(p, top);
            top += panelHead + plotHeight + panelFoot;
        }
        const std::string size = "width=\"" + at(width) + "\" height=\"" + at(top) + "\"";
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" " + size +
               " viewBox=\"0 0 " + at(width) + " " + at(top) +
               "\" font-family=\"sans-serif\" font-size=\"11\">\n<rect width=\"100%\" height=\"100%\" "
               "fill=\"white\"/>\n" +
               body_ + "</svg>\n";
    }

private:
    const char* colourOf(const std::string& series) const {
        // Position in series_ picks the colour, and the ninth series starts the palette again.
        const auto i = std::find(series_.begin(), series_.end(), series) - series_.begin();
        return palette[static_cast<std::size_t>(i) % std::size(palette)];
    }

    // The legend's rows; returns the y below them.
    double legend() {
        double x = left, y = legendTop;
        for (const auto& s : series_) {
            const double w = 16 + textWidth(s) + 18;
            // An entry too wide for any row stays on the row it starts, since wrapping it at the
            // left edge would only leave a blank row.
            if (x > left && x + w > width - right) {
                x = left;
                y += legendRow;
            }
            body_ += "<rect x=\"" + at(x) + "\" y=\"" + at(y - 10) + "\" width=\"12\" height=\"12\" fill=\"" +
                     colourOf(s) + "\"/>\n";
            body_ += text(x + 16, y, s);
            x += w;
        }
        return y + legendRow;
    }

    void drawPanel(const panel& p, double top) {
        const auto [axisTop, step] = scaleOf(p);
        const double bottom = top + panelHead + plotHeight;
        body_ += text(left, top + 16, p.title, "font-size=\"13\" font-weight=\"bold\"");
        drawAxis(p.axis, bottom, axisTop, step);
        // The fullest group sets one bar width for the whole panel.
        std::size_t slots = 1;
        for (const auto& g : p.groups) slots = std::max(slots, g.bars.size());
        const double groupWidth = (width - left - right) / static_cast<double>(p.groups.size());
        // With 8 groups of up to 3 bars, a group is 84 wide and a bar 84 * 0.84 / 3 = 23.52; with
        // 2 such groups the result, 94.08, is capped at 48.
        const double barWidth = std::min(maxBarWidth, groupWidth * 0.84 / static_cast<double>(slots));
        for (std::size_t i = 0; i < p.groups.size(); ++i) {
            const barGroup& g = p.groups[i];
            const double groupLeft = left + static_cast<double>(i) * groupWidth;
            // Centres the group's own bars, so a group with fewer bars than the fullest still sits
            // above its label.
            double x = groupLeft + (groupWidth - static_cast<double>(g.bars.size()) * barWidth) / 2;
            for (const bar& b : g.bars) {
                drawBar(b, g.label, p.axis, x, barWidth - 2, bottom, b.value / axisTop * plotHeight);
                x += barWidth;
            }
            body_ += text(groupLeft + groupWidth / 2, bottom + 16, g.label, "text-anchor=\"middle\"");
        }
    }

    // The grid line and label of each tick, and the axis's name beside them.
    void drawAxis(const std::string& name, double bottom, double axisTop, double step) {
        // Ticks are multiplied out, not summed, so errors don't build up; the tolerance keeps the
        // top tick when i * step lands just above axisTop.
        for (int i = 0; i * step <= axisTop + step * 1e-6; ++i) {
            const double y = bottom - i * step / axisTop * plotHeight;
            body_ += "<line x1=\"" + at(left) + "\" y1=\"" + at(y) + "\" x2=\"" + at(width - right) + "\" y2=\"" +
                     at(y) + "\" stroke=\"" + (i == 0 ? "#000000" : "#dddddd") + "\"/>\n";
            body_ += text(left - 6, y + 4, format("%g", i * step), "text-anchor=\"end\"");
        }
        const double middle = bottom - plotHeight / 2;
        // The rotation is about the text's own anchor, so the name turns in place.
        body_ += text(18, middle, name, "text-anchor=\"middle\" transform=\"rotate(-90 18 " + at(middle) + ")\"");
    }

    // A bar of `height` (none below zero) standing on `bottom`, its figure
    // above it, and what it is in its tooltip.
    void drawBar(const bar& b, const std::string& group, const std::string& unit, double x, double w, double bottom,
                 double height) {
        // A negative value gets a rectangle of no height, but its figure and data-value still show
        // it.
        const double h = std::max(0.0, height);
        body_ += "<rect class=\"bar\" data-series=\"" + escaped(b.series) + "\" data-group=\"" + escaped(group) +
                 "\" data-value=\"" + format("%.9g", b.value) + "\" x=\"" + at(x) + "\" y=\"" + at(bottom - h) +
                 "\" width=\"" + at(w) + "\" height=\"" + at(h) + "\" fill=\"" + colourOf(b.series) + "\"><title>" +
                 escaped(b.series + ", " + group + ": " + shortNumber(b.value) + " " + unit) + "</title></rect>\n";
        body_ += text(x + w / 2, bottom - h - 3, shortNumber(b.value), "font-size=\"10\" text-anchor=\"middle\"");
    }

    // Held by reference: the chart must outlive the drawing.
    const chart& chart_;
    std::vector<std::string> series_;
    std::string body_;
};

}  // namespace

void panel::add(const std::string& group, const std::string& series, double value) {
    auto g = std::find_if(groups.begin(), groups.end(), [&](const barGroup& x) { return x.label == group; });
    // Inserting may move the groups, so the iterator is taken from insert. A series repeated
    // within a group gets a second bar.
    if (g == groups.end()) g = groups.insert(groups.end(), barGroup{group, {}});
    g->bars.push_back({series, value});
}

// Adds to what `into` already holds; a line that doesn't fit is skipped and reading goes on.
bool readChart(std::istream& in, chart& into) {
    bool allRead = true;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const auto f = tabFields(line);
        char* end = nullptr;
        // `end` shows below whether the whole field was a number: 12x leaves it at the x, and an
        // empty field leaves it at the start.
        const double v = f.size() == 4 ? std::strtod(f[3].c_str(), &end) : 0;
        if ((f.size() == 2 || f.size() == 3) && f[0] == "T") {
            into.title = f[1];
            // A later T line replaces both, clearing the subtitle if it has none.
            into.subtitle = f.size() == 3 ? f[2] : "";
        } else if (f.size() == 3 && f[0] == "P") {
            into.panels.push_back({f[1], f[2], {}});
        } else if (f.size() == 4 && f[0] == "B" && !into.panels.empty() && end != f[3].c_str() && *end == '\0') {
            into.panels.back().add(f[1], f[2], v);
        } else {
            // This also takes in a B line that comes before the first P.
            allRead = false;
        }
    }
    return allRead;
}

std::string svgOf(const chart& c) { return drawing(c).svg(); }

bool writeSvg(const chart& c, const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << svgOf(c);
    // Closing flushes what is still buffered, so a write that fails only then still counts in the
    // result.
    out.close();
    return static_cast<bool>(out);
}

}  // namespace plix::bench
