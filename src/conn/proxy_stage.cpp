/*
 * Reads the PROXY header that a trusted peer sends ahead of its hello and, if the header carries a
 * source address, makes that the connection's remote address. Untrusted peers pass through with
 * nothing read.
 */
#include "conn/proxy_stage.hpp"

#include "platform/net_text.hpp"
#include "proxy/proxy_header.hpp"

#include <array>

namespace plix {

namespace {

struct headerRead {
    proxyHeader header;
    ioError err;
};

// Asks for no more bytes than the header still needs, so the hello stays
// in the socket for the line reader.
asio::awaitable<headerRead> readHeader(Conn& conn) {
    std::array<char, proxyMaxHeader> buf;
    std::size_t have = 0;
    for (;;) {
        // Parsing starts over from the first byte on each round, beginning with none; header.size
        // is the total wanted so far, so header.size - have is what is still missing.
        auto header = parseProxyHeader({buf.data(), have});
        if (header.status != proxyStatus::needMore) co_return headerRead{header, {}};
        auto [n, err] = conn.readNow(asio::buffer(buf.data() + have, header.size - have));
        if (err) co_return headerRead{{}, std::move(err)};
        // Nothing has arrived yet: after the wait, have grows by zero and the loop reads again.
        if (n == 0) {
            if (auto waitErr = co_await conn.waitReadable()) co_return headerRead{{}, std::move(waitErr)};
        }
        have += n;
    }
}

}  // namespace

asio::awaitable<proxyResult> proxyStage(Conn& conn, const serverContext& server) {
    if (server.proxies.empty()) co_return proxyResult{};
    const auto peer = conn.peerAddress();
    if (!server.proxies.trusts(reinterpret_cast<const sockaddr*>(&peer))) co_return proxyResult{};
    auto [header, err] = co_await readHeader(conn);
    if (err) co_return proxyResult{.readErr = std::move(err)};
    if (header.status != proxyStatus::complete) co_return proxyResult{.readErr = {}, .refused = true};
    if (header.source) conn.setRemoteAddress(addressText(reinterpret_cast<const sockaddr*>(&*header.source)));
    co_return proxyResult{};
}

}  // namespace plix
