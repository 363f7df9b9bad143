/*
 * Reads a binary header from the front of a buffer, keeping no state between calls.
 * parseProxyHeader checks the signature, then the fixed part, then the block whose length that
 * part declares. While bytes are lacking it answers needMore with the total size wanted, counted
 * from the header's start, so the caller must keep the earlier bytes and pass them again. An
 * address is extracted only once the whole block has passed its checks.
 */
#include "proxy/proxy_header.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace plix {

namespace {

// The length is given because the literal contains a NUL, where a view made from the bare pointer
// would end.
constexpr std::string_view signature("\r\n\r\n\0\r\nQUIT\n", 12);
constexpr std::uint8_t version2 = 0x2;
constexpr std::uint8_t commandLocal = 0x0, commandProxy = 0x1;
constexpr std::uint8_t tcpOverIPv4 = 0x11, tcpOverIPv6 = 0x21;
constexpr std::size_t ipv4Block = 12, ipv6Block = 36;  // both addresses, then both ports
constexpr std::size_t tlvHead = 3;  // type, then a 16-bit length

std::uint8_t byteAt(std::string_view bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); }

std::uint16_t be16At(std::string_view bytes, std::size_t i) {
    return static_cast<std::uint16_t>(byteAt(bytes, i) << 8 | byteAt(bytes, i + 1));
}

constexpr proxyHeader invalid{};

// The source of an address block: its address first, its port after both addresses.
sockaddr_storage sourceOf(std::string_view block, bool v6) {
    sockaddr_storage source{};
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&source);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, block.data(), 16);
        // The port follows two 16-byte addresses and is copied unswapped, as both sides hold it in
        // network order.
        std::memcpy(&in6->sin6_port, block.data() + 32, 2);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&source);
        in4->sin_family = AF_INET;
        std::memcpy(&in4->sin_addr, block.data(), 4);
        std::memcpy(&in4->sin_port, block.data() + 8, 2);
    }
    return source;
}

// Whether tlvs is a whole number of TLVs, each with its declared length.
bool wellFormedTLVs(std::string_view tlvs) {
    while (!tlvs.empty()) {
        if (tlvs.size() < tlvHead) return false;
        // A declared length of 5 takes 8 bytes in all. The size is at least 3, so each round
        // shortens the view and the loop ends.
        const std::size_t size = tlvHead + be16At(tlvs, 1);
        if (tlvs.size() < size) return false;
        tlvs.remove_prefix(size);
    }
    return true;
}

}  // namespace

proxyHeader parseProxyHeader(std::string_view bytes) {
    // Compares only what has arrived, so a wrong first byte is refused without waiting for 16.
    const std::size_t known = std::min(bytes.size(), signature.size());
    if (bytes.substr(0, known) != signature.substr(0, known)) return invalid;
    if (bytes.size() < proxyFixedSize) return {proxyStatus::needMore, proxyFixedSize, {}};

    const std::uint8_t versionCommand = byteAt(bytes, 12), family = byteAt(bytes, 13);
    const std::uint8_t command = versionCommand & 0x0F;
    if (versionCommand >> 4 != version2 || (command != commandLocal && command != commandProxy)) return invalid;
    const std::size_t blockSize = be16At(bytes, 14);
    // Checked before asking for the block, so that a caller is never told to buffer more than
    // proxyMaxHeader.
    if (blockSize > proxyMaxBlock) return invalid;
    const std::size_t size = proxyFixedSize + blockSize;
    if (bytes.size() < size) return {proxyStatus::needMore, size, {}};
    if (command == commandLocal) return {proxyStatus::complete, size, {}};

    if (family != tcpOverIPv4 && family != tcpOverIPv6) return invalid;
    const bool v6 = family == tcpOverIPv6;
    const std::size_t addresses = v6 ? ipv6Block : ipv4Block;
    const std::string_view block = bytes.substr(proxyFixedSize, blockSize);
    if (block.size() < addresses || !wellFormedTLVs(block.substr(addresses))) return invalid;
    return {proxyStatus::complete, size, sourceOf(block, v6)};
}

}  // namespace plix
