/*
 * Checks the text made from socket addresses and from failed network operations. Most address
 * cases fill a sockaddr by hand and compare the resulting text or the wildcard answer, so they
 * need no network. One test opens a real loopback connection and reads the addresses back from its
 * descriptors. The error tests then build up a message in two steps, as the text from sysCause can
 * serve as the cause given to opError.
 */
#include "platform/net_text.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>

namespace plix {
namespace {

// Builds an address from text, with the port in host byte order and scope as an interface index. A
// host that does not parse is recorded as a test failure, but the caller still gets a structure
// back.
sockaddr_in6 ipv6(const char* host, int port, std::uint32_t scope = 0) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<std::uint16_t>(port));
    sa.sin6_scope_id = scope;
    EXPECT_EQ(inet_pton(AF_INET6, host, &sa.sin6_addr), 1) << host;
    return sa;
}

// The default port of 1 is what puts ":1" at the end of the expected texts below.
std::string ipv6Text(const char* host, int port = 1, std::uint32_t scope = 0) {
    sockaddr_in6 sa = ipv6(host, port, scope);
    return addressText(reinterpret_cast<sockaddr*>(&sa));
}

TEST(AddressText, IPv4) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(11883);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    EXPECT_EQ(addressText(reinterpret_cast<sockaddr*>(&sa)), "127.0.0.1:11883");
    sa.sin_addr.s_addr = 0;
    sa.sin_port = 0;
    EXPECT_EQ(addressText(reinterpret_cast<sockaddr*>(&sa)), "0.0.0.0:0");
}

TEST(AddressText, IPv6InRfc5952Form) {
    struct {
        const char* host;
        const char* text;
    } cases[] = {
        {"::", "[::]:1"},
        {"::1", "[::1]:1"},
        {"1::", "[1::]:1"},
        {"2001:DB8:0:0:0:0:0:ABCD", "[2001:db8::abcd]:1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "[2001:db8::1]:1"},
        {"2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]:1"},  // one zero group stays
        {"2001:0:0:1:0:0:0:1", "[2001:0:0:1::1]:1"},  // the longest run
        {"2001:db8:0:0:1:0:0:1", "[2001:db8::1:0:0:1]:1"},  // the first of equal runs
        {"1:2:3:4:5:6:7:8", "[1:2:3:4:5:6:7:8]:1"},
        {"0:0:1:2:3:4:5:0", "[::1:2:3:4:5:0]:1"},
        {"::1.2.3.4", "[::102:304]:1"},  // not mapped: hex
        {"::ffff:10.1.2.3", "10.1.2.3:1"},  // mapped: plain IPv4
        {"::ffff:0.0.0.0", "0.0.0.0:1"},
    };
    for (const auto& c : cases) EXPECT_EQ(ipv6Text(c.host), c.text) << c.host;
    EXPECT_EQ(ipv6Text("::1", 65535), "[::1]:65535");
}

TEST(AddressText, ScopeIdAsInterfaceNameOrIndex) {
    unsigned lo = if_nametoindex("lo");
    // Index 0 means there is no interface called "lo", in which case the name form goes unchecked.
    if (lo != 0) {
        EXPECT_EQ(ipv6Text("fe80::1", 80, lo), "[fe80::1%lo]:80");
    }
    unsigned unused = 4000000000u;
    char name[IF_NAMESIZE];
    // The numeric form is expected only for an index without a name, so the test stops if this one
    // has a name. The value is also above the signed 32-bit range, so it must be printed as
    // unsigned.
    ASSERT_EQ(if_indextoname(unused, name), nullptr);
    EXPECT_EQ(ipv6Text("fe80::1", 80, unused), "[fe80::1%4000000000]:80");
    // A mapped address is written as plain IPv4, scope id or not.
    EXPECT_EQ(ipv6Text("::ffff:1.2.3.4", 80, unused), "1.2.3.4:80");
}

TEST(AddressText, OtherFamiliesAreEmpty) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    EXPECT_EQ(addressText(reinterpret_cast<sockaddr*>(&un)), "");
    // A null address has no family to look at and must give empty text too.
    EXPECT_EQ(addressText(nullptr), "");
}

TEST(IsWildcard, TheAnyAddressOfEitherFamilyAlone) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(9000);
    EXPECT_TRUE(isWildcard(reinterpret_cast<sockaddr*>(&v4)));
    inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
    EXPECT_FALSE(isWildcard(reinterpret_cast<sockaddr*>(&v4)));
    struct {
        const char* host;
        bool wildcard;
    } cases[] = {{"::", true}, {"::ffff:0.0.0.0", true}, {"::1", false}, {"::ffff:10.1.2.3", false}, {"fe80::", false}};
    for (const auto& c : cases) {
        sockaddr_in6 sa = ipv6(c.host, 9000);
        EXPECT_EQ(isWildcard(reinterpret_cast<sockaddr*>(&sa)), c.wildcard) << c.host;
    }
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    EXPECT_FALSE(isWildcard(reinterpret_cast<sockaddr*>(&un)));
}

TEST(SocketAddressText, LocalAndRemoteOfAConnection) {
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one and the test cannot collide with a port in
    // use.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(server, 1), 0);
    std::string serverText = localAddressText(server);
    ASSERT_EQ(serverText.rfind("127.0.0.1:", 0), 0u) << serverText;
    // A listening socket has no peer, so there is no remote address to show.
    EXPECT_EQ(remoteAddressText(server), "");

    socklen_t len = sizeof sa;
    // Reads back the port the kernel picked, which connect needs below.
    getsockname(server, reinterpret_cast<sockaddr*>(&sa), &len);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(remoteAddressText(client), serverText);
    // The kernel completes the connection through the listen backlog, so connect returned before
    // this accept and one thread can play both ends.
    int accepted = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(remoteAddressText(accepted), localAddressText(client));
    EXPECT_EQ(localAddressText(accepted), serverText);

    for (int fd : {accepted, client, server}) close(fd);
    // The number in server no longer names an open descriptor and -1 never did; both lookups must
    // give empty text.
    EXPECT_EQ(localAddressText(server), "");
    EXPECT_EQ(remoteAddressText(-1), "");
}

TEST(SysCause, SystemMessageWithLowerCaseFirstLetter) {
    EXPECT_EQ(sysCause("bind", EADDRINUSE), "bind: address already in use");
    EXPECT_EQ(sysCause("read", ECONNRESET), "read: connection reset by peer");
    // An error number the system does not know still yields a text, and its first letter is
    // lowered as well.
    EXPECT_EQ(sysCause("socket", 99999), "socket: unknown error 99999");
}

TEST(OpError, AddressesShownAsKnown) {
    struct {
        const char* op;
        const char* local;
        const char* remote;
        const char* text;
    } cases[] = {
        {"read", "127.0.0.1:11883", "127.0.0.1:40000", "read tcp 127.0.0.1:11883->127.0.0.1:40000: i/o timeout"},
        {"listen", ":11883", "", "listen tcp :11883: i/o timeout"},
        {"listen", "", "", "listen tcp: i/o timeout"},
        {"write", "", "[::1]:5", "write tcp ->[::1]:5: i/o timeout"},
    };
    // The arrow appears only with a remote address. With neither address known, the space before
    // them goes too, giving "listen tcp:".
    for (const auto& c : cases) EXPECT_EQ(opError(c.op, c.local, c.remote, "i/o timeout"), c.text);
    EXPECT_EQ(opError("listen", ":11883", "", sysCause("bind", EADDRINUSE)),
              "listen tcp :11883: bind: address already in use");
}

}  // namespace
}  // namespace plix
