// The byte relay between the two connections of a pair.
#pragma once

#include "platform/conn.hpp"
#include "relay/pipe_pool.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

namespace plix {

// One connection of a relay, and what its client sent right after the hello
// (the bytes the hello reader took in past the LF): they go to the other
// connection before anything read later.
struct relayEnd {
    std::shared_ptr<Conn> conn;
    std::string early;
};

// Copies bytes both ways on ex, a strand or an event loop run by one thread
// (every step of both directions runs there, one at a time), until both directions have ended: a direction
// ends when a read from its source ends or fails, or a write to its
// destination fails. Then logs the end line with local's address first and
// calls `ended` (if any). Closes, half-closes and re-times nothing; the
// connections are held until then. Both must have no deadline set: the relay
// moves bytes past Conn's read() and write() and arms no timer.
// Bytes move through kernel pipes taken from `pipes`, which must outlive the relay.
// local is the sender's end: in the metrics, its bytes go from sender to receiver.
void startRelay(const asio::any_io_executor& ex, pipePool& pipes, relayEnd local, relayEnd remote,
                std::function<void(Conn& local, Conn& remote)> ended);

// The same as a task that returns once both directions have ended; the
// caller's executor must be a strand.
asio::awaitable<void> relay(pipePool& pipes, relayEnd local, relayEnd remote);

}  // namespace plix
