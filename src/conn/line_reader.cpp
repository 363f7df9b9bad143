#include "conn/line_reader.hpp"

#include "limits.hpp"
#include "texts.hpp"

#include <array>
#include <cstring>

namespace plix {

asio::awaitable<lineResult> readLine(Conn& conn) {
    std::array<char, helloBufferSize> buf;
    std::string line;
    std::size_t used = 0;
    for (;;) {
        auto [n, err] = co_await conn.read(asio::buffer(buf.data() + used, buf.size() - used));
        if (auto* lf = static_cast<char*>(std::memchr(buf.data() + used, '\n', n))) {
            auto end = static_cast<std::size_t>(lf - buf.data()) + 1;
            line.append(buf.data(), end);
            if (end < used + n) conn.unread(std::string(buf.data() + end, used + n - end));
            co_return lineResult{std::move(line), {}};
        }
        if (err) co_return lineResult{{}, std::move(err)};
        used += n;
        if (line.size() + used >= maxHelloLine) co_return lineResult{{}, {texts::helloTooLong}};
        if (used == buf.size()) {
            line.append(buf.data(), used);
            used = 0;
        }
    }
}

}  // namespace plix
