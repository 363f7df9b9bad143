// The PROXY v2 header reader over any bytes: what it reports agrees with the
// bytes as the header's layout reads them, and the reports for the prefixes
// of the input agree with the whole, as a reader that grows its buffer by
// what is asked sees them.
#include "check.hpp"

#include "proxy/proxy_header.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

using namespace fuzzcheck;
using plix::parseProxyHeader;
using plix::proxyHeader;
using plix::proxyStatus;

// The length is given because the literal holds a NUL; without it the view would end after the
// first four characters.
constexpr std::string_view signature("\r\n\r\n\0\r\nQUIT\n", 12);

// The cast keeps 0xFF at 255 where char is signed, which the length's shift and OR depend on. The
// index is not checked, so callers make sure of the size first.
unsigned byteAt(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// A complete header's fields, read straight from its bytes.
void checkComplete(std::string_view bytes, const proxyHeader& h) {
    // The size test comes first and keeps the reads of bytes 12 to 15 in range.
    require(bytes.size() >= 16 && bytes.substr(0, 12) == signature, "complete without the signature",
            [&] { return show(bytes); });
    const unsigned versionCommand = byteAt(bytes, 12), family = byteAt(bytes, 13);
    // Bytes 14 and 15 hold the length of what follows the 16 fixed bytes, high byte first: 0x00
    // 0x0C is 12, so the header is 28 bytes.
    const std::size_t declared = 16 + (byteAt(bytes, 14) << 8 | byteAt(bytes, 15));
    require(versionCommand == 0x20 || versionCommand == 0x21, "complete with a version or command not taken",
            [&] { return show(bytes); });
    // With h.size inside the input, the address and port comparisons below cannot read past its
    // end.
    require(h.size == declared && h.size <= bytes.size() && h.size <= plix::proxyMaxHeader,
            "complete with a size other than the declared one", [&] { return show(bytes); });
    require(h.source.has_value() == (versionCommand == 0x21), "a source for LOCAL or none for PROXY",
            [&] { return show(bytes); });
    // Without a source the family byte and the block are not looked at.
    if (!h.source) return;
    const bool v6 = family == 0x21;
    require(family == 0x11 || v6, "a source from a family other than TCP over IPv4 or IPv6",
            [&] { return show(bytes); });
    const std::size_t addressSize = v6 ? 16 : 4;
    // Two addresses and two ports after the fixed part: at least 28 bytes for IPv4 and 52 for
    // IPv6. A longer block is allowed.
    require(h.size >= 16 + 2 * addressSize + 4, "a source from a block shorter than its addresses",
            [&] { return show(bytes); });
    const std::uint8_t* address =
        v6 ? reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&*h.source)->sin6_addr)
           : reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&*h.source)->sin_addr);
    // Kept in network byte order, as in the header, so the bytes can be compared without
    // conversion.
    const std::uint16_t port = v6 ? reinterpret_cast<const sockaddr_in6*>(&*h.source)->sin6_port
                                  : reinterpret_cast<const sockaddr_in*>(&*h.source)->sin_port;
    // The source port follows both addresses, at offset 24 for IPv4 and 48 for IPv6.
    require(h.source->ss_family == (v6 ? AF_INET6 : AF_INET) &&
                std::memcmp(address, bytes.data() + 16, addressSize) == 0 &&
                std::memcmp(&port, bytes.data() + 16 + 2 * addressSize, 2) == 0,
            "a source other than the block's first address and port", [&] { return show(bytes); });
}

bool sameSource(const proxyHeader& a, const proxyHeader& b) {
    if (a.source.has_value() != b.source.has_value()) return false;
    // Compares the whole storage, so the bytes that the address family does not use must be equal
    // too.
    return !a.source || std::memcmp(&*a.source, &*b.source, sizeof(sockaddr_storage)) == 0;
}

// Every prefix shorter than a complete header needs more, and asks for no
// byte past the header; an invalid prefix stays invalid however it goes on.
void checkPrefixes(std::string_view bytes, const proxyHeader& whole) {
    // One byte past the limit is enough to see how an oversized input is answered, and it bounds
    // the number of parses for a long one.
    const std::size_t last = std::min(bytes.size(), plix::proxyMaxHeader + 1);
    bool invalidSeen = false;
    for (std::size_t n = 0; n <= last; ++n) {
        const auto h = parseProxyHeader(bytes.substr(0, n));
        // The walk goes on after an invalid prefix only to see that each longer one is invalid as
        // well.
        if (invalidSeen) {
            require(h.status == proxyStatus::invalid, "an invalid prefix became valid", [&] { return show(bytes); });
            continue;
        }
        invalidSeen = h.status == proxyStatus::invalid;
        if (h.status == proxyStatus::needMore) {
            // The size asked for is a total, so it must exceed n or a reader that grows its buffer
            // would never get on.
            require(h.size > n && h.size <= plix::proxyMaxHeader, "needs no more than it has, or beyond the limit",
                    [&] { return show(bytes.substr(0, n)); });
            // Together with the check above this ends the waiting in time: for a header of 28
            // bytes, needMore at n = 28 would have to ask for more than 28 and at most 28.
            if (whole.status == proxyStatus::complete)
                require(h.size <= whole.size, "asks for bytes past the header", [&] { return show(bytes); });
        }
        if (h.status == proxyStatus::complete) {
            // The first complete prefix settles it, and longer ones are not parsed. Bytes after
            // the header must not change its size or source.
            require(whole.status == proxyStatus::complete && h.size == whole.size && sameSource(h, whole),
                    "a complete prefix disagrees with the whole", [&] { return show(bytes); });
            return;
        }
    }
    // Reached only if no prefix was complete, so the whole may be complete only with a size beyond
    // the prefixes tried.
    require(whole.status != proxyStatus::complete || whole.size > last, "a complete header not found in its prefixes",
            [&] { return show(bytes); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto whole = parseProxyHeader(bytes);
    // Comes before the prefixes, which are then compared with a result already checked against the
    // bytes.
    if (whole.status == proxyStatus::complete) checkComplete(bytes, whole);
    if (whole.status == proxyStatus::needMore)
        require(whole.size > bytes.size() && whole.size <= plix::proxyMaxHeader,
                "needs no more than it has, or beyond the limit", [&] { return show(bytes); });
    checkPrefixes(bytes, whole);
    return 0;
}
