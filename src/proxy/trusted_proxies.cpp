/*
 * Parses a comma-separated list of addresses and prefixes, then tests whether a peer lies within
 * one of them. Parsing clears the bits past each prefix's length, and the test masks the peer's
 * address the same way, so a match is a plain comparison of arrays. A list is taken whole or not
 * at all: the first bad entry comes back as the error. Blank text gives a list that matches no
 * peer.
 */
#include "proxy/trusted_proxies.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

namespace plix {

namespace {

constexpr std::string_view blanks = " \t";

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The bits of address past length, cleared.
void maskTo(trustedProxies::prefix& p) {
    for (int bit = p.length; bit < 128; ++bit) p.address[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> bit % 8));
}

std::optional<trustedProxies::prefix> parsePrefix(std::string_view entry) {
    const auto slash = entry.find('/');
    // inet_pton needs a terminated string, which a view is not; without a slash the whole entry is
    // taken.
    const std::string host(entry.substr(0, slash));
    trustedProxies::prefix p;
    if (inet_pton(AF_INET, host.c_str(), p.address.data()) == 1) {
        p.length = 32;
    } else if (inet_pton(AF_INET6, host.c_str(), p.address.data()) == 1) {
        p.v6 = true;
        p.length = 128;
    } else {
        return std::nullopt;
    }
    if (slash != std::string_view::npos) {
        const std::string_view digits = entry.substr(slash + 1);
        // Saved first, since from_chars overwrites p.length: 32 for IPv4, 128 for IPv6.
        const int most = p.length;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p.length);
        const bool decimal = !digits.empty() && digits.size() <= 3 && digits.front() != '-' && digits.front() != '+';
        if (!decimal || ec != std::errc() || end != digits.data() + digits.size() || p.length > most)
            return std::nullopt;
    }
    maskTo(p);
    return p;
}

bool within(const trustedProxies::prefix& p, const std::uint8_t* address) {
    // The copy brings the prefix's length and family along, so maskTo clears the same bits in
    // both.
    trustedProxies::prefix peer = p;
    std::memcpy(peer.address.data(), address, p.v6 ? 16 : 4);
    maskTo(peer);
    return peer.address == p.address;
}

}  // namespace

std::variant<trustedProxies, std::string> trustedProxies::parse(std::string_view text) {
    std::vector<prefix> prefixes;
    if (trimmed(text).empty()) return trustedProxies();
    for (;;) {
        const auto comma = text.find(',');
        const std::string_view entry = trimmed(text.substr(0, comma));
        auto p = parsePrefix(entry);
        // An empty entry, left by a doubled or trailing comma, is refused too.
        if (!p) return std::string(entry);
        prefixes.push_back(*p);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return trustedProxies(std::move(prefixes));
}

bool trustedProxies::trusts(const sockaddr* peer) const {
    const std::uint8_t* v4 = nullptr;
    const std::uint8_t* v6 = nullptr;
    if (peer->sa_family == AF_INET) {
        v4 = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(peer)->sin_addr);
    } else if (peer->sa_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr;
        v6 = reinterpret_cast<const std::uint8_t*>(&in6);
        // A mapped peer sets both pointers, so IPv4 prefixes see its last 4 bytes and IPv6
        // prefixes all 16.
        if (IN6_IS_ADDR_V4MAPPED(&in6)) v4 = v6 + 12;
    }
    return std::any_of(prefixes_.begin(), prefixes_.end(), [&](const prefix& p) {
        const std::uint8_t* address = p.v6 ? v6 : v4;
        // A null address means the peer has no form in this prefix's family, which is then no
        // match.
        return address && within(p, address);
    });
}

}  // namespace plix
