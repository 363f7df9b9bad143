// The real binary under hostile load and faults: descriptor exhaustion, idle
// and trickling connections, churn, and pairs that fail mid-relay.
#include "support/client.hpp"
#include "support/http_get.hpp"
#include "support/server_process.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

namespace plix::test {
namespace {

using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;

// CPU seconds the process has used so far.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stol(f);
        if (i == 15) stime = std::stol(f);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Open descriptors whose target starts with kind ("socket:", "pipe:").
std::size_t openDescriptors(pid_t pid, std::string_view kind) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        n += std::filesystem::read_symlink(e.path(), ec).string().starts_with(kind);
    return n;
}

long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// Pairs one sender and receiver on code and returns them, notices read.
std::pair<client, client> makePair(std::uint16_t port, const std::string& code) {
    client s("127.0.0.1", port), r("127.0.0.1", port);
    s.send(hello("sender", code, "s"));
    r.send(hello("receiver", code, "r"));
    EXPECT_EQ(s.readLine(), pairedLine(code, "r"));
    EXPECT_EQ(r.readLine(), pairedLine(code, "s"));
    return {std::move(s), std::move(r)};
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

TEST(Faults, DescriptorExhaustionBacksOffAndRecovers) {
    const std::uint16_t port = freePort(), metricsPort = freePort();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    serverProcess server({"-listen", addr}, {"PLIX_RELAY_METRICS=127.0.0.1:" + std::to_string(metricsPort)}, {}, "",
                         64);
    ASSERT_NE(server.waitForLine("listening on"), "");

    std::vector<client> held;
    for (int i = 0; i < 100; ++i) held.emplace_back("127.0.0.1", port);  // the kernel queues what accept cannot take
    ASSERT_NE(server.waitForLine("accept error: accept tcp " + addr + ": accept4: too many open files"), "");

    std::this_thread::sleep_for(2s);  // the pause has grown to about a second by now
    const int linesBefore = server.countLines("accept error");
    const double cpuBefore = cpuSeconds(server.pid());
    std::this_thread::sleep_for(3s);
    const int lines = server.countLines("accept error") - linesBefore;
    const double cpu = cpuSeconds(server.pid()) - cpuBefore;
    std::cout << "while exhausted: " << lines << " accept error lines in 3 s, " << cpu << " s of CPU\n";
    EXPECT_LE(lines, 4);
    EXPECT_LT(cpu, 0.3);  // under 10% of a core
    EXPECT_TRUE(server.running());

    held.clear();  // their handlers end, their descriptors come free
    const auto freed = steadyClock::now();
    client fresh("127.0.0.1", port);
    fresh.send("not a hello\n");
    EXPECT_EQ(fresh.readLine(4s), errorLine("invalid hello json"));
    const auto recovery = steadyClock::now() - freed;
    std::cout << "served a new connection " << std::chrono::duration<double>(recovery).count()
              << " s after descriptors came free\n";
    EXPECT_LT(recovery, 2s + 500ms);  // the queued connections are taken first

    // Every pause is counted, with its length: 5 ms, doubling up to 1 s.
    const std::string metrics = httpGet(metricsPort, "/metrics").body;
    const int pauses = server.countLines("accept error");
    EXPECT_EQ(sampleValue(metrics, "plix_relay_accept_backoffs_total"), pauses) << metrics;
    double paused = 0;
    for (int i = 0; i < pauses; ++i) paused += std::min(0.005 * (1 << std::min(i, 10)), 1.0);
    EXPECT_NEAR(sampleValue(metrics, "plix_relay_accept_backoff_seconds_total"), paused, 1e-6) << metrics;
    EXPECT_EQ(sampleValue(metrics, "plix_relay_descriptor_limit"), 64);
    EXPECT_EQ(sampleValue(metrics, "plix_relay_connections_accepted_total"), 100 + 1);
}

TEST(Faults, SlowLorisDoesNotStarveRealPairs) {
    std::uint16_t port = 0;
    auto server = startServer(port);
    ASSERT_TRUE(server);
    constexpr int idleCount = 9000, trickling = 1000, pairs = 200;
    std::vector<client> idle;
    idle.reserve(idleCount);
    for (int i = 0; i < idleCount; ++i) idle.emplace_back("127.0.0.1", port);
    const auto idleSince = steadyClock::now();

    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        const std::string h = hello("sender", "999999", "slow");
        for (std::size_t byte = 0; byte + 1 < h.size() && !stop; ++byte) {  // never the LF
            for (int i = 0; i < trickling && !stop; ++i) idle[i].sendUpTo(h.substr(byte, 1), 100ms);
            std::this_thread::sleep_for(200ms);
        }
    });

    std::vector<double> latencyMs;
    const std::string mib = pattern(1 << 20, 5);
    for (int i = 0; i < pairs; ++i) {
        const auto start = steadyClock::now();
        auto [s, r] = makePair(port, std::to_string(500000 + i));
        latencyMs.push_back(std::chrono::duration<double, std::milli>(steadyClock::now() - start).count());
        std::thread push([&s = s, &mib] { s.send(mib); });
        EXPECT_TRUE(r.readExactly(mib.size()) == mib);
        push.join();
    }
    stop = true;
    trickle.join();
    const double p50 = percentile(latencyMs, 0.5), p99 = percentile(latencyMs, 0.99);
    std::cout << pairs << " pairings beside " << idleCount << " idle connections: p50 " << p50 << " ms, p99 " << p99
              << " ms\n";
    EXPECT_LT(p99, 50.0);
    ASSERT_LT(steadyClock::now() - idleSince, 9s) << "too slow to test the deadline";

    std::this_thread::sleep_until(idleSince + 11s);
    int closed = 0;
    for (auto& c : idle) closed += c.waitClosed(1s);
    EXPECT_EQ(closed, idleCount);
    EXPECT_EQ(server->countLines("hello read error"), idleCount);
}

TEST(Faults, ChurnLeavesNoDescriptorsOrMemoryBehind) {
    std::uint16_t port = 0;
    auto server = startServer(port);
    ASSERT_TRUE(server);
    std::this_thread::sleep_for(100ms);
    const std::size_t idleSockets = openDescriptors(server->pid(), "socket:");
    long rssAfterFirstThousand = 0;
    for (int i = 0; i < 20000; ++i) {
        auto [s, r] = makePair(port, std::to_string(100000 + i % 900000));
        s.send("bytes");
        ASSERT_EQ(r.readExactly(5), "bytes");
        if (i == 999) rssAfterFirstThousand = rssKiB(server->pid());
    }
    for (int i = 0; i < 100 && openDescriptors(server->pid(), "socket:") > idleSockets; ++i)
        std::this_thread::sleep_for(20ms);
    const long rss = rssKiB(server->pid());
    const std::size_t sockets = openDescriptors(server->pid(), "socket:");
    const std::size_t pipeEnds = openDescriptors(server->pid(), "pipe:");
    std::cout << "after 20000 pairings: " << sockets << " sockets (idle " << idleSockets << "), " << pipeEnds
              << " pipe ends kept for reuse, RSS " << rss << " KiB (" << rssAfterFirstThousand
              << " KiB after the first 1000)\n";
    EXPECT_EQ(sockets, idleSockets);
    EXPECT_LE(pipeEnds, 2u * 256u);  // the pipe pool's bound
    EXPECT_LT(rss - rssAfterFirstThousand, 10 * 1024);
}

TEST(Faults, FailingPairsDoNotDisturbTheOthers) {
    std::uint16_t port = 0;
    auto server = startServer(port);
    ASSERT_TRUE(server);
    auto [resetS, resetR] = makePair(port, "111000");
    auto [halfS, halfR] = makePair(port, "222000");
    auto [stuckS, stuckR] = makePair(port, "333000");  // stuckR never reads
    constexpr int healthy = 4;
    std::vector<std::pair<client, client>> good;
    for (int i = 0; i < healthy; ++i) good.push_back(makePair(port, std::to_string(444000 + i)));

    const long rssBefore = rssKiB(server->pid());
    std::vector<std::thread> streams;
    std::vector<int> intact(healthy, 0);
    const std::string chunk = pattern(1 << 20, 9);
    const auto start = steadyClock::now();
    for (int i = 0; i < healthy; ++i) {
        streams.emplace_back([&, i] {
            std::thread push([&] {
                for (int k = 0; k < 32; ++k) good[i].first.send(chunk, 10s);
            });
            for (int k = 0; k < 32; ++k) intact[i] += good[i].second.readExactly(chunk.size(), 10s) == chunk;
            push.join();
        });
    }
    resetS.resetClose();
    halfS.shutdownWrite();
    halfR.send("back");  // the other direction of a half-closed pair still flows
    EXPECT_EQ(halfS.readExactly(4), "back");
    const std::size_t pushed = stuckS.sendUpTo(std::string(64 << 20, 'x'), 2s);
    for (auto& t : streams) t.join();
    const auto took = steadyClock::now() - start;

    for (int i = 0; i < healthy; ++i) EXPECT_EQ(intact[i], 32) << "pair " << i;
    EXPECT_LT(took, 10s);
    EXPECT_LT(pushed, std::size_t(64) << 20);  // back-pressure reached the sender
    EXPECT_LT(rssKiB(server->pid()) - rssBefore, 8 * 1024);  // the server buffered none of it
    resetR.send("x");  // the direction toward the reset side ends at its next bytes
    EXPECT_TRUE(resetR.waitClosed());
    std::cout << healthy << " pairs moved 32 MiB each in " << std::chrono::duration<double>(took).count()
              << " s beside a reset, a half-closed and a stalled pair; the stalled sender got " << (pushed >> 10)
              << " KiB in before blocking\n";
}

// An accepted socket that cannot be registered with the event loop costs that
// one client its connection and a log line, and nothing else.
TEST(Faults, SocketThatCannotBeWatchedIsClosedAndAcceptingGoesOn) {
    const std::string flag = std::filesystem::temp_directory_path() / ("plix-epoll-" + std::to_string(::getpid()));
    std::filesystem::remove(flag);
    std::uint16_t port = 0;
    auto server = startServer(port, {std::string("LD_PRELOAD=") + PLIX_EPOLL_SHIM, "PLIX_FAIL_EPOLL_FLAG=" + flag});
    ASSERT_TRUE(server);
    auto [s, r] = makePair(port, "121212");

    std::ofstream(flag).put('x');
    client refused("127.0.0.1", port);
    EXPECT_TRUE(refused.waitClosed());
    EXPECT_NE(server->waitForLine("accept error: accept tcp 127.0.0.1:" + std::to_string(port) +
                                  ": epoll_ctl: cannot allocate memory"),
              "");
    std::filesystem::remove(flag);

    EXPECT_TRUE(server->running());
    s.send("up");
    EXPECT_EQ(r.readExactly(2), "up");
    r.send("down");
    EXPECT_EQ(s.readExactly(4), "down");
    auto [s2, r2] = makePair(port, "343434");
    s2.send("new");
    EXPECT_EQ(r2.readExactly(3), "new");
}

// A pair whose completing connection cannot join the waiting party's event
// loop (the kernel refuses to watch it there) is closed on both sides with a
// log line; the server goes on pairing.
TEST(Faults, HandOverThatCannotBeWatchedClosesThePairAndPairingGoesOn) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one event loop: no hand-over";
    const std::string flag = std::filesystem::temp_directory_path() / ("plix-epoll-" + std::to_string(::getpid()));
    std::filesystem::remove(flag);
    std::uint16_t port = 0;
    auto server = startServer(port, {std::string("LD_PRELOAD=") + PLIX_EPOLL_SHIM, "PLIX_FAIL_EPOLL_FLAG=" + flag});
    ASSERT_TRUE(server);
    // Five idle connections keep the accept loop's own event loop past its
    // slack: the waiter goes to the other loop, the partner back to the first.
    std::vector<client> crowd;
    for (int i = 0; i < 5; ++i) crowd.emplace_back("127.0.0.1", port);
    client waiter("127.0.0.1", port);
    waiter.send(hello("sender", "565656", "w"));
    ASSERT_NE(server->waitForLine("sender joined pair 565656"), "");
    client partner("127.0.0.1", port);
    client probe("127.0.0.1", port);  // answered only once the partner, dialled before it, has been accepted
    probe.send("x\n");
    ASSERT_EQ(probe.readLine(), errorLine("invalid hello json"));

    std::ofstream(flag).put('x');
    partner.send(hello("receiver", "565656", "p"));
    EXPECT_NE(server->waitForLine("hand-over error: move tcp 127.0.0.1:" + std::to_string(port) + "->"), "");
    EXPECT_NE(server->waitForLine(": epoll_ctl: cannot allocate memory"), "");
    EXPECT_TRUE(partner.waitClosed());
    EXPECT_TRUE(waiter.waitClosed());
    std::filesystem::remove(flag);

    EXPECT_TRUE(server->running());
    auto [s, r] = makePair(port, "787878");
    s.send("on");
    EXPECT_EQ(r.readExactly(2), "on");
}

// Standard error on a pipe that its reader has stopped reading: the log's
// backlog stalls no relay and no pairing, and once the reader is back every
// line that was due is there.
TEST(Faults, StalledLogReaderStopsNoRelay) {
    std::uint16_t port = 0;
    auto server = startServer(port);
    ASSERT_TRUE(server);
    auto [s, r] = makePair(port, "555000");
    server->pauseStderr(true);
    constexpr int pairs = 1000;  // 2,000 hellos, whose lines fill the pipe several times over
    for (int i = 0; i < pairs && !::testing::Test::HasFailure(); ++i) {
        auto [a, b] = makePair(port, std::to_string(600000 + i));
        a.send("x");
        EXPECT_EQ(b.readExactly(1), "x");
    }
    s.send("up");
    EXPECT_EQ(r.readExactly(2, 3s), "up");
    r.send("down");
    EXPECT_EQ(s.readExactly(4, 3s), "down");

    server->pauseStderr(false);
    const auto until = steadyClock::now() + 10s;
    while (server->countLines("relay closed") < pairs && steadyClock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server->countLines("relay closed"), pairs);
    EXPECT_EQ(server->countLines(" joined pair "), 2 * pairs + 2);
    EXPECT_EQ(server->countLines("dropped"), 0);
}

}  // namespace
}  // namespace plix::test
