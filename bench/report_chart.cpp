// The report's chart: what the table's throughput and pairing rows show, a
// bar for each column, the relay under test first and direct last.
#include "report.hpp"

#include <cstdlib>

namespace plix::bench {

namespace {

std::string settingText(const results& r, const std::string& key) {
    auto it = r.settings.find(key);
    return it == r.settings.end() ? "?" : it->second;
}

// A bar for each column with the figure; `scale` turns its unit into the panel's.
void addBars(panel& p, const results& r, const std::string& group, const std::string& metric, double scale = 1) {
    for (const auto& c : columnsOf(r))
        if (auto v = medianOf(r, metric, c)) p.add(group, c, *v * scale);
}

std::string subtitleOf(const results& r) {
    return "medians of " + settingText(r, "reps") + " interleaved repetitions; " +
           sizeText(std::atoll(settingText(r, "size_bytes").c_str())) + " a run of (a) to (c); " +
           settingText(r, "cores") + " cores";
}

}  // namespace

chart chartOf(const results& r) {
    chart c{"plix-relay and its peers", subtitleOf(r), {}};
    panel flow{"throughput, one way and both ways at once", "GB/s (10^9 bytes a second)", {}};
    addBars(flow, r, "(a) 1 pair, one way", "stream.gbps");
    addBars(flow, r, "(b) 1 pair, both ways", "both.gbps");
    addBars(flow, r, "(c) " + settingText(r, "parallel_pairs") + " pairs, one way each", "parallel.gbps");
    panel one{"(d) pairing latency, " + settingText(r, "pairings") + " pairings one at a time", "µs", {}};
    addBars(one, r, "p50", "pairing.p50_us");
    addBars(one, r, "p99", "pairing.p99_us");
    panel burst{"(d) pairing latency, " + settingText(r, "burst") + " pairings in flight at once", "ms", {}};
    addBars(burst, r, "p50", "burst.p50_us", 1e-3);
    addBars(burst, r, "p99", "burst.p99_us", 1e-3);
    for (auto* p : {&flow, &one, &burst})
        if (!p->empty()) c.panels.push_back(std::move(*p));
    return c;
}

}  // namespace plix::bench
