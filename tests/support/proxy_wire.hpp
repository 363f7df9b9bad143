// PROXY protocol v2 headers as a proxy in front of the relay sends them.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <string>

namespace plix::test {

inline const std::string proxySignature("\r\n\r\n\0\r\nQUIT\n", 12);

inline std::string be16(std::size_t v) { return {static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)}; }

// The signature, version-and-command, family-and-transport, the block's length and the block.
inline std::string proxyHeaderOf(std::uint8_t versionCommand, std::uint8_t family, const std::string& block) {
    return proxySignature + static_cast<char>(versionCommand) + static_cast<char>(family) + be16(block.size()) + block;
}

// An address in network order, from its text (IPv4 or IPv6 by family).
inline std::string addressBytes(int family, const char* text) {
    std::string out(family == AF_INET6 ? 16 : 4, '\0');
    inet_pton(family, text, out.data());
    return out;
}

// The PROXY command for a TCP client over IPv4 or IPv6 (by the form of its
// address), with tlvs after the addresses.
inline std::string proxyFor(const char* source, std::uint16_t sourcePort, const char* dest, std::uint16_t destPort,
                            const std::string& tlvs = "") {
    const int family = std::string(source).find(':') == std::string::npos ? AF_INET : AF_INET6;
    const std::string block =
        addressBytes(family, source) + addressBytes(family, dest) + be16(sourcePort) + be16(destPort) + tlvs;
    return proxyHeaderOf(0x21, family == AF_INET6 ? 0x21 : 0x11, block);
}

// The LOCAL command, a proxy's own connection (its health checks), with no block.
inline std::string proxyLocal() { return proxyHeaderOf(0x20, 0x00, ""); }

}  // namespace plix::test
