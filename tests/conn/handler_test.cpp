#include "conn/handler.hpp"

#include "support/inproc.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace plix {
namespace {

using namespace std::chrono_literals;

using test::errorLine;
using test::hello;
constexpr auto paired = test::pairedLine;

class HandlerTest : public ::testing::Test {
protected:
    explicit HandlerTest(steadyClock::duration codeTTL = 10s, connLimits limits = {}) : context(codeTTL, limits) {}

    // The entries still waiting hold timers, which must go before io does.
    void TearDown() override { context.globalReg.sweep(steadyClock::time_point::max()); }

    test::stderrCapture log;
    serverContext context;  // declared before io: relays may still use its pipes as a case ends
    test::ioThreads io;
    test::inprocServer server{io.context(), context};
};

TEST_F(HandlerTest, PairsInEitherOrderAndRelaysUntilBothEnd) {
    for (bool senderFirst : {true, false}) {
        auto sender = server.dial();
        auto receiver = server.dial();
        auto& first = senderFirst ? sender : receiver;
        auto& second = senderFirst ? receiver : sender;
        first->send(senderFirst ? hello("sender", "123456", "dev-s") : hello("receiver", "123456", "dev-r"));
        ASSERT_TRUE(log.waitFor(senderFirst ? "sender joined pair 123456" : "receiver joined pair 123456"));
        second->send(senderFirst ? hello("receiver", "123456", "dev-r") : hello("sender", "123456", "dev-s"));

        EXPECT_EQ(sender->readLine(), paired("123456", "dev-r"));
        EXPECT_EQ(receiver->readLine(), paired("123456", "dev-s"));
        test::expectRelaysBothWays(*sender, *receiver);

        sender->shutdownWrite();
        receiver->shutdownWrite();
        EXPECT_TRUE(sender->waitClosed());
        EXPECT_TRUE(receiver->waitClosed());
    }
    EXPECT_EQ(log.count("relay closed between 127.0.0.1:"), 2);
}

TEST_F(HandlerTest, JoinLineNamesRoleCodeAndAddress) {
    auto c = server.dial();
    c->send(hello("receiver", "000000", ""));
    ASSERT_TRUE(log.waitFor("joined pair"));
    EXPECT_TRUE(std::regex_search(
        log.text(),
        std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d receiver joined pair 000000 from 127\.0\.0\.1:\d+\n)")));
}

TEST_F(HandlerTest, BadHellosGetTheirErrorAndAreClosed) {
    // Each hello and its LF on one line:
    // clang-format off
    struct {
        std::string line, reply;
    } cases[] = {
        {"hello\n", errorLine("invalid hello json")},
        {"\n", errorLine("invalid hello json")},
        {R"({"role":"sender","code":123456})" "\n", errorLine("invalid hello json")},
        {R"({"role":"SENDER","code":"123456"})" "\n", errorLine("role must be sender or receiver")},
        {"null\n", errorLine("role must be sender or receiver")},
        {R"({"role":"x","code":"12"})" "\n", errorLine("role must be sender or receiver")},
        {R"({"role":"sender","code":"12345"})" "\n", errorLine("code must be 6 digits")},
        {R"({"role":"receiver"})" "\n", errorLine("code must be 6 digits")},
    };
    // clang-format on
    for (const auto& c : cases) {
        auto conn = server.dial();
        conn->send(c.line);
        EXPECT_EQ(conn->readLine(), c.reply) << c.line;
        EXPECT_TRUE(conn->waitClosed()) << c.line;
    }
    EXPECT_EQ(log.count("joined"), 0);
}

TEST_F(HandlerTest, TrimmedHelloWithCrLfAndFoldedKeysIsAccepted) {
    auto s = server.dial();
    s->send(" \t{\"ROLE\":\"sender\",\"Code\":\"654321\"} \r\n");
    ASSERT_TRUE(log.waitFor("sender joined pair 654321"));
    auto r = server.dial();
    r->send(hello("receiver", "654321", "r"));
    EXPECT_EQ(s->readLine(), paired("654321", "r"));
    EXPECT_EQ(r->readLine(), paired("654321", ""));
}

TEST_F(HandlerTest, HelloThatNeverEndsIsDroppedWithoutReply) {
    struct {
        std::string bytes, logged;
    } cases[] = {
        {R"({"role":"sender","code":"123456"})", "hello read error: EOF"},  // no LF before end of stream
        {std::string(70000, ' '), "hello read error: hello line too long"},  // bounded memory
    };
    for (const auto& c : cases) {
        auto conn = server.dial();
        conn->send(c.bytes);
        conn->shutdownWrite();
        EXPECT_TRUE(log.waitFor(c.logged)) << c.logged;
        EXPECT_EQ(conn->readLine(), "");
        EXPECT_TRUE(conn->waitClosed());
    }
}

TEST_F(HandlerTest, HelloTrickledByteByByteIsAccepted) {
    auto conn = server.dial();
    for (char ch : hello("sender", "123456", "slow")) {
        conn->send(std::string(1, ch));
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(log.waitFor("sender joined pair 123456"));
}

TEST_F(HandlerTest, DuplicateRoleIsRefusedAndTheWaiterStillPairs) {
    auto first = server.dial();
    first->send(hello("sender", "123456", "one"));
    // "joined" is logged before the registry takes the hello: wait for its entry.
    ASSERT_TRUE(test::eventually([&] { return context.globalReg.pendingCount() == 1; }));
    auto dup = server.dial();
    dup->send(hello("sender", "123456", "two"));
    EXPECT_EQ(dup->readLine(), errorLine("sender already joined code 123456"));
    EXPECT_TRUE(dup->waitClosed());

    auto r = server.dial();
    r->send(hello("receiver", "123456", "r"));
    EXPECT_EQ(first->readLine(), paired("123456", "r"));
    EXPECT_EQ(r->readLine(), paired("123456", "one"));
}

TEST_F(HandlerTest, BytesSentRightAfterTheHelloAreRelayedAfterTheNotice) {
    auto s = server.dial();
    s->send(hello("sender", "777777", "s") + "early from sender");
    ASSERT_TRUE(log.waitFor("sender joined pair 777777"));
    auto r = server.dial();
    r->send(hello("receiver", "777777", "r") + "early from receiver");

    EXPECT_EQ(s->readLine(), paired("777777", "r"));  // the waiting client's notice comes first
    EXPECT_EQ(s->readExactly(19), "early from receiver");
    EXPECT_EQ(r->readLine(), paired("777777", "s"));
    EXPECT_EQ(r->readExactly(17), "early from sender");
    s->send("later");
    EXPECT_EQ(r->readExactly(5), "later");
}

TEST_F(HandlerTest, PeerResetMidRelayEndsThePair) {
    auto s = server.dial();
    s->send(hello("sender", "313131", ""));
    ASSERT_TRUE(log.waitFor("joined pair 313131"));
    auto r = server.dial();
    r->send(hello("receiver", "313131", ""));
    ASSERT_EQ(s->readLine(), paired("313131", ""));
    ASSERT_EQ(r->readLine(), paired("313131", ""));
    s->resetClose();
    r->send("into the void");
    EXPECT_TRUE(r->waitClosed());
    EXPECT_TRUE(log.waitFor("relay closed between"));
}

// A waiting party whose client hangs up is not noticed until it is written
// to: it keeps its role until its expiry, and a partner that comes is paired
// with it, as clients expect of the relay.
TEST_F(HandlerTest, WaiterThatHungUpKeepsItsRoleAndIsPairedWithTheNextPartner) {
    auto gone = server.dial();
    gone->send(hello("sender", "401401", "gone"));
    ASSERT_TRUE(test::eventually([&] { return context.globalReg.pendingCount() == 1; }));
    gone->close();
    auto again = server.dial();
    again->send(hello("sender", "401401", "again"));
    EXPECT_EQ(again->readLine(), errorLine("sender already joined code 401401"));
    auto partner = server.dial();
    partner->send(hello("receiver", "401401", "p"));
    EXPECT_EQ(partner->readLine(), paired("401401", "gone"));
}

// The waiting party's client resets before its partner comes, so its notice
// fails: the partner, told "paired" already, is closed, never left in a relay
// with a closed connection at its other end.
TEST_F(HandlerTest, WaiterWhoseNoticeFailsTakesItsPartnerDownWithoutARelay) {
    for (bool senderWaits : {true, false}) {
        auto waiter = server.dial();
        waiter->send(hello(senderWaits ? "sender" : "receiver", "402402", "w"));
        ASSERT_TRUE(test::eventually([&] { return context.globalReg.pendingCount() == 1; }));
        waiter->resetClose();
        std::this_thread::sleep_for(50ms);  // the reset reaches the server's socket
        auto partner = server.dial();
        partner->send(hello(senderWaits ? "receiver" : "sender", "402402", "p"));
        EXPECT_EQ(partner->readLine(), paired("402402", "w"));
        EXPECT_TRUE(partner->waitClosed(2s));
    }
    EXPECT_EQ(log.count("paired write error"), 2);
    EXPECT_EQ(log.count("relay closed"), 0);
}

class ShortLimits : public HandlerTest {
protected:
    ShortLimits() : HandlerTest(150ms, connLimits{.hello = 300ms}) {}
};

// The limit is on the whole line: bytes that keep trickling in do not extend it.
TEST_F(ShortLimits, HelloMustArriveWholeWithinItsLimit) {
    auto c = server.dial();
    const auto start = std::chrono::steady_clock::now();
    for (char ch : std::string(R"({"role":"sender","code":"1)")) {
        if (!c->sendUpTo(std::string(1, ch), 100ms)) break;
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(c->waitClosed(2s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_TRUE(log.waitFor("hello read error: read tcp 127.0.0.1:" + std::to_string(server.port()) + "->"));
    EXPECT_TRUE(log.waitFor(": i/o timeout"));
}

TEST_F(ShortLimits, LoneClientIsToldOfTheTimeoutThenClosed) {
    auto c = server.dial();
    c->send(hello("receiver", "424242", ""));
    EXPECT_EQ(c->readLine(2s), errorLine("pairing timeout for code 424242"));
    EXPECT_TRUE(c->waitClosed());
    EXPECT_EQ(log.count("pair 424242 expired"), 1);
}

// The sweep finds the entry expired while the waiter's own time-out has fired
// but not yet run: the client is still told why it is closed.
TEST_F(ShortLimits, SweepThatBeatsTheWaitersTimeOutStillHasTheClientTold) {
    context.globalReg.setTimeUpHook([&](const std::string&) { context.globalReg.sweep(steadyClock::now()); });
    auto c = server.dial();
    c->send(hello("sender", "404404", ""));
    EXPECT_EQ(c->readLine(2s), errorLine("pairing timeout for code 404404"));
    EXPECT_TRUE(c->waitClosed());
    EXPECT_EQ(log.count("pair 404404 expired"), 1);
}

}  // namespace
}  // namespace plix
