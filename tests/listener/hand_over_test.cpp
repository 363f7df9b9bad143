// The server's threads as main runs them: one event loop per thread, the
// real accept loop, and the hand-over that brings both parties of a pair onto
// the waiting party's loop.
#include "listener/accept_loop.hpp"
#include "listener/listener.hpp"
#include "platform/io_context_pool.hpp"

#include "support/inproc.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <future>
#include <thread>
#include <utility>

namespace plix {
namespace {

using namespace std::chrono_literals;

using test::hello;
constexpr auto paired = test::pairedLine;

TEST(PickLoop, TheAcceptLoopsOwnWinsWithinTheSlackThenTheFewestConnectionsTiesTakingTurns) {
    static_assert(ioContextPool::homeSlack == 4);
    struct testCase {
        std::vector<int> loads;
        std::vector<std::size_t> picks;  // successive picks with the loads unchanged
    };
    const testCase cases[] = {
        {{0, 0}, {0, 0, 0}},    {{4, 0}, {0, 0}},          {{5, 1}, {0}}, {{5, 0}, {1, 1}},
        {{9, 3, 3}, {1, 2, 1}}, {{9, 2, 8, 2}, {1, 3, 1}}, {{7}, {0, 0}},
    };
    for (const auto& c : cases) {
        ioContextPool loops(c.loads.size());
        for (std::size_t i = 0; i < c.loads.size(); ++i) loops.load(i) = c.loads[i];
        for (std::size_t want : c.picks) EXPECT_EQ(loops.pickLoop(), want) << ::testing::PrintToString(c.loads);
    }
}

class HandOver : public ::testing::Test {
protected:
    explicit HandOver(steadyClock::duration codeTTL = 10s) : context(codeTTL) {
        auto listener = openListener("127.0.0.1:0");
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        asio::co_spawn(loops.context(0), acceptLoop(loops, listener.fd, context), asio::detached);
        loops.start();
    }

    void TearDown() override {
        context.globalReg.sweep(steadyClock::time_point::max());
        loops.stop();
    }

    std::unique_ptr<test::client> dial() const { return std::make_unique<test::client>("127.0.0.1", port); }

    // Idle connections on loop 0, the accept loop's own, past its slack: the
    // next connection goes to loop 1 and the one after it back to loop 0.
    void crowdLoop0() {
        for (int i = 0; i <= ioContextPool::homeSlack; ++i) idle.push_back(dial());
        expectLoads(ioContextPool::homeSlack + 1, 0);
    }

    // The connections each loop runs: want, as soon as they get there, or
    // what they are after 5 s.
    std::pair<int, int> loadsOnceAt(std::pair<int, int> want) const {
        std::pair<int, int> now;
        for (int i = 0; i < 500; ++i) {
            now = {loops.loadOf(0), loops.loadOf(1)};
            if (now == want) break;
            std::this_thread::sleep_for(10ms);
        }
        return now;
    }
    void expectLoads(int loop0, int loop1) const {
        EXPECT_EQ(loadsOnceAt({loop0, loop1}), std::make_pair(loop0, loop1));
    }

    test::stderrCapture log;
    serverContext context;  // outlives the loops, whose handlers use it
    ioContextPool loops{2};
    std::uint16_t port = 0;
    std::vector<std::unique_ptr<test::client>> idle;
    const int crowd = ioContextPool::homeSlack + 1;
};

// The parties start on different loops; after the pairing both run on the
// waiting party's loop, relay both ways and end cleanly.
TEST_F(HandOver, PartiesAcceptedOnTwoLoopsRelayOnTheWaitersLoop) {
    crowdLoop0();
    for (bool senderWaits : {true, false}) {
        auto waiter = dial();
        waiter->send(hello(senderWaits ? "sender" : "receiver", "246810", "w"));
        // "joined" is logged before the registry takes the hello: wait for its entry.
        ASSERT_TRUE(test::eventually([&] { return context.globalReg.pendingCount() == 1; }));
        auto partner = dial();
        expectLoads(crowd + 1, 1);

        partner->send(hello(senderWaits ? "receiver" : "sender", "246810", "p"));
        EXPECT_EQ(waiter->readLine(), paired("246810", "p"));
        EXPECT_EQ(partner->readLine(), paired("246810", "w"));
        expectLoads(crowd, 2);  // the partner came over to the waiter's loop

        const std::string there = test::pattern(300'000, 1), back = test::pattern(300'000, 2);
        waiter->send(there);
        partner->send(back);
        EXPECT_EQ(partner->readExactly(there.size()), there);
        EXPECT_EQ(waiter->readExactly(back.size()), back);
        waiter->close();
        partner->close();
        const int ended = senderWaits ? 1 : 2;
        test::eventually([&] { return log.count("relay closed between") >= ended; });
        EXPECT_EQ(log.count("relay closed between"), ended);
        expectLoads(crowd, 0);
    }
    EXPECT_EQ(log.count("hand-over error"), 0);
}

class HandOverAtTimeOut : public HandOver {
protected:
    HandOverAtTimeOut() : HandOver(200ms) {}
};

// The partner completes the pair on the other loop while the waiter's wait
// has just run out: the match wins, and the hand-over lands on the waiter's
// loop in the middle of its decision.
TEST_F(HandOverAtTimeOut, AMatchAtTheMomentOfExpiryIsHandedOverAndRelays) {
    registry& reg = context.globalReg;
    // The hook holds the waiter's loop, which must not be the accept loop's.
    crowdLoop0();
    std::promise<std::unique_ptr<test::client>> partnerJoined;
    reg.setTimeUpHook([&](const std::string& code) {
        auto partner = dial();
        partner->send(hello("receiver", code, "late"));
        test::eventually([&] { return reg.pendingCount() == 0; });
        partnerJoined.set_value(std::move(partner));
    });

    auto waiter = dial();
    waiter->send(hello("sender", "135790", "early"));
    auto joined = partnerJoined.get_future();
    ASSERT_EQ(joined.wait_for(5s), std::future_status::ready);
    auto partner = joined.get();

    EXPECT_EQ(waiter->readLine(), paired("135790", "late"));
    EXPECT_EQ(partner->readLine(), paired("135790", "early"));
    expectLoads(crowd, 2);
    test::expectRelaysBothWays(*waiter, *partner);
    waiter->close();
    partner->close();
    EXPECT_TRUE(log.waitFor("relay closed between"));
    EXPECT_EQ(log.count("expired"), 0);
    expectLoads(crowd, 0);
}

}  // namespace
}  // namespace plix
