// What the handler, the registry and the relay count, run in-process with
// short limits: every outcome of a hello, the waiting parties, the relayed
// pairs and their bytes.
#include "conn/server_context.hpp"
#include "metrics/counters.hpp"
#include "support/inproc.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <variant>
#include <vector>

namespace plix {
namespace {

using namespace std::chrono_literals;
using metrics::slot;
using test::errorLine;
using test::hello;

class CountedTest : public ::testing::Test {
protected:
    void TearDown() override { context.globalReg.sweep(steadyClock::time_point::max()); }

    // Waits until each slot has moved by its count from `before`, and no
    // other hello outcome has moved.
    void expectCounted(const metrics::totals& before, const std::map<slot, std::int64_t>& moves) {
        auto moved = [&](slot s) {
            return static_cast<std::int64_t>(metrics::value(metrics::sum(), s) - metrics::value(before, s));
        };
        EXPECT_TRUE(test::eventually([&] {
            for (const auto& [s, n] : moves)
                if (moved(s) != n) return false;
            return true;
        }));
        for (const auto& [s, n] : moves) EXPECT_EQ(moved(s), n) << "slot " << int(s);
        for (int s = int(slot::helloPaired); s <= int(slot::helloFailed); ++s)
            if (!moves.contains(slot(s))) {
                EXPECT_EQ(moved(slot(s)), 0) << "slot " << s;
            }
    }

    // What a client does, and then sees, and the one hello outcome it moves.
    struct refusal {
        const char* what;
        std::function<void(test::client&)> act;
        slot counted;
    };
    void expectEachCounted(const std::vector<refusal>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const auto before = metrics::sum();
            auto conn = server.dial();
            c.act(*conn);
            expectCounted(before, {{c.counted, 1}, {slot::connectionsAccepted, 0}});  // in-process: no accept loop
        }
    }

    test::stderrCapture log;
    serverContext context{150ms, connLimits{.hello = 300ms}};  // before io: relays may still use its pipes
    test::ioThreads io;
    test::inprocServer server{io.context(), context};
};

TEST_F(CountedTest, EveryRefusedOrUnfinishedHello) {
    expectEachCounted({
        {"not json", [](test::client& c) {
             c.send("{\"role\":\n");
             EXPECT_EQ(c.readLine(), errorLine("invalid hello json"));
         }, slot::helloInvalidJson},
        {"bad role", [](test::client& c) {
             c.send(hello("nobody", "123456", ""));
             EXPECT_EQ(c.readLine(), errorLine("role must be sender or receiver"));
         }, slot::helloBadRole},
        {"bad code", [](test::client& c) {
             c.send(hello("sender", "12345", ""));
             EXPECT_EQ(c.readLine(), errorLine("code must be 6 digits"));
         }, slot::helloBadCode},
        {"silence", [](test::client& c) { EXPECT_TRUE(c.waitClosed(2s)); }, slot::helloTimeout},
        {"cut short", [](test::client& c) {
             c.send("{\"role\"");
             c.shutdownWrite();
             EXPECT_TRUE(c.waitClosed());
         }, slot::helloFailed},
    });
}

// Behind a trusted proxy, a header that is not one is refused as an invalid
// hello, and one cut short fails as a hello cut short.
TEST_F(CountedTest, ProxyHeaderRefusedOrCutShort) {
    context.proxies = std::get<trustedProxies>(trustedProxies::parse("127.0.0.1"));
    expectEachCounted({
        {"no header", [](test::client& c) {
             c.send(hello("sender", "123456", ""));
             EXPECT_EQ(c.readLine(), errorLine("invalid hello json"));
         }, slot::helloInvalidJson},
        {"cut short", [](test::client& c) {
             c.send(std::string_view("\r\n\r\n\0\r", 6));  // the start of the signature
             c.shutdownWrite();
             EXPECT_TRUE(c.waitClosed());
         }, slot::helloFailed},
    });
}

// A code whose first party waits in vain expires; a second party of the
// same role is refused meanwhile; the waiting count goes back to 0.
TEST_F(CountedTest, RoleTakenAndPairingTimeout) {
    const auto before = metrics::sum();
    auto first = server.dial(), second = server.dial();
    first->send(hello("sender", "555555", ""));
    ASSERT_TRUE(log.waitFor("sender joined pair 555555"));
    EXPECT_TRUE(test::eventually([&] { return metrics::gauge(metrics::sum(), slot::partiesWaiting) ==
                                              metrics::gauge(before, slot::partiesWaiting) + 1; }));
    second->send(hello("sender", "555555", ""));
    EXPECT_EQ(second->readLine(), errorLine("sender already joined code 555555"));
    EXPECT_EQ(first->readLine(2s), errorLine("pairing timeout for code 555555"));
    expectCounted(before, {{slot::helloRoleTaken, 1},
                           {slot::helloPairingTimeout, 1},
                           {slot::codesExpired, 1},
                           {slot::partiesWaiting, 0},
                           {slot::pairingWaitCount, 0}});
}

// The sweep's expiry counts as one and ends the wait as well.
TEST_F(CountedTest, SweptCodeCountsAsExpired) {
    const auto before = metrics::sum();
    auto lone = server.dial();
    lone->send(hello("receiver", "777777", ""));
    ASSERT_TRUE(log.waitFor("receiver joined pair 777777"));
    context.globalReg.sweep(steadyClock::now() + 1h);
    EXPECT_TRUE(lone->waitClosed(2s));
    expectCounted(before, {{slot::codesExpired, 1}, {slot::partiesWaiting, 0}, {slot::helloPairingTimeout, 1}});
}

TEST_F(CountedTest, PairRelayedWithItsBytesEachWay) {
    const auto before = metrics::sum();
    auto sender = server.dial(), receiver = server.dial();
    sender->send(hello("sender", "246810", "s"));
    ASSERT_TRUE(log.waitFor("sender joined pair 246810"));
    receiver->send(hello("receiver", "246810", "r") + "early");  // bytes right after the hello count too
    ASSERT_EQ(sender->readLine(), test::pairedLine("246810", "r"));
    ASSERT_EQ(receiver->readLine(), test::pairedLine("246810", "s"));
    EXPECT_EQ(sender->readExactly(5), "early");
    test::expectRelaysBothWays(*sender, *receiver);
    expectCounted(before, {{slot::helloPaired, 2}, {slot::pairsRelaying, 1}, {slot::pairingWaitCount, 1}});
    sender->close();
    receiver->close();
    ASSERT_TRUE(log.waitFor("relay closed between"));
    expectCounted(before, {{slot::helloPaired, 2},
                           {slot::pairsRelaying, 0},
                           {slot::pairsRelayed, 1},
                           {slot::bytesSenderToReceiver, 4},
                           {slot::bytesReceiverToSender, 5 + 4},
                           {slot::partiesWaiting, 0},
                           {slot::pairingWaitCount, 1}});
}

}  // namespace
}  // namespace plix
