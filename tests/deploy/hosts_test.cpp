// The sharded deployment across hosts, as an operator runs it: pairs across
// two fronts, a relay that crashes and returns, a front cut from a relay, a
// drain and an upgrade, each with parties waiting across the change. Each
// test prints its figures: pairs intact, failed and split per fault, and the
// time until new pairs succeed.
#include "deploy/hosts.hpp"
#include "deploy/pairs.hpp"
#include "support/proxy_wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <map>

namespace plix::test {
namespace {

using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;

// Client addresses 0 to 39 carry the pairs; 40 to 49 are kept for the
// per-source limits.
constexpr int pairAddresses = 40;

struct dialed {
    std::string code;
    client sender, receiver;
};

enum class outcome { met, failed, split };

// The sender dials front senderFront, then after gap the receiver dials
// receiverFront (or the other way round when receiverFirst).
dialed dialAcross(hosts& h, const std::string& code, int n, int senderFront, int receiverFront,
                  steadyClock::duration gap = 0s, bool receiverFirst = false) {
    auto dialSide = [&](side s) {
        client c = h.dial(s, n % pairAddresses, s == side::sender ? senderFront : receiverFront);
        sendAll(c.fd(), hello(s == side::sender ? "sender" : "receiver", code, (s == side::sender ? "s" : "r") + code));
        return c;
    };
    client first = dialSide(receiverFirst ? side::receiver : side::sender);
    std::this_thread::sleep_for(gap);
    client second = dialSide(receiverFirst ? side::sender : side::receiver);
    return receiverFirst ? dialed{code, std::move(second), std::move(first)}
                         : dialed{code, std::move(first), std::move(second)};
}

// What became of each pair once the fronts and relays have had time to act:
// met (both told), split (both still waiting) or failed (a side closed or refused).
std::vector<outcome> settle(std::vector<dialed>& pairs, std::chrono::milliseconds wait = 1500ms) {
    std::this_thread::sleep_for(wait);
    std::vector<outcome> outcomes;
    for (auto& p : pairs) {
        auto lineOf = [](client& c) { return c.staysSilent(1ms) ? std::string("waiting") : c.readLine(100ms); };
        const std::string s = lineOf(p.sender), r = lineOf(p.receiver);
        if (s == pairedLine(p.code, "r" + p.code) && r == pairedLine(p.code, "s" + p.code)) {
            outcomes.push_back(outcome::met);
        } else if (s == "waiting" && r == "waiting") {
            outcomes.push_back(outcome::split);
        } else {
            outcomes.push_back(outcome::failed);
        }
    }
    return outcomes;
}

struct tally {
    int met = 0, failed = 0, split = 0;
};

tally count(const std::vector<outcome>& outcomes) {
    tally t;
    for (auto o : outcomes) (o == outcome::met ? t.met : o == outcome::split ? t.split : t.failed)++;
    return t;
}

void report(const std::string& what, const tally& t) {
    std::cout << std::left << std::setw(64) << what << " met " << t.met << ", failed " << t.failed << ", split "
              << t.split << "\n";
}

// Codes by the relay their hash leads to with every relay up: each paired
// once through front 0, then every pin cleared on both fronts.
std::vector<std::vector<std::string>> homes(hosts& h, int first, int codes) {
    std::vector<std::vector<std::string>> byRelay(hosts::relays);
    for (int i = first; i < first + codes; ++i) {
        auto p = dialAcross(h, spreadCode(i), i, 0, 0);
        EXPECT_EQ(p.sender.readLine(), pairedLine(spreadCode(i), "r" + spreadCode(i)));
        int relay = -1;
        EXPECT_TRUE(eventually([&] { return (relay = h.relayOf(spreadCode(i))) >= 0; }));
        if (relay >= 0) byRelay[relay].push_back(spreadCode(i));
    }
    // An entry stays while a connection of its code is open, and its last
    // changes may still travel to the other front: cleared until both are empty.
    EXPECT_TRUE(eventually([&] {
        bool empty = true;
        for (int f = 0; f < hosts::fronts; ++f) h.api(f, "clear table relays");
        for (int f = 0; f < hosts::fronts; ++f)
            empty = empty && h.api(f, "show table relays").find(" key=") == std::string::npos;
        return empty;
    })) << h.api(0, "show table relays");
    return byRelay;
}

// Seconds from start until a new pair of a code in codes (taken in turn from
// next) meets across both fronts; trying every 100 ms for at most 10 s.
double untilNewPairsMeet(hosts& h, const std::vector<std::string>& codes, std::size_t& next,
                         steadyClock::time_point start) {
    while (steadyClock::now() - start < 10s && next < codes.size()) {
        std::vector<dialed> attempt;
        attempt.push_back(dialAcross(h, codes[next], static_cast<int>(next), 0, 1));
        ++next;
        if (settle(attempt, 100ms)[0] == outcome::met)
            return std::chrono::duration<double>(steadyClock::now() - start).count();
    }
    return -1;
}

TEST_F(Hosts, PairsMeetAcrossTwoFrontsWithTheirClientsAddressesAndPinsReachTheOtherFrontAtOnce) {
    constexpr int pairs = 200;
    std::vector<dialed> dialedPairs;
    for (int i = 0; i < pairs; ++i) dialedPairs.push_back(dialAcross(*h, spreadCode(i), i, i % 2, 1 - i % 2));
    const auto t = count(settle(dialedPairs, 500ms));
    report("pairs across two fronts", t);
    EXPECT_EQ(t.met, pairs);
    for (int i = 0; i < 20; ++i) {
        clientPair p{std::move(dialedPairs[i].sender), std::move(dialedPairs[i].receiver)};
        EXPECT_TRUE(relaysIntact(p, i, 64 << 10)) << spreadCode(i);
    }
    // The relay names the client, from the front's PROXY header.
    int relay = -1;
    ASSERT_TRUE(eventually([&] { return (relay = h->relayOf(spreadCode(0))) >= 0; }));
    EXPECT_EQ(h->relay(relay).countLines("sender joined pair " + spreadCode(0) + " from " +
                                         h->clientAddress(side::sender, 0) + ":"),
              1)
        << h->relay(relay).logText();
    dialedPairs.clear();

    // A client's own PROXY header, straight to a relay, is an invalid hello.
    client spoofer = h->dialAddress(side::sender, 41, h->relayAddress(0));
    spoofer.send(proxyFor("198.51.100.7", 51532, "10.34.0.11", 11883) + hello("sender", "111111", ""));
    EXPECT_EQ(spoofer.readLine(), errorLine("invalid hello json"));

    // The replication delay: from a pin's arrival in the table of the front
    // its party reached to its arrival in the other front's.
    std::vector<double> delaysUs;
    for (int i = 0; i < 40; ++i) {
        const std::string code = spreadCode(1000 + i), query = "show table relays key " + code;
        client sender = h->dial(side::sender, i, 0);
        sender.send(hello("sender", code, ""));
        // Polled without a pause, each poll one query of the runtime API.
        auto pinnedBy = [&](int f, steadyClock::time_point deadline) {
            while (h->api(f, query).find("key=" + code) == std::string::npos)
                if (steadyClock::now() > deadline) return false;
            return true;
        };
        ASSERT_TRUE(pinnedBy(0, steadyClock::now() + 2s)) << code;
        const auto seen = steadyClock::now();
        ASSERT_TRUE(pinnedBy(1, seen + 2s)) << code;
        delaysUs.push_back(std::chrono::duration<double, std::micro>(steadyClock::now() - seen).count());
    }
    std::sort(delaysUs.begin(), delaysUs.end());
    std::cout << "pin replication delay between fronts, us: median " << delaysUs[delaysUs.size() / 2] << ", max "
              << delaysUs.back() << " (poll resolution one API call)\n";

    // One address over its limit of 20 connections at once is refused while
    // others pair; its connections come 10 at a time, 2 s apart, below its
    // limit of 10 a second (a rate HAProxy estimates over the last two).
    std::vector<client> held;
    for (int i = 0; i < 20; ++i) {
        if (i == 10) std::this_thread::sleep_for(2100ms);
        held.push_back(h->dial(side::sender, 45, 0));
        held.back().send(hello("sender", spreadCode(2000 + i), ""));
    }
    ASSERT_TRUE(eventually([&] {
        int joined = 0;
        for (int r = 0; r < hosts::relays; ++r)
            joined += h->relay(r).countLines(" from " + h->clientAddress(side::sender, 45) + ":");
        return joined == 20;
    }));
    std::this_thread::sleep_for(2100ms);
    client over = h->dial(side::sender, 45, 0);
    EXPECT_TRUE(!over.connected() || !sendAll(over.fd(), "{}\n") || over.readLine(2s) == "");
    std::vector<dialed> others;
    others.push_back(dialAcross(*h, "222222", 46, 0, 1));
    EXPECT_EQ(count(settle(others, 300ms)).met, 1);
}

TEST_F(Hosts, RelayCrashLosesOnlyItsPairsAndPartiesWaitingAcrossItsReturnMeet) {
    const auto byRelay = homes(*h, 0, 160);
    const auto& crashedCodes = byRelay[0];
    ASSERT_GE(crashedCodes.size(), 50u);

    // Pairs relaying on both relays when relay 1 crashes.
    std::vector<dialed> relaying;
    for (int r = 0; r < hosts::relays; ++r)
        for (int i = 0; i < 10; ++i) relaying.push_back(dialAcross(*h, byRelay[r][i], i, 0, 1));
    ASSERT_EQ(count(settle(relaying, 300ms)).met, 20);
    const auto crash = steadyClock::now();
    h->killRelay(0);
    tally crashed;
    for (std::size_t i = 0; i < relaying.size(); ++i) {
        clientPair p{std::move(relaying[i].sender), std::move(relaying[i].receiver)};
        if (i < 10) {
            (p.sender.waitClosed(5s) && p.receiver.waitClosed(5s) ? crashed.failed : crashed.split)++;
        } else {
            (relaysIntact(p, static_cast<unsigned>(i), 4096) ? crashed.met : crashed.failed)++;
        }
    }
    report("relay crash: its 10 pairs and 10 on the other relay", crashed);
    EXPECT_EQ(crashed.met, 10);
    EXPECT_EQ(crashed.failed, 10);

    std::size_t next = 10;
    const double until = untilNewPairsMeet(*h, crashedCodes, next, crash);
    std::cout << "relay crash: new pairs of its codes meet after " << until << " s\n";
    EXPECT_GT(until, 0);

    // Parties waiting on the survivor for the crashed relay's codes, across its return.
    ASSERT_TRUE(h->frontsLogged("Server relays/relay1 is DOWN"));
    std::vector<dialed> waiting;
    std::vector<client> receivers;
    const std::size_t first = next, last = std::min(next + 30, crashedCodes.size());
    for (std::size_t i = first; i < last; ++i) {
        client sender = h->dial(side::sender, static_cast<int>(i), 0);
        sender.send(hello("sender", crashedCodes[i], "s" + crashedCodes[i]));
        waiting.push_back({crashedCodes[i], std::move(sender), client("", 0, connectFailure::allowed)});
    }
    h->startRelay(0);
    ASSERT_TRUE(h->frontsLogged("Server relays/relay1 is UP"));
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        waiting[i].receiver = h->dial(side::receiver, static_cast<int>(i), 1);
        waiting[i].receiver.send(hello("receiver", waiting[i].code, "r" + waiting[i].code));
    }
    const auto across = count(settle(waiting, 500ms));
    report("relay crash: parties waiting across its return", across);
    EXPECT_EQ(across.met, static_cast<int>(waiting.size()));
}

TEST_F(Hosts, FrontCutFromARelaySplitsNoCodeWhoseRelayBothReach) {
    const auto byRelay = homes(*h, 0, 240);
    ASSERT_GE(byRelay[0].size(), 60u);
    ASSERT_GE(byRelay[1].size(), 90u);
    const auto start = steadyClock::now();
    h->cut(0, 1);  // front 1 loses relay 2 both ways; front 2 still reaches both
    ASSERT_NE(h->front(0).waitForLine("Server relays/relay2 is DOWN", 10s), "");
    std::cout << "cut: front 1 sees relay 2 down after "
              << std::chrono::duration<double>(steadyClock::now() - start).count() << " s\n";

    // Senders through the cut-off front and receivers through the other, in both orders.
    std::map<std::string, std::vector<dialed>> groups;
    for (int r = 0; r < hosts::relays; ++r) {
        for (int i = 0; i < 30; ++i) {
            const bool receiverFirst = i % 2 == 1;
            groups[std::string("relay ") + std::to_string(r + 1) + "'s codes, " +
                   (receiverFirst ? "receiver first via front 2" : "sender first via front 1")]
                .push_back(dialAcross(*h, byRelay[r][i], i, 0, 1, 50ms, receiverFirst));
        }
    }
    // The split window: the receiver reaches front 2 a little after the sender reached front 1.
    const std::vector<int> gapsUs = {0, 250, 500, 1000, 2000, 5000};
    std::vector<std::vector<dialed>> windows(gapsUs.size());
    for (std::size_t g = 0; g < gapsUs.size(); ++g)
        for (int i = 0; i < 10; ++i) {
            const std::string& code = byRelay[1][30 + g * 10 + static_cast<std::size_t>(i)];
            windows[g].push_back(dialAcross(*h, code, i, 0, 1, std::chrono::microseconds(gapsUs[g])));
        }
    for (auto& [name, pairs] : groups) {
        const auto t = count(settle(pairs, 300ms));
        report("cut: " + name, t);
        // Relay 1 is up in both fronts' view; relay 2's codes pin to relay 1
        // when their first party comes through the cut-off front.
        const bool bothReach = name.starts_with("relay 1") || name.find("sender first") != std::string::npos;
        if (bothReach) {
            EXPECT_EQ(t.met, static_cast<int>(pairs.size())) << name;
        }
    }
    for (std::size_t g = 0; g < gapsUs.size(); ++g)
        report("cut: relay 2's codes, receiver via front 2 " + std::to_string(gapsUs[g]) + " us after the sender",
               count(settle(windows[g], 1ms)));

    std::this_thread::sleep_until(start + 10s);
    const auto healed = steadyClock::now();
    h->heal(0);
    ASSERT_NE(h->front(0).waitForLine("Server relays/relay2 is UP", 10s), "");
    std::size_t next = 90;
    const double until = untilNewPairsMeet(*h, byRelay[1], next, healed);
    std::cout << "cut healed: front 1 sees relay 2 up and new pairs meet after " << until << " s\n";
    EXPECT_GT(until, 0);
}

TEST_F(Hosts, DrainAndUpgradeOfARelaySplitNoWaitingParty) {
    const auto byRelay = homes(*h, 0, 120);
    const auto& drainedCodes = byRelay[1];
    ASSERT_GE(drainedCodes.size(), 40u);
    std::vector<dialed> waiting;
    for (int i = 0; i < 20; ++i) {
        client sender = h->dial(side::sender, i, 0);
        sender.send(hello("sender", drainedCodes[i], "s" + drainedCodes[i]));
        waiting.push_back({drainedCodes[i], std::move(sender), client("", 0, connectFailure::allowed)});
    }
    ASSERT_TRUE(eventually(
        [&] { return h->relay(1).countLines("sender joined pair") >= 20 + static_cast<int>(drainedCodes.size()); }));
    // Their pins have reached front 2, through which their partners come.
    for (const auto& p : waiting)
        ASSERT_TRUE(eventually([&] {
            return h->api(1, "show table relays key " + p.code).find("server_id=2") != std::string::npos;
        })) << p.code
            << ": " << h->api(1, "show table relays key " + p.code) << h->api(1, "show peers");
    for (int f = 0; f < hosts::fronts; ++f) ASSERT_EQ(h->relaysTool(f, {"drain", "2"}).status, 0);
    const auto shown = h->relaysTool(0, {"show"}).output;
    std::cout << shown;
    EXPECT_NE(shown.find("DRAIN"), std::string::npos);

    for (std::size_t i = 0; i < waiting.size(); ++i) {
        waiting[i].receiver = h->dial(side::receiver, static_cast<int>(i), 1);
        waiting[i].receiver.send(hello("receiver", waiting[i].code, "r" + waiting[i].code));
    }
    // New codes of the drained relay's share go to the other one.
    std::vector<dialed> fresh;
    for (int i = 20; i < 30; ++i) fresh.push_back(dialAcross(*h, drainedCodes[i], i, 1, 0));
    const auto drained = count(settle(waiting, 500ms));
    report("drain: parties waiting on the drained relay", drained);
    EXPECT_EQ(drained.met, 20) << "front 2's pins:\n" << h->api(1, "show table relays") << h->front(1).logText();
    EXPECT_EQ(count(settle(fresh, 1ms)).met, 10);
    for (int i = 20; i < 30; ++i)
        EXPECT_TRUE(eventually([&] { return h->relayOf(drainedCodes[i]) == 0; })) << drainedCodes[i];
    waiting.clear();
    fresh.clear();

    // The upgrade: stopped with nothing waiting, started again, back in.
    h->killRelay(1);
    ASSERT_TRUE(h->frontsLogged("Server relays/relay2 is DOWN"));
    h->startRelay(1);
    ASSERT_TRUE(h->frontsLogged("Server relays/relay2 is UP"));
    for (int f = 0; f < hosts::fronts; ++f) ASSERT_EQ(h->relaysTool(f, {"ready", "relay2"}).status, 0);
    std::vector<dialed> after;
    for (int i = 30; i < 40; ++i) after.push_back(dialAcross(*h, drainedCodes[i], i, 0, 1));
    const auto upgraded = count(settle(after, 300ms));
    report("upgrade: new pairs of the relay's codes once it is back", upgraded);
    EXPECT_EQ(upgraded.met, 10);
    for (int i = 30; i < 40; ++i)
        EXPECT_TRUE(eventually([&] { return h->relayOf(drainedCodes[i]) == 1; })) << drainedCodes[i];
}

}  // namespace
}  // namespace plix::test
