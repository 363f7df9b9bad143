#include "conn/write_json.hpp"

#include "limits.hpp"

namespace plix {

asio::awaitable<ioError> writeJSON(Conn& conn, const replyMsg& msg) {
    conn.setWriteDeadline(steadyClock::now() + replyTimeout);  // a failure shows in the write
    std::string line = encodeReply(msg);
    line += '\n';
    co_return co_await conn.write(asio::buffer(line));
}

}  // namespace plix
