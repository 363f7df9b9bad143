// The monitoring kit (deploy/monitoring/) with the real Prometheus: a relay
// serving its metrics behind HAProxy serving its own; a known mix of pairs,
// refusals, a hello time-out and bytes, seen exactly through Prometheus's
// query API; the alert rules checked by promtool, and one of them firing
// once the relay is stopped.
#include "deploy/deployment.hpp"
#include "deploy/pairs.hpp"
#include "support/http_get.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace plix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kit = PLIX_MONITORING_DIR;

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Runs a command, its output appended to logPath; its exit status.
int run(const std::vector<std::string>& args, const std::string& logPath) {
    loggedProcess p(args, logPath);
    for (auto deadline = std::chrono::steady_clock::now() + 30s; p.running();) {
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(20ms);
    }
    return p.exitStatus();
}

std::string urlEncoded(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Prometheus on loopback, with the kit's configuration as it stands but for
// a one-second scrape and evaluation, alerts that fire after one second,
// and the targets given; its storage in a folder of its own.
class prometheus {
public:
    prometheus(const fs::path& dir, std::uint16_t relayMetrics, std::uint16_t haproxyMetrics) : port_(freePort()) {
        fs::create_directories(dir / "targets");
        writeText(dir / "prometheus.yml",
                  std::regex_replace(readText(kit / "prometheus.yml"), std::regex("_interval: 15s"), "_interval: 1s"));
        writeText(dir / "alerts.yml",
                  std::regex_replace(readText(kit / "alerts.yml"), std::regex("for: [0-9]+m"), "for: 1s"));
        auto targets = [](std::uint16_t port) { return "- targets: ['127.0.0.1:" + std::to_string(port) + "']\n"; };
        writeText(dir / "targets/relays.yml", targets(relayMetrics));
        writeText(dir / "targets/haproxy.yml", targets(haproxyMetrics));
        EXPECT_EQ(run({"/usr/bin/promtool", "check", "config", (dir / "prometheus.yml").string()},
                      (dir / "promtool.log").string()),
                  0)
            << readText(dir / "promtool.log");
        process_ = std::make_unique<loggedProcess>(
            std::vector<std::string>{"/usr/bin/prometheus", "--config.file=" + (dir / "prometheus.yml").string(),
                                     "--storage.tsdb.path=" + (dir / "data").string(),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
            (dir / "prometheus.log").string());
        ready_ = eventually([&] { return httpGet(port_, "/-/ready").status == 200; }, 30s);
    }

    bool ready() const { return ready_; }
    std::string log() const { return process_->logText(); }

    // The value of an expression that gives one series; NaN if it gives none.
    double query(const std::string& expr) {
        const std::string body = httpGet(port_, "/api/v1/query?query=" + urlEncoded(expr)).body;
        std::smatch m;
        if (!std::regex_search(body, m, std::regex(R"re("value":\[[0-9.]+,"([^"]+)"\])re"))) return std::nan("");
        return std::strtod(m[1].str().c_str(), nullptr);
    }

    // The state of the alert of that name ("pending", "firing"), "" if it is not active.
    std::string alertState(const std::string& name) {
        const std::string body = httpGet(port_, "/api/v1/alerts").body;
        std::smatch m;
        const std::regex state("\"alertname\":\"" + name + R"re("[^{}]*\},"annotations":\{[^{}]*\},"state":"([a-z]+)")re");
        return std::regex_search(body, m, state) ? m[1].str() : "";
    }

private:
    std::uint16_t port_;
    std::unique_ptr<loggedProcess> process_;
    bool ready_ = false;
};

TEST(Monitoring, PrometheusSeesExactCountsAndAnAlertFiresWhenTheRelayStops) {
    if (haproxyPath().empty()) GTEST_SKIP() << "haproxy is not installed (Debian: apt-get install haproxy)";
    if (!fs::exists("/usr/bin/prometheus")) GTEST_SKIP() << "prometheus is not installed (Debian: apt-get install prometheus)";

    const std::string rulesLog = fs::temp_directory_path() / ("plix-promtool-" + std::to_string(::getpid()) + ".log");
    EXPECT_EQ(run({"/usr/bin/promtool", "check", "rules", (kit / "alerts.yml").string()}, rulesLog), 0)
        << readText(rulesLog);
    fs::remove(rulesLog);

    const std::uint16_t relayMetrics = freePort();
    // No health checks: each would be a refused hello of its own.
    deployment d({.relays = 1,
                  .relayEnv = [&](int) {
                      return std::vector<std::string>{"PLIX_RELAY_METRICS=127.0.0.1:" + std::to_string(relayMetrics)};
                  },
                  .healthChecks = false});
    ASSERT_TRUE(d.ok());
    prometheus prom(fs::path(d.dir()) / "monitoring", relayMetrics, d.metricsPort());
    ASSERT_TRUE(prom.ready()) << prom.log();

    // A connection that never sends its hello, straight to the relay (HAProxy
    // would hold it and never pass it on): closed after 10 s.
    client silent("127.0.0.1", d.relayPort(0));

    // Through HAProxy: three pairs, with 10,000 k bytes from the sender and
    // 1,000 k from the receiver of pair k; a second sender of the first code
    // while its sender waits; four malformed hellos.
    std::vector<clientPair> pairs;
    for (int k = 1; k <= 3; ++k) {
        const std::string code = "10000" + std::to_string(k);
        pairs.push_back({client("127.0.0.1", d.port()), client("127.0.0.1", d.port())});
        pairs.back().sender.send(hello("sender", code, "s" + code));
        if (k == 1) {
            ASSERT_FALSE(d.relay(0).waitForLine("sender joined pair 100001").empty());
            client second("127.0.0.1", d.port());
            second.send(hello("sender", code, "again"));
            EXPECT_EQ(second.readLine(), errorLine("sender already joined code 100001"));
        }
        pairs.back().receiver.send(hello("receiver", code, "r" + code));
        ASSERT_TRUE(meets(pairs.back(), code)) << code;
        ASSERT_TRUE(relaysIntact(pairs.back(), k, 10000 * k, 1000 * k)) << code;
    }
    pairs.clear();
    const std::pair<std::string, std::string> refusals[] = {
        {"{\"role\":\"sender\",\n", "invalid hello json"},
        {hello("nobody", "200002", ""), "role must be sender or receiver"},
        {hello("Sender", "200003", ""), "role must be sender or receiver"},
        {hello("sender", "12345", ""), "code must be 6 digits"},
    };
    for (const auto& [line, reply] : refusals) {
        client c("127.0.0.1", d.port());
        c.send(line);
        EXPECT_EQ(c.readLine(), errorLine(reply)) << line;
    }
    EXPECT_TRUE(silent.waitClosed(15s));

    // Once Prometheus has scraped the end of it all, every figure is exact.
    auto relay = [&](const std::string& expr) { return prom.query(expr + "{job=\"plix-relay\"}"); };
    const bool settled = eventually(
        [&] {
            return relay("plix_relay_connections_accepted_total") == 12 &&
                   prom.query(R"(plix_relay_hellos_total{outcome="hello_timeout"})") == 1 &&
                   relay("plix_relay_pairs_relayed_total") == 3;
        },
        20s);
    EXPECT_TRUE(settled) << prom.log();
    const std::pair<std::string, double> expected[] = {
        {"plix_relay_connections_accepted_total", 12},
        {R"(plix_relay_hellos_total{outcome="paired"})", 6},
        {R"(plix_relay_hellos_total{outcome="role_taken"})", 1},
        {R"(plix_relay_hellos_total{outcome="invalid_hello_json"})", 1},
        {R"(plix_relay_hellos_total{outcome="bad_role"})", 2},
        {R"(plix_relay_hellos_total{outcome="bad_code"})", 1},
        {R"(plix_relay_hellos_total{outcome="hello_timeout"})", 1},
        {R"(plix_relay_hellos_total{outcome="pairing_timeout"})", 0},
        {R"(plix_relay_hellos_total{outcome="hello_failed"})", 0},
        {"plix_relay_parties_waiting", 0},
        {"plix_relay_pairs_relaying", 0},
        {"plix_relay_pairs_relayed_total", 3},
        {R"(plix_relay_relayed_bytes_total{direction="sender_to_receiver"})", 60000},
        {R"(plix_relay_relayed_bytes_total{direction="receiver_to_sender"})", 6000},
        {"plix_relay_pairing_wait_seconds_count", 3},
        {R"(plix_relay_pairing_wait_seconds_bucket{le="+Inf"})", 3},
        {"plix_relay_codes_expired_total", 0},
        {"plix_relay_accept_backoffs_total", 0},
        {"plix_relay_log_lines_dropped_total", 0},
        {R"(up{job="plix-relay"})", 1},
        {R"(up{job="haproxy"})", 1},
        // HAProxy's own count: every client but the silent one came through
        // it, and the deployment's one probe of its front as it started.
        {R"(haproxy_frontend_connections_total{proxy="plix"})", 11 + 1},
    };
    for (const auto& [expr, v] : expected) EXPECT_EQ(prom.query(expr), v) << expr;
    EXPECT_GT(relay("plix_relay_open_descriptors"), 0);
    EXPECT_GT(relay("plix_relay_descriptor_limit"), relay("plix_relay_open_descriptors"));
    EXPECT_EQ(prom.alertState("PlixRelayNoneUp"), "");

    d.killRelay(0);
    EXPECT_TRUE(eventually([&] { return prom.alertState("PlixRelayNoneUp") == "firing"; }, 30s))
        << "state: " << prom.alertState("PlixRelayNoneUp") << "\n" << prom.log();
}

}  // namespace
}  // namespace plix::test
