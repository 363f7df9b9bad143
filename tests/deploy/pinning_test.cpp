// A code's pin through relays coming and going: the partner of a waiting
// party follows the party's relay, whatever the front thinks of the relays
// by then, and a drained relay pairs its waiting parties but takes no new
// code.
#include "deploy/deployment.hpp"
#include "deploy/pairs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <numeric>
#include <sstream>

namespace plix::test {
namespace {

using namespace std::chrono_literals;

constexpr int codes = 60;

// The fields of relay's row in the output of "relays show": state, pinned, waiting, paired.
std::vector<std::string> rowOf(const std::string& shown, const std::string& relay) {
    std::istringstream lines(shown);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::vector<std::string> row;
        for (std::string f; fields >> f;) row.push_back(f);
        if (row.size() == 5 && row[0] == relay) return {row.begin() + 1, row.end()};
    }
    return {};
}

// Pairs every code once and closes the pairs; the relay each code met on.
std::vector<int> homesOf(deployment& d, int firstCode) {
    std::vector<int> home;
    for (int i = firstCode; i < firstCode + codes; ++i) {
        auto p = dialPair(d.port(), spreadCode(i));
        EXPECT_TRUE(meets(p, spreadCode(i))) << spreadCode(i);
        EXPECT_TRUE(eventually([&] { return d.relayOf(spreadCode(i)) >= 0; })) << spreadCode(i);
        home.push_back(d.relayOf(spreadCode(i)));
    }
    return home;
}

// Senders of the codes whose home is relay, each waiting on some relay.
std::vector<client> waitingSenders(deployment& d, const std::vector<int>& home, int relay, int firstCode,
                                   std::vector<std::string>& waitingCodes) {
    std::vector<client> senders;
    for (int i = 0; i < codes; ++i) {
        if (home[i] != relay) continue;
        const std::string code = spreadCode(firstCode + i);
        senders.emplace_back("127.0.0.1", d.port());
        senders.back().send(hello("sender", code, "s" + code));
        waitingCodes.push_back(code);
    }
    return senders;
}

// How many of the waiting senders' partners meet them.
int partnersMet(deployment& d, std::vector<client>& senders, const std::vector<std::string>& waitingCodes) {
    int met = 0;
    std::vector<client> receivers;
    for (const auto& code : waitingCodes) {
        receivers.emplace_back("127.0.0.1", d.port());
        receivers.back().send(hello("receiver", code, "r" + code));
    }
    for (std::size_t i = 0; i < senders.size(); ++i) {
        const std::string& code = waitingCodes[i];
        bool told = receivers[i].readLine(2s) == pairedLine(code, "s" + code);
        met += senders[i].readLine(2s) == pairedLine(code, "r" + code) && told;
    }
    return met;
}

TEST_F(Deployment, PartiesWaitingAcrossARelaysReturnMeetTheirPartners) {
    constexpr int stopped = 1;
    const auto home = homesOf(*d, 0);
    d->killRelay(stopped);
    ASSERT_NE(d->haproxy().waitForLine("Server relays/relay2 is DOWN", 10s), "") << d->haproxy().logText();

    // The stopped relay's codes wait elsewhere, and pin there.
    std::vector<std::string> waitingCodes;
    auto senders = waitingSenders(*d, home, stopped, 0, waitingCodes);
    ASSERT_GT(senders.size(), 0u);
    for (const auto& code : waitingCodes) {
        ASSERT_TRUE(eventually([&] {
            const auto joins = d->joins("sender", code);
            return std::accumulate(joins.begin(), joins.end(), 0) == 2 && joins[stopped] == 1;
        })) << code;
    }

    ASSERT_TRUE(d->restartRelay(stopped));
    ASSERT_NE(d->haproxy().waitForLine("Server relays/relay2 is UP", 10s), "") << d->haproxy().logText();
    const int met = partnersMet(*d, senders, waitingCodes);
    std::cout << met << " of " << senders.size() << " pairs waiting across the relay's return met\n";
    EXPECT_EQ(met, static_cast<int>(senders.size()));
}

TEST_F(Deployment, DrainedRelayPairsItsWaitingPartiesTakesNoNewCodeAndComesBackAfterAnUpgrade) {
    constexpr int drained = 0;
    const auto home = homesOf(*d, 0);
    std::vector<std::string> waitingCodes;
    auto senders = waitingSenders(*d, home, drained, 0, waitingCodes);
    ASSERT_GT(senders.size(), 0u);
    for (const auto& code : waitingCodes)
        ASSERT_TRUE(eventually([&] { return d->joins("sender", code)[drained] == 2; }));

    auto drain = d->relaysTool({"drain", "1"});
    ASSERT_EQ(drain.status, 0) << drain.output;
    auto shown = d->relaysTool({"show"});
    ASSERT_EQ(shown.status, 0) << shown.output;
    std::cout << shown.output;
    const auto row = rowOf(shown.output, "relay1");
    ASSERT_EQ(row.size(), 4u) << shown.output;
    EXPECT_EQ(row[0], "DRAIN");
    EXPECT_GE(std::stoul(row[1]), waitingCodes.size());  // every code met on it is pinned there
    EXPECT_EQ(row[2], std::to_string(waitingCodes.size()));
    EXPECT_EQ(row[3], "0");

    // New codes, the drained relay's share included, go elsewhere.
    const auto fresh = homesOf(*d, codes);
    EXPECT_EQ(std::count(fresh.begin(), fresh.end(), drained), 0);
    EXPECT_EQ(partnersMet(*d, senders, waitingCodes), static_cast<int>(senders.size()));
    // The relay logs from a thread of its own: its line may come after the notices.
    for (const auto& code : waitingCodes)
        EXPECT_TRUE(eventually([&] { return d->joins("receiver", code)[drained] == 2; })) << code;

    // The upgrade: stopped once nothing waits on it, started again, back in.
    senders.clear();
    d->killRelay(drained);
    ASSERT_NE(d->haproxy().waitForLine("Server relays/relay1 is DOWN", 10s), "") << d->haproxy().logText();
    ASSERT_TRUE(d->restartRelay(drained));
    ASSERT_NE(d->haproxy().waitForLine("Server relays/relay1 is UP", 10s), "") << d->haproxy().logText();
    auto ready = d->relaysTool({"ready", "relay1"});
    ASSERT_EQ(ready.status, 0) << ready.output;
    EXPECT_EQ(rowOf(d->relaysTool({"show"}).output, "relay1").at(0), "UP");
    const auto again = homesOf(*d, 2 * codes);
    EXPECT_GT(std::count(again.begin(), again.end(), drained), 0);
}

TEST_F(Deployment, RelaysToolRefusesAnUnknownRelay) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"drain", "relay9"}, {"ready", "x"}, {"stop", "1"}}) {
        auto result = d->relaysTool(args);
        EXPECT_NE(result.status, 0) << args[0] << " " << args[1] << ": " << result.output;
    }
    const auto row = rowOf(d->relaysTool({"show"}).output, "relay3");
    ASSERT_EQ(row.size(), 4u);
    EXPECT_EQ(row[0], "UP");
}

}  // namespace
}  // namespace plix::test
