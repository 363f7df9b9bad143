// The byte relay between the two connections of a pair.
#pragma once

#include "platform/conn.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace plix {

// Copies bytes both ways, each direction a task of its own on ex, until both
// directions have ended; then logs the end line with local's address first and
// calls `ended` (if any). Closes, half-closes and re-times nothing; the
// connections are held until then.
void startRelay(const asio::any_io_executor& ex, std::shared_ptr<Conn> local, std::shared_ptr<Conn> remote,
                std::function<void(Conn& local, Conn& remote)> ended);

// The same as a task that returns once both directions have ended.
asio::awaitable<void> relay(std::shared_ptr<Conn> local, std::shared_ptr<Conn> remote);

// Copies from src to dst until a read from src ends or fails, or a write to dst fails.
asio::awaitable<void> copyBytes(Conn& dst, Conn& src);

}  // namespace plix
