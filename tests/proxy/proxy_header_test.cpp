// The PROXY v2 header reader: what it takes, what it refuses, and how many
// bytes it asks for while a header is still arriving.
#include "proxy/proxy_header.hpp"
#include "support/proxy_wire.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

namespace plix::test {
namespace {

// "host:port" of a source, IPv6 hosts in brackets; "" for none.
std::string sourceText(const std::optional<sockaddr_storage>& source) {
    if (!source) return "";
    // INET6_ADDRSTRLEN covers the longest IPv6 text with its terminating null, and so any IPv4
    // text as well.
    char host[INET6_ADDRSTRLEN] = {};
    if (source->ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&*source);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&*source);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// Over IPv4 the block is two 4-byte addresses and two 2-byte ports, 12 bytes after the fixed 16,
// hence the size of 28. Over IPv6 it is 36 bytes, hence 52.
const std::string tcp4 = proxyFor("198.51.100.7", 51532, "10.0.0.11", 11883);
const std::string tcp6 = proxyFor("2001:db8::7", 443, "2001:db8::11", 11883);
const std::string hello = "{\"role\":\"sender\",\"code\":\"123456\"}\n";
// A no-op TLV of 3 bytes and an authority of 11, as HAProxy may add them.
const std::string tlvs = std::string("\x04", 1) + be16(3) + "abc" + "\x02" + be16(11) + "example.com";

// Bytes 14 and 15 hold the length of the block. Only that field changes, not the bytes that
// follow, so a header can claim more or less than it carries.
std::string withLength(std::string header, std::size_t length) { return header.replace(14, 2, be16(length)); }
// The cases use this mostly on byte 12, with version and command in its two halves, and byte 13,
// with address family and transport.
std::string withByte(std::string header, std::size_t at, char value) {
    header[at] = value;
    return header;
}

// One input with the result expected from a single parse.
struct headerCase {
    const char* name;
    std::string bytes;
    proxyStatus status;
    std::size_t size;  // the header's size, or the bytes needed; not checked when invalid
    std::string source;
};

// The cases run from complete through needMore to invalid. Until the 16 fixed bytes are in, the
// size asked for is 16; after that it is the full header, as when tcp4 cut at 16 bytes asks for
// 28. Bad input is refused as soon as it shows: a wrong signature needs only 12 bytes. TLVs must
// fill the rest of the block exactly: with a length of 18, 6 bytes follow the addresses, but a TLV
// declaring 4 bytes of value needs 7.
TEST(ProxyHeader, ReadsCompleteHeadersAndRefusesMalformedOnes) {
    constexpr auto complete = proxyStatus::complete, needMore = proxyStatus::needMore, invalid = proxyStatus::invalid;
    const std::vector<headerCase> cases = {
        {"tcp4", tcp4, complete, 28, "198.51.100.7:51532"},
        {"tcp4, the hello after it", tcp4 + hello, complete, 28, "198.51.100.7:51532"},
        {"tcp6", tcp6, complete, 52, "[2001:db8::7]:443"},
        {"tcp4 with TLVs", proxyFor("192.0.2.1", 1, "192.0.2.2", 2, tlvs), complete, 28 + tlvs.size(), "192.0.2.1:1"},
        {"tcp6, IPv4-mapped", proxyFor("::ffff:192.0.2.1", 7, "::ffff:192.0.2.2", 8), complete, 52,
         "[::ffff:192.0.2.1]:7"},
        {"local", proxyLocal(), complete, 16, ""},
        {"local with a tcp4 block and TLVs", proxyHeaderOf(0x20, 0x11, tcp4.substr(16) + tlvs), complete,
         28 + tlvs.size(), ""},
        {"local, any family", proxyHeaderOf(0x20, 0x31, std::string(216, 'x')), complete, 16 + 216, ""},
        {"local at the length limit", proxyHeaderOf(0x20, 0x00, std::string(proxyMaxBlock, 'x')), complete,
         proxyMaxHeader, ""},

        {"nothing yet", "", needMore, 16, ""},
        {"part of the signature", tcp4.substr(0, 5), needMore, 16, ""},
        {"no length yet", tcp4.substr(0, 15), needMore, 16, ""},
        {"no addresses yet", tcp4.substr(0, 16), needMore, 28, ""},
        {"one byte short", tcp4.substr(0, 27), needMore, 28, ""},
        {"local's block at the limit, not yet here", withLength(proxyLocal(), proxyMaxBlock), needMore, proxyMaxHeader,
         ""},

        {"a hello", hello, invalid, 0, ""},
        {"version 1's text", "PROXY TCP4 198.51.100.7 10.0.0.11 51532 11883\r\n", invalid, 0, ""},
        {"signature's first byte wrong", withByte(tcp4, 0, '\n'), invalid, 0, ""},
        {"signature's last byte wrong, rest not yet here", withByte(tcp4, 11, '\r').substr(0, 12), invalid, 0, ""},
        {"version 1", withByte(tcp4, 12, 0x11), invalid, 0, ""},
        {"version 3", withByte(tcp4, 12, 0x31), invalid, 0, ""},
        {"command 2", withByte(tcp4, 12, 0x22), invalid, 0, ""},
        {"command 15", withByte(tcp4, 12, 0x2F), invalid, 0, ""},
        {"proxy, unspecified family", proxyHeaderOf(0x21, 0x00, ""), invalid, 0, ""},
        {"proxy, udp over IPv4", withByte(tcp4, 13, 0x12), invalid, 0, ""},
        {"proxy, unix stream", proxyHeaderOf(0x21, 0x31, std::string(216, '\0')), invalid, 0, ""},
        {"proxy, family 4", withByte(tcp4, 13, 0x41), invalid, 0, ""},
        {"tcp4 block shorter than its addresses", withLength(tcp4.substr(0, 24), 8), invalid, 0, ""},
        {"tcp6 with a tcp4 block", withByte(tcp4, 13, 0x21), invalid, 0, ""},
        {"a TLV longer than the block", withLength(tcp4 + "\x04" + be16(4) + "abc", 12 + 6), invalid, 0, ""},
        {"bytes that are not a whole TLV", withLength(tcp4 + std::string("\x04\x00", 2), 12 + 2), invalid, 0, ""},
        {"length beyond the limit", withLength(proxyLocal(), proxyMaxBlock + 1), invalid, 0, ""},
        {"largest length", withLength(tcp4, 0xFFFF), invalid, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto header = parseProxyHeader(c.bytes);
        EXPECT_EQ(header.status, c.status);
        // An invalid header has no meaningful size, so the 0 in those cases is only a filler.
        if (c.status != proxyStatus::invalid) {
            EXPECT_EQ(header.size, c.size);
        }
        // Checked for each status: an incomplete, invalid or local header must leave the source
        // unset, even when a local one carries an address block.
        EXPECT_EQ(sourceText(header.source), c.source);
    }
}

// Each prefix of a header asks for more than it holds and no more than the
// header's size, so a reader that reads what is asked never takes a byte of
// the hello behind it.
TEST(ProxyHeader, EveryPrefixAsksForNoMoreThanTheHeader) {
    // Covers both address families, a header with no block and one with TLVs after its addresses.
    for (const auto& whole : {tcp4, tcp6, proxyLocal(), proxyFor("192.0.2.1", 1, "192.0.2.2", 2, tlvs)}) {
        for (std::size_t n = 0; n < whole.size(); ++n) {
            const auto header = parseProxyHeader(whole.substr(0, n));
            // Stops at the first prefix that is judged complete or invalid too early, naming its
            // length.
            ASSERT_EQ(header.status, proxyStatus::needMore) << n;
            // Strictly more than is held, or a reader looping on the answer would ask for zero
            // bytes and make no progress.
            EXPECT_GT(header.size, n);
            // For tcp4, 15 bytes held asks for 16 and 16 held asks for 28, which is the whole
            // header.
            EXPECT_LE(header.size, whole.size());
        }
        EXPECT_EQ(parseProxyHeader(whole).status, proxyStatus::complete);
    }
}

}  // namespace
}  // namespace plix::test
