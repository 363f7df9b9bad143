#include "platform/conn.hpp"

#include "support/inproc.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <array>
#include <future>
#include <thread>

namespace plix {
namespace {

using namespace std::chrono_literals;

// Deadlines and close, on a real loopback connection whose other end is a
// blocking test client.
class ConnTest : public ::testing::Test {
protected:
    template <class Awaitable>
    auto start(Awaitable a) {
        return asio::co_spawn(p.conn->executor(), std::move(a), asio::use_future);
    }
    template <class Awaitable>
    auto run(Awaitable a) {
        return start(std::move(a)).get();
    }
    Conn::readResult read() { return run(p.conn->read(asio::buffer(buf))); }
    std::string got(const Conn::readResult& r) const { return std::string(buf.data(), r.n); }
    std::string failure(const char* op, const char* cause) const {
        return std::string(op) + " tcp " + p.conn->localAddress() + "->" + p.conn->remoteAddress() + ": " + cause;
    }
    static steadyClock::duration since(steadyClock::time_point t) { return steadyClock::now() - t; }

    test::ioThreads io;
    test::connPair p = test::makeConnPair(io.context());
    std::array<char, 4096> buf{};
};

TEST_F(ConnTest, ReadBlockedPastItsDeadlineTimesOutAndTheDeadlineStays) {
    p.conn->setReadDeadline(steadyClock::now() + 500ms);
    const auto t = steadyClock::now();
    auto r = read();
    EXPECT_GE(since(t), 500ms);
    EXPECT_LT(since(t), 3s);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.text, failure("read", "i/o timeout"));

    // The deadline is still in force: the next read fails at once, well
    // before a deadline as far off again would (with room for a slow,
    // sanitized build on a busy machine).
    p.peer->send("late");
    const auto t2 = steadyClock::now();
    EXPECT_EQ(read().err.text, failure("read", "i/o timeout"));
    EXPECT_LT(since(t2), 400ms);

    p.conn->setReadDeadline(std::nullopt);
    EXPECT_EQ(got(read()), "late");
}

TEST_F(ConnTest, AMetDeadlineLeavesNothingBehindThatCouldCancelALaterOperation) {
    p.conn->setDeadline(steadyClock::now() + 100ms);
    p.peer->send("first");
    EXPECT_EQ(got(read()), "first");
    EXPECT_FALSE(run(p.conn->write(asio::buffer(std::string_view("reply")))));
    p.conn->setDeadline(std::nullopt);

    auto pending = start(p.conn->read(asio::buffer(buf)));
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);  // well past the old deadline
    p.peer->send("second");
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    auto r = pending.get();
    EXPECT_FALSE(r.err) << r.err.text;
    EXPECT_EQ(got(r), "second");
    EXPECT_EQ(p.peer->readExactly(5), "reply");
}

TEST_F(ConnTest, WaitReadableHonoursTheReadDeadline) {
    p.conn->setReadDeadline(steadyClock::now() + 100ms);
    EXPECT_EQ(run(p.conn->waitReadable()).text, failure("read", "i/o timeout"));

    p.conn->setReadDeadline(steadyClock::now() + 5s);
    auto pending = start(p.conn->waitReadable());
    p.peer->send("x");
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(pending.get());
    EXPECT_EQ(got(p.conn->readNow(asio::buffer(buf))), "x");
}

TEST_F(ConnTest, WriteToAPeerThatDoesNotReadTimesOut) {
    const std::string lots(64 << 20, 'w');  // far more than both socket buffers hold
    p.conn->setWriteDeadline(steadyClock::now() + 200ms);
    const auto t = steadyClock::now();
    EXPECT_EQ(run(p.conn->write(asio::buffer(lots))).text, failure("write", "i/o timeout"));
    EXPECT_GE(since(t), 200ms);
    EXPECT_LT(since(t), 3s);
}

TEST_F(ConnTest, ADeadlineAlreadyPastFailsEveryOperationAtOnce) {
    p.peer->send("ready");  // even with bytes waiting
    std::this_thread::sleep_for(20ms);
    p.conn->setDeadline(steadyClock::now() - 1s);
    EXPECT_EQ(read().err.text, failure("read", "i/o timeout"));
    EXPECT_EQ(run(p.conn->waitReadable()).text, failure("read", "i/o timeout"));
    EXPECT_EQ(run(p.conn->write(asio::buffer(std::string_view("x")))).text, failure("write", "i/o timeout"));
}

TEST_F(ConnTest, CloseFromAnotherTaskWakesABlockedRead) {
    p.conn->setReadDeadline(steadyClock::now() + 10s);
    auto pending = start(p.conn->read(asio::buffer(buf)));
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    EXPECT_FALSE(p.conn->close());
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(pending.get().err.text, failure("read", "use of closed network connection"));
    EXPECT_TRUE(p.conn->close());  // a second close fails harmlessly
    EXPECT_TRUE(p.peer->waitClosed());
}

// Waits for the connection to be readable under a deadline, then lets it go
// at once.
asio::awaitable<void> waitThenDrop(std::shared_ptr<Conn> conn, steadyClock::duration limit) {
    conn->setReadDeadline(steadyClock::now() + limit);
    co_await conn->waitReadable();
    conn.reset();
}

// Data and the deadline arrive in one turn of the event loop, so the
// deadline's timer runs after its wait has returned and the connection has
// gone: it must not reach into the socket (AddressSanitizer shows it if it
// does). The loop's one thread is held up while both become due.
TEST(ConnDeadline, ATimerDueAsItsWaitEndsDoesNotOutliveTheConnection) {
    for (int round = 0; round < 5; ++round) {
        asio::io_context ioc;
        auto p = test::makeConnPair(ioc);
        auto& peer = *p.peer;
        auto executor = p.conn->executor();
        asio::co_spawn(executor, waitThenDrop(std::move(p.conn), 30ms), asio::detached);
        asio::post(ioc, [] { std::this_thread::sleep_for(150ms); });  // once the wait has begun
        std::thread loop([&] { ioc.run(); });
        std::this_thread::sleep_for(60ms);
        peer.send("x");
        loop.join();
        EXPECT_TRUE(peer.waitClosed());
    }
}

}  // namespace
}  // namespace plix
