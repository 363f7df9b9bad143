/*
 * Opens real listening sockets through openListener and checks what the kernel reports about them,
 * or the exact error text when opening fails. Most cases ask for port 0 so that runs do not
 * collide, then read the chosen port back from the socket. Each returned descriptor goes straight
 * into an owner that closes it, so an early return from a failed assertion or a skip leaks
 * nothing. Cases that depend on the host, such as IPv6 support, skip themselves when the host
 * lacks it.
 */
#include "listener/listener.hpp"

#include "listener/address_rules.hpp"
#include "platform/limits.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fstream>
#include <sstream>

#include "platform/net_text.hpp"

namespace plix {
namespace {

// Closes its descriptor at scope end. Copying is deleted because two owners would close the same
// number twice, possibly hitting a descriptor reused in between. A negative value, as from a
// failed open, is held but not closed.
struct ownedFd {
    int fd = -1;
    explicit ownedFd(int f) : fd(f) {}
    ownedFd(const ownedFd&) = delete;
    ownedFd& operator=(const ownedFd&) = delete;
    ~ownedFd() {
        if (fd >= 0) close(fd);
    }
};

// The -1 start value is what the caller gets if getsockopt fails, since the EXPECT records the
// failure without returning.
int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(getsockopt(fd, level, name, &value, &len), 0);
    return value;
}

// Asks the kernel for the port, which is the only way to learn it after binding port 0. Any family
// other than AF_INET is read as IPv6, so pass only IP sockets.
int boundPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// Keep-alive is expected to be off here because openListener alone does not enable it;
// setConnOptions does that in a separate step.
void expectListening(int fd, int family) {
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_DOMAIN), family);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_TYPE), SOCK_STREAM);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
    EXPECT_NE(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

// Connects to 127.0.0.1:port and returns the text of the client's address as
// the listener's accepted socket sees it.
std::string acceptedIPv4Peer(int listener, int port, std::string& clientText) {
    ownedFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This blocking connect returns before anyone accepts, because the kernel completes the
    // handshake and queues the connection on the listener.
    if (connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return "connect failed";
    clientText = localAddressText(client.fd);
    // The listener is non-blocking, so accept4 could fail at once if the connection were not
    // queued yet; poll waits up to 2 s for it.
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return "no connection to accept";
    ownedFd accepted(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    return remoteAddressText(accepted.fd);
}

TEST(OpenListener, IPv4Literal) {
    listenResult r = openListener("127.0.0.1:0");
    ownedFd fd(r.fd);
    ASSERT_GE(fd.fd, 0) << r.error;
    EXPECT_EQ(r.error, "");
    expectListening(fd.fd, AF_INET);
    EXPECT_EQ(localAddressText(fd.fd), "127.0.0.1:" + std::to_string(boundPort(fd.fd)));
}

// The options of accepted connections are set once, on the listener: each
// connection it accepts carries them, for IPv4 and IPv6 alike.
TEST(ConnOptions, AcceptedConnectionsInheritThemFromTheListener) {
    for (const char* addr : {"127.0.0.1:0", "[::1]:0"}) {
        SCOPED_TRACE(addr);
        listenResult r = openListener(addr);
        ownedFd listener(r.fd);
        // Only the IPv6 round may skip. The skip ends the whole test, which loses nothing because
        // IPv4 comes first in the list.
        if (listener.fd < 0 && std::string(addr)[0] == '[') GTEST_SKIP() << "no IPv6 loopback: " << r.error;
        ASSERT_GE(listener.fd, 0) << r.error;
        // Must come before the connect below, as a connection takes its options from the listener
        // when it is established.
        ASSERT_TRUE(setConnOptions(listener.fd));
        sockaddr_storage to{};
        socklen_t len = sizeof to;
        ASSERT_EQ(getsockname(listener.fd, reinterpret_cast<sockaddr*>(&to), &len), 0);
        ownedFd client(socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&to), len), 0);
        pollfd p{listener.fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        ownedFd accepted(accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        ASSERT_GE(accepted.fd, 0);
        EXPECT_EQ(intOption(accepted.fd, IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_EQ(intOption(accepted.fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT), unsentBytesLimit);
        EXPECT_EQ(intOption(accepted.fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        // With these values a silent, idle peer is given up after about 15 + 9 * 15 = 150 seconds.
        EXPECT_EQ(intOption(accepted.fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
        EXPECT_EQ(intOption(accepted.fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
        EXPECT_EQ(intOption(accepted.fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
        // The client's own socket is none of the listener's business.
        EXPECT_EQ(intOption(client.fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    }
}

TEST(OpenListener, IPv6Literal) {
    listenResult r = openListener("[::1]:0");
    ownedFd fd(r.fd);
    // Only this one error counts as a host without IPv6; any other failure still fails the
    // assertion below.
    if (fd.fd < 0 && r.error.find("socket: address family not supported") != std::string::npos)
        GTEST_SKIP() << "no IPv6";
    ASSERT_GE(fd.fd, 0) << r.error;
    expectListening(fd.fd, AF_INET6);
    EXPECT_EQ(localAddressText(fd.fd), "[::1]:" + std::to_string(boundPort(fd.fd)));
}

TEST(OpenListener, HostNameUsesItsIPv4Address) {
    listenResult r = openListener("localhost:0");
    ownedFd fd(r.fd);
    ASSERT_GE(fd.fd, 0) << r.error;
    expectListening(fd.fd, AF_INET);
    EXPECT_EQ(localAddressText(fd.fd), "127.0.0.1:" + std::to_string(boundPort(fd.fd)));
}

TEST(OpenListener, AllAddressesIsOneDualStackSocket) {
    for (const char* addr : {":0", ":", "0.0.0.0:0", "[::]:0", "[0:0::0]:0"}) {
        SCOPED_TRACE(addr);
        listenResult r = openListener(addr);
        ownedFd fd(r.fd);
        ASSERT_GE(fd.fd, 0) << r.error;
        expectListening(fd.fd, AF_INET6);
        EXPECT_EQ(intOption(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY), 0);
        int port = boundPort(fd.fd);
        EXPECT_EQ(localAddressText(fd.fd), "[::]:" + std::to_string(port));

        std::string clientText;
        // The accepted socket sees an IPv4-mapped IPv6 peer, yet its text must equal the client's
        // own plain IPv4 form. EXPECT_EQ takes clientText by reference, so the comparison sees the
        // value filled in by the call.
        EXPECT_EQ(acceptedIPv4Peer(fd.fd, port, clientText), clientText);
        EXPECT_EQ(clientText.rfind("127.0.0.1:", 0), 0u) << clientText;
    }
}

TEST(OpenListener, PortInUse) {
    listenResult first = openListener(":0");
    ownedFd held(first.fd);
    ASSERT_GE(held.fd, 0) << first.error;
    std::string port = std::to_string(boundPort(held.fd));

    for (const char* host : {"", "127.0.0.1"}) {
        std::string local = std::string(host) + ":" + port;
        listenResult r = openListener(local);
        ownedFd fd(r.fd);
        EXPECT_EQ(fd.fd, -1);
        EXPECT_EQ(r.error, "listen tcp " + local + ": bind: address already in use");
    }
}

TEST(OpenListener, BindFailureNamesTheAddressBeingBound) {
    // A zone given as an interface index must be reported by name: if lo has index 1, fe80::1%1
    // appears as fe80::1%lo in the error.
    std::string loIndex = std::to_string(if_nametoindex("lo"));
    struct {
        std::string addr;
        std::string error;
    } cases[] = {
        {"198.51.100.1:0", "listen tcp 198.51.100.1:0: bind: cannot assign requested address"},
        {"[fe80::1%lo]:7", "listen tcp [fe80::1%lo]:7: bind: cannot assign requested address"},
        {"[fe80::1%" + loIndex + "]:7", "listen tcp [fe80::1%lo]:7: bind: cannot assign requested address"},
    };
    for (const auto& c : cases) {
        listenResult r = openListener(c.addr);
        ownedFd fd(r.fd);
        if (fd.fd >= 0) GTEST_SKIP() << c.addr << " is bindable: this system allows non-local binds";
        EXPECT_EQ(r.error, c.error);
    }
}

// Digits with an optional minus sign are judged as a port number, so -1 is an invalid port, while
// +80 is looked up as a service name and is unknown.
TEST(OpenListener, BadAddresses) {
    struct {
        const char* addr;
        const char* error;
    } cases[] = {
        {"127.0.0.1:65536", "listen tcp: address 65536: invalid port"},
        {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
        {"127.0.0.1:99999999999999999999999", "listen tcp: address 99999999999999999999999: invalid port"},
        {"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
        {"127.0.0.1:nosuch", "listen tcp: lookup tcp/nosuch: unknown port"},
        {"127.0.0.1:+80", "listen tcp: lookup tcp/+80: unknown port"},
        {"localhost", "listen tcp: address localhost: missing port in address"},
        {"", "listen tcp: address : missing port in address"},
        {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
        {"[::1]:80:90", "listen tcp: address [::1]:80:90: too many colons in address"},
        {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
        {"[::1]", "listen tcp: address [::1]: missing port in address"},
        {"[::1]80", "listen tcp: address [::1]80: missing port in address"},
        {"a]:80", "listen tcp: address a]:80: unexpected ']' in address"},
        {"a[b:80", "listen tcp: address a[b:80: unexpected '[' in address"},
        {"[a[b]:80", "listen tcp: address [a[b]:80: unexpected '[' in address"},
        {"[fe80::1%nosuchif]:0", "listen tcp: address fe80::1%nosuchif: unknown network interface"},
    };
    for (const auto& c : cases) {
        listenResult r = openListener(c.addr);
        ownedFd fd(r.fd);
        EXPECT_EQ(fd.fd, -1) << c.addr;
        EXPECT_EQ(r.error, c.error);
    }
}

TEST(OpenListener, UnresolvableHost) {
    // An empty label fails in the resolver itself, without a query on the network.
    listenResult r = openListener("a..b:0");
    ownedFd fd(r.fd);
    EXPECT_EQ(fd.fd, -1);
    const std::string prefix = "listen tcp: lookup a..b: ";
    ASSERT_EQ(r.error.rfind(prefix, 0), 0u) << r.error;
    // Without this check an empty reason would pass, because indexing at size() yields a null
    // character, which is not a capital letter. The wording itself belongs to the resolver and is
    // not compared.
    ASSERT_GT(r.error.size(), prefix.size());
    char first = r.error[prefix.size()];
    EXPECT_FALSE(first >= 'A' && first <= 'Z') << r.error;
}

TEST(ServicePort, ListenerLooksUpNamesInEtcServices) {
    std::ifstream in("/etc/services");
    std::stringstream text;
    text << in.rdbuf();
    if (servicePort(text.str(), "http") != 80) GTEST_SKIP() << "/etc/services does not list http as 80";

    for (const char* addr : {"127.0.0.1:http", "127.0.0.1:HTTP"}) {
        listenResult r = openListener(addr);
        ownedFd fd(r.fd);
        // Binding port 80 may need privileges or find the port taken, so both outcomes are
        // accepted. Either one shows that the name became 80, since the bind error already carries
        // the number.
        if (fd.fd >= 0)
            EXPECT_EQ(boundPort(fd.fd), 80);
        else
            EXPECT_EQ(r.error.rfind("listen tcp 127.0.0.1:80: bind: ", 0), 0u) << r.error;
    }
}

}  // namespace
}  // namespace plix
