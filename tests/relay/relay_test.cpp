#include "relay/relay.hpp"

#include "support/inproc.hpp"
#include "support/wire.hpp"

#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace plix {
namespace {

using namespace std::chrono_literals;

using test::pattern;

class RelayTest : public ::testing::Test {
protected:
    std::future<void> start() {
        return asio::co_spawn(a.conn->socket().get_executor(), relay(*a.conn, *b.conn), asio::use_future);
    }
    std::string endLine() const {
        return "relay closed between " + a.conn->remoteAddress() + " and " + b.conn->remoteAddress();
    }

    test::stderrCapture log;
    test::ioThreads io;
    test::connPair a = test::makeConnPair(io.context());
    test::connPair b = test::makeConnPair(io.context());
};

TEST_F(RelayTest, CarriesBothDirectionsAtOnceByteForByte) {
    const std::string there = pattern(8 << 20, 1), back = pattern(8 << 20, 2);  // many 64 KiB rounds
    auto done = start();
    std::thread sendThere([&] { a.peer->send(there); });
    std::thread sendBack([&] { b.peer->send(back); });
    std::string gotBack;
    std::thread readBack([&] { gotBack = a.peer->readExactly(back.size(), 30s); });
    std::string gotThere = b.peer->readExactly(there.size(), 30s);
    sendThere.join();
    sendBack.join();
    readBack.join();
    EXPECT_TRUE(gotThere == there);
    EXPECT_TRUE(gotBack == back);

    a.peer->shutdownWrite();
    b.peer->shutdownWrite();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(log.count(endLine()), 1);
    EXPECT_FALSE(a.conn->closed());  // closing is left to the handlers
    EXPECT_FALSE(b.conn->closed());
}

TEST_F(RelayTest, OneSideEndingLeavesTheOtherDirectionRunning) {
    auto done = start();
    a.peer->shutdownWrite();
    b.peer->send("still flowing");
    EXPECT_EQ(a.peer->readExactly(13), "still flowing");
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(log.count("relay closed"), 0);
    EXPECT_TRUE(b.peer->staysSilent(50ms));  // no half-close is passed on

    b.peer->shutdownWrite();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(log.count(endLine()), 1);
}

TEST_F(RelayTest, LocallyClosedConnectionEndsAsSoonAsTheOtherSideSends) {
    a.conn->close();
    auto done = start();
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);  // the direction toward a waits for b
    b.peer->send("x");
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(log.count(endLine()), 1);
}

TEST_F(RelayTest, PeerResetEndsItsDirections) {
    auto done = start();
    b.peer->send("before");
    EXPECT_EQ(a.peer->readExactly(6), "before");
    a.peer->resetClose();
    for (int i = 0; i < 50 && done.wait_for(20ms) != std::future_status::ready; ++i) b.peer->send("after");
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(log.count(endLine()), 1);
}

}  // namespace
}  // namespace plix
