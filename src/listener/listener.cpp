/*
 * Opens the listening socket and sets the options of connections. openListener splits the address,
 * finds the port and resolves the host into a bindTarget, then creates, sets up, binds and listens
 * in that order; the first failure ends it with an error text. An empty host and literal addresses
 * are settled before the name lookup, so only other hosts wait for the resolver. On success the
 * descriptor passes to the caller, who owns it from then on.
 */
#include "listener/listener.hpp"

#include "listener/address_rules.hpp"
#include "messages/fmt.hpp"

#include "messages/texts.hpp"
#include "platform/limits.hpp"
#include "platform/log.hpp"
#include "platform/net_text.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace plix {

using ascii::allDigits;
using ascii::digitsValue;

namespace {

// Copies up to the end of the file instead of asking for a size, which files under /proc report as
// 0. An empty file gives an empty text, not nullopt: inserting nothing sets failbit on the output
// stream only, which is not tested.
std::optional<std::string> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

// The storage has room for either family; len is the size of the address actually filled in, as
// bind needs it.
struct bindTarget {
    sockaddr_storage addr{};
    socklen_t len = 0;
    bool dualStack = false;  // all local addresses of both families
};

bindTarget ipv4Target(in_addr host, int port) {
    bindTarget t;
    auto* in = reinterpret_cast<sockaddr_in*>(&t.addr);
    in->sin_family = AF_INET;
    in->sin_addr = host;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    t.len = sizeof *in;
    return t;
}

bindTarget ipv6Target(const in6_addr& host, std::uint32_t scope, int port) {
    bindTarget t;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&t.addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = host;
    in6->sin6_scope_id = scope;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    t.len = sizeof *in6;
    return t;
}

// One IPv6 socket serves both families: openListener turns IPV6_V6ONLY off for a dualStack target,
// and IPv4 clients then appear with IPv4-mapped addresses.
bindTarget wildcardTarget(int port) {
    bindTarget t = ipv6Target(in6addr_any, 0, port);
    t.dualStack = true;
    return t;
}

// The interface index that a zone names (a name or a decimal index), 0 if none.
std::uint32_t zoneIndex(const std::string& zone) {
    if (allDigits(zone)) {
        // An index above 32 bits, such as 4294967296, gives 0, which the caller takes as no such
        // zone, instead of being cut to another interface's index.
        long v = digitsValue(zone, 0xffffffffL);
        return v > 0xffffffffL ? 0 : static_cast<std::uint32_t>(v);
    }
    return if_nametoindex(zone.c_str());
}

std::string lookupHost(const std::string& host, int port, bindTarget& t) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0)
        return fmt(texts::lookupFailed, host, rc == EAI_SYSTEM ? sysMessage(errno) : lowerFirst(gai_strerror(rc)));

    const addrinfo* chosen = nullptr;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            chosen = a;
            break;
        }
        if (a->ai_family == AF_INET6 && !chosen) chosen = a;
    }
    if (chosen && chosen->ai_family == AF_INET) {
        t = ipv4Target(reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr, port);
    } else if (chosen) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr);
        t = ipv6Target(in6->sin6_addr, in6->sin6_scope_id, port);
    }
    // The address has been copied into t by now; after this, chosen only tells whether one was
    // found.
    freeaddrinfo(list);
    return chosen ? "" : fmt(texts::lookupNoAddress, host);
}

// Where to bind for host, or the cause of a failure.
std::string resolveHost(const std::string& host, int port, bindTarget& t) {
    if (host.empty()) {
        t = wildcardTarget(port);
        return "";
    }
    in_addr v4;
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        t = v4.s_addr == INADDR_ANY ? wildcardTarget(port) : ipv4Target(v4, port);
        return "";
    }
    std::size_t percent = host.find('%');
    in6_addr v6;
    // "fe80::1%eth0" is parsed as "fe80::1" with zone "eth0". Without a percent sign, percent is
    // npos and the whole host is parsed.
    if (inet_pton(AF_INET6, host.substr(0, percent).c_str(), &v6) == 1) {
        std::uint32_t scope = 0;
        if (percent != std::string::npos) {
            std::string zone = host.substr(percent + 1);
            scope = zoneIndex(zone);
            // zoneIndex gives 0 both for an unknown zone and for the zone "0"; only the latter is
            // accepted, as no scope.
            if (scope == 0 && zone != "0") return fmt(texts::addressUnknownZone, host);
        }
        bool any = std::memcmp(&v6, &in6addr_any, sizeof v6) == 0 && scope == 0;
        t = any ? wildcardTarget(port) : ipv6Target(v6, scope, port);
        return "";
    }
    return lookupHost(host, port, t);
}

// err is taken by value, before close can change errno. fd may be -1, when there was no socket to
// close.
listenResult failed(const std::string& local, const char* call, int err, int fd) {
    if (fd >= 0) close(fd);
    return {-1, opError("listen", local, "", sysCause(call, err))};
}

bool setIntOption(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

int listenBacklog() {
    std::optional<std::string> text = readFile("/proc/sys/net/core/somaxconn");
    if (!text) return defaultBacklog;
    utsname u{};
    return backlogFromText(*text, uname(&u) == 0 ? u.release : "");
}

listenResult openListener(const std::string& addr) {
    std::string host, portText;
    int port = 0;
    bindTarget t;
    std::string cause = splitHostPort(addr, host, portText);
    if (cause.empty())
        cause = parsePort(
            portText, [] { return readFile("/etc/services").value_or(""); }, port);
    if (cause.empty()) cause = resolveHost(host, port, t);
    if (!cause.empty()) return {-1, opError("listen", "", "", cause)};

    constexpr int type = SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
    int fd = socket(t.addr.ss_family, type, 0);
    // A kernel without IPv6 refuses the family. Only the wildcard can fall back to IPv4; a
    // specific IPv6 address fails.
    if (fd < 0 && errno == EAFNOSUPPORT && t.dualStack) {
        t = ipv4Target(in_addr{htonl(INADDR_ANY)}, port);
        fd = socket(AF_INET, type, 0);
    }
    // Saved at once, since building the address text below may change errno.
    int socketErr = errno;
    std::string local = host.empty() ? ":" + std::to_string(port) : addressText(reinterpret_cast<sockaddr*>(&t.addr));
    if (fd < 0) return failed(local, "socket", socketErr, fd);

    int off = 0, on = 1;
    // Must come before bind. The system's default may be IPv6 only, so the option is set
    // explicitly.
    if (t.dualStack && t.addr.ss_family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
        return failed(local, "setsockopt", errno, fd);
    // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return failed(local, "setsockopt", errno, fd);
    if (bind(fd, reinterpret_cast<sockaddr*>(&t.addr), t.len) != 0) return failed(local, "bind", errno, fd);
    if (listen(fd, listenBacklog()) != 0) return failed(local, "listen", errno, fd);
    return {fd, ""};
}

bool setConnOptions(int fd) {
    // These two are set ahead of the && chain so that a failing keep-alive option cannot skip
    // them. With the values below, an idle peer that has vanished is dropped after about 15 + 9 *
    // 15 = 150 s.
    const bool noDelay = setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    const bool unsentLimit = setIntOption(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, unsentBytesLimit);
    return setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1) && setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, 15) &&
           setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, 15) && setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, 9) &&
           noDelay && unsentLimit;
}

}  // namespace plix
