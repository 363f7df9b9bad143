// The benchmarks' bar charts: the bars a table's figures give, their heights,
// the text form bench/client writes, and SVG that parses.
#include "chart.hpp"
#include "report.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace plix::bench {
namespace {

struct drawnBar {
    std::string series, group;
    double value, x, height, width;
    std::string fill;
};

std::vector<drawnBar> barsOf(const std::string& svg) {
    static const std::regex rect(
        R"re(<rect class="bar" data-series="([^"]*)" data-group="([^"]*)" data-value="([^"]*)" x="([^"]*)" )re"
        R"re(y="[^"]*" width="([^"]*)" height="([^"]*)" fill="([^"]*)">)re");
    std::vector<drawnBar> out;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), rect); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        out.push_back({m[1], m[2], std::stod(m[3]), std::stod(m[4]), std::stod(m[6]), std::stod(m[5]), m[7]});
    }
    return out;
}

// Every tag closed in order, every attribute quoted, and no bare & or < in
// text or attributes: what an XML parser needs of the SVG.
::testing::AssertionResult wellFormed(const std::string& svg) {
    std::vector<std::string> open;
    static const std::regex entity("^&(amp|lt|gt|quot|apos|#[0-9]+);");
    for (std::size_t i = 0; i < svg.size(); ++i) {
        if (svg[i] == '&' && !std::regex_search(svg.substr(i, 8), entity))
            return ::testing::AssertionFailure() << "a bare & at " << i;
        if (svg[i] != '<') continue;
        std::size_t end = i + 1;
        for (bool quoted = false; end < svg.size() && (quoted || svg[end] != '>'); ++end) {
            if (svg[end] == '"') quoted = !quoted;
            if (svg[end] == '<') return ::testing::AssertionFailure() << "a < inside the tag at " << i;
        }
        if (end == svg.size()) return ::testing::AssertionFailure() << "the tag at " << i << " never ends";
        const std::string tag = svg.substr(i + 1, end - i - 1);
        const std::string name = tag.substr(tag[0] == '/', tag.find_first_of(" />", 1) - (tag[0] == '/'));
        if (tag[0] == '/') {
            if (open.empty() || open.back() != name)
                return ::testing::AssertionFailure()
                       << "</" << name << "> closes " << (open.empty() ? "nothing" : open.back());
            open.pop_back();
        } else if (tag[0] != '?' && tag.back() != '/') {
            open.push_back(name);
        }
        i = end;
    }
    if (!open.empty()) return ::testing::AssertionFailure() << "<" << open.back() << "> is never closed";
    return ::testing::AssertionSuccess();
}

results resultsOf(const std::string& records) {
    results r;
    std::istringstream in(records);
    readRecords(in, r);
    return r;
}

// A run of the relay, the floor and direct: each throughput twice (the
// median is their mean), pairing once.
const std::string run =
    "M\treps\t2\nM\tsize_bytes\t2147483648\nM\tparallel_pairs\t64\nM\tpairings\t2000\nM\tburst\t1000\n"
    "M\tcores\t8\nM\tkind.relay\trelay\nM\tkind.floor\trelay\nM\tkind.direct\tdirect\n"
    "R\tstream.gbps\trelay\t2.0\nR\tstream.gbps\trelay\t3.0\nR\tstream.gbps\tfloor\t2.0\n"
    "R\tstream.gbps\tfloor\t2.0\nR\tstream.gbps\tdirect\t5.0\nR\tstream.gbps\tdirect\t5.0\n"
    "R\tboth.gbps\trelay\t4.0\nR\tboth.gbps\tfloor\t3.0\nR\tboth.gbps\tdirect\t4.5\n"
    "R\tparallel.gbps\trelay\t10.0\nR\tparallel.gbps\tdirect\t11.0\n"
    "R\tpairing.p50_us\trelay\t100\nR\tpairing.p50_us\tfloor\t150\nR\tpairing.p50_us\tdirect\t50\n"
    "R\tpairing.p99_us\trelay\t250\nR\tpairing.p99_us\tfloor\t300\nR\tpairing.p99_us\tdirect\t90\n"
    "R\tburst.p50_us\trelay\t30000\nR\tburst.p99_us\trelay\t60000\n"
    "R\tmem.paired_rss_kib\trelay\t2.0\n";

TEST(BenchChart, TheReportGivesABarPerColumnAndCaseInProportionToItsMedian) {
    const std::string svg = svgOf(chartOf(resultsOf(run)));
    EXPECT_TRUE(wellFormed(svg));
    const auto bars = barsOf(svg);
    // (a) and (b) for three columns, (c) for the two that have it; p50 and
    // p99 one at a time for three, in flight for the relay alone.
    ASSERT_EQ(bars.size(), 3u + 3 + 2 + 3 + 3 + 2);
    const std::vector<std::string> firstCase = {bars[0].series, bars[1].series, bars[2].series};
    EXPECT_EQ(firstCase, (std::vector<std::string>{"relay", "floor", "direct"}));
    EXPECT_EQ(bars[0].group, "(a) 1 pair, one way");
    EXPECT_DOUBLE_EQ(bars[0].value, 2.5);
    EXPECT_EQ(bars[6].group, "(c) 64 pairs, one way each");
    EXPECT_EQ(bars[7].series, "direct");
    EXPECT_EQ(bars[14].group, "p50");
    EXPECT_DOUBLE_EQ(bars[14].value, 30.0);  // in ms

    std::map<std::string, std::string> fills;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        // Within a panel a bar's height is its figure times one scale; the
        // panels' scales differ.
        const std::size_t first = i < 8 ? 0 : i < 14 ? 8 : 14;
        EXPECT_NEAR(bars[i].height, bars[i].value / bars[first].value * bars[first].height, 0.15) << i;
        EXPECT_GT(bars[i].height, 0) << i;
        EXPECT_LE(bars[i].height, 190) << i;
        auto [it, added] = fills.emplace(bars[i].series, bars[i].fill);
        EXPECT_EQ(it->second, bars[i].fill) << bars[i].series << " changes colour";
    }
    EXPECT_EQ(fills.size(), 3u);
    EXPECT_NE(fills["relay"], fills["floor"]);
    EXPECT_NE(fills["floor"], fills["direct"]);
    EXPECT_NE(svg.find(">GB/s (10^9 bytes a second)</text>"), std::string::npos);
    EXPECT_NE(svg.find(">µs</text>"), std::string::npos);
    EXPECT_NE(svg.find("medians of 2 interleaved repetitions; 2 GiB a run of (a) to (c); 8 cores"), std::string::npos);
}

TEST(BenchChart, APanelWithoutFiguresIsLeftOut) {
    const chart c = chartOf(resultsOf("M\treps\t1\nR\tpairing.p50_us\trelay\t100\nR\tpairing.p99_us\trelay\t200\n"));
    ASSERT_EQ(c.panels.size(), 1u);
    EXPECT_EQ(barsOf(svgOf(c)).size(), 2u);
    EXPECT_TRUE(wellFormed(svgOf(chartOf(results{}))));
}

TEST(BenchChart, TheTextFormKeepsTheOrderOfGroupsAndSeriesAndEscapesTheirNames) {
    std::istringstream in(
        "T\ta file & a folder <through> one relay\n"
        "P\tseconds, medians\tseconds\n"
        "B\ta 1 GiB file\trelay alone\t0.4\n"
        "B\ta 1 GiB file\tplix\t0.9\n"
        "B\ta folder of \"10,000\" files\trelay + tar\t2.4\n"
        "B\ta folder of \"10,000\" files\tplix\t1.5\n"
        "B\ta 1 GiB file\tbase\t1.2\n");
    chart c;
    ASSERT_TRUE(readChart(in, c));
    const std::string svg = svgOf(c);
    EXPECT_TRUE(wellFormed(svg));
    const auto bars = barsOf(svg);
    ASSERT_EQ(bars.size(), 5u);
    EXPECT_EQ(bars[2].series, "base");  // in its group, after the others of the first
    EXPECT_EQ(bars[3].group, "a folder of &quot;10,000&quot; files");
    EXPECT_EQ(bars[1].fill, bars[4].fill);  // plix in both groups
    EXPECT_NEAR(bars[3].height / bars[0].height, 2.4 / 0.4, 0.01);
    EXPECT_DOUBLE_EQ(bars[0].width, bars[3].width);  // one width, though the groups have 3 and 2
    EXPECT_GT(bars[3].x, bars[2].x + bars[2].width);
    EXPECT_NE(svg.find("a file &amp; a folder &lt;through&gt; one relay"), std::string::npos);
}

TEST(BenchChart, LinesOfNoKnownFormAreRefused) {
    for (const char* text :
         {"B\tgroup\tseries\t1\n",  // a bar before any panel
          "P\tpanel\taxis\nB\tgroup\tseries\tmany\n", "P\tpanel\taxis\nB\tgroup\t1\n", "X\twhat\n"}) {
        std::istringstream in(text);
        chart c;
        EXPECT_FALSE(readChart(in, c)) << text;
    }
}

}  // namespace
}  // namespace plix::bench
