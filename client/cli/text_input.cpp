#include "cli/text_input.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace plix::client {

std::optional<std::string> textFromInput(int fd, std::size_t max) {
    std::string text;
    char buf[4096];
    // A text of max bytes may end in a LF, and one byte more tells it is longer.
    const std::size_t limit = max + 2;
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (text.ends_with('\n')) text.pop_back();
    return text;
}

}  // namespace plix::client
