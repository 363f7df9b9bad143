#include "conn/write_json.hpp"

namespace plix {

asio::awaitable<ioError> writeJSON(Conn& conn, const replyMsg& msg, steadyClock::duration timeout) {
    conn.setWriteDeadline(steadyClock::now() + timeout);  // a failure shows in the write
    std::string line = encodeReply(msg);
    line += '\n';
    co_return co_await conn.write(asio::buffer(line));
}

}  // namespace plix
