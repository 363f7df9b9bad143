// handleConn: the handler of one accepted connection, from its hello to its close.
//
// Hello stage: the hello line must arrive within helloTimeout; a bad hello is
// answered with an error reply. Pairing stage: the code is joined in the
// registry; the handler that completes the pair waits until the waiting
// handler has written its own "paired" notice, then clears every deadline on
// both connections and starts the relay, which from then on holds both
// connections and closes them when it ends; both handlers end there. On every
// other way out a handler closes its own connection.
#pragma once

#include "conn/server_context.hpp"
#include "platform/conn.hpp"

#include <asio/awaitable.hpp>

#include <memory>

namespace plix {

asio::awaitable<void> handleConn(std::shared_ptr<Conn> conn, serverContext& server);

}  // namespace plix
