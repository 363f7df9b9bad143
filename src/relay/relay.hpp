// The byte relay between the two connections of a pair.
#pragma once

#include "platform/conn.hpp"

#include <asio/awaitable.hpp>

namespace plix {

// Copies bytes both ways until both directions have ended, then logs the end
// line with local's address first. Closes, half-closes and re-times nothing.
asio::awaitable<void> relay(Conn& local, Conn& remote);

// Copies from src to dst until a read from src ends or fails, or a write to dst fails.
asio::awaitable<void> copyBytes(Conn& dst, Conn& src);

}  // namespace plix
