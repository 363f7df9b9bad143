// The list of trusted proxies: its text, and which peers it takes in.
#include "proxy/trusted_proxies.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace plix::test {
namespace {

sockaddr_storage peer(const char* host) {
    sockaddr_storage s{};
    if (inet_pton(AF_INET, host, &reinterpret_cast<sockaddr_in*>(&s)->sin_addr) == 1) {
        s.ss_family = AF_INET;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, host, &reinterpret_cast<sockaddr_in6*>(&s)->sin6_addr), 1) << host;
        s.ss_family = AF_INET6;
    }
    return s;
}

// For lists expected to parse. A refusal is recorded as a failure, and an empty list is returned
// so the caller can go on.
trustedProxies parsed(const std::string& text) {
    auto result = trustedProxies::parse(text);
    if (auto* bad = std::get_if<std::string>(&result)) {
        ADD_FAILURE() << text << ": refused at " << *bad;
        return {};
    }
    return std::get<trustedProxies>(result);
}

// parse returns either the list or the text of the entry it refused. That text comes without the
// blanks around it, as the last case shows, and is empty where a comma has nothing beside it.
TEST(TrustedProxies, MalformedEntriesAreNamed) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"10.0.0.0/33", "10.0.0.0/33"},
        {"::/129", "::/129"},
        {"10.0.0.1,", ""},
        {",10.0.0.1", ""},
        {"10.0.0.1,,10.0.0.2", ""},
        {"10.0.0.1 10.0.0.2", "10.0.0.1 10.0.0.2"},
        {"10.0.0.0/", "10.0.0.0/"},
        {"10.0.0.0/-1", "10.0.0.0/-1"},
        {"10.0.0.0/+8", "10.0.0.0/+8"},
        {"10.0.0.0/8x", "10.0.0.0/8x"},
        {"10.0.0.0/0008", "10.0.0.0/0008"},
        {"10.0.0.0/8/8", "10.0.0.0/8/8"},
        {"010.0.0.1", "010.0.0.1"},
        {"10.0.0", "10.0.0"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"[::1]", "[::1]"},
        {"proxy.example", "proxy.example"},
        {"192.0.2.1, 192.0.2.300", "192.0.2.300"},
    };
    for (const auto& [text, entry] : cases) {
        auto result = trustedProxies::parse(text);
        // Must hold before the std::get below, which throws if the variant holds a list.
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << text;
        EXPECT_EQ(std::get<std::string>(result), entry) << text;
    }
}

TEST(TrustedProxies, PeersInsideAPrefixAreTrustedAndNoOthers) {
    struct matchCase {
        std::string list;
        std::vector<const char*> trusted, untrusted;
    };
    const std::vector<matchCase> cases = {
        {"", {}, {"127.0.0.1", "::1"}},
        {" \t", {}, {"127.0.0.1"}},
        {"192.0.2.7", {"192.0.2.7", "::ffff:192.0.2.7"}, {"192.0.2.8", "192.0.2.6", "::1", "::c000:207"}},
        {"10.0.0.0/8", {"10.0.0.0", "10.255.255.255", "::ffff:10.1.2.3"}, {"11.0.0.0", "9.255.255.255"}},
        {"10.1.2.3/8", {"10.200.0.1"}, {"11.1.2.3"}},  // host bits past the length are ignored
        {"192.0.2.0/25", {"192.0.2.127"}, {"192.0.2.128"}},
        {"0.0.0.0/0", {"1.2.3.4", "255.255.255.255", "::ffff:1.2.3.4"}, {"::1", "2001:db8::1"}},
        {"2001:db8::/32", {"2001:db8::1", "2001:db8:ffff::1"}, {"2001:db9::1", "10.0.0.1"}},
        {"2001:db8::1/127", {"2001:db8::", "2001:db8::1"}, {"2001:db8::2"}},
        {"::/0", {"::1", "::ffff:1.2.3.4"}, {"1.2.3.4"}},
        {" 127.0.0.1 ,\t::1 ", {"127.0.0.1", "::1"}, {"127.0.0.2"}},
        {"10.0.0.0/08", {"10.9.9.9"}, {"11.0.0.0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        const auto proxies = parsed(c.list);
        // A list is empty exactly in the cases that trust nobody, including one made only of
        // blanks.
        EXPECT_EQ(proxies.empty(), c.trusted.empty());
        for (const char* host : c.trusted) {
            const auto p = peer(host);
            EXPECT_TRUE(proxies.trusts(reinterpret_cast<const sockaddr*>(&p))) << host;
        }
        for (const char* host : c.untrusted) {
            const auto p = peer(host);
            EXPECT_FALSE(proxies.trusts(reinterpret_cast<const sockaddr*>(&p))) << host;
        }
    }
    // A zeroed address has the family AF_UNSPEC, so not even the two zero-length prefixes together
    // may take it in.
    sockaddr_storage unspecified{};
    EXPECT_FALSE(parsed("0.0.0.0/0,::/0").trusts(reinterpret_cast<const sockaddr*>(&unspecified)));
}

}  // namespace
}  // namespace plix::test
