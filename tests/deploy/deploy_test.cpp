// Three relays behind HAProxy: every pair meets on one relay, the codes
// spread, a stopped relay loses only its own pairs, and the time limits hold.
#include "deploy/deployment.hpp"
#include "deploy/pairs.hpp"
#include "support/proxy_wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <numeric>

namespace plix::test {
namespace {

using namespace std::chrono_literals;

// Counts the sender's line only, so a pair counts once. Lines that a killed relay wrote earlier
// still count, which the test of the stopped relay relies on.
int totalJoins(deployment& d) {
    int total = 0;
    for (int i = 0; i < d.relays(); ++i) total += d.relay(i).countLines("sender joined pair");
    return total;
}

TEST_F(Deployment, ThreeThousandPairsMeetTheirPartnerRelayIntactAndSpreadEvenly) {
    constexpr int pairs = 3000, atOnce = 300;
    for (int first = 0; first < pairs; first += atOnce) {
        std::vector<clientPair> batch;
        batch.reserve(atOnce);
        // The whole batch is dialled before the first pair is checked, so up to 300 pairs are in
        // progress at the same time.
        for (int i = first; i < first + atOnce; ++i) batch.push_back(dialPair(d->port(), spreadCode(i)));
        // The first failure ends the test: each further one would wait out its time-out.
        for (int i = first; i < first + atOnce; ++i)
            ASSERT_TRUE(meets(batch[i - first], spreadCode(i))) << i << " pairs met before code " << spreadCode(i);
        for (int i = first; i < first + atOnce; ++i)
            ASSERT_TRUE(relaysIntact(batch[i - first], i, 4096)) << "code " << spreadCode(i);
    }

    // The log lines reach the test apart from the clients' replies and may lag behind them, so the
    // total is awaited before the counts of each relay are compared.
    ASSERT_TRUE(eventually([&] { return totalJoins(*d) == pairs; })) << totalJoins(*d);
    for (int i = 0; i < d->relays(); ++i) {
        int senders = d->relay(i).countLines("sender joined pair");
        EXPECT_EQ(d->relay(i).countLines("receiver joined pair"), senders) << "relay " << i;
        // An even share is 1,000 of the 3,000 codes; the limits allow 750 to 1,260.
        EXPECT_GE(senders, pairs * 25 / 100) << "relay " << i;
        EXPECT_LE(senders, pairs * 42 / 100) << "relay " << i;
        std::cout << "relay " << i + 1 << ": " << senders << " of " << pairs << " codes\n";
    }
    // HAProxy's health checks, one a second on each relay, leave no trace in its log.
    for (int i = 0; i < d->relays(); ++i)
        for (const auto& line : d->relay(i).lines())
            EXPECT_TRUE(line.find(" joined pair ") != std::string::npos ||
                        line.find(" relay closed between ") != std::string::npos ||
                        line.find(" plix-relay listening on ") != std::string::npos)
                << line;
}

// Runs in three steps: find each pair's home relay, kill one relay and watch both groups of pairs,
// then dial the same codes again and see where they land.
TEST_F(Deployment, StoppedRelayLosesOnlyItsOwnPairsAndItsCodesMoveToTheSurvivors) {
    constexpr int pairs = 60, stopped = 1;
    std::vector<clientPair> open;
    for (int i = 0; i < pairs; ++i) open.push_back(dialPair(d->port(), spreadCode(i)));
    for (int i = 0; i < pairs; ++i) ASSERT_TRUE(meets(open[i], spreadCode(i))) << spreadCode(i);
    for (int i = 0; i < pairs; ++i) ASSERT_TRUE(relaysIntact(open[i], i, 1024));
    ASSERT_TRUE(eventually([&] { return totalJoins(*d) == pairs; }));
    std::vector<int> home(pairs);
    // A home below 0 must end the test, since home is used as an index into joins further down.
    for (int i = 0; i < pairs; ++i) ASSERT_GE(home[i] = d->relayOf(spreadCode(i)), 0);
    const auto onStopped = std::count(home.begin(), home.end(), stopped);
    // Both groups need at least one pair, or one of the loops below would pass without checking
    // anything.
    ASSERT_GT(onStopped, 0);
    ASSERT_LT(onStopped, pairs);

    d->killRelay(stopped);
    for (int i = 0; i < pairs; ++i) {
        if (home[i] != stopped) continue;
        EXPECT_TRUE(open[i].sender.waitClosed(5s)) << spreadCode(i);
        EXPECT_TRUE(open[i].receiver.waitClosed(5s)) << spreadCode(i);
    }
    // HAProxy must have taken the relay out before the codes are dialled again, or it could still
    // pick the dead one. Its server names count from 1, so index 1 is "relay2".
    ASSERT_NE(d->haproxy().waitForLine("Server relays/relay" + std::to_string(stopped + 1) + " is DOWN", 10s), "")
        << d->haproxy().logText();
    for (int i = 0; i < pairs; ++i) {
        if (home[i] == stopped) continue;
        // These are the connections opened before the kill, so the bytes show that the survivors'
        // pairs were never cut.
        ASSERT_TRUE(relaysIntact(open[i], 1000 + i, 200'000)) << spreadCode(i);
    }

    // The same codes again: a survivor keeps its own, the stopped relay's go to the survivors.
    std::vector<clientPair> again;
    // The surviving pairs in open are still connected, so this also shows that a code can be used
    // again while an earlier pair under it is relaying.
    for (int i = 0; i < pairs; ++i) again.push_back(dialPair(d->port(), spreadCode(i)));
    for (int i = 0; i < pairs; ++i) ASSERT_TRUE(meets(again[i], spreadCode(i))) << spreadCode(i);
    for (int i = 0; i < pairs; ++i) ASSERT_TRUE(relaysIntact(again[i], 2000 + i, 1024)) << spreadCode(i);
    // 60 joins from the first round and 60 from the second, the killed relay's old lines included.
    ASSERT_TRUE(eventually([&] { return totalJoins(*d) == 2 * pairs; }));
    for (int i = 0; i < pairs; ++i) {
        auto joins = d->joins("sender", spreadCode(i));
        if (home[i] == stopped) {
            // A total of 2 with 1 on the stopped relay, from before the kill, leaves exactly one
            // join for a survivor.
            EXPECT_EQ(std::accumulate(joins.begin(), joins.end(), 0), 2) << spreadCode(i);
            EXPECT_EQ(joins[stopped], 1) << spreadCode(i);
        } else {
            // Both rounds landed on the same relay, so losing a neighbour did not move this code.
            EXPECT_EQ(joins[home[i]], 2) << spreadCode(i);
        }
    }
}

TEST_F(Deployment, RelaysLogTheClientsAddressFromTheProxyHeaderAndRefuseOneFromAClient) {
    auto p = dialPair(d->port(), "123456");
    ASSERT_TRUE(meets(p, "123456"));
    // The ports are read while the sockets are open, for comparison with the addresses in the logs
    // after the close.
    const std::string sender = "127.0.0.1:" + std::to_string(p.sender.localPort());
    const std::string receiver = "127.0.0.1:" + std::to_string(p.receiver.localPort());
    // Closing both clients ends the relay, without which the "relay closed" line awaited below
    // would not be written.
    p.sender.close();
    p.receiver.close();

    // HAProxy logs each client and its own address towards the relay:
    // "<client> -> 127.0.0.2:<port> relays/relay<n> code=123456 ...".
    const std::string line = d->haproxy().waitForLineWithAll({" " + sender + " -> 127.0.0.2:", " code=123456 "});
    const std::string server = " relays/relay";
    ASSERT_NE(line.find(server), std::string::npos) << d->haproxy().logText();
    // "relays/relay2" gives 2 and so index 1. If no digits follow, atoi gives 0 and the index of
    // -1 is caught by the next check.
    const int relay = std::atoi(line.c_str() + line.find(server) + server.size()) - 1;
    ASSERT_GE(relay, 0);
    ASSERT_LT(relay, d->relays());

    // tail is captured by value because the returned lambda outlives the call. Matching at the end
    // of the line compares the whole port, so 5123 cannot match a line that ends in 51234.
    auto endsWith = [](const std::string& tail) { return [tail](std::string_view l) { return l.ends_with(tail); }; };
    EXPECT_NE(d->relay(relay).waitForLineWhere(endsWith("sender joined pair 123456 from " + sender)), "");
    EXPECT_NE(d->relay(relay).waitForLineWhere(endsWith("receiver joined pair 123456 from " + receiver)), "");
    EXPECT_NE(d->relay(relay).waitForLineWhere(endsWith("relay closed between " + sender + " and " + receiver)), "")
        << d->relay(relay).stderrText();

    // A client is no trusted proxy: its header is an invalid hello.
    client spoofer("127.0.0.1", d->relayPort(relay));
    spoofer.send(proxyFor("198.51.100.7", 51532, "10.0.0.11", 11883) + hello("sender", "654321", ""));
    EXPECT_EQ(spoofer.readLine(), errorLine("invalid hello json"));
    EXPECT_EQ(d->relay(relay).countLines("654321"), 0);
}

TEST_F(Deployment, SilentClientIsClosedAtTheHelloLimitWhileAWaitingPartyStays) {
    // Taken before the dial, so the measured time cannot come out shorter than the limit being
    // tested.
    const auto start = std::chrono::steady_clock::now();
    client silent("127.0.0.1", d->port());
    client waiting("127.0.0.1", d->port());
    waiting.send(hello("sender", "654321", "w"));

    EXPECT_TRUE(silent.waitClosed(15s));
    const auto closedAfter = std::chrono::steady_clock::now() - start;
    EXPECT_GE(closedAfter, 9500ms);
    // The upper bound stays below HAProxy's 12 s time-outs, so a close by one of those would fail
    // here.
    EXPECT_LE(closedAfter, 11500ms);
    // Past HAProxy's client and server time-outs (12 s), which end with the hello.
    const auto left = start + 13s - std::chrono::steady_clock::now();
    // Waits out the rest of 13 s from the start: after a close at 10 s that is about 3 s more.
    EXPECT_TRUE(waiting.staysSilent(std::chrono::duration_cast<std::chrono::milliseconds>(left)));
    client late("127.0.0.1", d->port());
    late.send(hello("receiver", "654321", "l"));
    EXPECT_EQ(waiting.readLine(), pairedLine("654321", "l"));
    EXPECT_EQ(late.readLine(), pairedLine("654321", "w"));
    // A relay logs this error when a connection ends without a whole hello, so a count of 0 shows
    // that the silent client never became a relay's concern.
    for (int i = 0; i < d->relays(); ++i) EXPECT_EQ(d->relay(i).countLines("hello read error"), 0);
}

}  // namespace
}  // namespace plix::test
