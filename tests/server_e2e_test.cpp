// The server as clients and operators meet it: the real binary over loopback.
#include "support/client.hpp"
#include "support/server_process.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <regex>
#include <thread>

namespace plix::test {
namespace {

using namespace std::chrono_literals;

// Both output streams are checked around one refused client, so the empty stdout covers handling a
// connection as well as starting up.
TEST(ServerE2E, StartLineIsStampedAndStdoutStaysEmpty) {
    std::uint16_t port = 0;
    auto server = startServer(port);
    ASSERT_TRUE(server);
    auto line = server->waitForLine("listening");
    // regex_match must cover the whole line, so anything before the time stamp or after the port
    // number fails the case.
    EXPECT_TRUE(std::regex_match(
        line,
        std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d plix-relay listening on 127\.0\.0\.1:)" + std::to_string(port))))
        << line;
    client c("127.0.0.1", port);
    c.send("nonsense\n");
    EXPECT_EQ(c.readLine(), "{\"type\":\"error\",\"message\":\"invalid hello json\"}\n");
    EXPECT_EQ(server->stdoutText(), "");
}

TEST(ServerE2E, PortInUseEndsWithStatusOne) {
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // sin_port is still 0 here, so the kernel picks a free port; getsockname then reads it back
    // into addr for the listen strings below.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    // The first form names the very address the holder listens on, the second every address, which
    // overlaps with it. Both must fail in the same way.
    for (std::string listen : {"127.0.0.1:" + port, ":" + port}) {
        serverProcess server({"-listen", listen});
        EXPECT_EQ(server.waitExit(10s), 1);
        auto lines = server.lines();
        ASSERT_EQ(lines.size(), 1u) << server.stderrText();
        EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen )")));
        // The address appears twice, each time just as it was given: with port 4000 the second
        // form ends in " listen :4000: listen tcp :4000: bind: address already in use".
        EXPECT_TRUE(
            lines[0].ends_with(" listen " + listen + ": listen tcp " + listen + ": bind: address already in use"))
            << lines[0];
    }
    ::close(holder);
}

TEST(ServerE2E, DualStackListenerShowsIPv4ClientsDotted) {
    // The port is picked beforehand because the expected start line, which has no host before the
    // colon, is built from it.
    std::uint16_t port = freePort();
    serverProcess server({"-listen", ":" + std::to_string(port)});
    ASSERT_NE(server.waitForLine("listening on :" + std::to_string(port)), "");
    client v4("127.0.0.1", port);
    v4.send(hello("sender", "123456", ""));
    EXPECT_NE(server.waitForLine("sender joined pair 123456 from 127.0.0.1:"), "");
    client v6("::1", port);
    v6.send(hello("receiver", "123456", ""));
    EXPECT_NE(server.waitForLine("receiver joined pair 123456 from [::1]:"), "");
}

TEST(ServerE2E, PairRelaysBothWaysAtOnceAndEndsWithOneLine) {
    std::uint16_t port = 0;
    auto server = startServer(port);
    ASSERT_TRUE(server);
    client receiver("127.0.0.1", port);
    receiver.send(hello("receiver", "246810", "phone"));
    // Waiting for this line fixes the order of joining: the receiver is already in the pair when
    // the sender connects.
    ASSERT_NE(server->waitForLine("receiver joined pair 246810"), "");
    client sender("127.0.0.1", port);
    sender.send(hello("sender", "246810", "laptop"));
    EXPECT_EQ(receiver.readLine(), R"({"type":"paired","code":"246810","peer_device_id":"laptop"})"
                                   "\n");
    EXPECT_EQ(sender.readLine(), R"({"type":"paired","code":"246810","peer_device_id":"phone"})"
                                 "\n");

    // Each direction carries 4 MiB (4 << 20 bytes), with a different second argument to pattern,
    // so that bytes sent back to their own side would not compare equal.
    const std::string up = pattern(4 << 20, 7), down = pattern(4 << 20, 8);
    // Both sends and both reads run at once. Sending everything first from one thread could block
    // for good, since the socket buffers may fill while nobody reads at the other end.
    std::thread pushUp([&] { sender.send(up, 30s); });
    std::thread pushDown([&] { receiver.send(down, 30s); });
    std::string gotDown;
    std::thread pullDown([&] { gotDown = sender.readExactly(down.size(), 30s); });
    std::string gotUp = receiver.readExactly(up.size(), 30s);
    pushUp.join();
    pushDown.join();
    pullDown.join();
    EXPECT_TRUE(gotUp == up);
    EXPECT_TRUE(gotDown == down);

    // One side's end must leave the pair standing; only after the receiver has ended too are both
    // connections expected to close.
    sender.shutdownWrite();
    EXPECT_TRUE(receiver.staysSilent(100ms));  // the relay passes no half-close on
    receiver.shutdownWrite();
    EXPECT_TRUE(sender.waitClosed());
    EXPECT_TRUE(receiver.waitClosed());
    auto end = server->waitForLine("relay closed between");
    EXPECT_TRUE(
        std::regex_search(end, std::regex(R"(relay closed between 127\.0\.0\.1:)" + std::to_string(sender.localPort()) +
                                          R"( and 127\.0\.0\.1:)" + std::to_string(receiver.localPort()) + "$")))
        << end;
    // A duplicate closing line could come slightly later than the first, so it gets 50 ms to show
    // up before the count.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server->countLines("relay closed"), 1);
}

TEST(ServerE2E, SilentClientIsDroppedAfterTenSeconds) {
    std::uint16_t port = 0;
    auto server = startServer(port);
    ASSERT_TRUE(server);
    client silent("127.0.0.1", port);
    // The clock starts after connect has returned, and the server may have begun its wait a little
    // earlier. The lower bound of 9.5 s leaves room for that, the upper one of 12 s for a slow
    // machine.
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.waitClosed(15s));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GT(waited, 9500ms);
    EXPECT_LT(waited, 12s);
    auto line = server->waitForLine("hello read error");
    // The addresses are in the server's order: its own port first, then the client's after the
    // arrow.
    EXPECT_TRUE(line.ends_with("hello read error: read tcp 127.0.0.1:" + std::to_string(port) +
                               "->127.0.0.1:" + std::to_string(silent.localPort()) + ": i/o timeout"))
        << line;
}

// A client that resets while its connection still waits in the accept queue
// is named by its address in every line about it, as accept gave it.
TEST(ServerE2E, ClientsThatResetBeforeAcceptKeepTheirAddress) {
    std::uint16_t port = 0;
    auto server = startServer(port);
    ASSERT_TRUE(server);
    ::kill(server->pid(), SIGSTOP);
    // The server is stopped, yet both connects succeed, because the kernel completes the handshake
    // and queues the connection without the process.
    client withHello("127.0.0.1", port), silent("127.0.0.1", port);
    withHello.send(hello("sender", "111111", "x"));
    // The local ports have to be read before resetClose, which drops the descriptor; localPort
    // would return 0 after it.
    const std::string helloAddr = "127.0.0.1:" + std::to_string(withHello.localPort());
    const std::string silentAddr = "127.0.0.1:" + std::to_string(silent.localPort());
    withHello.resetClose();
    silent.resetClose();
    ::kill(server->pid(), SIGCONT);

    // The hello was queued ahead of the reset, so this client is still expected to join, while the
    // silent one shows up only as a read error.
    EXPECT_NE(server->waitForLine("sender joined pair 111111 from " + helloAddr), "");
    const std::string local = "127.0.0.1:" + std::to_string(port);
    EXPECT_NE(server->waitForLine("hello read error: read tcp " + local + "->" + silentAddr +
                                  ": read: connection reset by peer"),
              "")
        << server->stderrText();
    // Besides the start line, each line must contain one of the two client addresses, so a line
    // with an empty or unknown peer fails here.
    for (const auto& line : server->lines())
        EXPECT_TRUE(line.find("listening") != std::string::npos || line.find(helloAddr) != std::string::npos ||
                    line.find(silentAddr) != std::string::npos)
            << line;
}

// A connection's lines name the address it came in on, whether the relay
// listens on that address alone or on every address.
TEST(ServerE2E, LinesNameTheLocalAddressOfTheConnection) {
    for (const char* host : {"127.0.0.1", "0.0.0.0"}) {
        const std::uint16_t port = freePort();
        ASSERT_NE(port, 0);
        serverProcess server({"-listen", std::string(host) + ":" + std::to_string(port)});
        ASSERT_NE(server.waitForLine("listening on"), "") << server.stderrText();
        client c("127.0.0.1", port);
        // The hello has no newline and stays unfinished, so the server is still reading it when
        // the reset arrives.
        c.send(R"({"role")");
        const std::string remote = "127.0.0.1:" + std::to_string(c.localPort());
        c.resetClose();
        EXPECT_NE(server.waitForLine("hello read error: read tcp 127.0.0.1:" + std::to_string(port) + "->" + remote +
                                     ": read: connection reset by peer"),
                  "")
            << host << ": " << server.stderrText();
    }
}

}  // namespace
}  // namespace plix::test
