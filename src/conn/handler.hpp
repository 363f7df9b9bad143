// handleConn: the handler of one accepted connection, from its hello to its close.
//
// Hello stage: the hello line must arrive within helloTimeout; a bad hello is
// answered with an error reply. Pairing stage: the code is joined in the
// registry; the handler that completes the pair waits until the waiting
// handler has written its own "paired" notice, then clears every deadline on
// both connections and relays; the waiting handler is released when that
// handler ends. Each handler closes only its own connection, on every way out.
#pragma once

#include "pairing/registry.hpp"
#include "platform/conn.hpp"

#include <asio/awaitable.hpp>

#include <memory>

namespace plix {

asio::awaitable<void> handleConn(std::shared_ptr<Conn> conn, registry& reg = globalReg);

}  // namespace plix
