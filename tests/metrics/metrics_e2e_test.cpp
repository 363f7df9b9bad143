// The real binary's metrics endpoint, over loopback: off unless
// PLIX_RELAY_METRICS names an address, every metric there when it does,
// and a bad or taken address a start-up failure.
#include "support/client.hpp"
#include "support/http_get.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace plix::test {
namespace {

using namespace std::chrono_literals;

// Ends in the equals sign, so by itself it sets the variable to an empty value, and with an
// address appended it turns the endpoint on.
const std::string variable = "PLIX_RELAY_METRICS=";

// The sockets the process holds.
int socketsOf(pid_t pid) {
    // Linux shows each descriptor as a link under /proc, and a socket's link target starts with
    // "socket:". The error code overload keeps a descriptor that closes during the walk from
    // throwing; its path comes back empty and isn't counted.
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) ++n;
    }
    return n;
}

// A relay serving metrics on 127.0.0.1:metricsPort, both ports free.
std::unique_ptr<serverProcess> startWithMetrics(std::uint16_t& port, std::uint16_t& metricsPort,
                                                const std::string& host = "127.0.0.1") {
    // Both ports are results for the caller, and they are of use only when the returned pointer is
    // not null.
    metricsPort = freePort();
    const std::string addr = host + ":" + std::to_string(metricsPort);
    auto server = startServer(port, {variable + addr});
    // Waiting for this line means the caller can connect without racing the start-up. An empty
    // host gives an address such as ":9100", and the line must repeat it in that form.
    if (server && server->waitForLine("plix-relay serving metrics on " + addr).empty()) {
        // ASSERT macros need a function returning void, so the failure is recorded here and the
        // null pointer stops the test in the caller.
        ADD_FAILURE() << "no metrics start line:\n" << server->stderrText();
        return nullptr;
    }
    return server;
}

TEST(MetricsE2E, OffWhenTheVariableIsUnsetOrEmpty) {
    // The first environment leaves the variable out, the second sets it to nothing; both must
    // behave alike.
    for (const std::vector<std::string>& env : {std::vector<std::string>{}, {variable}}) {
        std::uint16_t port = 0;
        auto server = startServer(port, env);
        ASSERT_TRUE(server);
        EXPECT_EQ(socketsOf(server->pid()), 1);  // the listener alone
        // A single line leaves no room for a metrics start line.
        EXPECT_EQ(server->lines().size(), 1u) << server->stderrText();
    }
}

// Every metric is there, and a pair relayed, a refusal and a hello cut
// short show in their counts.
TEST(MetricsE2E, ServesEveryMetricAndCountsWhatHappened) {
    std::uint16_t port = 0, metricsPort = 0;
    auto server = startWithMetrics(port, metricsPort);
    ASSERT_TRUE(server);
    {
        // Four connections, which is the accepted count expected below. The sender and receiver
        // close when this block ends, and that ends their relay.
        client sender("127.0.0.1", port), receiver("127.0.0.1", port), refused("127.0.0.1", port),
            cut("127.0.0.1", port);
        sender.send(R"({"role":"sender","code":"424242","device_id":"laptop"})" "\n");
        receiver.send(R"({"role":"receiver","code":"424242","device_id":"phone"})" "\n");
        EXPECT_NE(sender.readLine().find("paired"), std::string::npos);
        EXPECT_NE(receiver.readLine().find("paired"), std::string::npos);
        expectRelaysBothWays(sender, receiver);
        refused.send(R"({"role":"sender","code":"12345"})" "\n");
        EXPECT_NE(refused.readLine().find("code must be 6 digits"), std::string::npos);
        // A hello without its newline is still incomplete, so the close makes it a failed hello
        // and not invalid JSON.
        cut.send("{\"role\"");
        cut.close();
    }
    // The server notices the closes in its own time. A scrape before these two lines could still
    // show a pair relaying or miss the failed hello.
    ASSERT_FALSE(server->waitForLine("relay closed between").empty());
    ASSERT_FALSE(server->waitForLine("hello read error").empty());

    const httpResponse r = httpGet(metricsPort, "/metrics");
    ASSERT_EQ(r.status, 200);
    // The TYPE lines must be present for metrics that have stayed at 0 as well.
    for (const char* name :
         {"plix_relay_connections_accepted_total counter", "plix_relay_hellos_total counter",
          "plix_relay_parties_waiting gauge", "plix_relay_pairs_relaying gauge", "plix_relay_pairs_relayed_total counter",
          "plix_relay_relayed_bytes_total counter", "plix_relay_pairing_wait_seconds histogram",
          "plix_relay_codes_expired_total counter", "plix_relay_accept_backoffs_total counter",
          "plix_relay_accept_backoff_seconds_total counter", "plix_relay_open_descriptors gauge",
          "plix_relay_descriptor_limit gauge", "plix_relay_log_lines_dropped_total counter"})
        EXPECT_NE(r.body.find(std::string("# TYPE ") + name + "\n"), std::string::npos) << name << " in\n" << r.body;

    // Both parties of a pair count their own hello, so one pair gives 2 paired hellos but 1
    // relayed pair and 1 pairing wait. The scrape's own connection is not among the 4 accepted,
    // and the hello lines are not among the relayed bytes.
    const std::pair<const char*, double> expected[] = {
        {"plix_relay_connections_accepted_total", 4},
        {R"(plix_relay_hellos_total{outcome="paired"})", 2},
        {R"(plix_relay_hellos_total{outcome="bad_code"})", 1},
        {R"(plix_relay_hellos_total{outcome="hello_failed"})", 1},
        {R"(plix_relay_hellos_total{outcome="hello_timeout"})", 0},
        {"plix_relay_parties_waiting", 0},
        {"plix_relay_pairs_relaying", 0},
        {"plix_relay_pairs_relayed_total", 1},
        {R"(plix_relay_relayed_bytes_total{direction="sender_to_receiver"})", 4},  // "ping"
        {R"(plix_relay_relayed_bytes_total{direction="receiver_to_sender"})", 4},  // "pong"
        {"plix_relay_pairing_wait_seconds_count", 1},
        {"plix_relay_codes_expired_total", 0},
        {"plix_relay_accept_backoffs_total", 0},
        {"plix_relay_log_lines_dropped_total", 0},
    };
    // The values are small whole numbers, which a double holds exactly, so plain equality works.
    for (const auto& [series, v] : expected) EXPECT_EQ(sampleValue(r.body, series), v) << series;
    EXPECT_GT(sampleValue(r.body, "plix_relay_open_descriptors"), 0);
    EXPECT_GT(sampleValue(r.body, "plix_relay_descriptor_limit"), sampleValue(r.body, "plix_relay_open_descriptors"));
    // The pairing code, the device name and the client address were all used above, and none of
    // them may appear in the metrics.
    EXPECT_EQ(r.body.find("424242"), std::string::npos);
    EXPECT_EQ(r.body.find("laptop"), std::string::npos);
    EXPECT_EQ(r.body.find("127.0.0.1"), std::string::npos);
}

// An empty host is every local address of both families, as for -listen.
TEST(MetricsE2E, EmptyHostServesBothFamilies) {
    std::uint16_t port = 0, metricsPort = 0;
    auto server = startWithMetrics(port, metricsPort, "");
    ASSERT_TRUE(server);
    EXPECT_EQ(httpGet(metricsPort, "/metrics").status, 200);
    // Failure is allowed here so that a machine without IPv6 skips the rest instead of failing.
    client v6("::1", metricsPort, connectFailure::allowed);
    if (!v6.connected()) GTEST_SKIP() << "no IPv6 loopback: " << v6.connectError();
    v6.send("GET /metrics HTTP/1.0\r\n\r\n");
    // A search pinned to position 0 is a prefix test.
    EXPECT_EQ(v6.readLine().rfind("HTTP/1.1 200", 0), 0u);
}

// A bad address or a taken port ends the start-up with status 1 and a line
// that says why, before the start line.
TEST(MetricsE2E, BadOrTakenAddressFailsTheStart) {
    std::uint16_t port = 0;
    // Must stay alive to the end of the test, since the first case relies on its port being in
    // use.
    auto holder = startServer(port);  // its listen address is taken
    ASSERT_TRUE(holder);
    const std::string inUse = "127.0.0.1:" + std::to_string(port);

    struct failure {
        std::string addr;
        std::string line;
    };
    const failure cases[] = {
        {inUse, "metrics listen " + inUse + ": listen tcp " + inUse + ": bind: address already in use"},
        {"127.0.0.1", "metrics listen 127.0.0.1: listen tcp: address 127.0.0.1: missing port in address"},
        {"127.0.0.1:65536", "metrics listen 127.0.0.1:65536: listen tcp: address 65536: invalid port"},
        {"[::1:9100", "metrics listen [::1:9100: listen tcp: address [::1:9100: missing ']' in address"},
    };
    for (const auto& c : cases) {
        // The relay's own listener gets port 0, so the system picks a free one and the metrics
        // address is left as the cause of the failure.
        serverProcess server({"-listen", "127.0.0.1:0"}, {variable + c.addr});
        EXPECT_EQ(server.waitExit(10s), 1) << c.addr;
        const auto lines = server.lines();
        // Exactly one line shows that no start line was written, and the assertion guards the
        // access to the first element below.
        ASSERT_EQ(lines.size(), 1u) << server.stderrText();
        // Only the end is compared, which leaves room for a prefix on the log line.
        EXPECT_TRUE(lines[0].ends_with(c.line)) << lines[0];
    }
}

}  // namespace
}  // namespace plix::test
