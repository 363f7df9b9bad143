// PROXY headers as the real binary meets them over loopback: a trusted
// proxy's header names its client in the log, and nothing else is taken for
// one.
#include "support/client.hpp"
#include "support/proxy_wire.hpp"
#include "support/server_process.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plix::test {
namespace {

using namespace std::chrono_literals;

const std::string trustLoopback = "PLIX_RELAY_TRUSTED_PROXIES=127.0.0.0/8, ::1";

auto endsWith(const std::string& tail) {
    return [tail](std::string_view line) { return line.ends_with(tail); };
}

TEST(ProxyE2E, TrustedProxysHeaderNamesTheClientInEveryLogLine) {
    std::uint16_t port = 0;
    auto server = startServer(port, {trustLoopback});
    ASSERT_TRUE(server);
    client sender("127.0.0.1", port);
    sender.send(proxyFor("198.51.100.7", 51532, "10.0.0.11", 11883) + hello("sender", "123456", "laptop"));
    ASSERT_NE(server->waitForLineWhere(endsWith("sender joined pair 123456 from 198.51.100.7:51532")), "")
        << server->stderrText();
    // The header a byte at a time, and the hello after it on its own.
    client receiver("127.0.0.1", port);
    for (char c : proxyFor("2001:db8::7", 443, "2001:db8::11", 11883)) {
        receiver.send(std::string(1, c));
        std::this_thread::sleep_for(1ms);
    }
    receiver.send(hello("receiver", "123456", "phone"));
    EXPECT_EQ(sender.readLine(), pairedLine("123456", "phone"));
    EXPECT_EQ(receiver.readLine(), pairedLine("123456", "laptop"));
    expectRelaysBothWays(sender, receiver);
    EXPECT_NE(server->waitForLineWhere(endsWith("receiver joined pair 123456 from [2001:db8::7]:443")), "");
    sender.close();
    receiver.close();
    EXPECT_NE(server->waitForLineWhere(endsWith("relay closed between 198.51.100.7:51532 and [2001:db8::7]:443")), "")
        << server->stderrText();

    // LOCAL: the proxy's own connection, a health check, goes by its own address.
    client check("127.0.0.1", port);
    check.send(proxyLocal() + "{}\n");
    EXPECT_EQ(check.readLine(), errorLine("role must be sender or receiver"));
    client local("127.0.0.1", port);
    local.send(proxyLocal() + hello("sender", "654321", ""));
    EXPECT_NE(server->waitForLine("sender joined pair 654321 from 127.0.0.1:"), "") << server->stderrText();
}

// From a trusted proxy a header must come, whole and well formed; what is
// not one is answered as an invalid hello, and a stream that ends inside one
// as a hello that never arrived.
TEST(ProxyE2E, TrustedProxyWithoutAWellFormedHeaderIsRefused) {
    std::uint16_t port = 0;
    auto server = startServer(port, {trustLoopback});
    ASSERT_TRUE(server);
    const std::string header = proxyFor("198.51.100.7", 51532, "10.0.0.11", 11883);
    struct refusal {
        const char* name;
        std::string bytes;
    };
    const std::vector<refusal> refused = {
        {"a hello without a header", hello("sender", "111111", "")},
        {"version 1's text", "PROXY TCP4 198.51.100.7 10.0.0.11 51532 11883\r\n" + hello("sender", "111111", "")},
        {"udp", proxyHeaderOf(0x21, 0x12, header.substr(16)) + hello("sender", "111111", "")},
        {"a block longer than the limit", proxyHeaderOf(0x20, 0x00, std::string(600, 'x'))},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        client c("127.0.0.1", port);
        c.send(r.bytes);
        EXPECT_EQ(c.readLine(), errorLine("invalid hello json"));
        EXPECT_TRUE(c.waitClosed());
    }
    client cut("127.0.0.1", port);
    cut.send(header.substr(0, 20));
    cut.shutdownWrite();
    EXPECT_TRUE(cut.waitClosed());
    EXPECT_NE(server->waitForLine("hello read error: EOF"), "");
    EXPECT_EQ(server->countLines("joined pair"), 0) << server->stderrText();
}

// Where the proxy is not trusted, or none is, a header is the start of a
// hello line, refused as today, and plain hellos pair as before.
TEST(ProxyE2E, HeaderFromAnUntrustedAddressIsAnInvalidHello) {
    for (std::vector<std::string> env : {std::vector<std::string>{},
                                         {"PLIX_RELAY_TRUSTED_PROXIES="},
                                         {"PLIX_RELAY_TRUSTED_PROXIES=10.0.0.0/8,2001:db8::/32"}}) {
        SCOPED_TRACE(env.empty() ? "unset" : env[0]);
        std::uint16_t port = 0;
        auto server = startServer(port, env);
        ASSERT_TRUE(server);
        client spoofer("127.0.0.1", port);
        spoofer.send(proxyFor("198.51.100.7", 51532, "10.0.0.11", 11883) + hello("sender", "222222", ""));
        EXPECT_EQ(spoofer.readLine(), errorLine("invalid hello json"));
        EXPECT_TRUE(spoofer.waitClosed());

        client sender("127.0.0.1", port);
        sender.send(hello("sender", "333333", "s"));
        client receiver("::1", port, connectFailure::allowed);
        if (!receiver.connected()) receiver = client("127.0.0.1", port);
        receiver.send(hello("receiver", "333333", "r"));
        EXPECT_EQ(sender.readLine(), pairedLine("333333", "r"));
        EXPECT_EQ(receiver.readLine(), pairedLine("333333", "s"));
        EXPECT_NE(server->waitForLine("sender joined pair 333333 from 127.0.0.1:"), "");
        EXPECT_EQ(server->countLines("198.51.100.7"), 0);
    }
}

TEST(ProxyE2E, MalformedTrustedProxiesEndStartUpWithStatusOne) {
    for (std::string bad : {"10.0.0.0/33", "127.0.0.1,", "proxy.example", "fe80::1%lo"}) {
        serverProcess server({"-listen", "127.0.0.1:0"}, {"PLIX_RELAY_TRUSTED_PROXIES=" + bad});
        EXPECT_EQ(server.waitExit(10s), 1) << bad;
        const auto lines = server.lines();
        ASSERT_EQ(lines.size(), 1u) << server.stderrText();
        const std::string entry = bad == "127.0.0.1," ? "" : bad;
        EXPECT_TRUE(
            lines[0].ends_with(" PLIX_RELAY_TRUSTED_PROXIES: \"" + entry + "\" is not an IP address or CIDR prefix"))
            << lines[0];
    }
}

}  // namespace
}  // namespace plix::test
