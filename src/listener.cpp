/*
 * Opens the listening socket for a host:port text. The text is split, then the port and the host
 * are resolved into a bind target; these steps return a cause that is empty on success, so the
 * first failure skips the rest and becomes the error text. Only then is a socket created,
 * configured, bound and set listening. A target meaning all local addresses is tried as one IPv6
 * socket that also takes IPv4, with plain IPv4 as the fallback.
 */
#include "listener.hpp"

#include "log.hpp"
#include "platform/net_text.hpp"
#include "texts.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace plix {

namespace {

constexpr int defaultBacklog = 128;
constexpr long backlogLimit = 16777215;   // this number and above are not a backlog
// Kernels before 4.1 keep the backlog in 16 bits, where 65536 would wrap to 0.
constexpr int oldKernelBacklogCap = 65535;

std::optional<std::string> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Copies until end of file instead of asking for the size, since files under /proc report a
    // size of 0. An empty file gives an empty string, not nullopt.
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) {
    // An empty text is not a number; the port, zone and kernel version checks rely on this.
    if (s.empty()) return false;
    for (char c : s)
        if (!isDigit(c)) return false;
    return true;
}

// The value of a run of digits, stopping once it exceeds limit.
long digitsValue(std::string_view digits, long limit) {
    // The caller must pass digits only; an empty run gives 0. Stopping early keeps long input from
    // overflowing: with limit 65535, "99999999" returns 99999 after five digits, which callers
    // only compare with the limit.
    long v = 0;
    for (char c : digits) {
        v = v * 10 + (c - '0');
        if (v > limit) return v;
    }
    return v;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

// The words are views into line, so they are valid only as long as the text behind it. Counting
// the carriage return as a blank keeps it out of the last word of a CRLF line.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (true) {
        i = line.find_first_not_of(" \t\r", i);
        if (i == std::string_view::npos) return out;
        std::size_t end = line.find_first_of(" \t\r", i);
        out.push_back(line.substr(i, end == std::string_view::npos ? end : end - i));
        if (end == std::string_view::npos) return out;
        i = end;
    }
}

bool kernelOlderThan4_1(std::string_view release) {
    std::size_t dot = release.find('.');
    if (dot == std::string_view::npos) return true;
    std::string_view major = release.substr(0, dot);
    std::string_view rest = release.substr(dot + 1);
    // For "6.1.0-18-amd64" the major is "6" and rest is "1.0-18-amd64", which is cut at its first
    // non-digit to give the minor "1".
    std::string_view minor = rest.substr(0, rest.find_first_not_of("0123456789"));
    if (!allDigits(major) || !allDigits(minor)) return true;   // unknown: take the safe side
    long ma = digitsValue(major, 1000), mi = digitsValue(minor, 1000);
    return ma < 4 || (ma == 4 && mi < 1);
}

// The address and port split apart, or the cause of a syntax error.
std::string splitHostPort(const std::string& addr, std::string& host, std::string& port) {
    std::size_t colon;
    if (!addr.empty() && addr[0] == '[') {
        std::size_t close = addr.find(']');
        if (close == std::string::npos) return fmt(texts::addressMissingBracket, addr);
        if (close + 1 == addr.size() || addr[close + 1] != ':') return fmt(texts::addressMissingPort, addr);
        // For "[::1]:80" close is 4, so host becomes "::1" and colon is 5, leaving "80" as the
        // port.
        host = addr.substr(1, close - 1);
        colon = close + 1;
    } else {
        // The last colon splits, so an unbracketed "::1:80" leaves "::1" as the host and is
        // refused for its extra colons.
        colon = addr.rfind(':');
        if (colon == std::string::npos) return fmt(texts::addressMissingPort, addr);
        host = addr.substr(0, colon);
        if (host.find(':') != std::string::npos) return fmt(texts::addressTooManyColons, addr);
        if (host.find(']') != std::string::npos) return fmt(texts::addressUnexpectedClose, addr);
    }
    port = addr.substr(colon + 1);
    if (host.find('[') != std::string::npos || port.find('[') != std::string::npos)
        return fmt(texts::addressUnexpectedOpen, addr);
    if (port.find(']') != std::string::npos) return fmt(texts::addressUnexpectedClose, addr);
    // Only the bracketed form gets here with a colon in the port, as in "[::1]:80:90"; the other
    // form was split at its last colon.
    if (port.find(':') != std::string::npos) return fmt(texts::addressTooManyColons, addr);
    return "";
}

// The port number of text (decimal or a service name), or the cause of a failure.
std::string parsePort(const std::string& text, int& port) {
    if (text.empty()) {
        // An empty port becomes 0, with which bind lets the kernel pick a free port.
        port = 0;
        return "";
    }
    bool negative = text[0] == '-' && allDigits(std::string_view(text).substr(1));
    if (negative || allDigits(text)) {
        // A negative number is given a value just out of range, so "-5" is reported as an invalid
        // port instead of being looked up as a service name.
        long v = negative ? 65536 : digitsValue(text, 65535);
        if (v > 65535) return fmt(texts::addressInvalidPort, text);
        port = static_cast<int>(v);
        return "";
    }
    // An unreadable services file counts as an empty one, so the name is then reported as an
    // unknown port.
    std::optional<int> found = servicePort(readFile("/etc/services").value_or(""), text);
    if (!found) return fmt(texts::unknownPort, text);
    port = *found;
    return "";
}

struct bindTarget {
    // Zeroed here, so the address fields that the target builders leave alone are 0.
    sockaddr_storage addr{};
    socklen_t len = 0;
    bool dualStack = false;   // all local addresses of both families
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

bindTarget wildcardTarget(int port) {
    bindTarget t = ipv6Target(in6addr_any, 0, port);
    t.dualStack = true;
    return t;
}

// The interface index that a zone names (a name or a decimal index), 0 if none.
std::uint32_t zoneIndex(const std::string& zone) {
    if (allDigits(zone)) {
        // An index that does not fit in 32 bits gives 0, the same answer as for an interface name
        // that does not exist.
        long v = digitsValue(zone, 0xffffffffL);
        return v > 0xffffffffL ? 0 : static_cast<std::uint32_t>(v);
    }
    return if_nametoindex(zone.c_str());
}

std::string lookupHost(const std::string& host, int port, bindTarget& t) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0)
        return fmt(texts::lookupFailed, host, rc == EAI_SYSTEM ? sysMessage(errno) : lowerFirst(gai_strerror(rc)));

    const addrinfo* chosen = nullptr;
    // The first IPv4 address wins wherever it stands in the list; the first IPv6 address is used
    // only when there is no IPv4 one.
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
    // The target already holds its own copy of the address, so the list can go.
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
    if (inet_pton(AF_INET6, host.substr(0, percent).c_str(), &v6) == 1) {
        std::uint32_t scope = 0;
        if (percent != std::string::npos) {
            std::string zone = host.substr(percent + 1);
            scope = zoneIndex(zone);
            // Scope 0 means that no interface was found, except when the zone is literally "0",
            // which stands for no zone; so "::%0" still counts as the wildcard below.
            if (scope == 0 && zone != "0") return fmt(texts::addressUnknownZone, host);
        }
        bool any = std::memcmp(&v6, &in6addr_any, sizeof v6) == 0 && scope == 0;
        t = any ? wildcardTarget(port) : ipv6Target(v6, scope, port);
        return "";
    }
    return lookupHost(host, port, t);
}

listenResult failed(const std::string& local, const char* call, int err, int fd) {
    // The error number was passed in by value, so close cannot overwrite it before the text is
    // built.
    if (fd >= 0) close(fd);
    return {-1, opError("listen", local, "", sysCause(call, err))};
}

}  // namespace

int backlogFromText(std::string_view somaxconn, std::string_view kernelRelease) {
    std::size_t digits = 0;
    while (digits < somaxconn.size() && isDigit(somaxconn[digits])) ++digits;
    long n = digitsValue(somaxconn.substr(0, digits), backlogLimit);
    // Text without leading digits also ends up here, since an empty run has the value 0.
    if (n == 0 || n >= backlogLimit) return defaultBacklog;
    // The release matters only above the cap: 70000 stays 70000 on "4.1.0" but becomes 65535 on
    // "3.10.0".
    if (n > oldKernelBacklogCap && kernelOlderThan4_1(kernelRelease)) return oldKernelBacklogCap;
    return static_cast<int>(n);
}

int listenBacklog() {
    std::optional<std::string> text = readFile("/proc/sys/net/core/somaxconn");
    if (!text) return defaultBacklog;
    utsname u{};
    // If uname fails, the empty release counts as an old kernel, so the cap applies.
    return backlogFromText(*text, uname(&u) == 0 ? u.release : "");
}

std::optional<int> servicePort(std::string_view services, std::string_view name) {
    while (!services.empty()) {
        std::size_t end = services.find('\n');
        std::string_view line = services.substr(0, end);
        services = end == std::string_view::npos ? std::string_view() : services.substr(end + 1);

        // For "http 80/tcp www # web" the words are "http", "80/tcp" and "www"; the second gives
        // port and protocol, and either of the others matches the name. The first matching line
        // wins, and malformed lines are passed over.
        std::vector<std::string_view> w = words(line.substr(0, line.find('#')));
        if (w.size() < 2) continue;
        std::size_t slash = w[1].find('/');
        if (slash == std::string_view::npos || !equalsIgnoringCase(w[1].substr(slash + 1), "tcp")) continue;
        std::string_view number = w[1].substr(0, slash);
        if (!allDigits(number)) continue;
        long port = digitsValue(number, 65535);
        if (port > 65535) continue;
        for (std::size_t i = 0; i < w.size(); ++i)
            if (i != 1 && equalsIgnoringCase(w[i], name)) return static_cast<int>(port);
    }
    return std::nullopt;
}

listenResult openListener(const std::string& addr) {
    std::string host, portText;
    int port = 0;
    bindTarget t;
    std::string cause = splitHostPort(addr, host, portText);
    if (cause.empty()) cause = parsePort(portText, port);
    if (cause.empty()) cause = resolveHost(host, port, t);
    if (!cause.empty()) return {-1, opError("listen", "", "", cause)};

    constexpr int type = SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
    int fd = socket(t.addr.ss_family, type, 0);
    // Only the wildcard falls back to IPv4; an explicit IPv6 address on a system without IPv6
    // fails with the socket error.
    if (fd < 0 && errno == EAFNOSUPPORT && t.dualStack) {
        t = ipv4Target(in_addr{htonl(INADDR_ANY)}, port);
        fd = socket(AF_INET, type, 0);
    }
    // Saved at once, because building the address text below may change errno. It has a meaning
    // only when fd is negative.
    int socketErr = errno;
    std::string local =
        host.empty() ? ":" + std::to_string(port) : addressText(reinterpret_cast<sockaddr*>(&t.addr));
    if (fd < 0) return failed(local, "socket", socketErr, fd);

    int off = 0, on = 1;
    // Set explicitly because the system's default for IPV6_V6ONLY can be changed, and before bind,
    // after which it can no longer be set. The IPv4 fallback skips it.
    if (t.dualStack && t.addr.ss_family == AF_INET6 &&
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
        return failed(local, "setsockopt", errno, fd);
    // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return failed(local, "setsockopt", errno, fd);
    if (bind(fd, reinterpret_cast<sockaddr*>(&t.addr), t.len) != 0) return failed(local, "bind", errno, fd);
    if (listen(fd, listenBacklog()) != 0) return failed(local, "listen", errno, fd);
    // From here the caller owns the descriptor; on the failure paths above it has been closed.
    return {fd, ""};
}

}  // namespace plix
