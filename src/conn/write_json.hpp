#pragma once

#include "messages/messages.hpp"
#include "platform/conn.hpp"

#include <asio/awaitable.hpp>

namespace plix {

// Sends one reply line in a single write, under a write deadline `timeout`
// from now that stays in force afterwards.
asio::awaitable<ioError> writeJSON(Conn& conn, const replyMsg& msg, steadyClock::duration timeout);

}  // namespace plix
