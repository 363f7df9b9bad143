// The PROXY protocol's version 2 header, which a proxy in front of the relay
// sends before its client's bytes to tell the client's address: a pure
// reader over bytes, no sockets.
//
// The header is 16 bytes (a 12-byte signature, version and command, family
// and transport, the length of what follows) and then that many bytes: the
// addresses and any TLVs. Only version 2 is read. The command LOCAL (a proxy's
// own connection, its health checks) carries no client: its block is skipped
// whatever it holds. The command PROXY must carry a TCP client over IPv4 or
// IPv6, and its TLVs must be well formed; they are otherwise ignored.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <optional>
#include <string_view>

namespace plix {

inline constexpr std::size_t proxyFixedSize = 16;
// The most that may follow the fixed part: room for any addresses and the
// usual TLVs, and a bound on what a connection buffers before its hello.
inline constexpr std::size_t proxyMaxBlock = 512;
inline constexpr std::size_t proxyMaxHeader = proxyFixedSize + proxyMaxBlock;

enum class proxyStatus {
    needMore,  // a header so far: `size` bytes are needed to go on
    complete,  // a whole header of `size` bytes; what follows is the client's
    invalid,  // no header, or a malformed one
};

struct proxyHeader {
    proxyStatus status = proxyStatus::invalid;
    std::size_t size = 0;
    // The client's address and port (sockaddr_in or sockaddr_in6) for the
    // command PROXY; none for LOCAL.
    std::optional<sockaddr_storage> source;
};

// Reads the header at the start of bytes, which may hold more than it (the
// bytes after it are not looked at) or only its first part. Bytes that
// cannot begin a valid header make it invalid at once.
proxyHeader parseProxyHeader(std::string_view bytes);

}  // namespace plix
