#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

namespace plix::bench {

namespace {

// A bar the issue tracker set for a figure: on the relay's value, or on the
// ratio relay / direct.
struct bar {
    const char* metric;
    bool onRatio;
    bool atLeast;
    double value;
};

constexpr bar bars[] = {
    {"stream.gbps", true, true, 0.80},
    {"both.gbps", true, true, 0.95},
    {"parallel.gbps", true, true, 0.95},
    {"pairing.p99_us", false, false, 250},
    {"burst.p99_us", false, false, 5000},
    {"mem.paired_rss_kib", false, false, 4},
    {"mem.waiting_rss_kib", false, false, 4},
    {"stream.server_cpu_s_per_gb", false, false, 0.25},
};

std::optional<double> median(std::vector<double> v) {
    if (v.empty()) return std::nullopt;
    std::sort(v.begin(), v.end());
    const std::size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

std::optional<double> medianOf(const results& r, const std::string& metric, const std::string& mode) {
    auto m = r.figures.find(metric);
    if (m == r.figures.end()) return std::nullopt;
    auto v = m->second.find(mode);
    if (v == m->second.end()) return std::nullopt;
    return median(v->second);
}

std::optional<double> ratioOf(const results& r, const std::string& metric) {
    auto relay = medianOf(r, metric, "relay"), direct = medianOf(r, metric, "direct");
    if (!relay || !direct || *direct == 0) return std::nullopt;
    return *relay / *direct;
}

const bar* barOf(const std::string& metric) {
    for (const bar& b : bars)
        if (metric == b.metric) return &b;
    return nullptr;
}

// Whether the bar is met, if the figure it judges is there.
std::optional<bool> barMet(const results& r, const bar& b) {
    auto v = b.onRatio ? ratioOf(r, b.metric) : medianOf(r, b.metric, "relay");
    if (!v) return std::nullopt;
    return b.atLeast ? *v >= b.value : *v <= b.value;
}

std::string format(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

std::string cell(std::optional<double> v, const char* fmt) { return v ? format(fmt, *v) : "-"; }

std::string barCell(const results& r, const std::string& metric) {
    const bar* b = barOf(metric);
    if (!b) return "";
    std::string text = std::string(b->atLeast ? ">= " : "<= ") + format("%g", b->value);
    auto met = barMet(r, *b);
    return text + (met ? (*met ? "  met" : "  MISSED") : "");
}

long long settingOf(const results& r, const std::string& key, long long fallback) {
    auto it = r.settings.find(key);
    return it == r.settings.end() ? fallback : std::atoll(it->second.c_str());
}

std::string sizeText(long long bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes);
    int u = 0;
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    return format(v == std::floor(v) ? "%.0f" : "%.1f", v) + " " + units[u];
}

void rule(std::FILE* out) { std::fprintf(out, "%s\n", std::string(100, '-').c_str()); }

void flowRow(std::FILE* out, const results& r, const std::string& label, const std::string& name) {
    const std::string m = name + ".gbps", busy = name + ".client_busy";
    auto busyR = medianOf(r, busy, "relay"), busyD = medianOf(r, busy, "direct");
    const std::string busyText = cell(busyR ? std::optional(*busyR * 100) : std::nullopt, "%.0f%%") + " / " +
                                 cell(busyD ? std::optional(*busyD * 100) : std::nullopt, "%.0f%%");
    std::fprintf(out, "%-44s %9s %9s %8s %13s  %s\n", label.c_str(), cell(medianOf(r, m, "relay"), "%.3f").c_str(),
                 cell(medianOf(r, m, "direct"), "%.3f").c_str(), cell(ratioOf(r, m), "%.2f").c_str(), busyText.c_str(),
                 barCell(r, m).c_str());
}

void latencyRow(std::FILE* out, const results& r, const std::string& label, const std::string& m) {
    std::fprintf(out, "%-44s %9s %9s %8s  %s\n", label.c_str(), cell(medianOf(r, m, "relay"), "%.1f").c_str(),
                 cell(medianOf(r, m, "direct"), "%.1f").c_str(), cell(ratioOf(r, m), "%.2f").c_str(),
                 barCell(r, m).c_str());
}

void memoryRow(std::FILE* out, const results& r, const std::string& label, const std::string& prefix,
               const char* fmt) {
    const std::string rss = prefix + "_rss_kib", pss = prefix + "_pss_kib";
    std::fprintf(out, "%-44s %9s %9s  %s\n", label.c_str(), cell(medianOf(r, rss, "relay"), fmt).c_str(),
                 cell(medianOf(r, pss, "relay"), fmt).c_str(), barCell(r, rss).c_str());
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

std::string jsonNumber(double v) { return std::isfinite(v) ? format("%.15g", v) : "null"; }

std::string jsonValue(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    return !text.empty() && end && *end == '\0' ? jsonNumber(v) : jsonString(text);
}

const char* unitOf(const std::string& metric) {
    auto ends = [&](const char* s) {
        const std::string t = s;
        return metric.size() >= t.size() && metric.compare(metric.size() - t.size(), t.size(), t) == 0;
    };
    if (ends(".gbps")) return "GB/s";
    if (ends(".client_busy")) return "fraction of one core";
    if (ends("_s_per_gb")) return "CPU s/GB";
    if (ends("_us")) return "us";
    if (ends("_ms")) return "ms";
    if (ends("_kib")) return "KiB";
    return "";
}

}  // namespace

void printTable(const results& r, std::FILE* out) {
    const long long reps = settingOf(r, "reps", 0), size = settingOf(r, "size_bytes", 0);
    const long long parallel = settingOf(r, "parallel_pairs", 64), pairings = settingOf(r, "pairings", 0);
    const long long burst = settingOf(r, "burst", 0), hold = settingOf(r, "hold", 0);

    std::fprintf(out, "plix-bench: plix-relay against a direct loopback connection (one loopback hop, no relay)\n");
    std::fprintf(out, "medians of %lld interleaved repetitions; one epoll client thread drives every end; "
                      "GB = 10^9 bytes\n", reps);
    rule(out);
    std::fprintf(out, "%-44s %9s %9s %8s %13s  %s\n", "throughput, GB/s", "relay", "direct", "ratio",
                 "client busy", "bar");
    flowRow(out, r, "(a) 1 pair, one way, " + sizeText(size), "stream");
    flowRow(out, r, "(b) 1 pair, both ways at once, 2 x " + sizeText(size / 2), "both");
    flowRow(out, r, "(c) " + std::to_string(parallel) + " pairs, one way each, " + std::to_string(parallel) + " x " +
                        sizeText(parallel > 0 ? size / parallel : 0),
            "parallel");
    rule(out);
    std::fprintf(out, "%-44s %9s %9s %8s  %s\n", "pairing latency, us", "relay", "direct", "ratio", "bar");
    const std::string seq = "(d) one at a time, " + std::to_string(pairings) + " pairings";
    latencyRow(out, r, seq + ", p50", "pairing.p50_us");
    latencyRow(out, r, seq + ", p99", "pairing.p99_us");
    const std::string all = "(d) " + std::to_string(burst) + " in flight at once";
    latencyRow(out, r, all + ", p50", "burst.p50_us");
    latencyRow(out, r, all + ", p99", "burst.p99_us");
    latencyRow(out, r, "    of which starting them all took, ms", "burst.start_ms");
    rule(out);
    std::fprintf(out, "%-44s %9s %9s  %s\n", "server memory, KiB (a fresh server each)", "RSS", "PSS", "bar");
    memoryRow(out, r, "(e) idle baseline", "mem.baseline", "%.0f");
    memoryRow(out, r, "(e) per idle paired pair, " + std::to_string(hold) + " held", "mem.paired", "%.2f");
    memoryRow(out, r, "(e) per waiting party, " + std::to_string(hold) + " held", "mem.waiting", "%.2f");
    rule(out);
    std::fprintf(out, "%-44s %9s  %s\n", "server CPU, s per relayed GB", "relay", "bar");
    const std::string cpu = "stream.server_cpu_s_per_gb";
    std::fprintf(out, "%-44s %9s  %s\n", "(f) single stream (a)", cell(medianOf(r, cpu, "relay"), "%.3f").c_str(),
                 barCell(r, cpu).c_str());
    rule(out);
    std::fprintf(out, "ratio = relay / direct; client busy = CPU time of the bench / wall time (relay / direct)\n");
    if (!r.errors.empty()) {
        std::fprintf(out, "\nFAILED:\n");
        for (const auto& e : r.errors) std::fprintf(out, "  %s\n", e.c_str());
    }
}

void printJson(const results& r, std::FILE* out) {
    std::string j = "{\n  \"settings\": {";
    const char* sep = "";
    for (const auto& [k, v] : r.settings) {
        j += sep + std::string("\n    ") + jsonString(k) + ": " + jsonValue(v);
        sep = ",";
    }
    j += "\n  },\n  \"figures\": {";
    sep = "";
    for (const auto& [metric, modes] : r.figures) {
        j += sep + std::string("\n    ") + jsonString(metric) + ": {\"unit\": " + jsonString(unitOf(metric));
        for (const auto& [mode, runs] : modes) {
            j += ", " + jsonString(mode) + ": {\"median\": " + jsonNumber(*median(runs)) + ", \"runs\": [";
            for (std::size_t i = 0; i < runs.size(); ++i) j += (i ? ", " : "") + jsonNumber(runs[i]);
            j += "]}";
        }
        const bool comparable = metric.find("client_busy") == std::string::npos;
        if (auto ratio = ratioOf(r, metric); ratio && comparable) j += ", \"ratio\": " + jsonNumber(*ratio);
        if (const bar* b = barOf(metric)) {
            j += std::string(", \"bar\": {\"on\": ") + (b->onRatio ? "\"ratio\"" : "\"relay\"") +
                 ", \"" + (b->atLeast ? "at_least" : "at_most") + "\": " + jsonNumber(b->value);
            if (auto met = barMet(r, *b)) j += std::string(", \"met\": ") + (*met ? "true" : "false");
            j += "}";
        }
        j += "}";
        sep = ",";
    }
    j += "\n  },\n  \"errors\": [";
    sep = "";
    for (const auto& e : r.errors) {
        j += sep + std::string("\n    ") + jsonString(e);
        sep = ",";
    }
    j += std::string(r.errors.empty() ? "" : "\n  ") + "],\n  \"ok\": " + (r.errors.empty() ? "true" : "false") + "\n}\n";
    std::fputs(j.c_str(), out);
}

}  // namespace plix::bench
