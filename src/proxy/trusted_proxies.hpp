// The addresses whose connections start with a PROXY protocol header: a list
// of IPv4 and IPv6 prefixes, read from text such as
// "10.0.0.0/8, 192.0.2.7, fd00::/8". Pure, no sockets.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plix {

class trustedProxies {
public:
    struct prefix {
        bool v6 = false;
        std::array<std::uint8_t, 16> address{};  // IPv4: the first 4 bytes; bits past `length` are 0
        int length = 0;
    };

    trustedProxies() = default;  // trusts no one
    explicit trustedProxies(std::vector<prefix> prefixes) : prefixes_(std::move(prefixes)) {}

    // Entries separated by commas, white space around each allowed: an
    // address (one host) or address/length, IPv4 in dotted decimal, IPv6 in
    // any form inet_pton takes, without a zone. Host bits past the length are
    // ignored. Text that is empty or only white space trusts no one. The
    // first entry that is none of these is returned as text in place of a
    // list.
    static std::variant<trustedProxies, std::string> parse(std::string_view text);

    bool empty() const { return prefixes_.empty(); }
    // Whether peer (IPv4, or IPv6, whose IPv4-mapped addresses count as
    // IPv4) falls in one of the prefixes; false for other families.
    bool trusts(const sockaddr* peer) const;

private:
    std::vector<prefix> prefixes_;
};

}  // namespace plix
