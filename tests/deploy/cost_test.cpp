// What the hop through HAProxy costs: the throughput of one stream and the
// time to pair, through HAProxy and a relay against a relay alone. Prints
// the figures; asserts only that every byte and pairing arrived.
#include "deploy/deployment.hpp"
#include "deploy/pairs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iomanip>
#include <iostream>

namespace plix::test {
namespace {

using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;

double seconds(steadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// MiB/s of one stream from sender to receiver.
double streamThroughput(std::uint16_t port, std::size_t total) {
    auto p = dialPair(port, "700000");
    if (!meets(p, "700000")) return 0;
    const std::string chunk = pattern(1 << 20, 7);
    const auto start = steadyClock::now();
    std::thread pump([&] {
        for (std::size_t sent = 0; sent < total; sent += chunk.size()) p.sender.send(chunk, 30s);
    });
    std::size_t got = 0;
    while (got < total && p.receiver.readExactly(chunk.size(), 30s) == chunk) got += chunk.size();
    const auto took = steadyClock::now() - start;
    if (got < total) p.receiver.resetClose();  // ends the pump's writes at once
    pump.join();
    EXPECT_EQ(got, total);
    return static_cast<double>(total) / (1 << 20) / seconds(took);
}

// Microseconds from the sender's connect to both sides holding their "paired"
// line, one pairing at a time: the median and the 99th percentile.
std::pair<double, double> pairingLatency(std::uint16_t port, int pairings, int firstCode) {
    std::vector<double> us;
    for (int i = 0; i < pairings; ++i) {
        const std::string code = std::to_string(firstCode + i);
        const auto start = steadyClock::now();
        auto p = dialPair(port, code);
        if (!meets(p, code)) break;
        us.push_back(seconds(steadyClock::now() - start) * 1e6);
    }
    EXPECT_EQ(static_cast<int>(us.size()), pairings);
    if (us.empty()) return {0, 0};
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

TEST_F(Deployment, CostOfTheHopThroughHaproxy) {
    constexpr std::size_t total = std::size_t(256) << 20;
    constexpr int pairings = 300;
    struct figures {
        const char* path;
        double mibPerSecond;
        std::pair<double, double> latency;
    } rows[] = {
        {"relay alone", streamThroughput(d->relayPort(0), total), pairingLatency(d->relayPort(0), pairings, 710000)},
        {"haproxy + relay", streamThroughput(d->port(), total), pairingLatency(d->port(), pairings, 720000)},
    };
    std::cout << std::fixed << std::setprecision(0) << "one stream of " << (total >> 20) << " MiB; " << pairings
              << " pairings one at a time\n";
    for (const auto& r : rows)
        std::cout << std::setw(16) << r.path << ": " << std::setw(6) << r.mibPerSecond << " MiB/s, pairing median "
                  << std::setw(5) << r.latency.first << " us, p99 " << std::setw(5) << r.latency.second << " us\n";
}

}  // namespace
}  // namespace plix::test
