// The accept loop: one handler task per accepted connection, on the event
// loop that ioContextPool::pickLoop gives.
#pragma once

#include "conn/server_context.hpp"
#include "platform/io_context_pool.hpp"

#include <asio/awaitable.hpp>

namespace plix {

// Accepts for ever. Interrupted calls and connections aborted before accept are
// retried at once; any other failure, of accept or of registering the new
// socket with the event loop (whose descriptor is then closed), is logged and
// retried after a pause that doubles from 5 ms up to 1 s, so that running out
// of descriptors neither spins a core nor floods the log. A success resets the
// pause. The remote address is the one accept gives: it stays known for a
// client that resets before its connection is taken from the queue.
// Each connection is registered with, and handled on, the event loop of
// `loops` that pickLoop gives: by the count of connections, not round-robin,
// because the parties of a pair meet on the waiting party's loop, and a
// round-robin would put every relay on one loop when clients dial both
// parties back to back.
asio::awaitable<void> acceptLoop(ioContextPool& loops, int listenFd, serverContext& server);

}  // namespace plix
