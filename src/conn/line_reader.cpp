#include "conn/line_reader.hpp"

#include "messages/texts.hpp"
#include "platform/limits.hpp"

#include <array>
#include <cstring>

namespace plix {

// The reader reads into this thread's scratch buffer and keeps what arrived,
// and when nothing has, waits for readability holding only the line so far: a
// connection that waits for its hello costs a few bytes, not a whole buffer.
// It reads before it waits, since a client's hello has mostly arrived by the
// time its connection is accepted; such a read arms no wait and no timer.
// Each read still asks for as many bytes as a buffer of helloBufferSize would
// have free.
asio::awaitable<lineResult> readLine(Conn& conn) {
    static thread_local std::array<char, helloBufferSize> scratch;
    std::string line;
    std::size_t buffered = 0;  // bytes in the reader's buffer since it was last set aside
    for (;;) {
        auto [n, err] = conn.readNow(asio::buffer(scratch.data(), helloBufferSize - buffered));
        if (n == 0 && !err) {
            if (auto waitErr = co_await conn.waitReadable()) co_return lineResult{{}, {}, std::move(waitErr)};
            continue;
        }
        if (auto* lf = static_cast<char*>(std::memchr(scratch.data(), '\n', n))) {
            auto end = static_cast<std::size_t>(lf - scratch.data()) + 1;
            line.append(scratch.data(), end);
            co_return lineResult{std::move(line), std::string(scratch.data() + end, n - end), {}};
        }
        if (err) co_return lineResult{{}, {}, std::move(err)};
        line.append(scratch.data(), n);
        if (line.size() >= maxHelloLine) co_return lineResult{{}, {}, {texts::helloTooLong}};
        buffered = (buffered + n) % helloBufferSize;  // a full buffer is set aside
    }
}

}  // namespace plix
