/*
 * Reduces the records of a run to a table or a JSON document. Each figure is the median of its
 * repetitions, set beside the same metric of the direct connection and, for the relay, judged
 * against a fixed list of goals. Both printers draw on the same helpers: columnsOf fixes which
 * columns there are and their order, medianOf and ratioOf give the numbers, and judge gives the
 * verdict. A missing figure stays an empty optional on its way to the output, so it is shown as
 * missing and not as zero.
 */
#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

namespace plix::bench {

namespace {

// A goal the relay under test is held to, judged against the figures of the
// same run: on its own value, on its ratio to direct, or on the peers'
// values. A figure may have several; it meets its goal when it meets all.
enum class test { atMost, ratioAtLeast, atLeastEachPeer, atLeastPeer };

// value serves atMost and ratioAtLeast, peer serves atLeastPeer; atLeastEachPeer needs neither, so
// its entries leave both at their defaults.
struct goal {
    const char* metric;
    test kind;
    double value = 0;
    const char* peer = "";
};

constexpr goal goals[] = {
    {"stream.gbps", test::atLeastEachPeer},
    {"both.gbps", test::ratioAtLeast, 0.85},
    {"both.gbps", test::atLeastPeer, 0, "haproxy"},
    {"parallel.gbps", test::atLeastEachPeer},
    {"stream.server_cpu_s_per_gb", test::atMost, 0.40},
    {"both.server_cpu_s_per_gb", test::atMost, 0.40},
    {"parallel.server_cpu_s_per_gb", test::atMost, 0.40},
    {"pairing.p50_us", test::atMost, 120},
    {"pairing.p99_us", test::atMost, 300},
    {"burst.p99_us", test::atMost, 5000},
    {"mem.paired_rss_kib", test::atMost, 3},
    {"mem.waiting_rss_kib", test::atMost, 4},
};

// Takes a copy, so sorting leaves the stored runs in the order they were read, which printJson
// lists. An even number averages the middle two: 4, 1, 3, 2 gives 2.5. With no values there is no
// median.
std::optional<double> median(std::vector<double> v) {
    if (v.empty()) return std::nullopt;
    std::sort(v.begin(), v.end());
    const std::size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

}  // namespace

// Looks up with find because [] would add an empty entry, and r is const. An unknown metric and an
// unknown column both give nothing.
std::optional<double> medianOf(const results& r, const std::string& metric, const std::string& column) {
    auto m = r.figures.find(metric);
    if (m == r.figures.end()) return std::nullopt;
    auto v = m->second.find(column);
    if (v == m->second.end()) return std::nullopt;
    return median(v->second);
}

namespace {

// A column's figure over direct's.
std::optional<double> ratioOf(const results& r, const std::string& metric, const std::string& column = "relay") {
    auto v = medianOf(r, metric, column), direct = medianOf(r, metric, "direct");
    // Dividing by a direct figure of 0 would give infinity or NaN, so there is no ratio then.
    if (!v || !direct || *direct == 0) return std::nullopt;
    return *v / *direct;
}

}  // namespace

// Joins the names in "kind." settings with those that have figures, so a column whose scenarios
// failed still shows. relay goes first and direct last, with the rest between in alphabetical
// order: direct, haproxy, base and relay come out as relay, base, haproxy, direct.
std::vector<std::string> columnsOf(const results& r) {
    std::set<std::string> names;
    for (const auto& [key, value] : r.settings)
        if (key.rfind("kind.", 0) == 0) names.insert(key.substr(5));
    for (const auto& [metric, columns] : r.figures)
        for (const auto& [name, runs] : columns) names.insert(name);
    std::vector<std::string> out;
    if (names.erase("relay")) out.push_back("relay");
    const bool direct = names.erase("direct") > 0;
    out.insert(out.end(), names.begin(), names.end());
    if (direct) out.push_back("direct");
    return out;
}

namespace {

// Columns shown beside the relay that no goal compares it with: base, the
// relay under test at another revision, and floor1t, the least that carries a
// pair as the relay does, which shows where the machine's limit lies.
bool yardstick(const std::string& column) { return column == "base" || column == "floor1t"; }

// The columns the goals compare the relay with: not direct, and no yardstick.
std::vector<std::string> peersOf(const results& r) {
    std::vector<std::string> out;
    for (const auto& c : columnsOf(r))
        if (c != "relay" && c != "direct" && !yardstick(c)) out.push_back(c);
    return out;
}

std::string format(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

struct verdict {
    std::string text;  // the goal, "" when the figure has none
    std::optional<bool> met;  // none when a figure it needs is missing
};

// Goes through each goal of the metric, adds its wording to the text and its outcome to two flags:
// allKnown falls when a needed figure is missing, allMet when a comparison fails. A metric without
// goals gives an empty text and no outcome.
verdict judge(const results& r, const std::string& metric) {
    verdict out;
    bool allKnown = true, allMet = true;
    auto take = [&](std::optional<bool> met) {
        if (!met)
            allKnown = false;
        else if (!*met)
            allMet = false;
    };
    const auto relay = medianOf(r, metric, "relay");
    for (const goal& g : goals) {
        if (metric != g.metric) continue;
        if (!out.text.empty()) out.text += ", ";
        switch (g.kind) {
        case test::atMost:
            out.text += "<= " + format("%g", g.value);
            take(relay ? std::optional(*relay <= g.value) : std::nullopt);
            break;
        case test::ratioAtLeast: {
            out.text += ">= " + format("%g", g.value) + " x direct";
            auto ratio = ratioOf(r, metric);
            // to three places: the column's two can round a miss up to the goal
            if (ratio) out.text += format(" (%.3f)", *ratio);
            take(ratio ? std::optional(*ratio >= g.value) : std::nullopt);
            break;
        }
        case test::atLeastPeer: {
            out.text += std::string(">= ") + g.peer;
            auto peer = medianOf(r, metric, g.peer);
            take(relay && peer ? std::optional(*relay >= *peer) : std::nullopt);
            break;
        }
        case test::atLeastEachPeer: {
            out.text += ">= each peer";
            int judged = 0;
            for (const auto& p : peersOf(r)) {
                auto peer = medianOf(r, metric, p);
                if (!peer) continue;
                ++judged;
                take(relay ? std::optional(*relay >= *peer) : std::nullopt);
            }
            // With no peer to compare with, the goal would pass without a test, so it counts as
            // unknown.
            if (judged == 0) take(std::nullopt);
            break;
        }
        }
    }
    // One known miss decides the verdict, even when another figure is missing. For both.gbps
    // without haproxy, a ratio of 0.80 is a miss, while 0.90 leaves the verdict open because the
    // haproxy goal can't be judged.
    if (!out.text.empty() && allKnown)
        out.met = allMet;
    else if (!out.text.empty() && !allMet)
        out.met = false;
    return out;
}

bool hasGoal(const std::string& metric) {
    return std::any_of(std::begin(goals), std::end(goals), [&](const goal& g) { return metric == g.metric; });
}

std::string goalCell(const results& r, const std::string& metric) {
    const verdict v = judge(r, metric);
    if (v.text.empty()) return "";
    return v.text + (v.met ? (*v.met ? "  met" : "  MISSED") : "  (no figure)");
}

std::string cell(std::optional<double> v, const char* fmt) { return v ? format(fmt, *v) : "-"; }

long long settingOf(const results& r, const std::string& key, long long fallback) {
    auto it = r.settings.find(key);
    return it == r.settings.end() ? fallback : std::atoll(it->second.c_str());
}

std::string textOf(const results& r, const std::string& key) {
    auto it = r.settings.find(key);
    return it == r.settings.end() ? "" : it->second;
}

constexpr int labelWidth = 44;
constexpr int cellWidth = 14;

// The table's rows: a label, a cell per column, the goal. Only the rows of
// figures that some column has are printed, and a section's heading and its
// closing rule only with a row of it (a run of some scenarios only has no
// rows for the others).
class table {
public:
    // Keeps a reference to r, which must outlive the table. The columns are fixed here, so the
    // rows share one order of cells.
    table(std::FILE* out, const results& r) : out_(out), r_(r), columns_(columnsOf(r)) {}

    // Closes the section, if it printed anything (the first rule opens the table).
    void rule() {
        if (!printedSinceRule_) return;
        // cellWidth + 1 counts the space before each cell and 36 leaves room for the goals: three
        // columns give 44 + 45 + 36 = 125 dashes.
        std::fprintf(out_, "%s\n", std::string(labelWidth + columns_.size() * (cellWidth + 1) + 36, '-').c_str());
        printedSinceRule_ = false;
    }
    // The next section's heading, printed with its first row.
    void heading(const std::string& what) { heading_ = what; }
    // cells must follow the order of columns_. The first row after heading() prints the heading
    // first, so a section without rows prints none, and its heading is replaced by the next.
    void row(const std::string& label, const std::vector<std::string>& cells, const std::string& goal) {
        if (heading_) {
            const std::string what = *heading_;
            // Cleared before the call below, which would otherwise find the heading still set and
            // recurse without end. The copy is needed because reset destroys the text.
            heading_.reset();
            row(what, std::vector<std::string>(columns_.begin(), columns_.end()), "goal");
        }
        std::string line = pad(label, labelWidth);
        // Right-aligns the cell with blanks before it: "4.500" has 5 characters, so 9 blanks fill
        // the width of 14. A longer cell gives a negative width, which pad takes as 0.
        for (const auto& c : cells) line += " " + pad("", cellWidth - static_cast<int>(c.size())) + c;
        if (!goal.empty()) line += "  " + goal;
        std::fprintf(out_, "%s\n", line.c_str());
        printedSinceRule_ = true;
    }
    // One cell per column from what `cellOf` makes of the column's name.
    template <class F>
    void row(const std::string& label, F cellOf, const std::string& goal) {
        std::vector<std::string> cells;
        for (const auto& c : columns_) cells.push_back(cellOf(c));
        // A vector goes to the other row, since a plain function wins over a template when both
        // fit equally, so this doesn't call itself.
        row(label, cells, goal);
    }
    bool anyFigure(const std::string& metric) const {
        return std::any_of(columns_.begin(), columns_.end(),
                           [&](const auto& c) { return medianOf(r_, metric, c).has_value(); });
    }

    // GB/s, and the ratio to direct beside every other column's.
    void flow(const std::string& label, const std::string& name) {
        const std::string m = name + ".gbps";
        if (!anyFigure(m)) return;
        row(
            label,
            [&](const std::string& c) {
                auto v = medianOf(r_, m, c);
                if (!v) return std::string("-");
                auto ratio = ratioOf(r_, m, c);
                // A figure of 4.5 against 5 for direct reads "4.500 (0.90)". direct's own ratio
                // would be 1, so it is left out.
                return format("%.3f", *v) + (c == "direct" || !ratio ? "" : " (" + format("%.2f", *ratio) + ")");
            },
            goalCell(r_, m));
    }
    void value(const std::string& label, const std::string& m, const char* fmt) {
        if (!anyFigure(m)) return;
        row(
            label, [&](const std::string& c) { return cell(medianOf(r_, m, c), fmt); }, goalCell(r_, m));
    }
    // "RSS / PSS"; the goal is on RSS.
    void memory(const std::string& label, const std::string& prefix, const char* fmt) {
        const std::string rss = prefix + "_rss_kib", pss = prefix + "_pss_kib";
        if (!anyFigure(rss) && !anyFigure(pss)) return;
        row(
            label,
            [&](const std::string& c) {
                auto a = medianOf(r_, rss, c), b = medianOf(r_, pss, c);
                return a || b ? cell(a, fmt) + " / " + cell(b, fmt) : std::string("-");
            },
            goalCell(r_, rss));
    }

private:
    static std::string pad(const std::string& s, int width) {
        // width may be negative, and cast to size_t as it stands it would become a huge length.
        const auto n = static_cast<std::size_t>(std::max(width, 0));
        return s.size() >= n ? s : s + std::string(n - s.size(), ' ');
    }

    std::FILE* out_;
    const results& r_;
    std::vector<std::string> columns_;
    std::optional<std::string> heading_;
    // Starts true so that the first rule() prints without a row before it.
    bool printedSinceRule_ = true;
};

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    // As unsigned char, the non-ASCII bytes of UTF-8 text are 128 or more and pass unchanged; as
    // signed char they would be negative and fall into the control range below.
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

// Settings are stored as text; one that reads as a number from start to end becomes a JSON number,
// so "5" is written as 5 and "relay" stays a quoted string.
std::string jsonValue(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    return !text.empty() && end && *end == '\0' ? jsonNumber(v) : jsonString(text);
}

const char* unitOf(const std::string& metric) {
    auto ends = [&](const char* s) {
        const std::string t = s;
        // The size test comes first because a shorter metric would make the subtraction wrap and
        // compare throw.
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

std::string sizeText(long long bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes);
    int u = 0;
    // Divides until the value is below 1024 or TiB is reached: 1536 becomes "1.5 KiB" and 65536
    // "64 KiB".
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    return format(v == std::floor(v) ? "%.0f" : "%.1f", v) + " " + units[u];
}

// The fallbacks let records without settings still print. Sections follow one pattern: a heading,
// rows that print only if they have figures, then a rule.
void printTable(const results& r, std::FILE* out) {
    const long long reps = settingOf(r, "reps", 0), size = settingOf(r, "size_bytes", 0);
    const long long parallel = settingOf(r, "parallel_pairs", 64), pairings = settingOf(r, "pairings", 0);
    const long long burst = settingOf(r, "burst", 0), hold = settingOf(r, "hold", 0);
    const auto columns = columnsOf(r);
    table t(out, r);

    std::string order;
    for (const auto& c : columns) order += (order.empty() ? "" : ", ") + c;
    std::fprintf(out, "plix-bench: the relay under test and its peers against a direct loopback connection\n");
    const long long threads = settingOf(r, "client_threads", 1);
    const std::string clients = threads > 1 ? "one epoll client thread drives each scenario but (c), whose pairs " +
                                                  std::to_string(threads) + " such threads share"
                                            : std::string("one epoll client thread drives every end");
    std::fprintf(out,
                 "medians of %lld interleaved repetitions (%s; each round the servers one place on, direct "
                 "last); %s; GB = 10^9 bytes\n",
                 reps, order.c_str(), clients.c_str());
    std::set<std::string> described;
    for (const auto& c : columns) {
        if (const auto about = textOf(r, "about." + c); !about.empty())
            std::fprintf(out, "  %-8s %s\n", c.c_str(), about.c_str());
        described.insert(c);
    }
    for (const auto& [key, value] : r.settings)  // a peer that did not run
        if (key.rfind("about.", 0) == 0 && !described.count(key.substr(6)))
            std::fprintf(out, "  %-8s %s\n", key.substr(6).c_str(), value.c_str());

    t.rule();
    t.heading("throughput, GB/s (ratio to direct)");
    t.flow("(a) 1 pair, one way, " + sizeText(size), "stream");
    t.flow("(b) 1 pair, both ways at once, 2 x " + sizeText(size / 2), "both");
    // parallel comes from a record and may be 0, so the division is guarded. A size of 1 GiB and
    // 64 pairs reads "64 x 16 MiB".
    t.flow("(c) " + std::to_string(parallel) + " pairs, one way each, " + std::to_string(parallel) + " x " +
               sizeText(parallel > 0 ? size / parallel : 0),
           "parallel");
    const char* flows[] = {"stream", "both", "parallel"};
    if (std::any_of(std::begin(flows), std::end(flows),
                    [&](const char* name) { return t.anyFigure(std::string(name) + ".client_busy"); }))
        t.row(
            "    client busy in (a) / (b) / (c), %",
            [&](const std::string& c) {
                std::string text;
                for (const char* name : flows) {
                    auto v = medianOf(r, std::string(name) + ".client_busy", c);
                    text += (text.empty() ? "" : "/") + (v ? format("%.0f", *v * 100) : "-");
                }
                return text;
            },
            "");
    t.rule();
    t.heading("server CPU, s per GB moved");
    t.value("(f) in (a), one way", "stream.server_cpu_s_per_gb", "%.3f");
    t.value("(f) in (b), both ways at once", "both.server_cpu_s_per_gb", "%.3f");
    t.value("(f) in (c), " + std::to_string(parallel) + " pairs", "parallel.server_cpu_s_per_gb", "%.3f");
    t.rule();
    t.heading("pairing latency, us");
    const std::string seq = "(d) one at a time, " + std::to_string(pairings) + " pairings";
    t.value(seq + ", p50", "pairing.p50_us", "%.1f");
    t.value(seq + ", p99", "pairing.p99_us", "%.1f");
    const std::string all = "(d) " + std::to_string(burst) + " in flight at once";
    t.value(all + ", p50", "burst.p50_us", "%.0f");
    t.value(all + ", p99", "burst.p99_us", "%.0f");
    t.value("    of which starting them all took, ms", "burst.start_ms", "%.1f");
    t.rule();
    t.heading("server memory, KiB, RSS / PSS");
    t.memory("(e) idle baseline (a fresh server each)", "mem.baseline", "%.0f");
    t.memory("(e) per idle paired pair, " + std::to_string(hold) + " held", "mem.paired", "%.2f");
    t.memory("(e) per waiting party, " + std::to_string(hold) + " held", "mem.waiting", "%.2f");
    t.rule();
    std::fprintf(out, "ratio = the column's figure / direct's; client busy = CPU time of the bench / wall time\n");
    std::string peers;
    for (const auto& p : peersOf(r)) peers += (peers.empty() ? "" : ", ") + p;
    std::fprintf(out, "goal: on the relay column, against the figures of this run; each peer = %s\n",
                 peers.empty() ? "none ran" : peers.c_str());
    for (const auto& c : columns) {
        // The kind comes from the "kind." setting that the run recorded, so a column known from
        // its figures alone gets no such note.
        if (textOf(r, "kind." + c) != "proxy") continue;
        std::fprintf(out,
                     "%s is a TCP proxy to the bench's own listener, no pairing: its CPU is its process's; (d) is\n"
                     "  from the start of the connect until both ends hold the other's first line through it;\n"
                     "  (e) per idle pair is per connection through it (two sockets in it, as a relay's pair)\n",
                     c.c_str());
    }
    if (!r.errors.empty()) {
        std::fprintf(out, "\nFAILED:\n");
        for (const auto& e : r.errors) std::fprintf(out, "  %s\n", e.c_str());
    }
}

// Builds the whole document in j and writes it at the end. sep is empty before the first item of a
// list and a comma after it, so it must be reset before each new list.
void printJson(const results& r, std::FILE* out) {
    std::string j = "{\n  \"settings\": {";
    const char* sep = "";
    for (const auto& [k, v] : r.settings) {
        j += sep + std::string("\n    ") + jsonString(k) + ": " + jsonValue(v);
        sep = ",";
    }
    j += "\n  },\n  \"columns\": [";
    sep = "";
    for (const auto& c : columnsOf(r)) {
        j += sep + jsonString(c);
        sep = ", ";
    }
    j += "],\n  \"figures\": {";
    sep = "";
    for (const auto& [metric, columns] : r.figures) {
        // client_busy describes the bench and not the server, so it gets no ratio.
        const bool comparable = metric.find("client_busy") == std::string::npos;
        j += sep + std::string("\n    ") + jsonString(metric) + ": {\"unit\": " + jsonString(unitOf(metric));
        for (const auto& [column, runs] : columns) {
            // The dereference needs at least one run, which holds for figures from readRecords: it
            // makes an entry only while adding a value.
            j += ", " + jsonString(column) + ": {\"median\": " + jsonNumber(*median(runs));
            if (auto ratio = ratioOf(r, metric, column); ratio && comparable && column != "direct")
                j += ", \"ratio\": " + jsonNumber(*ratio);
            j += ", \"runs\": [";
            for (std::size_t i = 0; i < runs.size(); ++i) j += (i ? ", " : "") + jsonNumber(runs[i]);
            j += "]}";
        }
        if (auto ratio = ratioOf(r, metric); ratio && comparable) j += ", \"ratio\": " + jsonNumber(*ratio);
        if (hasGoal(metric)) {
            const verdict v = judge(r, metric);
            j += ", \"goal\": {\"on\": \"relay\", \"text\": " + jsonString(v.text);
            // Left out when the verdict is open, so a reader must take a missing "met" as
            // undecided, not as a miss.
            if (v.met) j += std::string(", \"met\": ") + (*v.met ? "true" : "false");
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
    // ok tells whether a scenario failed; a missed goal doesn't change it.
    j += std::string(r.errors.empty() ? "" : "\n  ") + "],\n  \"ok\": " + (r.errors.empty() ? "true" : "false") +
         "\n}\n";
    std::fputs(j.c_str(), out);
}

}  // namespace plix::bench
