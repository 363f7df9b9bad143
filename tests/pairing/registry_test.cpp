#include "pairing/registry.hpp"

#include "support/inproc.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>
#include <asio/post.hpp>

#include <sys/socket.h>
#include <future>

namespace plix {
namespace {

using namespace std::chrono_literals;
using test::connPair;

class RegistryTest : public ::testing::Test {
protected:
    std::future<joinResult> join(registry& reg, const std::string& code, const std::string& role, const std::string& id,
                                 connPair& c) {
        return asio::co_spawn(c.conn->executor(), reg.registerParty(code, *roleNamed(role), id, c.conn),
                              asio::use_future);
    }

    static void waitPending(registry& reg, std::size_t n) {
        ASSERT_TRUE(test::eventually([&] { return reg.pendingCount() == n; })) << reg.pendingCount();
    }

    test::stderrCapture log;
    test::ioThreads io;
    connPair a = test::makeConnPair(io.context());
    connPair b = test::makeConnPair(io.context());
};

TEST_F(RegistryTest, EitherOrderMatchesWithTheSenderInTheSenderFields) {
    for (bool senderFirst : {true, false}) {
        registry reg(10s);
        auto& first = a;
        auto& second = b;
        auto waiting = join(reg, "123456", senderFirst ? "sender" : "receiver", "dev-a", first);
        waitPending(reg, 1);
        auto completing = join(reg, "123456", senderFirst ? "receiver" : "sender", "dev-b", second).get();
        auto waited = waiting.get();

        ASSERT_TRUE(completing.error.empty());
        ASSERT_TRUE(waited.error.empty());
        EXPECT_TRUE(completing.completed);
        EXPECT_FALSE(waited.completed);
        EXPECT_EQ(completing.pair, waited.pair);
        EXPECT_EQ(completing.role, roleNamed(senderFirst ? "receiver" : "sender"));
        EXPECT_EQ(waited.role, roleNamed(senderFirst ? "sender" : "receiver"));
        const matchedPair& m = *completing.pair;
        EXPECT_EQ(m.SenderConn, senderFirst ? first.conn : second.conn);
        EXPECT_EQ(m.ReceiverConn, senderFirst ? second.conn : first.conn);
        EXPECT_EQ(m.SenderID, senderFirst ? "dev-a" : "dev-b");
        EXPECT_EQ(m.ReceiverID, senderFirst ? "dev-b" : "dev-a");
        EXPECT_EQ(reg.pendingCount(), 0u);
    }
}

TEST_F(RegistryTest, DuplicateRoleIsRefusedWithoutDisturbingTheWaiter) {
    for (std::string role : {"sender", "receiver"}) {
        registry reg(10s);
        auto waiting = join(reg, "000042", role, "first", a);
        waitPending(reg, 1);
        connPair dup = test::makeConnPair(io.context());
        auto refused = join(reg, "000042", role, "second", dup).get();
        EXPECT_EQ(refused.error, role + " already joined code 000042");
        EXPECT_FALSE(refused.pair);
        EXPECT_FALSE(refused.role);
        EXPECT_FALSE(dup.conn->closed());

        auto other = join(reg, "000042", role == "sender" ? "receiver" : "sender", "", b).get();
        ASSERT_TRUE(other.completed);
        auto waited = waiting.get();
        EXPECT_EQ(waited.pair, other.pair);
        EXPECT_EQ(role == "sender" ? waited.pair->SenderID : waited.pair->ReceiverID, "first");
        EXPECT_EQ(role == "sender" ? other.pair->ReceiverID : other.pair->SenderID, "");
    }
}

TEST_F(RegistryTest, LoneWaiterTimesOutAtItsExpiryAndKeepsItsConnection) {
    registry reg(150ms);
    auto start = steadyClock::now();
    auto result = join(reg, "123456", "sender", "x", a).get();
    EXPECT_GE(steadyClock::now() - start, 150ms);
    EXPECT_EQ(result.error, "pairing timeout for code 123456");
    EXPECT_FALSE(result.pair);
    EXPECT_FALSE(a.conn->closed());  // its handler tells the client, then closes
    EXPECT_EQ(reg.pendingCount(), 0u);
    EXPECT_EQ(log.count("pair 123456 expired"), 1);
}

// The sweep wakes the waiter of an entry it drops, long before the waiter's
// own timer would: the waiter returns its time-out at once, and its
// connection is left open for its handler to tell the client.
TEST_F(RegistryTest, SweepDropsOnlyEntriesStrictlyPastTheirExpiryAndWakesTheirWaiters) {
    registry reg(10s);
    auto before = steadyClock::now();
    auto waiting = join(reg, "654321", "receiver", "x", a);
    waitPending(reg, 1);
    auto after = steadyClock::now();

    reg.sweep(before + 10s);  // not later than the expiry
    EXPECT_EQ(reg.pendingCount(), 1u);
    EXPECT_EQ(log.count("expired"), 0);

    reg.sweep(after + 10s + 1ms);
    EXPECT_EQ(reg.pendingCount(), 0u);
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    auto result = waiting.get();
    EXPECT_EQ(result.error, "pairing timeout for code 654321");
    EXPECT_FALSE(result.pair);
    EXPECT_FALSE(a.conn->closed());
    EXPECT_EQ(log.count("pair 654321 expired"), 1);  // the waiter found nothing left to drop
}

TEST_F(RegistryTest, EmptySweepLogsNothing) {
    registry reg(1ms);
    reg.sweep(steadyClock::now() + 1h);
    EXPECT_EQ(log.count("expired"), 0);
}

TEST_F(RegistryTest, MatchedCodeIsFreeAtOnce) {
    registry reg(10s);
    auto w = join(reg, "111111", "sender", "", a);
    waitPending(reg, 1);
    join(reg, "111111", "receiver", "", b).get();
    w.get();

    connPair c = test::makeConnPair(io.context());
    auto again = join(reg, "111111", "sender", "new", c);
    waitPending(reg, 1);
    connPair d = test::makeConnPair(io.context());
    auto done = join(reg, "111111", "receiver", "", d).get();
    EXPECT_EQ(done.pair->SenderID, "new");
    again.get();
}

// The waiter's strand is kept busy past the expiry while the partner arrives,
// so that both the hand-over and the expiry are ready when the waiter looks.
TEST_F(RegistryTest, MatchWinsOverAnExpiryReadyAtTheSameTime) {
    registry reg(50ms);
    auto waiting = join(reg, "222222", "sender", "", a);
    waitPending(reg, 1);
    std::promise<void> blocked;
    asio::post(a.conn->executor(), [&] {
        blocked.set_value();
        std::this_thread::sleep_for(200ms);
    });
    blocked.get_future().wait();
    std::this_thread::sleep_for(100ms);  // past the expiry, waiter still parked
    auto completing = join(reg, "222222", "receiver", "", b).get();
    ASSERT_TRUE(completing.completed);
    auto waited = waiting.get();
    EXPECT_TRUE(waited.error.empty());
    EXPECT_EQ(waited.pair, completing.pair);
    EXPECT_EQ(log.count("expired"), 0);
}

// The partner arrives at the last moment: the waiter's time has run out and it
// is about to decide. Whatever it decides, both ends of the pair must end and
// both connections close; here the match, which came first, wins.
TEST_F(RegistryTest, PartnerArrivingAsTheWaiterTimesOutIsPairedAndBothEnd) {
    serverContext context(200ms);
    test::ioThreads serverIo;  // stopped before the context goes
    registry& reg = context.globalReg;
    test::inprocServer server(serverIo.context(), context);
    std::promise<std::unique_ptr<test::client>> partnerJoined;
    reg.setTimeUpHook([&](const std::string& code) {
        auto partner = server.dial();
        partner->send(test::hello("receiver", code, "late"));
        test::eventually([&] { return reg.pendingCount() == 0; });
        partnerJoined.set_value(std::move(partner));
    });

    auto waiter = server.dial();
    waiter->send(test::hello("sender", "333333", "early"));
    auto joined = partnerJoined.get_future();
    ASSERT_EQ(joined.wait_for(5s), std::future_status::ready);
    auto partner = joined.get();

    EXPECT_EQ(waiter->readLine(), test::pairedLine("333333", "late"));
    EXPECT_EQ(partner->readLine(), test::pairedLine("333333", "early"));
    test::expectRelaysBothWays(*waiter, *partner);
    waiter->close();
    partner->close();
    EXPECT_TRUE(log.waitFor("relay closed between"));
    EXPECT_EQ(log.count("expired"), 0);
    EXPECT_EQ(reg.pendingCount(), 0u);
}

}  // namespace
}  // namespace plix
