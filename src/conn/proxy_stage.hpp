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

// What became of a trusted proxy's header: the stream ended or failed before
// the whole header had arrived (readErr), or the header was malformed or
// missing (refused); neither, and the hello stage goes on.
struct proxyResult {
    ioError readErr;
    bool refused = false;
};

// Reads a trusted proxy's header under the read deadline already set,
// exactly its bytes and none of the hello's. The hello stage answers what
// goes wrong as it answers a hello: a failed read is a failed hello read, a
// refused header an invalid hello.
asio::awaitable<proxyResult> proxyStage(Conn& conn, const serverContext& server);

}  // namespace plix
