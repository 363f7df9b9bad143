#include "relay/relay.hpp"

#include "limits.hpp"
#include "log.hpp"
#include "texts.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <memory>

namespace plix {

asio::awaitable<void> copyBytes(Conn& dst, Conn& src) {
    auto buf = std::make_unique<char[]>(relayBufferSize);
    for (;;) {
        auto [n, readErr] = co_await src.read(asio::buffer(buf.get(), relayBufferSize));
        if (n > 0 && co_await dst.write(asio::buffer(buf.get(), n))) co_return;
        if (readErr) co_return;
    }
}

asio::awaitable<void> relay(Conn& local, Conn& remote) {
    using namespace asio::experimental::awaitable_operators;
    co_await (copyBytes(local, remote) && copyBytes(remote, local));
    logf(texts::relayClosed, local.remoteAddress(), remote.remoteAddress());
}

}  // namespace plix
