#include "relay/relay.hpp"

#include "relay/pipe_pool.hpp"

#include "support/inproc.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>
#include <asio/use_future.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

namespace {

// The relay's splice calls, which a case can make fail as the kernel does
// when it is short of memory: while err is set, every third call that moves
// bytes into a pipe (intoPipe) or out of one fails with it.
struct {
    std::atomic<int> err{0};
    std::atomic<bool> intoPipe{true};
    std::atomic<int> calls{0};
    std::atomic<int> failed{0};
} spliceFault;

bool isPipe(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace

extern "C" ssize_t splice(int in, loff_t* inOffset, int out, loff_t* outOffset, size_t len, unsigned flags) {
    using spliceCall = ssize_t (*)(int, loff_t*, int, loff_t*, size_t, unsigned);
    static const auto real = reinterpret_cast<spliceCall>(::dlsym(RTLD_NEXT, "splice"));
    const int err = spliceFault.err.load();
    if (err != 0 && isPipe(spliceFault.intoPipe ? out : in) && ++spliceFault.calls % 3 == 0) {
        ++spliceFault.failed;
        errno = err;
        return -1;
    }
    return real(in, inOffset, out, outOffset, len, flags);
}

namespace plix {
namespace {

using namespace std::chrono_literals;

using test::pattern;

std::chrono::nanoseconds processCpuTime() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Every case runs twice: through kernel pipes, and with the pipe pool
// exhausted so that each direction falls back to a buffer of its own.
class RelayTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) return;
        while (auto p = pool.take()) held.push_back(*p);
    }
    void TearDown() override {
        for (auto p : held) pool.give(p);
    }

    // earlyA and earlyB: what a's and b's clients sent before the relay started.
    std::future<void> start(std::string earlyA = "", std::string earlyB = "") {
        return asio::co_spawn(a.conn->executor(), relay(pool, {a.conn, std::move(earlyA)}, {b.conn, std::move(earlyB)}),
                              asio::use_future);
    }
    std::string endLine() const {
        return "relay closed between " + a.conn->remoteAddress() + " and " + b.conn->remoteAddress();
    }

    pipePool pool;  // declared first: it outlives the relay's connections and their log
    std::vector<kernelPipe> held;
    test::stderrCapture log;
    test::ioThreads io;
    test::connPair a = test::makeConnPair(io.context());
    test::connPair b = test::makeConnPair(io.context());
};

TEST_P(RelayTest, CarriesBothDirectionsAtOnceByteForByte) {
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

TEST_P(RelayTest, IdlePairHoldsNoPipe) {
    auto done = start();
    a.peer->send(pattern(100000, 3));
    b.peer->send(pattern(100000, 4));
    EXPECT_EQ(b.peer->readExactly(100000), pattern(100000, 3));
    EXPECT_EQ(a.peer->readExactly(100000), pattern(100000, 4));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pool.idleCount() + static_cast<int>(held.size()), pool.totalCount());
    if (GetParam()) {
        EXPECT_GT(pool.totalCount(), 0);
    }
    a.peer->shutdownWrite();
    b.peer->shutdownWrite();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST_P(RelayTest, EarlyBytesGoOutBeforeAnythingReadLater) {
    const std::string large = pattern(8 << 20, 5);  // far more than the sockets hold: many writes
    a.peer->send("later from a");  // already waiting when the relay starts
    b.peer->send("later from b");
    auto done = start("early from a ", large);
    std::string gotAtA;
    std::thread readAtA([&] { gotAtA = a.peer->readExactly(large.size() + 12, 30s); });
    EXPECT_EQ(b.peer->readExactly(25), "early from a later from a");
    readAtA.join();
    EXPECT_TRUE(gotAtA == large + "later from b");

    a.peer->shutdownWrite();
    b.peer->shutdownWrite();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(log.count(endLine()), 1);
}

TEST_P(RelayTest, OneSideEndingLeavesTheOtherDirectionRunning) {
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

TEST_P(RelayTest, LocallyClosedConnectionEndsAsSoonAsTheOtherSideSends) {
    a.conn->close();
    auto done = start();
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);  // the direction toward a waits for b
    b.peer->send("x");
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(log.count(endLine()), 1);
}

TEST_P(RelayTest, PeerResetEndsItsDirections) {
    auto done = start();
    b.peer->send("before");
    EXPECT_EQ(a.peer->readExactly(6), "before");
    a.peer->resetClose();
    for (int i = 0; i < 50 && done.wait_for(20ms) != std::future_status::ready; ++i) b.peer->send("after");
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(log.count(endLine()), 1);
}

// splice stops short of an urgent byte and finds nothing to move while the
// socket stays readable; the byte is out of band, as for any reader of the
// stream, and what follows it goes on.
TEST_P(RelayTest, UrgentByteNeitherStallsNorSpinsTheDirection) {
    auto done = start();
    a.peer->send("before ");
    EXPECT_EQ(b.peer->readExactly(7), "before ");
    ASSERT_EQ(::send(a.peer->fd(), "!", 1, MSG_OOB), 1);
    a.peer->send("after");
    EXPECT_EQ(b.peer->readExactly(5, 2s), "after");
    const auto cpu = processCpuTime();
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(processCpuTime() - cpu, 50ms);  // the loop waits, and does not spin
    a.peer->shutdownWrite();
    b.peer->shutdownWrite();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

// Once the peer has closed, splice at an urgent byte reports the end: the
// bytes behind the byte still arrive, and only then does the direction end.
TEST_P(RelayTest, UrgentByteBeforeTheEndIsNotTakenForTheEnd) {
    a.peer->send("abc");
    ASSERT_EQ(::send(a.peer->fd(), "!", 1, MSG_OOB), 1);
    a.peer->send("def");
    a.peer->shutdownWrite();
    std::this_thread::sleep_for(20ms);  // all of it queued, the end too, before the relay reads
    auto done = start();
    EXPECT_EQ(b.peer->readExactly(6), "abcdef");
    b.peer->shutdownWrite();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

// splice fails for the machine's own reasons too, short of memory or of
// buffers, on the way into the pipe or out of it: the direction goes on
// through a buffer, and every byte arrives.
// Only the splice path has a splice to fail.
using SpliceRelayTest = RelayTest;

TEST_P(SpliceRelayTest, FailingForTheMachinesOwnReasonsLosesNoByte) {
    const struct {
        int err;
        bool intoPipe;
    } faults[] = {{ENOMEM, true}, {ENOMEM, false}, {ENOBUFS, true}, {ENOBUFS, false}};
    auto done = start();
    int seed = 10;
    for (const auto& f : faults) {
        spliceFault.intoPipe = f.intoPipe;
        spliceFault.failed = 0;
        spliceFault.err = f.err;
        const std::string bytes = pattern(1 << 20, seed++);  // 16 rounds and more
        std::thread push([&] { a.peer->send(bytes); });
        const std::string got = b.peer->readExactly(bytes.size());
        push.join();
        spliceFault.err = 0;
        const std::string where = std::string(f.err == ENOMEM ? "ENOMEM" : "ENOBUFS") + (f.intoPipe ? " in" : " out");
        EXPECT_TRUE(got == bytes) << where << ": " << got.size() << " of " << bytes.size() << " bytes";
        EXPECT_GT(spliceFault.failed.load(), 0) << where;
    }
    a.peer->shutdownWrite();
    b.peer->shutdownWrite();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(log.count(endLine()), 1);
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Splice" : "Buffer"; });
INSTANTIATE_TEST_SUITE_P(Paths, SpliceRelayTest, ::testing::Values(true),
                         [](const auto&) { return "Splice"; });

}  // namespace
}  // namespace plix
