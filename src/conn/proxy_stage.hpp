// The PROXY header stage, before the hello: a connection from a trusted proxy
// must begin with a PROXY protocol v2 header, which names the proxy's client;
// from then on the connection goes by the client's address (its log lines
// name it). Connections from other addresses skip the stage: their first
// bytes are their hello, and a header there fails as a hello.
#pragma once

#include "conn/server_context.hpp"
#include "platform/conn.hpp"

#include <asio/awaitable.hpp>

namespace plix {

// Reads a trusted proxy's header under the read deadline already set,
// exactly its bytes and none of the hello's. A stream that ends or fails
// before the whole header has arrived is logged as a failed hello read; a
// malformed header, or none, gets the reply of an invalid hello. Returns
// whether the hello stage goes on.
asio::awaitable<bool> proxyStage(Conn& conn, const serverContext& server);

}  // namespace plix
