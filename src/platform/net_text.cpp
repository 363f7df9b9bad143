/*
 * Turns socket addresses and failed network calls into the text shown in log lines. addressText
 * chooses the form by address family and leaves the host part to the helpers. The two functions
 * that take a descriptor fetch an address from the kernel and pass it through addressText. An
 * address that cannot be had becomes an empty string, which opError accepts for either end.
 */
#include "platform/net_text.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace plix {

namespace {

std::string ipv4Text(const in_addr& addr) {
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &addr, buf, sizeof buf) ? buf : "";
}

// RFC 5952: lower-case hex without leading zeros, the longest run of two or
// more zero groups (the first of equal runs) written as "::". Addresses with
// an embedded IPv4 address other than mapped ones are written in hex too.
std::string ipv6Text(const in6_addr& addr) {
    std::uint16_t groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = static_cast<std::uint16_t>(addr.s6_addr[2 * i] << 8 | addr.s6_addr[2 * i + 1]);

    // runStart stays -1 when there is no run to shorten, so no index matches it in the loop below.
    int runStart = -1, runLen = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 has two runs
        // of length 2, at groups 2 and 5, and becomes 2001:db8::1:0:0:1.
        if (j - i >= 2 && j - i > runLen) {
            runStart = i;
            runLen = j - i;
        }
        i = j;
    }

    std::string out;
    char hex[8];
    for (int i = 0; i < 8; ++i) {
        if (i == runStart) {
            out += "::";
            // The loop's own ++i makes the last step past the run.
            i += runLen - 1;
            continue;
        }
        // No separator is added after "::", which already ends in a colon.
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(hex, sizeof hex, "%x", groups[i]);
        out += hex;
    }
    return out;
}

// An index that names no interface is shown as a number.
std::string zoneText(std::uint32_t scope) {
    char name[IF_NAMESIZE];
    if (if_indextoname(scope, name)) return name;
    return std::to_string(scope);
}

}  // namespace

std::string addressText(const sockaddr* sa) {
    if (!sa) return "";
    if (sa->sa_family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, sa, sizeof in);
        return ipv4Text(in.sin_addr) + ":" + std::to_string(ntohs(in.sin_port));
    }
    if (sa->sa_family != AF_INET6) return "";

    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::string port = std::to_string(ntohs(in6.sin6_port));
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
        in_addr v4;
        // A mapped address holds the IPv4 one in its last 4 bytes, already in network order.
        std::memcpy(&v4, in6.sin6_addr.s6_addr + 12, sizeof v4);
        return ipv4Text(v4) + ":" + port;
    }
    std::string host = ipv6Text(in6.sin6_addr);
    if (in6.sin6_scope_id != 0) host += "%" + zoneText(in6.sin6_scope_id);
    return "[" + host + "]:" + port;
}

bool isWildcard(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr == htonl(INADDR_ANY);
    if (sa->sa_family != AF_INET6) return false;
    // A socket bound to ::ffff:0.0.0.0 takes every IPv4 address.
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    // Comparing a whole word with zero needs no byte swap.
    return IN6_IS_ADDR_UNSPECIFIED(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr32[3] == 0);
}

std::string localAddressText(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    return addressText(reinterpret_cast<sockaddr*>(&ss));
}

std::string remoteAddressText(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    return addressText(reinterpret_cast<sockaddr*>(&ss));
}

std::string sysCause(const char* call, int err) { return std::string(call) + ": " + sysMessage(err); }

std::string opError(const char* op, const std::string& local, const std::string& remote, const std::string& cause) {
    std::string out = std::string(op) + " tcp";
    if (!local.empty() || !remote.empty()) out += " " + local;
    if (!remote.empty()) out += "->" + remote;
    return out + ": " + cause;
}

}  // namespace plix
