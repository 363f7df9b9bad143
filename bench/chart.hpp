// Bar charts of the benchmarks' figures as SVG: panels one above the other,
// each with its own axis from zero, its bars grouped per case, one colour per
// series throughout the chart and a legend naming them.
//
// Besides the report's own, a chart can be read from lines of text,
// tab-separated (bench/client writes them):
//   T <title> [<subtitle>]           the chart's title, and a line below it
//   P <title> <axis label>          a new panel
//   B <group> <series> <value>      one bar of the last panel
// Groups and series keep the order they first appear in.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace plix::bench {

struct bar {
    std::string series;
    double value = 0;
};

struct barGroup {
    std::string label;
    std::vector<bar> bars;
};

struct panel {
    std::string title;
    std::string axis;  // what the bars measure, with the unit: "GB/s"
    std::vector<barGroup> groups;

    void add(const std::string& group, const std::string& series, double value);
    bool empty() const { return groups.empty(); }
};

struct chart {
    std::string title;
    std::string subtitle;  // how the figures were taken
    std::vector<panel> panels;
};

// Whether every line was one of the three kinds; `into` has the bars of the
// lines that were.
bool readChart(std::istream& in, chart& into);

std::string svgOf(const chart& c);

// Writes svgOf(c) to `path`; false, with errno set, if it could not.
bool writeSvg(const chart& c, const std::string& path);

}  // namespace plix::bench
