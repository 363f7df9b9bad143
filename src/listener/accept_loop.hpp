// The accept loop: one handler task per accepted connection.
#pragma once

#include "conn/server_context.hpp"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

namespace plix {

// Accepts for ever. Interrupted calls and connections aborted before accept are
// retried at once; any other failure, of accept or of registering the new
// socket with the event loop (whose descriptor is then closed), is logged and
// retried after a pause that doubles from 5 ms up to 1 s, so that running out
// of descriptors neither spins a core nor floods the log. A success resets the
// pause. The remote address is the one accept gives: it stays known for a
// client that resets before its connection is taken from the queue.
asio::awaitable<void> acceptLoop(asio::io_context& ioc, int listenFd, serverContext& server);

}  // namespace plix
