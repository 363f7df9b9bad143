// handleConn: the handler of one accepted connection, from its hello to its close.
//
// Hello stage: the hello line must arrive within helloTimeout; a bad hello is
// answered with an error reply. Pairing stage: the code is joined in the
// registry; the handler that completes the pair hands its connection over to
// the waiting handler's event loop and goes on there as a task of its own:
// it writes its "paired" notice, waits until the waiting handler has written
// its own, then clears every deadline on both connections and starts the
// relay on that loop, which from then on holds both connections and closes
// them when it ends; both handlers end there. If either notice failed, no
// relay starts: both connections are closed. On every other way out a
// handler (or the completing side's task) closes its own connection.
#pragma once

#include "conn/server_context.hpp"
#include "platform/conn.hpp"

#include <asio/awaitable.hpp>

#include <memory>

namespace plix {

asio::awaitable<void> handleConn(std::shared_ptr<Conn> conn, serverContext& server);

}  // namespace plix
