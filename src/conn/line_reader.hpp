// The hello line reader.
#pragma once

#include "platform/conn.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace plix {

struct lineResult {
    std::string line;  // everything up to and including the first LF
    std::string rest;  // the bytes read past the LF
    ioError err;  // set when the stream ended or failed first, or the line grew too long
};

// Reads one line through a 4096-byte buffer: each read asks for the buffer's
// free room, and a full buffer without a LF is set aside while reading goes on.
// A line is refused once maxHelloLine bytes have arrived without a LF. Bytes
// read past the LF come back in `rest`; nothing is left behind in conn.
asio::awaitable<lineResult> readLine(Conn& conn);

}  // namespace plix
