/*
 * Turns the summed counters and the process's descriptor figures into Prometheus text.
 * scrapeText() takes one set of totals and one descriptor reading, families() arranges them as
 * metric families through the small builders above it, and the library's serializer writes them
 * out. Nothing is kept between scrapes, so the builders need no lock.
 */
#include "metrics/exposition.hpp"

#include <prometheus/text_serializer.h>

#include <dirent.h>
#include <sys/resource.h>

#include <limits>
#include <sstream>
#include <string>
#include <utility>

namespace plix::metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Durations are counted in microseconds but shown in seconds: 2500000 becomes 2.5.
constexpr double microsPerSecond = 1e6;

// Starts a family without metrics, which the caller adds. The type must match the member filled in
// each ClientMetric, counter, gauge or histogram, because the serializer picks the member to print
// by the type.
MetricFamily family(std::string name, std::string help, MetricType type) {
    return MetricFamily{std::move(name), std::move(help), type, {}};
}

ClientMetric counterMetric(double v, std::vector<ClientMetric::Label> labels = {}) {
    ClientMetric m;
    m.label = std::move(labels);
    m.counter.value = v;
    return m;
}

ClientMetric gaugeMetric(double v) {
    ClientMetric m;
    m.gauge.value = v;
    return m;
}

MetricFamily counter(std::string name, std::string help, double v) {
    MetricFamily f = family(std::move(name), std::move(help), MetricType::Counter);
    f.metric.push_back(counterMetric(v));
    return f;
}

MetricFamily gauge(std::string name, std::string help, double v) {
    MetricFamily f = family(std::move(name), std::move(help), MetricType::Gauge);
    f.metric.push_back(gaugeMetric(v));
    return f;
}

// One counter family with a label whose values each have a slot.
MetricFamily labelled(std::string name, std::string help, const totals& t, const char* label,
                      std::initializer_list<std::pair<const char*, slot>> values) {
    MetricFamily f = family(std::move(name), std::move(help), MetricType::Counter);
    // A label value whose slot is still 0 is listed too, so its series exists before the first
    // event. The double is exact up to 2^53; a larger byte count is rounded.
    for (const auto& [text, s] : values) f.metric.push_back(counterMetric(double(value(t, s)), {{label, text}}));
    return f;
}

MetricFamily pairingWaits(const totals& t) {
    MetricFamily f = family("plix_relay_pairing_wait_seconds",
                            "How long the first party of each completed pairing waited for its partner.",
                            MetricType::Histogram);
    ClientMetric m;
    m.histogram.sample_count = value(t, slot::pairingWaitCount);
    m.histogram.sample_sum = double(value(t, slot::pairingWaitMicroseconds)) / microsPerSecond;
    // The buckets are read one by one, but the format wants each to count all waits up to its
    // bound: readings of 3, 0 and 2 go out as 3, 3 and 5.
    std::uint64_t cumulative = 0;
    // Runs one step past the bounds: with two of them, i is 0, 1 and 2, and the last bucket has no
    // bound of its own and gets infinity.
    for (std::size_t i = 0; i <= pairingWaitBounds.size(); ++i) {
        cumulative += pairingWaitBucket(t, i);
        const double bound = i < pairingWaitBounds.size() ? pairingWaitBounds[i] : std::numeric_limits<double>::infinity();
        m.histogram.bucket.push_back({cumulative, bound});
    }
    f.metric.push_back(std::move(m));
    return f;
}

}  // namespace

descriptorUse descriptorsNow() {
    descriptorUse use;
    // If the directory cannot be opened, open keeps its 0 and the limit is still read.
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.') ++use.open;
        ::closedir(dir);
        // With descriptors 0, 1, 2 and 5 held, the listing shows five, since opendir holds one
        // while it is read; this brings the count back to four.
        --use.open;  // the directory's own descriptor
    }
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0)
        use.limit = lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<std::int64_t>(lim.rlim_cur);
    return use;
}

std::vector<MetricFamily> families(const totals& t, descriptorUse fds) {
    std::vector<MetricFamily> all;
    all.push_back(counter("plix_relay_connections_accepted_total", "Connections accepted.",
                          double(value(t, slot::connectionsAccepted))));
    // These count connections, not pairs: the registry adds 2 to helloPaired for each match. The
    // names and label values are what queries select by, so changing one starts a new series.
    all.push_back(labelled("plix_relay_hellos_total",
                           "Connections by the outcome of their hello: paired, the error reply it got, or none "
                           "(hello_timeout: no whole line in time; hello_failed: the connection ended or failed, or "
                           "the line grew too long, first).",
                           t, "outcome",
                           {{"paired", slot::helloPaired},
                            {"invalid_hello_json", slot::helloInvalidJson},
                            {"bad_role", slot::helloBadRole},
                            {"bad_code", slot::helloBadCode},
                            {"role_taken", slot::helloRoleTaken},
                            {"pairing_timeout", slot::helloPairingTimeout},
                            {"hello_timeout", slot::helloTimeout},
                            {"hello_failed", slot::helloFailed}}));
    // The two-argument metrics::gauge reads a slot that goes down as well as up: the registry adds
    // to partiesWaiting for a new entry and subtracts when it is matched or expires. The
    // three-argument gauge builds the family.
    all.push_back(gauge("plix_relay_parties_waiting", "Codes whose first party waits for its partner now.",
                        double(metrics::gauge(t, slot::partiesWaiting))));
    all.push_back(gauge("plix_relay_pairs_relaying", "Pairs whose bytes are being relayed now.",
                        double(metrics::gauge(t, slot::pairsRelaying))));
    all.push_back(counter("plix_relay_pairs_relayed_total", "Relays of a pair that have ended.",
                          double(value(t, slot::pairsRelayed))));
    all.push_back(labelled("plix_relay_relayed_bytes_total", "Bytes relayed, by direction.", t, "direction",
                           {{"sender_to_receiver", slot::bytesSenderToReceiver},
                            {"receiver_to_sender", slot::bytesReceiverToSender}}));
    all.push_back(pairingWaits(t));
    // Either the sweep or the waiter itself may drop an expired code, but it counts once:
    // whichever removes the entry counts it, and registry::abandon returns early when the entry is
    // gone.
    all.push_back(counter("plix_relay_codes_expired_total", "Codes whose first party waited in vain until it expired.",
                          double(value(t, slot::codesExpired))));
    all.push_back(counter("plix_relay_accept_backoffs_total",
                          "Pauses of the accept loop after a failed accept (out of descriptors, say).",
                          double(value(t, slot::acceptBackoffs))));
    all.push_back(counter("plix_relay_accept_backoff_seconds_total", "Time the accept loop spent in those pauses.",
                          double(value(t, slot::acceptBackoffMicroseconds)) / microsPerSecond));
    all.push_back(gauge("plix_relay_open_descriptors", "Descriptors the process holds.", double(fds.open)));
    all.push_back(gauge("plix_relay_descriptor_limit", "The process's limit on open descriptors (-1: none).",
                        double(fds.limit)));
    all.push_back(counter("plix_relay_log_lines_dropped_total",
                          "Log lines dropped because standard error was not being read.",
                          double(value(t, slot::logLinesDropped))));
    return all;
}

std::string scrapeText() {
    std::ostringstream out;
    // The descriptors are counted while the scrape is being served, so its own connection is among
    // them.
    prometheus::TextSerializer().Serialize(out, families(sum(), descriptorsNow()));
    return std::move(out).str();
}

}  // namespace plix::metrics
